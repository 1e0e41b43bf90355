// The lexical analyses on short texts: the cost of turning 1,000 texts of about ten
// words (English, accented, Japanese and Chinese) into document vectors, under the
// simple and the unicode analysis (per-thread iterators and stemmers already made).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vesk/lexical/analyzer.h"

namespace vesk {
namespace {

std::vector<std::string> texts() {
  const std::vector<std::string> seeds = {
      "Caroline adopted a beagle puppy at the animal shelter last weekend",
      "Melanie painted a sunrise over the lake in her art studio yesterday",
      "Zo\u00eb joined a pottery class at the community centre on Monday",
      "Jos\u00e9 finished the financial report at the office this morning",
      "Bj\u00f6rn started a new job as a nurse at the city hospital",
      "Am\u00e9lieさんは東京都に住んでいます",
      "Ren\u00e9e住在北京市的一个小公寓里",
      "Chlo\u00e9 booked flights to Lisbon for the 12th of May",
  };
  std::vector<std::string> out;
  for (size_t i = 0; i < 1000; ++i) out.push_back(seeds[i % seeds.size()] + " #" + std::to_string(i));
  return out;
}

void BM_LexicalDocuments1k(benchmark::State& state) {
  const auto analysis = LexicalAnalysis(state.range(0));
  const auto corpus = texts();
  for (auto& t : corpus) benchmark::DoNotOptimize(lexical_document(t, "english", analysis));
  for (auto _ : state)
    for (auto& t : corpus) benchmark::DoNotOptimize(lexical_document(t, "english", analysis));
  state.SetLabel(analysis == LexicalAnalysis::kSimple ? "simple" : "unicode");
}
BENCHMARK(BM_LexicalDocuments1k)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vesk
BENCHMARK_MAIN();
