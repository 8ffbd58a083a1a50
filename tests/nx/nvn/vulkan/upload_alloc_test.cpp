// The upload buffer's two allocators over plain state, and the descriptor
// sizes of descriptor-buffer payloads.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nx/nvn/vulkan/upload_buffer.h"

namespace {

using nx::nvn::kUploadBufferUnit;

// A global, because the hook is a plain function without a context argument; SetUp sets it back to
// 0 for each test.
int invalidations = 0;
void count_invalidation() {
    ++invalidations;
}

// Counts how often an allocator reports that it hands out already used bytes again. The hook is
// process-wide, so TearDown removes it before other tests run.
class UploadAlloc : public ::testing::Test {
protected:
    void SetUp() override {
        invalidations = 0;
        nx::nvn::set_upload_reuse_invalidation_hook(count_invalidation);
    }
    void TearDown() override { nx::nvn::set_upload_reuse_invalidation_hook(nullptr); }

    // Only addresses are formed from the mapping, never dereferenced.
    uint8_t* const mapping = reinterpret_cast<uint8_t*>(uintptr_t{0x100000000});
    // Only compared with the handle in the returned allocations, never passed to Vulkan.
    const VkBuffer buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x55});
};

// Offset 1 is rounded up to 256, and 16 bytes take it to 272. The next request takes the remaining
// unit minus 272 bytes and ends exactly at the capacity, so one more byte has to start over at 0.
TEST_F(UploadAlloc, BumpAlignsAndFillsToTheLastByte) {
    nx::nvn::UploadBufferState upload;
    upload.buffer = buffer;
    upload.mapped = mapping;
    upload.capacity_units = 1;
    upload.bump_offset = 1;
    auto first = nx::nvn::bump_upload_alloc(upload, 16, 256);
    EXPECT_EQ(first.offset, 256u);
    EXPECT_EQ(first.host, mapping + 256);
    EXPECT_EQ(first.buffer, buffer);
    testing::internal::CaptureStderr();
    auto last = nx::nvn::bump_upload_alloc(upload, kUploadBufferUnit - 272, 1);
    EXPECT_EQ(last.offset, 272u);
    EXPECT_EQ(upload.bump_offset, kUploadBufferUnit);
    // Reaching the capacity exactly is not yet full: no message and no invalidation.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(invalidations, 0);

    testing::internal::CaptureStderr();
    auto wrapped = nx::nvn::bump_upload_alloc(upload, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nvn/vk: upload buffer full (268435456 + 1 bytes)\n");
    EXPECT_EQ(wrapped.offset, 0u);
    EXPECT_EQ(wrapped.host, mapping);
    EXPECT_EQ(upload.bump_offset, 1u);
    // Starting over reuses bytes that earlier allocations were given, so whatever was remembered
    // about them must be dropped, once per wrap.
    EXPECT_EQ(invalidations, 1);
}

// A submission machinery stand-in: submissions in flight end at these
// positions and retire oldest first.
struct FakeRetirer {
    nx::nvn::UploadRing* ring = nullptr;
    std::vector<uint64_t> in_flight_ends;
    int retired = 0;
    int part_waits = 0;

    // Moves the ring's retired position to the end of the oldest submission, which frees the bytes
    // before it. False means that nothing is in flight, so the ring has to find room in another
    // way.
    static bool retire_oldest(void* self) {
        auto* f = static_cast<FakeRetirer*>(self);
        if (f->in_flight_ends.empty()) return false;
        f->ring->retired = f->in_flight_ends.front();
        f->in_flight_ends.erase(f->in_flight_ends.begin());
        ++f->retired;
        return true;
    }
    // Only counts the call; a change of the retired position after it is the ring's own doing.
    static void wait_queued_parts(void* self) { ++static_cast<FakeRetirer*>(self)->part_waits; }
    // Holds a pointer to this object, which must outlive each allocation made through it.
    nx::nvn::UploadRingRetirer interface() { return {retire_oldest, wait_queued_parts, this}; }
};

// Ring positions keep growing, and the buffer offset is the position modulo the size. 900 + 200
// would cross 1024, so the request starts at position 1024, offset 0, and ends at 1224. The submit
// then counts 1224 - 800 = 424 bytes, 124 of them the skipped tail.
TEST_F(UploadAlloc, RingStartsAStraddlingRequestAtTheNextTurnAndCountsTheTail) {
    nx::nvn::UploadRing ring;
    ring.buffer = buffer;
    ring.mapped = mapping;
    ring.size = 1024;
    ring.write = 900;
    ring.retired = 900;
    ring.submit_start = 800;
    FakeRetirer retirer{&ring, {}};
    auto a = nx::nvn::ring_upload_alloc(ring, retirer.interface(), 200, 16);
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(a.host, mapping);
    EXPECT_EQ(ring.write, 1224u);
    EXPECT_EQ(nx::nvn::ring_bytes_in_submit(ring), 424u); // the skipped tail included
    EXPECT_EQ(retirer.retired, 0);
    // Exactly up to the end of the turn is no straddle.
    ring.write = 1024 + 824;
    ring.retired = 1100;
    // Position 1848 is offset 824, and 824 + 200 is exactly 1024. The end, 2048, lies 948 bytes
    // past the retired position, which fits in the ring without retiring anything.
    auto b = nx::nvn::ring_upload_alloc(ring, retirer.interface(), 200, 8);
    EXPECT_EQ(b.offset, 824u);
    EXPECT_EQ(invalidations, 0);
}

// Position 1500 is offset 500. An end at 1800 in a ring of 1000 needs a retired position of at
// least 800: 700 is too little, 1000 is enough, so the third submission is not waited for.
TEST_F(UploadAlloc, RingRetiresUntilTheBytesAreFree) {
    nx::nvn::UploadRing ring;
    ring.buffer = buffer;
    ring.mapped = mapping;
    ring.size = 1000;
    ring.write = 1500;
    ring.retired = 400;
    ring.submit_start = 1200;
    FakeRetirer retirer{&ring, {700, 1000, 1300}};
    testing::internal::CaptureStderr();
    auto a = nx::nvn::ring_upload_alloc(ring, retirer.interface(), 300, 1); // ends at 1800
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(a.offset, 500u);
    EXPECT_EQ(retirer.retired, 2); // 700 and 1000; 1300 stays in flight
    EXPECT_EQ(ring.retired, 1000u);
    EXPECT_EQ(retirer.part_waits, 0);
}

// 1900 + 200 would cross 2000, so the request takes 2000 to 2200 and needs 1200 retired. Only 1000
// is, and no submission is in flight, so the queued parts of the current submit are waited for.
// The reported 1200 bytes are 2200 - 1000, measured from the submit's start.
TEST_F(UploadAlloc, RingWithNothingLeftToRetireWaitsForItsPartsAndReportsTheSubmit) {
    nx::nvn::UploadRing ring;
    ring.buffer = buffer;
    ring.mapped = mapping;
    ring.size = 1000;
    ring.write = 1900;
    ring.retired = 1000;
    ring.submit_start = 1000;
    ring.part_start = 1800; // the parts before it are queued
    FakeRetirer retirer{&ring, {}};
    testing::internal::CaptureStderr();
    auto a = nx::nvn::ring_upload_alloc(ring, retirer.interface(), 200, 1); // 2000..2200
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "nvn/vk: upload buffer full (1200 bytes in this submit)\n");
    EXPECT_EQ(a.offset, 0u);
    EXPECT_EQ(retirer.part_waits, 1);
    // Up to the current part's start, never into the bytes it still reads.
    EXPECT_EQ(ring.retired, 1800u);
    // The bytes given up belong to the submit still being recorded, so contents remembered from it
    // are no longer valid.
    EXPECT_EQ(invalidations, 1);
}

// Copies of 3-, 6- and 12-byte texels start at multiples of 48, the others
// at multiples of 16, one allocation after another without overlap.
// At a submission's start a ring whose every byte has retired starts again
// at the buffer's beginning, with the whole buffer free; one that still has
// bytes in flight, or already stands at a turn's start, stays where it is.
TEST_F(UploadAlloc, AnIdleRingStartsAgainAtTheBeginning) {
    struct Case {
        const char* what;
        uint64_t write, retired;
        bool restarts;
        uint64_t write_after;
    };
    // A restart moves the write position up to the next multiple of 1024, not back to 0: 900
    // becomes 1024 and 3000 becomes 3072. 2048 is such a multiple already, so there is nothing to
    // move.
    const Case cases[] = {
        {"idle in its first turn", 900, 900, true, 1024},
        {"idle in a later turn", 3000, 3000, true, 3072},
        {"bytes in flight", 900, 899, false, 900},
        {"bytes in flight over a turn's end", 1900, 1000, false, 1900},
        {"at a turn's start", 2048, 2048, false, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nx::nvn::UploadRing ring;
        ring.buffer = buffer;
        ring.mapped = mapping;
        ring.size = 1024;
        ring.write = c.write;
        ring.retired = c.retired;
        EXPECT_EQ(nx::nvn::restart_idle_ring(ring), c.restarts);
        EXPECT_EQ(ring.write, c.write_after);
        if (!c.restarts) {
            EXPECT_EQ(ring.retired, c.retired);
            continue;
        }
        // The whole buffer is free: it is handed out without a retirement.
        FakeRetirer retirer{&ring, {}};
        testing::internal::CaptureStderr();
        // A request for the full size passes only if the retired position moved along too. From
        // 1024 it ends at 2048, and with retired still at 900 that would be 1148 bytes in a ring
        // of 1024.
        const auto a = nx::nvn::ring_upload_alloc(ring, retirer.interface(), 1024, 16);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(a.offset, 0u);
        EXPECT_EQ(a.host, mapping);
        EXPECT_EQ(retirer.part_waits, 0);
    }
}

// upload_alloc_texels works on the shared context instead of a state passed in, so the test holds
// the Vulkan mutex and swaps in its own upload state.
TEST_F(UploadAlloc, TexelAllocationsStartWhereTheirTexelsMay) {
    std::lock_guard lock(nx::nvn::vulkan_mutex());
    nx::nvn::UploadBufferState& upload = nx::nvn::vulkan_context().upload;
    // Put back at the end. The checks in between are EXPECTs, which do not leave the test early,
    // so a failed one does not skip the restore.
    const nx::nvn::UploadBufferState kept = upload;
    upload = {};
    upload.buffer = buffer;
    upload.mapped = mapping;
    upload.capacity_units = 1;
    upload.bump_offset = 1;
    struct Case {
        uint32_t texel_bytes;
        uint64_t alignment;
    };
    uint64_t end = 0;
    for (const Case c : {Case{3, 48}, Case{6, 48}, Case{12, 48}, Case{1, 16}, Case{4, 16},
                         Case{8, 16}, Case{16, 16}, Case{0, 16}, Case{3, 48}}) {
        SCOPED_TRACE(c.texel_bytes);
        // 48 is the least common multiple of 16 and each of 3, 6 and 12, so such an offset is a
        // whole number of texels as well as a multiple of 16. Sizes that divide 16 need no more,
        // and a size of 0 gets 16 too.
        EXPECT_EQ(nx::nvn::texel_copy_alignment(c.texel_bytes), c.alignment);
        const nx::nvn::UploadAllocation a = nx::nvn::upload_alloc_texels(20, c.texel_bytes);
        EXPECT_EQ(a.offset % c.alignment, 0u);
        EXPECT_GE(a.offset, end);
        EXPECT_EQ(a.host, mapping + a.offset);
        // The next case must start at or after this end, and the bump offset must already cover
        // it.
        end = a.offset + 20;
        EXPECT_LE(end, upload.bump_offset);
    }
    upload = kept;
}

// Such a request could not fit even in an empty buffer, so both allocators refuse it before they
// wrap, retire or wait. The start at 4096 makes an unwanted reset to 0 visible.
TEST_F(UploadAlloc, ARequestLargerThanTheBufferGetsNothing) {
    nx::nvn::UploadBufferState upload;
    upload.buffer = buffer;
    upload.mapped = mapping;
    upload.capacity_units = 1;
    upload.bump_offset = 4096;
    nx::nvn::UploadRing ring;
    ring.buffer = buffer;
    ring.mapped = mapping;
    ring.size = kUploadBufferUnit;
    ring.write = 4096;
    FakeRetirer retirer{&ring, {}};
    testing::internal::CaptureStderr();
    const auto bump = nx::nvn::bump_upload_alloc(upload, kUploadBufferUnit + 1, 1);
    const auto ringed =
        nx::nvn::ring_upload_alloc(ring, retirer.interface(), kUploadBufferUnit + 1, 1);
    const std::string line = "nvn/vk: upload of 268435457 bytes is larger than the upload buffer\n";
    // One line from each allocator, in the order of the calls.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
    for (const auto& a : {bump, ringed}) {
        EXPECT_EQ(a.buffer, VK_NULL_HANDLE);
        EXPECT_EQ(a.offset, 0u);
        EXPECT_EQ(a.host, nullptr);
    }
    // Nothing moved, nothing was given up.
    EXPECT_EQ(upload.bump_offset, 4096u);
    EXPECT_EQ(ring.write, 4096u);
    EXPECT_EQ(invalidations, 0);
    EXPECT_EQ(retirer.part_waits, 0);
}

// Each property has its own number, so a size read from the wrong field shows up. Robustness
// changes only the two buffer types. Sampled images and samplers give 0 although the properties
// hold 7 and 8 for them.
TEST(DescriptorSize, FromThePropertiesByTypeAndRobustness) {
    VkPhysicalDeviceDescriptorBufferPropertiesEXT p{};
    p.combinedImageSamplerDescriptorSize = 1;
    p.storageImageDescriptorSize = 2;
    p.uniformBufferDescriptorSize = 3;
    p.robustUniformBufferDescriptorSize = 4;
    p.storageBufferDescriptorSize = 5;
    p.robustStorageBufferDescriptorSize = 6;
    p.sampledImageDescriptorSize = 7;
    p.samplerDescriptorSize = 8;
    struct Case {
        VkDescriptorType type;
        uint64_t plain, robust;
    };
    const Case cases[] = {
        {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, 1},
        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 2, 2},
        {VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 3, 4},
        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 5, 6},
        {VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, 0, 0},
        {VK_DESCRIPTOR_TYPE_SAMPLER, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(nx::nvn::descriptor_size(p, false, c.type), c.plain) << c.type;
        EXPECT_EQ(nx::nvn::descriptor_size(p, true, c.type), c.robust) << c.type;
    }
}

} // namespace
