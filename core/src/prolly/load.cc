#include "prolly/load.h"

#include <string>

namespace vesk::prolly {

Result<ProllyChunk> load_chunk(const Blockstore& store, const Cid& cid) {
  VESK_TRY(bytes, store.get(cid));
  if (!bytes) return fail(Error::not_found(cid));
  return decode_chunk(bytes->view());
}

Error too_deep_error() {
  return Error::decode("prolly tree deeper than " + std::to_string(kMaxTreeHeight) + " levels");
}

}  // namespace vesk::prolly
