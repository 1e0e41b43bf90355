/*
 * Checks that a TraceSpan reports to the sink installed by ScopedRecordingSink once on entry and
 * once on close, carrying its target, level and fields. A RecordingSink that is only created,
 * never installed, receives nothing.
 */
#include "util/trace.h"

#include <gtest/gtest.h>

#include "recording_sink.h"

namespace vesk {
namespace {

TEST(Trace, SpansReachTheInstalledSinkWithRecordedFields) {
  test::ScopedRecordingSink sink;
  {
    // lane_count is declared with no value (monostate) and filled in later. The entry record shows
    // it empty and the closing record shows 2.
    TraceSpan span("execute", "vesk::retrieve", TraceLevel::kInfo,
                   {{"lane_count", std::monostate{}}});
    span.record("lane_count", uint64_t(2));
  }
  auto entries = sink->entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].entered);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(entries[0].span.fields[0].second));
  const SpanRecord& closed = entries[1].span;
  EXPECT_STREQ(closed.target, "vesk::retrieve");
  EXPECT_EQ(closed.level, TraceLevel::kInfo);
  EXPECT_EQ(std::get<uint64_t>(closed.fields[0].second), 2u);
}

TEST(Trace, NothingIsRecordedWithoutASink) {
  // The sink exists but is never installed, so the span has nowhere to report.
  auto sink = std::make_shared<test::RecordingSink>();
  { TraceSpan span("commit", "vesk::repo::transaction", TraceLevel::kInfo); }
  EXPECT_TRUE(sink->entries().empty());
}

}  // namespace
}  // namespace vesk
