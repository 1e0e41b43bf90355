// Bucket decoding (outgoing adjacency, incoming adjacency, embedding): any input gives a
// bucket or an error. An accepted bucket round-trips up to entry order: decoding keeps
// the stored order, encoding writes the entries in their canonical order, so the bucket
// read back equals the first one with its entries sorted that way.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <tuple>

#include "fuzz_check.h"
#include "vesk/index/buckets.h"

using namespace vesk;

namespace {

template <class Bucket, class Entry, class Decode, class Encode, class Sort>
void probe(ByteView in, Decode decode, Encode encode, std::vector<Entry> Bucket::*entries,
           std::initializer_list<std::string_view> known, Sort sort) {
  auto bucket = decode(in);
  if (!bucket) {
    fuzz::refused(bucket.error());
    return;
  }
  fuzz::check_extra(in, bucket->extra, known);
  fuzz::check_round_trip(
      *bucket, decode, [&](const Bucket& b) { return encode(b); },
      [&](const Bucket& first, const Bucket& again) {
        auto sorted = first.*entries;
        sort(sorted);
        return sorted == again.*entries && first.extra == again.extra;
      });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  probe(in, decode_adjacency_bucket, encode_adjacency_bucket, &AdjacencyBucket::edges,
        {"_kind", "edges"}, [](std::vector<AdjacencyEntry>& v) {
          std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
            return std::tie(x.label, x.edge) < std::tie(y.label, y.edge);
          });
        });
  probe(in, decode_incoming_adjacency_bucket, encode_incoming_adjacency_bucket,
        &IncomingAdjacencyBucket::edges, {"_kind", "edges"},
        [](std::vector<IncomingAdjacencyEntry>& v) {
          std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) {
            return std::tie(x.label, x.src, x.edge) < std::tie(y.label, y.src, y.edge);
          });
        });
  probe(in, decode_embedding_bucket, encode_embedding_bucket, &EmbeddingBucket::entries,
        {"_kind", "entries"}, [](std::vector<EmbeddingEntry>& v) {
          std::stable_sort(v.begin(), v.end(),
                           [](const auto& x, const auto& y) { return x.model < y.model; });
        });
  return 0;
}
