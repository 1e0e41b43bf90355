#include "repo/lca.h"

#include <map>
#include <vector>

#include "vesk/objects/load.h"

namespace vesk {
namespace {

// Walks ancestor sets, remembering the parents of every operation it has loaded so that
// walks from several heads over a shared history load each operation once.
class AncestorWalker {
 public:
  explicit AncestorWalker(const Blockstore& store) : store_(store) {}

  Result<std::set<Cid>> ancestors(const Cid& start) {
    std::set<Cid> seen;
    std::vector<Cid> stack{start};
    while (!stack.empty()) {
      Cid cid = stack.back();
      stack.pop_back();
      if (!seen.insert(cid).second) continue;
      VESK_TRY(parents, parents_of(cid));
      stack.insert(stack.end(), parents->begin(), parents->end());
    }
    return seen;
  }

  // The parents of an operation already reached by `ancestors`.
  const std::vector<Cid>& known_parents(const Cid& cid) const { return parents_.at(cid); }

 private:
  Result<const std::vector<Cid>*> parents_of(const Cid& cid) {
    auto it = parents_.find(cid);
    if (it == parents_.end()) {
      VESK_TRY(op, load_operation(store_, cid));
      it = parents_.emplace(cid, std::move(op.parents)).first;
    }
    return &it->second;
  }

  const Blockstore& store_;
  std::map<Cid, std::vector<Cid>> parents_;
};

}  // namespace

Result<std::set<Cid>> operation_ancestors(const Blockstore& store, const Cid& op) {
  return AncestorWalker(store).ancestors(op);
}

Result<std::optional<Cid>> common_ancestor(const Blockstore& store, std::span<const Cid> heads) {
  if (heads.empty()) return std::optional<Cid>();
  if (heads.size() == 1) return std::optional<Cid>(heads.front());

  AncestorWalker walker(store);
  std::set<Cid> common;
  for (size_t i = 0; i < heads.size(); ++i) {
    VESK_TRY(set, walker.ancestors(heads[i]));
    if (i == 0) {
      common = std::move(set);
      continue;
    }
    std::erase_if(common, [&](const Cid& c) { return !set.contains(c); });
  }
  if (common.empty()) return std::optional<Cid>();

  // A common operation is dominated when it is a proper ancestor of another common one.
  // Every ancestor of a common operation is common too, so the dominated ones are
  // exactly the parents of common operations: no walk per candidate is needed, and
  // content addressing rules out cycles, so an operation is never its own ancestor.
  std::set<Cid> dominated;
  for (const Cid& c : common) {
    for (const Cid& p : walker.known_parents(c)) dominated.insert(p);
  }
  for (const Cid& c : common) {
    if (!dominated.contains(c)) return std::optional<Cid>(c);
  }
  // Only a cyclic history could get here; it has no lowest common ancestor.
  return std::optional<Cid>();
}

}  // namespace vesk
