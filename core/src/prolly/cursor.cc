/*
 * Walks a prolly tree entry by entry. open descends from the root to the first leaf, keeping one
 * frame per internal chunk with the index of the next child to visit. next hands out leaf entries,
 * climbing past finished frames and descending into the following child when a leaf runs out.
 */
#include "prolly/cursor.h"

#include "prolly/load.h"

namespace vesk::prolly {

Result<Cursor> Cursor::open(const Blockstore& store, const Cid& root) {
  Cursor cursor(store);
  VESK_CHECK(cursor.descend(root));
  return cursor;
}

Status Cursor::descend(const Cid& cid) {
  Cid current = cid;
  while (true) {
    // Checked before each load, so a path through too many internal chunks fails instead of
    // growing the stack without bound.
    if (stack_.size() >= kMaxTreeHeight) return fail(too_deep_error());
    VESK_TRY(chunk, load_chunk(*store_, current));
    if (chunk.leaf) {
      leaf_ = std::move(chunk.entries);
      position_ = 0;
      return {};
    }
    current = chunk.children.front();
    // Child 0 is taken now, so the frame records 1 as the next child.
    stack_.push_back({std::move(chunk), 1});
  }
}

Result<std::optional<Cursor::Item>> Cursor::next() {
  if (error_) return fail(*error_);
  // A loop, not an if: a leaf reached by descend may be empty, as in the empty tree.
  while (position_ >= leaf_.size()) {
    leaf_.clear();
    position_ = 0;
    while (!stack_.empty() && stack_.back().next_child >= stack_.back().chunk.children.size())
      stack_.pop_back();
    if (stack_.empty()) return std::optional<Item>();
    Frame& top = stack_.back();
    Cid child = top.chunk.children[top.next_child++];
    if (auto s = descend(child); !s) {
      // Kept so every later call returns this same error.
      error_ = s.error();
      stack_.clear();
      return fail(std::move(s).error());
    }
  }
  const ProllyEntry& e = leaf_[position_++];
  return std::optional<Item>(Item{e.key, e.value});
}

}  // namespace vesk::prolly
