// Writing one compute-written region back into guest memory. With a snapshot
// of the guest bytes taken when the range was made, only the 4-byte words the
// computation changed are stored, so a guest write to any other word between
// the snapshot and the write-back survives. The item functions run lists of
// regions, or pieces of one large region, on the parallel80 pool.
#pragma once

#include "nx/nvn/draw/skinning_hooks.h"

#include <cstdint>

namespace nx::nvn::replay {

// Large regions are cut into pieces of this many bytes for the pool.
inline constexpr uint64_t kWriteBackPieceBytes = 16384;

// How a region is written: both come from switches in the program; tests
// hand them in.
struct WriteBackMode {
    bool whole = false; // copy every region whole
    bool simd = false;  // compare host-ready regions 32 bytes at a time
};

// NX_WRITE_BACK_WHOLE and NX_CPU_SIMD_WRITEBACK, each read once.
bool write_back_whole_enabled();
bool cpu_simd_write_back_enabled();
WriteBackMode write_back_mode();

// True when the region is compared in 32-byte blocks rather than copied or
// compared by words only.
bool write_back_uses_blocks(const WriteBackRegion& region, WriteBackMode mode);

// The whole region: copied, or compared against its snapshot.
void write_back_one_region(const WriteBackRegion& region, WriteBackMode mode);
void write_back_one_region(const WriteBackRegion& region);

// The 32-byte blocks of a region cut into pieces; piece k covers
// [k * kWriteBackPieceBytes, +kWriteBackPieceBytes) of the first `length`
// bytes (the size rounded down to 32).
struct WriteBackPieceJob {
    const WriteBackRegion* region = nullptr;
    const uint8_t* snapshot = nullptr;
    uint64_t length = 0;
};
void write_back_piece(const WriteBackPieceJob& job, uint32_t k);
// What follows the blocks: the 8-byte words from `from`, then the bytes.
void write_back_words_and_tail(const WriteBackRegion& region, uint64_t from);

// Pool chunk functions. The list item's argument is a WriteBackListJob, the
// async item's a WriteBackRegions; item i writes one region whole.
struct WriteBackListJob {
    const WriteBackRegions* regions = nullptr;
    const uint32_t* indices = nullptr;
};
void write_back_list_item(void* job, uint32_t i);
void async_write_back_item(void* regions, uint32_t i);
void write_back_piece_item(void* job, uint32_t k);

} // namespace nx::nvn::replay
