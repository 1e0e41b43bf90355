/*
 * Checks AnnIndex, an approximate nearest-neighbour index over unit float vectors, against an
 * exact dot-product scan. Seeded helpers make gaussian unit rows and noisy queries near them,
 * compute the exact filtered top k, and score recall as the overlap between the two. One
 * 20,000-row index is built once per suite and shared, unchanged, by the recall, filter,
 * threaded-build and concurrent-search tests. Small indexes cover removal, replacement, growth and
 * argument checks. The byte-form tests round-trip encode and decode, damage named header and
 * element fields and re-digest them, and fuzz random edits.
 */
#include "vesk/retrieve/ann_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "retrieve/ann_codec.h"
#include "vesk/codec/hash.h"

namespace vesk {
namespace {

// n unit vectors of `dim` gaussian components, row-major.
std::vector<float> unit_rows(size_t n, uint32_t dim, uint64_t seed) {
  // Seeding mt19937_64 makes the same seed give the same rows, so the recall floors below stay
  // reproducible.
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss;
  std::vector<float> out(n * dim);
  for (size_t r = 0; r < n; ++r) {
    float* v = out.data() + r * dim;
    double norm = 0;
    for (uint32_t i = 0; i < dim; ++i) {
      v[i] = gauss(rng);
      norm += double(v[i]) * v[i];
    }
    // Dividing by the root of the summed squares gives each row length 1, so a dot product is a
    // cosine.
    for (uint32_t i = 0; i < dim; ++i) v[i] = float(v[i] / std::sqrt(norm));
  }
  return out;
}

// No bounds check: r must be below rows.size() / dim.
std::span<const float> row_of(const std::vector<float>& rows, uint32_t dim, size_t r) {
  return {rows.data() + r * dim, dim};
}

// Queries near dataset rows: a row plus gaussian noise of norm about `noise`, normalised.
std::vector<std::vector<float>> near_queries(const std::vector<float>& rows, uint32_t dim,
                                             size_t count, float noise, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<float> gauss;
  // Picks a uniform row index from 0 to n-1, so rows must hold at least one full row.
  std::uniform_int_distribution<size_t> pick(0, rows.size() / dim - 1);
  // Per-component spread noise/sqrt(dim) makes the noise vector's expected length about `noise`.
  // For example, 0.3 / sqrt(64) = 0.0375 per component.
  const float scale = noise / std::sqrt(float(dim));
  std::vector<std::vector<float>> out;
  for (size_t q = 0; q < count; ++q) {
    auto base = row_of(rows, dim, pick(rng));
    std::vector<float> v(base.begin(), base.end());
    double norm = 0;
    for (float& x : v) {
      x += scale * gauss(rng);
      norm += double(x) * x;
    }
    for (float& x : v) x = float(x / std::sqrt(norm));
    out.push_back(std::move(v));
  }
  return out;
}

// Sums in float, in index order. RecallAgainstAnExactScan compares hit scores with this value
// using exact equality.
float plain_dot(std::span<const float> a, std::span<const float> b) {
  float s = 0.0f;
  for (size_t i = 0; i < a.size(); ++i) s = s + a[i] * b[i];
  return s;
}

// The k best rows passing `keep` by an exact scan, best first (ties by row).
std::vector<uint32_t> exact_top(const std::vector<float>& rows, uint32_t dim,
                                std::span<const float> query, size_t k,
                                const AnnFilter& keep = {}) {
  // Scores are negated so that an ascending partial_sort puts the highest dot product first. Equal
  // scores then order by the smaller row, because pairs compare their second member.
  std::vector<std::pair<float, uint32_t>> scored;
  for (uint32_t r = 0; r < rows.size() / dim; ++r) {
    // An empty `keep` admits every row.
    if (!keep || keep(r)) scored.emplace_back(-plain_dot(query, row_of(rows, dim, r)), r);
  }
  // k is clamped to the rows that pass. A filter that keeps 4 rows yields 4 truth rows even for k
  // = 10.
  size_t take = std::min(k, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + take, scored.end());
  std::vector<uint32_t> out;
  for (size_t i = 0; i < take; ++i) out.push_back(scored[i].second);
  return out;
}

// The share of the exact top rows found among the hits.
double overlap(const std::vector<AnnHit>& hits, const std::vector<uint32_t>& truth) {
  // If nothing passes the filter, the result counts as full recall rather than dividing by zero.
  if (truth.empty()) return 1.0;
  std::set<uint32_t> got;
  for (const auto& h : hits) got.insert(h.row);
  size_t found = 0;
  // Order and extra hits are ignored: 9 of 10 truth rows among the hits gives 0.9.
  for (uint32_t r : truth) found += got.count(r);
  return double(found) / double(truth.size());
}

AnnResult must_search(const AnnIndex& index, std::span<const float> q, size_t k,
                      const AnnFilter& filter = {}) {
  // gtest allows ASSERT only in void functions, so this helper records a non-fatal failure and
  // returns an empty result.
  auto result = index.search(q, k, filter);
  EXPECT_TRUE(result.has_value()) << result.error().text();
  return result ? *result : AnnResult{};
}

void expect_same(const AnnResult& a, const AnnResult& b) {
  EXPECT_EQ(a.complete, b.complete);
  ASSERT_EQ(a.hits.size(), b.hits.size());
  for (size_t i = 0; i < a.hits.size(); ++i) {
    EXPECT_EQ(a.hits[i].row, b.hits[i].row) << "hit " << i;
    // Scores are compared bit for bit, so results must be identical, not merely equal as floats.
    EXPECT_EQ(std::bit_cast<uint32_t>(a.hits[i].score), std::bit_cast<uint32_t>(b.hits[i].score));
  }
}

// One 20,000 x 64 index shared by the suite (building it is the slow part).
class AnnIndexTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDim = 64;
  static constexpr size_t kRows = 20000;
  // Independent gaussian components make 64 dimensions a hard case for a graph: at the
  // default ef_search of 64 recall@10 is only about 0.91, so the suite searches wider.
  static constexpr AnnParams kParams{.ef_search = 128};

  static void SetUpTestSuite() {
    // The suite's data and index live in statics, built once in SetUpTestSuite from seed 7 and
    // shared by every test here.
    rows_ = new std::vector<float>(unit_rows(kRows, kDim, 7));
    auto built = AnnIndex::build(kDim, kParams, *rows_);
    // If the build fails, the ASSERT returns early and index_ stays null.
    ASSERT_TRUE(built.has_value()) << built.error().text();
    index_ = new AnnIndex(std::move(*built));
  }
  // The pointers are reset after delete so nothing keeps a dangling suite pointer.
  static void TearDownTestSuite() {
    delete index_;
    delete rows_;
    index_ = nullptr;
    rows_ = nullptr;
  }

  static double mean_recall(const AnnIndex& index, size_t k, const AnnFilter& filter,
                            uint64_t seed) {
    // 100 queries at noise 0.3. The caller's seed gives each test its own queries.
    auto queries = near_queries(*rows_, kDim, 100, 0.3f, seed);
    double sum = 0;
    for (const auto& q : queries) {
      AnnResult got = must_search(index, q, k, filter);
      // Every hit must pass the filter; this is checked apart from recall.
      for (const auto& h : got.hits) EXPECT_TRUE(!filter || filter(h.row)) << h.row;
      sum += overlap(got.hits, exact_top(*rows_, kDim, q, k, filter));
    }
    return sum / double(queries.size());
  }

  static std::vector<float>* rows_;
  static AnnIndex* index_;
};
std::vector<float>* AnnIndexTest::rows_ = nullptr;
AnnIndex* AnnIndexTest::index_ = nullptr;

TEST_F(AnnIndexTest, RecallAgainstAnExactScan) {
  EXPECT_EQ(index_->size(), kRows);
  double recall = mean_recall(*index_, 10, {}, 11);
  // RecordProperty writes the measured recall into the test report.
  RecordProperty("recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.9);

  // Hits are ranked by their exact scores, which are the plain dot products.
  auto q = near_queries(*rows_, kDim, 1, 0.3f, 12).front();
  AnnResult got = must_search(*index_, q, 10);
  EXPECT_TRUE(got.complete);
  ASSERT_EQ(got.hits.size(), 10u);
  for (size_t i = 0; i < got.hits.size(); ++i) {
    // Exact float equality: each hit's score must be the plain dot product computed in that order.
    EXPECT_EQ(got.hits[i].score, plain_dot(q, row_of(*rows_, kDim, got.hits[i].row)));
    if (i > 0) {
      EXPECT_GE(got.hits[i - 1].score, got.hits[i].score);
    }
  }
}

TEST_F(AnnIndexTest, BuildsFromSeveralThreads) {
  // Same rows and parameters, with the extra argument 2 as the test name's thread count. Only size
  // and the recall floor are checked, not equality with index_.
  auto built = AnnIndex::build(kDim, kParams, *rows_, 2);
  ASSERT_TRUE(built.has_value()) << built.error().text();
  EXPECT_EQ(built->size(), kRows);
  double recall = mean_recall(*built, 10, {}, 13);
  RecordProperty("recall_at_10_two_threads", std::to_string(recall));
  EXPECT_GE(recall, 0.9);
}

TEST_F(AnnIndexTest, FilteredSearchKeepsOnlyPassingRows) {
  struct Case {
    const char* name;
    AnnFilter filter;
    size_t most;  // hits possible
  };
  // Over 20,000 rows, r % 100 == 7 passes 200 rows, so 10 hits are possible. r < 4 passes 4 rows,
  // and the last case passes none.
  const Case cases[] = {
      {"one in a hundred", [](uint32_t r) { return r % 100 == 7; }, 10},
      {"fewer than k at all", [](uint32_t r) { return r < 4; }, 4},
      {"none", [](uint32_t) { return false; }, 0},
  };
  auto queries = near_queries(*rows_, kDim, 5, 0.3f, 14);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& q : queries) {
      AnnResult got = must_search(*index_, q, 10, c.filter);
      EXPECT_LE(got.hits.size(), c.most);
      // complete holds exactly when all k hits came back, so a short filtered result reports
      // incomplete.
      EXPECT_EQ(got.complete, got.hits.size() == 10);
      if (c.most == 10) {
        EXPECT_TRUE(got.complete);
      }
      for (const auto& h : got.hits) EXPECT_TRUE(c.filter(h.row)) << h.row;
    }
  }
}

TEST_F(AnnIndexTest, FilteredRecallAtOneInTen) {
  // r % 10 == 3 passes 2,000 rows, and this test accepts a lower floor of 0.8.
  double recall = mean_recall(*index_, 10, [](uint32_t r) { return r % 10 == 3; }, 15);
  RecordProperty("filtered_recall_at_10", std::to_string(recall));
  EXPECT_GE(recall, 0.8);
}

TEST_F(AnnIndexTest, ConcurrentSearchesMatchSerialOnes) {
  auto queries = near_queries(*rows_, kDim, 60, 0.3f, 16);
  AnnFilter odd = [](uint32_t r) { return r % 2 == 1; };
  auto run = [&](size_t i) {
    return std::pair{must_search(*index_, queries[i], 10),
                     must_search(*index_, queries[i], 10, odd)};
  };
  // first and second are sized up front, so each thread writes its own slots by index without
  // resizing.
  std::vector<std::pair<AnnResult, AnnResult>> serial, first(queries.size()), second(queries.size());
  for (size_t i = 0; i < queries.size(); ++i) serial.push_back(run(i));
  {
    // The jthreads join as this block ends, before any comparison. The two threads walk the
    // queries in opposite orders.
    std::jthread a([&] { for (size_t i = 0; i < queries.size(); ++i) first[i] = run(i); });
    std::jthread b([&] {
      // `i-- > 0` counts from size-1 down to 0 without wrapping the unsigned index.
      for (size_t i = queries.size(); i-- > 0;) second[i] = run(i);
    });
  }
  for (size_t i = 0; i < queries.size(); ++i) {
    SCOPED_TRACE(i);
    // Each concurrent result, unfiltered and odd-filtered, must match the serial one bit for bit.
    expect_same(first[i].first, serial[i].first);
    expect_same(first[i].second, serial[i].second);
    expect_same(second[i].first, serial[i].first);
    expect_same(second[i].second, serial[i].second);
  }
}

// A small index and its data for the update and byte-form tests.
struct Small {
  static constexpr uint32_t kDim = 16;
  std::vector<float> rows;
  AnnIndex index;
};

// The rows are kept beside the index so tests can query with a row's own vector.
Small small_index(size_t n, uint64_t seed, AnnParams params = {}) {
  std::vector<float> rows = unit_rows(n, Small::kDim, seed);
  auto built = AnnIndex::build(Small::kDim, params, rows);
  EXPECT_TRUE(built.has_value());
  return {std::move(rows), std::move(*built)};
}

TEST(AnnUpdateTest, RemovedRowsAreNeverReturned) {
  Small s = small_index(600, 21);
  std::set<uint32_t> removed;
  // Removes rows 0, 5, ..., 595, which is 120 rows.
  for (uint32_t r = 0; r < 600; r += 5) {
    s.index.remove(r);
    removed.insert(r);
  }
  s.index.remove(0);     // twice
  s.index.remove(9999);  // never present
  // The repeated and absent removals must not count: size 480, deleted_count 120.
  EXPECT_EQ(s.index.size(), 600 - removed.size());
  EXPECT_EQ(s.index.deleted_count(), removed.size());
  for (uint32_t r = 0; r < 600; r += 5) {
    EXPECT_FALSE(s.index.contains(r));
    // A removed row's own vector is its nearest query, yet the row must still never be returned.
    AnnResult got = must_search(s.index, row_of(s.rows, Small::kDim, r), 20);
    EXPECT_TRUE(got.complete);
    for (const auto& h : got.hits) EXPECT_FALSE(removed.count(h.row)) << r << " gave " << h.row;
  }
  // Added again, a removed row is live and found by its vector.
  ASSERT_TRUE(s.index.add(5, row_of(s.rows, Small::kDim, 5)).has_value());
  EXPECT_TRUE(s.index.contains(5));
  EXPECT_EQ(must_search(s.index, row_of(s.rows, Small::kDim, 5), 1).hits.at(0).row, 5u);
}

TEST(AnnUpdateTest, ReplacedRowsAnswerWithTheirNewVector) {
  Small s = small_index(400, 22);
  std::vector<float> fresh = unit_rows(3, Small::kDim, 23);
  for (uint32_t i = 0; i < 3; ++i) {
    // Rows 100 to 102 are added again with new vectors from seed 23. Because this replaces them,
    // size stays 400 and nothing is counted as deleted.
    uint32_t row = 100 + i;
    auto v = row_of(fresh, Small::kDim, i);
    ASSERT_TRUE(s.index.add(row, v).has_value());
    AnnResult got = must_search(s.index, v, 1);
    ASSERT_EQ(got.hits.size(), 1u);
    // A unit vector's self-score is plain_dot(v, v), which is about 1.
    EXPECT_EQ(got.hits[0], (AnnHit{row, plain_dot(v, v)}));
    // The old vector's best match is no longer this row at the old score.
    AnnResult old = must_search(s.index, row_of(s.rows, Small::kDim, row), 1);
    EXPECT_NE(old.hits.at(0).row, row);
  }
  EXPECT_EQ(s.index.size(), 400u);
  EXPECT_EQ(s.index.deleted_count(), 0u);
}

TEST(AnnUpdateTest, NeedsRebuildOncePastTheShare) {
  Small s = small_index(100, 24);
  for (uint32_t r = 0; r < 20; ++r) s.index.remove(r);
  EXPECT_FALSE(s.index.needs_rebuild());  // 20 of 100 is not past 0.2
  EXPECT_TRUE(s.index.needs_rebuild(0.1));
  // 21 of 100 is past the default share.
  s.index.remove(20);
  EXPECT_TRUE(s.index.needs_rebuild());
}

TEST(AnnUpdateTest, GrowsFromEmpty) {
  // An empty build is accepted, and searching it gives no hits rather than an error.
  auto empty = AnnIndex::build(Small::kDim, AnnParams{}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(must_search(*empty, unit_rows(1, Small::kDim, 1), 5).hits.size(), 0u);
  std::vector<float> rows = unit_rows(300, Small::kDim, 25);
  for (uint32_t r = 0; r < 300; ++r) {
    // Row ids need not be dense or start at zero: 1000 to 1299 here.
    ASSERT_TRUE(empty->add(1000 + r, row_of(rows, Small::kDim, r)).has_value());
  }
  EXPECT_EQ(empty->size(), 300u);
  // Samples rows 0, 37, ..., 296, which is nine rows.
  for (uint32_t r = 0; r < 300; r += 37) {
    EXPECT_EQ(must_search(*empty, row_of(rows, Small::kDim, r), 1).hits.at(0).row, 1000 + r);
  }
}

TEST(AnnUpdateTest, RefusesWrongShapesAndParameters) {
  Small s = small_index(20, 26);
  std::vector<float> seven(7, 0.0f);
  // Dimension 0 is refused, and so are 7 floats for dimension 4. A 7-float vector is also refused
  // by add and search on a 16-dimension index.
  EXPECT_TRUE(AnnIndex::build(0, {}, seven).error().is(RepoCode::kVectorDimMismatch));
  EXPECT_TRUE(AnnIndex::build(4, {}, seven).error().is(RepoCode::kVectorDimMismatch));
  EXPECT_TRUE(s.index.add(1, seven).error().is(RepoCode::kVectorDimMismatch));
  EXPECT_TRUE(s.index.search(seven, 3).error().is(RepoCode::kVectorDimMismatch));
  // Out-of-range parameters fail as encode errors, not as dimension mismatches.
  const AnnParams bad[] = {{.m = 1}, {.m = kAnnMaxM + 1}, {.ef_construction = 0},
                           {.ef_search = 0}, {.ef_search = kAnnMaxEf + 1}};
  for (const auto& p : bad) {
    auto built = AnnIndex::build(Small::kDim, p, s.rows);
    ASSERT_FALSE(built.has_value());
    EXPECT_TRUE(built.error().is(CodecCode::kEncode));
  }
}

// ---- the byte form ----

void redigest(std::string& bytes) {
  // Re-hashes everything before the trailing digest with blake3-256 and overwrites the digest, so
  // a damaged body still passes the digest check. bytes must be at least kAnnDigestBytes long.
  size_t body = bytes.size() - kAnnDigestBytes;
  Digest32 d = blake3_256(as_bytes(std::string_view(bytes).substr(0, body)));
  std::memcpy(bytes.data() + body, d.data(), d.size());
}

void put32(std::string& bytes, size_t at, uint32_t v) {
  // Writes little-endian, low byte first. For example, 40 becomes 28 00 00 00 in hex.
  for (int i = 0; i < 4; ++i) bytes[at + i] = char((v >> (8 * i)) & 0xff);
}

TEST(AnnCodecTest, RoundTripSearchesAlike) {
  Small s = small_index(1500, 31, {.m = 8, .ef_construction = 60, .ef_search = 32, .seed = 5});
  // Removes every seventh row, 215 rows from 0 to 1498.
  for (uint32_t r = 0; r < 1500; r += 7) s.index.remove(r);
  std::vector<float> fresh = unit_rows(10, Small::kDim, 32);
  // Rows 1, 4, ..., 28 get new vectors; rows 7 and 28 were just removed, so they come back.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(s.index.add(3 * i + 1, row_of(fresh, 16, i)).has_value());
  // Row 5000 shares row 1's new vector, so the encoding holds a duplicate vector.
  ASSERT_TRUE(s.index.add(5000, row_of(fresh, 16, 0)).has_value());

  Bytes bytes = s.index.encode();
  auto back = AnnIndex::decode(bytes.view());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  // Re-encoding the decoded index must give the same bytes.
  EXPECT_EQ(back->encode(), bytes);
  EXPECT_EQ(back->size(), s.index.size());
  EXPECT_EQ(back->deleted_count(), s.index.deleted_count());
  EXPECT_EQ(back->dim(), s.index.dim());
  EXPECT_EQ(back->params(), s.index.params());
  AnnFilter thirds = [](uint32_t r) { return r % 3 == 0; };
  for (const auto& q : near_queries(s.rows, Small::kDim, 40, 0.3f, 33)) {
    expect_same(must_search(*back, q, 10), must_search(s.index, q, 10));
    expect_same(must_search(*back, q, 10, thirds), must_search(s.index, q, 10, thirds));
  }

  // An empty index of dimension 4 must also round-trip.
  auto empty = AnnIndex::build(4, AnnParams{}, {});
  ASSERT_TRUE(empty.has_value());
  auto empty_back = AnnIndex::decode(empty->encode().view());
  ASSERT_TRUE(empty_back.has_value()) << empty_back.error().text();
  EXPECT_EQ(empty_back->size(), 0u);
  EXPECT_EQ(empty_back->encode(), empty->encode());
}

TEST(AnnCodecTest, DamagedInputsAreRefused) {
  Small s = small_index(40, 34, {.m = 4, .ef_construction = 20, .ef_search = 8, .seed = 1});
  s.index.remove(3);
  const std::string good(s.index.encode().str());
  // The parsed layout gives element offsets, levels and the header, so each case can aim at a
  // known field.
  auto layout = check_ann_bytes(as_bytes(good));
  ASSERT_TRUE(layout.has_value()) << layout.error().text();
  const size_t e0 = layout->offsets[0];
  const size_t e1 = layout->offsets[1];
  // As the cases below write it, an element holds a 4-byte row, a level byte at +4, a flag byte at
  // +5, then dim floats, then its lists. Each list has a count at its first byte and links from
  // two bytes on.
  const size_t lists0 = e0 + 6 + 4 * Small::kDim;  // element 0's level-0 count
  // A nonzero level-0 count is needed so that "link out of range" has a link to overwrite.
  ASSERT_GT(uint8_t(good[lists0]), 0);
  const uint32_t top = layout->header.max_level;
  ASSERT_GE(top, 1u);
  uint32_t low = 0;  // an element below the top level
  while (layout->levels[low] == top) ++low;
  // A level-1 link (its offset), and an element without level 1.
  size_t upper_link = 0;
  // For each element with level 1 or more, ann_list skips the level-0 list to reach level 1. The
  // first nonempty level-1 list supplies upper_link.
  for (uint32_t i = 0; i < layout->offsets.size() && upper_link == 0; ++i) {
    if (layout->levels[i] == 0) continue;
    uint32_t count = 0;
    const uint8_t* level1 = ann_list(layout->element(i).lists, count);
    ann_list(level1, count);
    if (count > 0) upper_link = size_t(level1 - layout->bytes.data()) + 2;
  }
  ASSERT_NE(upper_link, 0u);
  // flat is an element with only level 0, the target for a link to a level it lacks.
  uint32_t flat = 0;
  while (layout->levels[flat] != 0) ++flat;

  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    bool redigest;
  };
  // Cases without redigest must fail on length or digest. Cases with it carry a valid digest, so
  // the structural checks must refuse them. As written here, the header has dimension at 10, m at
  // 14, element count at 34, deleted count at 38, max level at 42 and entry point at 46. The entry
  // point 40 equals the element count, and a count of 9 exceeds 2m = 8.
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, false},
      {"magic only", [](std::string& b) { b.resize(10); }, false},
      {"header only", [](std::string& b) { b.resize(kAnnHeaderBytes); }, false},
      {"truncated element", [&](std::string& b) { b.resize(e1 + 3); }, false},
      {"truncated digest", [](std::string& b) { b.pop_back(); }, false},
      {"truncated, re-digested", [&](std::string& b) { b.erase(e1 + 3, 5); }, true},
      {"body byte flipped", [&](std::string& b) { b[e0 + 8] ^= 0x10; }, false},
      {"digest byte flipped", [](std::string& b) { b.back() ^= 1; }, false},
      {"wrong magic", [](std::string& b) { b[4] = 'X'; }, true},
      {"huge element count", [](std::string& b) { put32(b, 34, 0xfffffff0u); }, true},
      {"deleted count", [](std::string& b) { put32(b, 38, 0); }, true},
      {"max level", [](std::string& b) { put32(b, 42, 70); }, true},
      {"entry point out of range", [](std::string& b) { put32(b, 46, 40); }, true},
      {"entry point below the top", [&](std::string& b) { put32(b, 46, low); }, true},
      {"dimension zero", [](std::string& b) { put32(b, 10, 0); }, true},
      {"m too small", [](std::string& b) { put32(b, 14, 1); }, true},
      {"duplicate row", [&](std::string& b) { b.replace(e1, 4, b, e0, 4); }, true},
      {"unknown flag", [&](std::string& b) { b[e0 + 5] = 2; }, true},
      {"level above the maximum", [&](std::string& b) { b[e0 + 4] = char(top + 1); }, true},
      {"link out of range", [&](std::string& b) { put32(b, lists0 + 2, 40); }, true},
      {"link to a level the target lacks", [&](std::string& b) { put32(b, upper_link, flat); },
       true},
      {"link count above 2m", [&](std::string& b) { b[lists0] = 9; }, true},
      {"trailing byte", [](std::string& b) { b.insert(b.size() - kAnnDigestBytes, 1, 0); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    if (c.redigest) redigest(bytes);
    auto decoded = AnnIndex::decode(as_bytes(bytes));
    ASSERT_FALSE(decoded.has_value());
    // Every refusal must carry the decode code.
    EXPECT_TRUE(decoded.error().is(CodecCode::kDecode)) << decoded.error().text();
  }
}

// Seeded random damage to a small valid encoding, re-digested so that the structural
// checks are what stands between the bytes and the graph: every outcome is an error or
// an index that searches, re-encodes and grows without fault.
TEST(AnnCodecTest, MutatedEncodingsNeverFault) {
  // A tiny index (24 rows, m 3) makes random edits land in headers and link lists often.
  Small s = small_index(24, 36, {.m = 3, .ef_construction = 10, .ef_search = 4, .seed = 2});
  s.index.remove(5);
  const std::string good(s.index.encode().str());
  std::mt19937_64 rng(37);
  std::vector<float> q = unit_rows(1, Small::kDim, 38);
  size_t decoded_ok = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = good;
    // Each round makes one to four edits, all inside the body: overwrite a byte, flip a bit, erase
    // 1 to 8 bytes, or insert 1 to 4 bytes valued 0 to 2.
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t body = bytes.size() - kAnnDigestBytes;
      size_t at = rng() % body;
      switch (rng() % 4) {
        case 0: bytes[at] = char(rng()); break;
        case 1: bytes[at] ^= char(1u << (rng() % 8)); break;
        case 2: bytes.erase(at, 1 + rng() % 8); break;
        case 3: bytes.insert(at, 1 + rng() % 4, char(rng() % 3)); break;
      }
      // Keeps at least a digest's length so that redigest's subtraction cannot wrap.
      if (bytes.size() < kAnnDigestBytes) bytes.resize(kAnnDigestBytes);
    }
    // Seven rounds in eight are re-digested; the rest exercise the digest check.
    if (rng() % 8 != 0) redigest(bytes);
    auto decoded = AnnIndex::decode(as_bytes(bytes));
    if (!decoded) continue;
    ++decoded_ok;
    // A decoded index must search, re-encode to decodable bytes, accept an add and search again.
    // The last two results are discarded because only the absence of faults is tested.
    auto hits = decoded->search(q, 5, [](uint32_t r) { return r % 2 == 0; });
    ASSERT_TRUE(hits.has_value());
    EXPECT_EQ(AnnIndex::decode(decoded->encode().view()).has_value(), true);
    (void)decoded->add(1000, q);
    (void)decoded->search(q, 5);
  }
  RecordProperty("decoded", std::to_string(decoded_ok));
}

}  // namespace
}  // namespace vesk
