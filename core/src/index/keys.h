// The 16-byte keys of the index trees: a node's key is its StableId; a property value's
// key is the first 16 bytes of its value digest (BLAKE3 of its canonical encoding); an
// embedding key is the first 16 bytes of BLAKE3 over a node Cid's binary form.
#pragma once

#include "vesk/codec/cid.h"
#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"
#include "vesk/codec/value.h"
#include "vesk/prolly/key.h"

namespace vesk {

using prolly::ProllyKey;

ProllyKey node_key(const StableId& id);
StableId node_id_of(const ProllyKey& key);
// Fails with the encode error of a value that cannot be encoded (a non-finite float,
// an integer out of range).
[[nodiscard]] Result<ProllyKey> value_key(const Value& value);
ProllyKey embedding_key(const Cid& node_cid);

}  // namespace vesk
