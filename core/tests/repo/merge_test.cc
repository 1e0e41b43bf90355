/*
 * Tests how concurrent operation heads are merged at each layer: ReadonlyRepo::open on stores
 * holding several heads, merges of ref targets and views field by field, the baseless union in
 * merge_maps, and the commit-level path through unite_heads, merge_head_maps and
 * write_merge_commit. MergeHistoryTest forks a repo with commit_on at chosen times, reopens it,
 * and checks the merged commit's maps, its conflict record in `extra`, its embeddings, refs and
 * tombstones. The failure cases also check that the heads store and the block count are left as
 * they were.
 */
#include "repo/merge.h"

#include <gtest/gtest.h>

#include "index/build.h"
#include "index/keys.h"
#include "prolly/build.h"
#include "prolly/cursor.h"
#include "repo/commit_merge.h"
#include "repo/fork_fixture.h"
#include "repo/lca.h"
#include "repo/merge_fold.h"
#include "repo/view_merge.h"
#include "repo_fixture.h"
#include "vesk/objects/load.h"
#include "vesk/store/memory_blockstore.h"
#include "vesk/store/memory_op_heads_store.h"

namespace vesk {
namespace {

using test::adding;
using test::commit_on;
using test::fork_node;
using test::ok;
using test::sorted;

// Three Cids in ascending order.
std::array<Cid, 3> ascending_cids(std::string_view salt) {
  // The three salted strings are hashed and then sorted, so the results bind as x < y < z and the
  // cases can rely on that Cid order.
  std::array<Cid, 3> c{Cid::of_block(as_bytes(std::string(salt) + "1")),
                       Cid::of_block(as_bytes(std::string(salt) + "2")),
                       Cid::of_block(as_bytes(std::string(salt) + "3"))};
  std::sort(c.begin(), c.end());
  return c;
}

// Reads every entry of the tree at `root` into an ordered map.
std::map<ProllyKey, Cid> entries_of(const Blockstore& store, const Cid& root) {
  std::map<ProllyKey, Cid> out;
  auto cursor = ok(prolly::Cursor::open(store, root));
  while (auto item = ok(cursor.next())) out.insert(*item);
  return out;
}

TEST(MergeOpHeads, TwoHeadsOnMemoryStores) {
  auto blocks = std::make_shared<MemoryBlockstore>();
  // The lambda lets the shared check read how many blocks the store holds.
  test::expect_two_heads_merge(blocks, std::make_shared<MemoryOpHeadsStore>(),
                               [&] { return uint64_t(blocks->size()); });
}

TEST(MergeOpHeads, SeparateRootsHaveNoCommonAncestor) {
  auto blocks = std::make_shared<MemoryBlockstore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  // Two inits on the same stores give two unrelated root operations as heads.
  ok(ReadonlyRepo::init(blocks, heads));
  ok(ReadonlyRepo::init(blocks, heads));
  auto before = ok(heads->heads());
  ASSERT_EQ(before.size(), 2u);
  auto r = ReadonlyRepo::open(blocks, heads);
  ASSERT_FALSE(r.has_value());
  // Opening fails because the heads share no ancestor, and the heads store is left with both
  // heads.
  EXPECT_EQ(r.error().text(), "repo: op-DAG has no common ancestor across the current heads");
  EXPECT_TRUE(r.error().is(RepoCode::kNoCommonAncestor));
  EXPECT_EQ(ok(heads->heads()), before);
}

TEST(MergeOpHeads, AMissingHeadOperationFailsAndLeavesTheHeads) {
  auto blocks = std::make_shared<MemoryBlockstore>();
  auto heads = std::make_shared<MemoryOpHeadsStore>();
  ok(ReadonlyRepo::init(blocks, heads));
  Cid missing = Cid::of_block(as_bytes("never stored"));
  // Adds a head that names a block that was never stored, replacing no earlier head.
  ASSERT_TRUE(heads->update(missing, {}).has_value());
  auto before = ok(heads->heads());
  size_t blocks_before = blocks->size();
  auto r = ReadonlyRepo::open(blocks, heads);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "store: not found: " + missing.to_text());
  EXPECT_EQ(ok(heads->heads()), before);
  // The failed open must neither change the heads nor write any block.
  EXPECT_EQ(blocks->size(), blocks_before);
}

// The cases expect these rules. A head equal to the base adds nothing. Heads that differ from the
// base and from each other give a conflicted target, with the heads' Cids as adds in ascending
// order and the base as the remove. A delete against an unchanged head stays deleted.
TEST(MergeRefTarget, CountsHeadTermsAgainstTheBase) {
  auto [x, y, z] = ascending_cids("ref");
  auto normal = [](const Cid& c) { return std::optional<RefTarget>(RefTarget::normal(c)); };
  const std::optional<RefTarget> absent;
  struct Case {
    const char* name;
    std::optional<RefTarget> base;
    std::vector<std::optional<RefTarget>> heads;
    std::optional<RefTarget> expected;
  };
  const Case cases[] = {
      {"moved on one side", normal(y), {normal(z), normal(y)}, normal(z)},
      {"moved apart on both sides", normal(y), {normal(z), normal(x)},
       RefTarget::conflicted({x, z}, {y})},
      {"deleted on one side, unchanged on the other", normal(y), {absent, normal(y)}, absent},
      {"deleted on both sides", normal(y), {absent, absent}, absent},
      {"nobody changed it", normal(y), {normal(y), normal(y)}, normal(y)},
      {"moved alike on both sides", normal(y), {normal(z), normal(z)}, normal(z)},
      {"created apart on both sides", absent, {normal(z), normal(x)},
       RefTarget::conflicted({x, z}, {})},
      {"created on one side", absent, {absent, normal(x)}, normal(x)},
      {"three heads, one moved", normal(y), {normal(y), normal(z), normal(y)}, normal(z)},
      {"an old conflict met by its resolution", normal(y),
       {RefTarget::conflicted({z, x}, {y}), normal(z)}, RefTarget::conflicted({x, z}, {y})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const RefTarget*> heads;
    // An absent head target is passed as nullptr, as is an absent base.
    for (const auto& h : c.heads) heads.push_back(h ? &*h : nullptr);
    EXPECT_EQ(merge_ref_target(c.base ? &*c.base : nullptr, heads), c.expected);
  }
}

TEST(MergeViews, FieldByField) {
  auto [x, y, z] = ascending_cids("view");
  auto tombstone = [](const StableId& id, std::string reason) {
    Tombstone t;
    t.node_id = id;
    t.reason = std::move(reason);
    return t;
  };
  StableId n1 = StableId::generate(), n2 = StableId::generate();

  View base;
  base.heads = {y};
  base.refs.emplace("refs/heads/main", RefTarget::normal(y));
  base.refs.emplace("refs/heads/gone", RefTarget::normal(y));
  base.remote_refs["origin"].emplace("main", RefTarget::normal(x));
  base.wc_commit = x;
  base.tombstones.emplace(n1, tombstone(n1, "base"));
  base.extra.emplace("k", Value::text("base"));
  base.extra.emplace("only_base", Value::integer(1));

  View first = base;
  first.heads = {z};
  first.refs.erase("refs/heads/gone");
  first.remote_refs.clear();
  first.wc_commit.reset();
  first.tombstones.emplace(n2, tombstone(n2, "first"));
  first.extra["k"] = Value::text("first");

  View second = base;
  second.heads = {x, y};
  second.refs.at("refs/heads/main") = RefTarget::normal(z);
  second.remote_refs["upstream"].emplace("dev", RefTarget::normal(z));
  second.wc_commit.reset();
  second.tombstones.insert_or_assign(n2, tombstone(n2, "second"));
  second.extra["k"] = Value::text("second");

  // The expectations show the merge rules per field. Heads are united in sorted order. Refs take
  // each side's change, so "gone" is deleted and "main" is moved. For wc_commit, which both heads
  // dropped, the base's value is kept. Tombstone n2 and extra key "k", changed on both sides, take
  // the second head's value.
  View merged = merge_views(base, std::vector<View>{first, second});
  EXPECT_EQ(merged.heads, (std::vector<Cid>{x, y, z}));
  EXPECT_EQ(merged.refs, (View::RefMap{{"refs/heads/main", RefTarget::normal(z)}}));
  EXPECT_EQ(merged.remote_refs, second.remote_refs);  // the first head view has none
  EXPECT_EQ(merged.wc_commit, x);                     // no head view has one
  EXPECT_EQ(merged.tombstones, (std::map<StableId, Tombstone>{{n1, tombstone(n1, "base")},
                                                              {n2, tombstone(n2, "second")}}));
  EXPECT_EQ(merged.extra, (Value::Map{{"k", Value::text("second")},
                                      {"only_base", Value::integer(1)}}));
}

TEST(MergeMaps, UnitesKeysAndRecordsDisagreements) {
  MemoryBlockstore store;
  auto [v1, v2, v3] = ascending_cids("value");
  // A key whose bytes all equal b, so key(1) < key(2) < key(3) < key(4).
  auto key = [](uint8_t b) {
    ProllyKey k;
    k.bytes.fill(b);
    return k;
  };
  Cid m1 = ok(prolly::build_tree(store, {{key(1), v1}, {key(2), v3}, {key(4), v2}}));
  Cid m2 = ok(prolly::build_tree(store, {{key(2), v1}, {key(3), v1}, {key(4), v2}}));
  Cid m3 = ok(prolly::build_tree(store, {{key(2), v2}}));
  Cid empty = ok(prolly::empty_tree(store));
  // merge_maps has no base: it unites the keys of all the maps, and an empty tree contributes
  // nothing. Key 2 holds v3, v1 and v2 in three maps and is expected to be one conflict whose
  // candidates are listed in ascending order; key 4 has the same v2 in both maps where it appears,
  // so it is no conflict.
  MergedMap merged = ok(merge_maps(store, std::vector<Cid>{m1, empty, m2, m3}));
  EXPECT_EQ(entries_of(store, merged.root),
            (std::map<ProllyKey, Cid>{{key(1), v1}, {key(2), v3}, {key(3), v1}, {key(4), v2}}));
  EXPECT_EQ(merged.conflicts, (std::vector<MapConflict>{{key(2), {v1, v2, v3}}}));

  // Merging no maps at all yields the empty tree's root and no conflicts.
  MergedMap none = ok(merge_maps(store, {}));
  EXPECT_EQ(none.root, empty);
  EXPECT_TRUE(none.conflicts.empty());
}

class MergeHistoryTest : public test::RepoTest {
 protected:
  // Bundles a handle's head commit Cid, the commit itself, and the operation's time and id, as the
  // commit-level merge functions take them.
  std::optional<HeadCommit> head_commit_of(const ReadonlyRepo& r) {
    return HeadCommit{*r.head_commit_cid(), *r.head_commit(), r.operation().time, r.op_id()};
  }
};

// n is edited on both sides and `kept` is removed on side a only. The merged commit records the
// node conflict under "_merge_conflicts" in `extra`.
TEST_F(MergeHistoryTest, ConflictingNodeVersionsAreRecorded) {
  Node n = fork_node("Memory", "original");
  Node kept = fork_node("Memory", "kept");
  ReadonlyRepo base = commit_on(repo(), [&](Transaction& tx) {
    ok(tx.add_node(n));
    ok(tx.add_node(kept));
  }, 100);
  Node na = n, nb = n;
  na.summary = "edited on a";
  nb.summary = "edited on b";
  Cid cid_a, cid_b;
  ReadonlyRepo a = commit_on(base, [&](Transaction& tx) {
    cid_a = ok(tx.add_node(na));
    tx.remove_node(kept.id);
  }, 200);
  ReadonlyRepo b = commit_on(base, [&](Transaction& tx) { cid_b = ok(tx.add_node(nb)); }, 300);

  ReadonlyRepo merged = ok(ReadonlyRepo::open(blocks_, heads_));
  const Commit& commit = *merged.head_commit();
  // Edited on both sides: the later write (b, at 300) wins.
  EXPECT_EQ(ok(merged.node_cid(n.id)), cid_b);
  // Removed on one side, untouched on the other: the removal holds.
  EXPECT_EQ(ok(merged.get_node(kept.id)), std::nullopt);

  // Candidates are listed in ascending Cid order, while `sides` follows the order of the two
  // operations' ids.
  const auto [lo, hi] = std::minmax(cid_a, cid_b);
  const bool a_first = a.op_id() < b.op_id();
  Value::Map conflict{
      {"key", Value::bytes(std::string(n.id.str()))},
      {"candidates", Value::list({Value::link(lo), Value::link(hi)})},
      {"chosen", Value::link(cid_b)},
      {"sides", a_first ? Value::list({Value::link(cid_a), Value::link(cid_b)})
                        : Value::list({Value::link(cid_b), Value::link(cid_a)})}};
  Value::Map record{{"node", Value::list({Value::map(conflict)})}};
  EXPECT_EQ(commit.extra, (Value::Map{{"_merge_conflicts", Value::map(record)}}));
}

// Each side adds a node with one embedding under model "m". The merged embedding map is expected
// to hold exactly the keys embedding_key gives for the three nodes' Cids, with no conflict record
// in `extra`.
TEST_F(MergeHistoryTest, EmbeddingsOfEverySideSurviveTheMerge) {
  auto with_vector = [](const Node& node, float x) {
    return [node, x](Transaction& tx) {
      Cid cid = ok(tx.add_node(node));
      Embedding e;
      e.model = "m";
      e.dim = 1;
      e.vector = encode_vector_f32(std::span<const float>(&x, 1));
      tx.add_embedding(cid, "m", e);
    };
  };
  Node shared = fork_node("Memory", "shared"), left = fork_node("Memory", "left"),
       right = fork_node("Memory", "right");
  ReadonlyRepo base = commit_on(repo(), with_vector(shared, 1.0f), 100);
  ReadonlyRepo a = commit_on(base, with_vector(left, 2.0f), 200);
  ReadonlyRepo b = commit_on(base, with_vector(right, 3.0f), 300);

  ReadonlyRepo merged = ok(ReadonlyRepo::open(blocks_, heads_));
  const Commit& commit = *merged.head_commit();
  ASSERT_TRUE(commit.embeddings.has_value());
  std::set<ProllyKey> keys;
  for (const auto& [k, v] : entries_of(*blocks_, *commit.embeddings)) keys.insert(k);
  std::set<ProllyKey> expected;
  for (const Node& n : {shared, left, right})
    expected.insert(embedding_key(*ok(merged.node_cid(n.id))));
  EXPECT_EQ(keys, expected);
  EXPECT_TRUE(commit.extra.empty());
  // The merge commit's index set indexes the merged maps as a full build does.
  EXPECT_EQ(commit.indexes, ok(build_index_set(*blocks_, commit.nodes, commit.edges)));
}

// The base sets refs/heads/topic, which one side deletes and the other leaves alone, so it is gone
// after the merge. The other side adds refs/heads/new and a tombstone, which survive;
// refs/heads/main comes unchanged from the base.
TEST_F(MergeHistoryTest, RefsAndTombstonesMergeAgainstTheForkPoint) {
  Cid elsewhere = Cid::of_block(as_bytes("elsewhere"));
  Cid other = Cid::of_block(as_bytes("other"));
  Node gone = fork_node("Memory", "gone");
  ReadonlyRepo base = commit_on(repo(), [&](Transaction& tx) {
    tx.set_ref("refs/heads/topic", RefTarget::normal(elsewhere));
  }, 100);
  commit_on(base, [&](Transaction& tx) { tx.set_ref("refs/heads/topic", std::nullopt); }, 200);
  commit_on(base, [&](Transaction& tx) {
    tx.set_ref("refs/heads/new", RefTarget::normal(other));
    Tombstone t;
    t.node_id = gone.id;
    t.reason = "forgotten";
    tx.add_tombstone(t);
  }, 300);

  ReadonlyRepo merged = ok(ReadonlyRepo::open(blocks_, heads_));
  EXPECT_EQ(merged.view().refs,
            (View::RefMap{{"refs/heads/main", base.view().refs.at("refs/heads/main")},
                          {"refs/heads/new", RefTarget::normal(other)}}));
  ASSERT_EQ(merged.view().tombstones.count(gone.id), 1u);
  EXPECT_EQ(merged.view().tombstones.at(gone.id).reason, "forgotten");
}

TEST_F(MergeHistoryTest, HeadsWithoutCommitsKeepTheUnionOfHeads) {
  ReadonlyRepo base = commit_on(repo(), adding(fork_node("Memory", "m")), 100);
  // Head operations whose views name no commit (as a foreign writer might leave them).
  std::vector<Cid> ops;
  // Each operation is written by hand with a view whose heads list is empty, a distinct "writer"
  // value in `extra`, and the same time of 7.
  for (const char* name : {"a", "b"}) {
    View v = base.view();
    v.heads.clear();
    v.extra.emplace("writer", Value::text(name));
    auto ve = encode_view(v);
    ASSERT_TRUE(blocks_->put(ve->cid, ve->bytes).has_value());
    Operation op;
    op.parents = {base.op_id()};
    op.view = ve->cid;
    op.description = name;
    op.time = 7;
    auto oe = encode_operation(op);
    ASSERT_TRUE(blocks_->put(oe->cid, oe->bytes).has_value());
    Cid old = base.op_id();
    // Each new operation is registered as a head with the base operation as the head it replaces.
    ASSERT_TRUE(heads_->update(oe->cid, std::span<const Cid>(&old, 1)).has_value());
    ops.push_back(oe->cid);
  }

  ReadonlyRepo merged = ok(ReadonlyRepo::open(blocks_, heads_));
  EXPECT_EQ(merged.view().heads, base.view().heads);  // from the base: no merge commit
  EXPECT_EQ(merged.head_commit_cid(), base.head_commit_cid());
  EXPECT_EQ(merged.operation().parents, sorted(ops));
  // The merge operation is dated one past the latest head time, so 7 gives 8.
  EXPECT_EQ(merged.operation().time, 8u);
  // The two heads disagree on "writer", and the expected value is the one from the head whose
  // operation Cid is larger.
  EXPECT_EQ(merged.view().extra.at("writer"), Value::text(ops[0] < ops[1] ? "b" : "a"));
}

TEST_F(MergeHistoryTest, TheSameHeadsGiveTheSameMergeCommit) {
  ReadonlyRepo base = commit_on(repo(), adding(fork_node("Memory", "m")), 100);
  ReadonlyRepo a = commit_on(base, adding(fork_node("Memory", "a")), 200);
  ReadonlyRepo b = commit_on(base, adding(fork_node("Memory", "b")), 300);
  // `reversed` lists the same two heads in the other order, with an absent head between them; the
  // merge commit must not depend on either difference.
  std::vector<std::optional<HeadCommit>> given{head_commit_of(a), head_commit_of(b)};
  std::vector<std::optional<HeadCommit>> reversed{head_commit_of(b), std::nullopt,
                                                  head_commit_of(a)};
  auto first = ok(write_merge_commit(*blocks_, given, ok(unite_heads(*blocks_, given))));
  auto second = ok(write_merge_commit(*blocks_, reversed, ok(unite_heads(*blocks_, reversed))));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first, second);
  // The merge against the common history does not depend on the order either, and
  // here (adds only) keeps the same maps as the union.
  AncestorIndex ancestors(*blocks_);
  auto folded = ok(merge_head_maps(*blocks_, ancestors, given));
  auto folded_reversed = ok(merge_head_maps(*blocks_, ancestors, reversed));
  ASSERT_TRUE(folded && folded_reversed);
  EXPECT_EQ(folded->nodes, folded_reversed->nodes);
  EXPECT_EQ(ok(write_merge_commit(*blocks_, given, *folded)), first);
  EXPECT_EQ(ok(ReadonlyRepo::open(blocks_, heads_)).head_commit_cid(), first);
  std::vector<std::optional<HeadCommit>> none(2);
  // With no commit in any head there is nothing to merge, and no commit is written.
  EXPECT_EQ(ok(write_merge_commit(*blocks_, none, MergedTrees{})), std::nullopt);
}

// Every head here holds identical empty maps, so the merge commit can reuse an existing index set:
// the first head in list order that has one, skipping absent heads. Only when no head has one is a
// full build expected, the same as build_index_set on empty maps.
TEST(MergeCommits, IdenticalRootsReuseTheFirstHeadsIndexSet) {
  MemoryBlockstore store;
  Cid empty = ok(prolly::empty_tree(store));
  Cid built = ok(build_index_set(store, empty, empty));
  auto [lo, hi, unused] = ascending_cids("commit");
  auto [i1, i2, i3] = ascending_cids("indexes");
  auto head = [&](const Cid& cid, std::optional<Cid> indexes) {
    Commit c;
    c.nodes = c.edges = c.schema = empty;
    c.indexes = indexes;
    c.author = "tester";
    // HeadCommit is given only the commit's Cid and the commit, so its other fields keep their
    // defaults.
    return std::optional<HeadCommit>(HeadCommit{cid, c});
  };
  struct Case {
    const char* name;
    std::vector<std::optional<HeadCommit>> heads;
    Cid expected;
  };
  const Case cases[] = {
      {"first in head order, not in Cid order", {head(hi, i1), head(lo, i2)}, i1},
      {"the first with an index set", {head(hi, std::nullopt), head(lo, i2)}, i2},
      {"absent heads are skipped", {std::nullopt, head(lo, i3)}, i3},
      {"none has one: a full build", {head(hi, std::nullopt), head(lo, std::nullopt)}, built},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cid = ok(write_merge_commit(store, c.heads, ok(unite_heads(store, c.heads))));
    ASSERT_TRUE(cid.has_value());
    Commit merged = ok(load_commit(store, *cid));
    EXPECT_EQ(merged.indexes, c.expected);
    EXPECT_TRUE(merged.extra.empty());
    EXPECT_EQ(merged.nodes, empty);
  }
}

}  // namespace
}  // namespace vesk
