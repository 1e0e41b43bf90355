// Building prolly trees bottom-up from sorted maps. The leaf level is cut from the
// map's entries; each higher level is cut from the (first key, Cid) items of the level
// below until one chunk remains, the root. Boundaries depend only on content, so equal
// maps give byte-identical trees and the same root Cid whatever their history.
//
// Chunks are stored with `put_trusted` as they close, lower levels before higher ones,
// every chunk even when the store already holds it. A failing encode or store ends the
// build with that error; chunks stored before it stay in the store, unreferenced.
// Thread rules: those of the store; the builder itself shares nothing.
#pragma once

#include <map>
#include <span>
#include <vector>

#include "prolly/chunk.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/prolly/key.h"
#include "vesk/store/blockstore.h"

namespace vesk::prolly {

// The root of the tree holding exactly `map`'s entries; the empty map gives the empty
// tree's root.
[[nodiscard]] Result<Cid> build_tree(Blockstore& store, const std::map<ProllyKey, Cid>& map);
// The same from entries already in order. Entries not in strictly ascending key order
// fail with an encode error before anything is stored.
[[nodiscard]] Result<Cid> build_tree(Blockstore& store, std::span<const ProllyEntry> entries);

// Stores the empty tree (a leaf chunk with no entries) and returns its Cid.
[[nodiscard]] Result<Cid> empty_tree(Blockstore& store);

// The rest of a build: builds levels above `level` (REQUIRES: one or more items in
// ascending key order) until one item remains and returns its Cid, the root. A single
// item is returned as it is.
[[nodiscard]] Result<Cid> build_upper_levels(Blockstore& store, std::vector<ProllyEntry> level);

}  // namespace vesk::prolly
