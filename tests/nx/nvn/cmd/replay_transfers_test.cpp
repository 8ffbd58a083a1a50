// Image transfers: the recorded packets and their layouts, one copy decision
// behind both lowerings, and on the software driver (validation on) copies,
// blits, drops, uploads from memory pools and texture clears, with their
// lines. Run once per transfer mode: the pixels are the same in each.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/cmd/transfer_entries.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/vk_formats.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"
#include "tests/nx/nvn/cmd/replay_fixture.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace nx::nvn;
using nx::test::rgba_at;
using nx::test::vk_calls;

// Every component is 0 or 1, which an 8-bit channel stores exactly as 0 or 255, so most texels
// below can be compared for equality.
constexpr float kRed[4] = {1, 0, 0, 1};
constexpr float kGreen[4] = {0, 1, 0, 1};
constexpr float kBlue[4] = {0, 0, 1, 1};
constexpr std::array<uint8_t, 4> kRedTexel{255, 0, 0, 255}, kGreenTexel{0, 255, 0, 255},
    kBlueTexel{0, 0, 255, 255};

// Both views stay zeroed, which means level 0 and first layer 0, unless a test sets them
// afterwards.
TextureTransferRecord record(CopyRegion source, CopyRegion destination, uint32_t flags = 0) {
    TextureTransferRecord r{};
    r.source = source;
    r.destination = destination;
    r.flags = flags;
    return r;
}

TEST(TransferPackets, TheNativePacketCarriesTheRegionsTheTableGives) {
    // Regions list x, y, z, width, height, depth. The odd values are deliberate: a negative z and
    // a zero depth in the destination, and sizes that differ so that a mixed-up field shows.
    TextureTransferRecord r = record({2, 3, 1, 4, 5, 2}, {6, 7, -1, 8, 9, 0}, kCopyMirrorX);
    r.source_view.base_level = 1;
    r.source_view.first_layer = 3;
    r.destination_view.first_layer = 5;
    NativeTransferPacket p;
    ASSERT_TRUE(build_native_transfer_packet(r, p));
    EXPECT_EQ(p.one, 1u);
    EXPECT_EQ(p.copy.srcSubresource.mipLevel, 1u);
    // The base layer is the view's first layer plus z, 3 + 1 = 4, and the region's depth of 2
    // becomes the layer count.
    EXPECT_EQ(p.copy.srcSubresource.baseArrayLayer, 4u);
    EXPECT_EQ(p.copy.srcSubresource.layerCount, 2u);
    EXPECT_EQ(p.copy.dstSubresource.baseArrayLayer, 5u); // z < 0: the view's first layer
    // A depth of 0 counts as 1, here and in destination_depth below.
    EXPECT_EQ(p.copy.dstSubresource.layerCount, 1u);
    // The copy extent comes from the source width 4, not from the destination width 8; only the
    // blit uses both sizes.
    EXPECT_EQ(p.copy.extent.width, 4u);
    // The destination spans x from 6 to 6 + 8 = 14, and mirroring swaps the two ends. In y nothing
    // is mirrored, so the far end stays 7 + 9 = 16.
    EXPECT_EQ(p.blit.dstOffsets[0].x, 14); // mirrored in x
    EXPECT_EQ(p.blit.dstOffsets[1].x, 6);
    EXPECT_EQ(p.blit.dstOffsets[1].y, 16);
    EXPECT_EQ(p.destination_depth, 1u);
    EXPECT_EQ(p.mirrored, 1u);

    // Sums past 0x7FFFFFFF, and a first layer that would wrap, record no
    // packet.
    EXPECT_FALSE(build_native_transfer_packet(record({0x7FFFFFFF, 0, 0, 1, 1, 1}, {}), p));
    TextureTransferRecord wraps = record({0, 0, 1, 1, 1, 1}, {});
    // 0xFFFFFFFF plus z 1 is 0 in 32 bits, which would pass for a valid layer 0. The packet is
    // refused instead.
    wraps.source_view.first_layer = 0xFFFFFFFF;
    EXPECT_FALSE(build_native_transfer_packet(wraps, p));
}

TEST(CopyDecision, BothLoweringsAgreeAndChooseCopyBlitOrNeither) {
    // After the format comes the Vulkan aspect mask: 1 for colour, 2 for depth, 6 for depth with
    // stencil. The fourth value is the layer count, which is 4 only for the array image.
    const CopyImageFacts rgba{VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 1, false};
    const CopyImageFacts bgra{VK_FORMAT_B8G8R8A8_UNORM, 1, 1, 1, false};
    const CopyImageFacts bc1{VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 1, 1, 1, false};
    const CopyImageFacts array{VK_FORMAT_R8G8B8A8_UNORM, 1, 1, 4, false};
    const CopyImageFacts r32ui{VK_FORMAT_R32_UINT, 1, 1, 1, false};
    const CopyImageFacts r32f{VK_FORMAT_R32_SFLOAT, 1, 1, 1, false};
    const CopyImageFacts rgba8ui{VK_FORMAT_R8G8B8A8_UINT, 1, 1, 1, false};
    const CopyImageFacts rgba16f{VK_FORMAT_R16G16B16A16_SFLOAT, 1, 1, 1, false};
    const CopyImageFacts d32{VK_FORMAT_D32_SFLOAT, 2, 1, 1, false};
    const CopyImageFacts d16{VK_FORMAT_D16_UNORM, 2, 1, 1, false};
    const CopyImageFacts d24s8{VK_FORMAT_D24_UNORM_S8_UINT, 6, 1, 1, false};
    const CopyImageFacts d32s8{VK_FORMAT_D32_SFLOAT_S8_UINT, 6, 1, 1, false};
    struct Case {
        const char* name;
        TextureTransferRecord r;
        CopyImageFacts s, d;
        // The first flag is an input and says that source and destination are one image; the other
        // three are expected results. Copy and blit can both be true, which means that either
        // would be valid.
        bool same, copy, blit, overlap;
    };
    // Overlap is counted in texels: 0 to 3 against 2 to 5 share two columns and rows, 0 to 3
    // against 4 to 7 only touch, and layers 0 and 2 never meet. It is reported beside copy and
    // blit and does not switch them off.
    const Case cases[] = {
        {"same size and format", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), rgba, rgba, false,
         true, true, false},
        {"scaled", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}), rgba, rgba, false, false, true,
         false},
        {"mirrored", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}, kCopyMirrorY), rgba, rgba,
         false, false, true, false},
        {"other format", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), rgba, bgra, false, false,
         true, false},
        {"compressed, scaled", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}), bc1, bc1, false,
         false, false, false},
        {"same level overlapping", record({0, 0, 0, 4, 4, 1}, {2, 2, 0, 4, 4, 1}), rgba, rgba, true,
         true, true, true},
        {"same image, apart", record({0, 0, 0, 4, 4, 1}, {4, 4, 0, 4, 4, 1}), rgba, rgba, true,
         true, true, false},
        {"other layers", record({0, 0, 0, 4, 4, 1}, {0, 0, 2, 4, 4, 1}), array, array, true, true,
         true, false},
        // Vulkan blits neither between integer and other formats nor between
        // depth/stencil formats that differ: the bits are copied where the
        // texel sizes agree, else nothing is.
        {"unsigned into float, one size", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), r32ui,
         r32f, false, true, false, false},
        {"float into unsigned, scaled", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}), r32f, r32ui,
         false, false, false, false},
        {"unsigned into half floats", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), rgba8ui,
         rgba16f, false, false, false, false},
        {"unsigned into unsigned", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), rgba8ui, r32ui,
         false, false, true, false},
        {"two depth formats", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), d32, d16, false,
         false, false, false},
        {"two depth/stencil formats", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}), d24s8, d32s8,
         false, false, false, false},
        {"one depth format, scaled", record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}), d32, d32,
         false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NativeTransferPacket p;
        // The native lowering sees only this packet and the plain one only the record, so the
        // packet must hold everything the decision depends on.
        ASSERT_TRUE(build_native_transfer_packet(c.r, p));
        const CopyDecision plain = lower_plain_copy(c.r, c.s, c.d, c.same);
        const CopyDecision native = lower_native_copy(p, c.s, c.d, c.same);
        EXPECT_EQ(plain.copy, c.copy);
        EXPECT_EQ(plain.blit, c.blit);
        EXPECT_EQ(plain.overlap, c.overlap);
        EXPECT_EQ(native.copy, plain.copy);
        EXPECT_EQ(native.blit, plain.blit);
        EXPECT_EQ(native.overlap, plain.overlap);
        // The regions are compared even where neither operation is chosen. Comparing bytes works
        // because both Vulkan structs consist of 32-bit members without padding.
        EXPECT_EQ(std::memcmp(&native.copy_region, &plain.copy_region, sizeof(VkImageCopy)), 0);
        EXPECT_EQ(std::memcmp(&native.blit_region, &plain.blit_region, sizeof(VkImageBlit)), 0);
    }
    // Integers are never filtered.
    const TextureTransferRecord linear =
        record({0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1}, kCopyLinear);
    // The same linear flag is honoured for normalised colour and ignored for integers, whose
    // formats Vulkan does not let a blit filter linearly.
    EXPECT_TRUE(lower_plain_copy(linear, rgba, rgba, false).linear);
    EXPECT_FALSE(lower_plain_copy(linear, rgba8ui, r32ui, false).linear);
    // A first layer past the image clamps to its last layer, never wraps.
    TextureTransferRecord far_layer = record({0, 0, 1, 4, 4, 1}, {0, 0, 0, 4, 4, 1});
    far_layer.source_view.first_layer = 0xFFFFFFFF;
    // The array image has layers 0 to 3, so the sum 0xFFFFFFFF + 1 ends at 3. Only the plain
    // lowering is asked, since no packet can be built from such a record.
    EXPECT_EQ(
        lower_plain_copy(far_layer, array, array, false).copy_region.srcSubresource.baseArrayLayer,
        3u);
}

TEST(TransferEntries, RecordWhatTheirSwitchesAskAndNothingForMissingArguments) {
    for (const char* name : {"nvnCommandBufferCopyTextureToTexture",
                             "nvnCommandBufferCopyBufferToTexture", "nvnCommandBufferClearTexture"})
        EXPECT_NE(registered_host_function(name), nullptr) << name;
    // The entries take the guest's pointers as plain register values, so the region and the colour
    // are passed as the addresses of these host objects.
    CopyRegion region{0, 0, 0, 4, 4, 1};
    const uint64_t r = reinterpret_cast<uint64_t>(&region);
    const uint64_t colour = reinterpret_cast<uint64_t>(kRed);
    using nx::nvn::test::record_one;
    using nx::nvn::test::registers;
    // Nothing without a region, a colour or a channel.
    EXPECT_TRUE(record_one(CommandBufferClearTexture, registers({0, 0x1000, 0, 0, colour, 0xF}))
                    ->commands.empty());
    EXPECT_TRUE(record_one(CommandBufferClearTexture, registers({0, 0x1000, 0, r, 0, 0xF}))
                    ->commands.empty());
    // Mask 0x30 has none of the four channel bits 0x1 to 0x8, so nothing is left to clear and no
    // command is recorded.
    EXPECT_TRUE(record_one(CommandBufferClearTexture, registers({0, 0x1000, 0, r, colour, 0x30}))
                    ->commands.empty());
    EXPECT_TRUE(record_one(CommandBufferCopyBufferToTexture, registers({0, 0x100, 0x1000, 0, 0, 0}))
                    ->commands.empty());

    // Uploads and texture clears follow one switch and copies another, read further down. The
    // expected payload size and tag are chosen separately for each, so the test holds in every
    // mode.
    const bool packets = native_upload_mode() != 0;
    CmdListRef clear =
        record_one(CommandBufferClearTexture, registers({0, 0x1000, 0, r, colour, 0x7}));
    ASSERT_EQ(clear->commands.size(), 1u);
    // The replay tells the two payload forms apart by a8: a tag means a native packet, 0 the plain
    // view and region.
    EXPECT_EQ(clear->commands[0].a8, packets ? kTextureClearPacketTag : 0u);
    EXPECT_EQ(clear->payloads.at(clear->commands[0].payload_index).size(),
              packets ? sizeof(NativeTextureClearPacket) : kPlainRegionPayload);
    CmdListRef upload =
        record_one(CommandBufferCopyBufferToTexture, registers({0, 0x100, 0x1000, 0, r, 0x1}));
    ASSERT_EQ(upload->commands.size(), 1u);
    EXPECT_EQ(upload->commands[0].mask, 1u);
    EXPECT_EQ(upload->payloads.at(upload->commands[0].payload_index).size(),
              packets ? sizeof(NativeRegionPacket) : kPlainRegionPayload);
    CmdListRef copy = record_one(CommandBufferCopyTextureToTexture,
                                 registers({0, 0x1000, 0, r, 0x2000, 0, r, 0}));
    ASSERT_EQ(copy->commands.size(), 1u);
    const bool transfer_packets = image_transfers_mode() != 0;
    EXPECT_EQ(copy->commands[0].a8, transfer_packets ? kTransferPacketTag : 0u);
    // copy_list below stores sizeof(TextureTransferRecord) in this same field, so the literal 100
    // also pins down the size of that record.
    EXPECT_EQ(copy->commands[0].a7, transfer_packets ? 100u : 0u);
    EXPECT_EQ(copy->payloads.at(copy->commands[0].payload_index).size(),
              transfer_packets ? sizeof(NativeTransferPacket) : sizeof(TextureTransferRecord));
}

// Joins both halves of a transfer: commands go through the recording entries as a guest would call
// them, and the finished list is then replayed on the fixture's device. Tests that need a view or
// a damaged record build the list by hand and use only replay.
class Transfers : public nx::test::ReplayDevice {
protected:
    static void SetUpTestSuite() {
        // This static function hides the base's, so the device setup has to be called by name. The
        // format table is added because uploads and texture clears start from guest format
        // numbers.
        nx::test::ReplayDevice::SetUpTestSuite();
        nx::fixture::install_guest_format_table();
    }

    // Records with the entry, as the guest would, and replays the list.
    void copy(uint64_t source, uint64_t destination, CopyRegion s, CopyRegion d,
              uint32_t flags = 0) {
        // The regions are parameters of this function, and the entry reads them through these
        // pointers while recording. The list must hold its own copy, because the replay may run
        // after they are gone.
        nx::CPU cpu =
            nx::nvn::test::registers({0, source, 0, reinterpret_cast<uint64_t>(&s), destination, 0,
                                      reinterpret_cast<uint64_t>(&d), flags});
        replay(nx::nvn::test::record_one(CommandBufferCopyTextureToTexture, cpu));
    }
    void replay(const CmdListRef& list) {
        VkCommandBuffer cb = begin();
        for (const Cmd& c : list->commands) {
            // Vulkan allows no copy, blit or image clear inside a render pass, so an open pass is
            // closed before each command and not just before the first.
            close_pass_through_hooks(cb, static_cast<uint32_t>(PassEndReason::transfer));
            replay_transfer_entry(cb, c, *list);
        }
    }
    // A pool of `size` bytes at guest address `address`.
    MemoryPool* pool(uint64_t address, std::vector<uint8_t>& bytes) {
        MemoryPool* p = initialize_object<MemoryPool>(address);
        // The pool points straight into the caller's vector. The vector must not be resized or
        // destroyed while a replay may still read from the pool.
        p->memory = reinterpret_cast<uint64_t>(bytes.data());
        p->size = bytes.size();
        // The range has to be allocated first, since registering makes the pool findable by this
        // address. TearDown takes it out again through pools_.
        p->gpu_address = allocate_gpu_range(p->size);
        register_pool_gpu_range(p);
        pools_.push_back(p);
        return p;
    }
    void TearDown() override {
        // Unregistered before the base tears down, so that no later test can find a pool of this
        // one by GPU address.
        for (MemoryPool* p : pools_) unregister_pool_gpu_range(p);
        pools_.clear();
        nx::test::ReplayDevice::TearDown();
    }
    CmdListRef upload(uint64_t gpu_address, uint64_t texture, CopyRegion r, uint64_t row_stride = 0,
                      TextureViewRecord* view = nullptr) {
        const uint64_t cb = nx::nvn::test::new_command_buffer();
        begin_recording(cb);
        // The entry takes no stride argument; it is state of the command buffer, so it is set
        // between the begin and the copy. A stride of 0 means tightly packed rows.
        set_copy_row_stride(cb, row_stride);
        (void)view;
        nx::CPU cpu = nx::nvn::test::registers(
            {cb, gpu_address, texture, 0, reinterpret_cast<uint64_t>(&r), 0});
        CommandBufferCopyBufferToTexture(cpu);
        return nx::nvn::test::end_and_peek(cb);
    }
    std::vector<MemoryPool*> pools_;
};

TEST_F(Transfers, ASameSizeCopyCopiesAndOtherShapesBlit) {
    auto a = make_image(0x1000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto b = make_image(0x2000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    auto c = make_image(0x3000, VK_FORMAT_B8G8R8A8_UNORM, 8, 8);
    fill(*a, kRed);
    fill(*b, kGreen);
    // Source columns 0 to 3 land in columns 4 to 7, and the sizes and formats agree, so a plain
    // vkCmdCopyImage is enough.
    copy(0x1000, 0x2000, {0, 0, 0, 4, 8, 1}, {4, 0, 0, 4, 8, 1}); // right half red
    EXPECT_EQ(vk_calls().copy_image, 1);
    auto texels = read(*b);
    EXPECT_EQ(rgba_at(texels, 8, 6, 3), kRedTexel);
    EXPECT_EQ(rgba_at(texels, 8, 1, 3), kGreenTexel);

    // Scaled, mirrored and same-size cross-format all blit.
    fill(*a, kBlue);
    copy(0x1000, 0x2000, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 4, 4, 1});
    // Mirroring sends column x of b to column 7 - x of a, while the rows stay as they are.
    copy(0x2000, 0x1000, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1}, kCopyMirrorX);
    copy(0x1000, 0x3000, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1});
    EXPECT_EQ(vk_calls().blit_image, 3);
    EXPECT_EQ(vk_calls().copy_image, 1);
    // b: blue top-left quarter, green left half below it, red right half;
    // a gets b mirrored: red on its left half.
    texels = read(*a);
    // Texel (1, 6) comes from (6, 6) of b, which the first copy made red. In the same way (6, 1)
    // comes from the blue (1, 1), and (6, 6) from the green (1, 6).
    EXPECT_EQ(rgba_at(texels, 8, 1, 6), kRedTexel);
    EXPECT_EQ(rgba_at(texels, 8, 6, 1), kBlueTexel);
    EXPECT_EQ(rgba_at(texels, 8, 6, 6), kGreenTexel);
    texels = read(*c); // BGRA bytes of a
    // The blit converts the colour and not the bytes: red (1, 0, 0, 1) is stored in B, G, R, A
    // order as 0, 0, 255, 255.
    EXPECT_EQ(rgba_at(texels, 8, 1, 6), (std::array<uint8_t, 4>{0, 0, 255, 255}));
}

TEST_F(Transfers, CopiesWithinOneImageDropOverlapsAndBlocksOfOtherSizesAreNotReplayed) {
    auto a = make_image(0x1000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(0x4000, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 16, 16);
    make_image(0x5000, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 8, 8);
    fill(*a, kRed);
    const TransferCounters before = transfer_counters();
    ::testing::internal::CaptureStderr();
    // Source texels 0 to 3 and destination texels 2 to 5 share a 2 x 2 block. Vulkan leaves such a
    // copy undefined, so it is dropped with a line.
    copy(0x1000, 0x1000, {0, 0, 0, 4, 4, 1}, {2, 2, 0, 4, 4, 1});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: 1 copies within one image (1 overlapping, dropped); this one 1000 level 0 -> "
              "0, layer 0 -> 0 (overlapping)\n");
    EXPECT_EQ(vk_calls().copy_image + vk_calls().blit_image, 0);
    copy(0x1000, 0x1000, {0, 0, 0, 4, 4, 1}, {4, 4, 0, 4, 4, 1}); // apart: copied
    EXPECT_EQ(vk_calls().copy_image, 1);
    const TransferCounters after = transfer_counters();
    // Both copies count as being within one image, but only the first as overlapping and dropped.
    EXPECT_EQ(after.same_image - before.same_image, 2u);
    EXPECT_EQ(after.same_image_overlapping - before.same_image_overlapping, 1u);
    EXPECT_EQ(after.overlap_drops - before.overlap_drops, 1u);

    ::testing::internal::CaptureStderr();
    // BC1 can be copied block for block, but it cannot be the target of a blit. A change of size
    // therefore leaves no operation at all.
    copy(0x4000, 0x5000, {0, 0, 0, 16, 16, 1}, {0, 0, 0, 8, 8, 1});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: copy 4000 -> 5000 not replayed (formats 133 -> 133, 16x16 -> 8x8)\n");
    // A region past the edge of a level names an invalid copy: dropped.
    ::testing::internal::CaptureStderr();
    // Columns 6 to 9 run past the 8 texels of the level. The two rectangles do not overlap, so it
    // is the bounds check alone that refuses this copy.
    copy(0x1000, 0x1000, {0, 0, 0, 4, 4, 1}, {6, 0, 0, 4, 4, 1});
    // The search asks only that the output begins with this line, so further lines after it are
    // allowed.
    EXPECT_EQ(::testing::internal::GetCapturedStderr().find(
                  "nvn: copy 1000 -> 1000 not replayed (region outside the image)\n"),
              0u);
    EXPECT_EQ(vk_calls().copy_image, 1);
}

// Same-size copies Vulkan would not blit: integer and float texels of one
// size keep their bits, and two depth formats are refused with the line.
// The validation layer reports any blit of these.
TEST_F(Transfers, IntegerAndFloatCopyTheirBitsAndTwoDepthFormatsAreRefused) {
    auto uint_image = make_image(0x1000, VK_FORMAT_R32_UINT, 8, 8);
    auto float_image = make_image(0x2000, VK_FORMAT_R32_SFLOAT, 8, 8);
    make_image(0x3000, VK_FORMAT_D32_SFLOAT, 8, 8);
    make_image(0x4000, VK_FORMAT_D16_UNORM, 8, 8);
    fill(*uint_image, kRed); // the bits of 1.0f in R
    copy(0x1000, 0x2000, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1});
    EXPECT_EQ(vk_calls().copy_image, 1);
    EXPECT_EQ(vk_calls().blit_image, 0);
    const std::vector<uint8_t> texels = read(*float_image);
    float value = 0;
    // Row 3, column 5 is texel 3 * 8 + 5 = 29, at byte 116. The bits of 1.0f are 0x3F800000; a
    // copy by value would have given the float 1065353216 and not 1.
    std::memcpy(&value, texels.data() + (3 * 8 + 5) * 4, 4);
    EXPECT_EQ(value, 1.0f);

    ::testing::internal::CaptureStderr();
    copy(0x3000, 0x4000, {0, 0, 0, 8, 8, 1}, {0, 0, 0, 8, 8, 1});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: copy 3000 -> 4000 not replayed (formats 126 -> 124, 8x8 -> 8x8)\n");
    // The sum is still the one copy from the first half, so the refused pair reached Vulkan
    // neither as a copy nor as a blit.
    EXPECT_EQ(vk_calls().copy_image + vk_calls().blit_image, 1);
}

TEST_F(Transfers, UploadsReadRowsFromTheirPoolOrNothing) {
    nx::fixture::install_guest_format_table();
    constexpr uint64_t kTexture = 0x6000;
    make_texture(kTexture, 37); // R8G8B8A8_UNORM
    auto image = make_image(kTexture, VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    std::vector<uint8_t> bytes(64 * 64 * 4);
    // 13 is odd, so any 256 neighbouring bytes all differ and a shift of texels or channels within
    // a row would show.
    for (size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<uint8_t>(k * 13);
    MemoryPool* p = pool(0x7000, bytes);
    const uint64_t uploads = transfer_counters().uploads;
    replay(upload(p->gpu_address, kTexture, {0, 0, 0, 64, 64, 1}));
    EXPECT_EQ(transfer_counters().uploads - uploads, 1u);
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 1);
    // Both sides are tightly packed: 64 * 4 = 256 bytes a row and 16384 in all, so the whole image
    // can be compared with the pool at once.
    EXPECT_EQ(read(*image), bytes);

    // Past the pool's end: the line, nothing uploaded.
    ::testing::internal::CaptureStderr();
    // The upload still needs 16384 bytes but starts 4 bytes in, so its end lies 4 bytes past the
    // pool. It is refused as a whole and not cut short.
    replay(upload(p->gpu_address + 4, kTexture, {0, 0, 0, 64, 64, 1}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "nvn: buffer-to-texture source " +
                  std::string(nx::nvn::hex_address_string(p->gpu_address + 4)) +
                  " is outside its pool\n");
    // A row stride whose product with the rows wraps to a small number.
    replay(upload(p->gpu_address, kTexture, {0, 0, 0, 64, 64, 1}, uint64_t{1} << 63));
    // 2^63 times 64 rows is 2^69, which is 0 in 64 bits, so a check on the wrapped product would
    // find the source inside the pool. The count stays at the one good upload.
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 1);
    // A view's first layer whose sum with z and depth wraps past 32 bits.
    auto list = std::make_shared<CmdList>();
    // Put together by hand because the upload helper passes no view to the entry.
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::CopyBufferToTexture);
    c.a0 = p->gpu_address;
    c.a1 = kTexture;
    TextureViewRecord view{};
    // With z 1 and depth 1 the end layer is 0xFFFFFFFF + 1 + 1, which wraps to 1 and would seem to
    // fit the image's single layer.
    view.first_layer = 0xFFFFFFFF;
    const CopyRegion one_layer{0, 0, 1, 64, 64, 1};
    CmdPayload payload(kPlainRegionPayload);
    // The plain payload is the view with the region right behind it. The command's payload_index
    // stays 0, which is the payload pushed here.
    std::memcpy(payload.data(), &view, sizeof(view));
    std::memcpy(payload.data() + sizeof(view), &one_layer, sizeof(one_layer));
    list->payloads.push_back(payload);
    list->commands.push_back(c);
    replay(list);
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 1);
}

int recognitions = 0;
void count_recognition(VkCommandBuffer, GpuImage&, uint8_t*, size_t size) {
    // Adds 1 only for a buffer of 16384 bytes, the size of a whole 64 x 64 RGBA8 level, so the
    // total also checks the size handed to the hook.
    recognitions += size == 64 * 64 * 4;
}

TEST_F(Transfers, UploadStagingDecodingAndTheRecogniser) {
    // ASTC decoded on the CPU stages width x height x depth x 4 bytes.
    ASSERT_TRUE(astc_decoded_on_cpu(121));
    make_texture(0x8000, 121);
    // The image is RGBA8 although the texture's format is ASTC, because what reaches Vulkan is the
    // decoded texels.
    make_image(0x8000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    // 2 MiB is more than the largest upload below needs, so one pool can serve as the source of
    // them all.
    std::vector<uint8_t> bytes(2 * 1024 * 1024, 0x11);
    MemoryPool* p = pool(0x9000, bytes);
    replay(upload(p->gpu_address, 0x8000, {0, 0, 0, 8, 8, 1}));
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 1);
    // 8 * 8 * 4 = 256 bytes: the staging size follows the decoded texels and not the compressed
    // blocks read from the pool.
    EXPECT_EQ(last_upload_staging_bytes(), 8u * 8u * 4u);

    // 1,048,576 staging bytes take a dedicated buffer, one fewer the ring.
    make_texture(0xA000, 1); // R8_UNORM
    make_image(0xA000, VK_FORMAT_R8_UNORM, 1024, 1024);
    make_texture(0xB000, 1);
    // 1025 * 1023 = 1048575 is one byte less than 1024 * 1024 = 1048576. With one byte per texel
    // the two images sit on either side of the limit.
    make_image(0xB000, VK_FORMAT_R8_UNORM, 1025, 1023);
    const TransferCounters before = transfer_counters();
    replay(upload(p->gpu_address, 0xA000, {0, 0, 0, 1024, 1024, 1}));
    EXPECT_EQ(last_upload_staging_bytes(), 1048576u);
    EXPECT_EQ(transfer_counters().uploads_dedicated - before.uploads_dedicated, 1u);
    replay(upload(p->gpu_address, 0xB000, {0, 0, 0, 1025, 1023, 1}));
    EXPECT_EQ(last_upload_staging_bytes(), 1048575u);
    EXPECT_EQ(transfer_counters().uploads_ring - before.uploads_ring, 1u);
    submit();

    // A whole 64 x 64 level 0 reaches the recogniser; a sub-rectangle not.
    recognitions = 0;
    set_transfer_hooks({count_recognition, nullptr});
    make_texture(0xC000, 37);
    make_image(0xC000, VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    replay(upload(p->gpu_address, 0xC000, {0, 0, 0, 64, 64, 1}));
    replay(upload(p->gpu_address, 0xC000, {0, 0, 0, 32, 32, 1}));
    // Taken out before the check, so a failure cannot leave the hook installed for later tests.
    set_transfer_hooks({});
    EXPECT_EQ(recognitions, 1);
}

TEST_F(Transfers, RowsCrossingIntoUnmappedPoolMemoryUploadNothing) {
    make_texture(0xD000, 37);
    make_image(0xD000, VK_FORMAT_R8G8B8A8_UNORM, 64, 64);
    std::vector<uint8_t> bytes(64 * 64 * 4, 0x22);
    pool(0xE000, bytes);
    // A virtual pool whose mapping covers the first 32 rows and a half.
    MemoryPool* v = initialize_object<MemoryPool>(0xF000);
    // The pool's own size covers all 64 rows, so a check against its end passes and only the
    // mapping can refuse the upload.
    v->size = bytes.size();
    // 64 * 4 * 32 + 128 = 8320 bytes are mapped. Row 32 would need bytes 8192 to 8447, so its
    // second half has no memory behind it.
    v->virtual_mappings[0] = VirtualMapping{0xE000, 0, 64 * 4 * 32 + 128};
    v->gpu_address = allocate_gpu_range(v->size);
    register_pool_gpu_range(v);
    pools_.push_back(v);
    replay(upload(v->gpu_address, 0xD000, {0, 0, 0, 64, 64, 1}));
    // Nothing is uploaded, not even the 32 rows that are fully mapped: one unreadable row refuses
    // the whole command.
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 0);
    // 32 rows end at byte 8192, inside the 8320 mapped bytes, so this upload goes through from the
    // same address.
    replay(upload(v->gpu_address, 0xD000, {0, 0, 0, 64, 32, 1}));
    EXPECT_EQ(vk_calls().copy_buffer_to_image, 1);
}

// A copy as the recorder leaves it: the native packet, or the plain record
// in mode 0.
CmdListRef copy_list(uint64_t source, uint64_t destination, const TextureTransferRecord& r) {
    auto list = std::make_shared<CmdList>();
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::CopyTextureToTexture);
    c.a0 = source;
    c.a1 = destination;
    NativeTransferPacket packet;
    // The plain record is used in mode 0 and also when no packet can be built. In that case a7 and
    // a8 stay 0, which marks the payload as plain.
    if (image_transfers_mode() != 0 && build_native_transfer_packet(r, packet)) {
        c.a7 = sizeof(TextureTransferRecord);
        c.a8 = kTransferPacketTag;
        // The payload is the list's first, which the command's zero payload_index already names.
        list->payloads.emplace_back(sizeof packet);
        std::memcpy(list->payloads.back().data(), &packet, sizeof packet);
    } else {
        list->payloads.emplace_back(sizeof r);
        std::memcpy(list->payloads.back().data(), &r, sizeof r);
    }
    list->commands.push_back(c);
    return list;
}

// NX_TRACE_CUBES (a run of its own): the layers reached beside the guest's
// own z, depth and view layer.
TEST_F(Transfers, ACopyIntoACubeIsTracedWithTheGuestsZDepthAndViewLayer) {
    if (!trace_cube_copies()) GTEST_SKIP() << "needs NX_TRACE_CUBES";
    make_image(0x1000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 2);
    auto cube = make_image(0x2000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8, 1, 6);
    // Set by hand because make_image gives a 2D view, and this copy is traced for having a cube as
    // its destination.
    cube->view_type = VK_IMAGE_VIEW_TYPE_CUBE;
    TextureTransferRecord r = record({0, 0, 0, 8, 8, 2}, {0, 0, 1, 8, 8, 2});
    // First layer 2 plus z 1 gives layer 3, and depth 2 makes it layers 3 and 4, inside the cube's
    // six. The traced line writes this as 3+2, followed by the three inputs.
    r.destination_view.first_layer = 2;
    ::testing::internal::CaptureStderr();
    replay(copy_list(0x1000, 0x2000, r));
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines.find("cubes: copy 1000 -> 2000 level 0 layer 3+2 (z 1 depth 2 view layer 2) "
                         "8x8\n"),
              0u)
        << lines;
    EXPECT_EQ(vk_calls().copy_image, 1);
}

Cmd texture_clear(uint64_t texture, TextureViewRecord view, CopyRegion region, uint32_t mask,
                  CmdList& list) {
    // Appends a texture clear as the plain recorder leaves it, so a test can name views, regions
    // and masks freely. The clear colour is always red, which tells it from the green fill and the
    // blue clear.
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearTexture);
    c.mask = mask;
    c.a0 = texture;
    std::memcpy(c.f, kRed, sizeof(c.f));
    CmdPayload payload(kPlainRegionPayload);
    std::memcpy(payload.data(), &view, sizeof(view));
    std::memcpy(payload.data() + sizeof(view), &region, sizeof(region));
    // Taken before the push, so it is the index that the new payload is about to get.
    c.payload_index = static_cast<uint32_t>(list.payloads.size());
    list.payloads.push_back(payload);
    list.commands.push_back(c);
    return c;
}

TEST_F(Transfers, ClearTextureClearsWholeLevelsAndReportsTheRest) {
    make_texture(0x11000, 37);
    auto image = make_image(0x11000, VK_FORMAT_R8G8B8A8_UNORM, 16, 16, 2);
    fill(*image, kGreen);
    // Through the entry: level 0 is the view's (no view: level 0).
    CopyRegion whole{0, 0, 0, 16, 16, 1};
    nx::CPU cpu = nx::nvn::test::registers({0, 0x11000, 0, reinterpret_cast<uint64_t>(&whole),
                                            reinterpret_cast<uint64_t>(kBlue), 0xF});
    replay(nx::nvn::test::record_one(CommandBufferClearTexture, cpu));
    EXPECT_EQ(rgba_at(read(*image, 0), 16, 15, 15), kBlueTexel);
    // The image has two levels and the clear named no view, so level 1 must still hold the green
    // fill.
    EXPECT_EQ(rgba_at(read(*image, 1), 8, 3, 3), kGreenTexel);

    make_texture(0x12000, nx::test::nvn_format_of(VK_FORMAT_D32_SFLOAT));
    make_image(0x12000, VK_FORMAT_D32_SFLOAT, 16, 16);
    make_texture(0x13000, 66); // BC1: no texel size
    make_image(0x13000, VK_FORMAT_BC1_RGBA_UNORM_BLOCK, 16, 16);
    auto list = std::make_shared<CmdList>();
    TextureViewRecord level1{};
    level1.base_level = 1;
    texture_clear(0x11000, level1, {0, 0, 0, 8, 8, 1}, 0xF, *list); // supported
    // Refused for its region: it starts at x = 1 and is 15 wide, so it does not cover the whole
    // level. The next three are refused for their channel mask, depth format and block format in
    // turn.
    texture_clear(0x11000, {}, {1, 0, 0, 15, 16, 1}, 0xF, *list);
    texture_clear(0x11000, {}, {0, 0, 0, 16, 16, 1}, 0x7, *list);
    texture_clear(0x12000, {}, {0, 0, 0, 16, 16, 1}, 0xF, *list);
    texture_clear(0x13000, {}, {0, 0, 0, 16, 16, 1}, 0xF, *list);
    // A first layer whose sum with z and depth wraps to fit.
    TextureViewRecord wrapping{};
    wrapping.first_layer = 0xFFFFFFFF;
    // 0xFFFFFFFF + 1 + 1 wraps to 1, which looks like the end of a single-layer image. Five of
    // these with the four before make nine refusals, one more than the limit on lines.
    for (int k = 0; k < 5; ++k) texture_clear(0x11000, wrapping, {0, 0, 1, 16, 16, 1}, 0xF, *list);
    // The clear made through the entry has already been counted, so the list is measured from
    // here.
    const int clears = vk_calls().clear_colour_image;
    ::testing::internal::CaptureStderr();
    replay(list);
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(vk_calls().clear_colour_image - clears, 1);
    size_t unsupported = 0;
    // Each search resumes one character after the last match, so every line is counted once and
    // the loop ends when none is left.
    for (size_t at = 0; (at = lines.find("nvn: unsupported ClearTexture region, format or channel "
                                         "mask\n",
                                         at)) != std::string::npos;
         ++at)
        ++unsupported;
    EXPECT_EQ(unsupported, 8u); // nine unsupported, eight lines at most
    // Level 1 turned red: the refusals after it did not undo or stop the one supported clear in
    // the list.
    EXPECT_EQ(rgba_at(read(*image, 1), 8, 3, 3), kRedTexel);
}

// Child: a recorded packet changed after recording, replayed in mode 2.
TEST_F(Transfers, DISABLED_TamperedPacketChild) {
    make_image(0x1000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    make_image(0x2000, VK_FORMAT_R8G8B8A8_UNORM, 8, 8);
    CopyRegion s{0, 0, 0, 4, 4, 1}, d{0, 0, 0, 4, 4, 1};
    nx::CPU cpu = nx::nvn::test::registers({0, 0x1000, 0, reinterpret_cast<uint64_t>(&s), 0x2000, 0,
                                            reinterpret_cast<uint64_t>(&d), 0});
    CmdListRef list = nx::nvn::test::record_one(CommandBufferCopyTextureToTexture, cpu);
    // A reference into the list, so the write below changes what the replay will read and not a
    // copy of it.
    CmdPayload& payload = list->payloads.at(list->commands.at(0).payload_index);
    // The offset below makes sense only in a native packet. With a plain record the child stops
    // here, and the parent misses the expected line.
    ASSERT_EQ(payload.size(), sizeof(NativeTransferPacket));
    // Width is the first member of the extent, so this changes its low byte from 4 to 3. The
    // packet stays well formed but no longer agrees with the regions it was built from.
    payload[offsetof(NativeTransferPacket, copy) + offsetof(VkImageCopy, extent)] = 3;
    replay(list);
}

TEST(TransferVerification, ATamperedPacketEndsTheProcessInModeTwo) {
    // Only mode 2 compares a packet with its record at replay. The mismatch ends the process, so
    // the replay runs in a child and this test checks its exit code and output.
    if (image_transfers_mode() != 2) GTEST_SKIP() << "VORELIN_VULKAN_IMAGE_TRANSFERS=2 runs only";
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"Transfers.DISABLED_TamperedPacketChild", options);
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("Recorded native image transfer does not match its legacy prefix\n"),
              std::string::npos)
        << r.output;
}

TEST(TextureBindings, RecordsAreAppendedOnlyInTheCurrentPublicationForLiveTextures) {
    Texture* texture = initialize_object<Texture>(0x21000);
    TextureViewRecord view{};
    view.base_level = 2;
    // Index -1 is how the call refuses. Later checks rely on it as well, so a caller has to test
    // the index before using the slot.
    EXPECT_EQ(append_native_texture_binding(0x21000, texture, 7, view).index, -1); // no scope

    // The mark comes first, then the submit scope, then the binding scope, and the end of the test
    // closes them in the reverse order. The mark is what decides whether a texture counts as live.
    begin_replay_marks(current_mark());
    SubmitResourceScope submit;
    open_submit_resource_scope(submit);
    TextureBindingScope bindings;
    open_texture_binding_scope(bindings);
    ASSERT_TRUE(bindings.active);
    const TransferCounters before = transfer_counters();
    const TextureBindingSlot first = append_native_texture_binding(0x21000, texture, 7, view);
    const TextureBindingSlot again = append_native_texture_binding(0x21000, texture, 7, view);
    // A slot carries the id of the scope it was appended in beside its index, since an index alone
    // means nothing once that scope is closed.
    EXPECT_EQ(first.publication, bindings.id);
    EXPECT_EQ(first.index, 0);
    // The same binding again gets a record of its own at index 1. The repeat shows only in the
    // counters, as one miss followed by one hit.
    EXPECT_EQ(again.index, 1);
    ASSERT_EQ(bindings.bindings.size(), 2u);
    EXPECT_EQ(bindings.bindings[0].address, 0x21000u);
    EXPECT_EQ(bindings.bindings[0].view.base_level, 2u);
    EXPECT_EQ(bindings.bindings[0].binding_scope_id, bindings.id);
    EXPECT_EQ(transfer_counters().binding_misses - before.binding_misses, 1u);
    EXPECT_EQ(transfer_counters().binding_hits - before.binding_hits, 1u);
    // Addresses from 0xE000000000000000 and objects not live at the mark are
    // refused.
    EXPECT_EQ(append_native_texture_binding(0xE000000000000000ull, texture, 0, view).index, -1);
    // Built on the stack and not through initialize_object, so the registry holds no such object
    // at the address and it is not live at the mark.
    Texture stranger;
    EXPECT_EQ(append_native_texture_binding(0x22000, &stranger, 0, view).index, -1);
    // One and not two: the address from the high range is refused without being counted as not
    // live.
    EXPECT_EQ(transfer_counters().refused_not_live - before.refused_not_live, 1u);
    close_texture_binding_scope(bindings);
    close_submit_resource_scope(submit);
    end_replay_marks();
}

} // namespace
