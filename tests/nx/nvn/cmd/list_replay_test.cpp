// The list replay driver over lists built in the tests, with a recording
// fake of the draw path. Settings the driver reads once run in children.
#include "list_replay_fixture.h"

#include "nx/fast/fast_paths.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/cmd/producer_state.h"
#include "nx/nvn/shader/shader_masks.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace nx::nvn {
namespace {

using test::FakeDrawPath;
using test::recording_buffer;

// Replays recorded command lists and checks what reaches the draw path, in which order and with
// which state. In the basic path a test records commands, ends the list, peeks its handle and
// replays it, while process-wide hooks append each call to a shared log that the assertions read.
// The producer tests apply packets straight to the process-wide raster and fixed state, which is
// reset before each of them. Scenarios named DISABLED_ run in a child process started here, with
// environment variables of their own, and the parent judges them by exit code and captured output.
nx::test::ChildResult run_child(const wchar_t* scenario,
                                std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = std::move(env);
    return nx::test::run_this_test(scenario, options);
}

// Counts occurrences, not lines: a needle found twice on one line counts twice, so callers pass
// text that a line holds once.
size_t count_lines(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class ListReplayTest : public ::testing::Test {
protected:
    void SetUp() override { FakeDrawPath::install(); }
    // The hooks are process-wide and would otherwise stay in place for the next test.
    void TearDown() override { set_list_replay_hooks({}); }
    TargetSet targets{};
};

// ---- Calls ------------------------------------------------------------------------

TEST_F(ListReplayTest, AChainOfCallsStopsAtDepthEight) {
    // The list at depth 8 calls another one, which is never replayed.
    const uint64_t beyond_cb = recording_buffer();
    // This draw has an id of its own, so one level of recursion too many would show up as a 99 in
    // the draw log.
    record_command(beyond_cb, test::typed_draw(99), nullptr, 0);
    uint64_t next = test::end_list(beyond_cb);
    CmdListRef first;
    // The chain is built from the innermost list outwards, because a call can only be recorded
    // once the list it names has ended and has a handle.
    for (int depth = 8; depth >= 0; --depth) {
        const uint64_t cb = recording_buffer();
        record_command(cb, test::typed_draw(depth), nullptr, 0);
        record_command(cb, test::call(next), nullptr, 0);
        next = test::end_list(cb);
        if (depth == 0) first = peek_cmd_list(next);
    }
    const uint64_t pass_before = nx::fast::current_replay_pass();
    test::replay(first, targets);
    // The outermost list is at depth 0, so depths 0 to 8 make nine replayed lists, and the tenth
    // is skipped without an error.
    EXPECT_EQ(FakeDrawPath::ids('d'), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(nx::fast::current_replay_pass(), pass_before) << "restored after the walk";
}

// Each list replayed has its pass: a called list its own, the caller's current
// again after it, also when the called list ends by an exception.
std::vector<std::pair<int32_t, uint64_t>> draw_passes;

TEST_F(ListReplayTest, ACalledListHasItsOwnPassAndTheCallerGetsItsBack) {
    ListReplayHooks h{};
    h.draw = [](VkCommandBuffer, TargetSet&, uint32_t, bool, const Cmd& c) {
        // The entry is added before the throw, so the failing draw is still counted and its pass
        // can be checked.
        draw_passes.push_back({c.i[0], nx::fast::current_replay_pass()});
        if (c.i[0] == 66) throw std::runtime_error("inner draw failed");
    };
    // This replaces the whole set of hooks from SetUp. The lists here hold just draws and calls,
    // so the draw hook is enough.
    set_list_replay_hooks(h);
    for (const int32_t inner_id : {2, 66}) {
        // The log is global and would otherwise carry the first round's three entries into the
        // second.
        draw_passes.clear();
        const uint64_t inner_cb = recording_buffer();
        record_command(inner_cb, test::typed_draw(inner_id), nullptr, 0);
        const uint64_t inner = test::end_list(inner_cb);
        const uint64_t cb = recording_buffer();
        record_command(cb, test::typed_draw(1), nullptr, 0);
        record_command(cb, test::call(inner), nullptr, 0);
        record_command(cb, test::typed_draw(3), nullptr, 0);
        const CmdListRef outer = peek_cmd_list(test::end_list(cb));
        const uint64_t before = nx::fast::current_replay_pass();
        if (inner_id == 66) {
            EXPECT_THROW(test::replay(outer, targets), std::runtime_error);
            // Draw 3 is missing because the exception leaves the outer list too: the log holds
            // draw 1 and the throwing draw 66.
            ASSERT_EQ(draw_passes.size(), 2u);
            EXPECT_EQ(draw_passes[1].second, draw_passes[0].second + 1);
        } else {
            test::replay(outer, targets);
            ASSERT_EQ(draw_passes.size(), 3u);
            // The inner list takes the next number and the outer one returns to its own: if draw 1
            // runs in pass 10, draw 2 runs in 11 and draw 3 in 10 again.
            const uint64_t p = draw_passes[0].second;
            EXPECT_NE(p, 0u);
            EXPECT_EQ(draw_passes[1].second, p + 1) << "inner";
            EXPECT_EQ(draw_passes[2].second, p) << "outer again";
        }
        EXPECT_EQ(nx::fast::current_replay_pass(), before) << "restored on every way out";
    }
}

TEST_F(ListReplayTest, TheCallTableKeepsAListForItsSubmission) {
    if (!call_table_enabled()) GTEST_SKIP() << "runs with the call table";
    const uint64_t called_cb = recording_buffer();
    record_command(called_cb, test::typed_draw(1), nullptr, 0);
    const uint64_t called = test::end_list(called_cb);
    const uint64_t cb = recording_buffer();
    record_command(cb, test::call(called), nullptr, 0);
    record_command(cb, test::call(called), nullptr, 0);
    const CmdListRef caller = peek_cmd_list(test::end_list(cb));

    // Starting from an empty table makes the first of the two calls miss, so that exactly one
    // lookup reaches the handle map.
    clear_call_table();
    // The use count goes up when the replay looks a handle up in the map. Peeking at the info
    // leaves it alone, so the difference measures the lookups.
    const uint64_t uses = peek_handle_info(called).uses;
    test::replay(caller, targets);
    EXPECT_EQ(peek_handle_info(called).uses, uses + 1) << "the second call hits the table";
    EXPECT_EQ(call_table_size(), 1u);
    EXPECT_EQ(FakeDrawPath::ids('d'), (std::vector<int32_t>{1, 1}));

    // While the table holds it, a handle dropped meanwhile still names its
    // list for the rest of the submission; the next one finds it gone.
    const CmdListRef kept = lookup_called_list(called);
    // This retires the list in the handle map, while the reference held by the call table keeps
    // the object itself alive.
    drop_lists_in_pool(peek_handle_info(called).range_start, 16);
    EXPECT_FALSE(peek_handle_info(called).live);
    EXPECT_EQ(lookup_called_list(called), kept);
    begin_list_replay_submission(); // what the next submission starts with
    EXPECT_EQ(call_table_size(), 0u);
    // With the table emptied the lookup falls through to the handle map, where the handle is no
    // longer live, and the result is null.
    EXPECT_EQ(lookup_called_list(called), nullptr);
}

TEST_F(ListReplayTest, DISABLED_TwoCallsScenario) {
    // The called list can stay empty, since the scenario only measures how often its handle is
    // looked up.
    const uint64_t called_cb = recording_buffer();
    const uint64_t called = test::end_list(called_cb);
    const uint64_t cb = recording_buffer();
    record_command(cb, test::call(called), nullptr, 0);
    record_command(cb, test::call(called), nullptr, 0);
    const CmdListRef caller = peek_cmd_list(test::end_list(cb));
    const uint64_t uses = peek_handle_info(called).uses;
    test::replay(caller, targets);
    std::printf("lookups %llu\n", (unsigned long long)(peek_handle_info(called).uses - uses));
}

TEST(ListReplaySwitchTest, WithoutTheCallTableEveryCallAsksTheHandleMap) {
    // Two children are needed because one process cannot show both settings. With the table the
    // second call is answered without the map, giving one lookup; without it both calls ask the
    // map.
    const auto on = run_child(L"ListReplayTest.DISABLED_TwoCallsScenario");
    EXPECT_NE(on.output.find("lookups 1\n"), std::string::npos) << on.output;
    const auto off =
        run_child(L"ListReplayTest.DISABLED_TwoCallsScenario", {{L"NX_CALL_TABLE", L"0"}});
    EXPECT_EQ(off.exit_code, 0u);
    EXPECT_NE(off.output.find("lookups 2\n"), std::string::npos) << off.output;
}

TEST_F(ListReplayTest, DISABLED_UnknownCallsScenario) {
    // A list recorded, then dropped with its pool before the submit.
    const uint64_t gone_cb = recording_buffer();
    const uint64_t gone = test::end_list(gone_cb);
    drop_lists_in_pool(peek_handle_info(gone).range_start, 16);
    const uint64_t cb = recording_buffer();
    // A thousand calls reach the first periodic log line exactly. The draw recorded after them
    // shows that unknown handles do not end the replay.
    for (int k = 0; k < 1000; ++k) record_command(cb, test::call(gone), nullptr, 0);
    record_command(cb, test::typed_draw(7), nullptr, 0);
    test::replay(peek_cmd_list(test::end_list(cb)), targets);
    std::printf("draws %zu unknown %llu\n", FakeDrawPath::ids('d').size(),
                (unsigned long long)producer_replay_counters().unknown_calls);
    std::fflush(stdout);
}

TEST(ListReplayLinesTest, UnknownHandlesAreLoggedTwentyTimesThenEveryThousandth) {
    const auto r = run_child(L"ListReplayTest.DISABLED_UnknownCallsScenario");
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("draws 1 unknown 1000"), std::string::npos) << "replay goes on";
    // Twenty lines for the first twenty calls plus one for the thousandth. The checks below pin
    // both edges: count 20 is logged, 21 is not, 1000 is.
    EXPECT_EQ(count_lines(r.output, "nvn: called handle "), 21u);
    EXPECT_NE(r.output.find("(20 calls of unknown handles): dropped"), std::string::npos)
        << r.output.substr(0, 2000);
    EXPECT_NE(r.output.find("(1000 calls of unknown handles)"), std::string::npos);
    EXPECT_EQ(r.output.find("(21 calls of unknown handles)"), std::string::npos);
}

TEST_F(ListReplayTest, DISABLED_SkinnedListScenario) {
    const uint64_t called_cb = recording_buffer();
    record_command(called_cb, test::typed_draw(1), nullptr, 0);
    const uint64_t called = test::end_list(called_cb);
    // The list is put together by hand rather than recorded, which gives it a fixed handle to
    // search for and lets the test set its count of skinned binds directly.
    CmdList list;
    list.handle = 0xABC;
    list.skinned_binds = 1;
    Cmd arrays = test::command(CmdOp::DrawArrays);
    arrays.i[1] = 3;
    Cmd elements = test::command(CmdOp::DrawElements);
    elements.i[0] = 6;
    Cmd program = test::command(CmdOp::BindProgram, 0x5000);
    program.mask = 0x1F;
    // Each command stands for one form of the trace: the two kinds of draw, a call of an unknown
    // handle, a call of a live list, a program bind and a command with no form of its own.
    list.commands = {arrays,
                     elements,
                     test::call(0xDEAD00),
                     test::call(called),
                     program,
                     test::command(CmdOp::SetBlendColor)};
    // Five replays go past the three whose commands are listed, and the depth alternates 0, 1, 0,
    // 1, 0 so that the trace shows both values.
    for (int k = 0; k < 5; ++k) replay_cmd_list(test::fake_command_buffer(), targets, list, k % 2);
    // The handle is assigned in the child, so the parent has to read it from the output before it
    // can build the expected line.
    std::printf("called list %llx\n", (unsigned long long)called);
}

TEST(ListReplayLinesTest, SkinnedListsAreTraced) {
    const auto r =
        run_child(L"ListReplayTest.DISABLED_SkinnedListScenario", {{L"NX_TRACE_SKINLISTS", L"1"}});
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    unsigned long long called = 0;
    const size_t at = r.output.find("called list ");
    ASSERT_NE(at, std::string::npos) << r.output;
    std::sscanf(r.output.c_str() + at, "called list %llx", &called);
    // The line with the depth appears for all five replays, unlike the command listing checked
    // last.
    EXPECT_EQ(count_lines(r.output, "skinlists: handle abc replayed at depth "), 5u);
    EXPECT_NE(r.output.find("skinlists: handle abc replayed at depth 1\n"), std::string::npos);
    char ops[160];
    // D3 and D6 are the counts from i[1] of the array draw and i[0] of the indexed draw. The
    // unknown call is marked GONE, the live one carries a summary of its list, which holds a
    // single draw, 1f is the program's mask, and the last command appears as a bare number.
    std::snprintf(ops, sizeof ops, "skinlists: abc: D3 D6 Cdead00(GONE) C%llx(1c1d0p) P-/1f 19\n",
                  called);
    EXPECT_EQ(count_lines(r.output, ops), 3u) << "the first three replays" << r.output;
}

// ---- Targets, clears and transfers --------------------------------------------------

TargetViewRecord view_record(uint8_t seed) {
    // Each array grows by a different step, so swapped arrays or shifted entries cannot compare
    // equal. With seed 1, entry 2 has level 3, layer 5 and format 7.
    TargetViewRecord v{};
    for (int k = 0; k < 9; ++k) {
        v.level[k] = static_cast<uint8_t>(seed + k);
        v.layer[k] = static_cast<uint16_t>(seed + 2 * k);
        v.format[k] = static_cast<uint16_t>(seed + 3 * k);
    }
    return v;
}

// All eight colour addresses are filled whatever n says, so a reader that ignores the count picks
// up a non-zero address. With base 0x4000, a2 is 0x4200 even when n is 2.
Cmd targets_command(uint32_t n, uint64_t base) {
    Cmd c = test::command(CmdOp::SetRenderTargets);
    c.n = n;
    uint64_t* colour[8] = {&c.a0, &c.a1, &c.a2, &c.a3, &c.a4, &c.a5, &c.a6, &c.a7};
    for (uint32_t k = 0; k < 8; ++k) *colour[k] = base + 0x100 * k;
    c.a8 = base + 0x10000;
    return c;
}

TEST_F(ListReplayTest, TargetsClearsAndTransfersGoWhereTheyBelong) {
    const uint64_t cb = recording_buffer();
    const TargetViewRecord view = view_record(1);
    record_command(cb, targets_command(2, 0x4000), &view, sizeof view);
    Cmd clear = test::command(CmdOp::ClearColor);
    clear.i[0] = 5;
    record_command(cb, clear, nullptr, 0);
    Cmd copy = test::command(CmdOp::CopyBufferToTexture);
    copy.i[0] = 6;
    record_command(cb, copy, nullptr, 0);
    record_command(cb, test::typed_draw(7), nullptr, 0);
    // Despite its name this command takes the transfer path, so its calls are a lazy transfer
    // pass, a close and a transfer, as for the buffer copy.
    Cmd texture_clear = test::command(CmdOp::ClearTexture);
    texture_clear.i[0] = 8;
    record_command(cb, texture_clear, nullptr, 0);
    test::replay(peek_cmd_list(test::end_list(cb)), targets);

    // Lazy pass before each clear and transfer; transfers close the pass
    // (reason 5) first.
    EXPECT_EQ(FakeDrawPath::kinds(), "lCLptdLpt");
    // Entry 3 is the close before the buffer copy. It is made although the fake reports no open
    // pass there, since only a draw sets its flag.
    EXPECT_EQ(FakeDrawPath::calls[3].value, 5u);
    // The count of 2 also limits the addresses: the third slot is 0 although the command carries
    // 0x4200 for it.
    EXPECT_EQ(targets.color_count, 2u);
    EXPECT_EQ((std::array{targets.color[0], targets.color[1], targets.color[2]}),
              (std::array<uint64_t, 3>{0x4000, 0x4100, 0}));
    EXPECT_EQ(targets.depth, 0x14000u);
    EXPECT_EQ(std::memcmp(targets.levels, &view, sizeof view), 0);
    EXPECT_EQ(std::memcmp(&FakeDrawPath::calls[1].targets, &targets, sizeof targets), 0)
        << "the clear sees the targets set before it";
}

// The profile's marks around every transfer, while the profile is on, and
// the audit's counts of calls and buffer-to-texture copies at any depth.
bool g_profiling = false;
// These live at namespace scope so that the hooks, lambdas without captures, can reach them.
std::vector<std::string> g_marks;

TEST_F(ListReplayTest, TransfersAreMarkedWhileProfilingAndCallsAndBufferCopiesCounted) {
    // The fake's hooks are kept and extended. The new ones log into the same list, which puts
    // marks and audit counts in order with the transfers around them.
    ListReplayHooks h = list_replay_hooks();
    h.gpu_profile_enabled = [] { return g_profiling; };
    h.gpu_profile_mark = [](VkCommandBuffer, const char* label) {
        FakeDrawPath::push('m', Cmd{}, 0);
        g_marks.push_back(label);
    };
    h.count_audit_call = [] { FakeDrawPath::push('a', Cmd{}, 0); };
    h.count_audit_buffer_copy = [] { FakeDrawPath::push('b', Cmd{}, 0); };
    set_list_replay_hooks(h);

    const uint64_t inner_cb = recording_buffer();
    record_command(inner_cb, test::command(CmdOp::CopyBufferToTexture), nullptr, 0);
    record_command(inner_cb, test::call(0xBAD0000), nullptr, 0); // unknown: still counted
    const uint64_t inner = test::end_list(inner_cb);
    const uint64_t cb = recording_buffer();
    for (const CmdOp op :
         {CmdOp::CopyBufferToTexture, CmdOp::CopyTextureToTexture, CmdOp::ClearTexture})
        record_command(cb, test::command(op), nullptr, 0);
    record_command(cb, test::call(inner), nullptr, 0);
    const CmdListRef list = peek_cmd_list(test::end_list(cb));

    const std::string outside = "outside passes (clears, uploads, copies)";
    struct Case {
        bool profiling;
        const char* kinds; // L lazy pass, p close, m mark, b copy counted, t transfer, a call
    };
    // The outer list gives Lpmbtm for the buffer copy, Lpmtm for the texture copy and again for
    // the texture clear, then a for the call. The inner list adds Lpmbtm and an a for the unknown
    // handle. Without profiling just the m's disappear.
    for (const Case c : {Case{true, "LpmbtmLpmtmLpmtmaLpmbtma"}, Case{false, "LpbtLptLptaLpbta"}}) {
        g_profiling = c.profiling;
        g_marks.clear();
        FakeDrawPath::calls.clear();
        // The first round leaves the inner list in the table, so clearing it starts both rounds
        // from the same state.
        clear_call_table();
        test::replay(list, targets);
        EXPECT_EQ(FakeDrawPath::kinds(), c.kinds) << c.profiling;
        // Four transfers with two marks each: the even ones open the transfer and the odd ones
        // return to the label for work outside passes.
        ASSERT_EQ(g_marks.size(), c.profiling ? 8u : 0u);
        for (size_t k = 0; k < g_marks.size(); ++k)
            EXPECT_EQ(g_marks[k], k % 2 ? outside : "texture copies") << k;
    }
}

TEST(LegacyTargetSetTest, DescriptionOnlyFromItsTwoPayloadForms) {
    CmdList list;
    const TargetViewRecord view = view_record(3);
    list.payloads.emplace_back(reinterpret_cast<const uint8_t*>(&view),
                               reinterpret_cast<const uint8_t*>(&view) + sizeof view);
    // This 176-byte payload is taken as a description only when the command's mask carries the
    // record tag. The 40-byte one after it matches neither form.
    list.payloads.emplace_back(176, uint8_t{7});
    list.payloads.emplace_back(40, uint8_t{7});
    struct Case {
        uint32_t payload;
        uint32_t mask;
        bool described;
    };
    // The view record needs no tag, and the tagged record does. An untagged record, a payload of
    // another size and index 9, past the three payloads, leave the targets without a description.
    for (const Case c : {Case{0, 0, true}, Case{1, kTargetRecordTag, true}, Case{1, 0, false},
                         Case{2, 0, false}, Case{9, 0, false}}) {
        Cmd cmd = targets_command(12, 0x8000); // more colour targets than there are
        cmd.payload_index = c.payload;
        cmd.mask = c.mask;
        TargetSet t;
        // The pattern stands for an earlier command's leftovers: whatever the function does not
        // write would fail the comparisons below.
        std::memset(&t, 0xAB, sizeof t);
        legacy_target_set(t, cmd, list);
        EXPECT_EQ(t.color[7], 0x8700u);
        EXPECT_EQ(t.depth, 0x18000u);
        const uint8_t* expected =
            c.payload == 0 ? reinterpret_cast<const uint8_t*>(&view) : list.payloads[1].data();
        // A missing description must leave zeros and not old bytes, so the fallback cases are
        // compared with an all-zero block.
        uint8_t zero[kTargetDescriptionSize] = {};
        EXPECT_EQ(std::memcmp(t.levels, c.described ? expected : zero, kTargetDescriptionSize), 0)
            << c.payload << " " << c.mask;
        EXPECT_EQ(t.reserved0 | t.reserved1[0] | t.reserved1[1], 0) << "every byte defined";
    }
}

TEST(ClearRulesTest, TheRecordedPacketIsTheRequestTheReplayWouldBuild) {
    // Clear mode 2 holds each packet against the replay-side rule: both
    // rules must give the same 40 bytes for every clear the guest can record.
    for (const uint32_t mask : {0x0u, 0x1u, 0xFu, 0x1Bu, 0xFF00u, 0xFF01u, 0x0100u, 0x12345u}) {
        for (const CmdOp op : {CmdOp::ClearColor, CmdOp::ClearDepthStencil}) {
            Cmd c = test::command(op);
            c.n = 5;
            c.mask = mask;
            c.f[0] = 0.25f;
            // This value and the 3.5 below lie outside 0 to 1, and 0x1FF does not fit in eight
            // bits, so the two rules would differ visibly if just one of them clamped or narrowed
            // its input.
            c.f[1] = -1.0f;
            c.f[2] = 3.5f;
            c.f[3] = 1.0f;
            c.i[0] = 0x1FF;
            uint8_t recorded[kClearPacketSize], replayed[kClearPacketSize];
            // A packet is required even for mask 0, where the clear selects nothing.
            ASSERT_TRUE(build_clear_packet(c, recorded));
            clear_request_bytes(c, replayed);
            EXPECT_EQ(std::memcmp(recorded, replayed, sizeof recorded), 0)
                << "op " << int(op) << " mask " << std::hex << mask;
        }
    }
}

// ---- Producer packets in the replay --------------------------------------------------

class ProducerStateTest : public ::testing::Test {
protected:
    // The packets are attached while a command is recorded, so the hooks must be in place before
    // the first list is made.
    static void SetUpTestSuite() { install_producer_hooks(&vertex_format_int_class, true); }
    static void TearDownTestSuite() { set_producer_hooks({}); }
    void SetUp() override { reset_producer_replay_state(); }

    // Records a single command and returns its list. A payload passed in comes first in the
    // recorded payload and the producer packet follows it, at the offset kept in a5.
    CmdListRef one(Cmd c, const void* payload = nullptr, uint64_t size = 0) {
        const uint64_t cb = recording_buffer();
        record_command(cb, c, payload, size);
        return peek_cmd_list(test::end_list(cb));
    }
};

TEST_F(ProducerStateTest, AViewportWithoutItsPacketInvalidatesOnlyTheViewport) {
    Cmd viewport = test::command(CmdOp::SetViewports);
    const int32_t rect[4] = {10, 20, 300, 200};
    std::memcpy(viewport.i, rect, sizeof rect);
    const CmdListRef with = one(viewport);
    Cmd scissor = test::command(CmdOp::SetScissors);
    scissor.i[2] = 64;
    const CmdListRef scissor_list = one(scissor);

    ProducerRasterState& s = producer_raster_state();
    EXPECT_EQ(s.valid, 0u) << "nothing valid at the start";
    // Scissor and viewport are applied in turn and each adds its own bit: 2 for the scissor and 1
    // for the viewport, 3 together.
    apply_raster_packet(scissor_list->commands[0], *scissor_list);
    apply_raster_packet(with->commands[0], *with);
    EXPECT_EQ(s.valid, 3u);
    EXPECT_EQ(s.viewport_set, 1);
    // The viewport is flipped through a negative height: y becomes 20 + 200 = 220 and the height
    // -200, while x and width pass through.
    EXPECT_EQ((std::array{s.viewport[0], s.viewport[1], s.viewport[2], s.viewport[3]}),
              (std::array{10.0f, 220.0f, 300.0f, -200.0f}));

    CmdList bare;
    bare.commands.push_back(viewport); // no packet
    const uint64_t rejected = producer_replay_counters().raster_rejected;
    apply_raster_packet(bare.commands[0], bare);
    EXPECT_EQ(s.valid, 2u) << "kind bit 1 cleared, the scissor stays";
    EXPECT_EQ(producer_replay_counters().raster_rejected, rejected + 1);
    apply_raster_packet(with->commands[0], *with);
    EXPECT_EQ(s.valid, 3u);
}

TEST_F(ProducerStateTest, RasterPacketsMustMatchTheirCommand) {
    Cmd ref = test::command(CmdOp::SetStencilRef);
    ref.mask = 3;
    ref.n = 0x44;
    const CmdListRef list = one(ref);
    ProducerRasterState& s = producer_raster_state();
    apply_raster_packet(list->commands[0], *list);
    // The low 32 bits of the mask say which kinds are valid and the high 32 bits have one bit per
    // entry of values. Mask 3 asks for both faces, so entries 0 and 1 receive 0x44 and their two
    // bits are set.
    EXPECT_EQ(s.valid, 0x10u | (3ull << 32));
    EXPECT_EQ((std::array{s.values[0], s.values[1], s.values[2]}), (std::array{0x44u, 0x44u, 0u}));

    // The same packet under a command asking for other faces, a packet cut
    // short, a wrong tag: rejected, and only their bits go.
    Cmd other = list->commands[0];
    // The packet was recorded for both faces and no longer agrees with the command. What gets
    // invalidated follows the command's mask, so bit 0 goes and bit 1 stays.
    other.mask = 1;
    apply_raster_packet(other, *list);
    EXPECT_EQ(s.valid, 2ull << 32) << "the kind and the front reference go, the back stays";
    CmdList cut = *list;
    // The command in this copy still asks for both faces, so the rejection also clears the back
    // reference that survived the step before.
    cut.payloads[0].resize(100);
    apply_raster_packet(cut.commands[0], cut);
    EXPECT_EQ(s.valid, 0u);
    // The good packet is applied again so that the next rejection has bits to clear.
    apply_raster_packet(list->commands[0], *list);
    Cmd untagged = list->commands[0];
    untagged.a8 = kClearPacketTag;
    apply_raster_packet(untagged, *list);
    EXPECT_EQ(s.valid, 0u);

    // Depth bias: three values; depth/stencil: the slack and the write flag.
    Cmd bias = test::command(CmdOp::SetPolygonOffsetClamp);
    bias.f[0] = 2.0f;
    bias.f[1] = 3.0f;
    bias.f[2] = 4.0f;
    const CmdListRef b = one(bias);
    apply_raster_packet(b->commands[0], *b);
    float applied[3];
    // The entries are 32-bit words that hold the floats' bit patterns, so they are copied as bytes
    // and not converted.
    std::memcpy(applied, &s.values[6], sizeof applied);
    EXPECT_EQ((std::array{applied[0], applied[1], applied[2]}), (std::array{2.0f, 3.0f, 4.0f}));
    // Entries 6, 7 and 8 give 0x40 + 0x80 + 0x100 = 0x1C0. The stencil bits are absent because the
    // rejections above cleared them.
    EXPECT_EQ(s.valid >> 32, 0x1C0u);
}

TEST_F(ProducerStateTest, FixedPipelinePacketsAndTheirRejections) {
    ProducerFixedState& f = producer_fixed_state();
    EXPECT_EQ(f.valid_mask, 0x3FFFu) << "every piece valid at the start";
    const BlendRecord blend{3, 4, 5, 6, 7, 2, 3};
    const CmdListRef b = one(test::command(CmdOp::BindBlendState), &blend, sizeof blend);
    // Enable and write mask share the attachment with the blend factors but come from other
    // packets. They are set by hand to show that a blend packet leaves them alone.
    f.fixed.attachments[3].blend_enable = 1;
    f.fixed.attachments[3].write_mask = 0xF;
    apply_fixed_pipeline_packet(b->commands[0], *b);
    const BlendAttachment converted = convert_blend_attachment(blend);
    EXPECT_EQ(f.fixed.attachments[3].src_color_factor, converted.src_color_factor);
    EXPECT_EQ(f.fixed.attachments[3].alpha_op, converted.alpha_op);
    EXPECT_EQ(f.fixed.attachments[3].blend_enable, 1u) << "kept: its own packet sets it";
    EXPECT_EQ(f.fixed.attachments[3].write_mask, 0xFu);

    // A blend packet for target 8, made by hand (the recorder makes none).
    CmdList forged = *b;
    uint32_t eight = 8;
    // The packet starts at a5, after the guest's blend record, and its body starts eight bytes
    // later with the target index.
    std::memcpy(forged.payloads[0].data() + b->commands[0].a5 + 8, &eight, 4);
    const uint64_t rejected = producer_replay_counters().fixed_rejected;
    apply_fixed_pipeline_packet(forged.commands[0], forged);
    // A target out of range does not say which attachment was meant, so all eight become invalid
    // while the other pieces stay, leaving 0x3F00.
    EXPECT_EQ(f.valid_mask, 0x3FFFu & ~0xFFu) << "all eight target bits go";
    EXPECT_EQ(producer_replay_counters().fixed_rejected, rejected + 1);
    apply_fixed_pipeline_packet(b->commands[0], *b);
    // One good packet restores just its own target: bit 3 is 0x8, and the other seven wait for
    // packets of their own.
    EXPECT_EQ(f.valid_mask, 0x3F00u | 0x8u);

    // A body of the wrong size, a missing payload: the kind's bit goes.
    Cmd clamp = test::command(CmdOp::SetDepthClamp);
    clamp.n = 1;
    const CmdListRef c = one(clamp);
    apply_fixed_pipeline_packet(c->commands[0], *c);
    EXPECT_EQ(f.fixed.depth_clamp_enable, 1u);
    CmdList wrong = *c;
    const uint32_t size = 8;
    // The size field and the payload's length are changed together, eight bytes of header plus
    // eight of body, so the lengths agree and it is the size for this kind of packet that is
    // wrong.
    std::memcpy(wrong.payloads[0].data() + 4, &size, 4);
    wrong.payloads[0].resize(16);
    apply_fixed_pipeline_packet(wrong.commands[0], wrong);
    EXPECT_EQ(f.valid_mask & 0x1000u, 0u);
    // The bit has to be valid again, or the missing payload below would have nothing to clear.
    apply_fixed_pipeline_packet(c->commands[0], *c);
    EXPECT_NE(f.valid_mask & 0x1000u, 0u);
    CmdList none;
    none.commands.push_back(c->commands[0]);
    apply_fixed_pipeline_packet(none.commands[0], none);
    EXPECT_EQ(f.valid_mask & 0x1000u, 0u);
}

TEST_F(ProducerStateTest, VertexInputPackets) {
    // Each pair is a stride and an input rate, and rate 1 is VK_VERTEX_INPUT_RATE_INSTANCE.
    const uint32_t streams[2][2] = {{12, 0}, {20, 1}};
    Cmd c = test::command(CmdOp::BindVertexStreamState);
    c.n = 2;
    const CmdListRef list = one(c, streams, sizeof streams);
    ProducerFixedState& f = producer_fixed_state();
    apply_vertex_input_packet(list->commands[0], *list);
    EXPECT_EQ(f.streams_valid, 1);
    EXPECT_EQ(f.streams.count, 2u);
    EXPECT_EQ(f.streams.bindings[1].stride, 20u);
    EXPECT_EQ(f.streams.bindings[1].input_rate, 1u);

    CmdList bad = *list;
    // The body begins with the count of streams, and the state has room for 16 bindings, so 17
    // must be rejected before it is used as a loop bound.
    const uint32_t seventeen = 17;
    std::memcpy(bad.payloads[0].data() + list->commands[0].a5 + 8, &seventeen, 4);
    apply_vertex_input_packet(bad.commands[0], bad);
    EXPECT_EQ(f.streams_valid, 0);
    EXPECT_EQ(f.attributes_valid, 1) << "only the streams' part";

    // An empty bind without payload changes nothing.
    CmdList empty;
    empty.commands.push_back(test::command(CmdOp::BindVertexStreamState));
    // The bind has a count of 0, so the absent payload is no error and the rejection counter must
    // stand still.
    const uint64_t seen = producer_replay_counters().vertex_rejected;
    apply_vertex_input_packet(empty.commands[0], empty);
    EXPECT_EQ(producer_replay_counters().vertex_rejected, seen);
}

// ---- Verification in children ---------------------------------------------------------

// Commands as the recorder makes them, then one field changed.
Cmd indexed(int32_t count, int32_t instances) {
    // The typed payload is made from these arguments. A scenario that edits i[1] or i[3]
    // afterwards changes the legacy arguments alone, and that is the disagreement the verification
    // looks for.
    return indexed_draw_command(4, 1, count, 0x5000, 7, 2, instances);
}

void replay_one(const Cmd& c, const void* payload = nullptr, uint64_t size = 0) {
    FakeDrawPath::install();
    const uint64_t cb = recording_buffer();
    record_command(cb, c, payload, size);
    TargetSet targets{};
    test::replay(peek_cmd_list(test::end_list(cb)), targets);
    // This line comes after the replay, so its absence from the output tells the parent that the
    // process ended inside the replay.
    std::printf("replayed %s\n", FakeDrawPath::kinds().c_str());
    std::fflush(stdout);
}

TEST(VerifyScenario, DISABLED_IndexedWithoutInstances) {
    Cmd c = indexed(6, 1);
    c.i[3] = 0; // the legacy count 0 draws one instance
    replay_one(c);
}
TEST(VerifyScenario, DISABLED_IndexedMismatch) {
    Cmd c = indexed(6, 1);
    c.i[1] = 8;
    replay_one(c);
}
TEST(VerifyScenario, DISABLED_ArrayMismatch) {
    Cmd c = array_draw_command(4, 1, 9, 0, 1, false);
    // The typed payload says 9 vertices and the legacy argument now says 10.
    c.i[1] = 10;
    replay_one(c);
}
TEST(VerifyScenario, DISABLED_DispatchMismatch) {
    Cmd c = dispatch_command(2, 3, 4);
    // The typed payload keeps the group counts 2, 3 and 4, while the legacy arguments now say 2, 3
    // and 5.
    c.i[2] = 5;
    replay_one(c);
}
TEST(VerifyScenario, DISABLED_ClearMismatch) {
    // Without the hooks the clear would be recorded without a packet, and there would be nothing
    // to compare with its arguments.
    install_producer_hooks(&vertex_format_int_class, true);
    Cmd c = test::command(CmdOp::ClearDepthStencil);
    c.mask = 1;
    c.f[0] = 0.5f;
    const uint64_t cb = recording_buffer();
    record_command(cb, c, nullptr, 0);
    CmdListRef list = peek_cmd_list(test::end_list(cb));
    // The change is made in a copy, which keeps the recorded packet with its depth of 0.5 next to
    // the edited argument.
    CmdList changed = *list;
    changed.commands[0].f[0] = 0.25f; // the arguments say otherwise than the packet
    FakeDrawPath::install();
    TargetSet targets{};
    replay_cmd_list(test::fake_command_buffer(), targets, changed, 0);
    std::printf("replayed %s\n", FakeDrawPath::kinds().c_str());
}
TEST(VerifyScenario, DISABLED_TargetsMismatch) {
    install_producer_hooks(&vertex_format_int_class, true);
    const TargetViewRecord view = view_record(2);
    const uint64_t cb = recording_buffer();
    record_command(cb, targets_command(2, 0x4000), &view, sizeof view);
    CmdList changed = *peek_cmd_list(test::end_list(cb));
    // The packet was made with 0x4100 as the second colour target, so the two descriptions now
    // differ in one address.
    changed.commands[0].a1 = 0x4444;
    FakeDrawPath::install();
    TargetSet targets{};
    replay_cmd_list(test::fake_command_buffer(), targets, changed, 0);
    std::printf("replayed targets %llx\n", (unsigned long long)targets.color[1]);
}

TEST(ListReplayVerifyTest, TypedAndProducerPacketsAreChecked) {
    // The value 2 selects verification: the typed payload is compared with the legacy arguments
    // during the replay.
    const std::pair<std::wstring, std::wstring> engine{L"VORELIN_VULKAN_ENGINE_DRAW", L"2"};
    // An instance count of 0 against a typed count of 1 must pass, because the legacy form draws
    // one instance for 0.
    const auto ok = run_child(L"VerifyScenario.DISABLED_IndexedWithoutInstances", {engine});
    EXPECT_EQ(ok.exit_code, 0u) << ok.output;
    EXPECT_NE(ok.output.find("Engine Vulkan indexed draws verified: 1"), std::string::npos)
        << ok.output;
    EXPECT_NE(ok.output.find("replayed d\n"), std::string::npos);

    struct Case {
        const wchar_t* scenario;
        std::pair<std::wstring, std::wstring> env;
        const char* text;
    };
    const Case cases[] = {
        {L"VerifyScenario.DISABLED_IndexedMismatch", engine,
         "Engine Vulkan indexed draw payload does not match legacy arguments"},
        {L"VerifyScenario.DISABLED_ArrayMismatch", engine,
         "Engine Vulkan array draw payload does not match legacy arguments"},
        {L"VerifyScenario.DISABLED_DispatchMismatch", engine,
         "Engine Vulkan dispatch payload does not match legacy arguments"},
        {L"VerifyScenario.DISABLED_ClearMismatch",
         {L"VORELIN_VULKAN_PRODUCER_CLEARS", L"2"},
         "Producer Vulkan clear intent disagrees with compatibility arguments"},
        {L"VerifyScenario.DISABLED_TargetsMismatch",
         {L"VORELIN_VULKAN_PRODUCER_TARGETS", L"2"},
         "Producer native render targets differ"},
    };
    for (const Case& c : cases) {
        const auto r = run_child(c.scenario, {c.env});
        // A failed check ends the child with code 4, which cannot be mistaken for the 1 that
        // GoogleTest returns when an assertion fails.
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("replayed"), std::string::npos) << "nothing after the check";
    }
    // Without the verification modes the same commands replay.
    for (const wchar_t* s :
         {L"VerifyScenario.DISABLED_IndexedMismatch", L"VerifyScenario.DISABLED_ClearMismatch",
          L"VerifyScenario.DISABLED_TargetsMismatch"}) {
        const auto r = run_child(s);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
}

// ---- Tracing ---------------------------------------------------------------------------

TEST(TraceScenario, DISABLED_ThirtyThousandDraws) {
    FakeDrawPath::install();
    const uint64_t cb = recording_buffer();
    // Each draw's id equals the number of draws before it, so the number in a trace line can be
    // compared with the command's own i[0].
    for (int k = 0; k < 30000; ++k) record_command(cb, test::typed_draw(k), nullptr, 0);
    TargetSet targets{};
    test::replay(peek_cmd_list(test::end_list(cb)), targets);
}

TEST(ListReplayTraceTest, CommandsAreTracedFromTheGivenDrawOn) {
    const auto r =
        run_child(L"TraceScenario.DISABLED_ThirtyThousandDraws", {{L"NX_TRACE_CMDS", L"5000"}});
    EXPECT_EQ(r.exit_code, 0u);
    // From draw 5000 on there are 25,000 draws left, so it is the limit that stops the trace,
    // after draw 24999.
    EXPECT_EQ(count_lines(r.output, "cmd after draw "), 20000u);
    const size_t first = r.output.find("cmd after draw ");
    ASSERT_NE(first, std::string::npos);
    const std::string line =
        "cmd after draw 5000: op 23 n 0 mask 0 a0 0 a1 0 i 5000 3 0 1 f 0 0 0 0 "
        "depth 0\n";
    // Comparing at the first match proves that nothing before draw 5000 was traced. The values
    // 5000 3 0 1 are the four integers set by typed_draw.
    EXPECT_EQ(r.output.compare(first, line.size(), line), 0) << r.output.substr(first, 120);
    EXPECT_NE(r.output.find("cmd after draw 24999: "), std::string::npos);
    EXPECT_EQ(r.output.find("cmd after draw 25000: "), std::string::npos) << "20,000 lines at most";
}

// ---- Start values and the process's end -----------------------------------------------------

TEST(StartScenario, DISABLED_PrintsTheStartValues) {
    std::printf("raster %llx fixed %x attributes %u streams %u\n",
                (unsigned long long)producer_raster_state().valid,
                producer_fixed_state().valid_mask, producer_fixed_state().attributes_valid,
                producer_fixed_state().streams_valid);
}

TEST(ListReplayStartTest, RasterStartsInvalidFixedStateValid) {
    // A fresh process is used because other tests change this state, and the values wanted are
    // those before any packet or reset.
    const auto r = run_child(L"StartScenario.DISABLED_PrintsTheStartValues");
    // Raster state is unusable until a packet has supplied it, while the fixed state can start
    // valid because its defaults come from the conversion of an all-zero bound state.
    EXPECT_NE(r.output.find("raster 0 fixed 3fff attributes 1 streams 1"), std::string::npos)
        << r.output;
}

// The guest has returned and the process ends while the replay thread is
// still in a list with calls.
// Nothing of the test's own that exit destroys is touched by the thread.
std::atomic<uint64_t> exit_draws{0};

DWORD WINAPI keep_replaying(void* list) {
    ListReplayHooks h{};
    h.draw = [](VkCommandBuffer, TargetSet&, uint32_t, bool, const Cmd&) { ++exit_draws; };
    set_list_replay_hooks(h);
    // The object is never freed, because the thread goes on writing to it while the process is
    // ending.
    auto* targets = new TargetSet{};
    for (uint64_t k = 0;; ++k) {
        replay_cmd_list(test::fake_command_buffer(), *targets, *static_cast<const CmdList*>(list),
                        0);
        // Clearing the table now and then sends the calls back to the handle map, so the process
        // may end during a lookup there as well as during a hit in the table.
        if (k % 64 == 0) clear_call_table();
    }
}

TEST(ExitScenario, DISABLED_EndWhileReplaying) {
    std::vector<uint64_t> called;
    for (int k = 0; k < 32; ++k) {
        const uint64_t cb = recording_buffer();
        record_command(cb, test::typed_draw(k), nullptr, 0);
        called.push_back(test::end_list(cb));
    }
    const uint64_t cb = recording_buffer();
    // The 32 lists are called eight times each, so one replay spends most of its time entering and
    // leaving called lists.
    for (int k = 0; k < 256; ++k) record_command(cb, test::call(called[k % 32]), nullptr, 0);
    // The reference is kept on the heap and never released, so that ending the process cannot
    // destroy the list under the running thread.
    const auto* caller = new CmdListRef(peek_cmd_list(test::end_list(cb)));
    HANDLE thread = CreateThread(nullptr, 0, keep_replaying, caller->get(), 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (exit_draws.load() < 1000) Sleep(1);
    // The test returns and the process ends normally with the thread running.
}

TEST(ListReplayExitTest, EndingWhileReplayingCallsIsClean) {
    // Where the thread happens to be when the process ends differs from run to run, so one clean
    // exit would prove little.
    for (int run = 0; run < 20; ++run) {
        const auto r = run_child(L"ExitScenario.DISABLED_EndWhileReplaying");
        EXPECT_EQ(r.exit_code, 0u) << "run " << run << ": " << r.output;
        EXPECT_EQ(r.output.find("Fault"), std::string::npos) << r.output;
    }
}

} // namespace
} // namespace nx::nvn
