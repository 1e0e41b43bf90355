// The settings types of a retrieval (retriever.h): lane tags, the time window, the
// dense query, graph expansion and community settings. Kept apart from the Retriever so
// the stages that read them need not see the whole request.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vesk/objects/edge.h"
#include "vesk/retrieve/pagerank.h"
#include "vesk/retrieve/providers.h"

namespace vesk {

// Lane tags of a candidate's contributions.
inline constexpr uint8_t kLaneVector = 0;
inline constexpr uint8_t kLaneSparse = 1;
inline constexpr uint8_t kLaneGraph = 2;
inline constexpr uint8_t kLaneReranker = 3;

// What one lane contributed to a candidate's score.
struct LaneContribution {
  uint8_t lane;
  float score;
  friend bool operator==(const LaneContribution&, const LaneContribution&) = default;
};

struct TimeWindow {
  std::optional<uint64_t> created_after;   // keeps "vesk:created_at" >= bound
  std::optional<uint64_t> created_before;  // keeps "vesk:created_at" < bound
  std::optional<uint64_t> updated_after;
  std::optional<uint64_t> updated_before;
  bool any() const { return created_after || created_before || updated_after || updated_before; }
};

// A query text for the built-in lexical lane (lexical/analyzer.h), analysed with the
// Snowball stemmer of `language`.
struct LexicalQuery {
  std::string text;
  std::string language;
  // Unset: the simple analysis against the index of its vocabulary. Set: every lexical
  // vocabulary the commit holds is searched, each with its own analysis of the text,
  // and the lists are merged (retrieve/lexical_lane.h).
  bool every_analysis = false;
};

struct VectorQuery {
  std::string model;
  std::vector<float> vector;
};

// Graph expansion settings; no defaults: a caller that enables expansion sets them all.
struct GraphSettings {
  uint64_t hops = 0;
  uint64_t max_frontier = 0;
  float decay = 0.0f;
  EdgeDirection direction = EdgeDirection::kOut;
  std::optional<std::vector<std::string>> etypes;
  std::map<std::string, float> etype_weights;  // absent types weigh 1.0
  std::optional<uint64_t> max_neighbors;
  uint64_t max_added = 0;
  std::optional<PprParams> ppr;  // present: personalised PageRank is selected
};

// Reads now the environment settings that hold for the life of the process
// (VESK_RENDER_SUMMARY_CAP_CHARS), which the first rendering would read otherwise. A host
// that guards the environment with a lock of its own (vesk/util/env.h) calls this under
// that lock before it runs any retrieval without it.
void read_process_settings();

struct CommunitySettings {
  std::shared_ptr<const CommunityProvider> provider;
  uint64_t community_top = 3;
  uint64_t community_members = 10;
  float community_decay = 0.85f;
  bool community_enabled = false;
};

}  // namespace vesk
