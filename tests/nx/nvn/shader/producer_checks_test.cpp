// A draw's raster state and depth decisions from the replay state and from
// producer packets, and the mode-2 checks that end the process on a
// difference (in children, each with its switches).
#include "nx/nvn/shader/native_pipeline.h"
#include "nx/nvn/shader/producer_checks.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nx::nvn {
namespace {

void set_depth_stencil(ReplayState& s, uint8_t test, uint8_t write, uint8_t stencil,
                       uint32_t func) {
    DepthStencilRecord ds{};
    ds.depth_test = test;
    ds.depth_write = write;
    ds.stencil_test = stencil;
    ds.depth_func = func;
    std::memcpy(s.depth_stencil, &ds, 32);
}

bool mode_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v ? std::strcmp(v, value) == 0 : value == nullptr;
}

TEST(RasterState, DefaultsFollowThePassExtent) {
    ReplayState s;
    s.depth_near = 0.25f;
    s.depth_far = 0.5f;
    RasterState r;
    raster_state_from_replay(r, s, 1280, 720);
    const float viewport[4] = {0, 720, 1280, -720};
    EXPECT_EQ(std::memcmp(r.viewport, viewport, sizeof viewport), 0);
    EXPECT_EQ(r.depth_range[0], 0.0f);
    EXPECT_EQ(r.depth_range[1], 1.0f);
    const int32_t scissor[4] = {0, 0, 1280, 720};
    EXPECT_EQ(std::memcmp(r.scissor, scissor, sizeof scissor), 0);
    EXPECT_EQ(r.viewport_default, 1);
    EXPECT_EQ(r.scissor_default, 1);
    EXPECT_EQ(r.record.front_compare_mask, 0xFFu);
}

TEST(RasterState, SetValuesFlipTheViewportAndClampTheScissor) {
    ReplayState s;
    const int32_t viewport[4] = {10, 20, 300, 200};
    std::memcpy(s.viewport, viewport, sizeof viewport);
    s.viewport_set = true;
    s.depth_near = 0.25f;
    s.depth_far = 0.75f;
    const int32_t scissor[4] = {-5, 10, 100, -3};
    std::memcpy(s.scissor, scissor, sizeof scissor);
    s.scissor_set = true;
    s.stencil_front_ref = 7;
    s.polygon_offset_clamp[1] = 2.0f;
    s.blend_color[3] = 0.5f;
    set_depth_stencil(s, 1, 0, 1, 3);
    RasterState r;
    raster_state_for_draw(r, s, 1280, 720); // raster mode 0: the replay state's
    const float flipped[4] = {10, 220, 300, -200};
    EXPECT_EQ(std::memcmp(r.viewport, flipped, sizeof flipped), 0);
    EXPECT_EQ(r.depth_range[0], 0.25f);
    EXPECT_EQ(r.depth_range[1], 0.75f);
    const int32_t clamped[4] = {0, 10, 100, 0};
    EXPECT_EQ(std::memcmp(r.scissor, clamped, sizeof clamped), 0);
    EXPECT_EQ(r.viewport_default, 0);
    EXPECT_EQ(r.record.front_reference, 7u);
    EXPECT_EQ(r.record.units, 2.0f);
    EXPECT_EQ(r.blend_constants[3], 0.5f);
    EXPECT_EQ(r.record.slack, 1u);          // an equal test without writes
    EXPECT_EQ(r.depth_or_stencil_write, 1); // the stencil test
}

TEST(DrawDepth, DepthTestOffHasNoSlack) {
    ReplayState s;
    set_depth_stencil(s, 0, 0, 0, 3);
    RasterState r;
    raster_state_from_replay(r, s, 64, 64);
    EXPECT_EQ(r.record.slack, 0u);
    DrawDepthDecisions d;
    draw_depth_decisions(d, replay_depth_stencil_record(s));
    EXPECT_EQ(d.slack, 0u);
    EXPECT_EQ(d.depth_test, 0u);
    set_depth_stencil(s, 1, 1, 0, 3);
    draw_depth_decisions(d, replay_depth_stencil_record(s));
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.depth_write, 1u);
    EXPECT_EQ(d.slack, 0u); // writes on
}

ProducerRasterState packet_with_stencil() {
    ProducerRasterState p{};
    p.valid = uint64_t{0x3F} << 32 | 0x10;
    for (uint32_t k = 0; k < 6; ++k) p.values[k] = 0x40 + k;
    const float units = 99.0f;
    std::memcpy(&p.values[7], &units, 4);
    p.values[9] = 1;
    return p;
}

// VORELIN_VULKAN_PRODUCER_RASTER=1, VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE=1.
TEST(ProducerRaster, MissingWordsComeFromTheReplayState) {
    if (!mode_is("VORELIN_VULKAN_PRODUCER_RASTER", "1")) GTEST_SKIP() << "a run of its own";
    ReplayState s;
    s.polygon_offset_clamp[1] = 3.0f;
    set_depth_stencil(s, 0, 0, 0, 3);
    RasterState r;
    raster_state_for_draw(r, s, 1280, 720, packet_with_stencil());
    EXPECT_EQ(r.record.front_reference, 0x40u);
    EXPECT_EQ(r.record.back_write_mask, 0x45u);
    EXPECT_EQ(r.record.units, 3.0f); // bit 7 clear
    EXPECT_EQ(r.record.slack, 0u);   // bit 9 clear
    EXPECT_EQ(r.viewport_default, 1);

    // A packet viewport with its set flag, and the depth range of the replay
    // state without bit 2.
    ProducerRasterState p{};
    p.valid = 0x1;
    p.viewport_set = 1;
    const float v[6] = {1, 2, 3, -4, 0, 1};
    std::memcpy(p.viewport, v, sizeof v);
    s.depth_near = 0.5f;
    raster_state_for_draw(r, s, 1280, 720, p);
    EXPECT_EQ(std::memcmp(r.viewport, v, 16), 0);
    EXPECT_EQ(r.depth_range[0], 0.5f);
    EXPECT_EQ(r.viewport_default, 0);
    EXPECT_EQ(r.scissor_default, 1);
}

TEST(ProducerRaster, DrawDepthTakesThePacketsDepthPart) {
    if (!mode_is("VORELIN_VULKAN_PRODUCER_RASTER", "1")) GTEST_SKIP() << "a run of its own";
    ProducerFixedState p = initial_producer_fixed_state();
    p.fixed.depth_stencil.depth_test = 1;
    p.fixed.depth_stencil.slack = 1;
    DepthStencilRecord ds{};
    DrawDepthDecisions d;
    draw_depth_decisions(d, ds, true, p);
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.slack, 1u);
    draw_depth_decisions(d, ds, false, p); // not the replay state's own
    EXPECT_EQ(d.depth_test, 0u);
    p.valid_mask &= ~0x400u;
    draw_depth_decisions(d, ds, true, p);
    EXPECT_EQ(d.depth_test, 0u);
}

// ---- mode 2: children ----

TEST(ProducerChecks, DISABLED_ChildRasterStencilReference) {
    ReplayState s;
    s.stencil_front_ref = 0x41;
    ProducerRasterState p = packet_with_stencil();
    p.valid |= uint64_t{0x3FF} << 32;
    p.values[9] = 0;
    float units = 0.0f;
    std::memcpy(&p.values[7], &units, 4);
    p.values[0] = 0x41;
    p.values[1] = 0;
    p.values[2] = p.values[3] = p.values[4] = p.values[5] = 0xFF;
    RasterState r;
    raster_state_for_draw(r, s, 64, 64, p); // agrees: counted and logged
    p.values[0] = 0x42;
    raster_state_for_draw(r, s, 64, 64, p);
    std::printf("still running\n");
}

TEST(ProducerChecks, DISABLED_ChildDrawDepth) {
    ProducerFixedState p = initial_producer_fixed_state();
    DepthStencilRecord ds{};
    DrawDepthDecisions d;
    draw_depth_decisions(d, ds, true, p); // agrees
    p.fixed.depth_stencil.depth_write = 1;
    draw_depth_decisions(d, ds, true, p);
    std::printf("still running\n");
}

PipelineStateKey empty_key() {
    PipelineStateKey key;
    std::memset(&key, 0, sizeof key);
    key.attribute_count = 1;
    key.attributes[0].format = 46;
    return key;
}

TEST(ProducerChecks, DISABLED_ChildPipelineInput) {
    const PipelineStateKey key = empty_key();
    VertexInputBlock block;
    vertex_input_from_key(block, key);
    verify_producer_pipeline_input(key, block);
    block.attributes.attributes[0].offset = 4;
    verify_producer_pipeline_input(key, block);
    std::printf("still running\n");
}

TEST(ProducerChecks, DISABLED_ChildFixedPipeline) {
    const PipelineStateKey key = empty_key();
    FixedFunctionState f;
    fill_fixed_function_state(f, key);
    verify_producer_fixed_pipeline(key, f);
    f.cull_mode ^= 1;
    verify_producer_fixed_pipeline(key, f);
    std::printf("still running\n");
}

TEST(ProducerChecks, EachModeTwoEndsTheProcessOnADifference) {
    struct Case {
        const wchar_t* scenario;
        std::vector<std::pair<std::wstring, std::wstring>> environment;
        const char* verified; // the line of the agreeing first call
        const char* fatal;
    } cases[] = {
        {L"ChildRasterStencilReference",
         {{L"VORELIN_VULKAN_PRODUCER_RASTER", L"2"}},
         "Producer Vulkan raster verified: 1 draws, 0 packet applications, 0 unsupported\n",
         "Producer Vulkan raster packet disagrees with compatibility state\n"},
        {L"ChildDrawDepth",
         {{L"VORELIN_VULKAN_DRAW_DEPTH", L"2"}, {L"VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE", L"1"}},
         "Native draw depth decisions: 1 compared\n",
         "Native draw depth decisions differ\n"},
        {L"ChildPipelineInput",
         {{L"VORELIN_VULKAN_PRODUCER_PIPELINE", L"2"}},
         "Producer Vulkan pipeline input verified: 1 requests, 0 packet applications, 0 "
         "unsupported\n",
         "Producer Vulkan vertex/topology inputs disagree with compatibility key\n"},
        {L"ChildFixedPipeline",
         {{L"VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE", L"2"}},
         "Producer Vulkan fixed pipeline verified: 1 requests, 0 packet applications, 0 "
         "unsupported\n",
         "Producer Vulkan fixed pipeline input disagrees with compatibility key\n"},
    };
    for (const Case& c : cases) {
        test::ChildOptions options;
        options.output = test::ChildOutput::capture;
        options.environment = c.environment;
        const test::ChildResult result =
            test::run_this_test(std::wstring(L"ProducerChecks.DISABLED_") + c.scenario, options);
        EXPECT_EQ(result.exit_code, 4u) << result.output;
        EXPECT_NE(result.output.find(c.verified), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(c.fatal), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("still running"), std::string::npos) << result.output;
    }
}

} // namespace
} // namespace nx::nvn
