// Link walking. `extract_links` lists every link of one DAG-CBOR block without knowing
// its layout; `BlockWalk` visits every block reachable from a root, each exactly once,
// depth-first pre-order, reading one block per step and nothing ahead.
#pragma once

#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"

namespace vesk {

class Blockstore;

inline constexpr int kLinkDepthCap = 64;

// The Cids of all links in the block's value, in value order (list elements in order,
// map values by ascending key), duplicates included. Fails with a decode error, or with
// "walk_ipld: nesting exceeds depth cap of 64" for a link nested 64 levels deep or more.
Result<std::vector<Cid>> extract_links(ByteView block);

class BlockWalk {
 public:
  BlockWalk(std::shared_ptr<const Blockstore> store, const Cid& root);

  // The next (Cid, bytes), an error (after which the walk is done), or nothing at the
  // end. Single-threaded: one caller at a time.
  std::optional<Result<std::pair<Cid, Bytes>>> next();

 private:
  std::shared_ptr<const Blockstore> store_;
  std::vector<Cid> stack_;
  std::unordered_set<Cid, CidHash> visited_;
  bool done_ = false;
};

}  // namespace vesk
