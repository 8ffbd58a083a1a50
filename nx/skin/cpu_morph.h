// The game's morph dispatches computed on the CPU: each adds a weighted delta
// to a base position, element by element, into a shadow of the destination.
// A zero weight over plain destination values provably changes nothing, and
// the proof is kept on the shadow so that repeated calls cost one compare.
// Every refusal is silent and sends the dispatch to the GPU. Replay thread
// only, apart from the finite scan's comparison count.
#pragma once

#include "nx/skin/destination_shadows.h"

#include <atomic>
#include <cstdint>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

bool try_cpu_morph(const ShaderRecord* program, uint32_t x, uint32_t y, uint32_t z);

// d = fma(w, s, b) on the first three floats of each element, the fourth and
// any bytes past 16 kept, under round-to-nearest, flush-to-zero and
// denormals-are-zero; the caller's MXCSR is restored. base may be out.
void morph_elements(const uint8_t* deltas, const uint8_t* base, uint8_t* out, uint32_t n,
                    float weight, uint32_t out_stride, uint32_t base_stride);

// No infinite or NaN value among the first three floats of n 16-byte
// elements, in the form VORELIN_MORPH_FINITE_SCAN picks.
bool first_three_finite(const uint8_t* elements, uint32_t n);
bool first_three_finite_scalar(const uint8_t* elements, uint32_t n);
bool first_three_finite_avx(const uint8_t* elements, uint32_t n);
// Both forms on a private copy, compared; a difference ends the process.
bool first_three_finite_verified(const uint8_t* elements, uint32_t n);
using FiniteScan = bool (*)(const uint8_t* elements, uint32_t n);
// The vector form the verified scan compares (tests put a faulty one here).
void set_vector_finite_scan_for_testing(FiniteScan scan);

bool scan_morph_source(const uint8_t* deltas, uint32_t n);
// Every element's first three floats +0.0 or normal.
bool first_three_plain_or_zero(const uint8_t* bytes, uint64_t n, uint32_t stride);
bool prove_zero_weight_identity(ShadowRecord record, const uint8_t* bytes, uint64_t n,
                                uint32_t stride, uint64_t& proved);

// VORELIN_ZERO_INPLACE_MORPH and VORELIN_MORPH_FINITE_SCAN, each read once.
int zero_inplace_morph_mode();
int morph_finite_scan_mode();
void set_morph_modes_for_testing(int zero_inplace, int finite_scan);

struct MorphCounters {
    uint64_t considered_calls = 0, done_calls = 0, vertices = 0; // reset by the print
    uint64_t considered = 0, skipped = 0, verified = 0, mismatches = 0, source_bad = 0;
    uint64_t proof_hits = 0, proof_scans = 0, identity_rejects = 0, owned_rechecks = 0;
    uint64_t source_scans = 0, source_vertices = 0;
    std::atomic<uint64_t> finite_comparisons{0};
};
MorphCounters& morph_counters();

// The zero in-place line; nothing while that mode is 0.
void print_zero_inplace_morph_statistics();

} // namespace nx::nvn::replay
