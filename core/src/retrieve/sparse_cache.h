// Sparse-lane indexes kept between retrievals, so a sparse or lexical search against a
// commit whose index was already made does not decode every node again.
//
// An entry is keyed by the head commit's node-map root and the vocabulary: equal roots
// mean equal node maps, so an entry is never stale, whichever repository it came from;
// the cache is therefore process-wide. A miss for a vocabulary that the cache holds for
// another node map (typically the previous head) derives the new index from that one by
// reading only the nodes the two maps differ in (prolly diff); the result equals a full
// build. At most 4 entries are kept (least recently used evicted): two heads for each of
// the two lexical vocabularies a search reads (retrieve/lexical_lane.h).
//
// Thread-safe; indexes handed out are immutable and shared. Only successful builds are
// stored.
#pragma once

#include <memory>
#include <span>
#include <vector>
#include <string_view>

#include "vesk/objects/commit.h"
#include "vesk/retrieve/sparse_index.h"
#include "vesk/store/blockstore.h"
#include "vesk/codec/error.h"

namespace vesk {

// The sparse index of `head` for `vocab_id` (null head: the not-initialised error).
// Errors are those of loading nodes and tree chunks.
[[nodiscard]] Result<std::shared_ptr<const SparseIndex>> sparse_index_for(
    const Blockstore& store, const Commit* head, std::string_view vocab_id);

// sparse_index_for for each of `vocab_ids`: out[i] is the index of vocab_ids[i]. The
// vocabularies the cache holds for no node map at all are built together, in one scan
// of the nodes (a first search of several vocabularies reads the nodes once).
[[nodiscard]] Result<std::vector<std::shared_ptr<const SparseIndex>>> sparse_indexes_for(
    const Blockstore& store, const Commit* head, std::span<const std::string_view> vocab_ids);

// How the misses of sparse_index_for were served since the process started.
struct SparseCacheCounters {
  uint64_t full_builds = 0;
  uint64_t derivations = 0;
};
SparseCacheCounters sparse_cache_counters();

}  // namespace vesk
