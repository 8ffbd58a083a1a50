#include "nx/skin/block_copy.h"

#include "nx/skin/parallel80_pool.h"

#include <cstring>
#include <immintrin.h>

namespace nx::nvn::replay {

namespace {

// Snapshots are copied from bytes that are mostly still in cache, where
// Wine's msvcrt memcpy, moving 16 bytes at a time, takes about half again as
// long as 32-byte loads and stores.
__attribute__((target("avx2"))) void copy_wide(char* d, const char* s, size_t n) {
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
        const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), a);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), b);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 64), c);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 96), e);
    }
    std::memcpy(d + i, s + i, n - i);
}

// From 32 KiB, when source and destination share their offset within a
// cache line, a string move beats the vector loop: from the first line
// boundary on it writes whole lines without reading them first, where each
// of the loop's stores fetches its line. At other relative offsets it is no
// faster, and at 16-32 KiB slower, so those keep the loop.
constexpr size_t kStringMoveBytes = 32768;

__attribute__((target("avx2"))) void copy_by_lines(char* d, const char* s, size_t n) {
    const size_t head = (64 - (reinterpret_cast<uintptr_t>(d) & 63)) & 63;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + 32),
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32)));
    d += head;
    s += head;
    n -= head;
    asm volatile("rep movsb" : "+D"(d), "+S"(s), "+c"(n) : : "memory");
}

bool same_line_offset(const void* a, const void* b) {
    return ((reinterpret_cast<uintptr_t>(a) ^ reinterpret_cast<uintptr_t>(b)) & 63) == 0;
}

bool wide_copies() {
    static const bool yes = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return yes;
}

// Every shadow is zeroed for 64 KiB past its range, on the replay thread:
// there Wine's memset takes about a third longer than 32-byte stores.
__attribute__((target("avx2"))) void zero_wide(char* d, size_t n) {
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 128 <= n; i += 128) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 32), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 64), zero);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i + 96), zero);
    }
    std::memset(d + i, 0, n - i);
}

// Below a few cache lines the call into memcpy costs less than the check.
constexpr size_t kWideCopyBytes = 4096;

} // namespace

void copy_bytes(void* destination, const void* source, size_t n) {
    if (n >= kStringMoveBytes && same_line_offset(destination, source) && wide_copies())
        copy_by_lines(static_cast<char*>(destination), static_cast<const char*>(source), n);
    else if (n >= kWideCopyBytes && wide_copies())
        copy_wide(static_cast<char*>(destination), static_cast<const char*>(source), n);
    else
        std::memcpy(destination, source, n);
}

void zero_bytes(void* destination, size_t n) {
    if (n >= kWideCopyBytes && wide_copies())
        zero_wide(static_cast<char*>(destination), n);
    else
        std::memset(destination, 0, n);
}

void copy_block_chunk(void* job, uint32_t index) {
    const BlockCopyJob& copy = *static_cast<const BlockCopyJob*>(job);
    const size_t begin = static_cast<size_t>(index) * kBlockCopyChunkBytes;
    if (begin >= copy.n) return;
    const size_t bytes =
        copy.n - begin < kBlockCopyChunkBytes ? copy.n - begin : kBlockCopyChunkBytes;
    copy_bytes(static_cast<char*>(copy.destination) + begin,
               static_cast<const char*>(copy.source) + begin, bytes);
}

void copy_blocks_parallel(Parallel80Pool& pool, void* destination, const void* source, size_t n) {
    if (n < kBlockCopyParallelBytes || pool.helper_count() == 0) {
        copy_bytes(destination, source, n);
        return;
    }
    BlockCopyJob job{destination, source, n};
    const size_t chunks = (n + kBlockCopyChunkBytes - 1) / kBlockCopyChunkBytes;
    pool.run_chunks(&copy_block_chunk, &job, static_cast<uint32_t>(chunks));
}

void copy_blocks_parallel(void* destination, const void* source, size_t n) {
    if (n < kBlockCopyParallelBytes) {
        copy_bytes(destination, source, n);
        return;
    }
    copy_blocks_parallel(parallel80_pool(), destination, source, n);
}

} // namespace nx::nvn::replay
