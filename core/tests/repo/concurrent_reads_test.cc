// One pinned repository handle read by several threads at once while another thread
// commits on the same stores: every reader keeps seeing exactly the pinned state.
// Meant to be run under ThreadSanitizer too (scripts/tsan.sh).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "repo_fixture.h"
#include "vesk/index/query.h"
#include "vesk/retrieve/retriever.h"

namespace vesk {
namespace {

using test::make_edge;
using test::make_node;
using test::opts;

Embedding unit(float x, float y) {
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &x, 4);
  std::memcpy(bytes.data() + 4, &y, 4);
  return Embedding{"m", Dtype::kF32, 2, bytes};
}

// What a reader computes from the handle; equal across runs on one handle.
struct Seen {
  // Ids of the query rows, in the order the query returned them.
  std::vector<StableId> query_ids;
  std::vector<StableId> retrieved_ids;
  bool node_found = false;
  // The defaulted equality compares every field, vector order included, so a reordered result
  // counts as a mismatch.
  friend bool operator==(const Seen&, const Seen&) = default;
};

// Runs three independent reads against one handle: a label query with NEXT out-edges on the head
// commit, a vector retrieval capped at 10 items, and a point lookup of `probe`. Failures are
// recorded with EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
// returning void, and this one must still return a Seen.
Seen read_all(const ReadonlyRepo& repo, const StableId& probe) {
  Seen seen;
  Query q;
  q.label = "Memory";
  q.out_edge_labels = {"NEXT"};
  // The query is handed the pinned handle's head commit, so what it reads is fixed by that commit
  // and not by later commits on the stores.
  auto rows = run_query(*repo.blockstore(), repo.head_commit().get(), q);
  EXPECT_TRUE(rows.has_value()) << rows.error().text();
  if (rows) {
    for (const auto& row : *rows) seen.query_ids.push_back(row.node.id);
  }
  Retriever r(repo);
  r.label = "Memory";
  r.vector_query = VectorQuery{"m", {1.0f, 0.5f}};
  r.limit = 10;
  auto got = execute(std::move(r));
  EXPECT_TRUE(got.has_value()) << got.error().text();
  if (got) {
    for (const auto& item : got->items) seen.retrieved_ids.push_back(item.node.id);
  }
  auto node = repo.get_node(probe);
  EXPECT_TRUE(node.has_value());
  // True only when the lookup succeeded and the node is present; get_node's result wraps an
  // optional.
  seen.node_found = node.has_value() && node->has_value();
  return seen;
}

class ConcurrentReads : public test::RepoTest {};

TEST_F(ConcurrentReads, ReadersOfOneHandleWhileAnotherThreadCommits) {
  // The setup chains 40 Memory nodes with 39 NEXT edges; three readers each re-read 8 times while
  // the writer makes 12 commits.
  constexpr int kNodes = 40, kReaders = 3, kReads = 8, kCommits = 12;
  Transaction tx(repo());
  std::vector<Node> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(make_node("Memory", {{"i", Value::integer(i)}}, "memory"));
    auto cid = tx.add_node(nodes.back());
    ASSERT_TRUE(cid.has_value());
    // The i % 7 and i % 3 components give the nodes varied vectors, so retrieval ranking has
    // something to order.
    tx.add_embedding(*cid, "m", unit(float(i % 7), float(i % 3)));
    if (i > 0) {
      ASSERT_TRUE(tx.add_edge(make_edge(nodes[i - 1].id, nodes[i].id, "NEXT")).has_value());
    }
  }
  commit(std::move(tx));
  // The readers and the writer all start from this copy; no code here commits through `pinned`
  // itself.
  const ReadonlyRepo pinned = repo();
  const StableId probe = nodes[kNodes / 2].id;
  const Seen expected = read_all(pinned, probe);
  ASSERT_EQ(expected.query_ids.size(), size_t(kNodes));
  ASSERT_EQ(expected.retrieved_ids.size(), 10u);
  ASSERT_TRUE(expected.node_found);

  std::atomic<bool> writer_failed{false};
  std::thread writer([&] {
    // The writer keeps its own handle and moves it forward after each commit, so its 12 commits
    // form one line after the pinned operation.
    ReadonlyRepo head = pinned;
    for (int c = 0; c < kCommits; ++c) {
      Transaction w(head);
      auto cid = w.add_node(make_node("Memory", {{"c", Value::integer(c)}}));
      if (!cid) {
        // A thread cannot fail the test directly, so the writer sets an atomic flag that the main
        // thread checks after join.
        writer_failed = true;
        return;
      }
      w.add_embedding(*cid, "m", unit(1.0f, 0.5f));
      // Removes nodes 0, 3, 6 and 9 (c = 0, 3, 6, 9); the probe, node 20, is never removed, so
      // node_found must stay true.
      if (c % 3 == 0) w.remove_node(nodes[c].id);
      auto next = std::move(w).commit(opts("writer"));
      if (!next) {
        writer_failed = true;
        return;
      }
      head = std::move(*next);
    }
  });
  std::vector<std::thread> readers;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < kReaders; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < kReads; ++i) {
        // Any difference from the baseline would mean a later commit showed through the pinned
        // handle.
        if (!(read_all(pinned, probe) == expected)) ++mismatches;
      }
    });
  }
  writer.join();
  for (auto& th : readers) th.join();
  EXPECT_FALSE(writer_failed);
  EXPECT_EQ(mismatches, 0);
  // The writer's commits landed on the shared stores: a fresh open sees them.
  auto latest = ReadonlyRepo::open(blocks_, heads_);
  ASSERT_TRUE(latest.has_value()) << latest.error().text();
  // A fresh open sees a different operation than the pinned one, so the writer's commits really
  // reached the shared stores.
  EXPECT_NE(latest->op_id(), pinned.op_id());
  auto removed = latest->get_node(nodes[0].id);
  ASSERT_TRUE(removed.has_value());
  // Node 0 was removed by the writer's first commit, so the latest state no longer has it.
  EXPECT_FALSE(removed->has_value());
}

}  // namespace
}  // namespace vesk
