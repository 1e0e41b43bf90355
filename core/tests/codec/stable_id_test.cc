/*
 * Tests the UUID-based stable identifier. It parses the accepted spellings to one canonical
 * lowercase hyphenated text and rejects malformed text and short byte input with exact error
 * messages. Generated ids are checked from several threads at once for version-7 bits, increasing
 * order within each thread and no repeats overall. The step function behind generation is driven
 * with a fixed clock and all-ones random bits to show how counter overflow and a backward clock
 * move its state.
 */
#include "vesk/codec/stable_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace vesk {
namespace {

TEST(StableId, FourSpellingsParseToTheSameId) {
  // Upper case, no hyphens, braces and the urn:uuid: prefix must all give back this lowercase
  // hyphenated form.
  const std::string canonical = "0190b6c4-7d2e-7a1b-8c3d-4e5f60718293";
  for (std::string text : {canonical, std::string("0190B6C4-7D2E-7A1B-8C3D-4E5F60718293"),
                           std::string("0190b6c47d2e7a1b8c3d4e5f60718293"),
                           "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto id = StableId::parse(text);
    ASSERT_TRUE(id.has_value()) << text << ": " << id.error();
    EXPECT_EQ(id->to_text(), canonical);
  }
}

TEST(StableId, RejectsMalformedText) {
  for (std::string text : {"", "0190b6c4-7d2e-7a1b-8c3d-4e5f6071829", "0190b6c4_7d2e-7a1b-8c3d-4e5f60718293",
                           "0190b6c4-7d2e-7a1b-8c3d-4e5f6071829g", "(0190b6c4-7d2e-7a1b-8c3d-4e5f60718293)",
                           "urn:uuix:0190b6c4-7d2e-7a1b-8c3d-4e5f60718293"}) {
    auto id = StableId::parse(text);
    ASSERT_FALSE(id.has_value()) << text;
    // rfind at position 0 tests that the error starts with the prefix. Each input has one flaw: it
    // is empty, one digit short, uses the wrong separator, has a non-hex digit, has the wrong
    // brackets, or misspells the urn prefix.
    EXPECT_EQ(id.error().rfind("stable id: not a valid uuid: ", 0), 0u) << id.error();
  }
}

TEST(StableId, FromBytesNeedsSixteen) {
  std::string fifteen(15, 'a');
  auto id = StableId::from_bytes(as_bytes(fifteen));
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error(), "stable id: expected 16 bytes, got 15");
}

TEST(StableId, GeneratedIdsAreVersion7AndIncreaseAcrossThreads) {
  constexpr int kThreads = 4, kPerThread = 5000;
  std::vector<std::vector<StableId>> per(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&per, t] {
      for (int i = 0; i < kPerThread; ++i) per[t].push_back(StableId::generate());
    });
  for (auto& th : threads) th.join();
  std::vector<StableId> all;
  for (const auto& v : per) {
    // Non-decreasing order plus no equal neighbours means each thread's ids strictly increase.
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end(),
                               [](const StableId& a, const StableId& b) { return a <= b; }));
    EXPECT_EQ(std::adjacent_find(v.begin(), v.end()), v.end());
    all.insert(all.end(), v.begin(), v.end());
  }
  // Sorting the merged ids and finding no equal neighbours shows that no id was given out twice,
  // across threads as well.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (const auto& id : all) {
    // These are the version nibble in byte 6 and the two variant bits in byte 8, where a UUID
    // keeps them.
    EXPECT_EQ(id.bytes[6] >> 4, 7);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
}

// This random source always returns every bit set, so the values next_uuid_v7 draws are fixed and
// the counter's starting value is known.
uint64_t all_ones() { return ~uint64_t(0); }

TEST(StableId, CounterOverflowAdvancesTheTimestamp) {
  detail::UuidV7State s;
  // s starts default-constructed, and the first call at 1000 ms seeds the counter from the random
  // source.
  StableId first = detail::next_uuid_v7(s, 1000, all_ones);
  EXPECT_EQ(s.counter, (uint64_t(1) << 41) - 1);  // 41 random bits, top bit clear
  s.counter = (uint64_t(1) << 42) - 1;           // force the next step to overflow
  StableId next = detail::next_uuid_v7(s, 1000, all_ones);
  // The overflowing counter moves the timestamp one millisecond past the clock reading of 1000,
  // which keeps next above first.
  EXPECT_EQ(s.last_ms, 1001u);
  EXPECT_LT(first, next);
  // A clock that goes backwards keeps the last timestamp and counts on.
  StableId later = detail::next_uuid_v7(s, 5, all_ones);
  EXPECT_EQ(s.last_ms, 1001u);
  EXPECT_LT(next, later);
}

}  // namespace
}  // namespace vesk
