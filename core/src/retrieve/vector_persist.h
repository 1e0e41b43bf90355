// The persisted copy of a dense index in a store's derived data (store/derived_store.h,
// records in retrieve/vector_records.h), so that a process opening a repository scans
// the index where it lies instead of rebuilding it from every embedding.
//
// A copy is found under the key of what the index was derived from (the commit's
// node-map root, embedding-sidecar root, model and row layout), so it is never stale.
// Its segments and origin runs are records keyed by their content: an index derived for
// the next commit shares the records of every unchanged segment, and persisting it
// writes only the changed ones. Whatever is missing, short or damaged makes a load give
// nothing (the caller then rebuilds); row blocks are checked by the first scan.
//
// Thread rules: pure functions over the stores, which are thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/store/derived_store.h"

namespace vesk {

// The records one persisted index consists of.
struct PersistedCopy {
  std::string manifest;
  std::vector<std::string> records;  // segments and origin runs, sorted
  // The origin list's runs in list order (record key, entries); empty without an origin.
  struct OriginRun {
    std::string key;
    uint32_t count = 0;
  };
  bool has_origin = false;
  std::vector<OriginRun> origin_runs;
};

struct PersistedIndex {
  VectorIndex index;  // every segment mapped, `source` set
  // The origin; a loaded copy carries only its dimension source here (the list is read
  // when a derivation needs it: load_persisted_origin).
  VectorIndexOrigin origin;
  std::shared_ptr<const PersistedCopy> copy;
};

// Whether this machine may read and write persisted copies (little-endian only: the
// records hold floats as stored in memory there).
bool persisted_copies_supported();

// The copy of `key`'s index laid out with `segment_bits`, or nothing when `store` has no
// complete, well-formed one (a store error counts as none; so does a segment whose
// value does not hash to its key, a valid record of other content). `*damaged`, when given, is
// set when a manifest was found but the copy could not be read whole (its records are
// then best rewritten). The origin list's records are not read here: a retrieval does
// not need them (load_persisted_origin).
std::optional<PersistedIndex> load_persisted_index(const std::shared_ptr<DerivedStore>& store,
                                                   const VectorCacheKey& key,
                                                   unsigned segment_bits,
                                                   bool* damaged = nullptr);

// The origin list of `copy` (which has one), read from its records with their sums and
// their keys (the hash of each value) checked, or nothing when a record is missing or
// damaged (the copy is then best rewritten) or the store fails.
std::shared_ptr<const std::vector<NodeEmbeddingKey>> load_persisted_origin(
    const std::shared_ptr<DerivedStore>& store, const PersistedCopy& copy);

// What a write of a copy is asked: `index` (with `origin`) as the copy of `key`.
struct PersistRequest {
  const VectorCacheKey& key;
  const VectorIndex& index;
  const VectorIndexOrigin& origin;
  // The copy this one supersedes (the index it was derived from, or a damaged copy it
  // replaces); null: none.
  const PersistedCopy* replaced = nullptr;
  // The origin list `replaced` holds; null: not known.
  const std::vector<NodeEmbeddingKey>* replaced_origin = nullptr;
  // Damage was found: every record of the copy is written again.
  bool rewrite = false;
};

// Writes the copy `request` asks for and gives it back read in place, or nothing when the
// write fails. Records already present are not written again (unless their bytes differ
// from the new ones: a damaged record is replaced), except with `rewrite`, which replaces
// every record of the copy. `replaced`'s manifest is removed in the same write. Every
// write of a copy then sweeps, in that same write, the segment and origin records that no
// manifest of the store lists (records are shared by content, across models too: one
// stays while any copy lists it), so the store holds about one copy per model however
// many commits replaced theirs. A run of `origin` equal to one of `replaced_origin`'s
// runs keeps that run's record without encoding it again, except with `rewrite` (a
// commit changes a few runs of
// a list of millions of entries).
std::optional<PersistedIndex> persist_index(const std::shared_ptr<DerivedStore>& store,
                                            const PersistRequest& request);

// An in-memory copy of a mapped segment of `index` (its rows read and their checksum
// verified), or nothing when its record is missing or damaged. A segment in memory is
// returned as it is.
std::shared_ptr<const RowSegment> segment_in_memory(const VectorIndex& index,
                                                    const std::shared_ptr<const RowSegment>& seg);

}  // namespace vesk
