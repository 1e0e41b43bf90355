// Writing one encoded object to a blockstore: the step every writer of commits, views,
// operations and their blocks ends with.
#pragma once

#include <utility>

#include "vesk/codec/cbor_writer.h"
#include "vesk/store/blockstore.h"

namespace vesk {

// Stores an encoding's bytes under its Cid and returns the Cid; an encode error is
// passed on with nothing stored.
inline Result<Cid> store_encoded(Blockstore& store, Result<Encoded> enc) {
  if (!enc) return fail(std::move(enc).error());
  VESK_CHECK(store.put_trusted(enc->cid, enc->bytes));
  return enc->cid;
}

}  // namespace vesk
