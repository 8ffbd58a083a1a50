// The SIMD skinning kernels: one per vertex layout, each in a standard and a
// repeat-joint form, all four bit for bit equal to skin_vertices_scalar.
// They check every vertex as they go and stop at the first failing one; they
// need AVX and FMA, which the CPU skin gate checks before any is called.
#pragma once

#include "nx/skin/skin_layouts.h"

#include <cstdint>

namespace nx::nvn::replay {

// The arguments every kernel and every entry over them takes, in this order:
// source vertices, host palette, destination, prior destination contents
// (only the normal and tangent w are read), vertex count, accept the
// canonical NaN, then the failure code (12 or 13), failing vertex index and,
// for code 12, its joint indices, and the canonical-NaN vertex counter,
// incremented once per accepted vertex. Each saves the caller's MXCSR, runs
// under the skinning mode and restores the word exactly.
using SkinKernelFn = bool (*)(const void* src, const SkinPalette& palette, void* dst,
                              const void* prior, uint32_t n, bool accept_canonical_nan,
                              int32_t* code, uint32_t* index, uint32_t joints[4],
                              uint64_t* canonical_count);

bool skin_kernel_with_tangents(const void* src, const SkinPalette& palette, void* dst,
                               const void* prior, uint32_t n, bool accept_canonical_nan,
                               int32_t* code, uint32_t* index, uint32_t joints[4],
                               uint64_t* canonical_count);
bool skin_kernel_with_tangents_repeat(const void* src, const SkinPalette& palette, void* dst,
                                      const void* prior, uint32_t n, bool accept_canonical_nan,
                                      int32_t* code, uint32_t* index, uint32_t joints[4],
                                      uint64_t* canonical_count);
bool skin_kernel_plain(const void* src, const SkinPalette& palette, void* dst, const void* prior,
                       uint32_t n, bool accept_canonical_nan, int32_t* code, uint32_t* index,
                       uint32_t joints[4], uint64_t* canonical_count);
bool skin_kernel_plain_repeat(const void* src, const SkinPalette& palette, void* dst,
                              const void* prior, uint32_t n, bool accept_canonical_nan,
                              int32_t* code, uint32_t* index, uint32_t joints[4],
                              uint64_t* canonical_count);

// Whether the repeat-joint kernels reuse the transform of joint 1 on this
// source: true unless a sample of its vertices shows repeating tails
// scattered among the others, where reuse would be slower than the standard
// road; always true below 128 vertices, too few to sample. Either road gives
// the same bytes.
bool skin_repeats_come_in_runs(const void* src, uint32_t n, bool tangents);

// Whether the kernels read a widened copy of the palette for a call of n
// vertices on matrix_count matrices: small palettes under enough vertices
// to pay for the copy. Either road gives the same bytes.
bool skin_kernel_widens_palette(uint32_t n, uint32_t matrix_count);

} // namespace nx::nvn::replay
