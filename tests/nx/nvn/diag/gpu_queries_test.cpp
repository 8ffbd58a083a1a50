// The labelled GPU profile, the zero-draw occlusion queries and draw
// snapshots on the software driver, around real draws of a whole-target
// triangle; validation checked through the layer's log. The switches are read
// once per process: each setting is a run of its own (see diag.cmake).
#include "nx/core/env_switch.h"
#include "nx/nvn/diag/draw_snapshots.h"
#include "nx/nvn/diag/gpu_profile.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/validation_log.h"

#include "full_vert.h"
#include "solid_frag.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using namespace nx::test::images;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Records real GPU work on a small colour target and checks what the profile, the zero-draw
// queries and the snapshots report about it. triangle_pipeline and make_target supply the pipeline
// and the image, draw records one pass, and the tests put marks, queries or a snapshot around that
// pass. The order is fixed: open the submit, record, submit, collect, then report or write, with
// the Vulkan lock held throughout. Results come back as captured stderr text or as files under a
// scratch data root. Where a switch is off, the same calls run and the test expects silence.
constexpr uint32_t kSize = 64;

// The size is in bytes, as codeSize wants, though the pointer is to 32-bit words. Callers
// therefore pass sizeof of the whole embedded array, not its element count.
VkShaderModule module_of(const uint32_t* words, size_t bytes) {
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = bytes;
    info.pCode = words;
    VkShaderModule m = VK_NULL_HANDLE;
    vkCreateShaderModule(vulkan_context().device, &info, nullptr, &m);
    return m;
}

// The triangle's pipeline for dynamic rendering into RGBA8, viewport and
// scissor dynamic; made once.
VkPipeline triangle_pipeline() {
    // Built on the first call and kept for the rest of the process, so the context must already
    // exist by then. The handle belongs to the device of that first call.
    static const VkPipeline pipeline = [] {
        const VkDevice device = vulkan_context().device;
        // An empty layout: no descriptor sets and no push constants, so draw has nothing to bind
        // besides the pipeline.
        VkPipelineLayoutCreateInfo layout_info{};
        layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        VkPipelineLayout layout = VK_NULL_HANDLE;
        vkCreatePipelineLayout(device, &layout_info, nullptr, &layout);
        VkPipelineShaderStageCreateInfo stages[2]{};
        stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
        stages[0].module = module_of(k_full_vert, sizeof k_full_vert);
        stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
        stages[1].module = module_of(k_solid_frag, sizeof k_solid_frag);
        stages[0].pName = stages[1].pName = "main";
        // No vertex bindings or attributes: draw binds no vertex buffer, and the vertex shader has
        // to produce the three positions without any input data.
        VkPipelineVertexInputStateCreateInfo input{};
        input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
        VkPipelineInputAssemblyStateCreateInfo assembly{};
        assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
        assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
        VkPipelineViewportStateCreateInfo viewport{};
        viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
        // The counts are still required although both states are dynamic. The rectangles
        // themselves stay null here, so draw must set viewport and scissor before it draws.
        viewport.viewportCount = viewport.scissorCount = 1;
        // Zeroed fields mean filled polygons and no culling, so the triangle's winding does not
        // matter. The line width still has to be 1, since zero is not valid without the wide-lines
        // feature.
        VkPipelineRasterizationStateCreateInfo raster{};
        raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
        raster.lineWidth = 1.0f;
        VkPipelineMultisampleStateCreateInfo multisample{};
        multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
        multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
        VkPipelineColorBlendAttachmentState attachment{};
        // All four channels are written; a zero mask would leave the target unchanged. Blending
        // stays off, so the shader's colour replaces what was there.
        attachment.colorWriteMask = 0xF;
        VkPipelineColorBlendStateCreateInfo blend{};
        blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
        blend.attachmentCount = 1;
        blend.pAttachments = &attachment;
        const VkDynamicState dynamic_states[2] = {VK_DYNAMIC_STATE_VIEWPORT,
                                                  VK_DYNAMIC_STATE_SCISSOR};
        VkPipelineDynamicStateCreateInfo dynamic{};
        dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
        dynamic.dynamicStateCount = 2;
        dynamic.pDynamicStates = dynamic_states;
        const VkFormat format = VK_FORMAT_R8G8B8A8_UNORM;
        // Stands in for a render pass. The format given here has to match the view draw renders
        // into, so a change in make_target's format needs the same change here.
        VkPipelineRenderingCreateInfo rendering{};
        rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachmentFormats = &format;
        VkGraphicsPipelineCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
        info.pNext = &rendering;
        info.stageCount = 2;
        info.pStages = stages;
        info.pVertexInputState = &input;
        info.pInputAssemblyState = &assembly;
        info.pViewportState = &viewport;
        info.pRasterizationState = &raster;
        info.pMultisampleState = &multisample;
        info.pColorBlendState = &blend;
        info.pDynamicState = &dynamic;
        info.layout = layout;
        VkPipeline p = VK_NULL_HANDLE;
        vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &info, nullptr, &p);
        return p;
    }();
    return pipeline;
}

// A colour target of its own, UNDEFINED until first drawn.
std::shared_ptr<GpuImage> make_target() {
    const VkDevice device = vulkan_context().device;
    auto image = std::make_shared<GpuImage>();
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {kSize, kSize, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    // Attachment use is for draw, transfer source for the snapshot's copy out of the image.
    info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                 VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    vkCreateImage(device, &info, nullptr, &image->image);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image->image, &needs);
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    // The driver's own size is used, not 64 * 64 * 4 = 16384, because an optimally tiled image may
    // need padding.
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(device, &alloc, nullptr, &image->memory);
    vkBindImageMemory(device, image->image, image->memory, 0);
    // The view comes after the bind: Vulkan wants an image's memory bound before a view of it is
    // made.
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = info.format;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCreateImageView(device, &view, nullptr, &image->default_view);
    // A Vulkan image handle cannot be asked for its format or size, so they are kept beside it and
    // must agree with the create info above.
    image->format = info.format;
    image->width = image->height = kSize;
    image->aspect_mask = VK_IMAGE_ASPECT_COLOR_BIT;
    return image;
}

// One draw of the triangle into the target, scissored to `scissor` pixels
// square (0: nothing is drawn).
void draw(VkCommandBuffer cb, GpuImage& target, uint32_t scissor) {
    // The layout change has to be recorded before rendering begins, as such a barrier is not
    // allowed inside the pass.
    transition_image(cb, target, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    VkRenderingAttachmentInfo colour{};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = target.default_view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading keeps the pixels of earlier draws. On a fresh target the old contents are undefined,
    // so only pixels inside the scissor can be relied on after the first draw.
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {kSize, kSize}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    vkCmdBeginRendering(cb, &rendering);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, triangle_pipeline());
    const VkViewport viewport{0, 0, float(kSize), float(kSize), 0, 1};
    // The viewport stays at full size and the scissor alone limits the output. An extent of 0 x 0
    // is valid and lets no fragment through, so a query around the draw counts zero samples.
    const VkRect2D rect{{0, 0}, {scissor, scissor}};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &rect);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
}

// A file that cannot be opened gives an empty vector, so callers check the size before they look
// at the bytes. Binary mode stops Windows from translating line ends in pixel data.
std::vector<uint8_t> file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets a context and a pipeline first, and fails at the end if the validation layer
// logged an error meanwhile.
class GpuQueries : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        // Must precede the pipeline check, because triangle_pipeline reads the context's device
        // and keeps its first result.
        ASSERT_TRUE(make_context());
        ASSERT_NE(triangle_pipeline(), VK_NULL_HANDLE);
    }
    void TearDown() override {
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // front() is evaluated only when the expectation fails, that is when the list has an
        // element, so an empty list is not touched.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};
using GpuProfile = GpuQueries;
using ZeroDraws = GpuQueries;
using DrawSnapshots = GpuQueries;

TEST_F(GpuProfile, OnlyTheValueOneTurnsItOn) {
    const auto v = nx::env::value("NX_GPU_PROFILE");
    // Presence is not enough: unset, empty, "0" and "true" all have to give false. The value is
    // read only once the optional is known to hold one.
    EXPECT_EQ(gpu_profile_enabled(), v && *v == "1");
}

TEST_F(GpuProfile, IntervalsGoToTheLabelBeforeThemAndTheReportDividesBySixty) {
    const auto target = make_target();
    CaptureStderr();
    {
        VulkanLock lock;
        OneShot shot;
        // Opens the profile for this command buffer before the first mark is recorded into it.
        gpu_profile_begin_submit(shot.cb());
        gpu_profile_mark(shot.cb(), "first draw");
        draw(shot.cb(), *target, kSize);
        // A mark closes the interval of the label before it and starts its own, so three marks
        // make two intervals.
        gpu_profile_mark(shot.cb(), "second draw");
        draw(shot.cb(), *target, kSize);
        // Closes "second draw". Nothing follows to close "end" itself, so that label must not
        // appear in the report.
        gpu_profile_mark(shot.cb(), "end");
        shot.submit();
        // Collected after the submit, since the GPU has written no timestamps before then; the
        // report then works from what was collected.
        gpu_profile_collect();
        gpu_profile_report(60);
    }
    std::string err = GetCapturedStderr();
    // With the profile off the same sequence of calls must run through and print no report.
    if (!gpu_profile_enabled()) {
        EXPECT_EQ(err.find("gpu profile"), std::string::npos) << err;
        return;
    }
    // Times differ from run to run, so only the fixed text around them is matched. Each label was
    // closed once, hence "1 passes": the count is not divided by the 60 frames.
    EXPECT_NE(err.find(" ms/frame in all, 2 labels"), std::string::npos) << err;
    EXPECT_NE(err.find(" ms/frame  first draw (1 passes)"), std::string::npos) << err;
    EXPECT_NE(err.find(" ms/frame  second draw (1 passes)"), std::string::npos) << err;
    EXPECT_EQ(err.find("  end ("), std::string::npos) << err;

    // "end" alone has no interval: the report is empty but still printed.
    CaptureStderr();
    {
        VulkanLock lock;
        OneShot shot;
        gpu_profile_begin_submit(shot.cb());
        gpu_profile_mark(shot.cb(), "end");
        shot.submit();
        gpu_profile_collect();
        gpu_profile_report(60);
    }
    err = GetCapturedStderr();
    // Zero labels also shows that the first report's two labels were not carried over into this
    // one.
    EXPECT_NE(err.find("gpu profile:     0.00 ms/frame in all, 0 labels"), std::string::npos)
        << err;
}

TEST_F(ZeroDraws, PairsThatNeverDrewASampleAreListedMostDrawsFirst) {
    const auto target = make_target();
    CaptureStderr();
    {
        VulkanLock lock;
        OneShot shot;
        zero_draws_begin_submit(shot.cb());
        // Three distinct pairs: "vsA fsA" draws pixels once and nothing once, so it must not be
        // listed; "vsB fsB" draws nothing once and "vsC -" nothing twice. That gives 2 of 3, with
        // "vsC -" first.
        const struct {
            const char* label;
            uint32_t scissor;
        } draws[] = {
            {"vsA fsA", kSize}, {"vsB fsB", 0}, {"vsC -", 0}, {"vsC -", 0}, {"vsA fsA", 0}};
        for (const auto& d : draws) {
            // The query wraps the whole pass here; the draw replay wraps the
            // draw inside its pass.
            const bool begun = zero_draws_begin_query(shot.cb(), d.label);
            draw(shot.cb(), *target, d.scissor);
            // A query is ended only if it was begun, as an end without a begin is invalid in the
            // command buffer.
            if (begun) zero_draws_end_query(shot.cb());
        }
        shot.submit();
        zero_draws_collect();
        zero_draws_report();
    }
    const std::string err = GetCapturedStderr();
    if (!zero_draws_enabled()) {
        EXPECT_EQ(err, "");
        return;
    }
    // Matched as one string, which fixes the order of the lines as well as their counts: 2 draws
    // before 1.
    EXPECT_NE(err.find("zero draws: 2 of 3 shader pairs produced no pixel\n"
                       "zero draws:      2 x vsC -\n"
                       "zero draws:      1 x vsB fsB\n"),
              std::string::npos)
        << err;
}

// A plain test without the Vulkan fixture: parsing and the rectangle arithmetic need no device.
TEST(SnapSwitches, DrawListsAndCropsParseWholeOrNotAtAll) {
    EXPECT_EQ(parse_snap_draw_list("1, 5 9"), (std::vector<uint64_t>{1, 5, 9}));
    // The list stops at the first bad entry and keeps what came before it: 3 stays, and the 4
    // after the x is dropped. A crop, in contrast, is refused whole.
    EXPECT_EQ(parse_snap_draw_list("3,x,4"), (std::vector<uint64_t>{3}));
    EXPECT_FALSE(parse_snap_crop("0.5,0.5,1").set);
    EXPECT_FALSE(parse_snap_crop("0.5,1.5,1,1").set); // outside the target
    EXPECT_FALSE(parse_snap_crop("-0.1,0,1,1").set);
    const SnapCrop c = parse_snap_crop("0.5,0.5,1,1");
    ASSERT_TRUE(c.set);
    // Half of 1280 x 720 puts the corner at 640, 360, and the crop runs to the far edge, leaving
    // 640 x 360.
    const SnapRect r = snap_rectangle(c, 1280, 720);
    EXPECT_EQ(r.x, 640u);
    EXPECT_EQ(r.y, 360u);
    EXPECT_EQ(r.width, 640u);
    EXPECT_EQ(r.height, 360u);
    // A crop starting at the far edge still takes one pixel inside.
    const SnapRect edge = snap_rectangle(parse_snap_crop("1,1,1,1"), 64, 64);
    // 1 * 64 = 64 would lie just past the last column, so the start is pulled back to 63 and the
    // width raised to 1. A copy of zero width would not be valid.
    EXPECT_EQ(edge.x, 63u);
    EXPECT_EQ(edge.width, 1u);
}

TEST_F(DrawSnapshots, TheTargetAfterTheDrawIsWrittenOnceTheSubmitFinished) {
    nx::test::ScratchFolder root(L"snaps");
    // Set before the snapshot is written, so that the files land in the scratch folder's "frames"
    // directory.
    SetEnvironmentVariableW(L"NX_DATA_ROOT", root.path().c_str());
    const auto target = make_target();
    {
        VulkanLock lock;
        OneShot shot;
        draw(shot.cb(), *target, kSize);
        // At this point the copy is only recorded; the pixels exist once the submit has run, which
        // is why the snapshot counts as pending until it is written. The number 0x1a shows up in
        // hex in the file name, 00000_1a.
        snapshot_draw_target(shot.cb(), *target, 0x1a);
        EXPECT_TRUE(snapshots_pending());
        shot.submit();
        write_draw_snapshots();
        EXPECT_FALSE(snapshots_pending());
    }
    // A null value removes the variable, so later tests in this process do not write into a
    // scratch folder that is gone.
    SetEnvironmentVariableW(L"NX_DATA_ROOT", nullptr);
    const std::filesystem::path frames = std::filesystem::path(root.path()) / "frames";
    // Looks at red, green and blue only, so it serves both the four-byte raw pixels and the
    // three-byte PPM ones.
    const auto expected_pixel = [](const uint8_t* p) {
        return p[0] == 255 && p[1] == 128 && p[2] == 64;
    };
    if (nx::env::present("NX_SNAP_CROP")) {
        // Raw RGBA8 of the lower right quarter.
        const std::vector<uint8_t> raw = file_bytes(frames / "00000_1a.raw");
        // Three header words make 12 bytes and the quarter is 32 x 32 pixels of 4 bytes: 12 + 4096
        // = 4108.
        ASSERT_EQ(raw.size(), 12u + 32u * 32u * 4u);
        const uint32_t header[3] = {32, 32, 37};
        EXPECT_EQ(std::memcmp(raw.data(), header, 12), 0);
        EXPECT_TRUE(expected_pixel(raw.data() + 12));
        return;
    }
    const std::vector<uint8_t> ppm = file_bytes(frames / "00000_1a.ppm");
    const std::string header = "P6\n64 64\n255\n";
    // The PPM has no alpha: 13 header bytes + 64 * 64 * 3 = 12288 gives 12301.
    ASSERT_EQ(ppm.size(), header.size() + 64u * 64u * 3u);
    EXPECT_TRUE(expected_pixel(ppm.data() + header.size()));
    // The last pixel as well as the first, which shows that the copy reached the far corner.
    EXPECT_TRUE(expected_pixel(ppm.data() + ppm.size() - 3));
}

TEST_F(DrawSnapshots, AnUndefinedTargetIsLeftReadyToCopy) {
    const auto target = make_target();
    {
        VulkanLock lock;
        OneShot shot;
        // No draw has touched the image, so the snapshot has to move it out of the undefined
        // layout itself; copying straight from that layout would be a validation error.
        snapshot_draw_target(shot.cb(), *target, 2);
        shot.submit();
        write_draw_snapshots(); // no data root: nothing to check but the layout
    }
    // The tracked layout must match what the commands left behind, because the next
    // transition_image starts from it. The field holds a plain integer, hence the cast.
    EXPECT_EQ(target->layout, static_cast<uint32_t>(VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL));
}

} // namespace
} // namespace nx::nvn
