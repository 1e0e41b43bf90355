// The readers of a stored approximate index: the state record (which dense index the
// graph follows, its rows and free slots) and the graph record. Any input gives a value
// or a decode error; an accepted state is written back byte for byte by its encoder, and
// an accepted graph searches without fault and reads back from its own encoding.
//
// Input: one byte choosing the record (even: state, odd: graph), then the record.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "retrieve/dense_ann_codec.h"
#include "vesk/retrieve/ann_index.h"

using namespace vesk;

namespace {

void refused(const Error& e, const char* prefix) {
  FUZZ_CHECK(e.text().find(prefix) != std::string::npos, "not a decode error: " + e.text());
}

void state(ByteView in) {
  auto s = decode_dense_ann_state(in);
  if (!s) return refused(s.error(), "dense ann: ");
  const Bytes again = encode_dense_ann_state(*s);
  FUZZ_CHECK(again.view().size() == in.size() &&
                 std::equal(in.begin(), in.end(), again.view().begin()),
             "a state is not written back as read");
}

void graph(ByteView in) {
  auto g = AnnIndex::decode(in);
  if (!g) return refused(g.error(), "ann index: ");
  std::vector<float> query(g->dim(), 0.5f);
  auto hits = g->search(query, 3);
  FUZZ_CHECK(hits.has_value(), "a decoded graph fails to search");
  auto filtered = g->search(query, 2, [](uint32_t row) { return row % 2 == 0; }, 64);
  FUZZ_CHECK(filtered.has_value(), "a decoded graph fails a filtered search");
  const Bytes again = g->encode();
  FUZZ_CHECK(AnnIndex::decode(again.view()).has_value(), "a graph's own encoding is refused");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  if (data[0] % 2 == 0)
    state(in);
  else
    graph(in);
  return 0;
}
