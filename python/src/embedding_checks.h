// The checks every write of a dense vector passes, whichever way it arrives
// (Transaction.add_embedding_f32, the handle's embedder): a vector holds at least one
// element and only finite ones, and all vectors of one model have one length, the one
// the model has at the head (retrieve/model_length.h) or, for a model new to the
// repository, the first one staged. A vector the dense lane would skip or rank above
// every other is refused with a ValueError before anything is committed.
//
// Thread rules: the `raise_*` and `check_vector_values` functions require the
// interpreter lock; `find_length_conflict` runs no Python and may run under the cell lock.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "errors.h"
#include "vesk/objects/embedding.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/retrieve/vector_cache.h"

namespace vesk::py {

// A vector whose length is not its model's.
struct LengthConflict {
  std::string model;
  uint32_t expected = 0;  // the model's length (at the head, or staged first)
  uint32_t got = 0;
};

// Raises ValueError "embedding for model 'M' has length GOT; the model's vectors have
// length EXPECTED".
void raise_length_conflict(const LengthConflict& conflict);

// Succeeds for a vector with at least one element, each finite; otherwise false with a
// ValueError naming the model (and the first non-finite element's index and value).
[[nodiscard]] bool check_vector_values(std::string_view model, std::span<const float> values);

// The first of `embeddings` (in order) whose length differs from its model's at
// `current`'s head, or, for a model without vectors there, from the first of
// `embeddings` of that model. `cache` (may be null) saves reading the head when it holds
// the head's dense index for a model. Fails with the head's loading errors.
[[nodiscard]] Result<std::optional<LengthConflict>> find_length_conflict(
    const ReadonlyRepo& current, VectorIndexCache* cache,
    std::span<const Embedding* const> embeddings);

}  // namespace vesk::py
