// purge: erases nodes from the whole history of a repository. Every commit that holds
// one of them is rewritten without it (its node-map entry, its edges, its embeddings,
// its index entries), and with it every view and operation that names a rewritten
// object; everything else keeps its Cid. Then one new operation records the purge (its
// commit carries {"purge": {"nodes": [ids], "reason": text or null}} in its extra, so
// a node's history shows that one event), the operation map (repo/op_map.h) sends every
// old operation id to its replacement, the heads move, and gc removes what no operation
// reaches any more: the purged nodes' blocks and the old versions of the rewritten ones.
// Last, the store's derived records are dropped (they are made again when needed) and
// its free space is cleared (Blockstore::clear_free_space), so no byte of the purged
// nodes remains where a reader of the store's storage could find it.
//
// Thread rules: as gc (repo/gc.h): no other writer may move the heads meanwhile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/repo/gc.h"
#include "vesk/repo/readonly_repo.h"

namespace vesk {

struct PurgeRequest {
  std::vector<StableId> nodes;
  std::string author;
  std::string message;
  std::optional<std::string> reason;
  std::optional<uint64_t> time;  // microseconds; absent: read the clock
};

struct PurgeResult {
  // Requested ids that no commit of the history holds; when any, nothing was written.
  std::vector<StableId> unknown;
  std::optional<Cid> op_id;  // the purge operation
  uint64_t commits_rewritten = 0;
  uint64_t operations_rewritten = 0;
  GcReport gc;
  uint64_t space_cleared = 0;  // Blockstore::clear_free_space
};

// Purges `request.nodes` from the history of `base` (a handle at the only head).
[[nodiscard]] Result<PurgeResult> purge_nodes(const ReadonlyRepo& base,
                                              const PurgeRequest& request);

// The ids a commit's extra records as purged by it (none unless it is a purge commit),
// and the reason it records.
std::vector<StableId> purged_by(const Commit& commit);
std::optional<std::string> purge_reason(const Commit& commit);

}  // namespace vesk
