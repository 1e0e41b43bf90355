#include "repo/lca.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <vector>

#include "vesk/objects/load.h"

namespace vesk {
namespace {

// Generations by operation Cid, for every store of the process (a Cid fixes the
// ancestry). Bounded: emptied when full, after which generations are walked again.
constexpr size_t kMaxCachedGenerations = size_t(1) << 22;
std::mutex generations_mu;
std::unordered_map<Cid, uint64_t, CidHash>& generations() {
  static auto* cache = new std::unordered_map<Cid, uint64_t, CidHash>();
  return *cache;
}

std::optional<uint64_t> cached_generation(const Cid& op) {
  std::lock_guard lock(generations_mu);
  auto it = generations().find(op);
  if (it == generations().end()) return std::nullopt;
  return it->second;
}

void remember_generation(const Cid& op, uint64_t gen) {
  std::lock_guard lock(generations_mu);
  if (generations().size() >= kMaxCachedGenerations) generations().clear();
  generations().emplace(op, gen);
}

}  // namespace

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

Result<uint64_t> AncestorIndex::generation(const Cid& op) {
  if (auto known = cached_generation(op)) return *known;
  // Iteratively: an operation is settled once all its parents are.
  std::vector<Cid> stack{op};
  std::unordered_map<Cid, uint64_t, CidHash> settled;
  auto known = [&](const Cid& c) -> std::optional<uint64_t> {
    if (auto it = settled.find(c); it != settled.end()) return it->second;
    return cached_generation(c);
  };
  while (!stack.empty()) {
    const Cid cid = stack.back();
    if (known(cid)) {
      stack.pop_back();
      continue;
    }
    VESK_TRY(parents, parents_of(cid));
    uint64_t gen = 0;
    bool ready = true;
    for (const Cid& p : *parents) {
      if (auto g = known(p)) {
        gen = std::max(gen, *g + 1);
      } else {
        ready = false;
        stack.push_back(p);
      }
    }
    if (!ready) continue;
    settled.emplace(cid, gen);
    remember_generation(cid, gen);
    stack.pop_back();
  }
  return *known(op);
}

Result<std::vector<Cid>> AncestorIndex::lowest_common(std::span<const std::vector<Cid>> groups) {
  constexpr size_t kMaxGroups = 63;  // one bit each, and one bit for "dominated"
  if (groups.empty()) return std::vector<Cid>();
  if (groups.size() > kMaxGroups) return lowest_common_by_sets(groups);
  const uint64_t all = (uint64_t(1) << groups.size()) - 1;
  const uint64_t dominated = uint64_t(1) << 63;

  // Operations are taken highest generation first, so every descendant of an operation
  // that the walk reached has passed on its flags before the operation is taken.
  using Entry = std::pair<uint64_t, Cid>;  // (generation, operation)
  std::priority_queue<Entry> queue;
  std::unordered_map<Cid, uint64_t, CidHash> flags;
  size_t live = 0;  // queued operations not yet known to be dominated
  auto reach = [&](const Cid& op, uint64_t with) -> Status {
    auto [it, fresh] = flags.try_emplace(op, 0);
    const uint64_t before = it->second;
    it->second |= with;
    if (fresh) {
      VESK_TRY(gen, generation(op));
      queue.emplace(gen, op);
      if (!(it->second & dominated)) ++live;
    } else if (!(before & dominated) && (it->second & dominated)) {
      --live;
    }
    return {};
  };
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const Cid& op : groups[i]) VESK_CHECK(reach(op, uint64_t(1) << i));
  }
  std::vector<Cid> lowest;
  while (live > 0) {
    const Cid op = queue.top().second;
    queue.pop();
    const uint64_t f = flags.at(op);
    if (!(f & dominated)) --live;
    uint64_t pass = f;
    if (!(f & dominated) && (f & all) == all) {
      lowest.push_back(op);
      pass |= dominated;  // everything below a common ancestor is dominated by it
    }
    VESK_TRY(parents, parents_of(op));
    for (const Cid& p : *parents) VESK_CHECK(reach(p, pass));
  }
  std::sort(lowest.begin(), lowest.end());
  return lowest;
}

Result<std::vector<Cid>> AncestorIndex::lowest_common_by_sets(std::span<const std::vector<Cid>> groups) {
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
