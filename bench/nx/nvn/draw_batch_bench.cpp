// Block-draw batching: a frame of 10,000 block draws of one small mesh, each
// with its own transform, recorded with batching on and with it off (the
// same program state, the switch read again), and the same frames recorded
// and executed on the software driver. The draws stand in for the draw path
// as its tests do: the batching step, then for a draw that does not join its
// descriptor set, uniform upload, binds and vkCmdDrawIndexed, then the
// template capture. Figures are draws per second, batching on first.
#include "bench/bench_clock.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/batch_candidates.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/native_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/pipeline_templates.h"
#include "nx/nvn/shader/producer_checks.h"
#include "nx/nvn/shader/template_switches.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

constexpr uint32_t kDraws = 10000, kWidth = 200, kHeight = 200, kColumns = 100;
constexpr uint64_t kMatrices = 0x10000, kVertices = 0x1000, kIndices = 0x2000;
constexpr int kRounds = 5;
alignas(4096) uint8_t g_memory[0x10000 + 64 * kDraws];

bool g_pass_open = false;
uint64_t g_pass_serial = 0;
VkDescriptorSet g_last_set = VK_NULL_HANDLE;

std::vector<uint32_t> read_words(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    return words;
}

ShaderRecord make_record(const char* key, ShaderStage stage, const std::string& path) {
    ShaderRecord r;
    r.key = key;
    r.stage = stage;
    r.words = read_words(path);
    std::string error;
    if (r.words.empty() || !ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error)) {
        std::fprintf(stderr, "draw batch bench: cannot read %s\n", path.c_str());
        std::exit(1);
    }
    r.complete = true;
    return r;
}

struct Image {
    VkImage image = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
};

Image make_image(VkFormat format, VkImageUsageFlags usage, VkImageAspectFlags aspect) {
    Image i;
    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kWidth, kHeight, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.usage = usage;
    vkCreateImage(vk_device(), &info, nullptr, &i.image);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk_device(), i.image, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    vkAllocateMemory(vk_device(), &allocate, nullptr, &i.memory);
    vkBindImageMemory(vk_device(), i.image, i.memory, 0);
    auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = i.image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCreateImageView(vk_device(), &view, nullptr, &i.view);
    return i;
}

void layout_barrier(VkCommandBuffer cb, VkImage image, VkImageAspectFlags aspect, VkImageLayout to,
                    VkAccessFlags access, VkPipelineStageFlags stage) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.dstAccessMask = access;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, stage, 0, 0, nullptr, 0, nullptr, 1,
                         &b);
}

struct HostBuffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    void* mapped = nullptr;
};

HostBuffer host_buffer(VkDeviceSize size, VkBufferUsageFlags usage) {
    HostBuffer b;
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = usage;
    vkCreateBuffer(vk_device(), &info, nullptr, &b.buffer);
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(vk_device(), b.buffer, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory memory;
    vkAllocateMemory(vk_device(), &allocate, nullptr, &memory);
    vkBindBufferMemory(vk_device(), b.buffer, memory, 0);
    vkMapMemory(vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &b.mapped);
    return b;
}

struct Scene {
    uint64_t gpu = 0;
    ShaderRecord vs, fs;
    ShaderStageList stages;
    const DescriptorLayoutRecord* layout = nullptr;
    Cmd command{};
    TargetSet targets{};
    TargetFormats formats{};
    TemplateVertexStreams streams{};
    DrawPipelineRequest request{};
    VkPipeline pipeline = VK_NULL_HANDLE;
    HostBuffer vertices, indices;
    VkDescriptorPool draw_pool = VK_NULL_HANDLE;
    Image colour, depth;
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
};

void block_draw(Scene& s, uint32_t k) {
    uint8_t* matrix_bytes = g_memory + kMatrices + 64 * k;
    replay_state().uniform[0][0] = {s.gpu + kMatrices + 64 * k, 64};
    TemplateDraw d;
    d.command_buffer = s.cb;
    d.targets = &s.targets;
    d.primitive = 4;
    d.indexed = true;
    d.draw = &s.command;
    d.stages = &s.stages;
    d.vertex = &s.vs;
    d.fragment = &s.fs;
    d.layout = s.layout;
    d.pipeline = s.pipeline;
    d.streams = &s.streams;
    d.index = {s.indices.buffer, 0, VK_INDEX_TYPE_UINT16};
    const BatchStep step = batch_block_draw(d);
    if (step == BatchStep::batched) return;
    auto allocate =
        vk_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
    allocate.descriptorPool = s.draw_pool;
    allocate.descriptorSetCount = 1;
    allocate.pSetLayouts = &s.layout->set_layouts[0];
    VkDescriptorSet set = VK_NULL_HANDLE;
    vkAllocateDescriptorSets(vk_device(), &allocate, &set);
    const UploadAllocation matrix = upload_data(matrix_bytes, 64, 256);
    VkDescriptorBufferInfo info{matrix.buffer, matrix.offset, 64};
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.dstBinding = 4;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(vk_device(), 1, &write, 0, nullptr);
    g_last_set = set;
    vkCmdBindPipeline(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.pipeline);
    vkCmdBindDescriptorSets(s.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, s.layout->layout, 0, 1, &set, 0,
                            nullptr);
    const VkDeviceSize zero_offset = 0;
    vkCmdBindVertexBuffers(s.cb, 0, 1, &s.vertices.buffer, &zero_offset);
    const MaterialBufferBinding zeros = default_uniform_block64();
    vkCmdBindVertexBuffers(s.cb, 15, 1, &zeros.buffer, &zeros.offset);
    vkCmdBindIndexBuffer(s.cb, s.indices.buffer, 0, VK_INDEX_TYPE_UINT16);
    RasterState raster;
    raster_state_for_draw(raster, replay_state(), kWidth, kHeight);
    const VkViewport viewport{raster.viewport[0], raster.viewport[1],    raster.viewport[2],
                              raster.viewport[3], raster.depth_range[0], raster.depth_range[1]};
    const VkRect2D scissor{{raster.scissor[0], raster.scissor[1]},
                           {uint32_t(raster.scissor[2]), uint32_t(raster.scissor[3])}};
    vkCmdSetViewport(s.cb, 0, 1, &viewport);
    vkCmdSetScissor(s.cb, 0, 1, &scissor);
    vkCmdSetBlendConstants(s.cb, raster.blend_constants);
    set_dynamic_depth_stencil(s.cb, raster.record);
    vkCmdDrawIndexed(s.cb, 6, 1, 0, 0, 0);
    if (step == BatchStep::candidate) {
        capture_template(d);
        prepare_template_instancing(d, s.request);
    }
}

// One frame; returns the recording time and, with `execute`, the time up to
// the end of its execution (ns).
void frame(Scene& s, bool execute, double& recorded_ns, double& total_ns) {
    const VkDevice device = vk_device();
    reset_upload_bump();
    reset_context_descriptor_pool();
    vkResetDescriptorPool(device, s.draw_pool, 0);
    vkResetCommandPool(device, s.command_pool, 0);
    forget_upload_reuse();
    const double start = now_ns();
    batching_at_submit_start();
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    vkBeginCommandBuffer(s.cb, &begin);
    layout_barrier(s.cb, s.colour.image, VK_IMAGE_ASPECT_COLOR_BIT,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT);
    layout_barrier(s.cb, s.depth.image, VK_IMAGE_ASPECT_DEPTH_BIT,
                   VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL,
                   VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT,
                   VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT);
    auto colour = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    colour.imageView = s.colour.view;
    colour.imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    colour.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    colour.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    auto depth = colour;
    depth.imageView = s.depth.view;
    depth.imageLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    depth.clearValue.depthStencil = {1.0f, 0};
    auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    rendering.renderArea = {{0, 0}, {kWidth, kHeight}};
    rendering.layerCount = 1;
    rendering.colorAttachmentCount = 1;
    rendering.pColorAttachments = &colour;
    rendering.pDepthAttachment = &depth;
    vkCmdBeginRendering(s.cb, &rendering);
    ++g_pass_serial;
    g_pass_open = true;
    for (uint32_t k = 0; k < kDraws; ++k) block_draw(s, k);
    flush_draw_batches(s.cb);
    g_pass_open = false;
    vkCmdEndRendering(s.cb);
    vkEndCommandBuffer(s.cb);
    recorded_ns = now_ns() - start;
    total_ns = recorded_ns;
    if (!execute) return;
    auto submit = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &s.cb;
    queue_submit(vk_queue(), 1, &submit, VK_NULL_HANDLE);
    queue_wait_idle(vk_queue());
    total_ns = now_ns() - start;
}

void set_batching(bool on) {
    SetEnvironmentVariableA("VORELIN_PARALLEL91", on ? nullptr : "0");
    testing::reread_template_switches();
}

struct Figures {
    double recorded, executed; // best ns per frame
};

Figures measure(Scene& s, bool batching) {
    set_batching(batching);
    Figures f{1e30, 1e30};
    for (int round = 0; round < kRounds; ++round) {
        double recorded, total;
        frame(s, false, recorded, total);
        f.recorded = std::min(f.recorded, recorded);
        frame(s, true, recorded, total);
        f.executed = std::min(f.executed, total);
    }
    return f;
}

} // namespace

int main() {
    SetEnvironmentVariableA("VORELIN_VULKAN_TEMPLATE_ADMISSION", "1");
    set_window_handle_source(nullptr);
    std::lock_guard hold(vulkan_mutex());
    if (!create_vulkan_device()) {
        std::fprintf(stderr, "draw batch bench: no Vulkan device\n");
        return 1;
    }
    static Scene s;
    MemoryPool* pool = initialize_object<MemoryPool>(0x7600000000);
    pool->memory = reinterpret_cast<uintptr_t>(g_memory);
    pool->size = sizeof g_memory;
    pool->gpu_address = allocate_gpu_range(sizeof g_memory);
    register_pool_gpu_range(pool);
    s.gpu = pool->gpu_address;

    s.vs = make_record("feedfacecafe0b02", ShaderStage::vertex,
                       "shader-fixtures/template_block_vert.spv");
    s.fs = make_record("00000000000000f7", ShaderStage::fragment,
                       "shader-fixtures/template_solid_frag.spv");
    testing::add_batch_candidate(s.vs.key, s.vs.words);
    s.stages = {&s.vs, &s.fs};
    s.layout = get_pipeline_layout(s.stages);

    TemplateHooks hooks{};
    hooks.descriptor_snapshot = [](std::vector<CompactDescriptorValue>& values,
                                   VkDescriptorSet(&sets)[kLayoutSets]) {
        values.clear();
        for (auto& set : sets) set = VK_NULL_HANDLE;
        sets[0] = g_last_set;
        return false;
    };
    hooks.pass_open = [] { return g_pass_open; };
    hooks.pass_serial = [] { return g_pass_serial; };
    hooks.pass_extent = [] { return VkExtent2D{kWidth, kHeight}; };
    set_template_hooks(hooks);

    const float corners[4][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
    const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(g_memory + kVertices, corners, sizeof corners);
    std::memcpy(g_memory + kIndices, indices, sizeof indices);
    s.vertices = host_buffer(256, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
    s.indices = host_buffer(256, VK_BUFFER_USAGE_INDEX_BUFFER_BIT);
    std::memcpy(s.vertices.mapped, corners, sizeof corners);
    std::memcpy(s.indices.mapped, indices, sizeof indices);
    for (uint32_t k = 0; k < kDraws; ++k) {
        float* m = reinterpret_cast<float*>(g_memory + kMatrices + 64 * k);
        std::memset(m, 0, 64);
        m[0] = 4.0f / kWidth;
        m[3] = -1.0f + float(k % kColumns) * 2.0f / kWidth;
        m[5] = 4.0f / kHeight;
        m[7] = -1.0f + float(k / kColumns) * 2.0f / kHeight;
        m[11] = 0.9f - float(k) * 0.00005f;
        m[15] = 1.0f;
    }

    ReplayState& state = replay_state();
    state.graphics_stages = s.stages;
    const uint32_t attribute[3] = {46, 0, 0};
    const uint32_t stream[2] = {16, 0};
    state.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attribute),
                                   reinterpret_cast<const uint8_t*>(attribute) + sizeof attribute);
    state.vertex_streams.assign(reinterpret_cast<const uint8_t*>(stream),
                                reinterpret_cast<const uint8_t*>(stream) + sizeof stream);
    state.vertex_buffers[0] = {s.gpu + kVertices, sizeof corners};
    state.channel_mask[0] = 0xF;
    const PolygonRecord fill{0, 0, 2, 0};
    std::memcpy(state.polygon_state, &fill, sizeof fill);
    DepthStencilRecord ds{};
    ds.depth_test = 1;
    ds.depth_write = 1;
    ds.depth_func = 2;
    std::memcpy(state.depth_stencil, &ds, 32);

    s.command = indexed_draw_command(4, 1, 6, s.gpu + kIndices, 0, 0, 1);
    s.targets.color_count = 1;
    s.targets.color[0] = 0xC0;
    s.targets.depth = 0xD0;
    s.formats.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    s.formats.depth = VK_FORMAT_D32_SFLOAT;
    s.streams.used_mask = 1;
    s.streams.buffers[0] = s.vertices.buffer;
    s.request = DrawPipelineRequest{&s.vs,      &s.fs,           &s.command, 4,       &s.targets,
                                    &s.formats, &replay_state(), 1,          s.layout};
    PipelineStateKey key;
    build_pipeline_state_key(key, &s.vs, &s.fs, 4, s.targets, s.formats, state, 1);
    s.pipeline = GetGraphicsPipeline(key, *s.layout);
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, kDraws + 16};
    auto pool_info =
        vk_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
    pool_info.maxSets = kDraws + 16;
    pool_info.poolSizeCount = 1;
    pool_info.pPoolSizes = &size;
    vkCreateDescriptorPool(vk_device(), &pool_info, nullptr, &s.draw_pool);
    s.colour = make_image(VK_FORMAT_R8G8B8A8_UNORM, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                          VK_IMAGE_ASPECT_COLOR_BIT);
    s.depth = make_image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                         VK_IMAGE_ASPECT_DEPTH_BIT);
    auto command_pool =
        vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    command_pool.queueFamilyIndex = vk_queue_family();
    vkCreateCommandPool(vk_device(), &command_pool, nullptr, &s.command_pool);
    auto allocate =
        vk_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = s.command_pool;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    vkAllocateCommandBuffers(vk_device(), &allocate, &s.cb);
    if (!s.layout || !s.pipeline || !s.draw_pool || !s.cb) {
        std::fprintf(stderr, "draw batch bench: setting up the scene failed\n");
        return 1;
    }

    const Figures on = measure(s, true);
    const uint64_t batched = batch_counters().block_draws_batched;
    const Figures off = measure(s, false);
    set_batching(true);
    const double per_second = 1e9 * kDraws;
    std::printf("block draws recorded: %.2fx with batching (%.0f vs %.0f draws/s; %llu batched)\n",
                off.recorded / on.recorded, per_second / on.recorded, per_second / off.recorded,
                static_cast<unsigned long long>(batched));
    std::printf("block draws recorded and executed on lavapipe: %.2fx with batching (%.0f vs %.0f "
                "draws/s)\n",
                off.executed / on.executed, per_second / on.executed, per_second / off.executed);
    return 0;
}
