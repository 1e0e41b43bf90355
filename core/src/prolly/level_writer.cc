/*
 * Collects items into a pending chunk, and each time the boundary window reports a cut, encodes
 * and stores that chunk and records its first key and Cid in closed_.
 */
#include "prolly/level_writer.h"

namespace vesk::prolly {

LevelWriter::LevelWriter(Blockstore& store, bool leaf) : store_(store) {
  pending_.leaf = leaf;
  if (leaf) pending_.entries.reserve(kPendingLeafReserve);
}

Status LevelWriter::add(const ProllyKey& key, const Cid& value, std::optional<bool> known_hash) {
  if (pending_.leaf) {
    pending_.entries.push_back({key, value});
  } else {
    if (pending_.children.empty()) {
      // An internal chunk keeps its first child's key apart because boundaries only separate
      // children: n children get n-1 boundaries.
      first_key_ = key;
    } else {
      pending_.boundaries.push_back(key);
    }
    pending_.children.push_back(value);
  }
  if (window_.push(key, known_hash)) return close();
  return {};
}

Status LevelWriter::finish() {
  // The window is reset even when nothing is pending, so a later add starts from fresh boundary
  // state.
  window_.reset();
  if (pending_count() == 0) return {};
  return close();
}

Status LevelWriter::close() {
  const ProllyKey& first = pending_.leaf ? pending_.entries.front().key : first_key_;
  VESK_TRY(encoded, encode_chunk(pending_));
  VESK_CHECK(store_.put_trusted(encoded.cid, encoded.bytes));
  closed_.push_back({first, encoded.cid});
  // clear() keeps the capacity for the next chunk.
  pending_.entries.clear();
  pending_.boundaries.clear();
  pending_.children.clear();
  return {};
}

}  // namespace vesk::prolly
