// fsck: a read-only consistency check of a repository's stores.
//
// Starting from every operation head, visits every reachable block once (the links of
// each DAG-CBOR block, found without knowing its layout, as a BlockWalk follows them)
// and checks each one:
// - it is present ("missing block, linked from <cid>", or "missing block" for a head);
// - its bytes hash to its Cid, where the Cid's hash function is one the system computes
//   ("hash mismatch: bytes hash to <cid>");
// - a DAG-CBOR block parses ("undecodable: <error text>"), is a map whose "_kind" names
//   a known object ("unknown _kind '<kind>'"; "no _kind"), and decodes strictly as that
//   object ("<kind>: <error text>").
// Unlike a BlockWalk it goes on past a missing or broken block, so one run lists every
// problem it can reach; the links of a block whose bytes do not parse cannot be followed.
//
// Writes nothing. Any number may run at once on the same stores, and alongside writers
// (each block read is a snapshot; a head moved meanwhile is simply not seen).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk {

struct FsckProblem {
  Cid cid;              // the block the problem is about
  std::string message;  // one line, without the Cid

  friend bool operator==(const FsckProblem&, const FsckProblem&) = default;
};

struct FsckReport {
  // In the order found: heads in ascending Cid order, each walked depth-first.
  std::vector<FsckProblem> problems;
  uint64_t heads = 0;
  // Blocks read and checked (present ones only).
  uint64_t blocks_checked = 0;
  // Blocks linked but absent.
  uint64_t blocks_missing = 0;
  // Blocks whose Cid names a hash function not computed here; stored as they are.
  uint64_t blocks_unverified = 0;
  // Checked DAG-CBOR blocks by their "_kind" (as written, known or not).
  std::map<std::string, uint64_t> kinds;

  bool ok() const { return problems.empty(); }
};

// Checks one block's bytes against its Cid and its "_kind" layout; appends what is wrong
// to `problems` (and counts the kind). Returns the block's links, or nothing when its
// bytes do not parse far enough to find them (a problem is then recorded).
std::vector<Cid> fsck_block(const Cid& cid, ByteView bytes, FsckReport& report);

// Walks every operation head as described above. Fails only when the heads cannot be
// read; a block that cannot be read is a problem ("read failed: <error text>").
[[nodiscard]] Result<FsckReport> fsck(const Blockstore& store, const OpHeadsStore& op_heads);

}  // namespace vesk
