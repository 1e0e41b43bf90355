// Dot products of one query against many rows, vectorised across rows: rows are stored
// in blocks of kRowBlock, column-major inside a block (element i of the block's row j at
// block[i * kRowBlock + j]), so each SIMD lane accumulates exactly one row. Lane j
// computes s = 0; s = s + q[i] * row_j[i] for i = 0, 1, ... with a rounded multiply and
// a rounded add at every step, the same operations in the same order as the plain
// scalar loop; every kernel therefore returns the same bits as that loop for every
// non-NaN score (NaN scores stay NaN; which NaN payload survives is not fixed, as it is
// not for the scalar loop either). No kernel uses fused multiply-add.
//
// The kernel is chosen at run time from what the processor supports; the binary itself
// needs nothing beyond the x86-64 baseline (other processors get the scalar kernel).
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace vesk {

inline constexpr size_t kRowBlock = 16;

enum class DotKernel { kScalar, kSse2, kAvx2, kAvx512 };

std::string_view kernel_name(DotKernel kernel);
// Every kernel this processor can run, baseline first.
std::vector<DotKernel> supported_kernels();
// The fastest supported kernel (decided once per process).
DotKernel best_kernel();

// Scores `blocks` consecutive row blocks of `dim` columns each (block b starts at
// rows + b * dim * kRowBlock) against q[0 .. dim), writing kRowBlock scores per block
// to out. REQUIRES: `kernel` is supported; the ranges hold that many floats.
void score_blocks(DotKernel kernel, const float* q, const float* rows, size_t dim, size_t blocks,
                  float* out);

}  // namespace vesk
