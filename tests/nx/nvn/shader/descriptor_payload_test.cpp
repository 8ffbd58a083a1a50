// Descriptor-buffer payloads over lavapipe's real upload buffer. lavapipe has
// no descriptor buffers, so the context is given a made-up device address and
// descriptor sizes, and a recording fake answers vkGetDescriptorEXT (bytes
// from the type and resource) and the two descriptor-buffer commands. Layout
// records are built by hand. The reuse switch is read once: runs of their own.
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Draws are replayed through the two payload writers, and the tests check where each descriptor
// lands and which bytes it holds. A writer encodes values into the upload ring and then sets the
// bind and offset commands, which the fakes store in one global record next to a count of
// encodings. Bytes are checked by computing the same pattern again and comparing it with the
// mapped upload memory at the recorded offset. The fixture empties the record, the ring positions
// and the binding state before each test, while the device and the caches last for the whole
// process. Tests therefore use their own handles, a new epoch or a new replay serial.
constexpr uint64_t kFakeAddress = 0x7700000000;

struct BindCall {
    VkCommandBuffer cb;
    uint32_t count;
    uint64_t address;
    VkBufferUsageFlags usage;
};
struct OffsetsCall {
    VkCommandBuffer cb;
    VkPipelineBindPoint bind_point;
    VkPipelineLayout layout;
    uint32_t first, count;
    uint32_t indices[4];
    VkDeviceSize offsets[4];
};
struct PayloadFake {
    std::vector<BindCall> binds;
    std::vector<OffsetsCall> offsets;
    // Counts real encodings only, so a descriptor served from a cache leaves it unchanged. That is
    // how the tests tell a cached result from a new one.
    uint64_t encodes = 0;
};
PayloadFake fake;

// The bytes of one resource: a pattern any other type or resource changes.
uint8_t fake_byte(VkDescriptorType type, uint64_t a, uint64_t b, uint64_t c, size_t i) {
    // The type is shifted to bit 40 and the layout by 7 so that small values do not simply cancel
    // each other. The fold below then brings the high bits down into the low bytes.
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 31) ^ (c << 7) ^ (uint64_t{type} << 40);
    h ^= h >> 29;
    // The hash has only eight bytes, so longer descriptors repeat it. Bytes 1 and 9 use the same
    // hash byte but differ because the index is mixed in, so a copy shifted by eight bytes is
    // noticed.
    return static_cast<uint8_t>(h >> (8 * (i % 8))) ^ static_cast<uint8_t>(i);
}

// Computes what the fake encoder writes for an image descriptor. The order sampler, view, layout
// must match a, b, c in fake_get_descriptor, or every byte comparison in the tests fails.
void expected_bytes(uint8_t* out, size_t size, VkDescriptorType type,
                    const VkDescriptorImageInfo& image) {
    for (size_t i = 0; i < size; ++i)
        out[i] = fake_byte(type, reinterpret_cast<uint64_t>(image.sampler),
                           reinterpret_cast<uint64_t>(image.imageView), image.imageLayout, i);
}

VKAPI_ATTR void VKAPI_CALL fake_get_descriptor(VkDevice, const VkDescriptorGetInfoEXT* info,
                                               size_t size, void* out) {
    ++fake.encodes;
    uint8_t* bytes = static_cast<uint8_t*>(out);
    uint64_t a = 0, b = 0, c = 0;
    if (info->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
        info->type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        // The members of the info's data are a union, and uniform and storage buffers both use a
        // pointer to the same address structure, so one member can read either type.
        const VkDescriptorAddressInfoEXT* address = info->data.pUniformBuffer;
        a = address->address;
        b = address->range;
    } else {
        // Storage images point to the same image info structure, so this member serves them as
        // well as combined samplers.
        const VkDescriptorImageInfo* image = info->data.pCombinedImageSampler;
        a = reinterpret_cast<uint64_t>(image->sampler);
        b = reinterpret_cast<uint64_t>(image->imageView);
        c = image->imageLayout;
    }
    for (size_t i = 0; i < size; ++i) bytes[i] = fake_byte(info->type, a, b, c, i);
}

VKAPI_ATTR void VKAPI_CALL fake_bind(VkCommandBuffer cb, uint32_t count,
                                     const VkDescriptorBufferBindingInfoEXT* infos) {
    // Only the first buffer is kept. The count is stored beside it so that a test can assert that
    // exactly one buffer was bound.
    fake.binds.push_back(
        {cb, count, infos[0].address, static_cast<VkBufferUsageFlags>(infos[0].usage)});
}

VKAPI_ATTR void VKAPI_CALL fake_offsets(VkCommandBuffer cb, VkPipelineBindPoint bind_point,
                                        VkPipelineLayout layout, uint32_t first, uint32_t count,
                                        const uint32_t* indices, const VkDeviceSize* offsets) {
    OffsetsCall call{cb, bind_point, layout, first, count, {}, {}};
    // The record has room for four sets. Entries past the count stay zero from the braces above,
    // and a larger count is cut off in the arrays but still visible in the count field.
    for (uint32_t k = 0; k < count && k < 4; ++k) {
        call.indices[k] = indices[k];
        call.offsets[k] = offsets[k];
    }
    fake.offsets.push_back(call);
}

// One ring serves all tests. Its buffer, mapping and size are filled in once by make_context, and
// its positions are set back by the fixture before each test.
UploadRing ring;

// The context on lavapipe, made once per process, with the fake in place.
void make_context() {
    // The static makes this run once and keeps its result. If device creation fails, each later
    // test fails at the assertion below instead of trying again.
    static const bool made = [] {
        set_window_handle_source(nullptr);
        set_submit_mode_hooks({});
        std::lock_guard lock(vulkan_mutex());
        if (!create_vulkan_device()) return false;
        VulkanContext& c = vulkan_context();
        c.upload.device_address = kFakeAddress;
        c.descriptor_buffers = true;
        VkPhysicalDeviceDescriptorBufferPropertiesEXT& p = c.descriptor_buffer_properties;
        // The layout tables in this file are built from these sizes: textures are 32 bytes apart
        // and uniform buffers take 16. Changing a size here means changing those offsets too.
        p.combinedImageSamplerDescriptorSize = 32;
        p.storageImageDescriptorSize = 16;
        p.uniformBufferDescriptorSize = p.robustUniformBufferDescriptorSize = 16;
        p.storageBufferDescriptorSize = p.robustStorageBufferDescriptorSize = 16;
        p.descriptorBufferOffsetAlignment = 64;
        vkGetDescriptorEXT = fake_get_descriptor;
        vkCmdBindDescriptorBuffersEXT = fake_bind;
        vkCmdSetDescriptorBufferOffsetsEXT = fake_offsets;
        ring.buffer = c.upload.buffer;
        ring.mapped = c.upload.mapped;
        ring.size = 1 << 24;
        return true;
    }();
    // A fatal assertion only leaves this function, so the caller has to wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(made);
}

// Sets 0 (two uniform buffers, 64 bytes), 1 (empty), 2 (four textures, 128
// bytes) and 3 (empty).
struct LayoutFixture {
    // The record points into this object's own members, so a copied fixture would still refer to
    // the tables of the first one. Each test that needs another layout builds a fresh fixture and
    // redirects a pointer.
    DescriptorSetLayoutOffsets set0{64, {0, 16}};
    DescriptorSetLayoutOffsets empty{0, {}};
    DescriptorSetLayoutOffsets set2{128, {0, 32, 64, 96}};
    PipelineLayoutRecord record;
    LayoutFixture() {
        record.layout = reinterpret_cast<VkPipelineLayout>(0x333);
        record.set_layouts[2] = reinterpret_cast<VkDescriptorSetLayout>(0x222);
        record.offsets[0] = &set0;
        record.offsets[1] = &empty;
        record.offsets[2] = &set2;
        record.offsets[3] = &empty;
    }
};

// The handles are made up and not null. The fakes store and compare them without ever looking
// behind them.
VkCommandBuffer command_buffer(uint64_t n) {
    return reinterpret_cast<VkCommandBuffer>(0xC000 + n);
}

// The sampler has a default so that tests can make distinct descriptors by changing the view
// alone.
CompactDescriptorValue texture(uint32_t binding, uint64_t view, uint64_t sampler = 0x5) {
    CompactDescriptorValue v{};
    v.type = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    v.binding = binding;
    v.set = 2;
    v.is_buffer = 0;
    v.image = {reinterpret_cast<VkSampler>(sampler), reinterpret_cast<VkImageView>(view),
               VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    return v;
}

CompactDescriptorValue uniform(uint32_t binding, uint64_t offset) {
    CompactDescriptorValue v{};
    v.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    v.binding = binding;
    v.set = 0;
    v.is_buffer = 1;
    // The value refers to the real upload buffer, with a fixed range of 256 bytes starting at the
    // given offset.
    v.buffer = {upload_buffer(), offset, 256};
    return v;
}

// The argument is an offset from the start of the bound buffer, as recorded by fake_offsets. It
// does not include kFakeAddress, so it can be added to the mapped pointer directly.
const uint8_t* host_at(VkDeviceSize address) {
    return vulkan_context().upload.mapped + address;
}

class Payloads : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(make_context());
        fake = {};
        // With all positions at zero the ring is empty, and nothing counts as still in flight.
        ring.write = ring.retired = ring.submit_start = ring.part_start = 0;
        set_upload_ring(&ring, {});
        // The same made-up command buffer handles return in every test, so a binding remembered
        // from an earlier test must not make the first draw skip its bind.
        reset_descriptor_buffer_binding();
        set_thread_replay_marks(++serial, 1);
    }
    void TearDown() override { set_upload_ring(nullptr, {}); }
    // A new submit: the epochs and the replay serial move on.
    void next_submit() {
        reset_descriptor_buffer_binding();
        set_thread_replay_marks(++serial, 1);
    }
    // GoogleTest builds a new fixture object for each test, so the serial is static. No two tests
    // then share a replay serial, and set 2 payloads stored by one are not hit in the next.
    static inline uint64_t serial = 100;
    LayoutFixture layout;
};

// The mode cannot change within a process, so tests for another mode skip themselves. Mode 0 is no
// reuse, and mode 2 also compares cached payloads with a new encoding.
bool reuse_mode(int mode) {
    return descriptor_set2_reuse_mode() == mode;
}

TEST_F(Payloads, AnEmptyListBindsNothing) {
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, {});
    write_descriptor_buffer_sets(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS, layout.record,
                                 {}, {});
    EXPECT_TRUE(fake.binds.empty());
    EXPECT_TRUE(fake.offsets.empty());
    EXPECT_EQ(fake.encodes, 0u);
}

TEST_F(Payloads, SetsArePlacedByTheAlignmentAndBoundOncePerCommandBuffer) {
    if (!reuse_mode(0)) GTEST_SKIP() << "reuse off";
    // One value goes to set 0 and one to set 2, so the test covers two filled sets with an empty
    // one between them.
    const std::vector<CompactDescriptorValue> values = {uniform(1, 0x100), texture(3, 0xA1)};
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    // A different command buffer needs a bind of its own. Three draws over two command buffers
    // therefore give two binds but three offset calls.
    write_descriptor_buffer_sets_compact(command_buffer(2), VK_PIPELINE_BIND_POINT_COMPUTE,
                                         layout.record, values);
    ASSERT_EQ(fake.binds.size(), 2u);
    EXPECT_EQ(fake.binds[0].cb, command_buffer(1));
    EXPECT_EQ(fake.binds[0].count, 1u);
    EXPECT_EQ(fake.binds[0].address, kFakeAddress);
    EXPECT_EQ(fake.binds[0].usage, 0x600000u);
    EXPECT_EQ(fake.binds[1].cb, command_buffer(2));
    ASSERT_EQ(fake.offsets.size(), 3u);
    const OffsetsCall& first = fake.offsets[0];
    EXPECT_EQ(first.layout, layout.record.layout);
    EXPECT_EQ(first.first, 0u);
    // All four sets are given in a single call, the empty ones included, with offset 0.
    EXPECT_EQ(first.count, 4u);
    EXPECT_EQ(first.offsets[0] % 64, 0u);
    EXPECT_EQ(first.offsets[1], 0u); // size 0
    // Set 0 takes 64 bytes, already a multiple of the alignment of 64, so set 2 follows it without
    // padding.
    EXPECT_EQ(first.offsets[2], first.offsets[0] + 64);
    EXPECT_EQ(first.offsets[3], 0u);
    EXPECT_EQ(fake.offsets[2].bind_point, VK_PIPELINE_BIND_POINT_COMPUTE);
    EXPECT_NE(fake.offsets[1].offsets[0], first.offsets[0]); // a payload of its own
    // Each descriptor at its set's address plus its binding's offset.
    uint8_t want[32];
    expected_bytes(want, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, values[1].image);
    // Binding 3 of set 2 is at 96 in the layout table, the last of four 32-byte textures.
    EXPECT_EQ(std::memcmp(host_at(first.offsets[2] + 96), want, 32), 0);
}

// A write outside its set's table or size is skipped, so it cannot land on
// another set's bytes.
TEST_F(Payloads, AWriteOutsideItsSetIsSkipped) {
    if (!reuse_mode(0)) GTEST_SKIP() << "reuse off";
    DescriptorSetLayoutOffsets tight{64, {0, 56}}; // binding 1 would end at 72
    layout.record.offsets[0] = &tight;
    // Binding 1 fails on size, since 56 + 16 = 72 is more than 64. Binding 7 fails because the
    // table has just two entries. The texture is the only valid value.
    std::vector<CompactDescriptorValue> values = {texture(0, 0xB1), uniform(1, 0), uniform(7, 0)};
    const uint64_t encodes = fake.encodes;
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    ASSERT_EQ(fake.offsets.size(), 1u);
    uint8_t want[32];
    expected_bytes(want, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, values[0].image);
    // Set 2 starts 64 bytes after set 0, so an unskipped write at 56 would have covered the first
    // 8 bytes of this texture.
    EXPECT_EQ(std::memcmp(host_at(fake.offsets[0].offsets[2]), want, 32), 0);
    // At most one encoding is allowed, for the texture. The bound is not exact because its bytes
    // may also come from the byte cache.
    EXPECT_LE(fake.encodes, encodes + 1);

    // The write form's own conditions too: two descriptors in one write.
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    const VkDescriptorImageInfo images[2] = {values[0].image, values[0].image};
    w.dstBinding = 3;
    // Binding 3 itself is valid, so the count of two is what makes this write unacceptable.
    w.descriptorCount = 2;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = images;
    const DescriptorByteCounters before = descriptor_byte_counters();
    write_descriptor_buffer_sets(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS, layout.record,
                                 {w}, {2});
    const DescriptorByteCounters after = descriptor_byte_counters();
    // The sum counts descriptors taken from the cache and newly made ones alike. If it does not
    // move, the write was dropped before any bytes were fetched.
    EXPECT_EQ(after.reused + after.generated, before.reused + before.generated);
}

TEST_F(Payloads, TheByteCacheServesAKeyWithinItsEpoch) {
    if (!reuse_mode(0)) GTEST_SKIP() << "reuse off";
    EXPECT_GE(descriptor_epoch(), 1u);
    // Printing also sets the counts back to zero, so the line checked at the end covers this test
    // alone.
    print_descriptor_reuse_stats(); // earlier tests' counts
    const CompactDescriptorValue v = texture(0, 0xC1);
    uint8_t a[32], b[32];
    const uint64_t encodes = fake.encodes;
    EXPECT_EQ(encode_descriptor(a, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &v.image),
              32u);
    encode_descriptor(b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &v.image);
    // Two calls with the same key cost one encoding, and the second is answered from the byte
    // cache.
    EXPECT_EQ(fake.encodes, encodes + 1);
    EXPECT_EQ(std::memcmp(a, b, 32), 0);
    // A forgotten image starts a new epoch: the view's handle may be reused.
    forget_image(reinterpret_cast<VkImage>(0x1), reinterpret_cast<VkImageView>(0x2));
    encode_descriptor(b, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &v.image);
    // The forgotten view 0x2 is not the one encoded here, yet the entry is gone: the epoch ends
    // the whole cache, not a single key.
    EXPECT_EQ(fake.encodes, encodes + 2);
    ::testing::internal::CaptureStderr();
    print_descriptor_reuse_stats();
    // The second print follows a reset and adds nothing, so one line is expected from two calls.
    // It reads 1 reused for the repeated key and 2 generated for the two epochs.
    print_descriptor_reuse_stats();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn/vk: descriptor bytes 1 reused, 2 generated\n");
    const Set2ReuseCounters& c = set2_reuse_counters();
    EXPECT_EQ(c.requests + c.writes + c.values + c.no_set2, 0u);
}

// Sixteen current keys around a slot: a seventeenth key of that slot is
// encoded into scratch and not cached.
TEST_F(Payloads, AFullProbeRunEncodesWithoutCaching) {
    // A new epoch makes keys from earlier tests stale, so all sixteen places of the probe run are
    // free at the start.
    advance_descriptor_epoch();
    const uint32_t target = descriptor_cache_slot(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0x77,
                                                  0x10000, VK_IMAGE_LAYOUT_GENERAL);
    std::vector<uint64_t> views;
    // Searches upward for views that hash to the same slot. The first is 0x10000 itself, since the
    // target was computed from it.
    for (uint64_t view = 0x10000; views.size() < 17; ++view)
        if (descriptor_cache_slot(VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 0x77, view,
                                  VK_IMAGE_LAYOUT_GENERAL) == target)
            views.push_back(view);
    uint8_t out[32];
    auto encode = [&](uint64_t view) {
        const VkDescriptorImageInfo image{reinterpret_cast<VkSampler>(0x77),
                                          reinterpret_cast<VkImageView>(view),
                                          VK_IMAGE_LAYOUT_GENERAL};
        encode_descriptor(out, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, nullptr, &image);
        uint8_t want[32];
        expected_bytes(want, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, image);
        // The bytes are compared on each call, so a wrong cache entry or a bad scratch copy fails
        // here even when the counts are right.
        EXPECT_EQ(std::memcmp(out, want, 32), 0);
    };
    for (uint64_t view : views) encode(view);
    EXPECT_EQ(fake.encodes, 17u);
    // The first pass fills the run with views 0 to 15 and leaves out view 16, so asking for it
    // again costs encoding number 18.
    encode(views[16]); // still not cached
    EXPECT_EQ(fake.encodes, 18u);
    // The first and last cached keys are still there, which shows that the extra key did not push
    // either out.
    encode(views[0]);
    encode(views[15]);
    EXPECT_EQ(fake.encodes, 18u);
}

// ---- set-2 reuse (VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE=1 or 2) ----

TEST_F(Payloads, ASecondDrawPointsAtTheFirstSet2Payload) {
    if (reuse_mode(0)) GTEST_SKIP() << "a run with reuse on";
    Set2ReuseCounters& c = set2_reuse_counters();
    c = {};
    const std::vector<CompactDescriptorValue> values = {uniform(0, 0x40), texture(0, 0xD1),
                                                        texture(2, 0xD2)};
    ::testing::internal::CaptureStderr();
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    const std::string line = ::testing::internal::GetCapturedStderr();
    // The line is printed after the request is counted but before the lookup, so it shows requests
    // 1 with misses 0 and stores 0. The counters checked below already include the result.
    EXPECT_EQ(line, "Descriptor set2 reuse: values 3 writes 0 no-set2 0 requests 1 hits 0 misses "
                    "0 compared 0 stores 0 collisions 0 evictions 0 unsupported 0 guarded 0 "
                    "rebuilds 0 ring-bytes-saved 0\n");
    EXPECT_EQ(c.misses, 1u);
    EXPECT_EQ(c.stores, 1u);
    const uint64_t bytes_before = upload_bytes_in_submit();
    // Only the uniform offset in set 0 changes, from 0x40 to 0x80. The textures stay the same, so
    // set 2 can be shared while set 0 must be written again.
    const std::vector<CompactDescriptorValue> next = {uniform(0, 0x80), texture(0, 0xD1),
                                                      texture(2, 0xD2)};
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, next);
    EXPECT_EQ(c.hits, 1u);
    // The saving is the full size of set 2, 128 bytes, and not just the 64 bytes of its two
    // textures.
    EXPECT_EQ(c.ring_bytes_saved, 128u);
    ASSERT_EQ(fake.offsets.size(), 2u);
    EXPECT_EQ(fake.offsets[1].offsets[2], fake.offsets[0].offsets[2]);
    EXPECT_NE(fake.offsets[1].offsets[0], fake.offsets[0].offsets[0]);
    EXPECT_EQ(upload_bytes_in_submit() - bytes_before, 64u); // sets 0, 1 and 3 only
    EXPECT_EQ(fake.binds.size(), 1u);

    // The next submit does not hit.
    next_submit();
    write_descriptor_buffer_sets_compact(command_buffer(2), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, next);
    EXPECT_EQ(c.hits, 1u);
    // The same textures miss now because the replay serial has moved on, and bytes from an earlier
    // submit may be overwritten once the ring retires them.
    EXPECT_EQ(c.misses, 2u);
    EXPECT_NE(fake.offsets[2].offsets[2], fake.offsets[0].offsets[2]);
}

// The ring fills while the second draw allocates: the upload epoch moves
// between the two snapshots, so the payload is laid out again, with the
// cached set 2 copied in, and stored afresh.
TEST_F(Payloads, AGuardThatMovesRebuildsThePayload) {
    if (reuse_mode(0)) GTEST_SKIP() << "a run with reuse on";
    Set2ReuseCounters& c = set2_reuse_counters();
    c = {};
    // Only 200 bytes are free before the oldest bytes still in flight.
    ring.write = ring.submit_start = ring.part_start = ring.size * 3;
    // Positions keep growing past the ring size, and the bytes in flight are write minus retired,
    // here size - 200. The first draw takes 64 + 128 = 192 bytes and leaves 8, too few for the 64
    // that the second draw needs for set 0.
    ring.retired = ring.write - ring.size + 200;
    const std::vector<CompactDescriptorValue> values = {uniform(0, 0x40), texture(1, 0xAB1)};
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    EXPECT_EQ(c.stores, 1u);
    const uint64_t generation = upload_generation().load();
    ::testing::internal::CaptureStderr();
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("nvn/vk: upload buffer full"), std::string::npos) << log;
    EXPECT_NE(upload_generation().load(), generation);
    EXPECT_EQ(c.rebuilds, 1u);
    // The lookup finds the entry, but the moved epoch withdraws it, so the request is counted as a
    // miss and not as a hit.
    EXPECT_EQ(c.hits, 0u);
    EXPECT_EQ(c.misses, 2u);
    EXPECT_EQ(c.stores, 2u);
    ASSERT_EQ(fake.offsets.size(), 2u);
    const OffsetsCall& rebuilt = fake.offsets[1];
    EXPECT_NE(rebuilt.offsets[2], fake.offsets[0].offsets[2]);
    uint8_t want[32];
    expected_bytes(want, 32, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, values[1].image);
    // The texture is at binding 1, so its bytes are 32 into the rebuilt set 2.
    EXPECT_EQ(std::memcmp(host_at(rebuilt.offsets[2] + 32), want, 32), 0);
}

// More distinct texture sets in one submit than the cache holds: buckets
// fill, their rotors evict, and every request still gets its payload.
TEST_F(Payloads, AFullBucketEvictsByItsRotor) {
    if (reuse_mode(0)) GTEST_SKIP() << "a run with reuse on";
    Set2ReuseCounters& c = set2_reuse_counters();
    c = {};
    // Even at 192 bytes a draw, 1,100 draws need about 211,000 bytes. The 16 MiB ring does not
    // fill, so no epoch change disturbs the counts.
    constexpr uint32_t kRequests = 1100; // the cache holds 1,024
    for (uint32_t k = 0; k < kRequests; ++k)
        write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                             layout.record, {texture(0, 0x10000 + k)});
    EXPECT_EQ(c.misses, kRequests);
    EXPECT_EQ(c.stores, kRequests);
    // At least 1,100 - 1,024 = 76 entries must go. There can be more, because keys do not spread
    // evenly and one bucket may fill while another has room.
    EXPECT_GE(c.evictions, kRequests - 1024);
    EXPECT_EQ(fake.offsets.size(), kRequests);
    // The last one is still there.
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, {texture(0, 0x10000 + kRequests - 1)});
    EXPECT_EQ(c.hits, 1u);
}

TEST_F(Payloads, RequestsTheCacheCannotTakeAreWrittenWhole) {
    if (reuse_mode(0)) GTEST_SKIP() << "a run with reuse on";
    Set2ReuseCounters& c = set2_reuse_counters();
    c = {};
    const auto write = [&](const std::vector<CompactDescriptorValue>& values,
                           const PipelineLayoutRecord& record) {
        write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                             record, values);
    };
    CompactDescriptorValue storage = texture(1, 0xE1);
    // The cache takes only combined image samplers in set 2, so another type there sends the whole
    // request down the plain path.
    storage.type = VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    write({storage}, layout.record);
    EXPECT_EQ(c.unsupported, 1u);

    DescriptorSetLayoutOffsets big{4097, {0}};
    LayoutFixture wide;
    wide.record.offsets[2] = &big;
    write({texture(0, 0xE2)}, wide.record);
    EXPECT_EQ(c.unsupported, 2u);

    DescriptorSetLayoutOffsets many{17 * 32, {}};
    // Seventeen textures at 32-byte steps make 544 bytes, so this set is refused for its number of
    // descriptors and not for its size.
    for (uint32_t k = 0; k < 17; ++k) many.offsets.push_back(32 * k);
    LayoutFixture seventeen;
    seventeen.record.offsets[2] = &many;
    std::vector<CompactDescriptorValue> values;
    for (uint32_t k = 0; k < 17; ++k) values.push_back(texture(k, 0xE00 + k));
    write(values, seventeen.record);
    EXPECT_EQ(c.unsupported, 3u);
    values.pop_back();
    // With sixteen values the same layout is accepted. It is the first request counted, since the
    // refused ones raise only the unsupported count.
    write(values, seventeen.record);
    EXPECT_EQ(c.unsupported, 3u);
    EXPECT_EQ(c.requests, 1u);

    LayoutFixture dynamic;
    dynamic.record.dynamic_ubo_mask = 1;
    write({texture(0, 0xE3)}, dynamic.record);
    // The same request is sent twice because a wrongly stored first payload would show up as a hit
    // on the second.
    write({texture(0, 0xE3)}, dynamic.record);
    EXPECT_EQ(c.unsupported, 5u);
    EXPECT_EQ(c.hits, 0u);

    write({uniform(0, 0)}, layout.record);
    EXPECT_EQ(c.no_set2, 1u);
    // The seven are the storage image, the wide set, seventeen and then sixteen textures, two
    // dynamic requests and the one without set 2.
    EXPECT_EQ(fake.offsets.size(), 7u); // every request still bound its payload

    // Without the asynchronous ring there is no reuse.
    set_upload_ring(nullptr, {});
    write({texture(0, 0xE4)}, layout.record);
    EXPECT_EQ(c.guarded, 1u);
}

// GoogleTest leaves out tests with this prefix unless asked, so this body runs only in the child
// started by the test below. It is meant to end the process.
TEST_F(Payloads, DISABLED_ChildCorruptsACachedByte) {
    const std::vector<CompactDescriptorValue> values = {texture(1, 0xF1)};
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values); // verified clean
    std::printf("compared %llu\n", static_cast<unsigned long long>(set2_reuse_counters().compared));
    // Byte 32 + 5 is the sixth byte of the texture at binding 1. Flipping one bit there is enough
    // to differ from a new encoding.
    testing::last_set2_payload_bytes()[32 + 5] ^= 1;
    write_descriptor_buffer_sets_compact(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                                         layout.record, values);
    // The parent checks that this text is absent, which proves that the process ended inside the
    // third draw.
    std::printf("still running\n");
}

TEST_F(Payloads, ModeTwoEndsTheProcessOnACorruptedPayload) {
    if (!reuse_mode(2)) GTEST_SKIP() << "a run with verification";
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    const test::ChildResult result =
        test::run_this_test(L"Payloads.DISABLED_ChildCorruptsACachedByte", options);
    // The exit code and the message are both checked, so a child that dies for some other reason
    // does not pass.
    EXPECT_EQ(result.exit_code, 4u) << result.output;
    EXPECT_NE(result.output.find("compared 2\n"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("Descriptor set2 cached payload differs from original encoding\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos);
}

} // namespace
} // namespace nx::nvn
