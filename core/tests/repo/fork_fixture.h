// Forked histories for the head-merge tests: transactions committed on the same handle
// leave one operation head each. Also the two-head merge scenario, which the core tests
// run on memory stores and the file-backend tests on a repository file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "vesk/codec/hash.h"
#include "vesk/index/query.h"
#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/store/blockstore.h"
#include "vesk/store/op_heads_store.h"

namespace vesk::test {

// The value of `r`; a failure throws, which the test reports with the error text.
template <class T>
T ok(Result<T> r) {
  if (!r) throw std::runtime_error(r.error().text());
  return std::move(*r);
}

inline Node fork_node(std::string ntype, std::string summary) {
  Node n;
  n.id = StableId::generate();
  n.ntype = std::move(ntype);
  n.summary = std::move(summary);
  return n;
}

// Commits on `base` what `stage` stages, at `time` (commit and operation), and returns
// the new handle; `base` stays as it is, so a second call on it forks the history.
inline ReadonlyRepo commit_on(const ReadonlyRepo& base,
                              const std::function<void(Transaction&)>& stage, uint64_t time) {
  Transaction tx(base);
  stage(tx);
  CommitOptions o;
  o.author = "tester";
  o.message = "fork";
  o.time = time;
  return ok(std::move(tx).commit(o));
}

inline std::function<void(Transaction&)> adding(const Node& node) {
  return [node](Transaction& tx) { ok(tx.add_node(node)); };
}

inline std::vector<Cid> sorted(std::vector<Cid> cids) {
  std::sort(cids.begin(), cids.end());
  return cids;
}

// Two transactions on one handle leave two heads; `open` merges them into one
// operation with its merge commit, and a second `open` writes nothing. `writes` counts
// what the stores have written so far.
inline void expect_two_heads_merge(std::shared_ptr<Blockstore> blocks,
                                   std::shared_ptr<OpHeadsStore> heads,
                                   const std::function<uint64_t()>& writes) {
  ReadonlyRepo root = ok(ReadonlyRepo::init(blocks, heads));
  Node shared = fork_node("Memory", "shared");
  Node a = fork_node("Person", "ada");
  Node b = fork_node("Place", "bath");
  ReadonlyRepo base = commit_on(root, adding(shared), 1'000);
  ReadonlyRepo head_a = commit_on(base, adding(a), 5'000);
  ReadonlyRepo head_b = commit_on(base, adding(b), 3'000);
  const std::vector<Cid> ops = sorted({head_a.op_id(), head_b.op_id()});
  ASSERT_EQ(ok(heads->heads()), ops);

  ReadonlyRepo merged = ok(ReadonlyRepo::open(blocks, heads));
  const Operation& op = merged.operation();
  EXPECT_EQ(op.description,
            "merge 2 op-heads: " + ops[0].to_text() + " " + ops[1].to_text());
  EXPECT_EQ(op.parents, ops);
  EXPECT_EQ(op.author, "vesk");
  EXPECT_EQ(op.time, 5'001u);
  EXPECT_FALSE(op.host || op.agent_id || op.task_id || op.predecessors || op.signature);
  EXPECT_EQ(ok(heads->heads()), std::vector<Cid>{merged.op_id()});

  const Commit& commit = *merged.head_commit();
  const std::vector<Cid> parents =
      sorted({*head_a.head_commit_cid(), *head_b.head_commit_cid()});
  EXPECT_EQ(merged.view().heads, std::vector<Cid>{*merged.head_commit_cid()});
  EXPECT_EQ(commit.parents, parents);
  EXPECT_EQ(commit.author, "vesk");
  EXPECT_EQ(commit.message, "vesk merge commit");
  EXPECT_EQ(commit.time, 5'001u);
  EXPECT_EQ(commit.schema, base.head_commit()->schema);
  EXPECT_FALSE(commit.delta || commit.embeddings || commit.signature);
  EXPECT_TRUE(commit.extra.empty());
  std::string preimage = "vesk/merge-change-id/v1" + parents[0].to_binary() + parents[1].to_binary();
  Digest32 digest = blake3_256(as_bytes(preimage));
  EXPECT_TRUE(std::equal(commit.change_id.bytes.begin(), commit.change_id.bytes.end(),
                         digest.begin()));
  // The refs nobody moved stay where the fork point had them.
  EXPECT_EQ(merged.view().refs, base.view().refs);

  for (const Node* n : {&shared, &a, &b}) {
    auto got = ok(merged.get_node(n->id));
    ASSERT_TRUE(got.has_value()) << n->ntype;
    EXPECT_EQ(got->summary, n->summary);
  }
  // The merged maps differ from both heads', so the index set was built afresh for them.
  Query q;
  q.label = "Person";
  auto rows = ok(run_query(*blocks, &commit, q));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].node.id, a.id);

  uint64_t before = writes();
  ReadonlyRepo again = ok(ReadonlyRepo::open(blocks, heads));
  EXPECT_EQ(again.op_id(), merged.op_id());
  EXPECT_EQ(writes(), before);
}

}  // namespace vesk::test
