#include "retrieve/vector_derive.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "index/keys.h"
#include "index/reads.h"
#include "prolly/cursor.h"
#include "prolly/diff.h"
#include "prolly/lookup.h"
#include "retrieve/vector_persist.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

constexpr size_t kMinChangeLimit = 64;

// Every changed node key with its version in the new commit (nothing: removed).
using ChangedNodes = std::map<ProllyKey, std::optional<Cid>>;

// One changed node key and its row in the new index (nothing: no row).
struct RowChange {
  ProllyKey key;
  std::optional<std::vector<float>> row;
  std::string node_cid;  // the row's node version, binary form
};

// The sidecar keys whose buckets differ; nothing when over `limit` or unreadable.
std::optional<std::vector<ProllyKey>> changed_sidecar_keys(const Blockstore& store,
                                                           const std::optional<Cid>& before,
                                                           const std::optional<Cid>& after,
                                                           size_t limit) {
  std::vector<ProllyKey> keys;
  if (before == after) return keys;
  if (!after) return std::nullopt;  // a sidecar never goes away
  if (before) {
    auto diff = prolly::diff_trees(store, *before, *after);
    if (!diff || diff->size() > limit) return std::nullopt;
    for (const auto& d : *diff) keys.push_back(d.key);
    return keys;
  }
  auto cursor = prolly::Cursor::open(store, *after);
  if (!cursor) return std::nullopt;
  while (true) {
    auto item = cursor->next();
    if (!item) return std::nullopt;
    if (!*item) break;
    if (keys.size() == limit) return std::nullopt;
    keys.push_back((*item)->first);
  }
  return keys;
}

// The new commit's (embedding key, node key) list: the old one with the node diff
// applied.
std::vector<NodeEmbeddingKey> patch_keys(const std::vector<NodeEmbeddingKey>& old_keys,
                                         const std::vector<prolly::DiffEntry>& node_diff) {
  std::vector<NodeEmbeddingKey> removed, added;
  for (const auto& d : node_diff) {
    if (d.old_value) removed.push_back({embedding_key(*d.old_value), d.key});
    if (d.new_value) added.push_back({embedding_key(*d.new_value), d.key});
  }
  std::sort(removed.begin(), removed.end());
  std::sort(added.begin(), added.end());
  // One pass over the old list, copied a stretch at a time between the few changes.
  std::vector<NodeEmbeddingKey> out;
  out.reserve(old_keys.size() + added.size());
  auto at = old_keys.begin();
  auto r = removed.begin();
  auto a = added.begin();
  while (r != removed.end() || a != added.end()) {
    const bool take_removed = r != removed.end() && (a == added.end() || *r <= *a);
    const NodeEmbeddingKey& next = take_removed ? *r : *a;
    const auto stop = std::lower_bound(at, old_keys.end(), next);
    out.insert(out.end(), at, stop);
    at = stop;
    if (take_removed) {
      if (at != old_keys.end() && *at == *r) ++at;
      ++r;
    } else {
      out.push_back(*a++);
    }
  }
  out.insert(out.end(), at, old_keys.end());
  return out;
}

// The nodes of the changed sidecar keys that the node diff leaves out: their version
// stayed, their embeddings changed. Ascending, each once.
std::vector<ProllyKey> nodes_with_new_embeddings(const std::vector<NodeEmbeddingKey>& keys,
                                                 const std::vector<ProllyKey>& sidecar_keys,
                                                 const ChangedNodes& changed) {
  std::vector<ProllyKey> nodes;
  for (const ProllyKey& ek : sidecar_keys) {
    auto it = std::lower_bound(keys.begin(), keys.end(), NodeEmbeddingKey{ek, ProllyKey{}});
    for (; it != keys.end() && it->embedding == ek; ++it)
      if (!changed.contains(it->node)) nodes.push_back(it->node);
  }
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// Every node whose row may differ: those of the node diff, and those whose embeddings
// alone changed (their versions looked up in `head`). Nothing when a lookup fails.
std::optional<ChangedNodes> changed_nodes(const Blockstore& store, const Commit& head,
                                          const std::vector<prolly::DiffEntry>& node_diff,
                                          const std::vector<ProllyKey>& sidecar_keys,
                                          const std::vector<NodeEmbeddingKey>& keys) {
  ChangedNodes changed;
  for (const auto& d : node_diff) changed.emplace(d.key, d.new_value);
  const std::vector<ProllyKey> unchanged = nodes_with_new_embeddings(keys, sidecar_keys, changed);
  if (unchanged.empty()) return changed;
  auto cids = prolly::lookup_many(store, head.nodes, unchanged);
  if (!cids) return std::nullopt;
  for (size_t i = 0; i < unchanged.size(); ++i) {
    if (!(*cids)[i]) return std::nullopt;
    changed.emplace(unchanged[i], (*cids)[i]);
  }
  return changed;
}

// The embedding buckets of the changed nodes that remain, in their order, in one descent
// of the sidecar; nothing when the lookup fails.
std::optional<std::vector<std::optional<Cid>>> buckets_of(const Blockstore& store,
                                                          const Commit& head,
                                                          const ChangedNodes& changed) {
  std::vector<ProllyKey> bucket_keys;
  for (const auto& [key, cid] : changed)
    if (cid) bucket_keys.push_back(embedding_key(*cid));
  std::vector<std::optional<Cid>> buckets(bucket_keys.size());
  if (head.embeddings && !bucket_keys.empty()) {
    auto found = prolly::lookup_unordered(store, *head.embeddings, bucket_keys);
    if (!found) return std::nullopt;
    buckets = std::move(*found);
  }
  return buckets;
}

// The row node `key` at version `cid` (nothing: removed) with embedding bucket `bucket`
// gives, or nothing when the derivation must decline (see vector_derive.h).
std::optional<RowChange> row_change(const Blockstore& store, const DerivationBase& base,
                                    const ProllyKey& key, const std::optional<Cid>& cid,
                                    const std::optional<Cid>& bucket) {
  RowChange change{key, std::nullopt};
  if (!cid) return change;
  auto node = load_node(store, *cid);
  if (!node || node_key(node->id) != key) return std::nullopt;
  Result<std::optional<Embedding>> entry = std::optional<Embedding>();
  if (bucket) entry = embedding_in_bucket(store, *bucket, base.index.model);
  if (!entry) return std::nullopt;
  if (!*entry) return change;
  const Embedding& e = **entry;
  if (!check_embedding_size(e)) return std::nullopt;
  if (e.model != base.index.model) return change;
  const std::optional<ProllyKey>& source = base.origin.dim_source;
  if (!source || key < *source) return std::nullopt;  // the dimension could move
  if (e.dim == base.index.dim) {
    change.row = unit_row(e);
    if (!change.row) return std::nullopt;
    cid->append_binary(change.node_cid);
  }
  return change;
}

// The row changes of `changed`, in key order; nothing when the derivation must decline.
std::optional<std::vector<RowChange>> row_changes(const Blockstore& store,
                                                  const DerivationBase& base,
                                                  const Commit& head,
                                                  const ChangedNodes& changed) {
  auto buckets = buckets_of(store, head, changed);
  if (!buckets) return std::nullopt;
  const std::optional<ProllyKey>& source = base.origin.dim_source;
  std::vector<RowChange> changes;
  changes.reserve(changed.size());
  size_t next_bucket = 0;
  for (const auto& [key, cid] : changed) {
    if (source && key == *source) return std::nullopt;
    const std::optional<Cid> bucket = cid ? (*buckets)[next_bucket++] : std::nullopt;
    auto change = row_change(store, base, key, cid, bucket);
    if (!change) return std::nullopt;
    changes.push_back(std::move(*change));
  }
  return changes;
}

// Whether `out` ends inside a segment (its last row is not a segment end).
bool tail_open(const VectorIndex& out) {
  return !out.ids.empty() && !is_segment_end(out.ids.back(), out.segment_bits);
}

// Appends to `out` the rows of `listed` (a segment of `base` with row ids `ids`) with
// `changes` applied, every change that lands in it; false when the segment is read in
// place and its record cannot be read.
bool rebuild_segment(const VectorIndex& base, const std::shared_ptr<const RowSegment>& listed,
                     std::span<const StableId> ids, std::span<const RowChange> changes,
                     VectorIndex& out) {
  const std::shared_ptr<const RowSegment> held = segment_in_memory(base, listed);
  if (!held) return false;
  const RowSegment& seg = *held;
  std::vector<float> values(base.dim);
  auto row_of = [&](size_t r) -> std::span<const float> {
    seg.copy_row(r, values);
    return values;
  };
  auto version_of = [&](size_t r) -> ByteView {
    if (!seg.has_node_versions()) return {};
    return as_bytes(std::string_view(seg.node_cids).substr(r * kNodeCidBytes, kNodeCidBytes));
  };
  size_t r = 0;
  if (!tail_open(out)) {
    // The segment holds a change (else it was shared). The rows before it start a
    // segment here as they did in `base`: copied a block at a time.
    const ProllyKey& key = changes.front().key;
    r = size_t(std::partition_point(ids.begin(), ids.end(),
                                    [&](const StableId& id) { return node_key(id) < key; }) -
               ids.begin());
    out.append_rows_of(seg, r, ids);
  }
  size_t next = 0;
  while (r < seg.rows || next < changes.size()) {
    const bool take_change =
        next < changes.size() && (r == seg.rows || changes[next].key <= node_key(ids[r]));
    if (!take_change) {
      out.append_row(ids[r], row_of(r), 0, version_of(r));
      ++r;
      continue;
    }
    const RowChange& c = changes[next++];
    if (r < seg.rows && c.key == node_key(ids[r])) ++r;  // replaced or removed
    if (c.row) out.append_row(node_id_of(c.key), *c.row, 0, as_bytes(c.node_cid));
  }
  return true;
}

// Rebuilds the rows of `base` with `changes` (ascending keys) applied into `out`,
// sharing every segment that neither holds a change nor follows a rebuilt run that
// is still open. A segment of `base` read in place is read into memory when rebuilt;
// false when its record cannot be read.
bool apply_changes(const VectorIndex& base, const std::vector<RowChange>& changes,
                   VectorIndex& out) {
  const auto& segments = base.segments();
  size_t first = 0;  // first row of the current segment
  size_t next = 0;   // next change to apply
  for (size_t s = 0; s < segments.size(); ++s) {
    const RowSegment& listed = *segments[s];
    const bool last = s + 1 == segments.size();
    // Changes up to the segment's last key land in it; past the last segment, in it too.
    const ProllyKey last_key = node_key(base.ids[first + listed.rows - 1]);
    size_t end = next;
    while (end < changes.size() && (last || changes[end].key <= last_key)) ++end;
    std::span<const StableId> ids(base.ids.data() + first, listed.rows);
    if (end == next && !tail_open(out)) {
      out.append_segment(segments[s], ids);
    } else if (!rebuild_segment(base, segments[s], ids,
                                std::span(changes).subspan(next, end - next), out)) {
      return false;
    }
    first += listed.rows;
    next = end;
  }
  for (; next < changes.size(); ++next)  // an index without rows
    if (changes[next].row)
      out.append_row(node_id_of(changes[next].key), *changes[next].row, 0,
                     as_bytes(changes[next].node_cid));
  for (const auto& seg : out.segments())
    if (seg->mapped) out.source = base.source;
  return true;
}

}  // namespace

std::optional<DerivedVectorIndex> derive_vector_index(const Blockstore& store,
                                                      const DerivationBase& base,
                                                      const Commit& head) {
  if (!base.origin.embedding_keys) return std::nullopt;
  const auto& old_keys = *base.origin.embedding_keys;
  const size_t limit = std::max(kMinChangeLimit, old_keys.size() / 8);

  auto node_diff = prolly::diff_trees(store, base.nodes, head.nodes);
  if (!node_diff || node_diff->size() > limit) return std::nullopt;
  auto sidecar_keys = changed_sidecar_keys(store, base.embeddings, head.embeddings, limit);
  if (!sidecar_keys) return std::nullopt;
  auto keys = std::make_shared<std::vector<NodeEmbeddingKey>>(patch_keys(old_keys, *node_diff));
  auto changed = changed_nodes(store, head, *node_diff, *sidecar_keys, *keys);
  if (!changed || changed->size() > limit) return std::nullopt;
  auto changes = row_changes(store, base, head, *changed);
  if (!changes) return std::nullopt;

  DerivedVectorIndex out;
  out.index.model = base.index.model;
  out.index.dim = base.index.dim;
  out.index.segment_bits = base.index.segment_bits;
  out.index.ids.reserve(base.index.rows() + changes->size());
  if (!apply_changes(base.index, *changes, out.index)) return std::nullopt;
  out.origin.dim_source = base.origin.dim_source;
  out.origin.embedding_keys = std::move(keys);
  return out;
}

}  // namespace vesk
