/*
 * Runs recognised morph programs on the CPU: for each vertex the first three floats become base +
 * weight * delta, written to a shadow of the destination and not to the bound memory.
 * try_cpu_morph leads the way: it matches the program, checks bindings, sizes and values, opens
 * the shadow, computes, then marks the shadow as written. A refused check returns false before a
 * vertex is written. An in-place morph with zero weight can skip the arithmetic once its values
 * are proved to come out unchanged, and that proof is kept on the shadow's record for later calls.
 * Modes are read from the environment once and then kept in plain variables.
 */
#include "nx/skin/cpu_morph.h"

#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_programs.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace nx::nvn::replay {

namespace {

// Bindings are looked at up to this size only. With a 32-byte destination stride that admits
// 16777216 / 32 = 524288 vertices; a larger morph is refused, not cut short.
constexpr uint64_t kCap = 0x1000000; // 16 MiB
// A group covers 64 vertices, so below 2^26 groups the product 64 * x stays under 2^32.
constexpr uint32_t kMostGroups = 1u << 26;
// The exponent bits of a float: all set means infinity or NaN, all clear means zero or a denormal.
constexpr uint32_t kExponent = 0x7f800000u;

MorphCounters counters;
// -1 stands for not read yet. After the first read a change of the environment has no effect.
int zero_mode = -1;
int scan_mode = -1;
// Used by the comparing scan of mode 2 alone; mode 1 calls the AVX form directly.
FiniteScan vector_scan = &first_three_finite_avx;

// Goes through memcpy, so p needs no alignment and the bytes need not have been stored as
// integers.
uint32_t bits_at(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

bool finite_bits(uint32_t v) {
    return (v & kExponent) != kExponent;
}

// Accepts +0 and normal numbers, the values that adding a zero of either sign leaves bit for bit
// the same under morph_elements' settings. -0 (0x80000000) is refused because -0 + +0 gives +0,
// and denormals because they are read as zero there.
bool plain_or_zero(uint32_t v) {
    const uint32_t e = v & kExponent;
    return v == 0 || (e != 0 && e != kExponent);
}

// Only the exact strings count: "01", "1 " or an unset variable all give 0.
int exact_mode(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    if (v && *v == "1") return 1;
    if (v && *v == "2") return 2;
    return 0;
}

// Must be asked before overlap, whose end addresses are plain sums and would come out small after
// wrapping.
bool wraps(uintptr_t p, uint64_t n) {
    return p > UINTPTR_MAX - n;
}

// Ranges are half open, so neighbours do not overlap: 16 bytes at 0x100 and a range starting at
// 0x110 give false.
bool overlap(uintptr_t a, uint64_t an, uintptr_t b, uint64_t bn) {
    return a < b + bn && b < a + an;
}

// The product and sum are fused and so rounded once; a separate multiply and add could differ in
// the last bit. Each step loads and stores 16 bytes, whatever the strides. When base and out are
// the same memory, each vertex is read before its own store, so working in place is sound as long
// as the strides are equal.
__attribute__((target("avx,fma"))) void morph_kernel(const uint8_t* deltas, const uint8_t* base,
                                                     uint8_t* out, uint32_t n, float weight,
                                                     uint32_t out_stride, uint32_t base_stride) {
    const __m128 w = _mm_set1_ps(weight);
    for (uint32_t i = 0; i < n; ++i) {
        uint8_t* d = out + uint64_t{out_stride} * i;
        const __m128 b =
            _mm_loadu_ps(reinterpret_cast<const float*>(base + uint64_t{base_stride} * i));
        const __m128 s = _mm_loadu_ps(reinterpret_cast<const float*>(deltas + 16ull * i));
        const __m128 kept = _mm_loadu_ps(reinterpret_cast<const float*>(d));
        // The fourth float is the destination's own, read before the store.
        _mm_storeu_ps(reinterpret_cast<float*>(d), _mm_blend_ps(_mm_fmadd_ps(w, s, b), kept, 8));
    }
}

} // namespace

int zero_inplace_morph_mode() {
    // switch VORELIN_ZERO_INPLACE_MORPH [0]: Exactly "1": an in-place morph
    // with a zero weight over plain destination values skips its arithmetic,
    // the proof kept on the shadow; exactly "2": it runs it and checks that
    // nothing changed. Start-up sets "1".
    if (zero_mode < 0) zero_mode = exact_mode("VORELIN_ZERO_INPLACE_MORPH");
    return zero_mode;
}

int morph_finite_scan_mode() {
    // switch VORELIN_MORPH_FINITE_SCAN [0]: Exactly "1": the morph's finite
    // scan of its deltas runs 256 bits at a time; exactly "2": both forms run
    // and are compared, a difference ending the process. Start-up sets "1".
    if (scan_mode < 0) scan_mode = exact_mode("VORELIN_MORPH_FINITE_SCAN");
    return scan_mode;
}

// Passing -1 makes the next query read the environment again.
void set_morph_modes_for_testing(int zero_inplace, int finite_scan) {
    zero_mode = zero_inplace;
    scan_mode = finite_scan;
}

MorphCounters& morph_counters() {
    return counters;
}

void morph_elements(const uint8_t* deltas, const uint8_t* base, uint8_t* out, uint32_t n,
                    float weight, uint32_t out_stride, uint32_t base_stride) {
    const unsigned saved = _mm_getcsr();
    // Keeps the six sticky exception flags and replaces the rest: exceptions masked, rounding to
    // nearest, denormal inputs read as zero and denormal results flushed to zero. Results
    // therefore do not depend on the calling thread's settings.
    _mm_setcsr((saved & ~0xFFC0u) | 0x9FC0u);
    morph_kernel(deltas, base, out, n, weight, out_stride, base_stride);
    // Also drops the exception flags the kernel raised, so the caller sees its MXCSR unchanged.
    _mm_setcsr(saved);
}

// The plain form the vector scan is compared with. It works on integers, so it raises no
// floating-point flags, and n = 0 gives true.
bool first_three_finite_scalar(const uint8_t* e, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < 3; ++k)
            if (!finite_bits(bits_at(e + 16ull * i + 4 * k))) return false;
    return true;
}

// Two elements per register; their fourth floats are not looked at.
__attribute__((target("avx"))) inline bool pair_not_finite(const uint8_t* p) {
    // Masking leaves only the exponent, so an infinity or NaN becomes exactly +infinity:
    // 0x7fc00000 turns into 0x7f800000. No NaN or denormal reaches the compare, which therefore
    // raises no flags and can test for plain equality.
    const __m256 exponent = _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(kExponent)));
    const __m256 v = _mm256_and_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(p)), exponent);
    // Bits 0 to 2 and 4 to 6 are the first three floats of the two elements; 0x77 leaves out bits
    // 3 and 7, their fourth floats.
    return (_mm256_movemask_ps(_mm256_cmp_ps(v, exponent, _CMP_EQ_OQ)) & 0x77) != 0;
}

// Takes eight elements a step, then pairs, then a last single one: n = 11 runs one block of 8, one
// pair and one single.
__attribute__((target("avx"))) bool first_three_finite_avx(const uint8_t* e, uint32_t n) {
    const auto bad = pair_not_finite;
    const __m128 exponent = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(kExponent)));
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const uint8_t* p = e + 16ull * i;
        // Joined with | and not ||, so the four tests share one branch.
        if (bad(p) | bad(p + 32) | bad(p + 64) | bad(p + 96)) return false;
    }
    for (; i + 2 <= n; i += 2)
        if (bad(e + 16ull * i)) return false;
    // An odd last element is loaded as 16 bytes, since a 32-byte load would read past the end of
    // the array.
    if (i < n) {
        const __m128 v =
            _mm_and_ps(_mm_loadu_ps(reinterpret_cast<const float*>(e + 16ull * i)), exponent);
        if (_mm_movemask_ps(_mm_cmpeq_ps(v, exponent)) & 7) return false;
    }
    return true;
}

// Null puts the AVX form back.
void set_vector_finite_scan_for_testing(FiniteScan scan) {
    vector_scan = scan ? scan : &first_three_finite_avx;
}

// Runs both scans over a private copy, so a source that changes meanwhile cannot make them differ.
bool first_three_finite_verified(const uint8_t* elements, uint32_t n) {
    // At least 16 bytes are asked for, since malloc(0) may return null and would look like a
    // failure.
    uint8_t* copy = static_cast<uint8_t*>(std::malloc(n ? 16ull * n : 16));
    // Without memory for the copy the scalar answer is returned and no comparison is counted.
    if (!copy) return first_three_finite_scalar(elements, n);
    std::memcpy(copy, elements, 16ull * n);
    const unsigned recorded = _mm_getcsr();
    _mm_setcsr(recorded);
    const bool vector = vector_scan(copy, n);
    const unsigned after_vector = _mm_getcsr();
    // Both scans start from the same MXCSR, so a difference afterwards comes from the scans
    // themselves.
    _mm_setcsr(recorded);
    const bool scalar = first_three_finite_scalar(copy, n);
    const unsigned after_scalar = _mm_getcsr();
    std::free(copy);
    if (vector != scalar || after_vector != after_scalar) {
        nx::print(stderr, "Morph finite AVX mismatch: count %u result %d/%d MXCSR %x/%x\n", n,
                  vector ? 1 : 0, scalar ? 1 : 0, after_vector, after_scalar);
        std::abort();
    }
    const uint64_t total = counters.finite_comparisons.fetch_add(1) + 1;
    // Reports the first comparison and then every 100000th, to keep the console readable.
    if (total == 1 || total % 100000 == 0)
        nx::print(stderr, "Morph finite AVX: compared %llu scans, no mismatches\n",
                  static_cast<unsigned long long>(total));
    return scalar;
}

bool first_three_finite(const uint8_t* elements, uint32_t n) {
    switch (morph_finite_scan_mode()) {
    case 1:
        return first_three_finite_avx(elements, n);
    case 2:
        return first_three_finite_verified(elements, n);
    default:
        return first_three_finite_scalar(elements, n);
    }
}

// A null or empty source counts as bad, like one with an infinity or NaN, though no element is
// read.
bool scan_morph_source(const uint8_t* deltas, uint32_t n) {
    counters.source_scans += 1;
    counters.source_vertices += n;
    if (deltas && n > 0 && first_three_finite(deltas, n)) return true;
    counters.source_bad += 1;
    return false;
}

// Strides other than 32 and 64 yield no proof, and neither does an empty range.
bool first_three_plain_or_zero(const uint8_t* bytes, uint64_t n, uint32_t stride) {
    if (!bytes || n == 0 || (stride != 32 && stride != 64)) return false;
    for (uint64_t i = 0; i < n; ++i)
        for (uint32_t k = 0; k < 3; ++k)
            if (!plain_or_zero(bits_at(bytes + stride * i + 4 * k))) return false;
    return true;
}

// A stored proof serves when its stride is the same and it covers at least n vertices: one for 500
// answers a morph of 300, and proved becomes 500. A hit looks at no destination bytes, so a write
// to the copy that left finite_count standing would make it wrong.
bool prove_zero_weight_identity(ShadowRecord record, const uint8_t* bytes, uint64_t n,
                                uint32_t stride, uint64_t& proved) {
    if (record && record->second.finite_stride == stride && record->second.finite_count >= n) {
        counters.proof_hits += 1;
        proved = record->second.finite_count;
        return true;
    }
    counters.proof_scans += 1;
    if (first_three_plain_or_zero(bytes, n, stride)) {
        proved = n;
        return true;
    }
    counters.identity_rejects += 1;
    return false;
}

bool try_cpu_morph(const ShaderRecord* program, uint32_t x, uint32_t y, uint32_t z) {
    if (!cpu_morph_enabled()) return false;
    const RecognisedMorphProgram* recognised = nullptr;
    for (RecognisedMorphProgram& p : recognised_morph_programs())
        if (match_recognised_program(program, p.key, p.digest, p.memo)) {
            recognised = &p;
            break;
        }
    if (!recognised) return false;
    // Counted from here, so the statistics compare finished morphs with recognised programs and
    // not with all dispatches.
    counters.considered_calls += 1;

    if (x >= kMostGroups || y != 1 || z != 1) return false;
    if (range_flags().graphics_storage_written) return false;
    // With a separate base, storage 0 is the base, 1 the deltas and 2 the destination. Otherwise 0
    // is the deltas and 1 is both base and destination.
    const bool separate_base = recognised->mode == 1;
    if (separate_base ? !program_storage_layout_matches(program, 1, 0, 2)
                      : !program_storage_layout_matches(program, 0, 1, 1))
        return false;

    const DispatchHostBinding arguments = dispatch_uniform_host(0);
    const DispatchHostBinding deltas = dispatch_storage_host(separate_base ? 1 : 0);
    const DispatchHostBinding destination = dispatch_storage_host(separate_base ? 2 : 1);
    if (!arguments.host || arguments.size < 8 || !deltas.host || !destination.host) return false;
    const uint8_t* args = cpu_readable_bytes(arguments.host, 8);
    if (!args) return false;
    const uint32_t count = bits_at(args);
    const uint32_t weight_bits = bits_at(args + 4);
    // The smaller of what the groups cover and the count in the arguments: 10 groups with a count
    // of 600 give 600, 9 groups give 576.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(64ull * x, count));
    if (n == 0 || !finite_bits(weight_bits)) return false;
    float weight;
    std::memcpy(&weight, &weight_bits, 4);

    // J is the destination's stride and B the base's: a separate base is packed at 16 bytes a
    // vertex, an in-place one has the destination's layout.
    const uint32_t J = recognised->destination_stride;
    const uint32_t B = separate_base ? 16 : J;
    const uint64_t D = std::min(destination.size, kCap);
    const uint64_t L = 16ull * n;
    const uintptr_t delta_at = reinterpret_cast<uintptr_t>(deltas.host);
    const uintptr_t dst_at = reinterpret_cast<uintptr_t>(destination.host);
    // The deltas must hold all n elements and the destination all n strides; a morph that does not
    // fit is refused whole.
    if (L > std::min(deltas.size, kCap) || uint64_t{J} * n > D) return false;
    // The deltas are tested against all D bytes of the destination, not just the vertices written,
    // because the claim and the shadow below span D.
    if ((delta_at | dst_at) & 3 || wraps(delta_at, L) || wraps(dst_at, D) ||
        overlap(delta_at, L, dst_at, D))
        return false;
    const uint8_t* delta_bytes = cpu_readable_bytes(deltas.host, L);
    if (!delta_bytes) return false;

    const uint8_t* base_bytes = nullptr;
    if (separate_base) {
        const DispatchHostBinding base = dispatch_storage_host(0);
        const uintptr_t base_at = reinterpret_cast<uintptr_t>(base.host);
        if (!base.host || std::min(base.size, kCap) < L || base_at & 3 || wraps(base_at, L) ||
            overlap(base_at, L, dst_at, D))
            return false;
        base_bytes = cpu_readable_bytes(base.host, L);
        if (!base_bytes) return false;
    }

    ShadowRecord record = nullptr;
    if (!claim_destination_range(destination.host, D, record)) return false;
    // Values are checked where the morph will find them: in the shadow copy if there is one, else
    // in the bound memory.
    const uint8_t* current =
        record && record->second.copy.host ? record->second.copy.host : destination.host;

    bool proved = false;
    uint64_t proved_count = 0;
    const int zero = zero_inplace_morph_mode();
    // Dropping the sign bit admits -0 as well as +0. Only an in-place morph qualifies, since with
    // a separate base a zero weight still copies the base into the destination.
    if (zero != 0 && !separate_base && (weight_bits & 0x7fffffffu) == 0) {
        counters.considered += 1;
        // The deltas must be finite even at zero weight, because 0 times infinity is NaN. The
        // source is scanned on each such call; only the destination's half of the proof is kept.
        proved = scan_morph_source(delta_bytes, n) &&
                 prove_zero_weight_identity(record, current, n, J, proved_count);
    }
    // Skipped when proved, as the proof already covers both sides. Unlike the proof, this check
    // lets -0 and denormals through, since the arithmetic then runs on them.
    if (!proved)
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* b = separate_base ? base_bytes + 16ull * i : current + uint64_t{J} * i;
            const uint8_t* s = delta_bytes + 16ull * i;
            for (uint32_t k = 0; k < 3; ++k)
                if (!finite_bits(bits_at(b + 4 * k)) || !finite_bits(bits_at(s + 4 * k)))
                    return false;
        }

    const bool had_shadow = record != nullptr;
    uint8_t* out = open_destination_shadow(destination.host, D, record);
    if (!out) return false;
    // An in-place morph reads its base from the shadow it writes, not from the pointer checked
    // above.
    const uint8_t* base = separate_base ? base_bytes : out;
    // Without a record the proof was made on the bound memory, which may have changed before the
    // shadow was filled. It is repeated on the shadow's own bytes, and if it fails the arithmetic
    // runs.
    if (proved && !had_shadow) {
        counters.owned_rechecks += 1;
        proved = first_three_plain_or_zero(out, n, J);
    }

    bool keep_proof = false;
    // Mode 1 does no arithmetic: the shadow already holds the result, but it is still marked as
    // written below.
    if (zero == 1 && proved) {
        counters.skipped += 1;
        keep_proof = true;
    } else if (zero == 2 && proved) {
        // Mode 2 runs the morph and compares all D bytes, so a change outside the vertices shows
        // too. If the copy cannot be allocated, the morph still runs, but no proof is kept and no
        // mismatch is counted.
        uint8_t* before = static_cast<uint8_t*>(std::malloc(D));
        if (before) std::memcpy(before, out, D);
        morph_elements(delta_bytes, base, out, n, weight, J, B);
        counters.verified += 1;
        if (!before || std::memcmp(before, out, D) != 0)
            counters.mismatches += before ? 1 : 0;
        else
            keep_proof = true;
        std::free(before);
    } else {
        morph_elements(delta_bytes, base, out, n, weight, J, B);
    }
    if (const ShadowRecord made = find_shadow_at(destination.host)) {
        // Only the n vertices' strides are marked as written, though the shadow spans D bytes.
        mark_shadow_cpu_written(made->second, uint64_t{J} * n);
        if (keep_proof) {
            // May be more than n after a hit, so a shorter morph does not shrink a longer proof.
            made->second.finite_count = proved_count;
            made->second.finite_stride = J;
        }
    }
    counters.done_calls += 1;
    counters.vertices += n;
    return true;
}

void print_zero_inplace_morph_statistics() {
    const int mode = zero_inplace_morph_mode();
    if (mode == 0) return;
    // Seven fields of the line, among them source-hits, copied and evicted, have no counter here
    // and print a constant 0.
    const MorphCounters& c = counters;
    using ull = unsigned long long;
    // Inside the statistics batch of the present that asked for it.
    render_log("Zero in-place morph: mode %d considered %llu skipped %llu verified %llu mismatches "
               "%llu source-hits %llu source-misses %llu source-bad %llu compared %llu copied %llu "
               "retained %llu evicted %llu budget-fallback %llu proof-hits %llu proof-scans %llu "
               "identity-rejects %llu owned-rechecks %llu source-scans %llu source-vertices %llu",
               mode, ull(c.considered), ull(c.skipped), ull(c.verified), ull(c.mismatches), 0ull,
               0ull, ull(c.source_bad), 0ull, 0ull, 0ull, 0ull, 0ull, ull(c.proof_hits),
               ull(c.proof_scans), ull(c.identity_rejects), ull(c.owned_rechecks),
               ull(c.source_scans), ull(c.source_vertices));
}

} // namespace nx::nvn::replay
