// The checksum the persisted dense-index records carry: its value is part of the stored
// format (records written by earlier versions must still verify), and feeding the
// bytes in pieces gives the sum of the whole.
#include <gtest/gtest.h>

#include <vector>

#include "retrieve/vector_records.h"

namespace vesk {
namespace {

TEST(RecordSum, KeepsTheStoredValueWhicheverPiecesTheBytesComeIn) {
  std::vector<uint8_t> v(1000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = uint8_t(i * 7 + 3);
  // The value records already on disk carry for these bytes.
  constexpr uint64_t kStored = 7398241566306941293ULL;
  const std::vector<std::vector<size_t>> splits = {{1000}, {64, 128, 808}, {4, 996}, {12, 52, 936}};
  for (const auto& split : splits) {
    RecordSum sum;
    size_t at = 0;
    for (size_t n : split) {
      sum.add(v.data() + at, n);
      at += n;
    }
    EXPECT_EQ(sum.value(), kStored) << split.size() << " pieces";
  }
  EXPECT_EQ(record_sum(ByteView(v.data(), v.size())), kStored);
}

}  // namespace
}  // namespace vesk
