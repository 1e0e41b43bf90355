/*
 * Turns stored bytes into a ChangeId: exactly 16 bytes are copied in order, and any other length
 * fails with a decode error that names the size.
 */
#include "vesk/objects/change_id.h"

#include <cstring>
#include <string>

namespace vesk {

Result<ChangeId> change_id_field(std::string_view bytes) {
  if (bytes.size() != 16)
    return fail(Error::decode("change id: expected 16 bytes, got " + std::to_string(bytes.size())));
  ChangeId id;
  std::memcpy(id.bytes.data(), bytes.data(), 16);
  return id;
}

}  // namespace vesk
