#include "retrieve/vector_index.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "codec/utf8.h"
#include "index/reads.h"
#include "objects/load.h"
#include "prolly/cursor.h"

namespace vesk {

void normalise(std::span<float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  float n = std::sqrt(s);
  if (s > 0.0f && std::isfinite(n))
    for (float& x : v) x /= n;
}

bool VectorIndex::insert(const StableId& id, const Embedding& e) {
  if (e.model != model) return false;
  if (ids.empty() && dim == 0) dim = e.dim;
  if (e.dim != dim) return false;
  auto values = decode_vector_f32(e);
  if (!values) return false;
  normalise(*values);
  data.insert(data.end(), values->begin(), values->end());
  ids.push_back(id);
  return true;
}

Result<VectorIndex> build_vector_index(const Blockstore& store, const Commit* head,
                                       std::string_view model) {
  if (!head) return fail(Error::repo(RepoCode::kNotInitialized));
  // Any value that is text counts, the empty one included.
  const char* debug_env = std::getenv("VESK_DEBUG_VEC");
  bool debug = debug_env != nullptr && valid_utf8(debug_env);
  VectorIndex index;
  index.model = std::string(model);
  uint64_t total = 0, has_embed = 0, inserted = 0;
  VESK_TRY(cursor, prolly::Cursor::open(store, head->nodes));
  while (true) {
    VESK_TRY(item, cursor.next());
    if (!item) break;
    ++total;
    VESK_TRY(node, load_node(store, item->second));
    VESK_TRY(entry, embedding_for(store, head->embeddings, item->second, model));
    if (!entry) continue;
    ++has_embed;
    if (debug && has_embed < 4) {
      std::string line = "[vesk-debug-vec] node embed.model=" + entry->model +
                         " want=" + std::string(model) + " dim=" + std::to_string(entry->dim) +
                         "\n";
      std::fputs(line.c_str(), stderr);
    }
    VESK_CHECK(check_embedding_size(*entry));
    if (index.insert(node.id, *entry)) ++inserted;
  }
  if (debug) {
    std::string line = "[vesk-debug-vec] total=" + std::to_string(total) +
                       " has_embed=" + std::to_string(has_embed) +
                       " inserted=" + std::to_string(inserted) +
                       " idx_dim=" + std::to_string(index.dim) + "\n";
    std::fputs(line.c_str(), stderr);
  }
  return index;
}

Result<std::vector<LaneHit>> vector_search(const VectorIndex& index, std::span<const float> query,
                                           size_t k) {
  std::vector<LaneHit> hits;
  if (index.dim == 0 && index.rows() == 0) return hits;
  if (query.size() != index.dim)
    return fail(Error::vector_dim_mismatch(index.dim, query.size()));
  if (k == 0 || index.rows() == 0) return hits;
  std::vector<float> q(query.begin(), query.end());
  normalise(q);
  hits.reserve(index.rows());
  const size_t dim = index.dim;
  for (size_t r = 0; r < index.rows(); ++r) {
    const float* row = index.data.data() + r * dim;
    float score = 0.0f;
    for (size_t i = 0; i < dim; ++i) score += q[i] * row[i];
    hits.push_back({index.ids[r], score});
  }
  if (k < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + std::ptrdiff_t(k), hits.end(), ranks_before);
    hits.resize(k);
  } else {
    sort_ranked(hits);
  }
  return hits;
}

}  // namespace vesk
