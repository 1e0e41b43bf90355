// Edge decoding: any input gives an edge or an error; an accepted edge round-trips and
// keeps every field it read.
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "vesk/objects/edge.h"

using namespace vesk;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto edge = decode_edge(in);
  if (!edge) return fuzz::refused(edge.error());
  fuzz::check_extra(in, edge->extra, {"_kind", "id", "etype", "src", "dst", "props"});
  fuzz::check_round_trip(*edge, decode_edge, encode_edge);
  fuzz::check_same_as_generic(in, encode_edge(*edge)->bytes.view(), [](Value::Map&) {});
  return 0;
}
