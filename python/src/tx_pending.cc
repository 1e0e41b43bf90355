/*
 * Replays a Python transaction's queued writes, in call order, on one core transaction. A Replay
 * records the latest staged version of each node and the nodes removed so far. Updates and
 * embeddings therefore see earlier writes of the same batch before falling back to `current`.
 * Embeddings are gathered per node during the loop and attached afterwards to the Cid of that
 * node's final version. A last query to the transaction catches an edge whose end does not exist.
 */
#include "tx_pending.h"

#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "node_args.h"
#include "node_extras.h"

namespace vesk::py {
namespace {

// Lets one std::visit take one lambda per PendingWrite alternative, each lambda's operator()
// joining the overload set.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// What the replay knows about the nodes it touched.
struct Replay {
  Transaction& tx;
  const ReadonlyRepo& current;
  // Holds each node with the Cid tx.add_node gave it; a later add for the same id replaces the
  // entry, so this holds the last version added.
  std::unordered_map<StableId, std::pair<Node, Cid>, StableIdHash> staged;  // latest versions
  std::unordered_set<StableId, StableIdHash> removed;
  // Embeddings to attach to each node's final version, in call order.
  std::map<StableId, std::vector<Embedding>> attach;

  // The node's latest version: staged here, else at `current` unless removed here.
  Result<std::optional<Node>> latest(const StableId& id) {
    if (auto it = staged.find(id); it != staged.end()) return std::optional(it->second.first);
    // A node removed earlier in the replay reads as absent even though `current` still has it.
    if (removed.contains(id)) return std::optional<Node>();
    return current.get_node(id);
  }

  Status add(Node node) {
    VESK_TRY(cid, tx.add_node(node));
    StableId id = node.id;
    // Re-adding an id removed earlier in the replay makes latest() see it again.
    removed.erase(id);
    staged.insert_or_assign(id, std::pair(std::move(node), cid));
    return {};
  }
};

}  // namespace

Result<bool> stage_pending(Transaction& tx, const ReadonlyRepo& current,
                           std::list<PendingWrite>& pending, std::optional<StableId>& missing) {
  Replay r{tx, current, {}, {}, {}};
  for (PendingWrite& write : pending) {
    Result<bool> step = std::visit(
        Overloaded{
            [&](PendingNode& p) -> Result<bool> {
              StableId id = p.node.id;
              VESK_CHECK(r.add(std::move(p.node)));
              if (p.embedding) r.attach[id].push_back(std::move(*p.embedding));
              return true;
            },
            [&](PendingUpdate& p) -> Result<bool> {
              VESK_TRY(node, r.latest(p.id));
              if (!node) {
                missing = p.id;
                return false;
              }
              // Builds on the staged version when there is one, so a second update of the same
              // node starts from the first one's result.
              VESK_CHECK(r.add(updated_node(std::move(*node), p.summary, std::move(p.props))));
              return true;
            },
            [&](PendingNodeRemoval& p) -> Result<bool> {
              VESK_CHECK(tx.remove_node_and_edges(p.id));
              r.staged.erase(p.id);
              r.removed.insert(p.id);
              // Embeddings queued before the removal are dropped; any queued after it attach to a
              // re-added version.
              r.attach.erase(p.id);
              return true;
            },
            [&](PendingEdge& p) -> Result<bool> {
              VESK_CHECK(tx.add_edge(p.edge));
              return true;
            },
            [&](PendingEdgeRemoval& p) -> Result<bool> {
              tx.remove_edge(p.id);
              return true;
            },
            [&](PendingEmbedding& p) -> Result<bool> {
              VESK_TRY(node, r.latest(p.node));
              if (!node) {
                missing = p.node;
                return false;
              }
              r.attach[p.node].push_back(std::move(p.embedding));
              return true;
            },
        },
        write);
    if (!step) return fail(std::move(step).error());
    if (!*step) return false;
  }
  // Attaching after the loop puts an embedding queued before a later update of its node on the
  // updated version's Cid.
  for (auto& [id, embeddings] : r.attach) {
    std::optional<Cid> cid;
    if (auto it = r.staged.find(id); it != r.staged.end()) {
      cid = it->second.second;
    } else {
      VESK_TRY(found, current.node_cid(id));
      cid = found;
    }
    if (!cid) {
      missing = id;
      return false;
    }
    for (auto& e : embeddings) {
      // The model name is copied first because `e` is moved into the same call, and argument
      // evaluation order is unspecified.
      std::string model = e.model;
      tx.add_embedding(*cid, std::move(model), std::move(e));
    }
  }
  VESK_TRY(absent, tx.missing_edge_end());
  if (absent) {
    missing = *absent;
    return false;
  }
  return true;
}

}  // namespace vesk::py
