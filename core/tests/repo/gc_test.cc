// gc: removes exactly the blocks no operation reaches, keeps every operation readable,
// and refuses a damaged repository or a store it cannot list without removing anything.
#include "vesk/repo/gc.h"

#include <gtest/gtest.h>

#include "read_counting_store.h"
#include "repo_fixture.h"
#include "vesk/codec/cbor_writer.h"
#include "vesk/repo/fsck.h"
#include "vesk/store/walk.h"

namespace vesk {
namespace {

using test::make_edge;
using test::make_node;

class GcTest : public test::RepoTest {
 protected:
  // Two commits (nodes, an edge, an embedding, a removal) and a few unlinked blocks.
  void SetUp() override {
    RepoTest::SetUp();
    Node a = make_node("Person", {{"name", Value::text("ada")}}, "ada");
    Node b = make_node("Place", {}, "bath");
    Transaction tx(repo());
    auto a_cid = tx.add_node(a);
    ASSERT_TRUE(a_cid.has_value());
    ASSERT_TRUE(tx.add_node(b).has_value());
    ASSERT_TRUE(tx.add_edge(make_edge(a.id, b.id, "LIVES_IN")).has_value());
    Embedding e;
    e.model = "m";
    e.dim = 1;
    e.vector = std::string(4, '\0');
    tx.add_embedding(*a_cid, "m", e);
    commit(std::move(tx));
    Transaction second(repo());
    second.remove_node(b.id);
    commit(std::move(second));
    // An abandoned transaction: its node block is stored (the memory store takes writes
    // at once) and nothing links to it.
    Transaction abandoned(repo());
    ASSERT_TRUE(abandoned.add_node(make_node("Ghost", {}, "never committed")).has_value());
    for (int i = 0; i < 3; ++i) {
      auto bytes = encode_value(Value::integer(i));
      ASSERT_TRUE(bytes.has_value());
      Bytes block(*bytes);
      ASSERT_TRUE(blocks_->put_trusted(Cid::of_block(block.view()), block));
    }
  }

  size_t stored() {
    size_t n = 0;
    EXPECT_TRUE(blocks_->list_blocks([&](const Cid&, uint64_t) -> Status {
      ++n;
      return {};
    }));
    return n;
  }
};

TEST_F(GcTest, RemovesWhatNoOperationReachesAndKeepsEveryOperation) {
  const size_t before = stored();
  auto report = collect_garbage(*blocks_, *heads_);
  ASSERT_TRUE(report.has_value()) << report.error().text();
  EXPECT_EQ(report->blocks_removed, 4u);  // the abandoned node and three loose blocks
  EXPECT_GT(report->bytes_removed, 0u);
  EXPECT_EQ(report->blocks_kept, before - 4);
  EXPECT_EQ(stored(), before - 4);
  auto checked = fsck(*blocks_, *heads_);
  ASSERT_TRUE(checked.has_value());
  EXPECT_TRUE(checked->ok());
  EXPECT_EQ(checked->blocks_checked, report->blocks_kept);
  auto again = collect_garbage(*blocks_, *heads_);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->blocks_removed, 0u);
}

TEST_F(GcTest, RefusesADamagedRepositoryWithoutRemovingAnything) {
  // Drop the head operation's view: everything below it can no longer be proven
  // reachable, so nothing may go.
  auto op = blocks_->get_required(repo().op_id());
  ASSERT_TRUE(op.has_value());
  auto links = extract_links(op->view());
  ASSERT_TRUE(links.has_value());
  ASSERT_TRUE(blocks_->delete_block(links->back()));
  const size_t before = stored();
  auto report = collect_garbage(*blocks_, *heads_);
  ASSERT_FALSE(report.has_value());
  EXPECT_NE(report.error().text().find("missing block " + links->back().to_text()),
            std::string::npos)
      << report.error().text();
  EXPECT_NE(report.error().text().find("nothing was removed: run fsck"), std::string::npos);
  EXPECT_EQ(stored(), before);
}

TEST(GcStores, AStoreThatCannotListIsRefusedAndAnEmptyRepositoryToo) {
  auto counting = std::make_shared<test::ReadCountingStore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  auto empty = collect_garbage(*counting, *heads);
  ASSERT_FALSE(empty.has_value());
  ASSERT_TRUE(ReadonlyRepo::init(counting, heads).has_value());
  auto report = collect_garbage(*counting, *heads);
  ASSERT_FALSE(report.has_value());
  EXPECT_NE(report.error().text().find("cannot list its blocks"), std::string::npos);
}

}  // namespace
}  // namespace vesk
