/*
 * Smoke check that the empty block's identifier has a 59-character text form.
 */
#include <gtest/gtest.h>

#include "codec/cid.h"

TEST(Smoke, EmptyBlockCid) {
  auto c = vesk::Cid::of_block({});
  EXPECT_EQ(c.to_text().size(), 59u);
}
