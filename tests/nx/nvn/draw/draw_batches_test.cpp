// Block-draw batching on lavapipe with the test's candidate shader: a frame
// of 2,100 block draws with distinct transforms, drawn by a stand-in of the
// draw path (the batching step, the draw as the draw path records it, the
// template capture), compared pixel for pixel with the same frame with
// batching off; the flush sizes, a dispatch in between, leftovers at a
// submit, the byte verification mode, a descriptor pool that runs dry, the
// tower-packet check and the switches that turn batching off. Validation
// errors fail the tests.
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/producer_state.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pipeline_templates.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::HostBuffer;

// The name under which SetUp registers the vertex shader as a batch candidate; the shader's record
// carries the same key.
constexpr char kBlockKey[] = "feedfacecafe0b01";
// The grid fills the target exactly: 50 columns of 2 pixels make 100, and 2,100 blocks make 42
// rows, 84 pixels high. Change one of these numbers and the others must follow.
constexpr uint32_t kWidth = 100, kHeight = 84, kColumns = 50;
// There are 1,024 slots, so the transforms take 0x10000 bytes and end at 0x20000, inside the
// 0x40000 bytes of g_memory.
constexpr uint64_t kMatrices = 0x10000; // guest offset of the transforms, 64 bytes each
constexpr uint64_t kVertices = 0x1000, kIndices = 0x2000;
alignas(4096) uint8_t g_memory[1 << 18];

// The static local installs the pool once per process; later calls return the same guest address.
uint64_t pool_gpu() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7500000000, g_memory);
    return gpu;
}

const ShaderRecord* record(const char* key, ShaderStage stage, const std::string& fixture) {
    // Records are kept for the life of the process, because the fixture and the pipelines hold
    // plain pointers to them. The unique_ptr keeps a record in place when the vector grows. A
    // second call with the same key adds a second record, so callers keep the result in a static.
    static std::vector<std::unique_ptr<ShaderRecord>> records;
    auto r = std::make_unique<ShaderRecord>();
    r->key = key;
    r->stage = stage;
    r->words = test::fixture_words(fixture);
    std::string error;
    EXPECT_TRUE(ReflectSpirv(r->words.data(), r->words.size(), r->reflection, error)) << error;
    r->complete = true;
    records.push_back(std::move(r));
    return records.back().get();
}

// What the stand-in draw path and the hooks share.
struct Scene {
    // The hooks are plain functions without user data, so what they answer with lives in one
    // global object. frame() sets the pass fields and block_draw sets the descriptor set.
    bool pass_open = false;
    // Goes up by one for each frame and is not reset between tests, so no two passes share a
    // serial.
    uint64_t pass_serial = 0;
    VkDescriptorSet last_set = VK_NULL_HANDLE;
    std::vector<uint64_t> flushed; // instances of each instanced draw
    // For the draws that block_draw records itself; the batches take their sets from the context's
    // own pool.
    VkDescriptorPool draw_pool = VK_NULL_HANDLE;
};
Scene g_scene;

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

// One mip, one layer and the frame's size, in device-local memory. The caller owns the result and
// gives it to destroy() once the GPU has finished with it.
Image make_image(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    Image i;
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kWidth, kHeight, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    EXPECT_EQ(vkCreateImage(vk_device(), &info, nullptr, &i.image), VK_SUCCESS);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk_device(), i.image, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    EXPECT_EQ(vkAllocateMemory(vk_device(), &allocate, nullptr, &i.memory), VK_SUCCESS);
    vkBindImageMemory(vk_device(), i.image, i.memory, 0);
    auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = i.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(vk_device(), &view, nullptr, &i.view), VK_SUCCESS);
    return i;
}

// Taken down in the reverse order of creation: the view, then the image, then the memory under it.
void destroy(const Image& i) {
    vkDestroyImageView(vk_device(), i.view, nullptr);
    vkDestroyImage(vk_device(), i.image, nullptr);
    vkFreeMemory(vk_device(), i.memory, nullptr);
}

void barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout from,
             VkImageLayout to, VkAccessFlags src, VkAccessFlags dst, VkPipelineStageFlags src_stage,
             VkPipelineStageFlags dst_stage) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // No change of queue ownership, just the layout and the access.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// The transform of block k: a 2x2-pixel square in a grid of 50 columns,
// each a little nearer than the one before.
void write_transform(uint32_t k, float matrix[16]) {
    // Column and row come from the remainder and the integer quotient. Block 51 lands in column 1
    // of row 1.
    const float col = float(k % kColumns), row = float(k / kColumns);
    std::memset(matrix, 0, 64);
    // Clip space is 2 wide across 100 pixels, or 0.02 a pixel, so a scale of 4/100 makes the unit
    // square 2 pixels wide. Columns step by the same amount, which leaves no gaps: block 51 starts
    // at x = -0.96.
    matrix[0] = 4.0f / kWidth;
    matrix[3] = -1.0f + col * 4.0f / kWidth;
    matrix[5] = 4.0f / kHeight;
    matrix[7] = -1.0f + row * 4.0f / kHeight;
    // Block 0 lies at 0.9 and block 2,099 at about 0.27, all inside the depth range. From k =
    // 3,000 on the depth would reach 0 and the blocks would start to be clipped.
    matrix[11] = 0.9f - float(k) * 0.0003f;
    matrix[15] = 1.0f;
}

class DrawBatches : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_window_handle_source(nullptr);
        std::lock_guard hold(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
    }

    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        gpu = pool_gpu();
        // The records and the candidate entry are made on the first test's SetUp and reused, so
        // the shader pointers stay the same for all tests.
        static const ShaderRecord* vs = [] {
            const ShaderRecord* r = record(kBlockKey, ShaderStage::vertex, "template_block_vert");
            testing::add_batch_candidate(kBlockKey, r->words);
            return r;
        }();
        static const ShaderRecord* fs =
            record("00000000000000f6", ShaderStage::fragment, "template_solid_frag");
        vertex = vs;
        fragment = fs;
        stages = {vs, fs};
        layout = get_pipeline_layout(stages);
        ASSERT_NE(layout, nullptr);
        // The tests check exact counts of captures and batched draws, so what an earlier test left
        // in the templates and batches has to go first.
        testing::reset_templates();
        testing::reset_draw_batches();
        g_scene.flushed.clear();
        g_scene.pass_open = false;

        TemplateHooks hooks{};
        // Answers for the draw path: no compact values, and set 0 is the one block_draw bound
        // last. The other sets are null, as this layout's draws bind none.
        hooks.descriptor_snapshot = [](std::vector<CompactDescriptorValue>& values,
                                       VkDescriptorSet(&sets)[kLayoutSets]) {
            values.clear();
            for (auto& s : sets) s = VK_NULL_HANDLE;
            sets[0] = g_scene.last_set;
            return false;
        };
        hooks.pass_open = [] { return g_scene.pass_open; };
        hooks.pass_serial = [] { return g_scene.pass_serial; };
        hooks.pass_extent = [] { return VkExtent2D{kWidth, kHeight}; };
        set_template_hooks(hooks);
        DrawBatchHooks batch_hooks{};
        // Called with the instance count of a flushed draw. The list it builds is how the tests
        // see the sizes of the flushes and their order.
        batch_hooks.count_draws_done = [](uint64_t n) { g_scene.flushed.push_back(n); };
        set_draw_batch_hooks(batch_hooks);

        // Guest geometry: one square of two triangles.
        const float corners[4][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
        // Two triangles that share the edge from corner 1 to corner 2 and together cover the
        // square.
        const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
        // The geometry exists twice: in guest memory, where the draw's state points, and in the
        // buffers that the GPU draws from. Writing it for each test also undoes the vertex that
        // the verify test changes.
        std::memcpy(g_memory + kVertices, corners, sizeof corners);
        std::memcpy(g_memory + kIndices, indices, sizeof indices);
        std::memcpy(vertex_buffer.mapped, corners, sizeof corners);
        std::memcpy(index_buffer.mapped, indices, sizeof indices);

        ReplayState& s = replay_state();
        s = ReplayState{};
        s.graphics_stages = stages;
        const uint32_t attribute[3] = {46, 0, 0};
        // 16 is the size of one corner, four floats, and so the distance from one vertex to the
        // next.
        const uint32_t stream[2] = {16, 0};
        s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attribute),
                                   reinterpret_cast<const uint8_t*>(attribute) + sizeof attribute);
        s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(stream),
                                reinterpret_cast<const uint8_t*>(stream) + sizeof stream);
        s.vertex_buffers[0] = {gpu + kVertices, sizeof corners};
        s.channel_mask[0] = 0xF;
        const PolygonRecord fill{0, 0, 2, 0};
        std::memcpy(s.polygon_state, &fill, sizeof fill);
        DepthStencilRecord ds{};
        ds.depth_test = 1;
        ds.depth_write = 1;
        ds.depth_func = 2; // LESS
        std::memcpy(s.depth_stencil, &ds, 32);

        // Six indices in guest memory. The primitive 4 is given again in the request, the pipeline
        // key and each TemplateDraw, and all of them have to agree.
        command = indexed_draw_command(4, 1, 6, gpu + kIndices, 0, 0, 1);
        targets = TargetSet{};
        targets.color_count = 1;
        // These addresses serve to identify the targets in keys and requests. The images that are
        // drawn to are attached by frame() itself.
        targets.color[0] = 0xC0;
        targets.depth = 0xD0;
        formats = TargetFormats{};
        formats.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
        formats.depth = VK_FORMAT_D32_SFLOAT;
        streams.used_mask = 1;
        streams.buffers[0] = vertex_buffer.buffer;
        streams.offsets[0] = 0;

        // The request keeps pointers to members of this fixture and to the global replay state.
        // Later changes to them are seen through it, and it must not outlive the test.
        request = DrawPipelineRequest{vertex,   fragment,        &command, 4,     &targets,
                                      &formats, &replay_state(), 1,        layout};
        // The key is built from the replay state, so all the state above must be in place before
        // this point.
        PipelineStateKey key;
        build_pipeline_state_key(key, vertex, fragment, 4, targets, formats, s, 1);
        pipeline = GetGraphicsPipeline(key, *layout);
        ASSERT_NE(pipeline, VK_NULL_HANDLE);
        // Made once and kept for later tests. A frame without batching takes one set and one
        // uniform buffer for each of its 2,100 draws, so the 8,192 leave ample room.
        if (!g_scene.draw_pool) {
            const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 8192};
            auto info = vk_struct<VkDescriptorPoolCreateInfo>(
                VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
            info.maxSets = 8192;
            info.poolSizeCount = 1;
            info.pPoolSizes = &size;
            ASSERT_EQ(vkCreateDescriptorPool(vk_device(), &info, nullptr, &g_scene.draw_pool),
                      VK_SUCCESS);
        }
    }

    // The stand-in of the draw path for one block draw.
    void block_draw(VkCommandBuffer cb, uint32_t k) {
        // The slots repeat after 1,024 draws: draw 1,026 overwrites the transform of draw 2. The
        // pixels can match only if a batched draw's bytes were taken before that happens.
        write_transform(k, reinterpret_cast<float*>(g_memory + kMatrices + 64 * (k % 1024)));
        replay_state().uniform[0][0] = {gpu + kMatrices + 64 * (k % 1024), 64};
        TemplateDraw d;
        d.command_buffer = cb;
        d.targets = &targets;
        d.primitive = 4;
        d.indexed = true;
        d.draw = &command;
        d.stages = &stages;
        d.vertex = vertex;
        d.fragment = fragment;
        d.layout = layout;
        d.pipeline = pipeline;
        d.streams = &streams;
        d.index = {index_buffer.buffer, 0, VK_INDEX_TYPE_UINT16};
        // The batching step comes first and decides the rest. A batched draw is finished here and
        // appears when its batch is flushed; any other result means that the draw must be recorded
        // below.
        const BatchStep step = batch_block_draw(d);
        if (step == BatchStep::batched) return;

        auto allocate =
            vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
        allocate.descriptorPool = g_scene.draw_pool;
        allocate.descriptorSetCount = 1;
        allocate.pSetLayouts = &layout->set_layouts[0];
        VkDescriptorSet set = VK_NULL_HANDLE;
        ASSERT_EQ(vkAllocateDescriptorSets(vk_device(), &allocate, &set), VK_SUCCESS);
        // Uploaded anew for each recorded draw, since the guest slot will be written again before
        // the GPU runs.
        const UploadAllocation matrix =
            upload_data(g_memory + kMatrices + 64 * (k % 1024), 64, 256);
        VkDescriptorBufferInfo info{matrix.buffer, matrix.offset, 64};
        auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        write.dstSet = set;
        // Has to be the binding at which the vertex shader declares its transform.
        write.dstBinding = 4;
        write.descriptorCount = 1;
        write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
        write.pBufferInfo = &info;
        vkUpdateDescriptorSets(vk_device(), 1, &write, 0, nullptr);
        // Stored before the capture below, so that the snapshot hook answers with this draw's set
        // and not with the one before.
        g_scene.last_set = set;

        vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout->layout, 0, 1, &set, 0,
                                nullptr);
        const VkDeviceSize zero_offset = 0;
        vkCmdBindVertexBuffers(cb, 0, 1, &vertex_buffer.buffer, &zero_offset);
        // The flush binds a buffer at stream 15 as well, so a draw recorded here gets a zero block
        // there.
        const MaterialBufferBinding zeros = default_uniform_block64();
        vkCmdBindVertexBuffers(cb, 15, 1, &zeros.buffer, &zeros.offset);
        vkCmdBindIndexBuffer(cb, index_buffer.buffer, 0, VK_INDEX_TYPE_UINT16);
        RasterState raster;
        // Worked out from the replay state and the size of the target. All the dynamic state is
        // then set again for each draw, since a flush may have set its own in between.
        raster_state_for_draw(raster, replay_state(), kWidth, kHeight);
        const VkViewport viewport{raster.viewport[0], raster.viewport[1],    raster.viewport[2],
                                  raster.viewport[3], raster.depth_range[0], raster.depth_range[1]};
        const VkRect2D scissor{{raster.scissor[0], raster.scissor[1]},
                               {uint32_t(raster.scissor[2]), uint32_t(raster.scissor[3])}};
        vkCmdSetViewport(cb, 0, 1, &viewport);
        vkCmdSetScissor(cb, 0, 1, &scissor);
        vkCmdSetBlendConstants(cb, raster.blend_constants);
        set_dynamic_depth_stencil(cb, raster.record);
        vkCmdDrawIndexed(cb, 6, 1, 0, 0, 0);
        // Counts the draws recorded one by one. In a plain batched frame it ends at 2: the first
        // sighting and the captured draw.
        ++drawn;
        // The template is taken from a draw that has just been recorded, so this has to follow the
        // draw. A first sighting is drawn but not captured; the next one is the candidate, and
        // those after it can join.
        if (step == BatchStep::candidate) {
            capture_template(d);
            prepare_template_instancing(d, request);
        }
    }

    // One submit: a pass over the colour and depth targets holding the
    // block draws (`between` runs before draw k when given), then the
    // pixels.
    std::vector<uint32_t> frame(uint32_t draws,
                                const std::function<void(VkCommandBuffer, uint32_t)>& between = {},
                                bool flush_at_pass_end = true) {
        std::lock_guard hold(vulkan_mutex());
        const VkDevice device = vk_device();
        // What a new submission starts with: empty upload space, empty descriptor pools, no reuse
        // records. The sets of the previous frame may be dropped because that frame waited for the
        // queue to go idle.
        reset_upload_bump();
        reset_context_descriptor_pool();
        vkResetDescriptorPool(device, g_scene.draw_pool, 0);
        forget_upload_reuse();
        // Batches still pending from an earlier frame are dropped here, before the first draw of
        // this one.
        batching_at_submit_start();
        const Image colour =
            make_image(VK_FORMAT_R8G8B8A8_UNORM,
                       VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                       VK_IMAGE_ASPECT_COLOR_BIT);
        const Image depth =
            make_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                       VK_IMAGE_ASPECT_DEPTH_BIT);
        // Four bytes for each of the 8,400 pixels, 33,600 in all.
        HostBuffer readback(kWidth * kHeight * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        auto pool_info =
            vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
        pool_info.queueFamilyIndex = vk_queue_family();
        VkCommandPool pool;
        EXPECT_EQ(vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
        auto allocate =
            vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
        allocate.commandPool = pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        VkCommandBuffer cb;
        EXPECT_EQ(vkAllocateCommandBuffers(device, &allocate, &cb), VK_SUCCESS);
        auto begin =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        vkBeginCommandBuffer(cb, &begin);
        // The old contents may be discarded, as the pass clears the image when it starts.
        barrier(cb, colour.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
        barrier(cb, depth.image, VK_IMAGE_ASPECT_DEPTH_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL, 0,
                VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT);

        auto attachment =
            vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        attachment.imageView = colour.view;
        attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
        attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
        // Copied from the colour attachment, so it also clears on load. The clear depth of 1.0 is
        // farther than every block, and the LESS test lets them all through.
        auto depth_attachment = attachment;
        depth_attachment.imageView = depth.view;
        depth_attachment.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
        // Nothing reads the depth after the pass.
        depth_attachment.storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
        depth_attachment.clearValue.depthStencil = {1.0f, 0};
        auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
        rendering.renderArea = {{0, 0}, {kWidth, kHeight}};
        rendering.layerCount = 1;
        rendering.colorAttachmentCount = 1;
        rendering.pColorAttachments = &attachment;
        rendering.pDepthAttachment = &depth_attachment;
        vkCmdBeginRendering(cb, &rendering);
        // A new serial for each pass, so that state from an earlier pass can be told from this
        // one's.
        ++g_scene.pass_serial;
        g_scene.pass_open = true;
        for (uint32_t k = 0; k < draws; ++k) {
            // Runs inside the pass and before draw k is written, so a change it makes to guest
            // memory or hooks already applies to that draw.
            if (between) between(cb, k);
            block_draw(cb, k);
        }
        // The pass end.
        if (flush_at_pass_end) flush_draw_batches(cb);
        g_scene.pass_open = false;
        vkCmdEndRendering(cb);

        barrier(cb, colour.image, VK_IMAGE_ASPECT_COLOR_BIT,
                VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
        // The zero row length means tightly packed rows, so the pixel at x, y ends up at index y *
        // 100 + x.
        VkBufferImageCopy copy{};
        copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        copy.imageExtent = {kWidth, kHeight, 1};
        vkCmdCopyImageToBuffer(cb, colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                               readback.buffer, 1, &copy);
        vkEndCommandBuffer(cb);
        auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        EXPECT_EQ(queue_submit(vk_queue(), 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // From here on the GPU is done: the readback holds the pixels, and the command pool and
        // both images can be destroyed.
        queue_wait_idle(vk_queue());
        std::vector<uint32_t> pixels(kWidth * kHeight);
        std::memcpy(pixels.data(), readback.mapped, pixels.size() * 4);
        vkDestroyCommandPool(device, pool, nullptr);
        destroy(colour);
        destroy(depth);
        return pixels;
    }

    void expect_no_validation_errors() {
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The message is formed only when the expectation fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }

    uint64_t gpu = 0;
    const ShaderRecord* vertex = nullptr;
    const ShaderRecord* fragment = nullptr;
    ShaderStageList stages;
    const DescriptorLayoutRecord* layout = nullptr;
    Cmd command{};
    TargetSet targets{};
    TargetFormats formats{};
    TemplateVertexStreams streams{};
    DrawPipelineRequest request{};
    VkPipeline pipeline = VK_NULL_HANDLE;
    // Built with the fixture object for each test, after the suite has created the device. The
    // corners take 64 of the 256 bytes and the indices 12.
    HostBuffer vertex_buffer{256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT};
    HostBuffer index_buffer{256, VK_BUFFER_USAGE_INDEX_BUFFER_BIT};
    uint32_t drawn = 0;
};

// The mask leaves out alpha, the top byte, so an opaque black pixel such as 0xFF000000 counts as
// unlit.
uint32_t lit_pixels(const std::vector<uint32_t>& pixels) {
    uint32_t lit = 0;
    for (uint32_t p : pixels) lit += (p & 0xFFFFFF) != 0;
    return lit;
}

TEST_F(DrawBatches, BlockDrawsBecomeInstancedDrawsWithTheSamePixels) {
    ASSERT_TRUE(batch91_enabled());
    ASSERT_TRUE(template_admission_enabled());
    const std::vector<uint32_t> batched = frame(2100);
    const TemplateCounters& t = template_counters();
    EXPECT_EQ(t.skipped, 1u);
    EXPECT_EQ(t.captures, 1u);
    const BatchCounters& c = batch_counters();
    // Draw 0 is the first sighting and draw 1 is captured, which leaves 2,098 to join. They are
    // drawn as 1,024 + 1,024 + 50 instances: two full batches and the rest at the pass end.
    EXPECT_EQ(c.block_draws_batched, 2098u);
    EXPECT_EQ(c.instanced_draws, 3u);
    EXPECT_EQ(g_scene.flushed, (std::vector<uint64_t>{1024, 1024, 50}));
    EXPECT_EQ(drawn, 2u);
    expect_no_validation_errors();

    // The same frame with batching off draws every block itself.
    SetEnvironmentVariableA("VORELIN_PARALLEL91", "0");
    testing::reread_template_switches();
    drawn = 0;
    const std::vector<uint32_t> plain = frame(2100);
    SetEnvironmentVariableA("VORELIN_PARALLEL91", nullptr);
    testing::reread_template_switches();
    EXPECT_EQ(drawn, 2100u);
    // Still the total of the first frame, which shows that the second one batched nothing.
    EXPECT_EQ(batch_counters().block_draws_batched, 2098u);
    // Guards the comparison below: two empty frames would be equal as well. More than 4,200 of the
    // 8,400 pixels must show a block.
    EXPECT_GT(lit_pixels(plain), kWidth * kHeight / 2);
    EXPECT_EQ(batched, plain);
    expect_no_validation_errors();
}

TEST_F(DrawBatches, ADispatchFlushesTheBatchBeforeIt) {
    std::vector<size_t> pending_before_dispatch;
    frame(20, [&](VkCommandBuffer cb, uint32_t k) {
        if (k != 10) return;
        // What a dispatch does first.
        pending_before_dispatch.push_back(pending_batch_count());
        flush_draw_batches(cb);
        change_batching_epoch();
        EXPECT_EQ(pending_batch_count(), 0u);
    });
    // Comparing the whole list also proves that the callback reached draw 10 exactly once.
    EXPECT_EQ(pending_before_dispatch, std::vector<size_t>{1});
    // Draws 2..9 joined before the dispatch. After it the template and the
    // admission entry are of an old epoch: draw 10 is a first sighting again,
    // 11 is captured and 12..19 join.
    EXPECT_EQ(g_scene.flushed, (std::vector<uint64_t>{8, 8}));
    EXPECT_EQ(template_counters().captures, 2u);
    expect_no_validation_errors();
}

TEST_F(DrawBatches, BatchesLeftAtASubmitAreDroppedWithALine) {
    // This frame flushes at its pass end, so the next submit start finds nothing to drop and must
    // print nothing.
    frame(30);
    {
        // The inner scope ends this capture before the second one starts, so the two checks read
        // separate output.
        test::StderrCapture capture;
        batching_at_submit_start();
        EXPECT_EQ(capture.text().find("pending batches dropped"), std::string::npos);
    }
    EXPECT_EQ(batch_counters().dropped_at_submit, 0u);

    // A pass whose end did not flush leaves its batch to the next submit.
    frame(30, {}, false);
    // Draws 2 to 29 were waiting in a single batch, hence 1 and not 28.
    EXPECT_EQ(pending_batch_count(), 1u);
    test::StderrCapture capture;
    batching_at_submit_start();
    EXPECT_NE(capture.text().find("batch91: 1 pending batches dropped at a submit (unexpected)"),
              std::string::npos)
        << capture.text();
    EXPECT_EQ(pending_batch_count(), 0u);
    expect_no_validation_errors();
}

TEST_F(DrawBatches, ADescriptorPoolThatRunsDrySkipsTheSlot) {
    // One set left in the submission's pool: the first flush gets it, the
    // second finds none and skips its slot.
    frame(1100, [](VkCommandBuffer, uint32_t k) {
        // Set from within the frame, because frame() resets the context's descriptor pool before
        // its first draw.
        if (k == 0) vulkan_context().descriptor_pool_sets = kDescriptorPoolSets - 1;
    });
    // Of the 1,098 draws that join, 1,024 go out with the first flush. The other 74 find no set
    // and are not drawn, so no second size is reported.
    EXPECT_EQ(g_scene.flushed, (std::vector<uint64_t>{1024}));
    EXPECT_EQ(batch_counters().descriptor_sets_missing, 1u);
    // The skipped batch is removed all the same and does not wait for the next submit.
    EXPECT_EQ(pending_batch_count(), 0u);
    expect_no_validation_errors();
}

// A used stream the captured draw left without a buffer of its own (its
// upload failed) keeps the one bound before it: the flush binds only the
// streams that have a buffer, never a null one.
TEST_F(DrawBatches, AStreamWithoutABufferIsLeftAsBound) {
    // Static, because the hook below is a plain function and cannot capture a local. A repeated
    // run would find the old entries, hence the clear.
    static std::vector<std::pair<uint32_t, VkBuffer>> binds;
    binds.clear();
    // This table replaces the one from SetUp as a whole, so the count hook has to be given again.
    DrawBatchHooks hooks{};
    hooks.count_draws_done = [](uint64_t n) { g_scene.flushed.push_back(n); };
    hooks.bind_vertex_stream = [](VkCommandBuffer cb, uint32_t stream, VkBuffer buffer,
                                  VkDeviceSize offset, VkDeviceSize) {
        binds.emplace_back(stream, buffer);
        // The hook takes over the bind, so it must still issue it; otherwise the instanced draw
        // would run without its vertices.
        vkCmdBindVertexBuffers(cb, stream, 1, &buffer, &offset);
    };
    set_draw_batch_hooks(hooks);
    // Bit 1 says that stream 1 is used, while its buffer stays null. The draws see this through
    // their pointer to `streams`.
    streams.used_mask = 0b11;
    frame(10);
    EXPECT_EQ(g_scene.flushed, (std::vector<uint64_t>{8}));
    // Stream 0 and stream 15 are bound, and stream 1 is passed over.
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[0], std::make_pair(0u, vertex_buffer.buffer));
    EXPECT_EQ(binds[1].first, 15u);
    EXPECT_NE(binds[1].second, VK_NULL_HANDLE);
    expect_no_validation_errors();
}

// Run with VORELIN_PARALLEL104=8: every byte is compared and changes are
// counted; a draw whose vertex bytes changed is captured afresh instead of
// joining.
TEST_F(DrawBatches, VerifyModeKeepsADrawWithChangedVertexBytesOut) {
    // The mask is taken from the environment of the process, so other runs skip this test.
    if (template_check_mask() != 8) GTEST_SKIP() << "needs VORELIN_PARALLEL104=8";
    frame(10, [](VkCommandBuffer, uint32_t k) {
        // Float 4 is the x of the second corner, changed from 1 to 0.75. Just the guest's bytes
        // change, not the buffer that the GPU reads, and the next SetUp writes the original back.
        if (k == 5) reinterpret_cast<float*>(g_memory + kVertices)[4] = 0.75f;
    });
    const BatchCounters& c = batch_counters();
    EXPECT_EQ(c.verify_matches, 8u);
    EXPECT_EQ(c.vertex_changes, 1u);
    EXPECT_EQ(c.uniform_changes, 0u);
    EXPECT_EQ(c.index_changes, 0u);
    EXPECT_EQ(template_counters().captures, 2u);
    // Draws 2, 3 and 4 join the first template. Draw 5 has other vertex bytes and becomes the
    // second capture, and draws 6 to 9 join that one.
    EXPECT_EQ(g_scene.flushed, (std::vector<uint64_t>{3, 4}));
    expect_no_validation_errors();
}

// A child: a frame in tower-packet mode 2 (or 0), with a state difference
// forced when NX_TEST_TOWER_DIFFERENCE is set. With NX_TEST_LATER_PACKET set,
// the last draw (it joins the batch) leaves a producer raster packet of its
// own behind, as a later non-block draw would, before the pass end flushes.
TEST_F(DrawBatches, DISABLED_TowerPacketComparison) {
    ASSERT_NE(tower_packet_mode(), 1);
    // The seam makes the packet's scissor one larger in slot 2, which mode 2 has to notice when it
    // compares.
    if (!nx::test::environment_variable(L"NX_TEST_TOWER_DIFFERENCE").empty())
        testing::set_tower_packet_seam([](TowerPacket& p) { p.scissor[2] += 1; });
    // Static so that the hook, which cannot capture, can write to it; the check after the frame
    // reads it.
    static float flushed_viewport[4] = {};
    DrawBatchHooks hooks{};
    hooks.count_draws_done = [](uint64_t n) { g_scene.flushed.push_back(n); };
    // The hook replaces the setting of the dynamic state, so besides noting the viewport it has to
    // pass on all four pieces for the draw to be valid.
    hooks.set_dynamic_state = [](VkCommandBuffer cb, const VkViewport& viewport,
                                 const VkRect2D& scissor, const DepthStencilDynamic& depth_stencil,
                                 const float blend[4]) {
        flushed_viewport[0] = viewport.x;
        flushed_viewport[1] = viewport.y;
        flushed_viewport[2] = viewport.width;
        flushed_viewport[3] = viewport.height;
        vkCmdSetViewport(cb, 0, 1, &viewport);
        vkCmdSetScissor(cb, 0, 1, &scissor);
        vkCmdSetBlendConstants(cb, blend);
        set_dynamic_depth_stencil(cb, depth_stencil);
    };
    set_draw_batch_hooks(hooks);
    const bool later = !nx::test::environment_variable(L"NX_TEST_LATER_PACKET").empty();
    frame(6, [&](VkCommandBuffer, uint32_t k) {
        // `between` runs just before draw 5, the last of the six, so the packet is already in
        // place when the pass end flushes.
        if (!later || k != 5) return;
        ProducerRasterState& p = producer_raster_state();
        p.valid = 1; // the viewport
        p.viewport_set = 1;
        // Differs in all four values from the viewport expected below, 0, 84, 100, -84, so a
        // mix-up cannot go unseen.
        const float other[4] = {10, 20, 30, -40};
        std::memcpy(p.viewport, other, sizeof other);
    });
    // Draws 2 to 5 join: one batch with four instances.
    EXPECT_EQ(g_scene.flushed, std::vector<uint64_t>{4});
    // The batched draws' own viewport: the whole pass, y up.
    EXPECT_EQ((std::vector<float>(flushed_viewport, flushed_viewport + 4)),
              (std::vector<float>{0, float(kHeight), float(kWidth), -float(kHeight)}));
    // The parent looks for this word as proof that the child got past its frame. It is flushed at
    // once so that it reaches the captured output.
    std::printf("flushed\n");
    std::fflush(stdout);
    std::fflush(stderr);
}

TEST(TowerPacket, ModeTwoComparesEveryBatchAndStopsAtADifference) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_VULKAN_TOWER_PACKET", L"2"}};
    const nx::test::ChildResult same =
        nx::test::run_this_test(L"DrawBatches.DISABLED_TowerPacketComparison", options);
    // Without a forced difference the child compares its single batch, reports it and ends
    // normally.
    EXPECT_EQ(same.exit_code, 0u) << same.output;
    EXPECT_NE(same.output.find("Vulkan tower packet verified: 1 batches"), std::string::npos)
        << same.output;
    // Added to the same options, so the second child still runs in mode 2.
    options.environment.push_back({L"NX_TEST_TOWER_DIFFERENCE", L"1"});
    const nx::test::ChildResult differs =
        nx::test::run_this_test(L"DrawBatches.DISABLED_TowerPacketComparison", options);
    // A difference ends the child with exit code 4 during its frame, so the checks after that
    // frame are not reached.
    EXPECT_EQ(differs.exit_code, 4u) << differs.output;
    // The text stops before the slot number, so the test does not depend on which slot is reported
    // first.
    EXPECT_NE(differs.output.find("Vulkan tower packet differs from compatibility state at slot "),
              std::string::npos)
        << differs.output;
}

// The state a flush compares and draws with is the batched draws' own: a
// producer packet that a later draw left current changes neither mode 2's
// comparison nor mode 0's state.
TEST(TowerPacket, ALaterDrawsProducerPacketIsNotTheBatchesState) {
    for (const wchar_t* mode : {L"2", L"0"}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        // The producer's raster state is switched on along with the later packet. Without the
        // switch, the packet might be ignored and the test would show nothing.
        options.environment = {{L"VORELIN_VULKAN_TOWER_PACKET", mode},
                               {L"VORELIN_VULKAN_PRODUCER_RASTER", L"1"},
                               {L"NX_TEST_LATER_PACKET", L"1"}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"DrawBatches.DISABLED_TowerPacketComparison", options);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("flushed"), std::string::npos) << r.output;
        // An exit code of 0 alone is not enough: googletest also returns it when the filter
        // matches no test. This line shows that the child really ran one.
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        // Mode 0 makes no comparison, so the verification line is expected from mode 2 alone. In
        // mode 0 it is the child's own check of the viewport that counts.
        if (mode[0] == L'2') {
            EXPECT_NE(r.output.find("Vulkan tower packet verified: 1 batches"), std::string::npos)
                << r.output;
        }
    }
}

// A child: prints the batching switches as this process reads them.
TEST(BatchSwitches, DISABLED_Report) {
    // The parent searches for this text word for word, so a change of the format must also be made
    // in its list of cases.
    std::printf("batch91 %s, template mode %d\n", batch91_enabled() ? "on" : "off",
                template_mode());
    std::fflush(stdout);
}

TEST(BatchSwitches, EachDiagnosticAndBothSwitchesTurnBatchingOff) {
    struct Case {
        std::wstring name, value;
        const char* expected;
    };
    // The first switch turns off batching and leaves the template mode at 1; the second one
    // changes the template mode, and at 0 batching goes off with it. The last entry is a control:
    // an unrelated variable must leave the defaults alone.
    std::vector<Case> cases = {{L"VORELIN_PARALLEL91", L"0", "batch91 off, template mode 1"},
                               {L"VORELIN_PARALLEL91", L"1", "batch91 on, template mode 1"},
                               {L"VORELIN_PARALLEL89", L"0", "batch91 off, template mode 0"},
                               {L"VORELIN_PARALLEL89", L"2", "batch91 on, template mode 2"},
                               {L"NX_TEST_NOTHING", L"1", "batch91 on, template mode 1"}};
    // Each blocker, when set, must turn off both batching and the templates.
    for (const char* blocker : kTemplateModeBlockers) {
        const std::string name(blocker);
        cases.push_back(
            {std::wstring(name.begin(), name.end()), L"1", "batch91 off, template mode 0"});
    }
    // Fails when a blocker is added or removed, so that the number is changed knowingly. With 18
    // blockers there are 23 cases.
    EXPECT_EQ(cases.size(), 5u + 18u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture_stdout;
        // One child process per case with one variable set, so the switches are read from the
        // start and no case carries over to the next.
        options.environment = {{c.name, c.value}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"BatchSwitches.DISABLED_Report", options);
        EXPECT_EQ(r.exit_code, 0u);
        EXPECT_NE(r.output.find(c.expected), std::string::npos) << r.output;
    }
}

// Counts submits alone: no frame is drawn, so none of them has a batched draw.
TEST(BatchAdaptive, SixtySubmitsWithoutABatchedDrawIdleForTwelveHundred) {
    testing::reset_draw_batches();
    // The counting depends on the adaptive mode, so the test stops here if that is off.
    ASSERT_TRUE(batch91_adaptive());
    for (int k = 0; k < 59; ++k) batching_at_submit_start();
    EXPECT_FALSE(batch_adaptive_state().idle);
    // The 60th submit in a row without a batched draw; after 59 the state was still active.
    batching_at_submit_start();
    EXPECT_TRUE(batch_adaptive_state().idle);
    EXPECT_EQ(batch_adaptive_state().switches, 1u);
    // Stops one short of the full idle time: after 1,199 submits it is still idle, and the 1,200th
    // brings batching back.
    for (int k = 0; k < 1199; ++k) batching_at_submit_start();
    EXPECT_TRUE(batch_adaptive_state().idle);
    batching_at_submit_start();
    EXPECT_FALSE(batch_adaptive_state().idle);
    // Changes are counted in both directions, one into idle and one out of it.
    EXPECT_EQ(batch_adaptive_state().switches, 2u);
}

} // namespace
} // namespace nx::nvn
