// Codec hot paths: encoding a node-sized object and computing its Cid, and the two
// hashes on a 64-byte window (the prolly boundary input).
#include <benchmark/benchmark.h>

#include "vesk/codec/cbor_writer.h"
#include "vesk/codec/cid.h"
#include "vesk/codec/hash.h"
#include "vesk/codec/stable_id.h"

namespace vesk {
namespace {

// Builds a nested map value with a freshly generated StableId. Its props map covers the text,
// float, integer and boolean kinds.
Value node_like() {
  StableId id = StableId::generate();
  return Value::map({
      {"_kind", Value::text("node")},
      {"id", Value::bytes(std::string(id.str()))},
      {"ntype", Value::text("Memory")},
      {"summary", Value::text("Alice moved to Berlin in 2021 and works on storage engines.")},
      {"props", Value::map({{"source", Value::text("chat")},
                            {"confidence", Value::floating(0.87)},
                            {"turn", Value::integer(42)},
                            {"pinned", Value::boolean(false)}})},
  });
}

void BM_EncodeNodeAndCid(benchmark::State& state) {
  Value v = node_like();
  size_t bytes = 0;
  for (auto _ : state) {
    auto enc = encode_value(v);
    // The Cid is taken over the bytes just encoded, so each iteration pays for both encoding and
    // hashing.
    Cid cid = Cid::of_block(as_bytes(*enc));
    bytes = enc->size();
    benchmark::DoNotOptimize(cid);
  }
  // The value never changes, so the encoded size from the last iteration is the size of every
  // iteration.
  state.counters["object_bytes"] = double(bytes);
}
BENCHMARK(BM_EncodeNodeAndCid);

void BM_Sha256Window64(benchmark::State& state) {
  std::array<uint8_t, 64> window{};
  for (auto _ : state) {
    // Changing the first byte every iteration gives the hash a new input each time. The uint8_t
    // wraps after 256 values.
    window[0]++;
    benchmark::DoNotOptimize(sha256(window));
  }
}
BENCHMARK(BM_Sha256Window64);

void BM_Blake3KeyedWindow64(benchmark::State& state) {
  std::array<uint8_t, 64> window{};
  // The key stays fixed, and only the window changes between iterations.
  std::array<uint8_t, 32> key{};
  for (auto _ : state) {
    window[0]++;
    benchmark::DoNotOptimize(blake3_keyed(key, window));
  }
}
BENCHMARK(BM_Blake3KeyedWindow64);

}  // namespace
}  // namespace vesk

BENCHMARK_MAIN();
