// ChangeId: the identity of a change, 16 bytes read as a UUID. Ordinary commits take a
// fresh version-7 UUID (StableId::generate); merge commits a truncated digest of their
// parents. It shares StableId's representation and order.
#pragma once

#include <string_view>

#include "vesk/codec/error.h"
#include "vesk/codec/stable_id.h"

namespace vesk {

using ChangeId = StableId;

// A stored change id: exactly 16 bytes, else the decode error
// "change id: expected 16 bytes, got N".
[[nodiscard]] Result<ChangeId> change_id_field(std::string_view bytes);

}  // namespace vesk
