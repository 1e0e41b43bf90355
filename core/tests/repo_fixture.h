// A repository in memory for tests, with helpers to stage and commit nodes and edges.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "vesk/objects/node.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk::test {

// Each node gets a freshly generated StableId, so two calls with the same arguments still make two
// distinct nodes.
inline Node make_node(std::string ntype, Value::Map props = {},
                      std::optional<std::string> summary = std::nullopt) {
  Node n;
  n.id = StableId::generate();
  n.ntype = std::move(ntype);
  n.props = std::move(props);
  n.summary = std::move(summary);
  return n;
}

// The edge gets its own generated id; src and dst are stored as given, with no check here that
// nodes with those ids exist.
inline Edge make_edge(const StableId& src, const StableId& dst, std::string etype) {
  Edge e;
  e.id = StableId::generate();
  e.src = src;
  e.dst = dst;
  e.etype = std::move(etype);
  return e;
}

inline CommitOptions opts(std::string message = "m") {
  CommitOptions o;
  o.author = "tester";
  o.message = std::move(message);
  return o;
}

class RepoTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test starts from an empty in-memory
  // blockstore and op-heads store. A failed init returns from SetUp through the ASSERT and leaves
  // repo_ null.
  void SetUp() override {
    auto r = ReadonlyRepo::init(blocks_, heads_);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    repo_ = std::make_unique<ReadonlyRepo>(std::move(*r));
  }
  // Commits `tx` and makes the result the current handle.
  void commit(Transaction tx, CommitOptions o = opts()) {
    // commit is called on an rvalue, so the transaction is consumed. On failure the ASSERT returns
    // early and repo_ keeps the previous head.
    auto r = std::move(tx).commit(o);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    *repo_ = std::move(*r);
  }
  // Commits the nodes in one transaction.
  void commit_nodes(std::initializer_list<Node> nodes) {
    Transaction tx(*repo_);
    // A failed add returns from commit_nodes through the ASSERT before anything is committed.
    for (const auto& n : nodes) ASSERT_TRUE(tx.add_node(n).has_value());
    commit(std::move(tx));
  }
  void commit_nodes(const std::vector<Node>& nodes) {
    Transaction tx(*repo_);
    for (const auto& n : nodes) ASSERT_TRUE(tx.add_node(n).has_value());
    commit(std::move(tx));
  }
  ReadonlyRepo& repo() { return *repo_; }

  // Declared as initialisers, so both stores exist before SetUp hands them to ReadonlyRepo::init.
  std::shared_ptr<MemoryBlockstore> blocks_ = std::make_shared<MemoryBlockstore>();
  std::shared_ptr<MemoryOpHeadsStore> heads_ = std::make_shared<MemoryOpHeadsStore>();
  std::unique_ptr<ReadonlyRepo> repo_;
};

}  // namespace vesk::test
