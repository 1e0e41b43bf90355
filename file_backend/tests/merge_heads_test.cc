// Head resolution on a repository file: forked heads merge on open, the merge survives
// closing and reopening the file, and a later open writes nothing.
#include <gtest/gtest.h>

#include "file_stores.h"
#include "repo/fork_fixture.h"
#include "temp_dir.h"

namespace vesk {
namespace {

using testing::TempDir;

TEST(FileMergeOpHeads, TwoHeadsMergeOnOpen) {
  TempDir dir;
  const auto path = dir.path() / "repo.vesk";
  Cid merged_op;
  {
    auto stores = test::ok(open_file_stores(path));
    auto blocks = stores.blockstore;
    test::expect_two_heads_merge(blocks, stores.op_heads,
                                 [&] { return blocks->durable_commits(); });
    merged_op = test::ok(stores.op_heads->heads()).at(0);
  }
  auto stores = test::ok(open_file_stores(path));
  uint64_t before = stores.blockstore->durable_commits();
  auto reopened = test::ok(ReadonlyRepo::open(stores.blockstore, stores.op_heads));
  EXPECT_EQ(reopened.op_id(), merged_op);
  EXPECT_EQ(reopened.operation().author, "vesk");
  EXPECT_EQ(stores.blockstore->durable_commits(), before);
}

}  // namespace
}  // namespace vesk
