// Prolly chunk decoding: any input gives a chunk or an error. An accepted chunk has the
// shape its kind requires, round-trips and keeps every field it read (entries keep their
// order: the decoder does not re-check it and the encoder does not sort).
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "prolly/chunk.h"

using namespace vesk;
using vesk::prolly::ProllyChunk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto chunk = prolly::decode_chunk(in);
  if (!chunk) return fuzz::refused(chunk.error());
  if (chunk->leaf) {
    FUZZ_CHECK(chunk->boundaries.empty() && chunk->children.empty(), "leaf with children");
  } else {
    FUZZ_CHECK(chunk->entries.empty(), "internal chunk with entries");
    FUZZ_CHECK(chunk->boundaries.size() + 1 == chunk->children.size(),
               "internal chunk with a boundary count that does not fit its children");
  }
  fuzz::check_extra(in, chunk->extra, {"_kind", "leaf", "entries", "boundaries", "children"});
  fuzz::check_round_trip(*chunk, prolly::decode_chunk, prolly::encode_chunk);
  fuzz::check_same_as_generic(in, prolly::encode_chunk(*chunk)->bytes.view(), [](Value::Map& m) {
    fuzz::drop_nulls(m, {"entries", "boundaries", "children"});
  });
  return 0;
}
