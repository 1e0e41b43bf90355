// Both trees are read as a sequence of pending items in key order, kept on a stack
// (front last): whole chunks, each with its level above the leaves and its smallest
// key, or single entries. The fronts of the two sequences are compared: two chunks
// with the same Cid, level and smallest key hold the same entries and are dropped
// together unread; two entries are merged like two sorted lists; an entry smaller than
// the other side's chunk cannot be in that chunk nor after it; otherwise the front that
// covers more (the higher level, or the smaller smallest key) is opened into its items.
// Content-defined chunking puts equal chunks at equal places away from the edits, so
// the fronts meet on shared chunks again shortly after each change.

#include "prolly/diff.h"

#include <memory>
#include <utility>

#include "prolly/chunk.h"
#include "prolly/load.h"
#include "prolly/shared_chunk_cache.h"

namespace vesk::prolly {
namespace {

constexpr int kEntryLevel = -1;

struct Item {
  int level;     // kEntryLevel for an entry, else the chunk's height above the leaves
  size_t depth;  // chunks above it on its path from the root
  ProllyKey first;
  Cid cid;  // the chunk, or the entry's value
};

class Side {
 public:
  Side(const Blockstore& store, ChunkCache& cache, SharedChunkCache* shared)
      : store_(store), cache_(cache), shared_(shared) {}

  // Descends along the first children to learn the height and the smallest key, then
  // makes the root the only pending item (none for the empty tree).
  Status open(const Cid& root) {
    VESK_TRY(path, descend_first(store_, root, cache_, shared_));
    // Only the empty tree has an empty first leaf.
    if (path.height > 1 || path.min_key)
      items_.push_back({int(path.height - 1), 0, path.min_key.value_or(ProllyKey{}), root});
    return {};
  }

  bool done() const { return items_.empty(); }
  const Item& front() const { return items_.back(); }
  void pop() { items_.pop_back(); }

  // Replaces the front chunk by its items.
  Status open_front() {
    Item item = items_.back();
    items_.pop_back();
    if (item.depth + 1 >= kMaxTreeHeight) return fail(too_deep_error());
    VESK_TRY(chunk, load(item.cid));
    if (chunk->leaf) {
      for (auto it = chunk->entries.rbegin(); it != chunk->entries.rend(); ++it)
        items_.push_back({kEntryLevel, item.depth + 1, it->key, it->value});
      return {};
    }
    // A tree of foreign shape may have leaves at other depths; levels then only guide
    // which side opens first and never go below the leaves.
    int level = item.level > 0 ? item.level - 1 : 0;
    for (size_t i = chunk->children.size(); i-- > 0;)
      items_.push_back({level, item.depth + 1, i == 0 ? item.first : chunk->boundaries[i - 1],
                        chunk->children[i]});
    return {};
  }

 private:
  // The chunks of the first paths are in the cache; every other one is opened once.
  Result<std::shared_ptr<const ProllyChunk>> load(const Cid& cid) {
    if (auto it = cache_.find(cid); it != cache_.end()) return it->second;
    if (shared_) return shared_->get(store_, cid);
    VESK_TRY(chunk, load_chunk(store_, cid));
    return std::make_shared<const ProllyChunk>(std::move(chunk));
  }

  const Blockstore& store_;
  ChunkCache& cache_;
  SharedChunkCache* shared_;
  std::vector<Item> items_;
};

bool same_chunk(const Item& a, const Item& b) {
  return a.level != kEntryLevel && a.level == b.level && a.cid == b.cid && a.first == b.first;
}

}  // namespace

Status diff_trees(const Blockstore& store, const Cid& old_root, const Cid& new_root,
                  const std::function<Status(const DiffEntry&)>& visit,
                  SharedChunkCache* shared) {
  if (old_root == new_root) return {};
  ChunkCache cache;
  Side olds(store, cache, shared), news(store, cache, shared);
  VESK_CHECK(olds.open(old_root));
  VESK_CHECK(news.open(new_root));
  while (!olds.done() || !news.done()) {
    if (news.done() || olds.done()) {
      Side& rest = news.done() ? olds : news;
      if (rest.front().level != kEntryLevel) {
        VESK_CHECK(rest.open_front());
        continue;
      }
      const Item& e = rest.front();
      VESK_CHECK(news.done() ? visit({e.first, e.cid, std::nullopt})
                             : visit({e.first, std::nullopt, e.cid}));
      rest.pop();
      continue;
    }
    const Item& a = olds.front();
    const Item& b = news.front();
    bool a_entry = a.level == kEntryLevel, b_entry = b.level == kEntryLevel;
    if (a_entry && b_entry) {
      if (a.first < b.first) {
        VESK_CHECK(visit({a.first, a.cid, std::nullopt}));
        olds.pop();
      } else if (b.first < a.first) {
        VESK_CHECK(visit({b.first, std::nullopt, b.cid}));
        news.pop();
      } else {
        if (a.cid != b.cid) VESK_CHECK(visit({a.first, a.cid, b.cid}));
        olds.pop();
        news.pop();
      }
    } else if (same_chunk(a, b)) {
      olds.pop();
      news.pop();
    } else if (a_entry) {
      // Every remaining new key is at least b.first.
      if (a.first < b.first) {
        VESK_CHECK(visit({a.first, a.cid, std::nullopt}));
        olds.pop();
      } else {
        VESK_CHECK(news.open_front());
      }
    } else if (b_entry) {
      if (b.first < a.first) {
        VESK_CHECK(visit({b.first, std::nullopt, b.cid}));
        news.pop();
      } else {
        VESK_CHECK(olds.open_front());
      }
    } else if (a.level != b.level) {
      VESK_CHECK(a.level > b.level ? olds.open_front() : news.open_front());
    } else if (a.first < b.first) {
      VESK_CHECK(olds.open_front());
    } else if (b.first < a.first) {
      VESK_CHECK(news.open_front());
    } else {
      VESK_CHECK(olds.open_front());
      VESK_CHECK(news.open_front());
    }
  }
  return {};
}

Result<std::vector<DiffEntry>> diff_trees(const Blockstore& store, const Cid& old_root,
                                          const Cid& new_root) {
  std::vector<DiffEntry> out;
  VESK_CHECK(diff_trees(store, old_root, new_root, [&](const DiffEntry& e) -> Status {
    out.push_back(e);
    return {};
  }));
  return out;
}

}  // namespace vesk::prolly
