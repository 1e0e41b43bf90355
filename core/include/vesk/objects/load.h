// Loading helpers: read one object by Cid from a Blockstore and decode it. Used by the
// repository handle, the commit pipeline and the merge of operation heads.
//
// Each reads the block with `get`. An absent block fails with the store's not-found
// error ("store: not found: <cid text>"); bytes that do not decode as the expected
// object fail with the codec decode error. Thread rules are the store's: any thread.
#pragma once

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/edge.h"
#include "vesk/objects/node.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/blockstore.h"

namespace vesk {

[[nodiscard]] Result<Commit> load_commit(const Blockstore& store, const Cid& cid);
[[nodiscard]] Result<Operation> load_operation(const Blockstore& store, const Cid& cid);
[[nodiscard]] Result<View> load_view(const Blockstore& store, const Cid& cid);
[[nodiscard]] Result<Node> load_node(const Blockstore& store, const Cid& cid);
[[nodiscard]] Result<Edge> load_edge(const Blockstore& store, const Cid& cid);

}  // namespace vesk
