/*
 * Tests Transaction staging and commit on the RepoTest fixture. Each commit writes a head commit,
 * a view and an operation whose parent is the previous operation, then replaces that operation in
 * the op-heads store. The tests check the handle against the stored objects, default refs, node
 * stamping and lexical options, embedding buckets, and the choice between an incremental index
 * append and a full rebuild, which is observed through recorded trace spans. They also cover the
 * linearize staleness check, corruption errors and adjacency bucket order. The two helpers give
 * the empty prolly root and the head commit's decoded index set.
 */
#include "vesk/repo/transaction.h"

#include <gtest/gtest.h>

#include "index/build.h"
#include "index/index_set.h"
#include "index/keys.h"
#include "index/reads.h"
#include "prolly/build.h"
#include "prolly/cursor.h"
#include "prolly/lookup.h"
#include "recording_sink.h"
#include "repo_fixture.h"
#include "test_util.h"
#include "vesk/index/buckets.h"
#include "vesk/objects/load.h"

namespace vesk {
namespace {

using test::make_edge;
using test::make_node;
using test::opts;
using test::RepoTest;

// The empty tree is built in a throwaway store and its root compared with the repo's roots, so
// equal contents must give equal cids.
Cid empty_root() {
  MemoryBlockstore scratch;
  return *prolly::empty_tree(scratch);
}

// This dereferences the head commit and its index link without checks, so call it only after at
// least one commit.
IndexSet index_of(const ReadonlyRepo& r) {
  return *load_index_set(*r.blockstore(), *r.head_commit()->indexes);
}

TEST_F(RepoTest, FirstAndSecondCommit) {
  Cid root_op = repo().op_id();
  commit_nodes({make_node("Memory")});
  const Commit& first = *repo().head_commit();
  Cid first_cid = *repo().head_commit_cid();
  EXPECT_TRUE(first.parents.empty());
  // Only a node was staged, so edges and schema are empty-tree roots, and no embeddings sidecar
  // link exists.
  EXPECT_EQ(first.edges, empty_root());
  EXPECT_EQ(first.schema, empty_root());
  EXPECT_FALSE(first.embeddings.has_value());
  EXPECT_EQ(repo().view().heads, std::vector<Cid>{first_cid});
  ASSERT_EQ(repo().view().refs.size(), 1u);
  // The first commit, which staged no ref updates, gets the default main ref pointing at it.
  EXPECT_EQ(repo().view().refs.at("refs/heads/main"), RefTarget::normal(first_cid));
  EXPECT_EQ(repo().operation().parents, std::vector<Cid>{root_op});
  EXPECT_EQ(repo().operation().description, "commit: m");
  // The operation and the commit share one timestamp.
  EXPECT_EQ(repo().operation().time, first.time);
  EXPECT_EQ(repo().operation().author, "tester");

  commit_nodes({make_node("Memory")});
  EXPECT_EQ(repo().head_commit()->parents, std::vector<Cid>{first_cid});
  // The second commit does not move main: the default ref is placed only on the first commit.
  EXPECT_EQ(repo().view().refs.at("refs/heads/main"), RefTarget::normal(first_cid));
  // The op-heads store holds only the newest operation; the earlier head was replaced, not kept
  // beside it.
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{repo().op_id()});
}

// The handle a commit returns is made of the objects it wrote: reading them back from
// the store under its operation gives the same operation, view and head commit.
TEST_F(RepoTest, CommittedHandleEqualsTheStoredObjects) {
  // This reloads the current operation from the store and compares operation, view and head
  // commit; it is rerun after each kind of commit below.
  auto expect_as_stored = [&] {
    auto stored = ReadonlyRepo::load_at(blocks_, heads_, repo().op_id());
    ASSERT_TRUE(stored.has_value()) << stored.error().text();
    EXPECT_EQ(stored->operation(), repo().operation());
    EXPECT_EQ(stored->view(), repo().view());
    ASSERT_NE(stored->head_commit(), nullptr);
    ASSERT_NE(repo().head_commit(), nullptr);
    EXPECT_EQ(*stored->head_commit(), *repo().head_commit());
  };
  Node a = make_node("Memory", {{"k", Value::integer(1)}}, "a");
  Node b = make_node("Person");
  commit_nodes({a, b});
  expect_as_stored();

  Transaction tx(repo());
  Edge e = make_edge(a.id, b.id, "knows");
  ASSERT_TRUE(tx.add_edge(e).has_value());
  tx.set_ref("refs/heads/side", RefTarget::normal(*repo().head_commit_cid()));
  Tombstone t{b.id, "forgotten", 42, {{"why", Value::text("test")}}};
  tx.add_tombstone(t);
  CommitOptions o = opts("second");
  o.time = 1234567;
  o.change_id = StableId::generate();
  // Linearize succeeds here because no other writer moved the head since this transaction's base.
  o.linearize = true;
  commit(std::move(tx), o);
  expect_as_stored();

  Transaction removal(repo());
  removal.remove_edge(e.id);
  removal.remove_node(a.id);
  // A nullopt target deletes the ref.
  removal.set_ref("refs/heads/side", std::nullopt);
  commit(std::move(removal));
  expect_as_stored();

  // A transaction with nothing staged still writes a new operation and head commit.
  commit(Transaction(repo()));  // nothing staged
  expect_as_stored();
}

TEST_F(RepoTest, RefsWithoutHeadsGetNoDefaultRef) {
  Transaction tx(repo());
  // This cid names a block that was never stored, so set_ref does not check that a target exists.
  Cid some = Cid::of_block(as_bytes("elsewhere"));
  tx.set_ref("refs/heads/other", RefTarget::normal(some));
  tx.set_ref("refs/heads/main", std::nullopt);
  commit(std::move(tx));
  // A first commit whose own ref update names "main" keeps the caller's choice.
  EXPECT_EQ(repo().view().refs.count("refs/heads/other"), 1u);
  EXPECT_EQ(repo().view().refs.count("refs/heads/main"), 1u);

  // A hand-built view with a ref but no heads gives a base without a head commit, so the next
  // commit is a first commit on a view that already has refs.
  View v;
  v.refs.emplace("refs/heads/x", RefTarget::normal(some));
  auto ve = encode_view(v);
  ASSERT_TRUE(blocks_->put(ve->cid, ve->bytes).has_value());
  Operation op;
  op.view = ve->cid;
  op.description = "crafted";
  auto oe = encode_operation(op);
  ASSERT_TRUE(blocks_->put(oe->cid, oe->bytes).has_value());
  auto base = ReadonlyRepo::load_at(blocks_, heads_, oe->cid);
  ASSERT_TRUE(base.has_value());
  Transaction tx2(*base);
  ASSERT_TRUE(tx2.add_node(make_node("A")).has_value());
  auto after = std::move(tx2).commit(opts());
  ASSERT_TRUE(after.has_value()) << after.error().text();
  // Because the base view already had refs, that first commit gets no default main ref.
  EXPECT_EQ(after->view().refs.count("refs/heads/main"), 0u);
}

TEST_F(RepoTest, EmptyCommitKeepsTheRoots) {
  commit_nodes({make_node("Memory")});
  Commit before = *repo().head_commit();
  Cid op_before = repo().op_id();
  commit(Transaction(repo()));
  // An empty commit still gets a new operation id, yet the node and edge roots are reused
  // unchanged.
  EXPECT_NE(repo().op_id(), op_before);
  EXPECT_EQ(repo().head_commit()->nodes, before.nodes);
  EXPECT_EQ(repo().head_commit()->edges, before.edges);
  EXPECT_EQ(repo().head_commit()->indexes, before.indexes);  // full build of equal maps
}

// stamp_times: a new node gets its creation time (unless it brings one), a node of the
// base its update time and keeps the base version's creation time.
TEST_F(RepoTest, StampTimesMarksCreationAndUpdate) {
  const Node plain = make_node("Memory", {{"k", Value::integer(1)}});
  const Node given = make_node("Memory", {{"vesk:created_at", Value::integer(7)}});
  Transaction first(repo());
  // The one value given here is used both as the creation time for new nodes and as the update
  // time for nodes of the base.
  first.stamp_times(100);
  ASSERT_TRUE(first.add_node(plain));
  ASSERT_TRUE(first.add_node(given));
  commit(std::move(first));
  const Node created = **repo().get_node(plain.id);
  EXPECT_EQ(created.props.at("vesk:created_at"), Value::integer(100));
  // A new node gets only a creation time, with no update time.
  EXPECT_FALSE(created.props.contains("vesk:updated_at"));
  EXPECT_EQ((**repo().get_node(given.id)).props.at("vesk:created_at"), Value::integer(7));

  Node replaced = plain;
  replaced.props = {{"k", Value::integer(2)}};  // the creation time not carried along
  Transaction second(repo());
  second.stamp_times(200);
  ASSERT_TRUE(second.add_node(replaced));
  commit(std::move(second));
  const Node updated = **repo().get_node(plain.id);
  // The replacement dropped the creation time, so the commit restores 100 from the base version
  // and adds the update time of 200.
  EXPECT_EQ(updated.props.at("vesk:created_at"), Value::integer(100));
  EXPECT_EQ(updated.props.at("vesk:updated_at"), Value::integer(200));
  EXPECT_EQ(updated.props.at("k"), Value::integer(2));

  Transaction unstamped(repo());  // without stamp_times nodes are stored as given
  ASSERT_TRUE(unstamped.add_node(replaced));
  commit(std::move(unstamped));
  // Without stamping, the props are stored exactly as given, so both earlier time props disappear.
  EXPECT_EQ((**repo().get_node(plain.id)).props, replaced.props);
}

// index_lexically: each node gets the document vector of the handle's analysis, except
// that under the simple analysis a node already moved to the unicode one keeps it; the
// vector is computed before the times are stamped, as without a transaction option.
TEST_F(RepoTest, IndexLexicallyGivesEachNodeItsDocumentVector) {
  const std::string simple(lexical_vocab(LexicalAnalysis::kSimple));
  const std::string unicode(lexical_vocab(LexicalAnalysis::kUnicode));
  Node plain = make_node("Memory", {}, "walking the dogs");
  Node moved = make_node("Memory", {}, "caf\xc3\xa9 visits");
  // This node already carries a unicode vector before it is staged.
  apply_lexical(moved, "english", LexicalAnalysis::kUnicode);
  Node expected = plain;
  apply_lexical(expected, "english");

  Transaction tx(repo());
  tx.index_lexically(LexicalIndexing{"english", LexicalAnalysis::kSimple});
  tx.stamp_times(5);
  ASSERT_TRUE(tx.add_node(plain));
  ASSERT_TRUE(tx.add_node(moved));
  commit(std::move(tx));
  const Node got = **repo().get_node(plain.id);
  ASSERT_TRUE(got.sparse_embed);
  EXPECT_EQ(got.sparse_embed->vocab_id, simple);
  // Equality with a vector computed on the unstamped node shows that the stamped time of 5 did not
  // change the vector.
  EXPECT_EQ(got.sparse_embed, expected.sparse_embed);
  // Under the simple analysis, a node that already has a unicode vector keeps it.
  EXPECT_EQ((**repo().get_node(moved.id)).sparse_embed->vocab_id, unicode);

  Transaction unicode_tx(repo());
  unicode_tx.index_lexically(LexicalIndexing{"english", LexicalAnalysis::kUnicode});
  ASSERT_TRUE(unicode_tx.add_node(plain));
  commit(std::move(unicode_tx));
  // Under the unicode analysis, the plain node is moved from the simple vocabulary to the unicode
  // one.
  EXPECT_EQ((**repo().get_node(plain.id)).sparse_embed->vocab_id, unicode);

  Transaction off(repo());  // without the option nodes are stored as given
  ASSERT_TRUE(off.add_node(plain));
  commit(std::move(off));
  // The staged node has no vector and the option is off, so none is computed.
  EXPECT_FALSE((**repo().get_node(plain.id)).sparse_embed);
}

TEST_F(RepoTest, StagingRules) {
  Node a = make_node("A");
  Node a2 = a;
  a2.summary = "second";
  Transaction tx(repo());
  auto c1 = tx.add_node(a);
  // Adding the same id twice replaces the first staged version; the later cid is the one
  // committed.
  auto c2 = tx.add_node(a2);
  ASSERT_TRUE(c1 && c2);
  Node b = make_node("B");
  auto cb = tx.add_node(b);
  tx.add_embedding(*cb, "m", Embedding{"m", Dtype::kF32, 0, ""});
  // Removing b after its embedding was staged drops both, so this commit writes no sidecar at all.
  tx.remove_node(b.id);
  commit(std::move(tx));
  EXPECT_EQ(repo().node_cid(a.id)->value(), *c2);
  EXPECT_FALSE(repo().node_cid(b.id)->has_value());
  EXPECT_FALSE(repo().head_commit()->embeddings.has_value());  // dropped with b
}

TEST_F(RepoTest, EmbeddingsAreOnePerModelSortedByModel) {
  Node n = make_node("A");
  Transaction tx(repo());
  Cid c = *tx.add_node(n);
  // Each embedding is one f32 value, with dimension 1 and its four raw bytes.
  auto emb = [](std::string model, float v) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &v, 4);
    return Embedding{std::move(model), Dtype::kF32, 1, bytes};
  };
  tx.add_embedding(c, "zeta", emb("zeta", 1));
  tx.add_embedding(c, "alpha", emb("alpha", 2));
  // A second embedding for the same model replaces the first, leaving one entry per model.
  tx.add_embedding(c, "zeta", emb("zeta", 3));
  commit(std::move(tx));
  const Commit head = *repo().head_commit();  // a copy: the handle is replaced below
  ASSERT_TRUE(head.embeddings.has_value());
  auto bucket_cid = prolly::lookup(*blocks_, *head.embeddings, embedding_key(c));
  ASSERT_TRUE(bucket_cid && *bucket_cid);
  auto bucket = load_embedding_bucket(*blocks_, **bucket_cid);
  ASSERT_TRUE(bucket.has_value());
  ASSERT_EQ(bucket->entries.size(), 2u);
  // Entries are sorted by model name, not by staging order.
  EXPECT_EQ(bucket->entries[0].model, "alpha");
  EXPECT_EQ(bucket->entries[1].embedding, emb("zeta", 3));
  auto found = embedding_for(*blocks_, head.embeddings, c, "zeta");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, emb("zeta", 3));
  // A later commit without embeddings keeps the sidecar. (`head` dies with the old
  // handle, so the link is copied first.)
  std::optional<Cid> sidecar = head.embeddings;
  commit_nodes({make_node("B")});
  EXPECT_EQ(repo().head_commit()->embeddings, sidecar);
}

TEST_F(RepoTest, AnEmbeddingAttachedLaterKeepsTheVersionsOtherModels) {
  auto emb = [](std::string model, float v) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &v, 4);
    return Embedding{std::move(model), Dtype::kF32, 1, bytes};
  };
  Transaction first(repo());
  Cid c = *first.add_node(make_node("A"));
  first.add_embedding(c, "alpha", emb("alpha", 1));
  first.add_embedding(c, "beta", emb("beta", 2));
  commit(std::move(first));
  // A later commit attaches a model to the same node version and rewrites another.
  Transaction later(repo());
  later.add_embedding(c, "gamma", emb("gamma", 3));
  later.add_embedding(c, "beta", emb("beta", 4));
  // The later commit merges into the existing bucket of the same node version: alpha is kept, beta
  // is overwritten and gamma is added.
  commit(std::move(later));
  const auto sidecar = repo().head_commit()->embeddings;
  for (const auto& [model, v] :
       std::vector<std::pair<std::string, float>>{{"alpha", 1}, {"beta", 4}, {"gamma", 3}}) {
    SCOPED_TRACE(model);
    auto found = embedding_for(*blocks_, sidecar, c, model);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ(**found, emb(model, v));
  }
}

TEST_F(RepoTest, IncrementalAppendIsChosenOnlyForNewNodes) {
  Node person = make_node("Person", {{"city", Value::text("Berlin")}});
  Node doc = make_node("Document");
  commit_nodes({person, doc});
  IndexSet before = index_of(repo());

  // Each case pairs a staging step with the name of the index-build span it should close.
  struct Case {
    const char* name;
    std::function<void(Transaction&)> stage;
    const char* span;
  };
  Node updated = person;
  updated.summary = "moved";
  // Only commits that purely add new nodes take the incremental path; an update, a removal, an
  // empty commit or any edge forces a full build.
  std::vector<Case> cases = {
      {"adds only", [](Transaction& t) { ASSERT_TRUE(t.add_node(make_node("Person")).has_value()); },
       "incremental_append_indexes"},
      {"update", [&](Transaction& t) { ASSERT_TRUE(t.add_node(updated).has_value()); }, "build_index_set"},
      {"remove", [&](Transaction& t) { t.remove_node(doc.id); }, "build_index_set"},
      {"empty", [](Transaction&) {}, "build_index_set"},
      {"edge", [&](Transaction& t) {
         ASSERT_TRUE(t.add_node(make_node("Person")).has_value());
         ASSERT_TRUE(t.add_edge(make_edge(person.id, person.id, "self")).has_value());
       }, "build_index_set"},
  };
  for (const auto& c : cases) {
    // The sink records the spans closed within its scope, so each case sees only its own commit.
    test::ScopedRecordingSink sink;
    Transaction tx(repo());
    c.stage(tx);
    commit(std::move(tx));
    EXPECT_EQ(sink->closed(c.span).size(), 1u) << c.name;
    const char* other = std::string(c.span) == "build_index_set" ? "incremental_append_indexes"
                                                                : "build_index_set";
    EXPECT_TRUE(sink->closed(other).empty()) << c.name;
    if (std::string(c.name) == "adds only") {
      IndexSet after = index_of(repo());
      // The append leaves the Document label index untouched and rewrites only the Person index.
      EXPECT_EQ(after.nodes_by_label.at("Document"), before.nodes_by_label.at("Document"));
      EXPECT_EQ(after.nodes_by_prop, before.nodes_by_prop);  // the new node has no props
      EXPECT_NE(after.nodes_by_label.at("Person"), before.nodes_by_label.at("Person"));
      // The appended set equals a full build of the same maps.
      auto full = build_index_set(*blocks_, repo().head_commit()->nodes, repo().head_commit()->edges);
      ASSERT_TRUE(full.has_value());
      EXPECT_EQ(*full, *repo().head_commit()->indexes);
      EXPECT_EQ(sink->closed("incremental_append_indexes")[0].fields[0].first, "added_count");
    }
  }
}

TEST_F(RepoTest, CommitSpanCarriesTheStagedCounts) {
  test::ScopedRecordingSink sink;
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_node(make_node("A")).has_value());
  // This id was never present, yet it still counts as removed: the span reports staged counts, not
  // their effect.
  tx.remove_node(StableId::generate());
  commit(std::move(tx));
  auto spans = sink->closed("commit");
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_STREQ(spans[0].target, "vesk::repo::transaction");
  EXPECT_EQ(spans[0].level, TraceLevel::kInfo);
  std::map<std::string, TraceValue> f(spans[0].fields.begin(), spans[0].fields.end());
  EXPECT_EQ(std::get<uint64_t>(f["added_nodes"]), 1u);
  EXPECT_EQ(std::get<uint64_t>(f["removed_nodes"]), 1u);
  EXPECT_EQ(std::get<bool>(f["linearize"]), false);
  // The span carries exactly seven fields, so adding or dropping a field fails this check.
  EXPECT_EQ(f.size(), 7u);
}

TEST_F(RepoTest, LinearizeRefusesAStaleBase) {
  // This copy keeps the old base while the next commit moves the head past it.
  ReadonlyRepo base = repo();
  commit_nodes({make_node("A")});  // another writer moves the head
  std::vector<Cid> heads_before = *heads_->heads();
  Transaction tx(base);
  ASSERT_TRUE(tx.add_node(make_node("B")).has_value());
  CommitOptions o = opts();
  o.linearize = true;
  auto r = std::move(tx).commit(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "repo: stale: observed state is no longer current");
  // The refused commit leaves the op-heads store unchanged.
  EXPECT_EQ(*heads_->heads(), heads_before);
  // Without linearize the same situation leaves two heads.
  Transaction tx2(base);
  auto r2 = std::move(tx2).commit(opts());
  ASSERT_TRUE(r2.has_value());
  // Without linearize, both operations remain heads, leaving a fork for later resolution.
  EXPECT_EQ(heads_->heads()->size(), 2u);
}

TEST_F(RepoTest, MissingNodeBlockIsIndexCorruption) {
  Node n = make_node("A");
  Transaction tx(repo());
  Cid c = *tx.add_node(n);
  // The node's block is deleted after staging, so the commit's index build cannot decode the node
  // and fails.
  ASSERT_TRUE(blocks_->delete_block(c).has_value());
  Cid op_before = repo().op_id();
  auto r = std::move(tx).commit(opts());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "repo: index corruption: IndexSet build: decode node at key " +
                                  node_key(n.id).to_text() + " (cid = " + c.to_text() + ")");
  // The failed commit writes no head: the previous operation stays the only one.
  EXPECT_EQ(*heads_->heads(), std::vector<Cid>{op_before});
}

TEST_F(RepoTest, AdjacencyBucketsAndTheirOrder) {
  Node a = make_node("A"), b = make_node("B");
  Transaction tx(repo());
  ASSERT_TRUE(tx.add_node(a).has_value());
  ASSERT_TRUE(tx.add_node(b).has_value());
  Edge loop = make_edge(a.id, a.id, "self");
  Edge ab1 = make_edge(a.id, b.id, "knows");
  Edge ab2 = make_edge(a.id, b.id, "know");  // a prefix of "knows": sorts first
  for (const Edge& e : {loop, ab1, ab2}) ASSERT_TRUE(tx.add_edge(e).has_value());
  commit(std::move(tx));
  IndexSet set = index_of(repo());
  ASSERT_TRUE(set.outgoing && set.incoming);
  auto out = outgoing_edges(*blocks_, set, a.id);
  ASSERT_TRUE(out.has_value());
  std::vector<std::string> labels;
  for (const auto& e : *out) labels.push_back(e.label);
  // Outgoing edges of a are ordered by label.
  EXPECT_EQ(labels, (std::vector<std::string>{"know", "knows", "self"}));
  auto in_a = incoming_edges(*blocks_, set, a.id);
  ASSERT_TRUE(in_a.has_value());
  ASSERT_EQ(in_a->size(), 1u);  // the self-loop is in both buckets of a
  EXPECT_EQ((*in_a)[0].label, "self");
  // The source is reported as a node key, not as a bare id.
  EXPECT_EQ((*in_a)[0].src, node_key(a.id));
  auto in_b = incoming_edges(*blocks_, set, b.id);
  ASSERT_TRUE(in_b.has_value());
  // Both a-to-b edges land in b's incoming bucket, and b has no outgoing edges.
  EXPECT_EQ(in_b->size(), 2u);
  EXPECT_TRUE(outgoing_edges(*blocks_, set, b.id)->empty());
}

TEST_F(RepoTest, IndexSetWithoutNodesOrEdgesIsOnlyTheKind) {
  commit(Transaction(repo()));
  auto bytes = blocks_->get_required(*repo().head_commit()->indexes);
  ASSERT_TRUE(bytes.has_value());
  // An index set with no nodes or edges encodes to this fixed block, compared byte for byte, so
  // any change to its encoding shows up here.
  EXPECT_EQ(test::hex(std::string(bytes->str())), "a1655f6b696e6469696e6465785f736574");
}

}  // namespace
}  // namespace vesk
