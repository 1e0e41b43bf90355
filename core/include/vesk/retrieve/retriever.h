// The Retriever: one ranked, token-budgeted retrieval against one pinned repository
// handle. Up to two ranking lanes (dense vector, sparse terms) are fused, the fused
// candidates are loaded and filtered (label, one property equality, tombstones, a time
// window), optionally grown along the graph and re-ordered by a reranker, and finally
// rendered and packed into the token budget in rank order.
//
// Build a Retriever, set what the request needs (every field has a usable default),
// and call `execute`, which consumes it. Deterministic for a given handle and request.
// Runs on the calling thread with no lock; any number may run at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vesk/codec/error.h"
#include "vesk/codec/value.h"
#include "vesk/objects/embedding.h"
#include "vesk/objects/node.h"
#include "vesk/prolly/chunk_cache_handle.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/retrieve/estimator.h"
#include "vesk/retrieve/providers.h"
#include "vesk/retrieve/settings.h"
#include "vesk/retrieve/sparse_index.h"
#include "vesk/retrieve/vector_index.h"

namespace vesk {

class VectorIndexCache;

// A retrieval's rules, one preset per front-end method.
// - kRetrieve: the lanes rank every node and the type and property filters apply to the
//   fused list; personalised PageRank and communities need the caller's providers; a
//   reranker failure keeps the fused order and writes a "[vesk] ..." line to standard
//   error.
// - kSearch: the type and property filters also restrict the lanes (each ranks only the
//   nodes that pass them, its best `lane_top_k` among those); personalised PageRank
//   without a `graph` and communities without a provider use the head commit's own graph
//   (retrieve/commit_graph.h); a reranker failure keeps the fused order silently, the
//   result's `reranker_failed` telling the caller (who has the failure from its own
//   reranker).
enum class RetrievalPreset : uint8_t { kRetrieve, kSearch };

struct Retriever {
  explicit Retriever(ReadonlyRepo repo) : view(std::move(repo)) {}

  ReadonlyRepo view;
  std::optional<std::string> text;  // handed to the reranker; not a lane
  std::optional<std::string> label;
  std::optional<std::pair<std::string, Value>> where_eq;
  // Further equalities a candidate must satisfy as well (same rules as `where_eq`, and,
  // like it, not applied to graph discoveries). Not a selector on its own.
  std::vector<std::pair<std::string, Value>> where_also;
  TimeWindow time_window;
  std::optional<VectorQuery> vector_query;
  std::optional<SparseEmbedding> sparse_query;
  // A selector: when no `sparse_query` is set, the sparse lane runs on this text's terms
  // against the lexical vocabulary, each weighted by its inverse document frequency.
  std::optional<LexicalQuery> lexical;
  float vector_weight = 1.0f;
  float sparse_weight = 1.0f;
  float rrf_k = 60.0f;
  bool score_fusion = true;  // two lanes: min-max (true) or reciprocal rank fusion
  uint64_t lane_top_k = 256;
  uint64_t rerank_top_k = 25;
  std::optional<uint64_t> limit;
  std::optional<uint32_t> token_budget;
  bool include_tombstoned = false;
  bool allow_large_graph = false;
  // The dense lane scans exactly even where the cache keeps an approximate index
  // (vector_cache.h).
  bool exact = false;
  std::shared_ptr<const TokenEstimator> estimator = std::make_shared<HeuristicEstimator>();
  std::shared_ptr<const Reranker> reranker;
  // The rules of the request (RetrievalPreset): retrieve()'s by default.
  RetrievalPreset preset = RetrievalPreset::kRetrieve;
  std::optional<GraphSettings> graph_expand;
  std::shared_ptr<const GraphProvider> graph;
  std::optional<CommunitySettings> community;
  std::shared_ptr<const VectorIndex> vector_index;  // prebuilt: searched instead of a scan
  // Dense indexes kept between retrievals (vector_cache.h), owned by the caller: searched
  // when no prebuilt index is given, and filled by this retrieval. Null: built afresh.
  std::shared_ptr<VectorIndexCache> vector_cache;
  // Whether the dense index build writes its diagnostics, as the caller read
  // VESK_DEBUG_VEC (vector_debug_enabled); absent: the dense lane reads it. A host that must
  // not read the environment from this thread (vesk/util/env.h) sets it.
  std::optional<bool> debug_vectors;
  // When set, candidates are loaded through this cache of decoded node-map chunks
  // (REQUIRES: a cache of `view`'s block store), which makes repeated searches cheaper.
  std::shared_ptr<prolly::SharedChunkCache> chunk_cache;
};

struct RetrievedItem {
  Node node;
  std::string rendered;
  uint32_t tokens = 0;
  float score = 0.0f;
  std::vector<LaneContribution> contributions;  // by lane tag
  // With a lexical query: the share of the query's lexical weight the node holds, in
  // [0, 1] (retrieve/lexical_lane.h lexical_shares); nothing without a lexical query,
  // for a node without a lexical vector, or for a query without a term.
  std::optional<float> lexical_share;
};

struct RetrievalResult {
  std::vector<RetrievedItem> items;
  uint32_t tokens_used = 0;
  uint32_t tokens_budget = UINT32_MAX;
  uint32_t dropped = 0;
  uint32_t candidates_seen = 0;
  bool graph_too_large = false;
  bool reranker_failed = false;  // the reranker erred or gave a wrong number of scores
};

// Runs the retrieval. Fails with the no-selectors error when none of label, where_eq,
// vector query, sparse query and lexical query is set, with the lanes' errors, and with load errors.
// Reranker failures never fail it (a "[vesk] ..." line goes to standard error).
[[nodiscard]] Result<RetrievalResult> execute(Retriever r);

}  // namespace vesk
