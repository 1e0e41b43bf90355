#include "retrieve/sparse_cache.h"

#include <algorithm>
#include <list>
#include <mutex>
#include <string>

#include "vesk/objects/load.h"
#include "prolly/diff.h"

namespace vesk {
namespace {

constexpr size_t kEntries = 4;

struct Entry {
  Cid nodes;
  std::string vocab;
  // Made mutable so that derive_in_place may take over an entry no one else holds.
  std::shared_ptr<SparseIndex> index;
};

std::mutex mu;
std::list<Entry> entries;  // MRU first; guarded by mu
SparseCacheCounters counters;  // guarded by mu

void remove_node(SparseIndex& index, const StableId& id, const SparseEmbedding& e) {
  for (uint32_t term : e.indices) {
    auto it = index.postings.find(term);
    if (it == index.postings.end()) continue;
    auto& list = it->second;
    auto pos = std::lower_bound(list.begin(), list.end(), id,
                                [](const auto& p, const StableId& x) { return p.first < x; });
    while (pos != list.end() && pos->first == id) pos = list.erase(pos);
    if (list.empty()) index.postings.erase(it);
  }
}

void add_node(SparseIndex& index, const StableId& id, const SparseEmbedding& e) {
  size_t n = std::min(e.indices.size(), e.values.size());
  for (size_t i = 0; i < n; ++i) {
    auto& list = index.postings[e.indices[i]];
    auto pos = std::upper_bound(list.begin(), list.end(), id,
                                [](const StableId& x, const auto& p) { return x < p.first; });
    list.insert(pos, {id, e.values[i]});
  }
}

bool indexed(const Node& node, std::string_view vocab) {
  return node.sparse_embed && node.sparse_embed->vocab_id == vocab &&
         !node.sparse_embed->indices.empty();
}

// `index` (of the node map `base_root`) moved to the node map `root`, in place. On a
// failure `index` is left part-way and must be dropped.
Status derive_in_place(const Blockstore& store, SparseIndex& index, const Cid& base_root,
                       const Cid& root) {
  return prolly::diff_trees(store, base_root, root, [&](const prolly::DiffEntry& d) -> Status {
    if (d.old_value) {
      VESK_TRY(old_node, load_node(store, *d.old_value));
      if (indexed(old_node, index.vocab_id)) {
        remove_node(index, old_node.id, *old_node.sparse_embed);
        if (index.documents != UINT32_MAX) --index.documents;
      }
    }
    if (d.new_value) {
      VESK_TRY(new_node, load_node(store, *d.new_value));
      if (indexed(new_node, index.vocab_id)) {
        add_node(index, new_node.id, *new_node.sparse_embed);
        if (index.documents != UINT32_MAX) ++index.documents;
      }
    }
    return {};
  });
}

}  // namespace

Result<std::shared_ptr<const SparseIndex>> sparse_index_for(const Blockstore& store,
                                                            const Commit* head,
                                                            std::string_view vocab_id) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  std::optional<Entry> base;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->vocab != vocab_id) continue;
      if (it->nodes == head->nodes) {
        entries.splice(entries.begin(), entries, it);
        return entries.front().index;
      }
      if (!base) {
        base = *it;
        // An entry that only the cache holds is taken over and changed in place: a
        // copy of the whole index would cost as much as the vocabulary, on every new
        // head, while the changes of one commit touch a few posting lists. (Only the
        // cache hands out references, under this lock, so none can appear meanwhile.)
        if (it->index.use_count() == 2) entries.erase(it);
        break;
      }
    }
  }
  std::shared_ptr<SparseIndex> made;
  bool derived = false;
  if (base && base->index->documents != UINT32_MAX) {
    std::shared_ptr<SparseIndex> index = base->index.use_count() == 1
                                             ? std::move(base->index)
                                             : std::make_shared<SparseIndex>(*base->index);
    if (derive_in_place(store, *index, base->nodes, head->nodes)) {
      made = std::move(index);
      derived = true;
    }
  }
  base.reset();
  if (!made) {
    VESK_TRY(built, build_sparse_index(store, head, SparseEmbedding{{}, {}, std::string(vocab_id)}));
    made = std::make_shared<SparseIndex>(std::move(built));
  }
  std::lock_guard<std::mutex> lock(mu);
  ++(derived ? counters.derivations : counters.full_builds);
  std::erase_if(entries, [&](const Entry& e) { return e.nodes == head->nodes && e.vocab == vocab_id; });
  entries.push_front(Entry{head->nodes, std::string(vocab_id), made});
  if (entries.size() > kEntries) entries.pop_back();
  return made;
}

Result<std::vector<std::shared_ptr<const SparseIndex>>> sparse_indexes_for(
    const Blockstore& store, const Commit* head, std::span<const std::string_view> vocab_ids) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  std::vector<std::string_view> unknown;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (std::string_view vocab : vocab_ids)
      if (std::none_of(entries.begin(), entries.end(),
                       [&](const Entry& e) { return e.vocab == vocab; }))
        unknown.push_back(vocab);
  }
  if (unknown.size() > 1) {
    VESK_TRY(built, build_sparse_indexes(store, head, unknown));
    std::lock_guard<std::mutex> lock(mu);
    for (SparseIndex& index : built) {
      ++counters.full_builds;
      std::string vocab = index.vocab_id;
      entries.push_front(Entry{head->nodes, vocab, std::make_shared<SparseIndex>(std::move(index))});
    }
    while (entries.size() > kEntries) entries.pop_back();
  }
  std::vector<std::shared_ptr<const SparseIndex>> out;
  for (std::string_view vocab : vocab_ids) {
    VESK_TRY(index, sparse_index_for(store, head, vocab));
    out.push_back(std::move(index));
  }
  return out;
}

SparseCacheCounters sparse_cache_counters() {
  std::lock_guard<std::mutex> lock(mu);
  return counters;
}

}  // namespace vesk
