/*
 * Merges several head views against a base view: commit heads are unioned, and every ref name seen
 * anywhere is merged on its own through merge_ref_target, which treats targets as signed sums of
 * commits. The remaining fields take the first head's non-empty value or layer the heads' entries
 * over the base's.
 */
#include "repo/view_merge.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vesk/codec/value.h"

namespace vesk {
namespace {

// Adds `sign` × the terms of `target` to `counts`.
void add_terms(std::map<Cid, Int128>& counts, const RefTarget& target, Int128 sign) {
  // A normal target adds a single term; any other target is read as the Conflicted alternative.
  if (const Cid* t = target.target()) {
    counts[*t] += sign;
    return;
  }
  const auto& c = std::get<RefTarget::Conflicted>(target.value);
  for (const Cid& a : c.adds) counts[a] += sign;
  for (const Cid& r : c.removes) counts[r] -= sign;
}

}  // namespace

std::optional<RefTarget> merge_ref_target(const RefTarget* base,
                                          std::span<const RefTarget* const> heads) {
  if (heads.empty()) return base ? std::optional<RefTarget>(*base) : std::nullopt;
  bool all_present = std::ranges::all_of(heads, [](const RefTarget* t) { return t != nullptr; });
  if (all_present && std::ranges::all_of(heads, [&](const RefTarget* t) { return *t == *heads[0]; }))
    return *heads[0];
  if (std::ranges::all_of(heads, [](const RefTarget* t) { return t == nullptr; }))
    return std::nullopt;

  // Example: base X with heads Y and Z (n = 2) gives Y +1, Z +1 and X -1, so adds {Y, Z} and
  // removes {X}, a conflict; heads X and Y give X 1 - 1 = 0 and Y +1, so a normal Y.
  std::map<Cid, Int128> counts;
  for (const RefTarget* head : heads) {
    if (head) add_terms(counts, *head, 1);
  }
  if (base) {
    // Subtracting the base n - 1 times leaves one net copy of it under n heads; the cap bounds the
    // multiplier when there are very many heads.
    int64_t multiplier = std::min<int64_t>(int64_t(heads.size()) - 1, kMaxBaseRefMultiplier);
    add_terms(counts, *base, -Int128(multiplier));
  }
  std::vector<Cid> adds, removes;
  for (const auto& [cid, count] : counts) {
    if (count > 0) adds.push_back(cid);
    if (count < 0) removes.push_back(cid);
  }
  // One head keeping base X while another deletes the ref gives X 1 - 1 = 0, so the ref ends up
  // absent.
  if (adds.empty() && removes.empty()) return std::nullopt;
  if (adds.size() == 1 && removes.empty()) return RefTarget::normal(adds[0]);
  return RefTarget::conflicted(std::move(adds), std::move(removes));
}

View merge_views(const View& base, std::span<const View> heads) {
  View merged;

  // std::set sorts and drops duplicates, which yields the ascending, unique head list.
  std::set<Cid> commit_heads(base.heads.begin(), base.heads.end());
  for (const View& v : heads) commit_heads.insert(v.heads.begin(), v.heads.end());
  merged.heads.assign(commit_heads.begin(), commit_heads.end());

  std::set<std::string> names;
  for (const auto& [name, target] : base.refs) names.insert(name);
  for (const View& v : heads) {
    for (const auto& [name, target] : v.refs) names.insert(name);
  }
  // Reused for every name; an entry is nullptr where that head lacks the name.
  std::vector<const RefTarget*> head_targets(heads.size());
  for (const std::string& name : names) {
    for (size_t i = 0; i < heads.size(); ++i) {
      auto it = heads[i].refs.find(name);
      head_targets[i] = it == heads[i].refs.end() ? nullptr : &it->second;
    }
    auto base_it = base.refs.find(name);
    const RefTarget* base_target = base_it == base.refs.end() ? nullptr : &base_it->second;
    // Names come from the set in ascending order, so each new entry follows all earlier ones,
    // which is what the end hint assumes.
    if (auto target = merge_ref_target(base_target, head_targets))
      merged.refs.emplace_hint(merged.refs.end(), name, std::move(*target));
  }

  merged.remote_refs = base.remote_refs;
  for (const View& v : heads) {
    // The first head with any remote refs replaces the base's set whole; later heads are ignored
    // rather than merged.
    if (!v.remote_refs.empty()) {
      merged.remote_refs = v.remote_refs;
      break;
    }
  }

  merged.wc_commit = base.wc_commit;
  for (const View& v : heads) {
    if (v.wc_commit) {
      merged.wc_commit = v.wc_commit;
      break;
    }
  }

  merged.tombstones = base.tombstones;
  merged.extra = base.extra;
  for (const View& v : heads) {
    // insert_or_assign lets each later head override the base's and earlier heads' entries.
    for (const auto& [id, t] : v.tombstones) merged.tombstones.insert_or_assign(id, t);
    for (const auto& [key, value] : v.extra) merged.extra.insert_or_assign(key, value);
  }
  return merged;
}

}  // namespace vesk
