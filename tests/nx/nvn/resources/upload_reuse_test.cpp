// Guest range uploads on the software driver: what each request costs (a
// copy or a reuse), and what the GPU reads from every allocation served,
// copied to a readback buffer and compared with guest memory.
#include "nx/core/env_switch.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "tests/support/heap_count.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <vector>

namespace {

using namespace nx::nvn;

class UploadReuse : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    void SetUp() override {
        ASSERT_TRUE(created_);
        reset_upload_bump(); // also starts a new upload generation
        print_upload_reuse_stats();
    }
    void TearDown() override {
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    // The bytes the GPU sees at the allocation, through a copy into the
    // upload buffer's own tail.
    std::vector<uint8_t> gpu_bytes(const UploadAllocation& a, uint64_t size) {
        std::lock_guard lock(vulkan_mutex());
        const VulkanContext& c = vulkan_context();
        const UploadAllocation target = upload_alloc(size, 256);
        std::memset(target.host, 0xEE, size);
        auto begin =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
        EXPECT_EQ(vkBeginCommandBuffer(c.command_buffer, &begin), VK_SUCCESS);
        const VkBufferCopy region{a.offset, target.offset, size};
        vkCmdCopyBuffer(c.command_buffer, a.buffer, target.buffer, 1, &region);
        auto barrier = vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
        vkCmdPipelineBarrier(c.command_buffer, VK_PIPELINE_STAGE_TRANSFER_BIT,
                             VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &barrier, 0, nullptr, 0, nullptr);
        EXPECT_EQ(vkEndCommandBuffer(c.command_buffer), VK_SUCCESS);
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &c.command_buffer;
        EXPECT_EQ(queue_submit(c.queue, 1, &submit, c.submit_fence), VK_SUCCESS);
        EXPECT_EQ(vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull),
                  VK_SUCCESS);
        vkResetFences(c.device, 1, &c.submit_fence);
        return std::vector<uint8_t>(target.host, target.host + size);
    }

    // Uploads and checks the GPU's view: the guest bytes, then zeros.
    UploadAllocation upload_and_check(const std::vector<uint8_t>& guest, uint64_t offset,
                                      uint64_t size, uint64_t padded) {
        const uint64_t address = reinterpret_cast<uintptr_t>(guest.data()) + offset;
        const UploadAllocation a = upload_guest_range(address, size, padded, 256);
        EXPECT_NE(a.host, nullptr);
        if (!a.host) return a;
        const std::vector<uint8_t> seen = gpu_bytes(a, padded);
        std::vector<uint8_t> expected(padded, 0);
        std::memcpy(expected.data(), guest.data() + offset, size < padded ? size : padded);
        EXPECT_EQ(seen, expected);
        return a;
    }

    static inline bool created_ = false;
};

TEST_F(UploadReuse, ARangeCopiesOncePerGeneration) {
    std::vector<uint8_t> guest(4096);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 7);
    const uint64_t copies = upload_reuse_counters().copies;
    const UploadAllocation first = upload_and_check(guest, 256, 512, 768);
    const UploadAllocation second = upload_and_check(guest, 256, 512, 768);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
    EXPECT_EQ(second.offset, first.offset);
    // Another padded size or alignment is another request.
    upload_and_check(guest, 256, 512, 1024);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 2);
    // An alignment of 0 never reuses.
    upload_guest_range(reinterpret_cast<uintptr_t>(guest.data()) + 256, 512, 768, 0);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 3);

    reset_upload_bump(); // the next submission
    guest[300] ^= 0xFF;  // not noted: the new generation copies anyway
    upload_and_check(guest, 256, 512, 768);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 4);
}

TEST_F(UploadReuse, ANotedHostWriteForcesACopy) {
    std::vector<uint8_t> guest(0x4000, 0x11);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    upload_and_check(guest, 0x1000, 0x100, 0x100);
    upload_and_check(guest, 0x2000, 0x100, 0x100);
    const uint64_t copies = upload_reuse_counters().copies;
    std::memset(guest.data() + 0x10FF, 0x22, 1);
    note_guest_range_written(base + 0x10FF, 1);
    upload_and_check(guest, 0x1000, 0x100, 0x100); // copied again, with the new byte
    upload_and_check(guest, 0x2000, 0x100, 0x100); // untouched: reused
    EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
    // A write that ends where a range begins leaves it.
    note_guest_range_written(base + 0x1F00, 0x100);
    upload_and_check(guest, 0x2000, 0x100, 0x100);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
}

// A repeat is served only when every field of the request matches: one that
// differs in its size alone, its padding alone or its address is copied, and
// its bytes are its own.
TEST_F(UploadReuse, ARequestDifferingInOneFieldIsCopied) {
    std::vector<uint8_t> guest(4096);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 5 + 1);
    struct Case {
        const char* name;
        uint64_t offset, size, padded;
    } const cases[] = {
        {"size", 256, 256, 768}, {"padded", 256, 512, 512}, {"address", 272, 512, 768}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_upload_bump();
        upload_and_check(guest, 256, 512, 768);
        const uint64_t copies = upload_reuse_counters().copies;
        upload_and_check(guest, c.offset, c.size, c.padded);
        EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
    }
}

// A write deep inside a range longer than 64 MiB still ends its reuse.
TEST_F(UploadReuse, AWriteReachesALongRangeThatStartsFarBelow) {
    const uint64_t size = 80ull << 20;
    std::vector<uint8_t> guest(size, 0x33);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    const uint64_t copies = upload_reuse_counters().copies;
    ASSERT_NE(upload_guest_range(base, size, size, 256).host, nullptr);
    upload_guest_range(base, size, size, 256);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
    guest[70ull << 20] = 0x44;
    note_guest_range_written(base + (70ull << 20), 1);
    const UploadAllocation again = upload_guest_range(base, size, size, 256);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 2);
    ASSERT_NE(again.host, nullptr);
    EXPECT_EQ(again.host[70ull << 20], 0x44);
}

// A reused allocation must sit at the alignment asked for, whatever
// alignment made it.
TEST_F(UploadReuse, AReuseKeepsTheAlignmentAskedFor) {
    std::vector<uint8_t> guest(4096, 0x5A);
    const uint64_t address = reinterpret_cast<uintptr_t>(guest.data()) + 256;
    upload_alloc(16, 16); // what follows starts 16 bytes past a multiple of 256
    const uint64_t copies = upload_reuse_counters().copies;
    const UploadAllocation first = upload_guest_range(address, 512, 512, 16);
    ASSERT_NE(first.host, nullptr);
    ASSERT_NE(first.offset % 256, 0u);
    EXPECT_EQ(upload_guest_range(address, 512, 512, 16).offset, first.offset);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 1);
    EXPECT_EQ(upload_guest_range(address, 512, 512, 256).offset % 256, 0u);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 2);
}

bool flat_cache_mode() {
    return !nx::env::present("NX_NO_DEDUP") && nx::env::on_when_exactly_one("NX_DEDUP_FLAT");
}

// The inline road of a caller staging a range per draw gives what the entry
// gives: a repeat the earlier allocation, counted as reused; a request with
// a write noted into it, of the next generation or differing in any field,
// a copy of its own bytes.
TEST_F(UploadReuse, TheInlineEntryAnswersAsTheEntry) {
    std::vector<uint8_t> guest(4096);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 3 + 1);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    const uint64_t address = base + 512;
    upload_alloc(16, 16); // the upload below lands at 256, not 0: alignment 512 misses it
    const auto stage = [&](uint64_t at, uint64_t size, uint64_t padded, uint64_t alignment,
                           uint64_t copied, uint64_t reused) {
        const UploadReuseCounters before = upload_reuse_counters();
        const UploadAllocation a = upload_guest_range_inline(at, size, padded, alignment);
        EXPECT_EQ(upload_reuse_counters().copies, before.copies + copied);
        EXPECT_EQ(upload_reuse_counters().reused_bytes, before.reused_bytes + reused);
        EXPECT_NE(a.host, nullptr);
        if (a.host && at && size) {
            EXPECT_EQ(std::memcmp(a.host, reinterpret_cast<const void*>(at), size), 0);
        }
        return a;
    };
    const auto same = [](const UploadAllocation& a, const UploadAllocation& b) {
        return a.buffer == b.buffer && a.offset == b.offset && a.host == b.host;
    };
    const UploadAllocation first = stage(address, 64, 64, 256, 1, 0);
    ASSERT_EQ(first.offset % 512, 256u);
    EXPECT_TRUE(same(stage(address, 64, 64, 256, 0, 64), first));

    // A noted write into the last byte: copied again, with the new byte, and
    // that copy is the next repeat's.
    guest[512 + 63] ^= 0xFF;
    note_guest_range_written(address + 63, 1);
    const UploadAllocation again = stage(address, 64, 64, 256, 1, 0);
    EXPECT_FALSE(same(again, first));
    EXPECT_TRUE(same(stage(address, 64, 64, 256, 0, 64), again));

    reset_upload_bump(); // the next submission
    upload_alloc(16, 16);
    EXPECT_FALSE(same(stage(address, 64, 64, 256, 1, 0), again));

    struct Case {
        const char* name;
        uint64_t address, size, padded, alignment, copied;
    } const others[] = {
        {"another size", address, 48, 64, 256, 1},
        {"another padding", address, 64, 128, 256, 1},
        {"another address", address + 16, 64, 64, 256, 1},
        {"alignment 0", address, 64, 64, 0, 1},
        {"an alignment the offset misses", address, 64, 64, 512, 1},
        {"an alignment not a power of two", address, 64, 64, 768, 1},
        {"no address", 0, 64, 64, 256, 0},
        {"no bytes", address, 0, 64, 256, 0},
    };
    for (const Case& c : others) {
        SCOPED_TRACE(c.name);
        // The request of the case stands where the repeat would: after the
        // first request of a generation and its repeat.
        reset_upload_bump();
        upload_alloc(16, 16);
        stage(address, 64, 64, 256, 1, 0);
        stage(address, 64, 64, 256, 0, 64);
        stage(c.address, c.size, c.padded, c.alignment, c.copied, 0);
    }

    // With the flat cache's mode turned off for the generation by more
    // ranges than it takes, a write still ends the first range's reuse: the
    // flat entry it left behind is not answered from.
    reset_upload_bump();
    const uint64_t first_copies = upload_reuse_counters().copies;
    stage(address, 64, 64, 256, 1, 0);
    std::vector<uint8_t> fill(6200 * 16, 0x6E);
    const uint64_t fill_base = reinterpret_cast<uintptr_t>(fill.data());
    for (uint64_t k = 0; k < 6200; ++k) upload_guest_range_inline(fill_base + k * 16, 16, 16, 16);
    EXPECT_FALSE(upload_reuse_counters().flat_active && flat_cache_mode());
    EXPECT_EQ(upload_reuse_counters().copies, first_copies + 6201);
    guest[512] ^= 0xFF;
    note_guest_range_written(address, 1);
    stage(address, 64, 64, 256, 1, 0);
}

// One call for several ranges gives what a call for each gives: the same
// bytes, the same copies and reuses, the same ranges sharing an allocation.
TEST_F(UploadReuse, ABatchUploadsAsOneCallForEachRange) {
    std::vector<uint8_t> guest(0x4000);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 13);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    const GuestRange ranges[] = {
        {base + 0x100, 0x300, 0x310}, // copied
        {0, 0, 64},                   // nothing mapped: zeros
        {base + 0x800, 0, 32},        // nothing to copy: zeros
        {base + 0x100, 0x300, 0x310}, // the first again: reused
        {base + 0x2000, 0x80, 0x80},  // copied
        {base + 0x100, 0x300, 0x320}, // another padded size: copied
        {base + 0x2000, 0x80, 0x80},  // reused
    };
    constexpr uint32_t count = std::size(ranges);
    struct Outcome {
        UploadAllocation got[count];
        uint64_t copies, reused;
    };
    const auto run = [&](bool batch) {
        // A fresh generation for each, over bytes that are not zeros.
        reset_upload_bump();
        const UploadAllocation dirt = upload_alloc(0x4000, 16);
        EXPECT_NE(dirt.host, nullptr);
        if (dirt.host) std::memset(dirt.host, 0xCD, 0x4000);
        reset_upload_bump();
        print_upload_reuse_stats();
        Outcome o{};
        const uint64_t copies = upload_reuse_counters().copies;
        if (batch)
            upload_guest_ranges(ranges, count, 16, o.got);
        else
            for (uint32_t k = 0; k < count; ++k)
                o.got[k] =
                    upload_guest_range(ranges[k].address, ranges[k].size, ranges[k].padded, 16);
        o.copies = upload_reuse_counters().copies - copies;
        o.reused = upload_reuse_counters().reused_bytes;
        return o;
    };
    const Outcome one = run(false);
    const Outcome all = run(true);
    EXPECT_EQ(one.copies, 3u);
    EXPECT_EQ(all.copies, one.copies);
    EXPECT_EQ(all.reused, one.reused);
    for (uint32_t k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(all.got[k].host, nullptr);
        EXPECT_EQ(all.got[k].offset % 16, 0u);
        std::vector<uint8_t> want(ranges[k].padded, 0);
        if (ranges[k].address)
            std::memcpy(want.data(), reinterpret_cast<const void*>(ranges[k].address),
                        ranges[k].size);
        EXPECT_EQ(std::vector<uint8_t>(all.got[k].host, all.got[k].host + ranges[k].padded), want);
        for (uint32_t j = 0; j < k; ++j)
            EXPECT_EQ(all.got[k].offset == all.got[j].offset,
                      one.got[k].offset == one.got[j].offset)
                << "with " << j;
    }
    EXPECT_EQ(gpu_bytes(all.got[3], 0x310), gpu_bytes(all.got[0], 0x310));
}

// The uploads a generation remembers, at addresses of its own, are kept
// without a heap allocation once an earlier generation kept as many; the
// ranges are served and reused as before.
TEST_F(UploadReuse, AGenerationRemembersItsUploadsWithoutAllocating) {
    std::vector<uint8_t> guest(64 * 256);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 3);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    const auto generation = [&](uint64_t first) {
        reset_upload_bump();
        for (uint64_t k = 0; k < 200; ++k)
            ASSERT_NE(upload_guest_range(base + (first + k) * 64, 64, 64, 256).host, nullptr);
    };
    generation(0);
    const uint64_t copies = upload_reuse_counters().copies;
    const uint64_t before = nx::test::heap_allocations();
    generation(50); // other addresses, no more of them
    EXPECT_EQ(nx::test::heap_allocations(), before);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 200);
    for (uint64_t k = 0; k < 200; k += 37) upload_and_check(guest, (50 + k) * 64, 64, 64);
    EXPECT_EQ(upload_reuse_counters().copies, copies + 200) << "each reused";
}

// More ranges than the front table holds, remembered in rising, falling and
// mixed order: every one is found again, a write reaches exactly the ranges
// it touches, and the first, middle and last are among them.
TEST_F(UploadReuse, RangesRememberedInAnyOrderAreFoundAndReachedByWrites) {
    constexpr uint64_t kRanges = 3000, kStride = 128;
    std::vector<uint8_t> guest(kRanges * kStride);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 11 + 3);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    std::vector<uint64_t> rising(kRanges), falling(kRanges), mixed(kRanges);
    for (uint64_t k = 0; k < kRanges; ++k) {
        rising[k] = k;
        falling[k] = kRanges - 1 - k;
        mixed[k] = (k * 1237) % kRanges; // 1237 is prime to 3000: each once
    }
    const struct {
        const char* name;
        const std::vector<uint64_t>& order;
    } cases[] = {{"rising", rising}, {"falling", falling}, {"mixed", mixed}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_upload_bump();
        const uint64_t copies = upload_reuse_counters().copies;
        for (const uint64_t k : c.order)
            ASSERT_NE(upload_guest_range(base + k * kStride, 64, 64, 256).host, nullptr);
        ASSERT_EQ(upload_reuse_counters().copies, copies + kRanges);
        for (uint64_t k = 0; k < kRanges; ++k) upload_guest_range(base + k * kStride, 64, 64, 256);
        EXPECT_EQ(upload_reuse_counters().copies, copies + kRanges) << "each found again";
        const uint64_t written[] = {0, kRanges / 2, kRanges - 1};
        for (const uint64_t k : written) {
            guest[k * kStride + 5] ^= 0xFF;
            note_guest_range_written(base + k * kStride + 5, 1);
        }
        for (uint64_t k = 0; k < kRanges; ++k) {
            const UploadAllocation a = upload_guest_range(base + k * kStride, 64, 64, 256);
            ASSERT_NE(a.host, nullptr);
            ASSERT_EQ(std::memcmp(a.host, guest.data() + k * kStride, 64), 0) << k;
        }
        EXPECT_EQ(upload_reuse_counters().copies, copies + kRanges + 3) << "the written copied";
    }
}

// A generation's new ranges, one block after another as a frame's uniforms
// come: each is found again, the flat cache takes 6,144 of them and the next
// turns it off for the generation, and that one is then the map's.
TEST_F(UploadReuse, NewRangesAreRememberedUpToTheFlatCachesInserts) {
    constexpr uint64_t kInserts = 6144;
    std::vector<uint8_t> guest((kInserts + 1) * 64);
    for (size_t k = 0; k < guest.size(); ++k) guest[k] = static_cast<uint8_t>(k * 7 + 1);
    const uint64_t base = reinterpret_cast<uintptr_t>(guest.data());
    const bool flat = std::getenv("NX_DEDUP_FLAT") && !std::getenv("NX_NO_DEDUP");
    const uint64_t copies = upload_reuse_counters().copies;
    for (uint64_t k = 0; k < kInserts; ++k)
        ASSERT_NE(upload_guest_range(base + k * 64, 64, 64, 256).host, nullptr);
    ASSERT_EQ(upload_reuse_counters().copies, copies + kInserts);
    EXPECT_TRUE(upload_reuse_counters().flat_active);
    for (uint64_t k = 0; k < kInserts; ++k) {
        const UploadAllocation a = upload_guest_range(base + k * 64, 64, 64, 256);
        ASSERT_NE(a.host, nullptr);
        ASSERT_EQ(std::memcmp(a.host, guest.data() + k * 64, 64), 0) << k;
    }
    EXPECT_EQ(upload_reuse_counters().copies, copies + kInserts) << "each found again";
    upload_and_check(guest, kInserts * 64, 64, 64);
    EXPECT_EQ(upload_reuse_counters().copies, copies + kInserts + 1);
    EXPECT_EQ(upload_reuse_counters().flat_active, !flat);
    upload_and_check(guest, kInserts * 64, 64, 64);
    EXPECT_EQ(upload_reuse_counters().copies, copies + kInserts + 1) << "the last reused";
}

TEST_F(UploadReuse, StatisticsLine) {
    std::vector<uint8_t> guest(600000, 1);
    upload_and_check(guest, 0, 600000, 600000);
    upload_and_check(guest, 0, 600000, 600000);
    ::testing::internal::CaptureStderr();
    print_upload_reuse_stats();
    print_upload_reuse_stats(); // nothing moved since
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines, "nvn: uploads copied 0.6 MB, reused 0.6 MB\n");
}

} // namespace
