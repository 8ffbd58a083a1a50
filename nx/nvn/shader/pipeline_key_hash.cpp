/*
 * Hashes the 712-byte state key and the counted word key, each in an AVX-512 form and a scalar
 * form chosen at run time. The two forms of a hash do the same arithmetic and give equal results,
 * so a change to one needs the same change in the other. Four 64-bit lanes run over the input
 * independently; a shared finish step then merges them and mixes in the bytes the block loop left
 * over.
 */
#include "nx/nvn/shader/pipeline_key_hash.h"

#include <immintrin.h>

namespace nx::nvn {

namespace {

constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;

// Copying through memcpy allows a pointer of any alignment and keeps clear of the aliasing rules.
inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8); // little-endian host
    return v;
}

// A multiply carries differences only upwards, so the high half is brought down before the next
// multiply or the final bucket choice uses the low bits.
inline uint64_t fold(uint64_t x) {
    return x ^ (x >> 32);
}

// The last steps both forms share: the lanes folded into one value, the
// state key's tail mixed in.
inline uint64_t finish_state(const uint64_t a[4], const uint64_t b[4], const unsigned char* tail) {
    uint64_t h = ((a[0] ^ a[1]) * golden) ^ b[2];
    h = b[3] ^ (fold(h) * golden);
    h = fold(h) * golden;
    h = (fold(h) ^ load64(tail)) * golden;
    return fold(h);
}

// `at` is the first byte the block loop left, so 0 to 28 bytes remain. With 11 words n is 44: one
// block takes 32 bytes, one piece takes 8, and the last takes 4 with its upper half zero. The
// length seeded in lane 0 distinguishes that from a key that really ends in a zero word.
inline uint64_t finish_words(const uint64_t a[4], const unsigned char* p, size_t at, size_t n) {
    const uint64_t m = (a[0] ^ a[1]) * golden;
    uint64_t h = (a[2] ^ fold(m)) * golden;
    h = fold((a[3] ^ fold(h)) * golden);
    for (; at < n; at += 8) {
        uint64_t piece = 0;
        std::memcpy(&piece, p + at, n - at < 8 ? n - at : 8);
        h = fold((h ^ piece) * golden);
    }
    return h;
}

// With a 64-bit vector multiply the four lanes are one register. Without one,
// the compiler's vector form builds each product from three 32-bit partial
// products, slower than four scalar multiplies: the scalar loop is kept.
bool wide_multiply() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    }();
    return wide;
}

// Built for AVX-512 whatever the rest of the program targets, so it may run only after
// wide_multiply() returned true.
__attribute__((target("avx512f,avx512dq,avx512vl"))) uint64_t wide_state_hash(const void* key) {
    const auto* p = static_cast<const unsigned char*>(key);
    const __m256i k = _mm256_set1_epi64x(static_cast<long long>(golden));
    // The intrinsic takes its lanes from high to low: lane 0 gets 712 and lanes 1 to 3 get 1, 2
    // and 3, as in the scalar array.
    __m256i a = _mm256_set_epi64x(3, 2, 1, static_cast<long long>(pipeline_state_key_bytes));
    __m256i b = _mm256_setzero_si256();
    for (int block = 0; block < 11; ++block, p += 64) {
        const __m256i m =
            _mm256_mullo_epi64(_mm256_xor_si256(a, _mm256_loadu_si256((const __m256i*)p)), k);
        const __m256i y = _mm256_xor_si256(_mm256_xor_si256(m, _mm256_srli_epi64(m, 32)),
                                           _mm256_loadu_si256((const __m256i*)(p + 32)));
        b = _mm256_mullo_epi64(y, k);
        a = _mm256_xor_si256(b, _mm256_srli_epi64(b, 32));
    }
    uint64_t la[4], lb[4];
    _mm256_storeu_si256((__m256i*)la, a);
    _mm256_storeu_si256((__m256i*)lb, b);
    // `p` has advanced 11 * 64 = 704 bytes and now points at the key's last 8.
    return finish_state(la, lb, p);
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) uint64_t wide_word_hash(const uint32_t* words,
                                                                             uint32_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(words);
    const size_t n = size_t(count) * 4;
    const __m256i k = _mm256_set1_epi64x(static_cast<long long>(golden));
    __m256i a = _mm256_set_epi64x(3, 2, 1, static_cast<long long>(n));
    size_t at = 0;
    for (; n - at >= 32; at += 32) {
        const __m256i m = _mm256_mullo_epi64(
            _mm256_xor_si256(a, _mm256_loadu_si256((const __m256i*)(p + at))), k);
        a = _mm256_xor_si256(m, _mm256_srli_epi64(m, 32));
    }
    uint64_t la[4];
    _mm256_storeu_si256((__m256i*)la, a);
    return finish_words(la, p, at, n);
}

} // namespace

namespace detail {

__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize"))) uint64_t
portable_hash_pipeline_state_key(const void* key) {
    const auto* p = static_cast<const unsigned char*>(key);
    uint64_t a[4] = {pipeline_state_key_bytes, 1, 2, 3};
    uint64_t b[4] = {};
    // Eleven 64-byte blocks cover bytes 0..703; the last 8 bytes are mixed in
    // at the end.
    for (int block = 0; block < 11; ++block, p += 64) {
        for (int lane = 0; lane < 4; ++lane) {
            const uint64_t m = (a[lane] ^ load64(p + 8 * lane)) * golden;
            b[lane] = (fold(m) ^ load64(p + 32 + 8 * lane)) * golden;
            a[lane] = fold(b[lane]);
        }
    }
    return finish_state(a, b, p);
}

__attribute__((optimize("no-tree-vectorize", "no-tree-slp-vectorize"))) uint64_t
portable_hash_key_words(const uint32_t* words, uint32_t count) {
    const auto* p = reinterpret_cast<const unsigned char*>(words);
    const size_t n = size_t(count) * 4;
    // With a count of 0 both loops are skipped and the seeds alone give the hash.
    uint64_t a[4] = {n, 1, 2, 3};
    size_t at = 0;
    for (; n - at >= 32; at += 32)
        for (int lane = 0; lane < 4; ++lane)
            a[lane] = fold((a[lane] ^ load64(p + at + 8 * lane)) * golden);
    return finish_words(a, p, at, n);
}

bool wide_key_hashes() {
    return wide_multiply();
}

} // namespace detail

uint64_t hash_pipeline_state_key(const void* key) {
    return wide_multiply() ? wide_state_hash(key) : detail::portable_hash_pipeline_state_key(key);
}

uint64_t hash_key_words(const uint32_t* words, uint32_t count) {
    return wide_multiply() ? wide_word_hash(words, count)
                           : detail::portable_hash_key_words(words, count);
}

} // namespace nx::nvn
