// Node decoding: any input gives a node or an error; an accepted node round-trips and
// keeps every field it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vesk/objects/node.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto node = decode_node(in);
  if (!node) return fuzz::refused(node.error());
  fuzz::check_extra(in, node->extra,
                    {"_kind", "id", "ntype", "summary", "props", "content", "sparse_embed",
                     "context_sentence"});
  fuzz::check_round_trip(*node, decode_node, encode_node);
  fuzz::check_same_as_generic(in, encode_node(*node)->bytes.view(), [](Value::Map& m) {
    fuzz::drop_nulls(m, {"summary", "content", "sparse_embed", "context_sentence"});
    fuzz::keep_fields(m, "sparse_embed", {"indices", "values", "vocab_id"});
  });
  return 0;
}
