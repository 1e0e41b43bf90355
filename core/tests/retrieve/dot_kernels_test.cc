// Every kernel the processor supports against the plain in-order scalar sum: the same
// bits for every score (NaN only as NaN), and the same top-k list as sorting everything.
#include "vesk/retrieve/dot_kernels.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "vesk/retrieve/vector_index.h"

namespace vesk {
namespace {

struct Data {
  VectorIndex index;
  std::vector<std::vector<float>> rows;  // as appended
};

// Mostly ordinary values, with zero rows and a sprinkling of NaN, infinities, signed
// zeros and subnormals.
float awkward_value(std::mt19937& rng, bool specials) {
  std::uniform_real_distribution<float> uni(-2.0f, 2.0f);
  if (specials) {
    switch (rng() % 64) {
      case 0: return std::numeric_limits<float>::quiet_NaN();
      case 1: return std::numeric_limits<float>::infinity();
      case 2: return -std::numeric_limits<float>::infinity();
      case 3: return -0.0f;
      case 4: return std::numeric_limits<float>::denorm_min() * float(rng() % 1000);
      case 5: return 3.0e38f;
      default: break;
    }
  }
  return uni(rng);
}

Data make_data(size_t rows, size_t dim, bool specials, uint32_t seed, bool coarse = false) {
  std::mt19937 rng(seed);
  Data d;
  d.index.model = "m";
  d.index.segment_bits = 3;  // segments of about 8 rows: many partly filled blocks
  for (size_t r = 0; r < rows; ++r) {
    std::vector<float> v(dim, 0.0f);
    if (rng() % 8 != 0)  // one row in eight stays all zero
      for (float& x : v) x = coarse ? float(int(rng() % 3) - 1) : awkward_value(rng, specials);
    StableId id;
    for (auto& b : id.bytes) b = uint8_t(rng());
    d.index.append_row(id, v);
    d.rows.push_back(std::move(v));
  }
  return d;
}

float in_order_dot(const std::vector<float>& q, const std::vector<float>& row) {
  float s = 0.0f;
  for (size_t i = 0; i < q.size(); ++i) s += q[i] * row[i];
  return s;
}

bool same_score(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

TEST(DotKernelsTest, EveryKernelMatchesTheInOrderSumBitForBit) {
  const std::vector<size_t> dims{0, 1, 3, 4, 7, 8, 9, 15, 16, 17, 31, 33, 100, 384, 385};
  const std::vector<size_t> row_counts{0, 1, 15, 16, 17, 47, 64, 65, 130};
  auto kernels = supported_kernels();
  ASSERT_EQ(kernels.front(), DotKernel::kScalar);
  uint32_t seed = 1;
  for (size_t dim : dims) {
    for (size_t rows : row_counts) {
      for (bool specials : {false, true}) {
        Data d = make_data(rows, dim, specials, seed++);
        size_t laid_out = 0;
        for (const auto& seg : d.index.segments()) {
          ASSERT_EQ(seg->blocks.size(), (seg->rows + kRowBlock - 1) / kRowBlock * dim * kRowBlock);
          laid_out += seg->rows;
        }
        ASSERT_EQ(laid_out, rows);
        std::mt19937 rng(seed++);
        std::vector<float> q(dim);
        for (float& x : q) x = awkward_value(rng, specials);
        for (size_t r = 0; r < rows; ++r) {
          std::vector<float> back = d.index.row(r);
          ASSERT_EQ(back.size(), dim);
          if (dim > 0) {
            ASSERT_EQ(std::memcmp(back.data(), d.rows[r].data(), dim * sizeof(float)), 0) << r;
          }
        }
        for (DotKernel kernel : kernels) {
          std::vector<float> got = d.index.scores(q, kernel);
          ASSERT_EQ(got.size(), rows);
          for (size_t r = 0; r < rows; ++r)
            ASSERT_TRUE(same_score(got[r], in_order_dot(q, d.rows[r])))
                << kernel_name(kernel) << " dim " << dim << " row " << r << ": " << got[r]
                << " vs " << in_order_dot(q, d.rows[r]);
        }
      }
    }
  }
}

TEST(DotKernelsTest, TopKEqualsSortingEverything) {
  // Coarse values make many equal scores, so ties must fall to the id order (ids are
  // random, not in row order); the special values add NaN scores, which rank last.
  struct Case {
    size_t rows, dim;
    bool specials, coarse;
  };
  const std::vector<Case> cases{{200, 5, false, true}, {333, 17, true, false},
                                {40, 8, true, true},   {1000, 3, false, true},
                                {70, 0, false, false}};
  uint32_t seed = 100;
  for (const Case& c : cases) {
    Data d = make_data(c.rows, c.dim, c.specials, seed++, c.coarse);
    std::vector<float> q(c.dim, 1.0f);
    if (c.dim > 1) q[1] = -0.5f;
    std::vector<float> nq = q;
    normalise(nq);
    std::vector<LaneHit> all;
    for (size_t r = 0; r < c.rows; ++r) all.push_back({d.index.ids[r], in_order_dot(nq, d.rows[r])});
    sort_ranked(all);
    for (size_t k : {size_t(1), size_t(10), size_t(256), c.rows - 1, c.rows, c.rows + 5}) {
      std::vector<LaneHit> want(all.begin(), all.begin() + std::ptrdiff_t(std::min(k, c.rows)));
      for (DotKernel kernel : supported_kernels()) {
        auto got = vector_search_with(d.index, q, k, kernel);
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->size(), want.size()) << kernel_name(kernel) << " k " << k;
        for (size_t i = 0; i < want.size(); ++i) {
          ASSERT_EQ((*got)[i].id, want[i].id) << kernel_name(kernel) << " k " << k << " at " << i;
          ASSERT_TRUE(same_score((*got)[i].score, want[i].score));
        }
      }
    }
  }
}

}  // namespace
}  // namespace vesk
