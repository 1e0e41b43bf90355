/*
 * Sorts a retrieval's candidates by the shared ranking rule and decides whether a node passes
 * optional creation and update time bounds read from its integer timestamp properties.
 */
#include "retrieve/candidates.h"

#include <algorithm>

#include "vesk/retrieve/ranking.h"

namespace vesk {

void Candidates::sort() {
  // stable_sort keeps the existing list order for any pair that ranks_before leaves unordered.
  std::stable_sort(list.begin(), list.end(), [](const Candidate& a, const Candidate& b) {
    return ranks_before({a.id, a.score}, {b.id, b.score});
  });
}

namespace {

std::optional<uint64_t> timestamp(const Node& node, const char* key) {
  auto it = node.props.find(key);
  if (it == node.props.end() || it->second.kind() != Value::Kind::kInt) return std::nullopt;
  Int128 v = it->second.as_int();
  if (v < 0 || v > Int128(UINT64_MAX)) return std::nullopt;
  return uint64_t(v);
}

bool within(std::optional<uint64_t> ts, const std::optional<uint64_t>& after,
            const std::optional<uint64_t>& before) {
  if (!ts) return true;
  if (after && *ts < *after) return false;
  // Bounds are half-open: with after 10 and before 20, timestamps 10 through 19 pass and 20 fails.
  if (before && *ts >= *before) return false;
  return true;
}

}  // namespace

bool passes_time_window(const Node& node, const TimeWindow& w) {
  return within(timestamp(node, "vesk:created_at"), w.created_after, w.created_before) &&
         within(timestamp(node, "vesk:updated_at"), w.updated_after, w.updated_before);
}

}  // namespace vesk
