// The sparse lane's index: posting lists from term id to (node id, weight), built from
// the nodes' sparse embeddings of one vocabulary and searched by dot product.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/objects/commit.h"
#include "vesk/objects/embedding.h"
#include "vesk/retrieve/ranking.h"
#include "vesk/store/blockstore.h"

namespace vesk {

struct SparseIndex {
  std::string vocab_id;
  std::unordered_map<uint32_t, std::vector<std::pair<StableId, float>>> postings;
  uint32_t documents = 0;  // saturating

  // Takes a node's sparse embedding of this vocabulary with at least one index.
  bool insert(const StableId& id, const SparseEmbedding& e);
  // Sorts every posting list by node id.
  void finish();
};

// Scans the head commit's nodes (null head: the not-initialised error).
[[nodiscard]] Result<SparseIndex> build_sparse_index(const Blockstore& store, const Commit* head,
                                                     const SparseEmbedding& query);

// build_sparse_index for several vocabularies in one scan of the nodes: out[i] is the
// index of vocab_ids[i]. Same errors.
[[nodiscard]] Result<std::vector<SparseIndex>> build_sparse_indexes(
    const Blockstore& store, const Commit* head, std::span<const std::string_view> vocab_ids);

// Dot products of the query with every indexed node, best first, at most k. Nothing
// when the vocabularies differ, k is 0, the query has no usable pair or the index is
// empty.
std::vector<LaneHit> sparse_search(const SparseIndex& index, const SparseEmbedding& query,
                                   size_t k);

// The dot product of the query with each indexed node that has a posting for one of its
// terms, restricted to `allowed` (ascending ids) when given: one hit per node, ascending
// id, unranked. A node's products (weight * query value) are added up from zero in the
// query's pair order, and within one pair in posting-list order, so a score is the same
// float whatever else is searched. Vocabularies are not compared here.
std::vector<LaneHit> sparse_dot_products(const SparseIndex& index, const SparseEmbedding& query,
                                         const std::vector<StableId>* allowed);

}  // namespace vesk
