/*
 * Implements the embedding checks. Element checks raise ValueError directly, while the length
 * check returns a conflict for the caller to raise. find_length_conflict reads each model's length
 * from the head once, through model_length and the optional cache, and otherwise falls back on the
 * first staged vector of that model.
 */
#include "embedding_checks.h"

#include <cmath>
#include <map>
#include <vector>

#include "vesk/retrieve/model_length.h"

namespace vesk::py {
namespace {

// Called only for non-finite values: NaN, else the sign picks the infinity.
std::string float_text(float v) {
  if (std::isnan(v)) return "nan";
  return v > 0 ? "inf" : "-inf";
}

}  // namespace

void raise_length_conflict(const LengthConflict& conflict) {
  set_error(PyExc_ValueError, "embedding for model '" + conflict.model + "' has length " +
                                  std::to_string(conflict.got) +
                                  "; the model's vectors have length " +
                                  std::to_string(conflict.expected));
}

bool check_vector_values(std::string_view model, std::span<const float> values) {
  if (values.empty()) {
    set_error(PyExc_ValueError,
              "embedding for model '" + std::string(model) + "' is empty; it needs at least "
              "one element");
    return false;
  }
  // Stops at the first non-finite element; e.g. [1, inf, nan] reports "inf at index 1".
  for (size_t i = 0; i < values.size(); ++i) {
    if (std::isfinite(values[i])) continue;
    set_error(PyExc_ValueError, "embedding for model '" + std::string(model) + "' has " +
                                    float_text(values[i]) + " at index " + std::to_string(i) +
                                    "; every element must be finite");
    return false;
  }
  return true;
}

Result<std::optional<LengthConflict>> find_length_conflict(
    const ReadonlyRepo& current, VectorIndexCache* cache,
    std::span<const Embedding* const> embeddings) {
  // Each model's length: at the head, else its first vector here.
  std::map<std::string, uint32_t, std::less<>> lengths;
  const Commit* head = current.head_commit().get();
  for (const Embedding* e : embeddings) {
    auto it = lengths.find(e->model);
    if (it == lengths.end()) {
      VESK_TRY(at_head, model_length(*current.blockstore(), head, e->model, cache));
      // The first sighting fixes the length; with no vectors at the head, staged lengths 3, 3, 4
      // give a conflict with expected 3, got 4.
      it = lengths.emplace(e->model, at_head ? *at_head : e->dim).first;
    }
    // Returns at the first conflict, so later embeddings are not examined.
    if (e->dim != it->second) return std::optional(LengthConflict{e->model, it->second, e->dim});
  }
  return std::optional<LengthConflict>();
}

}  // namespace vesk::py
