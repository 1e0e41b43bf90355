// Index set decoding: any input gives an index set or an error; an accepted one
// round-trips, keeps every key it does not know in `extra` and every field it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "index/index_set.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto set = decode_index_set(in);
  if (!set) return fuzz::refused(set.error());
  fuzz::check_extra(in, set->extra,
                    {"_kind", "nodes_by_label", "nodes_by_prop", "outgoing", "incoming"});
  fuzz::check_round_trip(*set, decode_index_set, encode_index_set);
  fuzz::check_same_as_generic(in, encode_index_set(*set)->bytes.view(), [](Value::Map& m) {
    fuzz::drop_nulls(m, {"nodes_by_label", "nodes_by_prop", "outgoing", "incoming"});
    fuzz::drop_empty_map(m, "nodes_by_label");
    fuzz::drop_empty_map(m, "nodes_by_prop");
  });
  return 0;
}
