#include "nx/nvn/shader/pipeline_key_hash.h"

namespace nx::nvn {

namespace {

constexpr uint64_t golden = 0x9E3779B97F4A7C15ull;

inline uint64_t load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8); // little-endian host
    return v;
}

inline uint64_t fold(uint64_t x) {
    return x ^ (x >> 32);
}

} // namespace

uint64_t hash_pipeline_state_key(const void* key) {
    const unsigned char* p = static_cast<const unsigned char*>(key);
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
    uint64_t h = ((a[0] ^ a[1]) * golden) ^ b[2];
    h = b[3] ^ (fold(h) * golden);
    h = fold(h) * golden;
    h = (fold(h) ^ load64(p)) * golden;
    return fold(h);
}

uint64_t hash_key_words(const uint32_t* words, uint32_t count) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(words);
    const size_t n = size_t(count) * 4;
    uint64_t a[4] = {n, 1, 2, 3};
    size_t at = 0;
    for (; n - at >= 32; at += 32)
        for (int lane = 0; lane < 4; ++lane)
            a[lane] = fold((a[lane] ^ load64(p + at + 8 * lane)) * golden);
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

} // namespace nx::nvn
