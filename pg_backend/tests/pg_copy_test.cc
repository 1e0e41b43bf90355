// A repository file copied to PostgreSQL and back: the same heads and, block for block,
// the same bytes, with nothing else in the tables.
#include <gtest/gtest.h>

#include <map>

#include "file_stores.h"
#include "pg_conn.h"
#include "pg_stores.h"
#include "pg_target.h"
#include "pg_test_server.h"
#include "vesk/repo/copy.h"
#include "repo/fork_fixture.h"
#include "vesk/repo/fsck.h"
#include "vesk/store/walk.h"
#include "temp_dir.h"

namespace vesk {
namespace {

// Every block reachable from the heads, by Cid.
std::map<Cid, std::string> reachable(const Blockstore& blocks, const OpHeadsStore& heads) {
  std::map<Cid, std::string> out;
  for (const Cid& head : test::ok(heads.heads())) {
    auto walk = blocks.walk(head);
    while (auto step = walk.next()) {
      auto [cid, bytes] = test::ok(std::move(*step));
      out.emplace(cid, std::string(bytes.str()));
    }
  }
  return out;
}

TEST(PgCopy, FileToPostgresAndBackKeepsEveryBlockAndHead) {
  auto server = testing::pg_server_uri();
  if (!server) GTEST_SKIP() << testing::kNoServer;
  testing::TempDir dir;
  const std::string uri = testing::fresh_repo_uri(*server);

  auto file = test::ok(open_file_stores(dir.path() / "a.vesk"));
  {
    // A history with two heads, so both the walk's sharing and several heads are copied.
    ReadonlyRepo root = test::ok(ReadonlyRepo::init(file.blockstore, file.op_heads));
    ReadonlyRepo base = test::commit_on(root, test::adding(test::fork_node("Memory", "base")), 10);
    for (int i = 0; i < 30; ++i) {
      base = test::commit_on(base, test::adding(test::fork_node("Memory", "n" + std::to_string(i))),
                             uint64_t(20 + i));
    }
    test::commit_on(base, test::adding(test::fork_node("Person", "ada")), 100);
    test::commit_on(base, test::adding(test::fork_node("Place", "bath")), 101);
  }
  const auto original = reachable(*file.blockstore, *file.op_heads);
  ASSERT_EQ(test::ok(file.op_heads->heads()).size(), 2u);

  auto pg = test::ok(open_pg_stores(uri));
  auto there = test::ok(copy_repository(*file.blockstore, *file.op_heads, *pg.blockstore, *pg.op_heads));
  EXPECT_EQ(there.blocks, original.size());
  auto back = test::ok(open_file_stores(dir.path() / "b.vesk"));
  // A fresh client reads from the server, not from the writer's cache.
  auto pg_reader = test::ok(open_pg_stores(uri, {.create = false}));
  test::ok(copy_repository(*pg_reader.blockstore, *pg_reader.op_heads, *back.blockstore, *back.op_heads));

  EXPECT_EQ(test::ok(pg_reader.op_heads->heads()), test::ok(file.op_heads->heads()));
  EXPECT_EQ(test::ok(back.op_heads->heads()), test::ok(file.op_heads->heads()));
  EXPECT_EQ(reachable(*pg_reader.blockstore, *pg_reader.op_heads), original);
  EXPECT_EQ(reachable(*back.blockstore, *back.op_heads), original);
  auto check = test::ok(fsck(*pg_reader.blockstore, *pg_reader.op_heads));
  EXPECT_TRUE(check.ok());
  EXPECT_EQ(check.blocks_checked, original.size());

  // The server holds exactly the copied blocks.
  auto admin = test::ok(PgConn::connect(*server, {}));
  auto count = test::ok(admin->exec("SELECT count(*)::text FROM " +
                                    quote_ident(test::ok(parse_pg_target(uri)).schema) + ".blocks"));
  EXPECT_EQ(std::string(PQgetvalue(count.get(), 0, 0), size_t(PQgetlength(count.get(), 0, 0))),
            std::to_string(original.size()));
}

}  // namespace
}  // namespace vesk
