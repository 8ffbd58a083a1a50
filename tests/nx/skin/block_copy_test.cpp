/*
 * Checks the block copy and zeroing routines for exact results and for stray writes. Pool copies
 * run on a fresh pool whose helper count comes from a switch table filled just before
 * construction, and the pool's own counters then show whether the work was split into chunks. The
 * one-thread routines are called directly at sizes and offsets around their thresholds.
 * Destinations start as 0xcd, so a byte changed outside the requested range shows up.
 */
#include "nx/skin/block_copy.h"

#include "nx/core/line_aligned_bytes.h"
#include "nx/skin/parallel80_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

// Shared between pool_with, which replaces the whole map, and table_switch, a plain function with
// no state of its own to search.
std::map<std::string, std::string> g_switches;
std::optional<std::string> table_switch(const char* name) {
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

// Fills the switch table before constructing the pool, so the constructor can already read the new
// helper count through table_switch. The fixed 16 hardware threads replace the count of the
// machine running the test.
Parallel80Pool& pool_with(int helpers) {
    g_switches = {{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)}};
    Parallel80Platform platform = win32_parallel80_platform();
    platform.hardware_threads = 16;
    platform.read_switch = &table_switch;
    return *new Parallel80Pool(platform); // helpers keep its address
}

// Takes the top byte of a 32-bit linear congruential step. The low byte of such a generator
// repeats after 256 steps, so a copy shifted by 256 bytes would still compare equal; the top byte
// has no such short cycle. The fixed seed gives the same bytes on each run.
std::vector<uint8_t> pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    uint32_t x = 0x9e3779b9u;
    for (auto& b : bytes) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<uint8_t>(x >> 24);
    }
    return bytes;
}

TEST(BlockCopy, LargeCopiesGoToThePoolInChunks) {
    struct Row {
        int helpers;
        size_t n;
        // Chunks are 32768 bytes and a partial one counts: 132769 = 4 * 32768 + 1697 gives 5. One
        // byte below 131072, or with no helpers at any size, the pool sees no job.
        uint64_t jobs, chunks; // counted by the pool
    } const rows[] = {
        {3, 0, 0, 0},      {3, 1, 0, 0},        {3, 131071, 0, 0}, {3, 131072, 1, 4},
        {3, 132769, 1, 5}, {1, 1 << 20, 1, 32}, {0, 132769, 0, 0}, {0, 1 << 20, 0, 0},
    };
    for (const Row& row : rows) {
        Parallel80Pool& pool = pool_with(row.helpers);
        const std::vector<uint8_t> source = pattern(row.n);
        // Guard bytes on both sides of the destination.
        std::vector<uint8_t> destination(row.n + 64, 0xcd);
        copy_blocks_parallel(pool, destination.data() + 32, source.data(), row.n);
        const std::string label =
            std::to_string(row.helpers) + " helpers, " + std::to_string(row.n) + " bytes";
        EXPECT_EQ(std::memcmp(destination.data() + 32, source.data(), row.n), 0) << label;
        for (size_t i = 0; i < 32; ++i) {
            ASSERT_EQ(destination[i], 0xcd) << label;
            ASSERT_EQ(destination[32 + row.n + i], 0xcd) << label;
        }
        EXPECT_EQ(pool.stats().jobs.load(), row.jobs) << label;
        EXPECT_EQ(pool.stats().chunks.load(), row.chunks) << label;
        // Copies that bypass the pool must not be counted as serial jobs either.
        EXPECT_EQ(pool.stats().serial_jobs.load(), 0u) << label;
    }
}

TEST(BlockCopy, ChunksCoverTheirOwnBytesOnly) {
    const size_t n = 132769;
    const std::vector<uint8_t> source = pattern(n);
    struct Row {
        uint32_t index;
        // Index 4 starts at 4 * 32768 = 131072 and is cut to the 1697 bytes left. Index 5 would
        // start past the end and must write nothing.
        size_t begin, bytes;
    } const rows[] = {{0, 0, 32768}, {3, 98304, 32768}, {4, 131072, 1697}, {5, n, 0}};
    for (const Row& row : rows) {
        std::vector<uint8_t> destination(n, 0xcd);
        BlockCopyJob job{destination.data(), source.data(), n};
        copy_block_chunk(&job, row.index);
        for (size_t i = 0; i < n; ++i) {
            const bool inside = i >= row.begin && i < row.begin + row.bytes;
            ASSERT_EQ(destination[i], inside ? source[i] : 0xcd)
                << "chunk " << row.index << ", byte " << i;
        }
    }
}

// One thread's copy around the size where wide moves take over, misaligned
// on both sides, with guard bytes.
TEST(BlockCopy, OneThreadCopiesEveryByteAndNoMore) {
    for (const size_t n :
         {size_t{0}, size_t{127}, size_t{4095}, size_t{4096}, size_t{4225}, size_t{65536 + 131}}) {
        const std::vector<uint8_t> source = pattern(n + 7);
        // 33 guard bytes lie on each side of the copy: 33 + n + 33 = n + 66.
        std::vector<uint8_t> destination(n + 66, 0xcd);
        copy_bytes(destination.data() + 33, source.data() + 7, n);
        EXPECT_EQ(std::memcmp(destination.data() + 33, source.data() + 7, n), 0) << n << " bytes";
        for (size_t i = 0; i < 33; ++i) {
            ASSERT_EQ(destination[i], 0xcd) << n << " bytes";
            ASSERT_EQ(destination[33 + n + i], 0xcd) << n << " bytes";
        }
    }
}

// One thread's zeroing around the size where wide stores take over, at an
// odd offset and with a length no multiple of their 128-byte step.
TEST(BlockCopy, ZeroingClearsEveryByteAndNoMore) {
    for (const size_t n :
         {size_t{0}, size_t{5}, size_t{4095}, size_t{4096}, size_t{4096 + 129}, size_t{65536 + 16}})
        for (const size_t offset : {size_t{0}, size_t{33}}) {
            // The range starts 64 or 97 bytes in, which leaves 64 or 31 guard bytes after it.
            std::vector<uint8_t> bytes(n + 128, 0xcd);
            zero_bytes(bytes.data() + 64 + offset, n);
            for (size_t i = 0; i < bytes.size(); ++i) {
                const bool inside = i >= 64 + offset && i < 64 + offset + n;
                ASSERT_EQ(bytes[i], inside ? 0 : 0xcd)
                    << n << " bytes at offset " << offset << ", byte " << i;
            }
        }
}

// From 32 KiB a source and destination at the same offset within a cache
// line take the string move after a head that reaches the line boundary:
// every offset of the head, a size on either side of the threshold.
TEST(BlockCopy, SameLineOffsetCopiesEveryByteAndNoMore) {
    for (const size_t n : {size_t{32767}, size_t{32768}, size_t{32769}, size_t{65536 + 131}})
        for (const size_t offset : {size_t{0}, size_t{1}, size_t{33}, size_t{63}}) {
            // Both buffers start on a line boundary and the destination is shifted by a whole
            // 64-byte line, so source and destination keep the same offset within their lines.
            nx::LineAlignedBytes source(n + 128), destination(n + 192, 0xcd);
            // 131 is odd, so 256 consecutive bytes are all different and a copy displaced by less
            // than that cannot match.
            for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 131);
            copy_bytes(destination.data() + 64 + offset, source.data() + offset, n);
            EXPECT_EQ(std::memcmp(destination.data() + 64 + offset, source.data() + offset, n), 0)
                << n << " bytes at line offset " << offset;
            for (size_t i = 0; i < 64 + offset; ++i)
                ASSERT_EQ(destination[i], 0xcd) << n << " bytes at line offset " << offset;
            for (size_t i = 64 + offset + n; i < destination.size(); ++i)
                ASSERT_EQ(destination[i], 0xcd) << n << " bytes at line offset " << offset;
        }
}

} // namespace
} // namespace nx::nvn::replay
