// Point lookup in a prolly tree: one chunk load per level, from the root down.
#pragma once

#include <optional>

#include "codec/cid.h"
#include "prolly/key.h"
#include "store/blockstore.h"
#include "util/error.h"

namespace vesk::prolly {

// The Cid stored under `key` in the tree rooted at `root`, or nothing when the key is
// absent. Fails with the chunk-loading errors (store error, not found naming the
// missing chunk, decode error). Thread-safe as far as the store's `get` is.
[[nodiscard]] Result<std::optional<Cid>> lookup(const Blockstore& store, const Cid& root,
                                                const ProllyKey& key);

}  // namespace vesk::prolly
