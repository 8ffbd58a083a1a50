// A draw's raster state and depth decisions from the replay state and from
// producer packets, and the mode-2 checks that end the process on a
// difference (in children, each with its switches).
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/shader/shader_masks.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nx::nvn {
namespace {

// Builds the record from zero, so each call replaces all of the earlier record and fields without
// a parameter become 0. The state holds it as raw bytes, hence the copy of 32 bytes rather than an
// assignment.
void set_depth_stencil(ReplayState& s, uint8_t test, uint8_t write, uint8_t stencil,
                       uint32_t func) {
    DepthStencilRecord ds{};
    ds.depth_test = test;
    ds.depth_write = write;
    ds.stencil_test = stencil;
    ds.depth_func = func;
    std::memcpy(s.depth_stencil, &ds, 32);
}

// A null value asks whether the variable is unset, so mode_is(name, nullptr) is true without it.
bool mode_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v ? std::strcmp(v, value) == 0 : value == nullptr;
}

TEST(RasterState, DefaultsFollowThePassExtent) {
    ReplayState s;
    // Near and far are set although no viewport is: the range must still come out as 0 to 1, so
    // here they count only together with a viewport.
    s.depth_near = 0.25f;
    s.depth_far = 0.5f;
    RasterState r;
    raster_state_from_replay(r, s, 1280, 720);
    // The origin sits at the bottom edge and the height is negative, which turns the y axis over
    // while covering the whole 1280 by 720 area.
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
    // Each negative number is raised to 0 by itself: x goes from -5 to 0 while the width stays 100
    // and is not shortened by 5.
    const int32_t scissor[4] = {-5, 10, 100, -3};
    std::memcpy(s.scissor, scissor, sizeof scissor);
    s.scissor_set = true;
    s.depth_stencil_values.stencil_reference[0] = 7;
    s.depth_stencil_values.polygon_offset_units = 2.0f;
    s.blend_color[3] = 0.5f;
    set_depth_stencil(s, 1, 0, 1, 3);
    RasterState r;
    raster_state_for_draw(r, s, 1280, 720); // raster mode 0: the replay state's
    // The new y is 20 + 200 = 220 and the height -200, so the rectangle covers the same rows.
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
    // Function 3 alone gives no slack: it needs the depth test on and the writes off. The first
    // record lacks the test, the second one below has the writes on.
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

// The upper half of valid has one bit per entry of values, and 0x3F marks entries 0 to 5. Entries
// 7 and 9 are filled without their bits, with numbers that would show up in a result if a reader
// ignored the mask.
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
    s.depth_stencil_values.polygon_offset_units = 3.0f;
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
    // A packet's viewport is taken as it is, without the flip that the replay state's gets. The
    // last two floats are its depth range, left unused here because bit 2 is clear.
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
    // The record stays zero, so any 1 in the decisions can only come from the packet.
    DepthStencilRecord ds{};
    DrawDepthDecisions d;
    draw_depth_decisions(d, ds, true, p);
    EXPECT_EQ(d.depth_test, 1u);
    EXPECT_EQ(d.slack, 1u);
    draw_depth_decisions(d, ds, false, p); // not the replay state's own
    EXPECT_EQ(d.depth_test, 0u);
    // Bit 10 marks the depth part as present. It is set in the initial state, as the first call
    // shows; once cleared, the zero record decides.
    p.valid_mask &= ~0x400u;
    draw_depth_decisions(d, ds, true, p);
    EXPECT_EQ(d.depth_test, 0u);
}

// ---- packets of the real recorders against the replay state ----

template <typename T> std::vector<uint8_t> bytes_of(const T& value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    return std::vector<uint8_t>(p, p + sizeof value);
}

// Records one command as the recorder does, with every producer hook.
void record(CmdList& list, CmdOp op, Cmd c, std::vector<uint8_t> payload = {}) {
    c.op = static_cast<uint8_t>(op);
    const void* p = payload.empty() ? nullptr : payload.data();
    uint64_t size = payload.size();
    raster_producer(c, p, size);
    pipeline_producer(c, p, size);
    fixed_pipeline_producer(c, p, size);
    // 0xFFFFFFFF means no payload. p and size are read only after the hooks, so the stored copy
    // holds what they left there, and the list owns it after the local buffer is gone.
    c.payload_index = 0xFFFFFFFFu;
    if (size) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        list.payloads.emplace_back(b, b + size);
        c.payload_index = static_cast<uint32_t>(list.payloads.size() - 1);
    }
    list.commands.push_back(c);
}

Cmd with_i(int32_t a, int32_t b, int32_t c, int32_t d) {
    Cmd cmd{};
    cmd.i[0] = a;
    cmd.i[1] = b;
    cmd.i[2] = c;
    cmd.i[3] = d;
    return cmd;
}
Cmd with_f(float a, float b, float c = 0, float d = 0) {
    Cmd cmd{};
    cmd.f[0] = a;
    cmd.f[1] = b;
    cmd.f[2] = c;
    cmd.f[3] = d;
    return cmd;
}
Cmd with_n(uint32_t n, uint32_t mask = 0) {
    Cmd cmd{};
    cmd.n = n;
    cmd.mask = mask;
    return cmd;
}

VkPipeline agreeing_creator(const NativePipelineDefinition&, const PipelineLayoutRecord&) {
    return reinterpret_cast<VkPipeline>(0xA6);
}

// Every producer switch at 2, the native way at 2 and draw depth at 2: the
// packets the recorders attach must give what the replay state gives, or
// the process ends.
TEST(ProducerAgreement, RecordedPacketsAgreeWithTheReplayState) {
    if (!mode_is("VORELIN_VULKAN_PRODUCER_RASTER", "2")) GTEST_SKIP() << "a run of its own";
    // The hooks have to be installed and both global states reset before anything is recorded or
    // replayed; otherwise the packets would be absent or rest on what an earlier test left.
    install_producer_hooks(&vertex_format_int_class, true);
    replay_state() = ReplayState{};
    reset_producer_replay_state();
    CmdList list;
    record(list, CmdOp::SetViewports, with_i(10, 20, 300, 200));
    record(list, CmdOp::SetScissors, with_i(-5, 10, 100, -3));
    record(list, CmdOp::SetDepthRanges, with_f(0.25f, 0.75f));
    record(list, CmdOp::SetBlendColor, with_f(0.1f, 0.2f, 0.3f, 0.4f));
    // Only the low eight bits of the reference count: 0x17F comes out as 0x7F in the front face
    // below.
    record(list, CmdOp::SetStencilRef, with_n(0x17F, 3));
    record(list, CmdOp::SetStencilValueMask, with_n(0x3C, 1));
    record(list, CmdOp::SetStencilMask, with_n(0x0F, 2));
    record(list, CmdOp::SetPolygonOffsetClamp, with_f(1.5f, 2.0f, 0.25f));
    DepthStencilRecord ds{};
    ds.depth_test = 1;
    ds.stencil_test = 1;
    ds.depth_func = 3;
    ds.stencil_func[0] = ds.stencil_func[1] = 7;
    ds.fail_op[0] = 3;
    ds.pass_op[1] = 4;
    record(list, CmdOp::BindDepthStencilState, {}, bytes_of(ds));
    const uint32_t attributes[2][3] = {{46, 0, 0}, {46, 16, 1}};
    record(list, CmdOp::BindVertexAttribState, with_n(2), bytes_of(attributes));
    const uint32_t streams[2][2] = {{32, 0}, {16, 1}};
    record(list, CmdOp::BindVertexStreamState, with_n(2), bytes_of(streams));
    const BlendRecord blend{0, 5, 6, 1, 1, 2, 1};
    record(list, CmdOp::BindBlendState, {}, bytes_of(blend));
    ColorStateRecord colour{};
    colour.blend_enable[0] = 1;
    record(list, CmdOp::BindColorState, {}, bytes_of(colour));
    ChannelMaskRecord masks{};
    masks.mask[0] = 0xF;
    masks.mask[1] = 0x3;
    record(list, CmdOp::BindChannelMaskState, {}, bytes_of(masks));
    const PolygonRecord polygon{2, 1, 2, 4};
    record(list, CmdOp::BindPolygonState, {}, bytes_of(polygon));
    record(list, CmdOp::SetDepthClamp, with_n(1));
    record(list, CmdOp::BindMultisampleState, with_n(1));
    record(list, CmdOp::DrawArrays, with_n(4));

    TargetSet targets{};
    // k + 1 < size leaves out the final draw, which would need a real command buffer, and does not
    // wrap on an empty list as size - 1 would.
    for (size_t k = 0; k + 1 < list.commands.size(); ++k) {
        const Cmd& c = list.commands[k];
        // The packets of a command go in before the command itself is replayed, so both states
        // describe the same point when the draw is checked.
        apply_raster_packet(c, list);
        apply_vertex_input_packet(c, list);
        apply_fixed_pipeline_packet(c, list);
        replay_command(VK_NULL_HANDLE, c, list, targets);
    }
    const ProducerReplayCounters& applied = producer_replay_counters();
    EXPECT_EQ(applied.raster_rejected + applied.vertex_rejected + applied.fixed_rejected, 0u);
    // Eight Set commands from the viewport to the polygon offset, plus the depth-stencil bind,
    // make nine. That bind counts again in the seven fixed ones, with blend, colour, channel mask,
    // polygon, depth clamp and multisample.
    EXPECT_EQ(applied.raster_applied, 9u);
    EXPECT_EQ(applied.vertex_applied, 2u);
    EXPECT_EQ(applied.fixed_applied, 7u);

    const ReplayState& s = replay_state();
    RasterState r;
    // No packet is passed, so this call uses the ones applied above, and mode 2 compares them with
    // the replay state; a difference would end the process here.
    raster_state_for_draw(r, s, 1280, 720);
    EXPECT_EQ(producer_check_counters().raster_verified, 1u);
    const float viewport[4] = {10, 220, 300, -200};
    EXPECT_EQ(std::memcmp(r.viewport, viewport, sizeof viewport), 0);
    EXPECT_EQ(r.scissor[3], 0);
    EXPECT_EQ(r.record.front_reference, 0x7Fu);
    EXPECT_EQ(r.record.back_write_mask, 0x0Fu);
    EXPECT_EQ(r.record.slack, 1u);

    DrawDepthDecisions d;
    draw_depth_decisions(d, replay_depth_stencil_record(s));
    EXPECT_EQ(producer_check_counters().depth_decisions_compared, 1u);
    EXPECT_EQ(d.stencil_test, 1u);

    // The native way over the same packets, checked against the key.
    set_replay_pipeline_creator(agreeing_creator);
    // Static, because a pipeline entry keeps the record addresses in its definition and may live
    // longer than this test.
    static ShaderRecord vs, fs;
    const Cmd& draw = list.commands.back();
    ASSERT_TRUE(native_definition_available(draw));
    TargetFormats formats{};
    formats.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    formats.depth = VK_FORMAT_D32_SFLOAT_S8_UINT;
    targets.color_count = 1;
    PipelineLayoutRecord layout;
    layout.layout = reinterpret_cast<VkPipelineLayout>(0x77);
    const DrawPipelineRequest request{&vs, &fs, &draw, 4, &targets, &formats, &s, 1, &layout};
    const NativePipelineCounters before = native_pipeline_counters();
    EXPECT_EQ(draw_pipeline(request), reinterpret_cast<VkPipeline>(0xA6));
    EXPECT_EQ(draw_pipeline(request), reinterpret_cast<VkPipeline>(0xA6));
    EXPECT_EQ(native_pipeline_counters().compared, before.compared + 2);
    EXPECT_EQ(producer_check_counters().pipeline_input_verified, 2u);
    EXPECT_EQ(producer_check_counters().fixed_pipeline_verified, 2u);
    set_replay_pipeline_creator(nullptr);
}

// ---- mode 2: children ----

TEST(ProducerChecks, DISABLED_ChildRasterStencilReference) {
    ReplayState s;
    s.depth_stencil_values.stencil_reference[0] = 0x41;
    ProducerRasterState p = packet_with_stencil();
    // Now the bits of entries 0 to 9 are set, so the units and the slack put in by the helper
    // count and have to be zeroed to agree.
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
    // Only the packet gets the write bit, while the record stays 0: the next call must end the
    // process.
    p.fixed.depth_stencil.depth_write = 1;
    draw_depth_decisions(d, ds, true, p);
    std::printf("still running\n");
}

// Depth test and writes off with the function EQUAL: the packet the recorder
// makes keeps the slack its pipeline state carries, the replay state's
// decision has none; both mean no slack.
TEST(ProducerChecks, DISABLED_ChildDrawDepthEqualWithoutTest) {
    DepthStencilRecord ds{};
    ds.depth_func = 3;
    ProducerFixedState p = initial_producer_fixed_state();
    p.fixed.depth_stencil = convert_depth_stencil(ds);
    // Guards the premise: if the conversion gave no slack, the two sides would not differ there
    // and the child would prove nothing.
    ASSERT_EQ(p.fixed.depth_stencil.slack, 1u);
    DrawDepthDecisions d;
    draw_depth_decisions(d, ds, true, p);
    EXPECT_EQ(d.depth_test, 0u);
    EXPECT_EQ(d.slack, 0u);
    std::printf("still running\n");
}

// The counterpart of the test below: the child must come through, so exit code 0 and the final
// line are both expected, and the compared line shows that mode 2 really did its check.
TEST(ProducerChecks, DecisionsThatMeanTheSameAgree) {
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    options.environment = {{L"VORELIN_VULKAN_DRAW_DEPTH", L"2"},
                           {L"VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE", L"1"}};
    const test::ChildResult result =
        test::run_this_test(L"ProducerChecks.DISABLED_ChildDrawDepthEqualWithoutTest", options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_NE(result.output.find("Native draw depth decisions: 1 compared\n"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("still running"), std::string::npos) << result.output;
}

// memset clears any padding as well, so the whole key has defined bytes. The single attribute of
// format 46 gives the vertex input check an entry to differ in.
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
    // The block is derived from the key, so the first check agrees. Then offset 4 stands against
    // the key's 0.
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
    // Flipping the low bit makes a difference whatever cull mode the key gave.
    f.cull_mode ^= 1;
    verify_producer_fixed_pipeline(key, f);
    std::printf("still running\n");
}

// Each case starts a child that makes one agreeing and one differing check. The verified line
// shows that the mode was on and the first check passed, the fatal line which check stopped it;
// without the former, a child that failed at once could pass.
TEST(ProducerChecks, EachModeTwoEndsTheProcessOnADifference) {
    struct Case {
        // Joined to ProducerChecks.DISABLED_ below, so renaming a child test needs the same change
        // here.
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
        // Each switch is set for a fresh process, so no mode chosen earlier in this one can carry
        // over.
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
