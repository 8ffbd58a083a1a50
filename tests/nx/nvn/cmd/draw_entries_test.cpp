// Draws and dispatches as recorded: the guest's arguments and, where the
// engine draw mode allows, the typed packet of the same draw.
#include "recording_fixture.h"

#include "guest/guest_functions.h"
#include "nx/core/guest_context.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/resources/vk_conversions.h"

namespace nx::nvn {
namespace {

using test::record_one;
using test::registers;

// Packs two 32-bit values as the packets hold them. The high half is widened before the shift,
// because shifting a 32-bit value by 32 is undefined.
constexpr uint64_t word(uint32_t low, uint32_t high) {
    return low | (uint64_t{high} << 32);
}

TEST(DrawEntriesTest, ArrayDrawPackets) {
    ASSERT_NE(engine_draw_mode(), 0);
    struct Case {
        const char* what;
        void (*entry)(CPU&);
        CPU cpu;
        bool packet;
        int32_t instances;
    };
    // The command is recorded with the guest's arguments in each case; only the packet depends on
    // them. Mode 7, a count of 0, a negative first vertex and 0 instances each leave it out.
    for (const Case& k : {
             Case{"plain", &CommandBufferDrawArrays, registers({0, 4, 3, 6}), true, 1},
             Case{"quads never", &CommandBufferDrawArrays, registers({0, 7, 0, 6}), false, 1},
             Case{"no vertices", &CommandBufferDrawArrays, registers({0, 4, 0, 0}), false, 1},
             Case{"negative first", &CommandBufferDrawArrays, registers({0, 4, uint64_t(-1), 6}),
                  false, 1},
             Case{"instanced", &CommandBufferDrawArraysInstanced, registers({0, 4, 3, 6, 2, 5}),
                  true, 5},
             Case{"no instances", &CommandBufferDrawArraysInstanced, registers({0, 4, 3, 6, 2, 0}),
                  false, 0},
         }) {
        // The counter runs on across tests, so the difference is compared. A draw without a
        // packet, or even without vertices, still counts as one.
        const uint64_t draws = recorded_draw_count();
        const Cmd c = record_one(k.entry, k.cpu)->commands.at(0);
        EXPECT_EQ(recorded_draw_count() - draws, 1u) << k.what;
        EXPECT_EQ(c.op, uint8_t(CmdOp::DrawArrays));
        EXPECT_EQ(c.n, uint32_t(k.cpu.x[1]));
        EXPECT_EQ(c.i[0], int32_t(k.cpu.x[2]));
        EXPECT_EQ(c.i[1], int32_t(k.cpu.x[3]));
        EXPECT_EQ(c.i[3], k.instances) << k.what;
        // The packet words must all be zero, not just the tag, so nothing of a refused packet
        // stays behind.
        if (!k.packet) {
            EXPECT_EQ(c.a5 | c.a6 | c.a7 | c.a8, 0u) << k.what;
            continue;
        }
        EXPECT_EQ(c.a5, kArrayDrawTag);
        // Count in the low half and instances in the high: 6 vertices and 5 instances give
        // 0x500000006. A draw that is not instanced counts as 1 instance.
        EXPECT_EQ(c.a6, word(uint32_t(k.cpu.x[3]), uint32_t(k.instances))) << k.what;
        // The first vertex is in the low half, with `i[2]` of the same command in the high.
        EXPECT_EQ(c.a7, word(uint32_t(k.cpu.x[2]), uint32_t(c.i[2]))) << k.what;
    }
}

TEST(DrawEntriesTest, IndexedDrawPacket) {
    const Cmd c = record_one(&CommandBufferDrawElementsInstanced,
                             registers({0, 4, 0, 36, 0x8000, uint64_t(-5), 0, 3}))
                      ->commands.at(0);
    EXPECT_EQ(c.op, uint8_t(CmdOp::DrawElements));
    EXPECT_EQ(c.mask, 0u);
    EXPECT_EQ(c.a0, 0x8000u);
    // The size of the indices in bytes: 36 of one byte each.
    EXPECT_EQ(c.a4, 36u);
    EXPECT_EQ(c.a5, 0x5844494b56474e45u);
    // 3 instances above 36 indices (0x24).
    EXPECT_EQ(c.a6, 0x300000024u);
    // The base vertex -5 is kept as a 32-bit two's complement value in the high half, 0xfffffffb.
    // The sign must not spill into the low half.
    EXPECT_EQ(c.a7, 0xfffffffb00000000u);
    // The high half is the Vulkan index type: 0x3b9ed528 is 1000265000, the value for 8-bit
    // indices.
    EXPECT_EQ(c.a8, 0x3b9ed52800000000u);
    EXPECT_EQ(c.i[0], 36);
    EXPECT_EQ(c.i[1], -5);
    EXPECT_EQ(c.i[3], 3);
}

TEST(DrawEntriesTest, IndexedDrawsWithoutPackets) {
    struct Case {
        const char* what;
        void (*entry)(CPU&);
        CPU cpu;
        uint64_t a4;
    };
    // The byte size is count times index size, 10 · 2 = 20 and 10 · 4 = 40, and drops to 0 when
    // the draw can't have a packet. Mode 7 rules out a packet for array draws but not here, as the
    // second case shows.
    for (const Case& k : {
             Case{"16-bit", &CommandBufferDrawElements, registers({0, 4, 1, 10, 0x8000}), 20},
             Case{"32-bit with base", &CommandBufferDrawElementsBaseVertex,
                  registers({0, 7, 2, 10, 0x8000, 9}), 40},
             Case{"null indices", &CommandBufferDrawElements, registers({0, 4, 1, 10, 0}), 0},
             Case{"unknown type", &CommandBufferDrawElements, registers({0, 4, 3, 10, 0x8000}), 0},
             Case{"no indices", &CommandBufferDrawElements, registers({0, 4, 1, 0, 0x8000}), 0},
             Case{"no instances", &CommandBufferDrawElementsInstanced,
                  registers({0, 4, 1, 10, 0x8000, 0, 0, 0}), 0},
         }) {
        const Cmd c = record_one(k.entry, k.cpu)->commands.at(0);
        EXPECT_EQ(c.a4, k.a4) << k.what;
        // Size and packet go together: a reader may take a nonzero `a4` to mean that the packet is
        // there.
        EXPECT_EQ(c.a5 != 0, k.a4 != 0) << k.what;
        if (k.entry == &CommandBufferDrawElementsBaseVertex) {
            EXPECT_EQ(c.i[1], 9);
            // The base vertex is held twice, in the guest arguments and in the packet's high half.
            EXPECT_EQ(c.a7, word(0, 9));
            EXPECT_EQ(c.a8, word(0, kVkIndexTypeUint32));
        }
    }
}

TEST(DrawEntriesTest, Dispatches) {
    // A group count of 0 in one direction is recorded as given but gets no packet.
    Cmd c = record_one(&CommandBufferDispatchCompute, registers({0, 4, 0, 1}))->commands.at(0);
    EXPECT_EQ(c.op, uint8_t(CmdOp::DispatchCompute));
    EXPECT_EQ((std::array{c.i[0], c.i[1], c.i[2]}), (std::array{4, 0, 1}));
    EXPECT_EQ(c.a5, 0u);
    c = record_one(&CommandBufferDispatchCompute, registers({0, 4, 2, 1}))->commands.at(0);
    EXPECT_EQ(c.a5, kDispatchTag);
    // The groups lie in x, y, z order: x and y share this word and z has the low half of the next.
    EXPECT_EQ(c.a6, word(4, 2));
    EXPECT_EQ(c.a7, word(1, 0));
    const uint64_t draws = recorded_draw_count();
    // An indirect dispatch is marked by `n` = 1 and keeps the guest address of its arguments. The
    // counts are not known at record time, so there is no packet.
    c = record_one(&CommandBufferDispatchComputeIndirect, registers({0, 0xABC0}))->commands.at(0);
    EXPECT_EQ(c.n, 1u);
    EXPECT_EQ(c.a0, 0xABC0u);
    EXPECT_EQ(c.a5, 0u);
    EXPECT_EQ(recorded_draw_count(), draws) << "dispatches are not draws";
}

// Unset means mode 1. Otherwise the leading number counts, after any blanks, and text without one
// is 0, so "off" turns the mode off.
TEST(DrawEntriesTest, EngineDrawModeReading) {
    EXPECT_EQ(parse_engine_draw_mode(nullptr), 1);
    EXPECT_EQ(parse_engine_draw_mode("0"), 0);
    EXPECT_EQ(parse_engine_draw_mode("2x"), 2);
    EXPECT_EQ(parse_engine_draw_mode("off"), 0);
    EXPECT_EQ(parse_engine_draw_mode(" 3"), 3);
}

// Registers of an indexed draw with a base vertex, as the guest passes them: mode 4, the index
// type, 12 indices at 0x8000, base vertex 2.
GuestContext draw_context(uint64_t cb, uint64_t type) {
    GuestContext ctx{};
    ctx.x[0] = cb;
    ctx.x[1] = 4;
    ctx.x[2] = type;
    ctx.x[3] = 12;
    ctx.x[4] = 0x8000;
    ctx.x[5] = 2;
    ctx.sp = 0x3000100000;
    return ctx;
}

// Through the bridge, as the game's one call site reaches it.
TEST(DrawEntriesTest, TheShortcutRecordsTheCallSitesDrawOnce) {
    const uint64_t stub = graphics_proc_address("nvnCommandBufferDrawElementsBaseVertex");
    // The two addresses differ only in where the call comes from. Both must give the same command,
    // whichever way the bridge takes.
    for (const uint64_t site : {kTypedIndexedDrawSite, kTypedIndexedDrawSite + 4}) {
        const uint64_t cb = test::new_command_buffer();
        begin_recording(cb);
        GuestContext ctx = draw_context(cb, 1);
        const uint64_t draws = recorded_draw_count();
        fixture::call_indirect(&ctx, stub, site);
        const CmdListRef list = test::end_and_peek(cb);
        ASSERT_EQ(list->commands.size(), 1u);
        // Exactly one: if the shortcut recorded the draw and the ordinary entry ran as well, there
        // would be two.
        EXPECT_EQ(recorded_draw_count() - draws, 1u);
        const Cmd& c = list->commands[0];
        EXPECT_EQ(c.a5, kIndexedDrawTag);
        // 12 indices of 2 bytes.
        EXPECT_EQ(c.a4, 24u);
        EXPECT_EQ(c.i[1], 2);
    }
}

TEST(DrawEntriesTest, TheShortcutDeclinesWhatItDoesNotKnow) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    // Index types 0 and 3 are both declined, though an ordinary draw with type 0 does get a
    // packet. 0 is the answer for a declined call.
    for (GuestContext ctx : {draw_context(cb, 0), draw_context(cb, 3)})
        EXPECT_EQ(
            record_typed_indexed_draw_shortcut(&CommandBufferDrawElementsBaseVertexDirect, &ctx),
            0);
    GuestContext ctx = draw_context(cb, 1);
    // The registers are the ones that would do, but the function is another, so the shortcut has
    // to check which entry it stands in for.
    EXPECT_EQ(record_typed_indexed_draw_shortcut(&CommandBufferDrawElementsDirect, &ctx), 0);
    ctx.x[4] = 0;
    EXPECT_EQ(record_typed_indexed_draw_shortcut(&CommandBufferDrawElementsBaseVertexDirect, &ctx),
              0);
    // Declining must leave no trace. A command recorded before giving up would appear a second
    // time once the ordinary entry records the draw.
    EXPECT_TRUE(test::end_and_peek(cb)->commands.empty());
}

TEST(DrawEntriesTest, EveryDirectVariantIsPaired) {
    // The direct variant is looked up by the host function's address, so each name must be
    // registered and also paired.
    for (const char* name :
         {"nvnCommandBufferBindUniformBuffer", "nvnCommandBufferBindStorageBuffer",
          "nvnCommandBufferBindTexture", "nvnCommandBufferBindVertexBuffer",
          "nvnCommandBufferSetTexturePool", "nvnCommandBufferSetSamplerPool",
          "nvnCommandBufferUpdateUniformBuffer", "nvnCommandBufferDrawArrays",
          "nvnCommandBufferDrawArraysInstanced", "nvnCommandBufferDrawElements",
          "nvnCommandBufferDrawElementsBaseVertex", "nvnCommandBufferDrawElementsInstanced",
          "nvnCommandBufferReportCounter", "nvnCommandBufferDispatchCompute"})
        EXPECT_NE(direct_graphics_function(registered_host_function(name)), nullptr) << name;
    // The counterexample: an entry with no direct variant gives null.
    EXPECT_EQ(direct_graphics_function(registered_host_function("nvnCommandBufferBindProgram")),
              nullptr);
}

TEST(EngineDrawOffTest, NoPacketsAndTheShortcutDeclines) {
    if (engine_draw_mode() != 0) GTEST_SKIP() << "runs with VORELIN_VULKAN_ENGINE_DRAW=0";
    EXPECT_EQ(record_one(&CommandBufferDrawArrays, registers({0, 4, 0, 6}))->commands.at(0).a5, 0u);
    const Cmd c =
        record_one(&CommandBufferDrawElements, registers({0, 4, 1, 10, 0x8000}))->commands.at(0);
    EXPECT_EQ(c.a5, 0u);
    // In mode 0 the index size is left out along with the packet; with packets on, the same draw
    // gives 20.
    EXPECT_EQ(c.a4, 0u);
    EXPECT_EQ(record_one(&CommandBufferDispatchCompute, registers({0, 1, 1, 1}))->commands.at(0).a5,
              0u);
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    // Type 1 with a non-null index address is what the shortcut accepts in other modes, so the
    // mode alone makes it decline.
    GuestContext ctx = draw_context(cb, 1);
    EXPECT_EQ(record_typed_indexed_draw_shortcut(&CommandBufferDrawElementsBaseVertexDirect, &ctx),
              0);
    EXPECT_TRUE(test::end_and_peek(cb)->commands.empty());
}

} // namespace
} // namespace nx::nvn
