// The PostgreSQL stores against a real server: first-use creation, persistence across
// clients, head merges between clients, the block cache's bound, and the error texts of
// a bad URI, an unreachable server, a failed statement and a lost connection.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "pg_conn.h"
#include "pg_database.h"
#include "pg_stores.h"
#include "pg_test_server.h"
#include "repo/fork_fixture.h"

namespace vesk {
namespace {

using testing::fresh_repo_uri;
using testing::with_option;

class PgStores : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = testing::pg_server_uri();
    if (!server) GTEST_SKIP() << testing::kNoServer;
    server_ = *server;
    uri_ = fresh_repo_uri(server_);
  }

  // A plain connection for inspecting and disturbing the server.
  std::unique_ptr<PgConn> admin() {
    auto conn = PgConn::connect(server_, {});
    if (!conn) throw std::runtime_error(conn.error().text());
    return std::move(*conn);
  }
  int64_t count_rows(const std::string& table) {
    auto conn = admin();
    auto target = test::ok(parse_pg_target(uri_));
    auto result = test::ok(conn->exec("SELECT count(*)::text FROM " + quote_ident(target.schema) +
                                      "." + table));
    // Binary results: a text column comes back as its bytes.
    return std::stoll(std::string(PQgetvalue(result.get(), 0, 0), size_t(PQgetlength(result.get(), 0, 0))));
  }

  std::string server_;
  std::string uri_;
};

TEST_F(PgStores, BlocksAndHeadsOutliveTheClientThatWroteThem) {
  const Cid block = Cid::of_block(as_bytes("kept"));
  const Cid head = Cid::of_block(as_bytes("head"));
  {
    auto stores = test::ok(open_pg_stores(uri_));
    ASSERT_TRUE(stores.blockstore->put(block, Bytes(std::string("kept"))));
    ASSERT_TRUE(stores.op_heads->update(head, {}));
  }
  auto again = test::ok(open_pg_stores(uri_, {.create = false}));
  auto got = test::ok(again.blockstore->get(block));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->str(), "kept");
  EXPECT_EQ(test::ok(again.op_heads->heads()), std::vector<Cid>{head});
}

TEST_F(PgStores, OpenWithoutCreateRefusesAnAbsentRepository) {
  auto stores = open_pg_stores(uri_, {.create = false});
  ASSERT_FALSE(stores);
  const auto schema = test::ok(parse_pg_target(uri_)).schema;
  EXPECT_EQ(stores.error().text(), "store: io: postgres: no repository in schema \"" + schema + "\"");
}

TEST_F(PgStores, ConcurrentFirstOpensAllSucceed) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (!open_pg_stores(uri_)) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

// Two clients (separate pools and caches, as two processes would have) commit from the
// same head: both succeed, two heads remain, and the next open merges them.
TEST_F(PgStores, TwoClientsFromOneHeadLeaveTwoHeadsThatOpenMerges) {
  auto first = test::ok(open_pg_stores(uri_));
  auto second = test::ok(open_pg_stores(uri_));
  ReadonlyRepo root = test::ok(ReadonlyRepo::init(first.blockstore, first.op_heads));
  ReadonlyRepo seen_by_second = test::ok(ReadonlyRepo::open(second.blockstore, second.op_heads));
  ASSERT_EQ(seen_by_second.op_id(), root.op_id());

  const Node a = test::fork_node("Person", "ada");
  const Node b = test::fork_node("Place", "bath");
  ReadonlyRepo head_a = test::commit_on(root, test::adding(a), 2'000);
  ReadonlyRepo head_b = test::commit_on(seen_by_second, test::adding(b), 3'000);
  EXPECT_EQ(test::ok(first.op_heads->heads()), test::sorted({head_a.op_id(), head_b.op_id()}));

  ReadonlyRepo merged = test::ok(ReadonlyRepo::open(second.blockstore, second.op_heads));
  EXPECT_EQ(merged.operation().parents, test::sorted({head_a.op_id(), head_b.op_id()}));
  EXPECT_EQ(test::ok(first.op_heads->heads()), std::vector<Cid>{merged.op_id()});
  const int64_t blocks = count_rows("blocks");
  ReadonlyRepo reopened = test::ok(ReadonlyRepo::open(first.blockstore, first.op_heads));
  EXPECT_EQ(reopened.op_id(), merged.op_id());
  EXPECT_EQ(count_rows("blocks"), blocks);  // a single head opens without writing
  for (const Node* n : {&a, &b}) {
    auto got = test::ok(reopened.get_node(n->id));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->summary, n->summary);
  }
}

TEST_F(PgStores, HeadMergeMatchesTheOtherStores) {
  auto stores = test::ok(open_pg_stores(uri_));
  test::expect_two_heads_merge(stores.blockstore, stores.op_heads,
                               [&] { return uint64_t(count_rows("blocks")); });
}

TEST_F(PgStores, CacheStaysWithinItsBound) {
  auto stores = test::ok(open_pg_stores(uri_, {.cache_bytes = 64 * 1024}));
  std::vector<std::pair<Cid, Bytes>> batch;
  for (int i = 0; i < 100; ++i) {
    std::string s(4000, char('a' + i % 26));
    s += std::to_string(i);
    batch.emplace_back(Cid::of_block(as_bytes(s)), Bytes(s));
  }
  ASSERT_TRUE(stores.blockstore->put_many_trusted(batch));
  for (const auto& [cid, bytes] : batch) {
    auto got = test::ok(stores.blockstore->get(cid));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, bytes);
    EXPECT_LE(stores.blockstore->cache().bytes_held(), 64u * 1024);
  }
  EXPECT_GT(stores.blockstore->cache().bytes_held(), 32u * 1024);
}

TEST_F(PgStores, ConnectionFailuresNameTheReasonAndMaskThePassword) {
  const std::string socket_dir = ::testing::TempDir() + "no-server-here";
  struct Case {
    std::string uri;
    std::string contains;
  };
  const Case cases[] = {
      {"postgresql://vesk:s3cret@/postgres?host=" + socket_dir, "No such file or directory"},
      {"postgresql://vesk:s3cret%zz@/postgres?host=" + socket_dir, "invalid percent-encoded token"},
      {"postgresql://vesk:s3cret@/postgres?host=" + socket_dir + "&no_such_option=1",
       "invalid URI query parameter: \"no_such_option\""},
      {with_option(server_, "dbname=no_such_db&password=s3cret"), "database \"no_such_db\" does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    auto stores = open_pg_stores(c.uri);
    ASSERT_FALSE(stores);
    const std::string text = stores.error().text();
    EXPECT_TRUE(text.starts_with("store: io: postgres: ")) << text;
    EXPECT_NE(text.find(c.contains), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST_F(PgStores, FailedStatementReportsTheServersText) {
  auto stores = test::ok(open_pg_stores(uri_));
  const auto schema = test::ok(parse_pg_target(uri_)).schema;
  ASSERT_TRUE(admin()->exec_script("DROP TABLE " + quote_ident(schema) + ".op_heads"));
  auto heads = stores.op_heads->heads();
  ASSERT_FALSE(heads);
  EXPECT_EQ(heads.error().text(),
            "store: io: postgres: relation \"" + schema + ".op_heads\" does not exist");
  // The store still works for what is left.
  const Cid cid = Cid::of_block(as_bytes("x"));
  EXPECT_TRUE(stores.blockstore->put(cid, Bytes(std::string("x"))));
}

TEST_F(PgStores, LostConnectionFailsOneCallAndTheNextReconnects) {
  const std::string app = "vesk_lost_" + testing::fresh_schema();
  auto stores = test::ok(open_pg_stores(with_option(uri_, "application_name=" + app)));
  const Cid head = Cid::of_block(as_bytes("h"));
  ASSERT_TRUE(stores.op_heads->update(head, {}));  // leaves an idle pooled connection

  const std::string app_param = app;
  const PgParam params[] = {{as_bytes(app_param), true}};
  auto killed = test::ok(admin()->exec(
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = $1", params));
  ASSERT_GE(PQntuples(killed.get()), 1);

  auto lost = stores.op_heads->heads();
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().text().starts_with("store: io: postgres: ")) << lost.error().text();
  EXPECT_EQ(test::ok(stores.op_heads->heads()), std::vector<Cid>{head});
}

}  // namespace
}  // namespace vesk
