#include "prolly/build.h"

#include "prolly/level_writer.h"

namespace vesk::prolly {

Result<Cid> empty_tree(Blockstore& store) {
  VESK_TRY(encoded, encode_chunk(ProllyChunk::make_leaf({})));
  VESK_CHECK(store.put_trusted(encoded.cid, encoded.bytes));
  return encoded.cid;
}

namespace {

// The first pass of a build: cuts `entries` (REQUIRES: strictly ascending) into leaf
// chunks, stores them and returns their (first key, Cid) items in order. An empty input
// gives an empty list.
Result<std::vector<ProllyEntry>> build_leaf_level(Blockstore& store,
                                                  std::span<const ProllyEntry> entries) {
  LevelWriter writer(store, /*leaf=*/true);
  for (const ProllyEntry& e : entries) VESK_CHECK(writer.add(e.key, e.value));
  VESK_CHECK(writer.finish());
  return writer.take_closed();
}

}  // namespace

Result<Cid> build_upper_levels(Blockstore& store, std::vector<ProllyEntry> level) {
  while (level.size() > 1) {
    LevelWriter writer(store, /*leaf=*/false);
    for (const ProllyEntry& item : level) VESK_CHECK(writer.add(item.key, item.value));
    VESK_CHECK(writer.finish());
    level = writer.take_closed();
  }
  return level.front().value;
}

Result<Cid> build_tree(Blockstore& store, std::span<const ProllyEntry> entries) {
  for (size_t i = 1; i < entries.size(); ++i) {
    if (!(entries[i - 1].key < entries[i].key))
      return fail(Error::encode("prolly entries must be in strictly ascending key order: " +
                                entries[i].key.to_text() + " follows " +
                                entries[i - 1].key.to_text()));
  }
  if (entries.empty()) return empty_tree(store);
  VESK_TRY(leaves, build_leaf_level(store, entries));
  return build_upper_levels(store, std::move(leaves));
}

Result<Cid> build_tree(Blockstore& store, const std::map<ProllyKey, Cid>& map) {
  if (map.empty()) return empty_tree(store);
  LevelWriter writer(store, /*leaf=*/true);
  for (const auto& [key, value] : map) VESK_CHECK(writer.add(key, value));
  VESK_CHECK(writer.finish());
  return build_upper_levels(store, writer.take_closed());
}

}  // namespace vesk::prolly
