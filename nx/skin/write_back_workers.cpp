/*
 * Brings guest memory up to date with computed results by storing only what differs from the
 * snapshot. A region goes through write_back_one_region, which copies it whole or compares it:
 * first in 32-byte blocks where allowed, then in 8-byte words, then in single bytes. The pool item
 * functions at the end reach the same code, either for one region of a list or for one piece of a
 * large region's blocks. Pieces cover full blocks only, so the remainder needs a separate
 * write_back_words_and_tail call.
 */
#include "nx/skin/write_back_workers.h"

#include "nx/core/env_switch.h"

#include <immintrin.h>
#include <windows.h>

#include <cstring>

namespace nx::nvn::replay {

namespace {

// Not in every SDK's headers.
constexpr DWORD kProcessorAvx2 = 40;

bool processor_has_avx2() {
    static const bool has = IsProcessorFeaturePresent(kProcessorAvx2) != 0;
    return has;
}

uint8_t* guest_bytes(const WriteBackRegion& region) {
    return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(region.guest));
}

// One store per changed lane: a guest thread may be writing the lanes next
// to it, and those must keep what it wrote.
inline void store_lane(uint8_t* destination, const uint8_t* source) {
    uint32_t v;
    std::memcpy(&v, source, 4);
    *reinterpret_cast<volatile uint32_t*>(static_cast<void*>(destination)) = v;
}

// Compiled for AVX2 whatever the rest of the build targets, so it may run only after
// processor_has_avx2 has said yes.
__attribute__((target("avx2"))) void compare_blocks_avx2(uint8_t* destination,
                                                         const uint8_t* source,
                                                         const uint8_t* snapshot, uint64_t length) {
    const __m256i ones = _mm256_set1_epi32(-1);
    for (uint64_t i = 0; i + 32 <= length; i += 32) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(source + i));
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(snapshot + i));
        const __m256i same = _mm256_cmpeq_epi32(s, p);
        // Equal lanes are all ones, so a mask of -1 means all 32 bytes match and the block needs
        // no store. Otherwise the inverted comparison selects the changed lanes.
        if (_mm256_movemask_epi8(same) == -1) continue;
        // Masked-off lanes are neither read nor written.
        _mm256_maskstore_epi32(reinterpret_cast<int*>(destination + i),
                               _mm256_xor_si256(same, ones), s);
    }
}

void compare_blocks_scalar(uint8_t* destination, const uint8_t* source, const uint8_t* snapshot,
                           uint64_t length) {
    for (uint64_t i = 0; i + 32 <= length; i += 32) {
        if (std::memcmp(source + i, snapshot + i, 32) == 0) continue;
        for (uint64_t lane = i; lane < i + 32; lane += 4)
            if (std::memcmp(source + lane, snapshot + lane, 4) != 0)
                store_lane(destination + lane, source + lane);
    }
}

void compare_blocks(uint8_t* destination, const uint8_t* source, const uint8_t* snapshot,
                    uint64_t length) {
    // Tested here because write_back_piece arrives without looking at the mode.
    if (processor_has_avx2())
        compare_blocks_avx2(destination, source, snapshot, length);
    else
        compare_blocks_scalar(destination, source, snapshot, length);
}

} // namespace

bool write_back_whole_enabled() {
    // switch NX_WRITE_BACK_WHOLE [unset]: Set to any value: compute-written ranges are copied back
    // to guest memory whole instead of storing only the words that differ from their snapshot.
    static const bool on = nx::env::present("NX_WRITE_BACK_WHOLE");
    return on;
}

bool cpu_simd_write_back_enabled() {
    // switch NX_CPU_SIMD_WRITEBACK [off]: First character "1" on a processor with AVX2: host-ready
    // ranges are compared against their snapshot 32 bytes at a time at write-back.
    static const bool on =
        nx::env::first_character("NX_CPU_SIMD_WRITEBACK") == '1' && processor_has_avx2();
    return on;
}

WriteBackMode write_back_mode() {
    return {write_back_whole_enabled(), cpu_simd_write_back_enabled()};
}

// Only the full blocks go this way; a region of 77 bytes has 64 in blocks, and bytes 64 to 76 are
// left to the word loop and the tail.
bool write_back_uses_blocks(const WriteBackRegion& region, WriteBackMode mode) {
    return !mode.whole && region.snapshot && region.snapshot->size() >= region.size &&
           region.host_ready && mode.simd && region.size >= 32;
}

void write_back_words_and_tail(const WriteBackRegion& region, uint64_t i) {
    const uint8_t* source = static_cast<const uint8_t*>(region.source);
    const uint8_t* snapshot = region.snapshot->data();
    uint8_t* destination = guest_bytes(region);
    for (; i + 8 <= region.size; i += 8) {
        // Equal 8-byte words are passed over with one compare; otherwise each half is judged
        // alone, so an unchanged half is not stored.
        if (std::memcmp(source + i, snapshot + i, 8) == 0) continue;
        if (std::memcmp(source + i, snapshot + i, 4) != 0) store_lane(destination + i, source + i);
        if (std::memcmp(source + i + 4, snapshot + i + 4, 4) != 0)
            store_lane(destination + i + 4, source + i + 4);
    }
    // At most 7 bytes remain, and each is stored singly so that nothing past the region's end is
    // touched.
    for (; i < region.size; ++i)
        if (source[i] != snapshot[i])
            *reinterpret_cast<volatile uint8_t*>(destination + i) = source[i];
}

void write_back_one_region(const WriteBackRegion& region, WriteBackMode mode) {
    if (region.size == 0 || !region.source || !region.guest) return;
    // Without a snapshot covering the whole region there is nothing to compare against, so the
    // copy also replaces words the guest wrote meanwhile.
    if (mode.whole || !region.snapshot || region.snapshot->size() < region.size) {
        std::memcpy(guest_bytes(region), region.source, region.size);
        return;
    }
    uint64_t from = 0;
    if (write_back_uses_blocks(region, mode)) {
        from = region.size & ~uint64_t{31};
        compare_blocks(guest_bytes(region), static_cast<const uint8_t*>(region.source),
                       region.snapshot->data(), from);
    }
    write_back_words_and_tail(region, from);
}

void write_back_one_region(const WriteBackRegion& region) {
    write_back_one_region(region, write_back_mode());
}

// The snapshot must cover job.length bytes, as nothing here checks it. With a length of 40000,
// pieces 0 and 1 take 16384 bytes each, piece 2 takes 7232 and piece 3 returns at once.
void write_back_piece(const WriteBackPieceJob& job, uint32_t k) {
    const uint64_t start = uint64_t{k} * kWriteBackPieceBytes;
    // Testing start first keeps the unsigned subtraction from wrapping.
    if (start >= job.length || job.length - start < 32) return;
    uint64_t length = job.length - start;
    if (length > kWriteBackPieceBytes) length = kWriteBackPieceBytes;
    length &= ~uint64_t{31};
    compare_blocks(guest_bytes(*job.region) + start,
                   static_cast<const uint8_t*>(job.region->source) + start, job.snapshot + start,
                   length);
}

void write_back_piece_item(void* job, uint32_t k) {
    write_back_piece(*static_cast<const WriteBackPieceJob*>(job), k);
}

// Goes through the index array, so with indices {0, 3} item 1 writes region 3.
void write_back_list_item(void* job, uint32_t i) {
    const WriteBackListJob& list = *static_cast<const WriteBackListJob*>(job);
    write_back_one_region((*list.regions)[list.indices[i]]);
}

// Item i is the list position itself, so the list must stay unchanged while items run.
void async_write_back_item(void* regions, uint32_t i) {
    write_back_one_region((*static_cast<const WriteBackRegions*>(regions))[i]);
}

} // namespace nx::nvn::replay
