// The dense index's persisted copy in a repository file: a reopened file scans the copy
// instead of rebuilding, a commit writes only what changed (segments and origin runs),
// and a stale, short, damaged or missing copy is ignored and rebuilt with the same hits
// as a fresh build (a damaged origin list when the next derivation reads it).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <tuple>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "file_stores.h"
#include "numbered_fixture.h"
#include "vesk/codec/hash.h"
#include "vesk/repo/readonly_repo.h"
#include "vesk/repo/transaction.h"
#include "vesk/retrieve/vector_cache.h"
#include "vesk/retrieve/vector_fsck.h"
#include "vesk/store/derived_store.h"
#include "temp_dir.h"

namespace vesk {
namespace {

using test::f32_embedding;

constexpr size_t kNodes = 3000;  // about three segments of the default layout
constexpr uint32_t kDim = 8;

struct Open {
  FileStores stores;
  std::unique_ptr<ReadonlyRepo> repo;
  std::shared_ptr<VectorIndexCache> vectors = std::make_shared<VectorIndexCache>();
  DerivedStore& derived() { return *stores.blockstore->derived_store(); }
  VectorIndexCache& cache() { return *vectors; }
};

Open open_repo(const std::filesystem::path& path) {
  Open o;
  auto stores = open_file_stores(path);
  EXPECT_TRUE(stores.has_value()) << stores.error().text();
  o.stores = std::move(*stores);
  auto repo = ReadonlyRepo::open(o.stores.blockstore, o.stores.op_heads);
  if (!repo) repo = ReadonlyRepo::init(o.stores.blockstore, o.stores.op_heads);
  EXPECT_TRUE(repo.has_value()) << repo.error().text();
  o.repo = std::make_unique<ReadonlyRepo>(std::move(*repo));
  return o;
}

std::vector<float> random_vector(std::mt19937& rng) {
  std::normal_distribution<float> d;
  std::vector<float> v(kDim);
  for (auto& x : v) x = d(rng);
  return v;
}

// Commits `count` nodes with an embedding each.
void commit_nodes(Open& o, size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  Transaction tx(*o.repo);
  for (size_t i = 0; i < count; ++i) {
    Node n;
    // Ids from the seed: the segment boundaries (a hash of the ids) are the same on
    // every run.
    for (auto& b : n.id.bytes) b = uint8_t(rng());
    n.ntype = "Doc";
    auto cid = tx.add_node(n);
    ASSERT_TRUE(cid.has_value());
    tx.add_embedding(*cid, "m", f32_embedding("m", random_vector(rng)));
  }
  CommitOptions opts;
  opts.author = "a";
  opts.message = "m";
  auto next = std::move(tx).commit(opts);
  ASSERT_TRUE(next.has_value()) << next.error().text();
  *o.repo = std::move(*next);
}

std::vector<float> query() {
  std::mt19937 rng(99);
  return random_vector(rng);
}

// The hits through the repository's cache (and so its persisted copy).
std::vector<LaneHit> cached_hits(Open& o) {
  auto hits = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                o.repo->head_commit().get(), "m", query(), 50);
  EXPECT_TRUE(hits.has_value()) << hits.error().text();
  return hits ? *hits : std::vector<LaneHit>{};
}

// The hits of an index built from the blocks alone.
std::vector<LaneHit> fresh_hits(Open& o) {
  auto index = build_vector_index(*o.stores.blockstore, o.repo->head_commit().get(), "m");
  EXPECT_TRUE(index.has_value());
  auto hits = vector_search(*index, query(), 50);
  EXPECT_TRUE(hits.has_value());
  return *hits;
}

void expect_same_hits(const std::vector<LaneHit>& got, const std::vector<LaneHit>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << i;
    EXPECT_EQ(std::bit_cast<uint32_t>(got[i].score), std::bit_cast<uint32_t>(want[i].score)) << i;
  }
}

std::map<std::string, std::string> records(DerivedStore& store) {
  std::map<std::string, std::string> out;
  Status read = store.read([&](const DerivedReader& r) {
    return r.for_each([&](ByteView k, ByteView v) {
      out.emplace(std::string(as_chars(k)), std::string(as_chars(v)));
      return true;
    });
  });
  EXPECT_TRUE(read.has_value());
  return out;
}

size_t count_prefix(const std::map<std::string, std::string>& recs, const std::string& prefix) {
  size_t n = 0;
  for (const auto& [k, v] : recs) n += k.starts_with(prefix);
  return n;
}

// Replaces the first record whose key starts with `prefix` by `change(value)`, or
// removes it when `change` gives nothing.
void tamper(DerivedStore& store, const std::string& prefix,
            const std::function<std::optional<std::string>(std::string)>& change) {
  for (const auto& [key, value] : records(store)) {
    if (!key.starts_with(prefix)) continue;
    std::vector<std::pair<std::string, Bytes>> put;
    if (auto changed = change(value)) put.emplace_back(key, Bytes(std::move(*changed)));
    std::vector<std::string> erase{key};
    ASSERT_TRUE(store.update(put, erase).has_value());
    return;
  }
  FAIL() << "no record " << prefix;
}

std::string flip(std::string v, size_t at) {
  v[at] = char(v[at] ^ 0x10);
  return v;
}

// A byte of the first row in a segment record's value: past the 48-byte header and the
// rows' 16-byte ids.
size_t first_row(const std::string& segment) {
  const uint32_t rows = uint8_t(segment[12]) | uint32_t(uint8_t(segment[13])) << 8;
  return 48 + size_t(rows) * 16 + 1;
}

class DenseCopy : public ::testing::Test {
 protected:
  // A file with kNodes embedded nodes whose index was persisted by a first retrieval.
  void SetUp() override {
    Open o = open_repo(path_);
    commit_nodes(o, kNodes, 1);
    want_ = fresh_hits(o);
    expect_same_hits(cached_hits(o), want_);
    EXPECT_EQ(o.cache().full_builds(), 1u);
    EXPECT_EQ(count_prefix(records(o.derived()), "vman1"), 1u);
  }
  testing::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "repo.vesk";
  std::vector<LaneHit> want_;
};

TEST_F(DenseCopy, AReopenedFileScansTheCopyWithTheSameHits) {
  Open o = open_repo(path_);
  expect_same_hits(cached_hits(o), want_);
  EXPECT_EQ(o.cache().loads(), 1u);
  EXPECT_EQ(o.cache().full_builds(), 0u);
  auto index = o.cache().find(vector_cache_key(*o.repo->head_commit(), "m"));
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->reads_in_place());
  expect_same_hits(cached_hits(o), want_);  // warm: the same records, now verified
}

TEST_F(DenseCopy, ACommitWritesOnlyTheChangedSegmentsAndDropsTheOldManifest) {
  Open o = open_repo(path_);
  expect_same_hits(cached_hits(o), want_);
  const auto before = records(o.derived());
  commit_nodes(o, 1, 2);
  expect_same_hits(cached_hits(o), fresh_hits(o));
  EXPECT_EQ(o.cache().derivations(), 1u);
  EXPECT_EQ(o.cache().full_builds(), 0u);
  const auto after = records(o.derived());
  size_t new_segments = 0, kept_segments = 0;
  for (const auto& [k, v] : after) {
    if (!k.starts_with("vseg1")) continue;
    (before.contains(k) ? kept_segments : new_segments) += 1;
  }
  EXPECT_GE(kept_segments, 1u);
  EXPECT_LE(new_segments, 2u);  // the changed segment, or the two it split into
  EXPECT_EQ(count_prefix(after, "vman1"), 1u);
  // The next process finds the new head's copy.
  o = Open{};
  Open again = open_repo(path_);
  cached_hits(again);
  EXPECT_EQ(again.cache().loads(), 1u);
}

// The node version of each hit, as a read-in-place copy gives it, checked against the
// node map.
void expect_versions_of_node_map(Open& o) {
  std::vector<std::optional<Cid>> versions;
  auto hits = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                o.repo->head_commit().get(), "m", query(), 50, nullptr,
                                std::nullopt, &versions);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(versions.size(), hits->size());
  for (size_t i = 0; i < hits->size(); ++i) {
    auto want = o.repo->node_cid((*hits)[i].id);
    ASSERT_TRUE(want.has_value() && want->has_value());
    EXPECT_EQ(versions[i], **want) << i;
  }
}

TEST_F(DenseCopy, HitsKnowTheirNodeVersionsInANewProcessAndAfterAnUpdate) {
  {
    Open o = open_repo(path_);
    expect_versions_of_node_map(o);  // the copy, read in place
    EXPECT_EQ(o.cache().loads(), 1u);
    // New versions of the best hits with their (unit) rows attached again: the rows stay
    // (nearly) equal, the node versions move.
    auto built = build_vector_index(*o.stores.blockstore, o.repo->head_commit().get(), "m");
    ASSERT_TRUE(built.has_value());
    Transaction tx(*o.repo);
    for (const auto& hit : std::vector(want_.begin(), want_.begin() + 5)) {
      auto node = o.repo->get_node(hit.id);
      ASSERT_TRUE(node.has_value() && node->has_value());
      (*node)->summary = "updated";
      auto cid = tx.add_node(**node);
      ASSERT_TRUE(cid.has_value());
      const auto row = std::lower_bound(built->ids.begin(), built->ids.end(), hit.id);
      tx.add_embedding(*cid, "m", f32_embedding("m", built->row(size_t(row - built->ids.begin()))));
    }
    CommitOptions opts;
    opts.author = "a";
    opts.message = "update";
    auto next = std::move(tx).commit(opts);
    ASSERT_TRUE(next.has_value());
    *o.repo = std::move(*next);
    expect_versions_of_node_map(o);  // derived and written
    EXPECT_EQ(o.cache().derivations(), 1u);
    expect_same_hits(cached_hits(o), fresh_hits(o));
  }
  Open again = open_repo(path_);
  expect_versions_of_node_map(again);
  EXPECT_EQ(again.cache().loads(), 1u);
}

// The old head's manifest planted under the key of a newer head's index: a copy that
// claims to be another index's is stale and must not be used.
void plant_stale_manifest(Open& o, std::vector<LaneHit>& want) {
  const auto old = records(o.derived());
  std::string old_key, old_value;
  for (const auto& [k, v] : old)
    if (k.starts_with("vman1")) std::tie(old_key, old_value) = std::pair(k, v);
  commit_nodes(o, 1, 3);
  want = fresh_hits(o);
  cached_hits(o);  // writes the new head's copy (and drops the old manifest)
  std::string new_key;
  for (const auto& [k, v] : records(o.derived()))
    if (k.starts_with("vman1") && k != old_key) new_key = k;
  ASSERT_FALSE(new_key.empty());
  std::vector<std::pair<std::string, Bytes>> put{{new_key, Bytes(old_value)}};
  std::vector<std::string> erase{new_key};
  ASSERT_TRUE(o.derived().update(put, erase).has_value());
}

// The value of a segment the last commit replaced, planted under the key of the segment
// that replaced it: the same rows and size, other vectors. A valid record, but not of
// the content its key names.
void plant_stale_segment(Open& o, std::vector<LaneHit>& want) {
  cached_hits(o);
  const auto old = records(o.derived());
  auto node = o.repo->get_node(want.front().id);
  ASSERT_TRUE(node.has_value() && node->has_value());
  (*node)->summary = "a new vector";
  Transaction tx(*o.repo);
  auto cid = tx.add_node(**node);
  ASSERT_TRUE(cid.has_value());
  std::mt19937 rng(77);
  tx.add_embedding(*cid, "m", f32_embedding("m", random_vector(rng)));
  CommitOptions opts;
  opts.author = "a";
  opts.message = "new vector";
  auto next = std::move(tx).commit(opts);
  ASSERT_TRUE(next.has_value());
  *o.repo = std::move(*next);
  want = fresh_hits(o);
  cached_hits(o);  // writes the new copy and removes the replaced segment
  const auto now = records(o.derived());
  std::string replaced, key;
  for (const auto& [k, v] : old)
    if (k.starts_with("vseg1") && !now.contains(k)) replaced = v;
  for (const auto& [k, v] : now)
    if (k.starts_with("vseg1") && !old.contains(k)) key = k;
  ASSERT_FALSE(replaced.empty());
  ASSERT_FALSE(key.empty());
  ASSERT_EQ(replaced.size(), now.at(key).size());
  std::vector<std::pair<std::string, Bytes>> put{{key, Bytes(replaced)}};
  std::vector<std::string> erase{key};
  ASSERT_TRUE(o.derived().update(put, erase).has_value());
}

TEST_F(DenseCopy, AStaleMissingShortOrDamagedCopyIsIgnoredAndRebuilt) {
  using Change = std::function<std::optional<std::string>(std::string)>;
  auto damage = [](const char* prefix, Change change) {
    return [prefix, change](Open& o, std::vector<LaneHit>&) { tamper(o.derived(), prefix, change); };
  };
  struct Case {
    const char* name;
    std::function<void(Open&, std::vector<LaneHit>&)> apply;
  };
  const std::vector<Case> cases = {
      {"segment removed", damage("vseg1", [](std::string) { return std::optional<std::string>(); })},
      {"segment cut short", damage("vseg1", [](std::string v) { return std::optional(v.substr(0, v.size() - 4)); })},
      {"segment header", damage("vseg1", [](std::string v) { return std::optional(flip(v, 8)); })},
      {"segment ids", damage("vseg1", [](std::string v) { return std::optional(flip(v, 56)); })},
      {"segment rows", damage("vseg1", [](std::string v) { return std::optional(flip(v, first_row(v))); })},
      {"segment node versions",
       damage("vseg1", [](std::string v) { return std::optional(flip(v, v.size() - 1)); })},
      {"manifest damaged", damage("vman1", [](std::string v) { return std::optional(flip(v, 60)); })},
      {"manifest cut short", damage("vman1", [](std::string v) { return std::optional(v.substr(0, 50)); })},
      {"everything dropped", [](Open& o, std::vector<LaneHit>&) { ASSERT_TRUE(o.derived().clear().has_value()); }},
      {"stale manifest", plant_stale_manifest},
      {"segment of other content under a segment's key", plant_stale_segment},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Open o = open_repo(path_);
      c.apply(o, want_);
    }
    {
      Open o = open_repo(path_);
      expect_same_hits(cached_hits(o), want_);
      expect_same_hits(cached_hits(o), want_);
      EXPECT_EQ(o.cache().full_builds(), 1u);
    }
    // The rebuilt copy is whole again: the next process loads it.
    Open o = open_repo(path_);
    expect_same_hits(cached_hits(o), want_);
    EXPECT_EQ(o.cache().loads(), 1u);
    EXPECT_EQ(o.cache().full_builds(), 0u);
  }
}

TEST_F(DenseCopy, ADamagedOriginListIsFoundByTheNextDerivationAndWrittenAgain) {
  // A retrieval does not read the origin list; the derivation after the next commit
  // does, finds the damage, builds afresh and writes the records again.
  using Change = std::function<std::optional<std::string>(std::string)>;
  const std::vector<std::pair<const char*, Change>> cases = {
      {"origin removed", [](std::string) { return std::optional<std::string>(); }},
      {"origin cut short", [](std::string v) { return std::optional(v.substr(0, v.size() / 2)); }},
      {"origin damaged", [](std::string v) { return std::optional(flip(v, v.size() - 3)); }},
  };
  uint32_t seed = 10;
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    {
      Open o = open_repo(path_);
      tamper(o.derived(), "vorg1", change);
    }
    {
      Open o = open_repo(path_);
      expect_same_hits(cached_hits(o), want_);
      EXPECT_EQ(o.cache().loads(), 1u);
      commit_nodes(o, 1, seed++);
      want_ = fresh_hits(o);
      expect_same_hits(cached_hits(o), want_);
      EXPECT_EQ(o.cache().derivations(), 0u);
      EXPECT_EQ(o.cache().full_builds(), 1u);
    }
    // Whole again: the next process derives from the copy's origin list.
    Open o = open_repo(path_);
    expect_same_hits(cached_hits(o), want_);
    commit_nodes(o, 1, seed++);
    want_ = fresh_hits(o);
    expect_same_hits(cached_hits(o), want_);
    EXPECT_EQ(o.cache().derivations(), 1u);
    EXPECT_EQ(o.cache().full_builds(), 0u);
  }
}

TEST(DenseCopyOrigin, ACommitWritesOnlyTheOriginRunsItChanges) {
  // Enough nodes for several origin runs (about 4096 entries each).
  testing::TempDir dir;
  const auto path = dir.path() / "repo.vesk";
  std::map<std::string, std::string> before, after;
  {
    Open o = open_repo(path);
    commit_nodes(o, 20000, 5);
    cached_hits(o);
    before = records(o.derived());
    ASSERT_GE(count_prefix(before, "vorg1"), 3u);
    commit_nodes(o, 1, 6);
    expect_same_hits(cached_hits(o), fresh_hits(o));
    EXPECT_EQ(o.cache().derivations(), 1u);
    after = records(o.derived());
  }
  size_t kept = 0, written = 0, written_bytes = 0, all_bytes = 0, largest = 0;
  for (const auto& [k, v] : after) {
    if (!k.starts_with("vorg1")) continue;
    (before.contains(k) ? kept : written) += 1;
    if (!before.contains(k)) written_bytes += v.size();
    all_bytes += v.size();
    largest = std::max(largest, v.size());
  }
  EXPECT_LE(written, 2u);  // the run the new entry went into, or the two it split into
  EXPECT_GE(kept + 2, count_prefix(before, "vorg1"));
  // The runs split the list (about 4096 entries each), not a few entries and the rest:
  // what one new entry writes again is a small part of it.
  EXPECT_LT(largest * 2, all_bytes);
  EXPECT_LT(written_bytes * 2, all_bytes);
  // The kept runs are the right ones: the next process derives from them exactly.
  Open o = open_repo(path);
  cached_hits(o);
  EXPECT_EQ(o.cache().loads(), 1u);
  commit_nodes(o, 1, 7);
  expect_same_hits(cached_hits(o), fresh_hits(o));
  EXPECT_EQ(o.cache().derivations(), 1u);
  EXPECT_EQ(o.cache().full_builds(), 0u);
}

TEST_F(DenseCopy, TheCheckFindsEveryDamageAndDroppingLeavesNothing) {
  Open o = open_repo(path_);
  auto clean = check_dense_copies(o.derived());
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(clean->ok()) << clean->problems.front();
  EXPECT_EQ(clean->manifests, 1u);
  EXPECT_EQ(clean->unused, 0u);
  EXPECT_EQ(clean->records, records(o.derived()).size());
  // Where a byte is flipped in the first record of the kind: a position from the end, or
  // for a segment the first row.
  struct Case {
    const char* prefix;
    size_t at_from_end;  // 0: the segment's first row
    const char* message;
  };
  for (const Case& c : {Case{"vseg1", 0, "segment rows"}, Case{"vseg1", 1, "segment node versions"},
                        Case{"vorg1", 3, "origin sum"}, Case{"vman1", 9, "manifest sum"}}) {
    SCOPED_TRACE(std::string(c.prefix) + " " + c.message);
    Open again = std::move(o);
    tamper(again.derived(), c.prefix, [&](std::string v) {
      return std::optional(flip(v, c.at_from_end ? v.size() - c.at_from_end : first_row(v)));
    });
    auto report = check_dense_copies(again.derived());
    ASSERT_TRUE(report.has_value());
    ASSERT_EQ(report->problems.size(), 1u);
    EXPECT_NE(report->problems[0].find(c.message), std::string::npos) << report->problems[0];
    ASSERT_TRUE(again.derived().clear().has_value());
    auto dropped = check_dense_copies(again.derived());
    ASSERT_TRUE(dropped.has_value());
    EXPECT_EQ(dropped->records, 0u);
    cached_hits(again);  // written afresh for the next case
    again.cache().erase(vector_cache_key(*again.repo->head_commit(), "m"));
    o = std::move(again);
  }
}

TEST_F(DenseCopy, TheCheckFindsARecordOfOtherContentUnderAKey) {
  Open o = open_repo(path_);
  plant_stale_segment(o, want_);
  auto report = check_dense_copies(o.derived());
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->problems.size(), 1u);
  EXPECT_NE(report->problems[0].find("does not hash to its key"), std::string::npos)
      << report->problems[0];
}

TEST(DenseCopyModels, ReplacingOneModelsCopyKeepsTheRecordsAnotherCopyLists) {
  // Two models over the same nodes: their copies list the same origin runs (the list
  // of a commit's nodes does not depend on the model).
  testing::TempDir dir;
  const auto path = dir.path() / "repo.vesk";
  auto commit_both = [](Open& o, size_t count, uint32_t seed) {
    std::mt19937 rng(seed);
    Transaction tx(*o.repo);
    for (size_t i = 0; i < count; ++i) {
      Node n;
      for (auto& b : n.id.bytes) b = uint8_t(rng());
      n.ntype = "Doc";
      auto cid = tx.add_node(n);
      ASSERT_TRUE(cid.has_value());
      tx.add_embedding(*cid, "m", f32_embedding("m", random_vector(rng)));
      tx.add_embedding(*cid, "n", f32_embedding("n", random_vector(rng)));
    }
    CommitOptions opts;
    opts.author = "a";
    opts.message = "m";
    auto next = std::move(tx).commit(opts);
    ASSERT_TRUE(next.has_value());
    *o.repo = std::move(*next);
  };
  auto hits_of = [](Open& o, const char* model) {
    auto hits = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                                  o.repo->head_commit().get(), model, query(), 10);
    EXPECT_TRUE(hits.has_value());
  };
  {
    Open o = open_repo(path);
    commit_both(o, 9000, 21);
    hits_of(o, "m");
    hits_of(o, "n");
    for (uint32_t round = 0; round < 3; ++round) {
      commit_both(o, 1, 30 + round);
      hits_of(o, "m");  // replaces m's copy only
      auto report = check_dense_copies(o.derived());
      ASSERT_TRUE(report.has_value());
      EXPECT_TRUE(report->ok()) << report->problems.front();
      hits_of(o, "n");
    }
  }
  Open o = open_repo(path);
  hits_of(o, "n");
  EXPECT_EQ(o.cache().loads(), 1u);
}

// Every row's hit, through the cache (k past the row count), against a fresh build.
void expect_whole_index_of_a_fresh_build(Open& o) {
  auto got = vector_search_for(o.vectors.get(), *o.stores.blockstore,
                               o.repo->head_commit().get(), "m", query(), 100000);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  VectorIndexOrigin origin;
  auto built =
      build_vector_index(*o.stores.blockstore, o.repo->head_commit().get(), "m", &origin);
  ASSERT_TRUE(built.has_value());
  auto want = vector_search(*built, query(), 100000);
  ASSERT_TRUE(want.has_value());
  ASSERT_EQ(got->size(), built->rows());
  expect_same_hits(*got, *want);
  // What the next derivation starts from, when the index was made here (a loaded copy
  // reads its list when asked).
  auto base = o.cache().derivation_base("m");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->origin->dim_source, origin.dim_source);
  if (base->origin->embedding_keys) {
    EXPECT_EQ(*base->origin->embedding_keys, *origin.embedding_keys);
  }
}

// The derived table holds one copy, whole, and nothing no copy lists.
void expect_one_clean_copy(Open& o) {
  auto report = check_dense_copies(o.derived());
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->ok()) << report->problems.front();
  EXPECT_EQ(report->manifests, 1u);
  EXPECT_EQ(report->unused, 0u);
  EXPECT_EQ(report->unused_bytes, 0u);
}

TEST_F(DenseCopy, AProcessThatCommitsFirstDerivesFromTheNearestAncestorsCopy) {
  // Processes in turn: open, commit, retrieve (nothing in memory before the commit). The
  // copy of the head the last one left is `back` commits behind the new head.
  struct Case {
    const char* name;
    int back;      // commits made before the retrieval
    int rounds;    // processes in turn
    bool derived;  // from the copy (else built: none within reach, the old one kept)
  };
  const std::vector<Case> cases = {
      {"the parent's copy", 1, 1, true},
      {"the grandparent's copy", 2, 1, true},
      {"three processes in turn", 1, 3, true},
      {"an ancestor past the search", int(kAncestorsSearched) + 1, 1, false},
  };
  uint32_t seed = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t bytes_of_one_copy = 0;
    {
      Open o = open_repo(path_);
      auto report = check_dense_copies(o.derived());
      ASSERT_TRUE(report.has_value());
      bytes_of_one_copy = report->bytes;
    }
    for (int round = 0; round < c.rounds; ++round) {
      Open o = open_repo(path_);
      for (int i = 0; i < c.back; ++i) commit_nodes(o, 1, seed++);
      expect_whole_index_of_a_fresh_build(o);
      EXPECT_EQ(o.cache().derivations(), c.derived ? 1u : 0u);
      EXPECT_EQ(o.cache().full_builds(), c.derived ? 0u : 1u);
      EXPECT_EQ(o.cache().loads(), 0u);
      if (!c.derived) {
        ASSERT_TRUE(o.derived().clear().has_value());  // the next case starts from one copy
        cached_hits(o);
        continue;
      }
      // The ancestor's copy was replaced: one copy, of about the same size.
      expect_one_clean_copy(o);
      auto report = check_dense_copies(o.derived());
      ASSERT_TRUE(report.has_value());
      EXPECT_LT(report->bytes, bytes_of_one_copy + bytes_of_one_copy / 10);
    }
    // The next process finds the new head's copy itself.
    Open o = open_repo(path_);
    expect_whole_index_of_a_fresh_build(o);
    EXPECT_EQ(o.cache().loads(), 1u);
  }
}

TEST_F(DenseCopy, ADamagedAncestorCopyIsReplacedByABuild) {
  // The build shares records with the damaged copy by key: a damaged one is replaced,
  // never scanned as the new copy's.
  using Change = std::function<std::optional<std::string>(std::string)>;
  struct Case {
    const char* name;
    const char* prefix;
    Change change;
  };
  const std::vector<Case> cases = {
      {"segment rows", "vseg1", [](std::string v) { return std::optional(flip(v, first_row(v))); }},
      {"segment node versions", "vseg1",
       [](std::string v) { return std::optional(flip(v, v.size() - 1)); }},
      {"segment removed", "vseg1", [](std::string) { return std::optional<std::string>(); }},
      {"manifest damaged", "vman1", [](std::string v) { return std::optional(flip(v, 60)); }},
  };
  uint32_t seed = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Open o = open_repo(path_);
      tamper(o.derived(), c.prefix, c.change);
    }
    Open o = open_repo(path_);
    commit_nodes(o, 1, seed++);
    expect_whole_index_of_a_fresh_build(o);
    expect_versions_of_node_map(o);
    EXPECT_EQ(o.cache().derivations(), 0u);
    EXPECT_EQ(o.cache().full_builds(), 1u);
    expect_one_clean_copy(o);
  }
}

TEST_F(DenseCopy, ADamagedAncestorOriginListMakesABuildThatReplacesIt) {
  uint32_t seed = 70;
  {
    Open o = open_repo(path_);
    tamper(o.derived(), "vorg1", [](std::string v) { return std::optional(flip(v, v.size() - 3)); });
  }
  {
    Open o = open_repo(path_);
    commit_nodes(o, 1, seed++);
    expect_whole_index_of_a_fresh_build(o);
    EXPECT_EQ(o.cache().derivations(), 0u);
    EXPECT_EQ(o.cache().full_builds(), 1u);
    expect_one_clean_copy(o);
  }
  Open o = open_repo(path_);
  commit_nodes(o, 1, seed++);
  expect_whole_index_of_a_fresh_build(o);
  EXPECT_EQ(o.cache().derivations(), 1u);
}

// The key a segment ("vseg1") or origin ("vorg1") record of `value` is stored under: the
// prefix and the BLAKE3 digest of the value.
std::string record_key(const char* prefix, const std::string& value) {
  const Digest32 d = blake3_256(as_bytes(value));
  return prefix + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

TEST_F(DenseCopy, RecordsNoCopyListsAreReportedThenRemovedByTheNextWrite) {
  // A segment and an origin record that no manifest lists (as a copy replaced by a
  // release without the sweep leaves them).
  const std::string segment = "a segment nobody lists";
  const std::string origin = "an origin run nobody lists";
  {
    Open o = open_repo(path_);
    std::vector<std::pair<std::string, Bytes>> put{
        {record_key("vseg1", segment), Bytes(segment)},
        {record_key("vorg1", origin), Bytes(origin)}};
    ASSERT_TRUE(o.derived().update(put, {}).has_value());
    auto report = check_dense_copies(o.derived());
    ASSERT_TRUE(report.has_value());
    EXPECT_TRUE(report->ok());
    EXPECT_EQ(report->unused, 2u);
    EXPECT_EQ(report->unused_bytes, segment.size() + origin.size());
  }
  Open o = open_repo(path_);
  commit_nodes(o, 1, 80);
  expect_whole_index_of_a_fresh_build(o);
  expect_one_clean_copy(o);
}

TEST_F(DenseCopy, ABuildAfterADeclinedDerivationReplacesTheBasesCopy) {
  Open o = open_repo(path_);
  expect_same_hits(cached_hits(o), want_);  // the cache now holds the copy's index
  commit_nodes(o, kNodes / 2, 3);  // too large a change to derive
  expect_same_hits(cached_hits(o), fresh_hits(o));
  EXPECT_EQ(o.cache().derivations(), 0u);
  EXPECT_EQ(o.cache().full_builds(), 1u);
  EXPECT_EQ(count_prefix(records(o.derived()), "vman1"), 1u);
}

// A background cache (what a Python Repo uses): the copy follows the retrieval that made
// the index, and a commit's index is made before anyone asks.
TEST_F(DenseCopy, ABackgroundCacheWritesTheCopyAfterTheRetrievalAndPreparesCommits) {
  Open o = open_repo(path_);
  o.vectors = std::make_shared<VectorIndexCache>(kSegmentBits, /*background=*/true);
  for (uint32_t seed = 2; seed < 6; ++seed) {
    // A commit and a retrieval right after it, before the copy of the previous index is
    // written: the derivation's base may still be in memory only.
    commit_nodes(o, 1, seed);
    if (seed % 2 == 0) {
      o.cache().prepare(o.stores.blockstore, o.repo->head_commit(), {});
    }
    expect_same_hits(cached_hits(o), fresh_hits(o));
  }
  o.cache().wait_idle();
  EXPECT_EQ(o.cache().full_builds(), 0u);  // the setup's copy, then derivations only
  // Every copy a later one replaced is gone, whatever order the writes came in.
  EXPECT_EQ(count_prefix(records(o.derived()), "vman1"), 1u);
  auto index = o.cache().find(vector_cache_key(*o.repo->head_commit(), "m"));
  ASSERT_NE(index, nullptr);
  EXPECT_TRUE(index->reads_in_place());
  expect_same_hits(cached_hits(o), fresh_hits(o));
  // The next process finds the head's copy.
  index.reset();  // it reads from the file
  o = Open{};
  Open again = open_repo(path_);
  expect_same_hits(cached_hits(again), fresh_hits(again));
  EXPECT_EQ(again.cache().loads(), 1u);
}

// The approximate index of a repository file is stored beside the dense copy: the next
// process starts from it instead of building the graph, brings it to a later head by the
// rows that changed, and ignores a damaged one (it builds afresh).
TEST_F(DenseCopy, TheApproximateIndexIsStoredAndTheNextProcessStartsFromIt) {
  auto open_ann = [&] {
    Open o = open_repo(path_);
    o.vectors = std::make_shared<VectorIndexCache>(kSegmentBits, /*background=*/true);
    o.cache().set_ann_threshold(1000);
    return o;
  };
  auto search_and_wait = [](Open& o) {
    (void)cached_hits(o);  // a search asks for the approximate index
    o.cache().wait_idle();
    return o.cache().ann_synced_to(vector_cache_key(*o.repo->head_commit(), "m"));
  };
  {
    Open o = open_ann();
    EXPECT_TRUE(search_and_wait(o));
    EXPECT_EQ(o.cache().ann_builds(), 1u);
    EXPECT_EQ(count_prefix(records(o.derived()), "vann1"), 1u);
    EXPECT_EQ(count_prefix(records(o.derived()), "vang1"), 1u);
  }
  {
    Open o = open_ann();
    EXPECT_TRUE(search_and_wait(o));
    EXPECT_EQ(o.cache().ann_builds(), 0u);  // restored as stored
    commit_nodes(o, 40, 7);  // over a hundredth of the rows: stored again
    o.cache().prepare(o.stores.blockstore, o.repo->head_commit(), {});
    o.cache().wait_idle();
    EXPECT_EQ(o.cache().ann_builds(), 0u);
    EXPECT_EQ(o.cache().ann_updates(), 1u);
    EXPECT_TRUE(o.cache().ann_synced_to(vector_cache_key(*o.repo->head_commit(), "m")));
    EXPECT_EQ(count_prefix(records(o.derived()), "vann1"), 1u);
    auto report = check_dense_copies(o.derived());
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->unused, 0u);
    EXPECT_TRUE(report->problems.empty());
  }
  {
    Open o = open_ann();
    EXPECT_TRUE(search_and_wait(o));
    EXPECT_EQ(o.cache().ann_builds() + o.cache().ann_updates(), 0u);  // at the head already
    // A damaged graph record is ignored: the next process builds afresh.
    tamper(o.derived(), "vang1", [](std::string v) {
      v[v.size() / 2] ^= 1;
      return v;
    });
  }
  Open o = open_ann();
  EXPECT_TRUE(search_and_wait(o));
  EXPECT_EQ(o.cache().ann_builds(), 1u);
  std::set<StableId> want;
  for (const auto& h : fresh_hits(o)) want.insert(h.id);
  size_t found = 0;
  for (const auto& h : cached_hits(o)) found += want.count(h.id);
  EXPECT_GE(found, 45u);  // of 50: the graph's answer, close to the exact one
}

TEST(DerivedTable, UpdateErasesFirstKeepsPresentKeysAndClearEmptiesIt) {
  testing::TempDir dir;
  auto path = dir.path() / "repo.vesk";
  Open o = open_repo(path);
  EXPECT_TRUE(records(o.derived()).empty());
  commit_nodes(o, 10, 4);
  const auto blocks_before = o.stores.blockstore->durable_commits();
  std::vector<std::pair<std::string, Bytes>> put{{"k1", Bytes(std::string("v1"))},
                                                 {"k2", Bytes(std::string("v2"))}};
  ASSERT_TRUE(o.derived().update(put, {}).has_value());
  // Present keys keep their record; erase runs before the puts.
  std::vector<std::pair<std::string, Bytes>> again{{"k1", Bytes(std::string("other"))},
                                                   {"k2", Bytes(std::string("new"))}};
  std::vector<std::string> erase{"k2"};
  ASSERT_TRUE(o.derived().update(again, erase).has_value());
  EXPECT_EQ(records(o.derived()),
            (std::map<std::string, std::string>{{"k1", "v1"}, {"k2", "new"}}));
  EXPECT_EQ(o.stores.blockstore->durable_commits() - blocks_before, 2u);
  ASSERT_TRUE(o.derived().clear().has_value());
  EXPECT_TRUE(records(o.derived()).empty());
}

TEST(DerivedTable, ASweepSeesItsOwnWriteAndRemovesWhatItNamesInIt) {
  testing::TempDir dir;
  Open o = open_repo(dir.path() / "repo.vesk");
  std::vector<std::pair<std::string, Bytes>> put{{"a", Bytes(std::string("1"))},
                                                 {"b", Bytes(std::string("2"))}};
  ASSERT_TRUE(o.derived().update(put, {}).has_value());
  const auto writes_before = o.stores.blockstore->durable_commits();
  std::vector<std::pair<std::string, Bytes>> more{{"c", Bytes(std::string("3"))}};
  std::vector<std::string> erase{"a"};
  std::vector<std::string> seen;
  ASSERT_TRUE(o.derived()
                  .update_and_sweep(more, erase,
                                    [&](const DerivedReader& reader)
                                        -> Result<std::vector<std::string>> {
                                      seen.clear();
                                      VESK_CHECK(reader.for_each([&](ByteView k, ByteView) {
                                        seen.emplace_back(as_chars(k));
                                        return true;
                                      }));
                                      return std::vector<std::string>{"b"};
                                    })
                  .has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(records(o.derived()), (std::map<std::string, std::string>{{"c", "3"}}));
  EXPECT_EQ(o.stores.blockstore->durable_commits() - writes_before, 1u);
}

}  // namespace
}  // namespace vesk
