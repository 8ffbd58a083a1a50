// A frame recorded on the software driver through the function table by a
// thread that defers, with the validation layer on (its thread-safety checks
// among them): the barriers, a pass begun with vkCmdBeginRendering, dynamic
// viewport and scissor, a pipeline, 128 bytes of push constants, a
// descriptor set with a dynamic offset, a vertex buffer, two draws, a clear
// of nine rectangles (which does not fit its record and drains), the pass's
// end and a copy into a buffer. The layer is installed once per process, so
// the frame is a child run with the layer on and one with it off, and their
// readbacks must be the same picture.
#include "nx/core/host_thread_state.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/vkdefer/install.h"
#include "nx/vkdefer/layer.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tests/support/test_vulkan_device.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Width and height of the square target in pixels. A picture is 64 * 64 * 4 = 16384 bytes.
constexpr uint32_t kSize = 64;
constexpr VkFormat kFormat = VK_FORMAT_R8G8B8A8_UNORM;
// Where the uniform block lies in its buffer, and so the dynamic offset at bind time. Vulkan lets
// a device ask for an alignment of at most 256 for such offsets, so 256 fits any device.
constexpr VkDeviceSize kPlacementOffset = 256;

// The file is read as bytes and copied into a vector of words, because pCode must point to aligned
// 32-bit words. Bytes past the last whole word are dropped.
std::vector<uint32_t> shader_words(const char* name) {
    const std::string bytes =
        nx::test::read_file((nx::test::executable_folder() / "shader-fixtures" / name).wstring());
    std::vector<uint32_t> words(bytes.size() / 4);
    if (bytes != "<missing>") std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

// Failures are recorded without ending the test here, so the caller has to check the handle before
// it uses it.
VkShaderModule shader_module(VkDevice device, const char* name) {
    const std::vector<uint32_t> words = shader_words(name);
    EXPECT_FALSE(words.empty()) << name;
    VkShaderModuleCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    // Counted in bytes, although pCode points to words.
    info.codeSize = words.size() * 4;
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    EXPECT_EQ(::vkCreateShaderModule(device, &info, nullptr, &module), VK_SUCCESS) << name;
    return module;
}

// What the frame needs besides the command buffer.
struct Frame {
    // Plain handles that Frame does not free itself: destroy() does, since it needs the device.
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory image_memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    nx::test::TestVulkanDevice::HostBuffer vertices, placement, readback;
    VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    // Has no destroy call of its own; it goes when its pool is destroyed.
    VkDescriptorSet set = VK_NULL_HANDLE;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    VkShaderModule vert = VK_NULL_HANDLE, frag = VK_NULL_HANDLE;
    VkPipeline pipeline = VK_NULL_HANDLE;
};

// An ASSERT leaves only the function it stands in, so callers wrap this in ASSERT_NO_FATAL_FAILURE
// to stop as well. Nothing is flushed after the copy, so the buffer's memory has to be
// host-coherent.
void fill(VkDevice device, const nx::test::TestVulkanDevice::HostBuffer& buffer,
          VkDeviceSize offset, const void* data, size_t size) {
    void* mapped = nullptr;
    ASSERT_EQ(::vkMapMemory(device, buffer.memory, 0, VK_WHOLE_SIZE, 0, &mapped), VK_SUCCESS);
    std::memcpy(static_cast<char*>(mapped) + offset, data, size);
    ::vkUnmapMemory(device, buffer.memory);
}

void make_target(nx::test::TestVulkanDevice& vk, Frame& f) {
    VkImageCreateInfo image{};
    image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image.imageType = VK_IMAGE_TYPE_2D;
    image.format = kFormat;
    image.extent = {kSize, kSize, 1};
    image.mipLevels = 1;
    image.arrayLayers = 1;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    // Drawn to as an attachment and then read by the copy into the readback buffer, so both usages
    // must be named when the image is made.
    image.usage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    ASSERT_EQ(::vkCreateImage(vk.device, &image, nullptr, &f.image), VK_SUCCESS);
    VkMemoryRequirements needs;
    ::vkGetImageMemoryRequirements(vk.device, f.image, &needs);
    f.image_memory = vk.allocate(needs, 0);
    ASSERT_NE(f.image_memory, VK_NULL_HANDLE);
    // The memory has to be bound before a view of the image can be created.
    ASSERT_EQ(::vkBindImageMemory(vk.device, f.image, f.image_memory, 0), VK_SUCCESS);
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = f.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = kFormat;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    ASSERT_EQ(::vkCreateImageView(vk.device, &view, nullptr, &f.view), VK_SUCCESS);
    // Four bytes a pixel with no padding between rows, which matches the copy's tightly packed
    // layout and the sum in pixel_at.
    f.readback = vk.host_buffer(kSize * kSize * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    ASSERT_NE(f.readback.buffer, VK_NULL_HANDLE);
}

// Two quads a quarter off their places, which the uniform block's offset
// (read at the dynamic offset) puts back: the top-left and the bottom-right
// quarter of the target.
void make_inputs(nx::test::TestVulkanDevice& vk, Frame& f) {
    // Twelve corners of two floats, two triangles to a quad. The first quad spans -1.25 to -0.25
    // and lands on -1 to 0 once 0.25 is added; the second spans -0.25 to 0.75 and lands on 0 to 1.
    const float quads[] = {
        -1.25f, -1.25f, -0.25f, -1.25f, -0.25f, -0.25f, -1.25f, -1.25f,
        -0.25f, -0.25f, -1.25f, -0.25f, -0.25f, -0.25f, 0.75f,  -0.25f,
        0.75f,  0.75f,  -0.25f, -0.25f, 0.75f,  0.75f,  -0.25f, 0.75f,
    };
    f.vertices = vk.host_buffer(sizeof quads, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    ASSERT_NE(f.vertices.buffer, VK_NULL_HANDLE);
    ASSERT_NO_FATAL_FAILURE(fill(vk.device, f.vertices, 0, quads, sizeof quads));
    const float offset[4] = {0.25f, 0.25f, 0, 0};
    // Two slots of 256 bytes, with the offset written into the second one. If the dynamic offset
    // were lost on the way, the shader would read the first slot, which nobody fills, and not the
    // intended placement.
    f.placement = vk.host_buffer(2 * kPlacementOffset, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT);
    ASSERT_NE(f.placement.buffer, VK_NULL_HANDLE);
    ASSERT_NO_FATAL_FAILURE(fill(vk.device, f.placement, kPlacementOffset, offset, sizeof offset));

    VkDescriptorSetLayoutBinding binding{};
    binding.binding = 0;
    // The dynamic kind takes part of its address at bind time, so the frame also tests that the
    // offset array passed with the set arrives.
    binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    binding.descriptorCount = 1;
    binding.stageFlags = VK_SHADER_STAGE_VERTEX_BIT;
    VkDescriptorSetLayoutCreateInfo set_layout{};
    set_layout.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    set_layout.bindingCount = 1;
    set_layout.pBindings = &binding;
    ASSERT_EQ(::vkCreateDescriptorSetLayout(vk.device, &set_layout, nullptr, &f.set_layout),
              VK_SUCCESS);
    // Room for exactly the one set with its one descriptor.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1};
    VkDescriptorPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pool.maxSets = 1;
    pool.poolSizeCount = 1;
    pool.pPoolSizes = &size;
    ASSERT_EQ(::vkCreateDescriptorPool(vk.device, &pool, nullptr, &f.pool), VK_SUCCESS);
    VkDescriptorSetAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    allocate.descriptorPool = f.pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &f.set_layout;
    ASSERT_EQ(::vkAllocateDescriptorSets(vk.device, &allocate, &f.set), VK_SUCCESS);
    // The base offset is 0 and the range is the 16 bytes of the block. The dynamic offset is added
    // when the set is bound, so the shader reads bytes 256 to 271 of the 512.
    const VkDescriptorBufferInfo buffer{f.placement.buffer, 0, 16};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = f.set;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
    write.pBufferInfo = &buffer;
    ::vkUpdateDescriptorSets(vk.device, 1, &write, 0, nullptr);
}

void make_pipeline(nx::test::TestVulkanDevice& vk, Frame& f) {
    // 128 bytes is the least that Vulkan requires a device to offer for push constants. The stage
    // must match the one given to vkCmdPushConstants.
    const VkPushConstantRange push{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 128};
    VkPipelineLayoutCreateInfo layout{};
    layout.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    layout.setLayoutCount = 1;
    layout.pSetLayouts = &f.set_layout;
    layout.pushConstantRangeCount = 1;
    layout.pPushConstantRanges = &push;
    ASSERT_EQ(::vkCreatePipelineLayout(vk.device, &layout, nullptr, &f.layout), VK_SUCCESS);
    f.vert = shader_module(vk.device, "vkdefer_frame_vert.spv");
    f.frag = shader_module(vk.device, "vkdefer_frame_frag.spv");
    // Stops here if either module failed, before a null handle gets into the pipeline.
    ASSERT_TRUE(f.vert && f.frag);

    VkPipelineShaderStageCreateInfo stages[2]{};
    for (VkPipelineShaderStageCreateInfo& s : stages) {
        s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        s.pName = "main";
    }
    stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
    stages[0].module = f.vert;
    stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
    stages[1].module = f.frag;
    // One vertex is two 32-bit floats, hence the stride of 8.
    const VkVertexInputBindingDescription binding{0, 8, VK_VERTEX_INPUT_RATE_VERTEX};
    const VkVertexInputAttributeDescription attribute{0, 0, VK_FORMAT_R32G32_SFLOAT, 0};
    VkPipelineVertexInputStateCreateInfo input{};
    input.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    input.vertexBindingDescriptionCount = 1;
    input.pVertexBindingDescriptions = &binding;
    input.vertexAttributeDescriptionCount = 1;
    input.pVertexAttributeDescriptions = &attribute;
    VkPipelineInputAssemblyStateCreateInfo assembly{};
    assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo viewport{};
    viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    // The counts are still required although the viewport and scissor are dynamic; their pointers
    // stay null because the values come from the command buffer.
    viewport.viewportCount = 1;
    viewport.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // Without culling, the winding of the triangles does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState blend_attachment{};
    // A mask left at zero would write no colour at all. Blending stays off, so a quad replaces
    // what lies below it.
    blend_attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT |
                                      VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blend{};
    blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blend.attachmentCount = 1;
    blend.pAttachments = &blend_attachment;
    const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo dynamic{};
    dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    dynamic.dynamicStateCount = 2;
    dynamic.pDynamicStates = dynamic_states;
    // Takes the place of a render pass object, whose handle stays null in the create info. The
    // format must agree with the view that vkCmdBeginRendering is given.
    VkPipelineRenderingCreateInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachmentFormats = &kFormat;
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
    info.layout = f.layout;
    ASSERT_EQ(
        ::vkCreateGraphicsPipelines(vk.device, VK_NULL_HANDLE, 1, &info, nullptr, &f.pipeline),
        VK_SUCCESS);
}

VkImageMemoryBarrier image_barrier(VkImage image, VkAccessFlags from, VkAccessFlags to,
                                   VkImageLayout old_layout, VkImageLayout new_layout) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = from;
    b.dstAccessMask = to;
    b.oldLayout = old_layout;
    b.newLayout = new_layout;
    // Both families are set to ignored, which means no transfer of queue ownership; zero would
    // name family 0 instead.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    return b;
}

// The nine squares of the clear run down the diagonal, through both quads.
constexpr uint32_t kSquares = 9;
// Each square is 4 by 4 pixels and starts 7 further along than the one before. Square 0 covers 2
// to 5 on both axes, square 3 covers 23 to 26 and square 8 covers 58 to 61, so the last one still
// fits in the 64 pixels.
VkClearRect square(uint32_t k) {
    return {{{static_cast<int32_t>(2 + 7 * k), static_cast<int32_t>(2 + 7 * k)}, {4, 4}}, 0, 1};
}

// The frame, every command through the table's slots on this thread.
void record(const Frame& f, VkCommandBuffer cb) {
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ASSERT_EQ(::vkBeginCommandBuffer(cb, &begin), VK_SUCCESS);
    // An old layout of undefined lets the driver drop the image's contents, which is fine because
    // the pass begins with a clear.
    const VkImageMemoryBarrier to_attachment =
        image_barrier(f.image, 0, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                      VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr,
                           1, &to_attachment);

    VkRenderingAttachmentInfo colour{};
    colour.sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    colour.imageView = f.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    // In an 8-bit channel 0.6 becomes 153, the blue that the parent looks for outside the quads.
    colour.clearValue.color = {{0.0f, 0.0f, 0.6f, 1.0f}};
    VkRenderingInfo rendering{};
    rendering.sType = VK_STRUCTURE_TYPE_RENDERING_INFO;
    rendering.renderArea = {{0, 0}, {kSize, kSize}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    ::vkCmdBeginRendering(cb, &rendering);

    // The pipeline declares both of these as dynamic, so they have to be set before the first
    // draw.
    const VkViewport viewport{0, 0, kSize, kSize, 0, 1};
    const VkRect2D scissor{{0, 0}, {kSize, kSize}};
    ::vkCmdSetViewport(cb, 0, 1, &viewport);
    ::vkCmdSetScissor(cb, 0, 1, &scissor);
    ::vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.pipeline);
    // Each quad's colour is the sum of four quarters spread over the whole
    // 128 bytes: a quarter lost anywhere shows in the picture.
    float colours[8][4] = {};
    // Even rows belong to quad 0 and odd rows to quad 1, four rows for each. Four times 0.25 makes
    // a full 255; with one row lost the sum is 0.75 and the channel would read about 191.
    for (int i = 0; i < 8; i += 2) {
        colours[i][0] = colours[i][3] = 0.25f;                             // red, quad 0
        colours[i + 1][1] = colours[i + 1][2] = colours[i + 1][3] = 0.25f; // cyan, quad 1
    }
    static_assert(sizeof colours == 128);
    ::vkCmdPushConstants(cb, f.layout, VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof colours, colours);
    const uint32_t dynamic_offset = kPlacementOffset;
    ::vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, f.layout, 0, 1, &f.set, 1,
                              &dynamic_offset);
    // Both draws use this one binding: the first takes vertices 0 to 5, and the second starts at
    // vertex 6 and instance 1.
    const VkDeviceSize vertex_offset = 0;
    ::vkCmdBindVertexBuffers(cb, 0, 1, &f.vertices.buffer, &vertex_offset);
    ::vkCmdDraw(cb, 6, 1, 0, 0);
    ::vkCmdDraw(cb, 6, 1, 6, 1);

    VkClearAttachment yellow{};
    yellow.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    yellow.colorAttachment = 0;
    yellow.clearValue.color = {{1.0f, 1.0f, 0.0f, 1.0f}};
    // The squares are drawn over the quads inside the pass, so the clear must keep its place after
    // the two draws and before the end of the pass. Run too early, the quads would cover it.
    std::array<VkClearRect, kSquares> rects;
    for (uint32_t k = 0; k < kSquares; ++k) rects[k] = square(k);
    ::vkCmdClearAttachments(cb, 1, &yellow, kSquares, rects.data());
    ::vkCmdEndRendering(cb);

    // Recorded after the pass has ended. It makes the colour writes visible to the copy and moves
    // the image into the layout that the copy names.
    const VkImageMemoryBarrier to_transfer = image_barrier(
        f.image, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT,
        VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 1,
                           &to_transfer);
    // Row length and image height stay zero, which means tightly packed: a row takes 64 * 4 = 256
    // bytes in the buffer.
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {kSize, kSize, 1};
    ::vkCmdCopyImageToBuffer(cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.readback.buffer,
                             1, &copy);
    ASSERT_EQ(::vkEndCommandBuffer(cb), VK_SUCCESS);
}

// To be called once the fence has signalled, since the GPU must be done with these objects. What
// uses an object goes before the object itself: the pipeline before its layout, the view before
// the image, the image before its memory.
void destroy(nx::test::TestVulkanDevice& vk, Frame& f) {
    ::vkDestroyPipeline(vk.device, f.pipeline, nullptr);
    ::vkDestroyShaderModule(vk.device, f.vert, nullptr);
    ::vkDestroyShaderModule(vk.device, f.frag, nullptr);
    ::vkDestroyPipelineLayout(vk.device, f.layout, nullptr);
    ::vkDestroyDescriptorPool(vk.device, f.pool, nullptr);
    ::vkDestroyDescriptorSetLayout(vk.device, f.set_layout, nullptr);
    ::vkDestroyImageView(vk.device, f.view, nullptr);
    ::vkDestroyImage(vk.device, f.image, nullptr);
    ::vkFreeMemory(vk.device, f.image_memory, nullptr);
    vk.destroy(f.vertices);
    vk.destroy(f.placement);
    vk.destroy(f.readback);
}

struct Counters {
    uint64_t deferred = 0, drains = 0, fallbacks = 0;
};
// Running totals for the process; the child takes them before and after the recording and compares
// the differences.
Counters counters() {
    Counters c;
    nx::vkdefer::read_counters(&c.deferred, &c.drains, &c.fallbacks);
    return c;
}

// The child: the frame on this thread, which the first submit makes the
// deferring one unless the layer is off; the readback goes to the file the
// parent names once everything has been checked.
TEST(DeferredFrameOnLavapipe, DISABLED_Child_Frame) {
    const bool layer_on = std::string(std::getenv("NX_TEST_EXPECT_LAYER")) == "1";
    const char* out = std::getenv("NX_TEST_READBACK");
    ASSERT_NE(out, nullptr);
    nx::test::TestVulkanDevice vk;
    ASSERT_NO_FATAL_FAILURE(vk.create_with_dynamic_rendering("vorelin deferral test"));
    // Puts the driver's own entries into the table, so the setup below runs without wrappers.
    nx::nvn::resolve_vulkan_functions(vk.get_instance_proc, vk.instance);
    ASSERT_NE(::vkCmdBeginRendering, nullptr);
    // Saved before the installation, so that the slot can be compared with the driver's entry
    // afterwards.
    const PFN_vkCmdDraw driver_draw = ::vkCmdDraw;

    Frame f;
    ASSERT_NO_FATAL_FAILURE(make_target(vk, f));
    ASSERT_NO_FATAL_FAILURE(make_inputs(vk, f));
    ASSERT_NO_FATAL_FAILURE(make_pipeline(vk, f));
    const nx::test::TestVulkanDevice::Commands commands = vk.commands();
    ASSERT_NE(commands.buffer, VK_NULL_HANDLE);

    nx::nvn::set_vulkan_slot_refill(nx::vkdefer::refill_behind_wrapper);
    // Stands for the first submit although nothing has been sent to the queue. It installs the
    // layer, if that is on, and makes this thread the deferring one, so it has to come before
    // record().
    nx::vkdefer::on_submit();
    ASSERT_EQ(nx::vkdefer::deferral_ring() != nullptr, layer_on);
    ASSERT_EQ(nx::host_thread_state().vk_deferring != 0, layer_on);
    EXPECT_EQ(::vkCmdDraw != driver_draw, layer_on) << "the slot holds the wrapper";

    // Taken after the installation and right before the recording, so the differences cover the
    // frame's commands and nothing else.
    const Counters before = counters();
    ASSERT_NO_FATAL_FAILURE(record(f, commands.buffer));
    const Counters recorded = counters();
    if (layer_on) {
        // Both barriers, the pass's begin and end, viewport, scissor,
        // pipeline, push constants, the set, the vertex buffer and two draws.
        EXPECT_EQ(recorded.deferred - before.deferred, 12u);
        // Nine rectangles do not fit the clear's record.
        EXPECT_EQ(recorded.fallbacks - before.fallbacks, 1u);
        EXPECT_FALSE(nx::vkdefer::deferral_ring()->pending()) << "ended, so drained";
    }
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &commands.buffer;
    ASSERT_EQ(::vkQueueSubmit(vk.queue, 1, &submit, commands.fence), VK_SUCCESS);
    // Waits at most 30 seconds, given in nanoseconds, so a hang becomes a failed test.
    ASSERT_EQ(::vkWaitForFences(vk.device, 1, &commands.fence, VK_TRUE, 30'000'000'000ull),
              VK_SUCCESS);

    void* mapped = nullptr;
    ASSERT_EQ(::vkMapMemory(vk.device, f.readback.memory, 0, VK_WHOLE_SIZE, 0, &mapped),
              VK_SUCCESS);
    // Built with an explicit length because the pixels contain zero bytes, which would end a C
    // string early. Copied before the unmap makes the pointer invalid.
    const std::string picture(static_cast<const char*>(mapped), kSize * kSize * 4);
    ::vkUnmapMemory(vk.device, f.readback.memory);

    // The fence has signalled by now, so the command buffer and the objects it refers to are no
    // longer in use.
    vk.destroy(commands);
    destroy(vk, f);
    {
        std::lock_guard lock(vk.mutex);
        for (const std::string& warning : vk.warning_messages)
            ADD_FAILURE() << "validation warning: " << warning;
    }
    vk.destroy(); // each validation error a failure
    // Read after the device is gone, so errors reported during the teardown are caught too.
    for (const std::string& error : nx::test::take_validation_errors())
        ADD_FAILURE() << "validation log: " << error;
    // Last, and only from a clean run: a child that Wine loses to a crash on
    // its Unix side can still end with status 0, but it leaves no picture.
    if (!::testing::Test::HasFailure())
        nx::test::write_file(nx::test::environment_variable(L"NX_TEST_READBACK"), picture);
}

struct Pixel {
    // The order of the bytes in kFormat, so a pixel can be copied straight out of the picture.
    uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// The offset is four bytes for each pixel before this one: (40, 10) lies at 4 * (10 * 64 + 40) =
// 2720. Nothing checks the bounds here, so the caller has to check the picture's size first.
Pixel pixel_at(const std::string& picture, uint32_t x, uint32_t y) {
    Pixel p;
    std::memcpy(&p, picture.data() + 4 * (y * kSize + x), sizeof p);
    return p;
}

// Runs the child with the layer on or off and returns the picture it wrote. A child that failed
// writes none, and what read_file gives then does not pass the size check in the caller.
std::string frame_with(nx::test::ScratchFolder& folder, bool layer_on) {
    // Separate names, so one run's picture cannot be taken for the other's.
    const std::wstring file = folder.file(layer_on ? L"on.rgba" : L"off.rgba");
    nx::test::ChildOptions options;
    options.environment = {{L"NX_TEST_READBACK", file},
                           {L"NX_TEST_EXPECT_LAYER", layer_on ? L"1" : L"0"},
                           {L"VORELIN_PARALLEL86", layer_on ? L"" : L"0"}};
    // Each child begins the layer's log anew and reads its own.
    nx::test::remove_validation_log();
    const nx::test::ChildResult run =
        nx::test::run_this_test(L"DeferredFrameOnLavapipe.DISABLED_Child_Frame", options);
    EXPECT_EQ(run.exit_code, 0u) << (layer_on ? "layer on" : "layer off");
    return nx::test::read_file(file);
}

TEST(DeferredFrameOnLavapipe, ReadbackIsTheSameWithTheLayerOnAndOff) {
    // Without the log, errors from the validation layer could go unseen and the test would pass on
    // the picture alone.
    ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
    nx::test::ScratchFolder folder(L"vkdefer-frame");
    const std::string off = frame_with(folder, false);
    const std::string on = frame_with(folder, true);
    // Checked before the comparison, because two children that both failed would otherwise give
    // equal results.
    ASSERT_EQ(off.size(), kSize * kSize * 4u);
    ASSERT_EQ(on.size(), off.size());
    // Compared as a bool, so that a mismatch does not print 16 KB of binary.
    EXPECT_TRUE(on == off) << "the deferred frame differs from the direct one";

    // And it is the frame asked for, so that two equal wrong pictures fail.
    const Pixel blue{0, 0, 153, 255}, red{255, 0, 0, 255}, cyan{0, 255, 255, 255},
        yellow{255, 255, 0, 255};
    struct Probe {
        uint32_t x, y;
        Pixel expected;
    };
    // Two points outside both quads, two in each quad away from the diagonal, and one in each of
    // the squares 0, 3 and 8. Point (24, 24), for instance, is in square 3, which covers 23 to 26
    // and lies over the red quad.
    const Probe probes[] = {
        {40, 10, blue}, {10, 50, blue}, {10, 20, red},    {20, 10, red},    {50, 40, cyan},
        {40, 50, cyan}, {3, 3, yellow}, {24, 24, yellow}, {59, 59, yellow},
    };
    for (const Probe& p : probes) {
        // Probing one picture is enough, since the other has just been compared with it byte by
        // byte.
        const Pixel seen = pixel_at(on, p.x, p.y);
        EXPECT_TRUE(seen == p.expected) << "at " << p.x << "," << p.y << ": " << int(seen.r) << " "
                                        << int(seen.g) << " " << int(seen.b) << " " << int(seen.a);
    }
}

} // namespace
