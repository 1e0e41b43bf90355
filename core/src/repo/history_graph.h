// HistoryGraph: every operation, view and commit reachable from one operation, loaded
// once each, with operations and commits in an order where parents come before their
// children. It is what a rewrite of history (purge, compact) walks: each object is
// rewritten after everything it names.
//
// A view names the commits of its heads, refs (normal and conflicted), remote refs and
// working copy. Only reads; loading failures are returned unchanged.
#pragma once

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/operation.h"
#include "vesk/objects/view.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct HistoryGraph {
  std::vector<std::pair<Cid, Operation>> operations;  // parents first
  std::map<Cid, View> views;                          // by view Cid
  std::vector<std::pair<Cid, Commit>> commits;        // parents first
};

[[nodiscard]] Result<HistoryGraph> load_history_graph(const Blockstore& store, const Cid& from);

// Every commit Cid that `view` names, each once.
std::vector<Cid> commits_named_by(const View& view);

// `view` with every commit it names passed through `mapped` (heads, refs, remote refs,
// working copy); everything else as it was.
View with_commits_mapped(const View& view, const std::function<Cid(const Cid&)>& mapped);

}  // namespace vesk
