// Typed engine packets against the guest entries they stand for: for every
// recorder, the command and payload are those the entry records when the
// guest calls it through its stub.
#include "recording_fixture.h"

#include "guest/guest_functions.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using test::StandInDriver;

constexpr uint64_t kReturn = 0x7000030004;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// A call of the named entry through its stub, as the guest makes it.
struct GuestCall {
    const char* name;
    // Slot 0 here is X1, because call_guest puts the command buffer in X0 itself.
    std::vector<uint64_t> x; // X1 upward
    std::vector<float> s;    // S0 upward
};

void call_guest(uint64_t cb, const GuestCall& c) {
    GuestContext ctx{};
    ctx.x[0] = cb;
    for (size_t k = 0; k < c.x.size(); ++k) ctx.x[1 + k] = c.x[k];
    // The bits of the float are passed on, not its numeric value: 1.5f arrives as 0x3FC00000,
    // where a plain conversion to an integer would give 1.
    for (size_t k = 0; k < c.s.size(); ++k) ctx.v[k].lo = __builtin_bit_cast(uint32_t, c.s[k]);
    ctx.sp = 0x3000100000;
    fixture::call_indirect(&ctx, graphics_proc_address(c.name), kReturn);
}

// Holds copies of a list's commands and payloads, so they can still be compared after the list
// reference they came from is gone.
struct Listed {
    std::vector<Cmd> commands;
    std::vector<CmdPayload> payloads;
};

// Gives each call a new command buffer, so that state from an earlier recording cannot leak into a
// comparison and indexes start at 0. The callback runs between begin and end and must do neither
// itself.
Listed record_with(const std::function<void(uint64_t)>& f) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    f(cb);
    const CmdListRef list = test::end_and_peek(cb);
    return {list->commands, list->payloads};
}

// The decoded payload the entry recorded, for the recorders that take
// decoded records.
template <typename T> T decoded(const GuestCall& c) {
    const Listed l = record_with([&](uint64_t cb) { call_guest(cb, c); });
    T v{};
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // only noted here. The test below then keeps an empty list from being indexed, and the caller
    // gets a zeroed record.
    EXPECT_EQ(l.payloads.size(), 1u) << c.name;
    if (!l.payloads.empty()) std::memcpy(&v, l.payloads[0].data(), sizeof v);
    return v;
}

class EnginePacketsTest : public ::testing::Test {
protected:
    void SetUp() override {
        StandInDriver::install();
        // The offset is static and would carry over from a test that changed it, so it is reset
        // before each test.
        StandInDriver::answer_offset = 0;
    }
};

TEST_F(EnginePacketsTest, EveryRecorderRecordsWhatItsEntryRecords) {
    // State objects in the stand-in driver's layout.
    const std::array<uint32_t, 2> blend = {3 | (2u << 24) | (4u << 28),
                                           5 | (6 << 8) | (7 << 16) | (8u << 24)};
    const uint32_t colour = (0x81u << 8) | (6u << 16) | (0x1Au << 24);
    // Fills the lowest two nibbles and the highest one, so that both the first and the last of the
    // eight targets have a mask that is not zero.
    const uint32_t mask = 0xF | (0x5 << 4) | (0x8u << 28);
    const uint32_t depth[2] = {0x1 | 0x4 | (3 << 4), 4 | (2 << 4) | (5 << 8) | (3 << 12) |
                                                         (6u << 16) | (6u << 20) | (8u << 24) |
                                                         (7u << 28)};
    const uint32_t polygon = 2 | (1 << 2) | (2 << 3) | (0x4 << 15);
    const uint32_t multisample[6] = {0x2};
    uint32_t attribs[5];
    // Every field differs from one attribute to the next, so a swapped or repeated record shows.
    // For k = 2 the stream is 3, the offset 16 and the format 32.
    for (uint32_t k = 0; k < 5; ++k) attribs[k] = (k + 1) | ((8 * k) << 7) | ((k + 30) << 21);
    const uint32_t streams[4] = {16, 0, 32, 1};
    const float range[2] = {0.125f, 0.875f};
    // Chosen for the rounding check at the end of the test: three values lie exactly on a half,
    // one of them negative, and the last lies just below one.
    const float viewport[4] = {10.5f, -0.5f, 1279.5f, 719.49f};
    const int32_t scissor[4] = {-4, 8, 640, 360};
    const float blend_colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};

    // The typed recorders take state that is already decoded, so the guest entries are run once
    // here to produce it. The cases below therefore compare how a record is recorded, not how the
    // driver's words are decoded.
    const BlendRecord blend_record =
        decoded<BlendRecord>({"nvnCommandBufferBindBlendState", {addr(blend.data())}, {}});
    const ColorStateRecord colour_record =
        decoded<ColorStateRecord>({"nvnCommandBufferBindColorState", {addr(&colour)}, {}});
    const ChannelMaskRecord mask_record =
        decoded<ChannelMaskRecord>({"nvnCommandBufferBindChannelMaskState", {addr(&mask)}, {}});
    const DepthStencilRecord depth_record =
        decoded<DepthStencilRecord>({"nvnCommandBufferBindDepthStencilState", {addr(depth)}, {}});
    const PolygonRecord polygon_record =
        decoded<PolygonRecord>({"nvnCommandBufferBindPolygonState", {addr(&polygon)}, {}});
    // Five attributes of 12 bytes each make the 60 bytes; the two streams below take 8 bytes each,
    // which makes 16. The array sizes must follow the counts passed to the entries.
    const std::array<uint8_t, 60> attrib_records = decoded<std::array<uint8_t, 60>>(
        {"nvnCommandBufferBindVertexAttribState", {5, addr(attribs)}, {}});
    const std::array<uint8_t, 16> stream_records = decoded<std::array<uint8_t, 16>>(
        {"nvnCommandBufferBindVertexStreamState", {2, addr(streams)}, {}});

    // The fixed-state packets in their wide forms.
    std::array<uint32_t, 10> colour_words{};
    // The wide form gives each value a 32-bit word of its own: blend enables in words 0 to 7, then
    // the alpha test in word 8 and the logic operation in word 9.
    for (int t = 0; t < 8; ++t) colour_words[t] = colour_record.blend_enable[t];
    colour_words[8] = colour_record.alpha_test;
    colour_words[9] = colour_record.logic_op;
    std::array<uint32_t, 8> mask_words{};
    for (int t = 0; t < 8; ++t) mask_words[t] = mask_record.mask[t];
    std::array<uint32_t, 12> depth_words{depth_record.depth_test, depth_record.depth_write,
                                         depth_record.stencil_test, depth_record.depth_func};
    // Words 4 to 11 are copied as one block of 32 bytes that starts at byte 8 of the record. The
    // offset is written out by hand, so a change to the record's leading fields must be matched
    // here.
    std::memcpy(&depth_words[4], reinterpret_cast<const uint8_t*>(&depth_record) + 8, 32);
    // An integer followed by two floats, 12 bytes without padding. The guest entry gets the same
    // values split up: the enable in X1 and the bounds in S0 and S1.
    struct {
        uint32_t enable;
        float min, max;
    } bounds{1, 0.25f, 0.5f};
    // Face first, then value; the three stencil cases share it. 0x1AB does not fit in eight bits,
    // so both paths must also treat the upper bits alike.
    const uint32_t face_value[2] = {2, 0x1AB};

    // The typed draw puts the index address first, while the guest entry takes it fourth, after 4,
    // 1 and 6. The base vertex is negative to check its sign: the guest passes it as a 64-bit
    // register value, 0xFFFFFFFFFFFFFFFE.
    const EngineIndexedDraw indexed{0x5000, 4, 1, 6, -2};
    const EngineArrayDraw array{4, 3, 9};
    const EngineCompute compute{{2, 3, 4}};
    // Address and size lead here, whereas the guest passes 1 and 2 before them. The uniform and
    // storage cases share this packet and differ only in the flag given to engine_uniform_bind.
    const EngineBufferBind uniform{0x7000, 256, 1, 2};
    const EngineVertexBuffer vertex{0x9000, 512, 3};

    struct Case {
        const char* what;
        GuestCall guest;
        // The callbacks capture the packets and records above by reference, so the table can be
        // used only while this test's locals exist.
        std::function<void(uint64_t)> typed;
    };
    const float bias[3] = {1.5f, 2.5f, 0.25f};
    // Where a recorder takes a number and a pointer, the number decides what the pointer must lead
    // to. For record_engine_blend_depth, 0 goes with the decoded blend record, 1 with ten words, 2
    // with eight, 3 with four floats, 4 with twelve words, 5 to 7 with a face and a value, and 8
    // with the depth bounds. A new case must pair the two correctly, as the compiler cannot check
    // it.
    const Case cases[] = {
        {"indexed draw",
         {"nvnCommandBufferDrawElementsBaseVertex", {4, 1, 6, 0x5000, uint64_t(-2)}, {}},
         [&](uint64_t cb) { engine_indexed_draw(cb, &indexed, true); }},
        {"array draw",
         {"nvnCommandBufferDrawArrays", {4, 3, 9}, {}},
         [&](uint64_t cb) { engine_array_draw(cb, &array, true); }},
        {"compute",
         {"nvnCommandBufferDispatchCompute", {2, 3, 4}, {}},
         [&](uint64_t cb) { engine_compute(cb, &compute, true); }},
        {"program",
         {"nvnCommandBufferBindProgram", {0x7777, 0x1F}, {}},
         [&](uint64_t cb) { engine_program_bind(cb, 0x7777, 0x1F, true); }},
        {"uniform",
         {"nvnCommandBufferBindUniformBuffer", {1, 2, 0x7000, 256}, {}},
         [&](uint64_t cb) { engine_uniform_bind(cb, false, &uniform, true); }},
        {"storage",
         {"nvnCommandBufferBindStorageBuffer", {1, 2, 0x7000, 256}, {}},
         [&](uint64_t cb) { engine_uniform_bind(cb, true, &uniform, true); }},
        {"vertex buffer",
         {"nvnCommandBufferBindVertexBuffer", {3, 0x9000, 512}, {}},
         [&](uint64_t cb) { record_engine_vertex_buffer(cb, &vertex, true); }},
        {"texture",
         {"nvnCommandBufferBindTexture", {4, 7, 0x12345}, {}},
         [&](uint64_t cb) { record_engine_texture_binding(cb, 4, 7, 0x12345, true); }},
        {"texture pool",
         {"nvnCommandBufferSetTexturePool", {0x4400}, {}},
         [&](uint64_t cb) { record_engine_pool_binding(cb, 1, 0x4400, true); }},
        {"sampler pool",
         {"nvnCommandBufferSetSamplerPool", {0x4500}, {}},
         [&](uint64_t cb) { record_engine_pool_binding(cb, 2, 0x4500, true); }},
        {"depth range",
         {"nvnCommandBufferSetDepthRanges", {0, 1, addr(range)}, {}},
         [&](uint64_t cb) { record_engine_viewport(cb, 0, range, true); }},
        {"viewport",
         {"nvnCommandBufferSetViewports", {0, 1, addr(viewport)}, {}},
         [&](uint64_t cb) { record_engine_viewport(cb, 1, viewport, true); }},
        {"scissor",
         {"nvnCommandBufferSetScissors", {0, 1, addr(scissor)}, {}},
         [&](uint64_t cb) { record_engine_viewport(cb, 2, scissor, true); }},
        {"polygon",
         {"nvnCommandBufferBindPolygonState", {addr(&polygon)}, {}},
         [&](uint64_t cb) { record_engine_polygon_bias(cb, 0, &polygon_record, true); }},
        {"offset clamp",
         {"nvnCommandBufferSetPolygonOffsetClamp", {}, {1.5f, 2.5f, 0.25f}},
         [&](uint64_t cb) { record_engine_polygon_bias(cb, 1, bias, true); }},
        {"multisample",
         {"nvnCommandBufferBindMultisampleState", {addr(multisample)}, {}},
         [&](uint64_t cb) {
             const uint32_t value = 1; // what the stand-in driver reads from the object
             record_engine_polygon_bias(cb, 2, &value, true);
         }},
        {"blend",
         {"nvnCommandBufferBindBlendState", {addr(blend.data())}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 0, &blend_record, true); }},
        {"colour",
         {"nvnCommandBufferBindColorState", {addr(&colour)}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 1, colour_words.data(), true); }},
        {"channel masks",
         {"nvnCommandBufferBindChannelMaskState", {addr(&mask)}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 2, mask_words.data(), true); }},
        {"blend colour",
         {"nvnCommandBufferSetBlendColor", {addr(blend_colour)}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 3, blend_colour, true); }},
        {"depth/stencil",
         {"nvnCommandBufferBindDepthStencilState", {addr(depth)}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 4, depth_words.data(), true); }},
        {"stencil mask",
         {"nvnCommandBufferSetStencilMask", {2, 0x1AB}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 5, face_value, true); }},
        {"stencil value mask",
         {"nvnCommandBufferSetStencilValueMask", {2, 0x1AB}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 6, face_value, true); }},
        {"stencil reference",
         {"nvnCommandBufferSetStencilRef", {2, 0x1AB}, {}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 7, face_value, true); }},
        {"depth bounds",
         {"nvnCommandBufferSetDepthBounds", {1}, {0.25f, 0.5f}},
         [&](uint64_t cb) { record_engine_blend_depth(cb, 8, &bounds, true); }},
        {"depth clamp",
         {"nvnCommandBufferSetDepthClamp", {3}, {}},
         [&](uint64_t cb) { record_engine_polygon_option(cb, 1, 3, true); }},
        {"rasterizer discard",
         {"nvnCommandBufferSetRasterizerDiscard", {1}, {}},
         [&](uint64_t cb) { record_engine_polygon_option(cb, 2, 1, true); }},
        {"vertex attributes",
         {"nvnCommandBufferBindVertexAttribState", {5, addr(attribs)}, {}},
         [&](uint64_t cb) { record_engine_vertex_attribs(cb, 5, attrib_records.data(), true); }},
        {"vertex streams",
         {"nvnCommandBufferBindVertexStreamState", {2, addr(streams)}, {}},
         [&](uint64_t cb) { record_engine_vertex_streams(cb, 2, stream_records.data(), true); }},
    };
    for (const Case& c : cases) {
        const Listed guest = record_with([&](uint64_t cb) { call_guest(cb, c.guest); });
        const Listed typed = record_with(c.typed);
        // Fatal, because the first command of each list is indexed just below.
        ASSERT_EQ(guest.commands.size(), 1u) << c.what;
        ASSERT_EQ(typed.commands.size(), 1u) << c.what;
        // Compares every byte of the command, so a field that only one of the two paths fills in
        // also fails the case.
        EXPECT_EQ(std::memcmp(&guest.commands[0], &typed.commands[0], sizeof(Cmd)), 0) << c.what;
        // The counts must agree before the loop indexes both lists. Commands without a payload
        // pass with zero on each side.
        ASSERT_EQ(guest.payloads.size(), typed.payloads.size()) << c.what;
        for (size_t k = 0; k < guest.payloads.size(); ++k)
            EXPECT_EQ(guest.payloads[k], typed.payloads[k]) << c.what;
    }
    // The viewport rounds halves away from zero.
    const Listed v =
        record_with([&](uint64_t cb) { record_engine_viewport(cb, 1, viewport, false); });
    // Rounding to even would give 10 for 10.5, and adding a half and rounding down would give 0
    // for -0.5. The expected 11 and -1 rule out both, while 719.49 must still go down to 719.
    EXPECT_EQ((std::array{v.commands[0].i[0], v.commands[0].i[1], v.commands[0].i[2],
                          v.commands[0].i[3]}),
              (std::array{11, -1, 1280, 719}));
}

TEST_F(EnginePacketsTest, DrawsWithoutTypedPackets) {
    // Both counters run on over the process, so their values are kept here and only the increase
    // is checked.
    const uint64_t draws = recorded_draw_count();
    const uint64_t verified = engine_counters().indexed_verified;
    const EngineIndexedDraw empty{0x5000, 4, 1, 0, 0};
    const Listed e = record_with([&](uint64_t cb) { engine_indexed_draw(cb, &empty, true); });
    EXPECT_EQ(e.commands[0].op, uint8_t(CmdOp::DrawElements));
    EXPECT_EQ(e.commands[0].a5, 0u) << "no typed packet for no indices";
    EXPECT_EQ(engine_counters().indexed_verified, verified + 1) << "and the check passes";

    // Eight vertices from the first one on, enough for two quads, so the missing typed packet is
    // due to the primitive and not to an empty draw.
    const EngineArrayDraw quads{7, 0, 8};
    const Listed q = record_with([&](uint64_t cb) { engine_array_draw(cb, &quads, true); });
    EXPECT_EQ(q.commands[0].op, uint8_t(CmdOp::DrawArrays));
    EXPECT_EQ(q.commands[0].a5, 0u) << "quads are drawn from the plain arguments";
    // Both draws count, the one without indices included, though neither carries a typed packet.
    EXPECT_EQ(recorded_draw_count(), draws + 2);
}

TEST_F(EnginePacketsTest, OptionsAndPoolsThatRecordNothing) {
    const uint64_t option0 = engine_counters().polygon_option_requests[0];
    const Listed none =
        record_with([&](uint64_t cb) { record_engine_polygon_option(cb, 0, 1, true); });
    EXPECT_TRUE(none.commands.empty());
    // The request is counted even though no command comes of it.
    EXPECT_EQ(engine_counters().polygon_option_requests[0], option0 + 1);
    const Listed unverified =
        record_with([&](uint64_t cb) { record_engine_polygon_option(cb, 3, 1, false); });
    EXPECT_TRUE(unverified.commands.empty());

    const EngineCounters before = engine_counters();
    // Kinds 1 and 2 are the texture and sampler pools. Kind 3 is neither, so it leaves no command
    // and moves neither counter, but the process goes on, unlike with the bad values in the
    // scenarios below.
    const Listed pool =
        record_with([&](uint64_t cb) { record_engine_pool_binding(cb, 3, 0x4400, true); });
    EXPECT_TRUE(pool.commands.empty());
    const EngineCounters after = engine_counters();
    EXPECT_EQ(after.texture_pool_bindings, before.texture_pool_bindings);
    EXPECT_EQ(after.sampler_pool_bindings, before.sampler_pool_bindings);
}

// ---- Bounds and contracts that end the process ------------------------------------------

TEST(EngineScenario, DISABLED_FixedStateType9) {
    // Type 9 is one past the last type used above. Twelve words match the longest array of words
    // any type is given above, so only the type is wrong. GoogleTest skips DISABLED_ tests in a
    // normal run; the bounds test below starts them by name.
    const uint32_t values[12] = {};
    record_engine_blend_depth(test::new_command_buffer(), 9, values, false);
}
TEST(EngineScenario, DISABLED_PolygonOption4) {
    record_engine_polygon_option(test::new_command_buffer(), 4, 0, false);
}
TEST(EngineScenario, DISABLED_Attributes33) {
    // The buffer really holds 33 records, 396 bytes, so the count is the only thing that can end
    // the process.
    const uint8_t records[33 * 12] = {};
    record_engine_vertex_attribs(test::new_command_buffer(), 33, records, false);
}
TEST(EngineScenario, DISABLED_Streams33) {
    const uint8_t records[33 * 8] = {};
    record_engine_vertex_streams(test::new_command_buffer(), 33, records, false);
}

TEST(EngineBoundsTest, OutOfBoundsPacketsEndTheProcess) {
    struct Case {
        const wchar_t* scenario;
        const char* text;
    };
    for (const Case c :
         {Case{L"EngineScenario.DISABLED_FixedStateType9",
               "Unsupported typed fixed-state operation"},
          Case{L"EngineScenario.DISABLED_PolygonOption4", "Unsupported typed polygon option"},
          Case{L"EngineScenario.DISABLED_Attributes33",
               "Typed vertex attribute count out of bounds"},
          Case{L"EngineScenario.DISABLED_Streams33", "Typed vertex stream count out of bounds"}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        // Each scenario ends its process, so it runs in a child and the loop can go on to the next
        // one.
        const nx::test::ChildResult r = nx::test::run_this_test(c.scenario, options);
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        // The exit code is the same for all four scenarios, so the text is what shows that the
        // intended check ended the child. This is why the output is captured.
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
    }
}

TEST(EngineModeOffTest, NoTypedPackets) {
    if (engine_draw_mode() != 0) GTEST_SKIP() << "runs with VORELIN_VULKAN_ENGINE_DRAW=0";
    const EngineIndexedDraw indexed{0x5000, 4, 1, 6, 0};
    const EngineCompute compute{{1, 1, 1}};
    const Listed l = record_with([&](uint64_t cb) {
        engine_indexed_draw(cb, &indexed, true);
        engine_compute(cb, &compute, true);
    });
    // The OR is zero only if both values are, so one check covers the draw and the dispatch.
    EXPECT_EQ(l.commands[0].a5 | l.commands[1].a5, 0u);
}

} // namespace
} // namespace nx::nvn
