/*
 * Checks every block reachable from the operation heads. fsck walks depth-first from each head
 * with one seen set, so each block is checked once. A missing block or a read error is recorded as
 * a problem. For each block read, fsck_block compares the bytes with the claimed hash where that
 * hash can be computed. For DAG-CBOR blocks it also extracts the links, reads the "_kind" field
 * and decodes the block as that kind, counting kinds and recording each failure as a problem.
 * Problems never stop the walk; fsck fails only when the heads cannot be listed.
 */
#include "vesk/repo/fsck.h"

#include <optional>
#include <unordered_set>
#include <utility>

#include "index/index_set.h"
#include "prolly/chunk.h"
#include "vesk/codec/cbor_reader.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

// Decodes `bytes` as the object `kind` names; nothing for a kind not known here.
std::optional<Status> decode_as(const std::string& kind, ByteView bytes) {
  // Turns any decode result into a Status and discards the decoded object.
  auto status = [](const auto& decoded) -> Status {
    if (!decoded) return fail(decoded.error());
    return {};
  };
  if (kind == "node") return status(decode_node(bytes));
  if (kind == "edge") return status(decode_edge(bytes));
  if (kind == "commit") return status(decode_commit(bytes));
  if (kind == "operation") return status(decode_operation(bytes));
  if (kind == "view") return status(decode_view(bytes));
  if (kind == prolly::kTreeKind) return status(prolly::decode_chunk(bytes));
  if (kind == "index_set") return status(decode_index_set(bytes));
  if (kind == "adjacency_bucket") return status(decode_adjacency_bucket(bytes));
  if (kind == "incoming_adjacency_bucket") return status(decode_incoming_adjacency_bucket(bytes));
  if (kind == "embedding_bucket") return status(decode_embedding_bucket(bytes));
  // Returning nothing tells an unknown kind apart from a failed decode.
  return std::nullopt;
}

// The top-level "_kind" text of a block that already parsed as DAG-CBOR; nothing when
// the block is not a map or has no text "_kind".
std::optional<std::string> read_kind(ByteView bytes) {
  // Scans the map entries in order and copies out only the "_kind" text; values of other entries
  // are skipped unread.
  CborReader r(bytes);
  auto kind = r.peek_kind();
  if (!kind || *kind != Value::Kind::kMap) return std::nullopt;
  auto len = r.read_map_len();
  if (!len) return std::nullopt;
  for (uint64_t i = 0; i < *len; ++i) {
    auto key_kind = r.peek_kind();
    // A non-text key ends the search with nothing.
    if (!key_kind || *key_kind != Value::Kind::kText) return std::nullopt;
    auto key = r.read_text();
    if (!key) return std::nullopt;
    if (*key == "_kind") {
      auto value_kind = r.peek_kind();
      if (!value_kind || *value_kind != Value::Kind::kText) return std::nullopt;
      auto text = r.read_text();
      if (!text) return std::nullopt;
      return std::move(*text);
    }
    if (!r.read_value(1)) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::vector<Cid> fsck_block(const Cid& cid, ByteView bytes, FsckReport& report) {
  ++report.blocks_checked;
  // compute_claimed gives nothing when this cid's hash cannot be computed here. Such blocks are
  // counted as unverified, not reported as problems.
  if (auto computed = compute_claimed(cid, bytes)) {
    if (*computed != cid) {
      report.problems.push_back({cid, "hash mismatch: bytes hash to " + computed->to_text()});
    }
  } else {
    ++report.blocks_unverified;
  }
  // Only DAG-CBOR blocks carry links and a kind to check.
  if (cid.codec != kCodecDagCbor) return {};

  auto links = extract_links(bytes);
  if (!links) {
    report.problems.push_back({cid, "undecodable: " + links.error().text()});
    return {};
  }
  auto kind = read_kind(bytes);
  // A block without "_kind" still returns its links, so the walk continues beneath it.
  if (!kind) {
    report.problems.push_back({cid, "no _kind"});
    return std::move(*links);
  }
  // A kind is counted even when it is unknown or fails to decode.
  ++report.kinds[*kind];
  auto decoded = decode_as(*kind, bytes);
  if (!decoded) {
    report.problems.push_back({cid, "unknown _kind '" + *kind + "'"});
  } else if (!*decoded) {
    report.problems.push_back({cid, *kind + ": " + decoded->error().text()});
  }
  return std::move(*links);
}

Result<FsckReport> fsck(const Blockstore& store, const OpHeadsStore& op_heads) {
  VESK_TRY(heads, op_heads.heads());
  FsckReport report;
  report.heads = heads.size();
  std::unordered_set<Cid, CidHash> seen;
  // (block, the block that linked it); heads have no referrer.
  std::vector<std::pair<Cid, std::optional<Cid>>> stack;
  for (const Cid& head : heads) {
    // A head already reached from an earlier head was checked then and is skipped.
    if (!seen.insert(head).second) continue;
    stack.emplace_back(head, std::nullopt);
    while (!stack.empty()) {
      auto [cid, from] = std::move(stack.back());
      stack.pop_back();
      auto got = store.get(cid);
      // A read error is reported on its own and is not counted in blocks_missing; only an absent
      // block is.
      if (!got) {
        report.problems.push_back({cid, "read failed: " + got.error().text()});
        continue;
      }
      if (!*got) {
        ++report.blocks_missing;
        report.problems.push_back(
            {cid, from ? "missing block, linked from " + from->to_text() : "missing block"});
        continue;
      }
      auto links = fsck_block(cid, (*got)->view(), report);
      // Pushed in reverse so that links are visited in value order, as a BlockWalk does.
      for (auto it = links.rbegin(); it != links.rend(); ++it) {
        // Marking a block seen when it is pushed means each block enters the stack at most once.
        if (seen.insert(*it).second) stack.emplace_back(*it, cid);
      }
    }
  }
  return report;
}

}  // namespace vesk
