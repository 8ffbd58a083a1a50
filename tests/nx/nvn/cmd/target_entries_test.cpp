// Render targets, clears, the first viewport and scissor, and calls, as
// recorded.
#include "recording_fixture.h"

#include "nx/nvn/cmd/target_entries.h"

#include <bit>

namespace nx::nvn {
namespace {

using test::record_one;
using test::registers;

class TargetEntriesTest : public ::testing::Test {
protected:
    void SetUp() override { test::StandInDriver::install(); }
};

// Copies the first command's payload bytes into a typed record, so the bytes need no particular
// alignment. With no command recorded, at(0) throws and the test fails there.
TargetViewRecord views_of(const CmdList& list) {
    TargetViewRecord r;
    const CmdPayload& p = test::payload_of(list, list.commands.at(0));
    EXPECT_EQ(p.size(), sizeof(r));
    std::memcpy(&r, p.data(), sizeof(r));
    return r;
}

TEST_F(TargetEntriesTest, RenderTargetsCopyTexturesAndViewsOfTheirSlots) {
    // The arguments are level, layer and format, as the checks below read them back. They differ
    // between the views, so a swapped field or slot shows up.
    const test::StandInView colour0(2, 3, 37), colour1(1, 7, 56), depth(0, 5, 51);
    const uint64_t textures[2] = {0xA000, 0xB000};
    const uint64_t views[2] = {colour0.address(), colour1.address()};
    const CmdListRef list =
        record_one(&CommandBufferSetRenderTargets,
                   registers({0, 2, reinterpret_cast<uint64_t>(textures),
                              reinterpret_cast<uint64_t>(views), 0xD000, depth.address()}));
    ASSERT_EQ(list->commands.size(), 1u);
    const Cmd& c = list->commands[0];
    EXPECT_EQ(c.op, uint8_t(CmdOp::SetRenderTargets));
    EXPECT_EQ(c.n, 2u);
    EXPECT_EQ(c.a0, 0xA000u);
    EXPECT_EQ(c.a1, 0xB000u);
    EXPECT_EQ(c.a2, 0u);
    // The depth target has the fixed slot 8 however many colour targets are bound; its view
    // likewise lands at index 8 of the record.
    EXPECT_EQ(c.a8, 0xD000u);
    const TargetViewRecord r = views_of(*list);
    EXPECT_EQ(r.level[0], 2);
    EXPECT_EQ(r.layer[0], 3);
    EXPECT_EQ(r.format[0], 37);
    EXPECT_EQ(r.level[1], 1);
    EXPECT_EQ(r.layer[1], 7);
    EXPECT_EQ(r.format[1], 56);
    EXPECT_EQ(r.format[2], 0);
    EXPECT_EQ(r.layer[8], 5);
    EXPECT_EQ(r.format[8], 51);
}

TEST_F(TargetEntriesTest, RenderTargetEdgeCases) {
    const test::StandInView colour(4, 4, 37), depth(0, 2, 51);
    const uint64_t textures[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint64_t views[9];
    for (uint64_t& v : views) v = colour.address();
    struct Case {
        uint64_t count;
        const uint64_t* views;
        uint32_t n;
        uint16_t colour_format;
    };
    // A count of 0 records no colour target. Two textures with a null view array keep n at 2 but
    // leave their formats 0. A count of 9 is cut to 8, so the ninth array entry is not counted.
    for (const Case k : {Case{0, views, 0, 0}, Case{2, nullptr, 2, 0}, Case{9, views, 8, 37}}) {
        const CmdListRef list =
            record_one(&CommandBufferSetRenderTargets,
                       registers({0, k.count, reinterpret_cast<uint64_t>(textures),
                                  reinterpret_cast<uint64_t>(k.views), 0xD000, depth.address()}));
        const Cmd& c = list->commands.at(0);
        EXPECT_EQ(c.n, k.n) << k.count;
        EXPECT_EQ(k.n ? c.a0 : 0, k.n ? 1u : 0u);
        // Only the count of 9 fills slot 7, with textures[7], which is 8; unused slots stay 0.
        EXPECT_EQ(c.a7, k.n == 8 ? 8u : 0u);
        const TargetViewRecord r = views_of(*list);
        EXPECT_EQ(r.format[0], k.n && k.views ? 37 : 0) << k.count;
        EXPECT_EQ(r.format[7], k.colour_format) << k.count;
        EXPECT_EQ(r.format[8], 51) << "the depth view is read in every case";
        EXPECT_EQ(r.reserved, 0);
    }
}

TEST_F(TargetEntriesTest, ClearColorCopiesTheValuesBitForBit) {
    // The first and last patterns are NaNs and the second is 1.0f. A NaN compares unequal even to
    // itself, so the values are checked as integers, which also shows that the NaN payload bits
    // survive.
    const uint32_t values[4] = {0x7FC00001, 0x3F800000, 0, 0xFFFFFFFF};
    CmdListRef list = record_one(&CommandBufferClearColor,
                                 registers({0, 2, reinterpret_cast<uint64_t>(values), 0xF}));
    const Cmd& c = list->commands.at(0);
    EXPECT_EQ(c.op, uint8_t(CmdOp::ClearColor));
    EXPECT_EQ(c.n, 2u);
    EXPECT_EQ(c.mask, 0xFu);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(std::bit_cast<uint32_t>(c.f[k]), values[k]);

    // A null value pointer still records the clear, with zeros for the colour.
    list = record_one(&CommandBufferClearColor, registers({0, 0, 0, 0xF}));
    for (float f : list->commands.at(0).f) EXPECT_EQ(std::bit_cast<uint32_t>(f), 0u);
}

TEST_F(TargetEntriesTest, ClearDepthStencilPacksWriteFlagAndStencilMask) {
    CPU cpu = registers({0, 3, 0x80, 0x1FF});
    // Under the AArch64 calling convention a float argument travels in s0 and takes up no general
    // register, so the depth value is set apart from the list.
    set_s_register(cpu, 0, 0.75f);
    const CmdListRef list = record_one(&CommandBufferClearDepthStencil, cpu);
    const Cmd& c = list->commands.at(0);
    // The low byte is the depth write flag, where 3 comes down to 1. The next byte is the low byte
    // of the stencil mask, 0x1FF & 0xFF = 0xFF. Together that is 0xFF << 8 | 1 = 0xFF01.
    EXPECT_EQ(c.mask, 0xFF01u);
    EXPECT_EQ(c.f[0], 0.75f);
    EXPECT_EQ(c.i[0], 0x80);
}

TEST_F(TargetEntriesTest, ViewportAndScissorKeepSignedValues) {
    // Both entries take the same arguments and store them in i[0] to i[3], so one loop covers them
    // and only the op differs.
    for (auto [entry, op] : {std::pair{&CommandBufferSetViewport, CmdOp::SetViewports},
                             std::pair{&CommandBufferSetScissor, CmdOp::SetScissors}}) {
        const CmdListRef list = record_one(entry, registers({0, 0xFFFFFFFF, 2, 1280, 0x1FFFFFFFF}));
        const Cmd& c = list->commands.at(0);
        EXPECT_EQ(c.op, uint8_t(op));
        EXPECT_EQ(c.i[0], -1);
        EXPECT_EQ(c.i[1], 2);
        EXPECT_EQ(c.i[2], 1280);
        EXPECT_EQ(c.i[3], -1) << "32-bit values from the low half";
    }
}

TEST_F(TargetEntriesTest, NegativeViewportsAreRecordedAndLoggedTenTimes) {
    // The count runs on for the whole process, and other tests here may already have recorded
    // negative sizes.
    const uint32_t before = negative_viewport_count();
    testing::internal::CaptureStderr();
    // Twelve calls go past the limit of ten log lines even when the count starts at 0.
    for (int k = 0; k < 12; ++k)
        record_one(&CommandBufferSetViewport, registers({0, 0, 0, 5, uint64_t(-4)}));
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // The search resumes one character after the last match, so each logged line is counted once.
    for (size_t at = 0; (at = log.find("nvn: SetViewport with a negative size: 0 0 5 -4\n", at)) !=
                        std::string::npos;
         ++at)
        ++lines;
    // Earlier negative viewports use up part of the ten lines: a count of 1 before leaves 9. The
    // comparison comes first because 10u - before is unsigned and would wrap for larger counts.
    EXPECT_EQ(lines, before >= 10 ? 0u : 10u - before);
    // Counting goes on after the logging has stopped.
    EXPECT_EQ(negative_viewport_count(), before + 12);
}

TEST_F(TargetEntriesTest, CallCommandsRecordsEachHandleInOrder) {
    // The handles are out of numeric order, so a sorted or reversed recording would fail.
    const uint64_t handles[3] = {30, 10, 20};
    const uint64_t before = command_counters().calls.load();
    const CmdListRef list = record_one(&CommandBufferCallCommands,
                                       registers({0, 3, reinterpret_cast<uint64_t>(handles)}));
    ASSERT_EQ(list->commands.size(), 3u);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(list->commands[k].op, uint8_t(CmdOp::CallCommands));
        EXPECT_EQ(list->commands[k].a0, handles[k]);
    }
    EXPECT_EQ(list->has_calls_or_buffer_copies, 1);
    // One call with three handles adds three to the counter, one for each recorded command.
    EXPECT_EQ(command_counters().calls.load() - before, 3u);
}

} // namespace
} // namespace nx::nvn
