/*
 * Finds the nearest ancestor of a head whose dense-index copy is stored in the derived store. All
 * manifest keys are listed once up front. Ancestors are then visited breadth first from the
 * parents, and each one's expected manifest key is tested against that set. The first match is
 * loaded and returned.
 */
#include "retrieve/vector_ancestor.h"

#include <deque>
#include <set>
#include <string>

#include "retrieve/vector_records.h"
#include "vesk/objects/load.h"

namespace vesk {

std::optional<AncestorCopy> find_ancestor_copy(const Blockstore& store,
                                               const std::shared_ptr<DerivedStore>& derived,
                                               const Commit& head, std::string_view model,
                                               unsigned segment_bits) {
  if (!derived) return std::nullopt;
  // The manifests' keys, which sort before every other record of the dense index.
  std::set<std::string> manifests;
  Status listed = derived->read([&](const DerivedReader& reader) -> Status {
    return reader.for_each([&](ByteView key, ByteView) {
      const std::string_view k = as_chars(key);
      if (k.starts_with("vman1")) manifests.emplace(k);
      // Returning false stops the walk, so listing ends at the first key not below "vman2".
      return k < "vman2";
    });
  });
  // A failed listing or no manifests returns nothing without reading any commit.
  if (!listed || manifests.empty()) return std::nullopt;
  const VectorCacheKey own = vector_cache_key(head, model);
  std::deque<Cid> next(head.parents.begin(), head.parents.end());
  std::set<Cid> seen(head.parents.begin(), head.parents.end());
  // `read` counts dequeued commits, unreadable ones included. `seen` keeps a merge ancestor from
  // being queued twice.
  for (size_t read = 0; !next.empty() && read < kAncestorsSearched; ++read) {
    const Cid at = next.front();
    next.pop_front();
    auto commit = load_commit(store, at);
    if (!commit) continue;
    VectorCacheKey key = vector_cache_key(*commit, model);
    std::string manifest =
        manifest_record_key(key.nodes, key.embeddings, key.model, segment_bits);
    // An ancestor with the head's own trees is skipped, but its parents are still queued.
    if (key != own && manifests.contains(manifest)) {
      // A damaged copy is still returned, with no persisted index, so the caller learns its
      // manifest key.
      auto loaded = load_persisted_index(derived, key, segment_bits);
      return AncestorCopy{std::move(key), std::move(loaded), std::move(manifest)};
    }
    for (const Cid& parent : commit->parents)
      if (seen.insert(parent).second) next.push_back(parent);
  }
  return std::nullopt;
}

}  // namespace vesk
