// Watched geometry on the software driver (its one memory type serves the
// arena) over a write-watched guest heap with Wine's real write watch. Every
// allocation served is copied by the GPU to a readback buffer and compared
// with guest memory. The switches are read once: a run per setting, each
// choosing its tests by filter.
#include "nx/core/address_space.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/resources/watched_geometry.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::layout::kHeapBase;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint64_t kHeapCommitted = 80ull << 20; // room to fill the arena

uint8_t* heap(uint64_t offset) {
    return reinterpret_cast<uint8_t*>(kHeapBase + offset);
}

class WatchedGeometry : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        unsigned long error = 0;
        heap_ok_ =
            nx::reserve_heap(true, &error) && nx::commit_guest_range(kHeapBase, kHeapCommitted);
        nx::guest_memory().heap_size = kHeapCommitted;
        nx::guest_memory().heap_generation = 1;
        nx::guest_memory().write_watch = true;
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
    }
    static void TearDownTestSuite() {
        destroy_residency_arena();
        nx::nvn::testing::destroy_vulkan_context();
        nx::guest_memory().write_watch = false;
        nx::guest_memory().heap_size = 0;
        VirtualFree(heap(0), 0, MEM_RELEASE);
    }
    void SetUp() override {
        ASSERT_TRUE(heap_ok_);
        ASSERT_TRUE(created_);
        reset_upload_bump();
        CaptureStderr();
        print_upload_reuse_stats(); // counters from zero
        GetCapturedStderr();
    }
    void TearDown() override {
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    // One submission's request: a new generation, the upload, the GPU's view.
    enum class Served { ring, arena, none };
    Served request(uint64_t offset, uint64_t size, uint64_t padded, bool index,
                   std::vector<uint8_t>* seen = nullptr) {
        reset_upload_bump(); // a new submission: a new upload generation
        // As the draw path asks: residency only where it applies.
        const UploadAllocation a =
            geometry_residency_applies(index)
                ? upload_geometry_range(kHeapBase + offset, size, padded, index)
                : upload_guest_range(kHeapBase + offset, size, padded, 16);
        if (!a.host) return Served::none;
        std::vector<uint8_t> bytes = gpu_bytes(a, padded);
        std::vector<uint8_t> expected(heap(offset), heap(offset) + size);
        expected.resize(padded, 0);
        if (!seen) {
            EXPECT_EQ(bytes, expected) << "the GPU's view of the allocation";
        }
        if (seen) *seen = std::move(bytes);
        return a.buffer == upload_buffer() ? Served::ring : Served::arena;
    }

    std::vector<uint8_t> gpu_bytes(const UploadAllocation& a, uint64_t size) {
        std::lock_guard lock(vulkan_mutex());
        const VulkanContext& c = vulkan_context();
        const UploadAllocation target = upload_alloc(size, 256);
        auto begin =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        vkBeginCommandBuffer(c.command_buffer, &begin);
        const VkBufferCopy region{a.offset, target.offset, size};
        vkCmdCopyBuffer(c.command_buffer, a.buffer, target.buffer, 1, &region);
        auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(c.command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
        vkEndCommandBuffer(c.command_buffer);
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &c.command_buffer;
        EXPECT_EQ(queue_submit(c.queue, 1, &submit, c.submit_fence), VK_SUCCESS);
        EXPECT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
                  VK_SUCCESS);
        vkResetFences(c.device, 1, &c.submit_fence);
        return std::vector<uint8_t>(target.host, target.host + size);
    }

    static inline bool heap_ok_ = false, created_ = false;
};

void fill(uint64_t offset, uint64_t size, uint8_t seed) {
    for (uint64_t k = 0; k < size; ++k) heap(offset)[k] = static_cast<uint8_t>(seed + k * 13);
}

TEST_F(WatchedGeometry, AnUnchangedIndexBufferMovesIntoTheArena) {
    constexpr uint64_t at = 0x10000, size = 64 << 10;
    fill(at, size, 1);
    using S = Served;
    const uint64_t copies = upload_reuse_counters().copies;
    EXPECT_EQ(request(at, size, size, true), S::ring);
    EXPECT_EQ(request(at, size, size, true), S::ring);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 2);
    const uint64_t admitted = watched_geometry_counters().admitted_bytes;
    EXPECT_EQ(request(at, size, size, true), S::arena); // admitted: copied into the arena
    EXPECT_EQ(watched_geometry_counters().admitted_bytes, admitted + size);
    for (int g = 4; g < 7; ++g) EXPECT_EQ(request(at, size, size, true), S::arena) << g;
    EXPECT_EQ(upload_reuse_counters().copies, copies + 2);
    EXPECT_EQ(watched_geometry_counters().admitted_bytes, admitted + size);

    heap(at)[size - 1] ^= 0xFF; // one guest byte, seen by the write watch
    EXPECT_EQ(request(at, size, size, true), S::ring);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 3);

    ::testing::internal::CaptureStderr();
    print_upload_reuse_stats();
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("nvn watched geometry: index=3/7 bytes="), std::string::npos) << lines;
}

TEST_F(WatchedGeometry, SizesOutsideTheWindowNeverMove) {
    fill(0x40000, 0x120000, 3);
    const struct {
        const char* what;
        uint64_t size, padded;
    } cases[] = {
        {"16,383 bytes", 16383, 16384},
        {"1 MiB + 1 padded", 1 << 20, (1 << 20) + 1},
        {"padded below size", 0x8000, 0x7000},
    };
    for (const auto& c : cases)
        for (int g = 0; g < 5; ++g)
            EXPECT_EQ(request(0x40000, c.size, c.padded, true), Served::ring) << c.what << " " << g;
}

TEST_F(WatchedGeometry, VertexDataLevelIsTheSwitchsOnEveryRead) {
    // The level is read once and kept: every read, the first and the later
    // ones, gives what the run's NX_WATCHED_GEOMETRY asks for.
    char value[8] = {};
    const DWORD n = GetEnvironmentVariableA("NX_WATCHED_GEOMETRY", value, sizeof value);
    const int wanted = n == 1 && (value[0] == '1' || value[0] == '2') ? value[0] - '0' : 0;
    for (int read = 0; read < 3; ++read) EXPECT_EQ(watched_geometry_level(), wanted) << read;
}

TEST_F(WatchedGeometry, VertexDataFollowsTheLevel) {
    constexpr uint64_t at = 0x200000, size = 32 << 10;
    fill(at, size, 5);
    Served last = Served::none;
    for (int g = 0; g < 4; ++g) last = request(at, size, size, false);
    EXPECT_EQ(last, watched_geometry_level() >= 2 ? Served::arena : Served::ring);
    EXPECT_EQ(geometry_residency_applies(false), watched_geometry_level() >= 2);
    EXPECT_EQ(geometry_residency_applies(true), watched_geometry_level() >= 1);
}

TEST_F(WatchedGeometry, WrittenSinceFollowsTheWatch) {
    constexpr uint64_t at = 0x300000, size = 3 * 4096 + 100;
    RangeWatchState state;
    if (watched_geometry_level() == 0) {
        EXPECT_FALSE(range_written_since(kHeapBase + at, size, state).has_value());
        return;
    }
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    heap(at + 2 * 4096)[5] = 9;
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    // A noted host write counts as well, on any page of the range.
    for (const uint64_t offset : {uint64_t{0}, uint64_t{4096 + 8}, size - 1}) {
        SCOPED_TRACE(offset);
        note_guest_range_written(kHeapBase + at + offset, 1);
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    }
    note_guest_range_written(kHeapBase + at, 1);
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
    // Outside the heap, or empty: no answer.
    EXPECT_FALSE(range_written_since(0x10000, 16, state).has_value());
    EXPECT_FALSE(range_written_since(kHeapBase + at, 0, state).has_value());

    // An answer outside the queried range fails the query and no older stamp
    // is trusted after it.
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    RangeWatchState other;
    range_written_since(kHeapBase + 0x310000, 4096, other);
    const uint64_t failed = watched_geometry_counters().failed;
    nx::nvn::testing::add_write_watch_answer(kHeapBase + 0x400000);
    EXPECT_FALSE(range_written_since(kHeapBase + 0x310000, 4096, other).has_value());
    EXPECT_EQ(watched_geometry_counters().failed, failed + 1);
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
}

TEST_F(WatchedGeometry, WrittenSinceLooksOnlyAtTheRangesOwnPages) {
    // Four pages across the boundary of two 256 KiB blocks of page stamps:
    // writes beside the range in either block leave it unwritten, a write
    // on any of its pages in either block shows.
    constexpr uint64_t block = 64 * 4096, at = 14 * block - 2 * 4096, size = 4 * 4096;
    RangeWatchState state;
    if (watched_geometry_level() == 0) {
        EXPECT_FALSE(range_written_since(kHeapBase + at, size, state).has_value());
        return;
    }
    range_written_since(kHeapBase + at, size, state);
    ASSERT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    for (const uint64_t beside : {13 * block, at - 4096, at + size, 15 * block - 4096}) {
        SCOPED_TRACE(beside);
        note_guest_range_written(kHeapBase + beside, 8);
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    }
    heap(at + size)[0] = 1; // outside the query: the watch's own answer leaves it
    EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    for (const uint64_t page : {0, 1, 2, 3}) {
        SCOPED_TRACE(page);
        note_guest_range_written(kHeapBase + at + page * 4096 + 100, 1);
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
        heap(at + page * 4096)[7] += 1;
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(true));
        EXPECT_EQ(range_written_since(kHeapBase + at, size, state), std::optional<bool>(false));
    }
}

// Runs alone (NX_WATCHED_GEOMETRY_VERIFY=1): a write the watch missed shows
// in the comparison, which ends residency for the run.
TEST_F(WatchedGeometry, VerificationCatchesAWriteTheWatchMissed) {
    constexpr uint64_t at = 0x500000, size = 16 << 10;
    fill(at, size, 7);
    for (int g = 0; g < 3; ++g) request(at, size, size, true);
    ASSERT_EQ(request(at, size, size, true), Served::arena);
    heap(at)[100] ^= 0x55;
    ResetWriteWatch(heap(at), 4096); // the seam hides the write
    CaptureStderr();
    EXPECT_EQ(request(at, size, size, true), Served::ring);
    const std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("nvn: watched geometry exact verification mismatch, disabling residency "
                         "(16384 bytes)"),
              std::string::npos)
        << lines;
    EXPECT_TRUE(geometry_residency_disabled());
    for (int g = 0; g < 4; ++g) EXPECT_EQ(request(at, size, size, true), Served::ring);
}

// Runs alone: an arena without suitable memory is tried once.
TEST_F(WatchedGeometry, AnUnmappableArenaDisablesResidencyOnce) {
    nx::nvn::testing::refuse_residency_arena_memory(true);
    constexpr uint64_t at = 0x600000, size = 16 << 10;
    fill(at, size, 9);
    CaptureStderr();
    for (int g = 0; g < 6; ++g) EXPECT_EQ(request(at, size, size, true), Served::ring);
    const std::string lines = GetCapturedStderr();
    const std::string line = "nvn: geometry residency disabled: no suitable mapped Vulkan memory";
    EXPECT_NE(lines.find(line), std::string::npos) << lines;
    EXPECT_EQ(lines.find(line), lines.rfind(line)) << lines;
    EXPECT_TRUE(geometry_residency_disabled());
}

uint64_t fake_completed = 0, fake_submitted = 10;

// Runs alone (NX_WATCHED_GEOMETRY_RECYCLE=1): a full arena asks for a drain,
// copies until the GPU has finished the submit after the request, then starts
// a new epoch at offset 0 in which nothing admitted before is resident.
TEST_F(WatchedGeometry, AFullArenaRecyclesOnceTheDrainCompleted) {
    set_residency_drain_hooks(
        {[] { return fake_completed; }, [] { return fake_submitted; }, [] { return true; }});
    constexpr uint64_t mib = 1 << 20;
    for (uint64_t k = 0; k < 65; ++k) heap(8 * mib + k * mib)[k] = static_cast<uint8_t>(k + 1);
    auto one_submission = [&](uint64_t ranges) {
        reset_upload_bump();
        uint32_t arena = 0;
        for (uint64_t k = 0; k < ranges; ++k) {
            const UploadAllocation a =
                upload_geometry_range(kHeapBase + 8 * mib + k * mib, mib, mib, true);
            if (a.buffer != upload_buffer()) ++arena;
        }
        return arena;
    };
    EXPECT_EQ(one_submission(64), 0u);
    EXPECT_EQ(one_submission(64), 0u);
    EXPECT_EQ(one_submission(64), 64u); // admitted: the arena is full
    const WatchedGeometryCounters full = watched_geometry_counters();
    EXPECT_EQ(full.retained_bytes, 64 * mib);
    EXPECT_EQ(full.drain_serial, 0u);

    EXPECT_EQ(one_submission(65), 64u); // the 65th finds no room and asks for a drain
    EXPECT_EQ(watched_geometry_counters().drain_serial, 11u);
    EXPECT_EQ(one_submission(1), 0u); // the GPU has not finished serial 11: copies
    EXPECT_GE(watched_geometry_counters().drain_fallbacks, 1u);

    fake_completed = 11;
    EXPECT_EQ(one_submission(1), 0u); // a new epoch: the streak starts again
    const WatchedGeometryCounters recycled = watched_geometry_counters();
    EXPECT_EQ(recycled.arena_epoch, full.arena_epoch + 1);
    EXPECT_EQ(recycled.rotations, 1u);
    EXPECT_EQ(recycled.drain_serial, 0u);
    EXPECT_EQ(one_submission(1), 0u);
    std::vector<uint8_t> seen;
    EXPECT_EQ(request(8 * mib, mib, mib, true, &seen), Served::arena);
    EXPECT_EQ(watched_geometry_counters().retained_bytes, mib); // from offset 0 again
    EXPECT_EQ(seen[0], 1);
    set_residency_drain_hooks({});
}

// A guest thread fills the range with byte k and then publishes k; the
// replay side notes k, requests the range once per generation and reads it
// back through the GPU: no byte may be older than the k it noted.
TEST_F(WatchedGeometry, StressNoServedByteIsOlderThanTheWriteBeforeIt) {
    constexpr uint64_t at = 0x700000, size = 64 << 10;
    std::memset(heap(at), 0, size);
    std::atomic<uint32_t> published{0};
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        for (uint32_t k = 1; !stop.load(); ++k) {
            std::memset(heap(at), static_cast<uint8_t>(k), size);
            published.store(k, std::memory_order_release);
            // Long quiet spells let the range become resident between writes.
            if (k % 8 == 0) Sleep(3);
        }
    });
    uint32_t stale = 0, arena_served = 0;
    std::vector<uint8_t> seen;
    for (int round = 0; round < 2000; ++round) {
        const uint32_t k = published.load(std::memory_order_acquire);
        if (request(at, size, size, true, &seen) == Served::arena) ++arena_served;
        // Every byte was written with k or later; wrapping bytes compare by
        // their distance.
        for (uint8_t byte : seen)
            if (static_cast<uint8_t>(byte - static_cast<uint8_t>(k)) > 0x80) ++stale;
    }
    stop = true;
    guest.join();
    EXPECT_EQ(stale, 0u);
    RecordProperty("arena_served", std::to_string(arena_served));
}

} // namespace
