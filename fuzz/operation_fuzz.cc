// Operation decoding: any input gives an operation or an error; an accepted operation
// round-trips and keeps every field it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vesk/objects/operation.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto op = decode_operation(in);
  if (!op) return fuzz::refused(op.error());
  fuzz::check_extra(in, op->extra,
                    {"_kind", "parents", "view", "predecessors", "author", "agent_id",
                     "task_id", "host", "time", "description", "signature"});
  fuzz::check_round_trip(*op, decode_operation, encode_operation);
  fuzz::check_same_as_generic(in, encode_operation(*op)->bytes.view(), [](Value::Map& m) {
    fuzz::drop_nulls(m, {"predecessors", "agent_id", "task_id", "host", "signature"});
    fuzz::keep_fields(m, "signature", {"algo", "public_key", "sig"});
  });
  return 0;
}
