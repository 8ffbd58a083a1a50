// The two pipeline caches on lavapipe: for one fixture state, the pipeline
// of the native definition (GetReplayPipeline) and the pipeline of the
// compatibility key (GetGraphicsPipeline) draw the same pixels in a pass
// recorded by hand, with the validation layer's log clean.
#include "shader_fixtures.h"

#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <vector>

namespace nx::nvn {
namespace {

// Draws one triangle with two pipelines that describe the same state and compares the pixels read
// back. The test builds a state key first, derives the producer state and the native definition
// from that key, and asks each cache for its pipeline. Both handles then go through `draw`, which
// creates its own image, buffers and command pool, submits, waits for the queue and releases
// everything, so the two runs share nothing but the device. The fixture's formats, strides and
// offsets have to agree with what `draw` binds.
constexpr uint32_t kSize = 16;

struct Memory {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

// Maps the memory only when host visible memory was asked for; otherwise `mapped` stays null. The
// caller owns the allocation and has to free it.
Memory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags) {
    Memory m;
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = needs.size;
    info.memoryTypeIndex = find_memory_type(needs.memoryTypeBits, flags);
    EXPECT_EQ(vkAllocateMemory(vk_device(), &info, nullptr, &m.memory), VK_SUCCESS);
    if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT)
        vkMapMemory(vk_device(), m.memory, 0, VK_WHOLE_SIZE, 0, &m.mapped);
    return m;
}

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    Memory memory;
};

// Host coherent memory lets the CPU write and read through `mapped` without flush or invalidate
// calls.
HostBuffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    HostBuffer b;
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = usage;
    EXPECT_EQ(vkCreateBuffer(vk_device(), &info, nullptr, &b.buffer), VK_SUCCESS);
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(vk_device(), b.buffer, &needs);
    b.memory =
        allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    vkBindBufferMemory(vk_device(), b.buffer, b.memory.memory, 0);
    return b;
}

// Freeing the memory also unmaps it, so no separate unmap is needed.
void destroy(const HostBuffer& b) {
    vkDestroyBuffer(vk_device(), b.buffer, nullptr);
    vkFreeMemory(vk_device(), b.memory.memory, nullptr);
}

// Draws one triangle over the whole target with `pipeline` and reads the
// pixels back.
std::vector<uint32_t> draw(VkPipeline pipeline) {
    const VkDevice device = vk_device();
    VkImageCreateInfo image_info{};
    image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = VK_FORMAT_R8G8B8A8_UNORM;
    image_info.extent = {kSize, kSize, 1};
    image_info.mipLevels = image_info.arrayLayers = 1;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The image is first drawn to and then copied from, so it needs both usages.
    image_info.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image;
    EXPECT_EQ(vkCreateImage(device, &image_info, nullptr, &image), VK_SUCCESS);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, image, &needs);
    const Memory image_memory = allocate(needs, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkBindImageMemory(device, image, image_memory.memory, 0);
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = image_info.format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView view;
    EXPECT_EQ(vkCreateImageView(device, &view_info, nullptr, &view), VK_SUCCESS);

    // Binding 0: positions (stride 16); binding 1: colours at +16 (stride
    // 32); binding 15: the zeros an unsupplied input reads.
    const float positions[3][4] = {{-1, -1, 0, 1}, {3, -1, 0, 1}, {-1, 3, 0, 1}};
    // Each row is 32 bytes, four unused floats and then the colour, which is why the attribute
    // reads at +16. The vertices are red, green and blue in that order.
    const float colours[3][8] = {
        {0, 0, 0, 0, 1, 0, 0, 1}, {0, 0, 0, 0, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0, 1, 1}};
    // Positions take bytes 0 to 47 and colours bytes 128 to 223. Bytes from 256 on stay zero for
    // binding 15.
    const HostBuffer vertices = host_buffer(512, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    uint8_t* v = static_cast<uint8_t*>(vertices.memory.mapped);
    // Fresh device memory has undefined contents, so the clear has to come before the two copies.
    std::memset(v, 0, 512);
    std::memcpy(v, positions, sizeof positions);
    std::memcpy(v + 128, colours, sizeof colours);
    const HostBuffer readback = host_buffer(kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);

    VkCommandPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pool_info.queueFamilyIndex = vk_queue_family();
    VkCommandPool pool;
    EXPECT_EQ(vkCreateCommandPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
    VkCommandBufferAllocateInfo allocate_info{};
    allocate_info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    allocate_info.commandPool = pool;
    allocate_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate_info.commandBufferCount = 1;
    VkCommandBuffer cb;
    EXPECT_EQ(vkAllocateCommandBuffers(device, &allocate_info, &cb), VK_SUCCESS);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    vkBeginCommandBuffer(cb, &begin);

    // An undefined old layout lets the driver discard the contents, which is fine because the pass
    // clears the target.
    VkImageMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    barrier.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    barrier.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image;
    barrier.subresourceRange = view_info.subresourceRange;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
                         1, &barrier);
    VkRenderingAttachmentInfo attachment{};
    attachment.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    attachment.imageView = view;
    attachment.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // The clear value stays zero from the initialiser, so a pixel that no triangle covers reads
    // back as 0.
    attachment.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    attachment.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {kSize, kSize}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &attachment;
    vkCmdBeginRendering(cb, &rendering);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    // The negative height flips y: clip y = -1 lands on framebuffer y = 16, the bottom edge, and
    // clip y = 1 on 0. The red vertex at (-1, -1) is therefore at the bottom left.
    const VkViewport viewport{0, float(kSize), float(kSize), -float(kSize), 0, 1};
    vkCmdSetViewport(cb, 0, 1, &viewport);
    const VkRect2D scissor{{0, 0}, {kSize, kSize}};
    // Vulkan wants each state that a pipeline leaves dynamic to be set before the draw. Setting
    // the same values in both runs keeps them from causing a difference.
    vkCmdSetScissor(cb, 0, 1, &scissor);
    const float constants[4] = {0, 0, 0, 0};
    vkCmdSetBlendConstants(cb, constants);
    vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0);
    vkCmdSetStencilCompareMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetStencilWriteMask(cb, VK_STENCIL_FACE_FRONT_AND_BACK, 0xFF);
    vkCmdSetDepthBias(cb, 0, 0, 0);
    const VkBuffer buffers[3] = {vertices.buffer, vertices.buffer, vertices.buffer};
    // One buffer serves three bindings: offset 0 for the positions, 128 for the colours and 256
    // for the zeros.
    const VkDeviceSize offsets[3] = {0, 128, 256};
    vkCmdBindVertexBuffers(cb, 0, 2, buffers, offsets);
    vkCmdBindVertexBuffers(cb, 15, 1, buffers + 2, offsets + 2);
    vkCmdDraw(cb, 3, 1, 0, 0);
    vkCmdEndRendering(cb);
    // The same barrier struct is reused with its image and range. It makes the colour writes
    // visible to the copy and moves the image to the layout the copy names.
    barrier.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT;
    barrier.oldLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
    // Row length and image height stay 0, which means tightly packed rows: pixel (x, y) ends up at
    // index y * 16 + x.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {kSize, kSize, 1};
    vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer, 1,
                           &copy);
    vkEndCommandBuffer(cb);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    EXPECT_EQ(queue_submit(vk_queue(), 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
    // The submit has no fence, so this wait is what makes it valid to read the buffer and destroy
    // the objects below.
    queue_wait_idle(vk_queue());

    std::vector<uint32_t> pixels(kSize * kSize);
    std::memcpy(pixels.data(), readback.memory.mapped, pixels.size() * 4);
    // Destroying the pool frees its command buffer too.
    vkDestroyCommandPool(device, pool, nullptr);
    destroy(vertices);
    destroy(readback);
    vkDestroyImageView(device, view, nullptr);
    vkDestroyImage(device, image, nullptr);
    vkFreeMemory(device, image_memory.memory, nullptr);
    return pixels;
}

TEST(ReplayPipelinePixels, BothCachesDrawTheSamePixels) {
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    set_window_handle_source(nullptr);
    // Held to the end of the test, over device creation, both cache lookups and both draws.
    std::lock_guard hold(vulkan_mutex());
    ASSERT_TRUE(create_vulkan_device());
    // The keys given here come back as the shader names in the trace text expected below.
    const ShaderRecord* vs =
        test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "4444444444444444");
    const ShaderRecord* fs =
        test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "5555555555555555");
    const DescriptorLayoutRecord* layout = get_pipeline_layout({vs, fs});
    ASSERT_NE(layout, nullptr);

    // The fixture state as the replay holds it: two attributes on two
    // streams, the third input left to binding 15.
    ReplayState s;
    // Each row is format, offset, stream: {46, 16, 1} is the input traced as 1:vk6d/s1+16.
    const uint32_t attributes[2][3] = {{46, 0, 0}, {46, 16, 1}};
    // The first number is the stride, matching the 16 and 32 byte rows that `draw` uploads.
    const uint32_t streams[2][2] = {{16, 0}, {32, 0}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    s.channel_mask[0] = 0xF;
    const PolygonRecord fill{0, 0, 2, 0};
    std::memcpy(s.polygon_state, &fill, sizeof fill);
    TargetSet targets{};
    targets.color_count = 1;
    TargetFormats formats{};
    // Has to equal the format of the image in `draw`, since dynamic rendering requires the
    // pipeline and the attachment to agree.
    formats.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    PipelineStateKey key;
    build_pipeline_state_key(key, vs, fs, 4, targets, formats, s, 1);

    // The producer packets of that state, and the definition they give.
    ProducerFixedState producer = initial_producer_fixed_state();
    VertexInputBlock block;
    // Vertex input and fixed state are both taken from the key, so the two routes cannot drift
    // apart through a second hand-written copy.
    vertex_input_from_key(block, key);
    producer.attributes = block.attributes;
    producer.streams = block.bindings;
    fill_fixed_function_state(producer.fixed, key);
    Cmd command{};
    command.a2 = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    command.a3 = cmd_tag("UVKPTOP1");
    NativePipelineDefinition definition;
    // Clears padding bytes as well as members, so the definition has the same bytes on each run.
    std::memset(&definition, 0, sizeof definition);
    assemble_native_definition(definition, vs, fs, command, producer, formats.color, 0, 1, 0, 1);
    verify_native_pipeline_definition(definition, key, *layout);

    ::testing::internal::CaptureStderr();
    // The capture surrounds this call alone, so the trace holds nothing from the compatibility
    // pipeline.
    const VkPipeline native = GetReplayPipelineHandle(definition, *layout);
    const std::string trace = ::testing::internal::GetCapturedStderr();
    // Run with NX_TRACE_PIPELINES too: the creation and the shader's inputs
    // as the definition feeds them.
    const std::string lines =
        "nvn/vk: new pipeline vs 4444444444444444 fs 5555555555555555\n"
        "nvn/vk: vs 4444444444444444 inputs (location:format/stream+offset) 0:vk6d/s0+0 "
        "1:vk6d/s1+16 2:vk0/s0+0\n";
    // Works with the switch on or off: the text has to be present exactly when tracing is enabled.
    // Input 2 has no attribute and traces as vk0/s0+0.
    EXPECT_EQ(trace.find(lines) != std::string::npos, trace_pipelines()) << trace;
    EXPECT_EQ(trace.find("new pipeline") != std::string::npos, trace_pipelines()) << trace;
    const VkPipeline compatibility = GetGraphicsPipeline(key, *layout);
    ASSERT_NE(native, VK_NULL_HANDLE);
    ASSERT_NE(compatibility, VK_NULL_HANDLE);
    // Equal handles would make the pixel comparison below test a pipeline against itself.
    EXPECT_NE(native, compatibility);
    const std::vector<uint32_t> a = draw(native);
    const std::vector<uint32_t> b = draw(compatibility);
    EXPECT_EQ(a, b);
    // A gradient, not a cleared target: red at the bottom left.
    EXPECT_NE(a[0], a[kSize - 1]);
    // Index 15 * 16 = 240 is the first pixel of the bottom row, and the low byte is its red
    // channel on a little-endian host.
    EXPECT_NE(a[(kSize - 1) * kSize] & 0xFF, 0u);
    // Taken after both draws, so it covers creation, recording and submission.
    const std::vector<std::string> errors = nx::test::take_validation_errors();
    // The message is evaluated only on failure, so `front()` is not called on an empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
}

} // namespace
} // namespace nx::nvn
