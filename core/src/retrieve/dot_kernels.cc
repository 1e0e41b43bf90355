/*
 * Computes the dot product of one query with many rows stored in blocks of kRowBlock rows. Within
 * a block the rows are laid out dimension by dimension, so value i of row j sits at block[i *
 * kRowBlock + j]. Each kernel walks the dimensions once per block, accumulates kRowBlock sums side
 * by side and writes blocks * kRowBlock scores to out. A portable scalar kernel exists everywhere;
 * on x86-64, SSE2, AVX2 and AVX-512 kernels are added. supported_kernels lists the kernels the CPU
 * can run, and score_blocks dispatches on the chosen one.
 */
#include "vesk/retrieve/dot_kernels.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vesk {
namespace {

void score_scalar(const float* q, const float* rows, size_t dim, size_t blocks, float* out) {
  for (size_t b = 0; b < blocks; ++b) {
    // Each block holds dim * kRowBlock floats, so block b starts b of those strides in.
    const float* block = rows + b * dim * kRowBlock;
    float acc[kRowBlock] = {};
    for (size_t i = 0; i < dim; ++i) {
      const float qi = q[i];
      const float* col = block + i * kRowBlock;
      // For dim 2 and row j, acc[j] ends as q[0]*block[j] + q[1]*block[kRowBlock + j].
      for (size_t j = 0; j < kRowBlock; ++j) acc[j] = acc[j] + qi * col[j];
    }
    for (size_t j = 0; j < kRowBlock; ++j) out[b * kRowBlock + j] = acc[j];
  }
}

#if defined(__x86_64__)

// SSE2 is part of the x86-64 baseline: four lanes per register, four registers a block.
void score_sse2(const float* q, const float* rows, size_t dim, size_t blocks, float* out) {
  // Four 4-lane registers cover 16 rows, so this kernel, like the AVX ones, assumes kRowBlock is
  // 16.
  for (size_t b = 0; b < blocks; ++b) {
    const float* block = rows + b * dim * kRowBlock;
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(),
           a3 = _mm_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      const __m128 qi = _mm_set1_ps(q[i]);
      const float* col = block + i * kRowBlock;
      // Unaligned loads, so the rows need no particular alignment.
      a0 = _mm_add_ps(a0, _mm_mul_ps(qi, _mm_loadu_ps(col)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(qi, _mm_loadu_ps(col + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(qi, _mm_loadu_ps(col + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(qi, _mm_loadu_ps(col + 12)));
    }
    float* o = out + b * kRowBlock;
    _mm_storeu_ps(o, a0);
    _mm_storeu_ps(o + 4, a1);
    _mm_storeu_ps(o + 8, a2);
    _mm_storeu_ps(o + 12, a3);
  }
}

// Two blocks at a time, so four independent add chains hide the add latency.
__attribute__((target("avx2"))) void score_avx2(const float* q, const float* rows, size_t dim,
                                                 size_t blocks, float* out) {
  const size_t stride = dim * kRowBlock;
  size_t b = 0;
  // Taking blocks in pairs gives four accumulators; an odd last block goes to the loop below.
  for (; b + 2 <= blocks; b += 2) {
    const float* x = rows + b * stride;
    const float* y = x + stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), c0 = _mm256_setzero_ps(),
           c1 = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      const __m256 qi = _mm256_set1_ps(q[i]);
      const size_t o = i * kRowBlock;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(qi, _mm256_loadu_ps(x + o)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(qi, _mm256_loadu_ps(x + o + 8)));
      c0 = _mm256_add_ps(c0, _mm256_mul_ps(qi, _mm256_loadu_ps(y + o)));
      c1 = _mm256_add_ps(c1, _mm256_mul_ps(qi, _mm256_loadu_ps(y + o + 8)));
    }
    float* o = out + b * kRowBlock;
    _mm256_storeu_ps(o, a0);
    _mm256_storeu_ps(o + 8, a1);
    _mm256_storeu_ps(o + 16, c0);
    _mm256_storeu_ps(o + 24, c1);
  }
  for (; b < blocks; ++b) {
    const float* x = rows + b * stride;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      const __m256 qi = _mm256_set1_ps(q[i]);
      const size_t o = i * kRowBlock;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(qi, _mm256_loadu_ps(x + o)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(qi, _mm256_loadu_ps(x + o + 8)));
    }
    _mm256_storeu_ps(out + b * kRowBlock, a0);
    _mm256_storeu_ps(out + b * kRowBlock + 8, a1);
  }
}

// One register a block, four blocks at a time for four independent add chains.
__attribute__((target("avx512f"))) void score_avx512(const float* q, const float* rows,
                                                     size_t dim, size_t blocks, float* out) {
  const size_t stride = dim * kRowBlock;
  size_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const float* x = rows + b * stride;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(),
           a3 = _mm512_setzero_ps();
    for (size_t i = 0; i < dim; ++i) {
      const __m512 qi = _mm512_set1_ps(q[i]);
      const size_t o = i * kRowBlock;
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(qi, _mm512_loadu_ps(x + o)));
      // Each of the four registers holds one whole block, so these loads step by whole blocks
      // (stride) rather than within a block.
      a1 = _mm512_add_ps(a1, _mm512_mul_ps(qi, _mm512_loadu_ps(x + stride + o)));
      a2 = _mm512_add_ps(a2, _mm512_mul_ps(qi, _mm512_loadu_ps(x + 2 * stride + o)));
      a3 = _mm512_add_ps(a3, _mm512_mul_ps(qi, _mm512_loadu_ps(x + 3 * stride + o)));
    }
    float* o = out + b * kRowBlock;
    _mm512_storeu_ps(o, a0);
    _mm512_storeu_ps(o + 16, a1);
    _mm512_storeu_ps(o + 32, a2);
    _mm512_storeu_ps(o + 48, a3);
  }
  // Leftover blocks, at most three, take one register each.
  for (; b < blocks; ++b) {
    const float* x = rows + b * stride;
    __m512 a0 = _mm512_setzero_ps();
    for (size_t i = 0; i < dim; ++i)
      a0 = _mm512_add_ps(a0, _mm512_mul_ps(_mm512_set1_ps(q[i]),
                                           _mm512_loadu_ps(x + i * kRowBlock)));
    _mm512_storeu_ps(out + b * kRowBlock, a0);
  }
}

#endif

}  // namespace

std::string_view kernel_name(DotKernel kernel) {
  switch (kernel) {
    case DotKernel::kScalar: return "scalar";
    case DotKernel::kSse2: return "sse2";
    case DotKernel::kAvx2: return "avx2";
    case DotKernel::kAvx512: return "avx512";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// The list is ordered from least to most capable, which best_kernel relies on when it takes the
// last entry.
std::vector<DotKernel> supported_kernels() {
  std::vector<DotKernel> out{DotKernel::kScalar};
#if defined(__x86_64__)
  out.push_back(DotKernel::kSse2);
  // Must run before __builtin_cpu_supports so that the CPU features are known.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) out.push_back(DotKernel::kAvx2);
  if (__builtin_cpu_supports("avx512f")) out.push_back(DotKernel::kAvx512);
#endif
  return out;
}

DotKernel best_kernel() {
  // The CPU is probed once, on the first call; later calls return the cached choice.
  static const DotKernel best = supported_kernels().back();
  return best;
}

// The kernel is not checked against the CPU here, so it should come from supported_kernels; off
// x86-64, every value runs the scalar kernel.
void score_blocks(DotKernel kernel, const float* q, const float* rows, size_t dim, size_t blocks,
                  float* out) {
  switch (kernel) {
#if defined(__x86_64__)
    case DotKernel::kSse2: return score_sse2(q, rows, dim, blocks, out);
    case DotKernel::kAvx2: return score_avx2(q, rows, dim, blocks, out);
    case DotKernel::kAvx512: return score_avx512(q, rows, dim, blocks, out);
#endif
    default: return score_scalar(q, rows, dim, blocks, out);
  }
}

}  // namespace vesk
