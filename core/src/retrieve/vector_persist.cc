#include "retrieve/vector_persist.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <span>
#include <utility>

#include "retrieve/vector_records.h"
#include "util/trace.h"

namespace vesk {
namespace {

constexpr size_t kDigestAt = 5;  // record keys are a 5-byte prefix and a 32-byte digest

std::shared_ptr<const RowSegment> mapped_segment(size_t rows, std::string key, uint64_t sum,
                                                 bool verified, bool node_cids) {
  auto mapped = std::make_shared<MappedSegment>();
  mapped->key = std::move(key);
  mapped->blocks_sum = sum;
  mapped->node_cids = node_cids;
  mapped->verified.store(verified, std::memory_order_relaxed);
  auto seg = std::make_shared<RowSegment>();
  seg->rows = rows;
  seg->mapped = std::move(mapped);
  return seg;
}

uint64_t stored_blocks_sum(const std::string& segment_value) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | uint8_t(segment_value[24 + size_t(i)]);
  return v;
}

// Appends to `index` the segments manifest `m` lists, mapped (their records' sizes, ids
// and node versions checked, their rows left to the first scan), and lists their records
// in `copy`.
Status read_segments(const DerivedReader& reader, const Manifest& m, VectorIndex& index,
                     PersistedCopy& copy) {
  size_t total = 0;
  for (const auto& part : m.segments) total += part.count;
  index.ids.reserve(total);
  for (const auto& part : m.segments) {
    std::string seg_key = segment_key_of(as_bytes(part.digest));
    VESK_TRY(seg_value, reader.find(as_bytes(seg_key)));
    if (!seg_value || part.count == 0) return fail(Error::io("derived record: segment missing"));
    VESK_TRY(record, read_segment_record(*seg_value, m.dim, part.count, true));
    if (!record_matches_key(seg_key, *seg_value))
      return fail(Error::io("derived record: segment of other content"));
    std::vector<StableId> ids(part.count);
    std::memcpy(ids.data(), record.ids.data(), record.ids.size());
    index.append_segment(mapped_segment(part.count, seg_key, record.blocks_sum, false,
                                        !record.node_cids.empty()),
                         ids);
    copy.records.push_back(std::move(seg_key));
  }
  return {};
}

// The dimension source manifest `m` names into `origin`, and its origin runs into `copy`
// (their records are read when a derivation asks: load_persisted_origin).
void list_origin(const Manifest& m, VectorIndexOrigin& origin, PersistedCopy& copy) {
  origin.dim_source.reset();
  if (m.dim_source) {
    prolly::ProllyKey k;
    k.bytes = m.dim_source->bytes;
    origin.dim_source = k;
  }
  copy.has_origin = m.has_origin;
  if (!m.has_origin) return;
  for (const auto& part : m.origin) {
    std::string run_key = origin_key_of(as_bytes(part.digest));
    copy.records.push_back(run_key);
    copy.origin_runs.push_back({std::move(run_key), part.count});
  }
}

// A run of a replaced copy's origin list: its entries and its record's key.
struct ReusableRun {
  std::span<const NodeEmbeddingKey> entries;
  const std::string* key = nullptr;
};

// The runs of `replaced` by their first entry, when `list` is its origin list (the
// run sizes add up to it); otherwise none.
std::map<NodeEmbeddingKey, ReusableRun> reusable_runs(const PersistedCopy* replaced,
                                                      const std::vector<NodeEmbeddingKey>* list) {
  std::map<NodeEmbeddingKey, ReusableRun> out;
  if (!replaced || !list) return out;
  size_t total = 0;
  for (const auto& run : replaced->origin_runs) total += run.count;
  if (total != list->size()) return out;
  size_t start = 0;
  for (const auto& run : replaced->origin_runs) {
    if (run.count > 0)
      out.emplace((*list)[start],
                  ReusableRun{std::span(*list).subspan(start, run.count), &run.key});
    start += run.count;
  }
  return out;
}

// The segment and origin records no manifest in `reader` lists: after a copy is
// replaced, what it alone listed. A manifest that does not read lists nothing (its copy
// is rebuilt when asked for, and its records written again).
Result<std::vector<std::string>> unlisted_records(const DerivedReader& reader) {
  std::vector<std::string> manifests, parts;
  VESK_CHECK(reader.for_each([&](ByteView key, ByteView) {
    const std::string_view k = as_chars(key);
    if (k.starts_with("vman1"))
      manifests.emplace_back(k);
    else if (k.starts_with("vseg1") || k.starts_with("vorg1"))
      parts.emplace_back(k);
    return true;
  }));
  std::set<std::string> listed;
  for (const auto& key : manifests) {
    VESK_TRY(value, reader.find(as_bytes(key)));
    if (!value) continue;
    auto m = read_manifest(*value, key);
    if (!m) continue;
    for (const auto& part : m->segments) listed.insert(segment_key_of(as_bytes(part.digest)));
    for (const auto& part : m->origin) listed.insert(origin_key_of(as_bytes(part.digest)));
  }
  std::vector<std::string> out;
  for (auto& key : parts)
    if (!listed.contains(key)) out.push_back(std::move(key));
  return out;
}

// A copy being written: the records to put, its manifest, and the index it gives read in
// place.
struct CopyDraft {
  std::vector<std::pair<std::string, Bytes>> put;
  Manifest manifest;
  PersistedIndex out;
  std::shared_ptr<PersistedCopy> copy = std::make_shared<PersistedCopy>();
};

// Lists the request's segments in `draft`: a segment read in place keeps its record
// (with `rewrite`, it is read, verified and written again), one in memory is encoded as a
// new record. False when a segment to write again cannot be read.
bool draft_segments(const PersistRequest& request, CopyDraft& draft) {
  const VectorIndex& index = request.index;
  size_t first = 0;
  for (const auto& seg : index.segments()) {
    std::span<const StableId> ids(index.ids.data() + first, seg->rows);
    first += seg->rows;
    std::shared_ptr<const RowSegment> mapped = seg;
    if (seg->mapped && request.rewrite) {  // written again from a verified in-memory copy
      mapped = segment_in_memory(index, seg);
      if (!mapped) return false;
    }
    if (!mapped->mapped) {
      std::string value = encode_segment_record(*mapped, ids, index.dim);
      std::string seg_key = segment_record_key(as_bytes(value));
      const uint64_t sum = stored_blocks_sum(value);
      const bool node_cids = mapped->has_node_versions();
      draft.put.emplace_back(seg_key, Bytes(std::move(value)));
      mapped = mapped_segment(seg->rows, seg_key, sum, true, node_cids);
    }
    const std::string& seg_key = mapped->mapped->key;
    draft.manifest.segments.push_back({seg_key.substr(kDigestAt), uint32_t(seg->rows)});
    draft.copy->records.push_back(seg_key);
    draft.out.index.append_segment(std::move(mapped), ids);
  }
  return true;
}

// Lists the request's origin in `draft`: its dimension source, and its list cut into runs
// (a run equal to one of the replaced copy's keeps that run's record).
void draft_origin(const PersistRequest& request, CopyDraft& draft) {
  const VectorIndexOrigin& origin = request.origin;
  if (origin.dim_source) {
    StableId id;
    id.bytes = origin.dim_source->bytes;
    draft.manifest.dim_source = id;
  }
  draft.out.origin = origin;
  if (!origin.embedding_keys) return;
  draft.manifest.has_origin = true;
  draft.copy->has_origin = true;
  const auto& keys = *origin.embedding_keys;
  const std::map<NodeEmbeddingKey, ReusableRun> reusable =
      reusable_runs(request.rewrite ? nullptr : request.replaced, request.replaced_origin);
  size_t start = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i + 1 != keys.size() && !is_origin_run_end(keys[i])) continue;
    const auto run = std::span(keys).subspan(start, i + 1 - start);
    std::string run_key;
    if (auto it = reusable.find(run.front());
        it != reusable.end() && it->second.entries.size() == run.size() &&
        std::equal(run.begin(), run.end(), it->second.entries.begin())) {
      run_key = *it->second.key;  // the same entries: the record is there already
    } else {
      std::string value = encode_origin_record(run);
      run_key = origin_record_key(as_bytes(value));
      draft.put.emplace_back(run_key, Bytes(std::move(value)));
    }
    draft.manifest.origin.push_back({run_key.substr(kDigestAt), uint32_t(run.size())});
    draft.copy->records.push_back(run_key);
    draft.copy->origin_runs.push_back({std::move(run_key), uint32_t(run.size())});
    start = i + 1;
  }
}

// The records of `put` that the write replaces: all of them with `rewrite`; otherwise
// those present with other bytes (a damaged one that another copy shares by key is
// replaced, as the new copy's segments count as verified), or all of them when the
// records cannot be read.
std::vector<std::string> records_to_replace(const DerivedStore& store, bool rewrite,
                                            const std::vector<std::pair<std::string, Bytes>>& put) {
  auto every_key = [&put] {
    std::vector<std::string> keys;
    for (const auto& [k, v] : put) keys.push_back(k);
    return keys;
  };
  if (rewrite) return every_key();
  std::vector<std::string> differing;
  Status compared = store.read([&](const DerivedReader& reader) -> Status {
    for (const auto& [k, v] : put) {
      VESK_TRY(present, reader.find(as_bytes(k)));
      if (present && (present->size() != v.size() ||
                      std::memcmp(present->data(), v.view().data(), v.size()) != 0))
        differing.push_back(k);
    }
    return {};
  });
  if (!compared) return every_key();
  return differing;
}

}  // namespace

bool persisted_copies_supported() { return std::endian::native == std::endian::little; }

std::optional<PersistedIndex> load_persisted_index(const std::shared_ptr<DerivedStore>& store,
                                                   const VectorCacheKey& key,
                                                   unsigned segment_bits, bool* damaged) {
  if (damaged) *damaged = false;
  if (!store || !persisted_copies_supported()) return std::nullopt;
  const std::string manifest_key =
      manifest_record_key(key.nodes, key.embeddings, key.model, segment_bits);
  PersistedIndex out;
  auto copy = std::make_shared<PersistedCopy>();
  copy->manifest = manifest_key;
  Status loaded = store->read([&](const DerivedReader& reader) -> Status {
    VESK_TRY(value, reader.find(as_bytes(manifest_key)));
    if (!value) return fail(Error::io("derived record: no manifest"));
    if (damaged) *damaged = true;  // until the whole copy has been read
    VESK_TRY(m, read_manifest(*value, manifest_key));
    if (m.segment_bits != segment_bits) return fail(Error::io("derived record: layout"));
    out.index.model = key.model;
    out.index.dim = m.dim;
    out.index.segment_bits = segment_bits;
    VESK_CHECK(read_segments(reader, m, out.index, *copy));
    list_origin(m, out.origin, *copy);
    return {};
  });
  if (!loaded) return std::nullopt;
  if (damaged) *damaged = false;
  std::sort(copy->records.begin(), copy->records.end());
  out.index.source = store;
  out.copy = std::move(copy);
  return out;
}

std::shared_ptr<const std::vector<NodeEmbeddingKey>> load_persisted_origin(
    const std::shared_ptr<DerivedStore>& store, const PersistedCopy& copy) {
  if (!store || !copy.has_origin) return nullptr;
  auto keys = std::make_shared<std::vector<NodeEmbeddingKey>>();
  size_t total = 0;
  for (const auto& run : copy.origin_runs) total += run.count;
  keys->reserve(total);
  Status loaded = store->read([&](const DerivedReader& reader) -> Status {
    for (const auto& run : copy.origin_runs) {
      VESK_TRY(value, reader.find(as_bytes(run.key)));
      if (!value) return fail(Error::io("derived record: origin missing"));
      VESK_CHECK(read_origin_record(*value, run.count, *keys));
      if (!record_matches_key(run.key, *value))
        return fail(Error::io("derived record: origin of other content"));
    }
    return {};
  });
  if (!loaded) return nullptr;
  return keys;
}

std::optional<PersistedIndex> persist_index(const std::shared_ptr<DerivedStore>& store,
                                            const PersistRequest& request) {
  if (!store || !persisted_copies_supported()) return std::nullopt;
  // Where the time goes, for a trace sink: microseconds per step.
  TraceSpan span("persist_index", "vesk::retrieve", TraceLevel::kDebug);
  PhaseTimer step(span);
  const VectorIndex& index = request.index;
  CopyDraft draft;
  draft.out.index.model = index.model;
  draft.out.index.dim = index.dim;
  draft.out.index.segment_bits = index.segment_bits;
  draft.out.index.source = store;
  draft.out.index.ids.reserve(index.rows());
  draft.manifest.dim = index.dim;
  draft.manifest.segment_bits = index.segment_bits;
  draft.copy->manifest = manifest_record_key(request.key.nodes, request.key.embeddings,
                                             request.key.model, index.segment_bits);
  if (!draft_segments(request, draft)) return std::nullopt;
  draft_origin(request, draft);
  draft.put.emplace_back(draft.copy->manifest,
                         Bytes(encode_manifest(draft.manifest, draft.copy->manifest)));
  std::sort(draft.copy->records.begin(), draft.copy->records.end());
  step("encode_us");

  std::vector<std::string> erase = records_to_replace(*store, request.rewrite, draft.put);
  if (!request.rewrite) step("compare_us");
  // The replaced copy's records that no copy lists any more (records are shared by
  // content, across models too) go in the same write, by a sweep of every manifest.
  const PersistedCopy* replaced = request.replaced;
  if (replaced && replaced->manifest != draft.copy->manifest) erase.push_back(replaced->manifest);
  if (!store->update_and_sweep(draft.put, erase, unlisted_records)) return std::nullopt;
  step("write_us");
  span.record("records_put", uint64_t(draft.put.size()));
  draft.out.copy = std::move(draft.copy);
  return std::move(draft.out);
}

std::shared_ptr<const RowSegment> segment_in_memory(const VectorIndex& index,
                                                    const std::shared_ptr<const RowSegment>& seg) {
  if (!seg->mapped) return seg;
  if (!index.source) return nullptr;
  auto owned = std::make_shared<RowSegment>();
  owned->rows = seg->rows;
  Status read = index.source->read([&](const DerivedReader& reader) -> Status {
    VESK_TRY(value, reader.find(as_bytes(seg->mapped->key)));
    if (!value) return fail(Error::io("derived record: segment missing"));
    VESK_TRY(record, read_segment_record(*value, index.dim, seg->rows, true));
    if (!record_matches_key(seg->mapped->key, *value))
      return fail(Error::io("derived record: segment of other content"));
    const size_t floats = index.dim == 0 ? 0 : seg->block_count() * size_t(index.dim) * kRowBlock;
    RecordSum sum;
    sum.add(reinterpret_cast<const uint8_t*>(record.blocks), floats * sizeof(float));
    if (record.blocks_sum != seg->mapped->blocks_sum || sum.value() != record.blocks_sum)
      return fail(Error::io("derived record: segment rows"));
    owned->blocks.resize(floats);
    // As bytes: a record's value need not be aligned for floats.
    if (floats > 0)
      std::memcpy(owned->blocks.data(), reinterpret_cast<const uint8_t*>(record.blocks),
                  floats * sizeof(float));
    owned->node_cids.assign(as_chars(record.node_cids));
    return {};
  });
  if (!read) return nullptr;
  return owned;
}

}  // namespace vesk
