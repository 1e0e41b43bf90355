// Incremental edits. The chunking of a level is a pure function of its item sequence,
// and the boundary state resets after every boundary. So when an edit changes a few
// items, only the chunks from the one holding the first changed item up to the point
// where the new chunking is again at a chunk start exactly where the old one was (a
// chunk closed right after the last item of an old chunk) can differ; from there the
// old chunks come out again unchanged until the next edit. Each level is re-chunked
// that way, and the chunks it replaced and produced become the edits of the level
// above (items are keyed by their first key, unique within a level).

#include <algorithm>
#include <memory>
#include <optional>

#include "prolly/build.h"
#include "prolly/edit.h"
#include "prolly/level_writer.h"
#include "prolly/load.h"

namespace vesk::prolly {
namespace {

// One change to a level's items: a new value for `key`, or its removal.
struct LevelEdit {
  ProllyKey key;
  std::optional<Cid> value;
};

// What re-chunking a level did: the old chunks it replaced and the chunks it wrote
// instead, each as a (first key, Cid) item of the level above, in key order.
struct LevelChange {
  std::vector<ProllyEntry> removed;
  std::vector<ProllyEntry> added;
};

using ChunkPtr = std::shared_ptr<const ProllyChunk>;

// The old tree, read for one edit: its height, smallest key, and the internal chunks
// decoded so far (each path from the root passes through them again).
class OldTree {
 public:
  OldTree(const Blockstore& store, const Cid& root) : store_(store), root_(root) {}

  // Finds the height and the smallest key by descending along the first children.
  Status measure() {
    VESK_TRY(path, descend_first(store_, root_, cache_));
    height_ = path.height;
    min_key_ = path.min_key.value_or(ProllyKey{});
    return {};
  }

  const Cid& root() const { return root_; }
  size_t height() const { return height_; }
  const ProllyKey& min_key() const { return min_key_; }
  // Set when the tree turned out to have leaves at different depths.
  bool uneven() const { return uneven_; }

  // The internal chunk under `cid`, decoded once per edit.
  Result<ChunkPtr> internal(const Cid& cid) {
    if (auto it = cache_.find(cid); it != cache_.end()) {
      if (it->second->leaf) return fail(uneven_error());
      return it->second;
    }
    VESK_TRY(chunk, load_chunk(store_, cid));
    if (chunk.leaf) return fail(uneven_error());
    auto ptr = std::make_shared<const ProllyChunk>(std::move(chunk));
    cache_.emplace(cid, ptr);
    return ptr;
  }

  // The entries of the leaf under `cid` (leaves are read once per edit: not cached).
  Result<std::vector<ProllyEntry>> leaf(const Cid& cid) {
    VESK_TRY(chunk, load_chunk(store_, cid));
    if (!chunk.leaf) return fail(uneven_error());
    return std::move(chunk.entries);
  }

 private:
  Error uneven_error() {
    uneven_ = true;
    return Error::decode("prolly tree leaves are not all at the same depth");
  }

  const Blockstore& store_;
  Cid root_;
  size_t height_ = 0;
  ProllyKey min_key_{};
  bool uneven_ = false;
  ChunkCache cache_;
};

// The chunks of one level of the old tree, visited in key order. Level 0 is the leaf
// level; the root is alone at level height - 1.
class OldLevel {
 public:
  OldLevel(OldTree& tree, size_t level) : tree_(tree), level_(level) {}

  // Moves to the chunk holding `key`: the last chunk whose first key is <= key, or
  // the first chunk when every first key is larger.
  Status seek(const ProllyKey& key) {
    path_.clear();
    Cid cid = tree_.root();
    ProllyKey first = tree_.min_key();
    for (size_t level = tree_.height() - 1; level > level_; --level) {
      VESK_TRY(chunk, tree_.internal(cid));
      size_t i = size_t(std::upper_bound(chunk->boundaries.begin(), chunk->boundaries.end(), key) -
                        chunk->boundaries.begin());
      if (i > 0) first = chunk->boundaries[i - 1];
      cid = chunk->children[i];
      path_.push_back({std::move(chunk), i});
    }
    cid_ = cid;
    first_key_ = first;
    return {};
  }

  const Cid& cid() const { return cid_; }
  const ProllyKey& first_key() const { return first_key_; }

  // The first key of the chunk after the current one, or nothing at the level's end.
  std::optional<ProllyKey> next_first_key() const {
    for (auto it = path_.rbegin(); it != path_.rend(); ++it) {
      if (it->index + 1 < it->chunk->children.size()) return it->chunk->boundaries[it->index];
    }
    return std::nullopt;
  }

  // Moves to the next chunk. REQUIRES: next_first_key() holds a key.
  Status advance() {
    size_t depth = path_.size();
    while (path_[depth - 1].index + 1 >= path_[depth - 1].chunk->children.size()) --depth;
    Frame& pivot = path_[depth - 1];
    first_key_ = pivot.chunk->boundaries[pivot.index];
    ++pivot.index;
    Cid cid = pivot.chunk->children[pivot.index];
    path_.resize(depth);
    // Down the first children to this level.
    for (size_t level = tree_.height() - 1 - depth; level > level_; --level) {
      VESK_TRY(chunk, tree_.internal(cid));
      cid = chunk->children.front();
      path_.push_back({std::move(chunk), 0});
    }
    cid_ = cid;
    return {};
  }

  // The items of the current chunk: leaf entries, or one level up the (first key, Cid)
  // pairs of an internal chunk's children.
  Result<std::vector<ProllyEntry>> items() {
    if (level_ == 0) return tree_.leaf(cid_);
    VESK_TRY(chunk, tree_.internal(cid_));
    std::vector<ProllyEntry> out;
    out.reserve(chunk->children.size());
    out.push_back({first_key_, chunk->children.front()});
    for (size_t j = 0; j < chunk->boundaries.size(); ++j)
      out.push_back({chunk->boundaries[j], chunk->children[j + 1]});
    return out;
  }

 private:
  struct Frame {
    ChunkPtr chunk;  // internal, one level above the next frame
    size_t index;    // the child taken
  };

  OldTree& tree_;
  size_t level_;
  std::vector<Frame> path_;  // root first, down to the parent of the current chunk
  Cid cid_;
  ProllyKey first_key_{};
};

// The threshold test's result at item i of an old chunk of `size` items, when the
// writer's last four keys are again the old chunk's items[i - 3 .. i] (`run` >= 3
// unchanged items right before it), so the window is the one the old chunking tested:
// the chunk went on past an item it tested, so the test failed there; and it closed
// after its last item because the test passed, unless it was the level's last chunk
// (`has_next` false; then it closed because the input ended) or it reached the item
// limit. Nothing where the old chunking tested nothing.
std::optional<bool> known_hash(size_t i, size_t run, size_t size, bool has_next) {
  size_t count = i + 1;
  if (run + 1 < kWindowKeys || count < kMinChunkItems || count >= kMaxChunkItems)
    return std::nullopt;
  if (count < size) return false;
  if (has_next) return true;
  return std::nullopt;
}

// Re-chunks one level around `edits` (REQUIRES: ascending keys, not empty).
Result<LevelChange> rechunk_level(Blockstore& store, OldTree& tree, size_t level,
                                  const std::vector<LevelEdit>& edits) {
  LevelChange change;
  OldLevel old(tree, level);
  LevelWriter writer(store, /*leaf=*/level == 0);
  size_t e = 0;
  while (e < edits.size()) {
    // A run of replaced chunks, starting at the chunk that holds the next edit. The
    // chunking before it is in step with the old one, so the run starts a chunk.
    VESK_CHECK(old.seek(edits[e].key));
    while (true) {
      change.removed.push_back({old.first_key(), old.cid()});
      VESK_TRY(items, old.items());
      // Edits below the next chunk's first key land in this one (or in the gap after
      // it, which comes to the same: both chunkings are fed them in the same place).
      std::optional<ProllyKey> limit = old.next_first_key();
      auto edit_here = [&] { return e < edits.size() && (!limit || edits[e].key < *limit); };
      // `run`: how many of the items just before items[i] went to the writer under
      // their old keys, in order, with nothing between them.
      size_t i = 0, run = 0;
      auto known = [&] { return known_hash(i, run, items.size(), limit.has_value()); };
      while (i < items.size() || edit_here()) {
        if (edit_here() && (i == items.size() || edits[e].key <= items[i].key)) {
          bool same_key = i < items.size() && edits[e].key == items[i].key;
          if (edits[e].value) {
            VESK_CHECK(writer.add(edits[e].key, *edits[e].value,
                                  same_key ? known() : std::nullopt));
            run = same_key ? run + 1 : 0;
          } else if (same_key) {
            run = 0;  // removed; a removal of an absent key changes nothing
          }
          if (same_key) ++i;
          ++e;
        } else {
          VESK_CHECK(writer.add(items[i].key, items[i].value, known()));
          ++run;
          ++i;
        }
      }
      // The level's last chunk ends where the input ends, not at a boundary: the run
      // ends with it. Otherwise the old chunk closed at a boundary, and if the new
      // chunking has just closed too, both start the next chunk in the same state.
      if (!limit || writer.pending_empty()) break;
      VESK_CHECK(old.advance());
    }
  }
  VESK_CHECK(writer.finish());
  change.added = writer.take_closed();
  return change;
}

// The edits that turn the old items of the level above into the new ones; a chunk
// written again unchanged (same first key, same Cid) is no edit at all.
std::vector<LevelEdit> edits_above(const LevelChange& change) {
  std::vector<LevelEdit> out;
  auto r = change.removed.begin();
  auto a = change.added.begin();
  while (r != change.removed.end() || a != change.added.end()) {
    if (a == change.added.end() || (r != change.removed.end() && r->key < a->key)) {
      out.push_back({r->key, std::nullopt});
      ++r;
    } else if (r == change.removed.end() || a->key < r->key) {
      out.push_back({a->key, a->value});
      ++a;
    } else {
      if (!(r->value == a->value)) out.push_back({a->key, a->value});
      ++r;
      ++a;
    }
  }
  return out;
}

// The root of a new top level: below a chunk with a single child, that child is the
// root (a build stops at the first level with one chunk).
Result<Cid> collapse(const Blockstore& store, Cid root) {
  for (size_t depth = 0; depth < kMaxTreeHeight; ++depth) {
    VESK_TRY(chunk, load_chunk(store, root));
    if (chunk.leaf || chunk.children.size() != 1) return root;
    root = chunk.children.front();
  }
  return fail(too_deep_error());
}

std::vector<LevelEdit> leaf_edits(const std::map<ProllyKey, Cid>& upserts,
                                  const std::set<ProllyKey>& removals) {
  std::vector<LevelEdit> out;
  out.reserve(upserts.size() + removals.size());
  auto u = upserts.begin();
  auto r = removals.begin();
  while (u != upserts.end() || r != removals.end()) {
    if (r == removals.end() || (u != upserts.end() && !(*r < u->first))) {
      if (r != removals.end() && *r == u->first) ++r;  // the upsert wins
      out.push_back({u->first, u->second});
      ++u;
    } else {
      out.push_back({*r, std::nullopt});
      ++r;
    }
  }
  return out;
}

Result<Cid> edit_levels(Blockstore& store, OldTree& tree, std::vector<LevelEdit> edits) {
  VESK_CHECK(tree.measure());
  size_t top = tree.height() - 1;
  for (size_t level = 0;; ++level) {
    VESK_TRY(change, rechunk_level(store, tree, level, edits));
    if (level == top) {
      // The old root was the only chunk here, so `added` is the whole new level.
      if (change.added.empty()) return empty_tree(store);
      if (change.added.size() == 1 && change.added.front().value == tree.root())
        return tree.root();
      if (change.added.size() == 1) return collapse(store, change.added.front().value);
      return build_upper_levels(store, std::move(change.added));
    }
    edits = edits_above(change);
    if (edits.empty()) return tree.root();  // nothing changes above this level
  }
}

}  // namespace

Result<Cid> apply_edits(Blockstore& store, const Cid& old_root,
                        const std::map<ProllyKey, Cid>& upserts,
                        const std::set<ProllyKey>& removals) {
  if (upserts.empty() && removals.empty()) return old_root;
  OldTree tree(store, old_root);
  auto root = edit_levels(store, tree, leaf_edits(upserts, removals));
  // Trees built here keep all leaves at one depth; for any other readable tree the
  // straightforward edit gives the answer.
  if (!root && tree.uneven()) return apply_edits_rebuild(store, old_root, upserts, removals);
  return root;
}

}  // namespace vesk::prolly
