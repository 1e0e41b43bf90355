#include "repo/lca.h"

#include <map>
#include <vector>

#include "vesk/objects/load.h"

namespace vesk {

Result<const std::vector<Cid>*> AncestorIndex::parents_of(const Cid& cid) {
  auto it = parents_.find(cid);
  if (it == parents_.end()) {
    VESK_TRY(op, load_operation(store_, cid));
    it = parents_.emplace(cid, std::move(op.parents)).first;
  }
  return &it->second;
}

Result<std::set<Cid>> AncestorIndex::ancestors(std::span<const Cid> ops) {
  std::set<Cid> seen;
  std::vector<Cid> stack(ops.begin(), ops.end());
  while (!stack.empty()) {
    Cid cid = stack.back();
    stack.pop_back();
    if (!seen.insert(cid).second) continue;
    VESK_TRY(parents, parents_of(cid));
    stack.insert(stack.end(), parents->begin(), parents->end());
  }
  return seen;
}

Result<std::vector<Cid>> AncestorIndex::lowest_common(std::span<const std::vector<Cid>> groups) {
  std::set<Cid> common;
  for (size_t i = 0; i < groups.size(); ++i) {
    VESK_TRY(set, ancestors(groups[i]));
    if (i == 0) {
      common = std::move(set);
      continue;
    }
    std::erase_if(common, [&](const Cid& c) { return !set.contains(c); });
  }
  // A common operation is dominated when it is a proper ancestor of another common one.
  // Every ancestor of a common operation is common too, so the dominated ones are
  // exactly the parents of common operations: no walk per candidate is needed, and
  // content addressing rules out cycles, so an operation is never its own ancestor.
  std::set<Cid> dominated;
  for (const Cid& c : common) {
    for (const Cid& p : parents_.at(c)) dominated.insert(p);
  }
  std::vector<Cid> lowest;
  for (const Cid& c : common) {
    if (!dominated.contains(c)) lowest.push_back(c);
  }
  return lowest;
}

Result<std::set<Cid>> operation_ancestors(const Blockstore& store, const Cid& op) {
  return AncestorIndex(store).ancestors(std::span<const Cid>(&op, 1));
}

Result<std::optional<Cid>> common_ancestor(const Blockstore& store, std::span<const Cid> heads) {
  if (heads.empty()) return std::optional<Cid>();
  if (heads.size() == 1) return std::optional<Cid>(heads.front());
  std::vector<std::vector<Cid>> groups;
  for (const Cid& head : heads) groups.push_back({head});
  VESK_TRY(lowest, AncestorIndex(store).lowest_common(groups));
  // None: no shared operation, or (only in a cyclic history) no lowest one.
  if (lowest.empty()) return std::optional<Cid>();
  return std::optional<Cid>(lowest.front());
}

}  // namespace vesk
