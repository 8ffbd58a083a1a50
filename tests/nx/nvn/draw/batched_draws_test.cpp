// Block-draw batching through the real draw replay, with the program's
// renderer wiring, on lavapipe: 2,100 block draws of the test's candidate
// shader with distinct transforms in one pass become one captured draw and
// instanced draws of 1,024, 1,024 and 50 (the last at the pass's end), with
// the same pixels as the frame drawn with batching off, and the next submit
// start finds nothing left over; a dispatch sends the pending batch out
// before it. A candidate whose textures need an upload or a layout change is
// not captured, and a template takes the draw's attachment formats and the
// vertex streams its geometry step filled. Validation errors fail the tests.
#include "guest/guest_driver.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/pipeline_templates.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/block_draws.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

constexpr uint32_t kSize = 100, kColumns = 50;
constexpr uint64_t kPoolObject = 0x7320000000;
constexpr uint64_t kColour = 0x7320200000;
constexpr uint64_t kDepth = 0x7320400000;
constexpr uint64_t kTexturePool = 0x7320600000;
constexpr uint64_t kSampled = 0x7320800000; // + 0x100000 a texture
constexpr uint32_t kSampledId = 20;         // + 1 a texture
constexpr uint32_t kRgba32f = 46, kRgba8 = 37, kD32f = 51;
constexpr uint64_t kVertices = 0, kIndices = 0x100, kMatrices = 0x1000;

alignas(4096) uint8_t g_memory[1 << 18];
std::vector<uint8_t> g_colour_texels(kSize* kSize * 4);
std::vector<uint8_t> g_depth_texels(kSize* kSize * 4);
uint64_t g_gpu = 0;
std::vector<uint32_t> g_instance_counts; // of every vkCmdDrawIndexed
PFN_vkCmdDrawIndexed real_draw_indexed;
PFN_vkCreateGraphicsPipelines real_create_pipelines;

// The attachment formats every graphics pipeline was made for: colours, then
// depth and stencil.
std::map<VkPipeline, std::vector<VkFormat>>& pipeline_formats() {
    static std::map<VkPipeline, std::vector<VkFormat>> formats;
    return formats;
}

VKAPI_ATTR VkResult VKAPI_CALL record_pipeline_formats(VkDevice device, VkPipelineCache cache,
                                                       uint32_t count,
                                                       const VkGraphicsPipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks* allocator,
                                                       VkPipeline* pipelines) {
    const VkResult result =
        real_create_pipelines(device, cache, count, infos, allocator, pipelines);
    if (result != VK_SUCCESS) return result;
    for (uint32_t k = 0; k < count; ++k) {
        std::vector<VkFormat> formats;
        for (auto* p = static_cast<const VkBaseInStructure*>(infos[k].pNext); p; p = p->pNext) {
            if (p->sType != VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) continue;
            const auto* r = reinterpret_cast<const VkPipelineRenderingCreateInfo*>(p);
            formats.assign(r->pColorAttachmentFormats,
                           r->pColorAttachmentFormats + r->colorAttachmentCount);
            formats.push_back(r->depthAttachmentFormat);
            formats.push_back(r->stencilAttachmentFormat);
        }
        pipeline_formats()[pipelines[k]] = formats;
    }
    return result;
}

VKAPI_ATTR void VKAPI_CALL count_draw_indexed(VkCommandBuffer cb, uint32_t n, uint32_t instances,
                                              uint32_t first, int32_t offset, uint32_t fi) {
    g_instance_counts.push_back(instances);
    real_draw_indexed(cb, n, instances, first, offset, fi);
}

constexpr auto shader = test::fixture_shader;

// A colour shader that samples the fragment stage's texture 0.
const ShaderRecord* sampled_fragment_shader() {
    static const ShaderRecord* fs = test::sampling_fixture_shader(
        "draw_sampled_frag", ShaderStage::fragment, "00000000000000f9");
    return fs;
}

class BatchedDraws : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        nx::fixture::install_guest_format_table();
        std::lock_guard lock(vulkan_mutex());
        created_ = create_vulkan_device();
        if (!created_) return;
        g_gpu = nx::test::install_host_pool(kPoolObject, g_memory);
        const float farthest = 1.0f;
        for (size_t k = 0; k < g_depth_texels.size(); k += 4)
            std::memcpy(g_depth_texels.data() + k, &farthest, 4);
        nx::test::install_host_texture(kColour, kRgba8, kSize, kSize, g_colour_texels);
        nx::test::install_host_texture(kDepth, kD32f, kSize, kSize, g_depth_texels);
        static std::deque<std::vector<uint8_t>> sampled_texels;
        DescriptorPool* textures = initialize_object<DescriptorPool>(kTexturePool);
        for (uint32_t k = 0; k < kSampledTextures; ++k) {
            std::vector<uint8_t>& texels = sampled_texels.emplace_back(kSize * kSize * 4, 0x40);
            nx::test::install_host_texture(sampled_texture(k), kRgba8, kSize, kSize, texels);
            ExclusiveRegistryLock registry;
            textures->registered_textures[kSampledId + k] = sampled_texture(k);
        }
        real_draw_indexed = vkCmdDrawIndexed;
        vkCmdDrawIndexed = count_draw_indexed;
        real_create_pipelines = vkCreateGraphicsPipelines;
        vkCreateGraphicsPipelines = record_pipeline_formats;
    }

    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
        lock_ = std::unique_lock(vulkan_mutex());
        static const ShaderRecord* vs = [] {
            const ShaderRecord* r =
                shader("template_block_vert", ShaderStage::vertex, "feedfacecafe0b03");
            testing::add_batch_candidate(r->key, r->words);
            return r;
        }();
        static const ShaderRecord* fs =
            shader("template_solid_frag", ShaderStage::fragment, "00000000000000f8");
        ReplayState& s = replay_state();
        s = ReplayState{};
        s.graphics_stages = {vs, fs};
        nx::test::set_up_block_mesh(s, g_memory, g_gpu, kVertices, kIndices);
        for (uint32_t k = 0; k < 2100; ++k)
            nx::test::write_block_transform(reinterpret_cast<float*>(g_memory + kMatrices + 64 * k),
                                            k, kColumns, 4.0f, kSize, 0.0003f);
        testing::reset_templates();
        testing::reset_draw_batches();
        g_instance_counts.clear();
    }

    void TearDown() override {
        set_thread_replay_marks(0, 0);
        lock_.unlock();
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }

    VkCommandBuffer cb() { return vulkan_context().command_buffer; }

    void begin() {
        reset_upload_bump();
        reset_context_descriptor_pool();
        begin_submit_materials();
        ASSERT_EQ(nx::test::begin_context_commands(), VK_SUCCESS);
        set_thread_replay_marks(++serial_, current_mark());
        forget_draw_bind_state();
        batching_at_submit_start();
    }

    void submit() {
        EXPECT_EQ(vkEndCommandBuffer(cb()), VK_SUCCESS);
        EXPECT_EQ(nx::test::submit_context_and_wait(20'000'000'000ull), VK_SUCCESS);
    }

    // One submit: the colour target cleared, the block draws (`between` runs
    // before draw k when given), the pass closed by the copy that reads the
    // target back.
    std::vector<uint8_t> frame(uint32_t draws = 2100,
                               const std::function<void(uint32_t)>& between = {}) {
        begin();
        const std::shared_ptr<GpuImage> image = texture_image(kColour);
        EXPECT_TRUE(image);
        nx::test::clear_by_transfer(cb(), *image, VkClearColorValue{{0, 0, 0, 1}});
        TargetSet targets;
        std::memset(&targets, 0, sizeof targets);
        targets.color[0] = kColour;
        targets.color_count = 1;
        targets.depth = kDepth;
        Cmd command = indexed_draw_command(4, 1, 6, g_gpu + kIndices, 0, 0, 1);
        for (uint32_t k = 0; k < draws; ++k) {
            if (between) between(k);
            replay_state().uniform[0][0] = {g_gpu + kMatrices + 64 * k, 64};
            EXPECT_TRUE(draw(cb(), targets, 4, true, command)) << k;
        }
        close_pass(cb(), pass_end::copy);
        const uint64_t size = uint64_t{kSize} * kSize * 4;
        const UploadAllocation target = nx::test::record_read_back(cb(), *image, kSize, kSize);
        submit();
        std::vector<uint8_t> out(size);
        std::memcpy(out.data(), target.host, size);
        return out;
    }

    static constexpr uint32_t kSampledTextures = 2;
    static uint64_t sampled_texture(uint32_t k) { return kSampled + 0x100000 * k; }

    // The fragment stage samples texture k of the texture pool.
    void sample_texture(uint32_t k) {
        ReplayState& s = replay_state();
        s.graphics_stages[1] = sampled_fragment_shader();
        s.texture_pool = kTexturePool;
        s.textures[1][0] = kSampledId + k;
    }

    static inline bool created_ = false;
    static inline uint64_t serial_ = 0xB000;
    std::unique_lock<std::recursive_mutex> lock_;
};

TEST_F(BatchedDraws, TwoThousandBlockDrawsDrawAsThreeInstancedDraws) {
    ASSERT_TRUE(batch91_enabled());
    ASSERT_TRUE(template_admission_enabled());
    const std::vector<uint8_t> batched = frame();
    EXPECT_EQ(template_counters().skipped, 1u);
    EXPECT_EQ(template_counters().captures, 1u);
    EXPECT_EQ(batch_counters().block_draws_batched, 2098u);
    EXPECT_EQ(g_instance_counts, (std::vector<uint32_t>{1, 1, 1024, 1024, 50}));
    test::StderrCapture capture;
    begin();
    submit();
    EXPECT_EQ(capture.text().find("pending batches dropped"), std::string::npos) << capture.text();

    SetEnvironmentVariableA("VORELIN_PARALLEL91", "0");
    testing::reread_template_switches();
    g_instance_counts.clear();
    const std::vector<uint8_t> plain = frame();
    SetEnvironmentVariableA("VORELIN_PARALLEL91", nullptr);
    testing::reread_template_switches();
    EXPECT_EQ(g_instance_counts.size(), 2100u);
    size_t lit = 0;
    for (size_t k = 0; k < plain.size(); k += 4) lit += plain[k] || plain[k + 1] || plain[k + 2];
    EXPECT_GT(lit, size_t{kSize} * kSize / 2);
    EXPECT_TRUE(batched == plain);
}

TEST_F(BatchedDraws, ADispatchFlushesTheBatchBeforeIt) {
    const Cmd dispatch = dispatch_command(1, 1, 1);
    frame(20, [&](uint32_t k) {
        if (k == 10) dispatch_compute(cb(), dispatch);
    });
    // Draws 2..9 went out as one instanced draw at the dispatch; after it the
    // key is new to the epoch: 10 is drawn and seen, 11 drawn and captured,
    // 12..19 go out at the pass end.
    EXPECT_EQ(g_instance_counts, (std::vector<uint32_t>{1, 1, 8, 1, 1, 8}));
}

// A candidate whose sampled texture is not ready (its bytes not uploaded yet,
// or its image in another layout) needs the pass ended first: it is drawn,
// not captured, and counted as "textures", ahead of admission. The next draw
// finds the texture ready and is the key's first sighting.
TEST_F(BatchedDraws, ACandidateWhoseTexturesAreNotReadyIsNotCaptured) {
    struct Case {
        const char* name;
        uint32_t texture;
        std::function<void()> before; // in the frame's command buffer, before the draws
    };
    const Case cases[] = {
        {"needs an upload", 0, [] {}},
        {"needs a layout change", 1,
         [this] {
             const std::shared_ptr<GpuImage> image = texture_image(sampled_texture(1));
             ASSERT_TRUE(image && image->uploaded);
             transition_image(cb(), *image, VK_IMAGE_LAYOUT_GENERAL);
         }},
    };
    // The second texture is uploaded and read once, so that only its layout
    // is wrong.
    sample_texture(1);
    frame(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sample_texture(c.texture);
        testing::reset_templates();
        testing::reset_draw_batches();
        g_instance_counts.clear();
        frame(20, [&](uint32_t k) {
            if (k == 0) c.before();
        });
        const TemplateCounters& t = template_counters();
        EXPECT_EQ(t.refused_textures, 1u);
        EXPECT_EQ(t.skipped, 1u);
        EXPECT_EQ(t.captures, 1u);
        EXPECT_EQ(batch_counters().block_draws_batched, 17u);
        EXPECT_EQ(g_instance_counts, (std::vector<uint32_t>{1, 1, 1, 17}));
    }
}

// The template keeps what the draw itself used: the pipeline request's
// attachment formats (the variant's pipeline is made for the pass the draw
// drew into) and only the streams the vertex shader reads. Stream 1 has an
// attribute the shader does not read, an unmapped vertex buffer and a buffer
// an earlier draw left bound: it is neither checked nor captured.
TEST_F(BatchedDraws, TheTemplateTakesTheDrawsFormatsAndStreams) {
    ReplayState& s = replay_state();
    const uint32_t attributes[2][3] = {{kRgba32f, 0, 0}, {kRgba32f, 0, 1}};
    const uint32_t streams[2][2] = {{16, 0}, {16, 0}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    s.vertex_buffers[1] = {0x10, 64};
    DrawBindState::Stream drawn{};
    frame(20, [&](uint32_t k) {
        if (k == 0) {
            const UploadAllocation left = upload_alloc(64, 16);
            bind_vertex_stream(cb(), 1, left.buffer, left.offset, 64);
        }
        if (k == 2) drawn = draw_bind_state().streams[0]; // the captured draw's
    });
    const TemplateCounters& c = template_counters();
    EXPECT_EQ(c.refused_vertex, 0u);
    EXPECT_EQ(c.early_vertex_refusals, 0u);
    ASSERT_EQ(c.captures, 1u);
    EXPECT_EQ(g_instance_counts, (std::vector<uint32_t>{1, 1, 18}));
    ASSERT_GE(current_template(), 0);
    const Template& t = template_slot(uint32_t(current_template()));
    EXPECT_EQ(t.streams.used_mask, 1u);
    EXPECT_EQ(t.vertex_ranges.size(), 1u);
    EXPECT_EQ(t.streams.buffers[0], drawn.buffer);
    EXPECT_EQ(t.streams.offsets[0], drawn.offset);

    const PreparedVariant& p = prepared_variant(uint32_t(current_template()));
    ASSERT_TRUE(p.ready);
    ASSERT_NE(p.pipeline, t.pipeline);
    ASSERT_TRUE(pipeline_formats().count(t.pipeline));
    ASSERT_TRUE(pipeline_formats().count(p.pipeline));
    const std::vector<VkFormat> expected{VK_FORMAT_R8G8B8A8_UNORM, VK_FORMAT_D32_SFLOAT,
                                         VK_FORMAT_UNDEFINED};
    EXPECT_EQ(pipeline_formats()[t.pipeline], expected);
    EXPECT_EQ(pipeline_formats()[p.pipeline], expected);
}

} // namespace
} // namespace nx::nvn
