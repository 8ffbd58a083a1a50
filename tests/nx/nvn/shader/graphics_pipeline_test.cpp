// Graphics pipelines on the software driver from glslang-built shaders: the
// create infos are recorded on their way to the driver, and the validation
// layer's log must stay clean.
#include "shader_fixtures.h"

#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_modules.h"
#include "nx/nvn/shader/shader_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>

namespace {

using namespace nx::nvn;

// What one vkCreateGraphicsPipelines call asked for.
struct Created {
    std::vector<VkVertexInputAttributeDescription> attributes;
    std::vector<VkVertexInputBindingDescription> bindings;
    VkPipelineDepthStencilStateCreateInfo depth{};
    std::vector<VkPipelineColorBlendAttachmentState> blends;
    VkFormat depth_format = VK_FORMAT_UNDEFINED, stencil_format = VK_FORMAT_UNDEFINED;
    bool negative_one_to_one = false;
    bool alpha_to_coverage = false;
    bool depth_bias = false;
    VkPipelineCreateFlags flags = 0;
};

// The driver's own function is kept here while the recorder stands in its place. The fail switch
// makes creation fail without asking the driver.
struct Recorder {
    PFN_vkCreateGraphicsPipelines real = nullptr;
    std::vector<Created> created;
    bool fail = false;
};

Recorder& recorder() {
    static Recorder r;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL record_creation(VkDevice device, VkPipelineCache cache,
                                               uint32_t count,
                                               const VkGraphicsPipelineCreateInfo* infos,
                                               const VkAllocationCallbacks* allocator,
                                               VkPipeline* out) {
    Recorder& r = recorder();
    // Only the first create info is recorded, so the tests depend on pipelines being created one
    // per call.
    const VkGraphicsPipelineCreateInfo& info = infos[0];
    Created c;
    const auto* vi = info.pVertexInputState;
    // The arrays belong to the caller and need not outlive this call, so they are copied and not
    // pointed to.
    c.attributes.assign(vi->pVertexAttributeDescriptions,
                        vi->pVertexAttributeDescriptions + vi->vertexAttributeDescriptionCount);
    c.bindings.assign(vi->pVertexBindingDescriptions,
                      vi->pVertexBindingDescriptions + vi->vertexBindingDescriptionCount);
    c.depth = *info.pDepthStencilState;
    c.blends.assign(info.pColorBlendState->pAttachments,
                    info.pColorBlendState->pAttachments + info.pColorBlendState->attachmentCount);
    // The attachment formats are in a structure chained to the create info. If it is missing, both
    // formats stay undefined.
    for (auto* p = static_cast<const VkBaseInStructure*>(info.pNext); p; p = p->pNext)
        if (p->sType == VK_STRUCTURE_TYPE_PIPELINE_RENDERING_CREATE_INFO) {
            auto* rendering = reinterpret_cast<const VkPipelineRenderingCreateInfo*>(p);
            c.depth_format = rendering->depthAttachmentFormat;
            c.stencil_format = rendering->stencilAttachmentFormat;
        }
    // Without the clip control structure in the viewport chain the flag stays false, the same as
    // for a request for the usual zero-to-one depth range.
    for (auto* p = static_cast<const VkBaseInStructure*>(info.pViewportState->pNext); p;
         p = p->pNext)
        if (p->sType == VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_DEPTH_CLIP_CONTROL_CREATE_INFO_EXT)
            c.negative_one_to_one =
                reinterpret_cast<const VkPipelineViewportDepthClipControlCreateInfoEXT*>(p)
                    ->negativeOneToOne;
    c.alpha_to_coverage = info.pMultisampleState->alphaToCoverageEnable;
    c.depth_bias = info.pRasterizationState->depthBiasEnable;
    c.flags = info.flags;
    // Recorded before the failure switch is looked at, so failed attempts count as creations too.
    // The test for failed keys relies on this.
    r.created.push_back(c);
    if (r.fail) {
        out[0] = VK_NULL_HANDLE;
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    return r.real(device, cache, count, infos, allocator, out);
}

// The trace line checked further down prints formats in hexadecimal, so 46 appears there as 2e.
constexpr uint32_t kNvnRgba32Float = 46;
constexpr uint32_t kNvnRgba32Uint = 47;
constexpr uint32_t kNvnDepthEqual = 3;
constexpr uint32_t kNvnOneMinusDstAlpha = 8;

PipelineStateKey base_key(const ShaderRecord* vs, const ShaderRecord* fs) {
    PipelineStateKey key;
    // Clears the padding bytes along with the fields, so a key starts from the same bytes each
    // time.
    std::memset(&key, 0, sizeof key);
    key.vertex_shader = reinterpret_cast<uintptr_t>(vs);
    key.fragment_shader = reinterpret_cast<uintptr_t>(fs);
    key.primitive = 4; // triangles
    key.attribute_count = 2;
    key.attributes[0] = {kNvnRgba32Float, 0, 0};
    // The fields are format, offset and stream, so location 1 reads at offset 16 of stream 1.
    // Location 2 is left out on purpose, and the vertex shader reads it from the default binding.
    key.attributes[1] = {kNvnRgba32Float, 16, 1};
    key.stream_count = 2;
    key.streams[0] = {16, 0};
    // Stride first, then divisor. A divisor of 0 means the stream advances per vertex.
    key.streams[1] = {32, 0};
    for (auto& b : key.blend) b = {0, 2, 1, 2, 1, 1, 1}; // one, zero, add
    key.channel_mask.mask[0] = 0xF;
    key.color_count = 1;
    key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
    key.samples = 1;
    return key;
}

class Pipelines : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_window_handle_source(nullptr);
        std::lock_guard hold(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
        // The driver's function must be saved before it is replaced. In the other order the
        // recorder would save itself and call itself without end.
        recorder().real = vkCreateGraphicsPipelines;
        vkCreateGraphicsPipelines = &record_creation;
    }
    void SetUp() override {
        // The check after each test passes when no errors were logged, which would mean nothing if
        // the validation log were not set up at all.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_EQ(to_vk_vertex_format(kNvnRgba32Float), VK_FORMAT_R32G32B32A32_SFLOAT);
        vs = test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "1111111111111111");
        fs = test::fixture_shader("pipeline_color_frag", ShaderStage::fragment, "2222222222222222");
        layout = get_pipeline_layout({vs, fs});
        ASSERT_NE(layout, nullptr);
        recorder().created.clear();
        recorder().fail = false;
    }
    void TearDown() override {
        // Taking the errors also empties the log, so a message is reported against the test that
        // caused it.
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The message is evaluated only when the check fails, so front() is not reached on an
        // empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    // The one creation a request made.
    const Created* create(const PipelineStateKey& key) {
        // The key must be one that was not requested before, since a known key creates nothing and
        // this returns null. The returned pointer is into the record's vector and holds only until
        // the next creation.
        const size_t before = recorder().created.size();
        const VkPipeline pipeline = GetGraphicsPipeline(key, *layout);
        EXPECT_EQ(recorder().created.size(), before + 1);
        EXPECT_NE(pipeline, VK_NULL_HANDLE);
        return recorder().created.size() == before + 1 ? &recorder().created.back() : nullptr;
    }

    const ShaderRecord* vs = nullptr;
    const ShaderRecord* fs = nullptr;
    const DescriptorLayoutRecord* layout = nullptr;
};

TEST_F(Pipelines, AnUnsuppliedLocationReadsTheDefaultBinding) {
    const Created* c = create(base_key(vs, fs));
    ASSERT_NE(c, nullptr);
    // The key supplies two attributes and the shader reads three locations, so one has to be
    // added.
    ASSERT_EQ(c->attributes.size(), 3u);
    EXPECT_EQ(c->attributes[0].binding, 0u);
    EXPECT_EQ(c->attributes[1].binding, 1u);
    EXPECT_EQ(c->attributes[1].offset, 16u);
    const VkVertexInputAttributeDescription& missing = c->attributes[2];
    EXPECT_EQ(missing.location, 2u);
    EXPECT_EQ(missing.binding, 15u);
    EXPECT_EQ(missing.format, VK_FORMAT_R32G32B32A32_SFLOAT);
    EXPECT_EQ(missing.offset, 0u);
    ASSERT_EQ(c->bindings.size(), 3u);
    EXPECT_EQ(c->bindings[1].stride, 32u);
    EXPECT_EQ(c->bindings[1].inputRate, VK_VERTEX_INPUT_RATE_VERTEX);
    EXPECT_EQ(c->bindings[2].binding, 15u);
    // With a stride of 0 every vertex and instance reads the same bytes, which gives the missing
    // input one constant value.
    EXPECT_EQ(c->bindings[2].stride, 0u);
    EXPECT_EQ(c->bindings[2].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
}

TEST_F(Pipelines, AStreamPastFourteenOrAnUnknownFormatReadsTheDefaultBinding) {
    struct Case {
        const char* what;
        PipelineVertexAttribute attribute;
    };
    for (const Case& c :
         {Case{"stream 15", {kNvnRgba32Float, 16, 15}}, Case{"undefined format", {0, 16, 1}}}) {
        PipelineStateKey key = base_key(vs, fs);
        key.attributes[1] = c.attribute;
        key.streams[1].divisor = 1;
        const Created* created = create(key);
        ASSERT_NE(created, nullptr) << c.what;
        EXPECT_EQ(created->attributes[1].binding, 15u) << c.what;
        EXPECT_EQ(created->attributes[1].format, VK_FORMAT_R32G32B32A32_SFLOAT) << c.what;
        // No attribute reads stream 1 any more, so it gets no binding. Only stream 0 and the
        // default binding remain.
        ASSERT_EQ(created->bindings.size(), 2u) << c.what;
        EXPECT_EQ(created->bindings[0].binding, 0u) << c.what;
        EXPECT_EQ(created->bindings[1].binding, 15u) << c.what;
    }
    // A stream with a divisor is read per instance.
    PipelineStateKey key = base_key(vs, fs);
    // This is the unchanged attribute layout with the divisor set, so stream 1 is in use again and
    // its input rate can be seen.
    key.streams[1].divisor = 1;
    const Created* created = create(key);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->bindings[1].inputRate, VK_VERTEX_INPUT_RATE_INSTANCE);
}

TEST_F(Pipelines, DepthAndStencilFollowTheAttachmentFormat) {
    struct Case {
        const char* what;
        VkFormat format;
        bool depth_write;
        uint32_t depth_func;
        VkCompareOp compare;
        VkFormat depth_format, stencil_format;
        bool tests;
    };
    // An equal test that does not write depth is relaxed to less-or-equal, while one that writes
    // stays equal. The last column says whether the tests stay enabled, which depends on having a
    // depth or stencil target at all.
    const Case cases[] = {
        {"equal without writes", VK_FORMAT_D32_SFLOAT, false, kNvnDepthEqual,
         VK_COMPARE_OP_LESS_OR_EQUAL, VK_FORMAT_D32_SFLOAT, VK_FORMAT_UNDEFINED, true},
        {"equal with writes", VK_FORMAT_D32_SFLOAT, true, kNvnDepthEqual, VK_COMPARE_OP_EQUAL,
         VK_FORMAT_D32_SFLOAT, VK_FORMAT_UNDEFINED, true},
        {"stencil only", VK_FORMAT_S8_UINT, false, 2, VK_COMPARE_OP_LESS, VK_FORMAT_UNDEFINED,
         VK_FORMAT_S8_UINT, true},
        {"depth and stencil", VK_FORMAT_D32_SFLOAT_S8_UINT, true, 2, VK_COMPARE_OP_LESS,
         VK_FORMAT_D32_SFLOAT_S8_UINT, VK_FORMAT_D32_SFLOAT_S8_UINT, true},
        {"no depth target", VK_FORMAT_UNDEFINED, true, 2, VK_COMPARE_OP_LESS, VK_FORMAT_UNDEFINED,
         VK_FORMAT_UNDEFINED, false},
    };
    for (const Case& c : cases) {
        PipelineStateKey key = base_key(vs, fs);
        key.depth_stencil_format = c.format;
        // Each case asks for both the depth and the stencil test, so a disabled one in the result
        // comes from the attachment format and not from the key.
        key.depth_stencil.depth_test = 1;
        key.depth_stencil.depth_write = c.depth_write;
        key.depth_stencil.stencil_test = 1;
        key.depth_stencil.depth_func = c.depth_func;
        const Created* created = create(key);
        ASSERT_NE(created, nullptr) << c.what;
        EXPECT_EQ(created->depth.depthCompareOp, c.compare) << c.what;
        EXPECT_EQ(created->depth_format, c.depth_format) << c.what;
        EXPECT_EQ(created->stencil_format, c.stencil_format) << c.what;
        EXPECT_EQ(bool(created->depth.depthTestEnable), c.tests) << c.what;
        EXPECT_EQ(bool(created->depth.stencilTestEnable), c.tests) << c.what;
        // The case without a target asks for depth writes and must still get none.
        EXPECT_EQ(bool(created->depth.depthWriteEnable), c.tests && c.depth_write) << c.what;
    }
}

// Also run with NX_R11G11B10_RAW=1 and NX_CLIP_Z_PATCH=1.
TEST_F(Pipelines, PackedFloatTargetsAndClipDepthFollowTheirSwitches) {
    const bool raw = std::getenv("NX_R11G11B10_RAW") != nullptr;
    PipelineStateKey key = base_key(vs, fs);
    key.color_formats[0] = VK_FORMAT_R16G16B16A16_SFLOAT;
    // Bit 0 marks colour target 0 as a packed-float target, although the attachment itself is a
    // 16-bit float format that has an alpha channel.
    key.r11g11b10_mask = 1;
    key.color.blend_enable[0] = 1;
    key.blend[0] = {0, 5, kNvnOneMinusDstAlpha, 5, kNvnOneMinusDstAlpha, 1, 1};
    const Created* c = create(key);
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(c->blends.size(), 1u);
    // A packed-float target has no alpha, and a missing alpha reads as one, so one minus
    // destination alpha is 1 - 1 = 0. The factor therefore becomes zero, unless the raw switch
    // leaves it as requested.
    const VkBlendFactor expected = raw ? VK_BLEND_FACTOR_ONE_MINUS_DST_ALPHA : VK_BLEND_FACTOR_ZERO;
    EXPECT_EQ(c->blends[0].dstColorBlendFactor, expected);
    EXPECT_EQ(c->blends[0].dstAlphaBlendFactor, expected);
    // The source factor does not read the target's alpha, so it is passed on unchanged in both
    // modes.
    EXPECT_EQ(c->blends[0].srcColorBlendFactor, VK_BLEND_FACTOR_SRC_ALPHA);
    // The range from -1 to 1 is requested from the pipeline only if the device supports it and the
    // shader patch is not already converting the depth. Doing both would convert it twice.
    EXPECT_EQ(c->negative_one_to_one, depth_clip_control_enabled() && !clip_z_patch_enabled());
    if (!clip_z_patch_enabled()) {
        EXPECT_TRUE(depth_clip_control_enabled()) << "lavapipe has it";
    }
}

// Also run with NX_NO_ALPHA_TO_COVERAGE and NX_TRACE_PIPELINES set.
TEST_F(Pipelines, AlphaToCoverageAndTracingFollowTheirSwitches) {
    const bool off = std::getenv("NX_NO_ALPHA_TO_COVERAGE") != nullptr;
    const bool traced = std::getenv("NX_TRACE_PIPELINES") != nullptr;
    // A vertex shader with a hash of its own lets the log lines below be matched to this test's
    // pipeline.
    const ShaderRecord* own =
        test::fixture_shader("pipeline_inputs_vert", ShaderStage::vertex, "4444444444444444");
    const DescriptorLayoutRecord* own_layout = get_pipeline_layout({own, fs});
    ASSERT_NE(own_layout, nullptr);
    PipelineStateKey key = base_key(own, fs);
    key.alpha_to_coverage = 1;
    key.polygon.polygon_mode = 2;
    // The offset flags are one bit per polygon mode, and the bias is switched on by the bit that
    // belongs to the mode in use.
    key.polygon.offset_enables = 4; // fill
    testing::internal::CaptureStderr();
    EXPECT_NE(GetGraphicsPipeline(key, *own_layout), VK_NULL_HANDLE);
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(recorder().created.empty());
    const Created& c = recorder().created.back();
    EXPECT_EQ(c.alpha_to_coverage, !off);
    EXPECT_TRUE(c.depth_bias) << "polygon offset of the fill mode";
    // The line is logged in both modes, and the suffix tells whether the request was honoured.
    EXPECT_NE(log.find(std::string("nvn/vk: alpha to coverage") + (off ? " (off)" : "") +
                       ": fs 2222222222222222"),
              std::string::npos)
        << log;
    // Comparing the search result with the switch checks both directions: the line is there when
    // tracing is on and absent when it is off.
    EXPECT_EQ(log.find("nvn/vk: new pipeline vs 4444444444444444 fs 2222222222222222") !=
                  std::string::npos,
              traced)
        << log;
    // Each entry is location:format/stream+offset. Location 1 reads 2e from stream 1 at 16, and
    // location 2, which the key does not supply, shows as 0:s0+0 values.
    EXPECT_EQ(log.find("nvn/vk: vs 4444444444444444 inputs (location:format/stream+offset) "
                       "0:2e/s0+0 1:2e/s1+16 2:0/s0+0") != std::string::npos,
              traced)
        << log;
}

TEST_F(Pipelines, AKeyIsCreatedOnceAndAFailedKeyIsNeverRetried) {
    const PipelineStateKey key = base_key(vs, fs);
    const VkPipeline first = GetGraphicsPipeline(key, *layout);
    PipelineStateKey other = base_key(vs, fs);
    // A different stride alone must be enough to make a different pipeline.
    other.streams[0].stride = 48;
    const VkPipeline second = GetGraphicsPipeline(other, *layout);
    EXPECT_EQ(GetGraphicsPipeline(key, *layout), first);
    // The first repeat comes after another key was used and the second directly after the same
    // key, so both ways of finding a known pipeline are covered.
    EXPECT_EQ(GetGraphicsPipeline(key, *layout), first);
    EXPECT_EQ(GetGraphicsPipeline(other, *layout), second);
    EXPECT_NE(first, second);
    EXPECT_EQ(recorder().created.size(), 2u);

    recorder().fail = true;
    PipelineStateKey failing = base_key(vs, fs);
    failing.streams[0].stride = 64;
    testing::internal::CaptureStderr();
    EXPECT_EQ(GetGraphicsPipeline(failing, *layout), VK_NULL_HANDLE);
    // The known key still gives its pipeline while creation is set to fail, since it does not
    // reach the driver again.
    EXPECT_EQ(GetGraphicsPipeline(key, *layout), first);
    EXPECT_EQ(GetGraphicsPipeline(failing, *layout), VK_NULL_HANDLE);
    const std::string log = testing::internal::GetCapturedStderr();
    // Two good keys and one failed attempt make three. The second request for the failing key is
    // answered with null from memory.
    EXPECT_EQ(recorder().created.size(), 3u);
    const std::string line = "nvn/vk: pipeline for 1111111111111111 + 2222222222222222 failed";
    const size_t at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    // Searching again after the first match shows that the failure is logged once and not on each
    // request.
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
}

TEST_F(Pipelines, TheIntegerInputLineStopsAfterTwenty) {
    // The limit of twenty counts over the whole process, so an integer input from an earlier test
    // would make the number of lines wrong.
    ASSERT_EQ(shader_module_statistics().integer_inputs, 0u) << "the only integer inputs";
    testing::internal::CaptureStderr();
    for (int i = 0; i < 21; ++i) {
        // The suffix runs from 10 to 30, which gives 21 different hashes and so 21 separate
        // shaders, one more than the limit.
        const ShaderRecord* integer = test::fixture_shader(
            "pipeline_inputs_vert", ShaderStage::vertex, "33333333333333" + std::to_string(10 + i));
        PipelineStateKey key = base_key(integer, fs);
        // Location 1 gets an integer format in place of the float one, which makes the vertex
        // shader count as having integer inputs.
        key.attributes[1].format = kNvnRgba32Uint;
        const DescriptorLayoutRecord* own = get_pipeline_layout({integer, fs});
        ASSERT_NE(own, nullptr);
        EXPECT_NE(GetGraphicsPipeline(key, *own), VK_NULL_HANDLE);
    }
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = log.find(": integer vertex inputs"); at != std::string::npos;
         at = log.find(": integer vertex inputs", at + 1))
        ++lines;
    EXPECT_EQ(lines, 20u) << log;
    // Only the log stops at twenty. The statistic goes on and counts the last shader too.
    EXPECT_EQ(shader_module_statistics().integer_inputs, 21u);
}

TEST_F(Pipelines, GivenBlocksTakeThePlaceOfTheKeysState) {
    PipelineStateKey key = base_key(vs, fs);
    // The stride of 80 makes this a key of its own, so a pipeline is really created. It also
    // differs from the 20 given below, which shows which of the two was used.
    key.streams[0].stride = 80;
    GuestVertexState state = vertex_state_from_key(key);
    state.streams[0].stride = 20;
    state.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP;
    FixedFunctionState fixed = fixed_state_from_key(key);
    // The mask 0x3 keeps red and green, where the key asks for all four channels with 0xF.
    fixed.attachments[0].write_mask = 0x3;
    const size_t before = recorder().created.size();
    EXPECT_NE(GetGraphicsPipeline(key, *layout, state, fixed), VK_NULL_HANDLE);
    // The blocks are read only when a pipeline is created, so the test first makes sure that this
    // call created one.
    ASSERT_EQ(recorder().created.size(), before + 1);
    const Created& c = recorder().created.back();
    EXPECT_EQ(c.bindings[0].stride, 20u);
    EXPECT_EQ(c.blends[0].colorWriteMask, 0x3u);
}

} // namespace
