// The hid shared memory and its feeder: the script switch, one pass at a time
// at chosen times, the ring as the guest reads it, and the mapping through the
// kernel-call entry with the real feeder thread, which stops before the
// static destructors.
#include "nx/core/call_trace.h"
#include "nx/core/guest_context.h"
#include "nx/core/process_exit.h"
#include "nx/core/svc.h"
#include "nx/core/svc_memory.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/svc_result.h"
#include "nx/hle/hid_feeder.h"
#include "nx/hle/hid_memory.h"
#include "nx/hle/ipc.h"
#include "tests/support/child_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nx::hle::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// Host pads the poll seam reports.
struct HostPads {
    // By default player 1 is connected and player 2 is not, the same state that
    // init_controller_entries writes.
    uint64_t buttons[2] = {};
    int32_t axes[2][4] = {};
    uint32_t connected[2] = {1, 0};
};
// Global because the poll is a plain function pointer and can't carry a fixture with it. SetUp
// puts the defaults back before each test.
HostPads host_pads;

void poll_host_pads(uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]) {
    for (int p = 0; p < 2; ++p) {
        buttons[p] = host_pads.buttons[p];
        connected[p] = host_pads.connected[p];
        for (int a = 0; a < 4; ++a) axes[p][a] = host_pads.axes[p][a];
    }
}

// Tests drive the feeder by hand: there is no thread, and the time of a pass is whatever the test
// hands to feed_input_pass. The shared memory is private to the fixture, but the poll and
// boot_logo_seen are global and are put back in TearDown.
class HidFeeder : public ::testing::Test {
protected:
    void SetUp() override {
        // Freshly committed pages are zero, which the check for stray bytes outside the entries
        // depends on.
        memory_ =
            VirtualAlloc(nullptr, kInputSharedMemorySize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        ASSERT_NE(memory_, nullptr);
        init_controller_entries(memory_);
        host_pads = HostPads{};
        set_pad_poll(&poll_host_pads);
    }
    void TearDown() override {
        // The poll is unset before the memory goes, and the boot logo flag is cleared because the
        // confirm assist test sets it.
        set_pad_poll(nullptr);
        VirtualFree(memory_, 0, MEM_RELEASE);
        boot_logo_seen.store(0);
    }
    ControllerEntry& entry(uint32_t player) { return *controller_entry(memory_, player); }
    const ControllerState& newest(uint32_t player) {
        return entry(player).ring[entry(player).newest];
    }
    // Player 1's buttons after one pass at t.
    uint64_t buttons_at(FeederState& state, uint64_t t) {
        // The state goes in by reference, so successive calls act on one feeder at the times the
        // test chooses.
        feed_input_pass(memory_, state, t);
        return newest(0).buttons;
    }
    FeederState scripted(const char* text) {
        FeederState state;
        // EXPECT and not ASSERT, since gtest's fatal assertions work only in functions that return
        // void.
        EXPECT_TRUE(parse_pad_script(text, state.script)) << text;
        state.scripted = true;
        return state;
    }

    void* memory_ = nullptr;
};

TEST_F(HidFeeder, ScriptText) {
    // The text of 32 entries already ends in a comma, so it also covers the trailing comma at the
    // limit. One more entry makes 33, which is refused.
    std::string thirty_two, thirty_three;
    for (int i = 0; i < 32; ++i) thirty_two += "1:1:1,";
    thirty_three = thirty_two + "1:1:1";
    struct Case {
        std::string text;
        bool valid;
        uint32_t count;
    };
    // An entry is start:buttons:duration, with decimal times and hexadecimal buttons that may have
    // a 0x prefix. Numbers go up to 2^64 - 1: 18446744073709551616 and the 17-digit hexadecimal
    // value are one too large. A single comma may end the text, but empty entries, signs and
    // leading spaces are refused.
    const Case cases[] = {
        {"1000:1:200", true, 1},
        {"1000:1:200,", true, 1},
        {"0:ff:10,20:0x8000:5", true, 2},
        {"18446744073709551615:FFFFFFFFFFFFFFFF:18446744073709551615", true, 1},
        {thirty_two, true, 32},
        {"1000:1", false, 0},
        {"1000:1:200:5", false, 0},
        {thirty_three, false, 0},
        {"18446744073709551616:1:1", false, 0},
        {"1:10000000000000000:1", false, 0},
        {"1000:1:200,,", false, 0},
        {",1000:1:200", false, 0},
        {"1000:g:200", false, 0},
        {"-1:1:200", false, 0},
        {" 1000:1:200", false, 0},
        {"1000::200", false, 0},
        {std::string(1024, '1'), false, 0},
    };
    for (const Case& c : cases) {
        PadScript script;
        EXPECT_EQ(parse_pad_script(c.text.c_str(), script), c.valid) << c.text;
        // The count is compared just for valid text, so what a failed parse leaves in the script
        // stays open.
        if (c.valid) {
            EXPECT_EQ(script.count, c.count) << c.text;
        }
    }
    PadScript script;
    ASSERT_TRUE(parse_pad_script("0:ff:10,20:0x8000:5", script));
    EXPECT_EQ(script.entries[1].start_ms, 20u);
    EXPECT_EQ(script.entries[1].buttons, 0x8000u);
    EXPECT_EQ(script.entries[1].duration_ms, 5u);
}

// The first text lacks its duration and the second overflows. Either way the state comes back
// unscripted with one line on stderr, so a bad switch leaves the feeder on the host pads.
TEST_F(HidFeeder, InvalidScriptSwitchIsReportedAndNotPlayed) {
    for (const char* text : {"1000:1", "18446744073709551616:1:1"}) {
        SetEnvironmentVariableA("VORELIN_TEST_PAD", text);
        CaptureStderr();
        const FeederState state = make_feeder_state();
        EXPECT_EQ(GetCapturedStderr(), "Invalid VORELIN_TEST_PAD input\n") << text;
        EXPECT_FALSE(state.scripted);
    }
    SetEnvironmentVariableA("VORELIN_TEST_PAD", "1000:1:200,");
    CaptureStderr();
    EXPECT_TRUE(make_feeder_state().scripted);
    EXPECT_EQ(GetCapturedStderr(), "");
    // Cleared because the variable belongs to the process: a state made by a later test would read
    // it too.
    SetEnvironmentVariableA("VORELIN_TEST_PAD", nullptr);
}

// The entry starts with sample 1 in slot 0, and pass n writes sample n + 1 to slot n % 17. The
// count grows with the passes until it reaches the capacity of 17.
TEST_F(HidFeeder, MappedEntriesAndTheRingAsPassesGoBy) {
    for (uint32_t player = 0; player < 2; ++player) {
        EXPECT_EQ(entry(player).connected, player == 0 ? 1u : 0u);
        EXPECT_EQ(entry(player).capacity, 17u);
        EXPECT_EQ(entry(player).newest, 0u);
        EXPECT_EQ(entry(player).count, 1u);
        EXPECT_EQ(entry(player).ring[0].sample, 1u);
        EXPECT_EQ(entry(player).ring[0].sample_again, 1u);
        EXPECT_EQ(entry(player).ring[0].attributes, player == 0 ? 1u : 0u);
    }
    // Without a poll the passes still write new samples for both players, with no buttons. Player
    // 1 stays connected and player 2 stays disconnected.
    set_pad_poll(nullptr); // no devices at all
    FeederState state;
    feed_input_pass(memory_, state, 16);
    for (uint32_t player = 0; player < 2; ++player) {
        EXPECT_EQ(entry(player).newest, 1u);
        EXPECT_EQ(entry(player).count, 2u);
        EXPECT_EQ(entry(player).ring[1].sample, 2u);
        EXPECT_EQ(entry(player).ring[1].sample_again, 2u);
        EXPECT_EQ(entry(player).ring[1].buttons, 0u);
    }
    EXPECT_EQ(entry(1).connected, 0u);
    EXPECT_EQ(entry(1).ring[1].attributes, 0u);
    EXPECT_EQ(entry(0).ring[1].attributes, 1u);
    // Pass 17 lands in slot 17 % 17 = 0 with sample 18, overwriting the initial one. Pass 18 then
    // goes to slot 1 while the count stays at 17.
    for (int pass = 2; pass <= 17; ++pass) feed_input_pass(memory_, state, 16u * pass);
    EXPECT_EQ(entry(0).newest, 0u) << "wrapped after 17 passes";
    EXPECT_EQ(entry(0).count, 17u);
    EXPECT_EQ(entry(0).ring[0].sample, 18u);
    feed_input_pass(memory_, state, 16 * 18);
    EXPECT_EQ(entry(1).count, 17u);
    EXPECT_EQ(entry(1).newest, 1u);

    // Everything outside the two entries stays zero.
    const unsigned char* bytes = static_cast<const unsigned char*>(memory_);
    // Counted instead of asserted per byte, so one wrong offset gives one failure and not
    // thousands.
    size_t stray = 0;
    for (uint64_t i = 0; i < kInputSharedMemorySize; ++i) {
        const bool in_entry =
            (i >= kPlayer1EntryOffset && i < kPlayer1EntryOffset + sizeof(ControllerEntry)) ||
            (i >= kPlayer2EntryOffset && i < kPlayer2EntryOffset + sizeof(ControllerEntry));
        if (!in_entry && bytes[i] != 0) ++stray;
    }
    EXPECT_EQ(stray, 0u);
}

// The poll reports buttons for player 2 from the start, but they are held back while its connected
// flag is 0. Setting the flag is enough for the next pass to deliver them, without new entries.
TEST_F(HidFeeder, HostPadsReachBothPlayersWhileConnected) {
    host_pads.buttons[0] = 0x11;
    host_pads.axes[0][2] = 1234;
    host_pads.buttons[1] = 0x22;
    host_pads.axes[1][1] = -5;
    FeederState state;
    feed_input_pass(memory_, state, 0);
    EXPECT_EQ(newest(0).buttons, 0x11u);
    EXPECT_EQ(newest(0).sticks[2], 1234);
    EXPECT_EQ(newest(1).buttons, 0u) << "player 2 is not connected";
    EXPECT_EQ(newest(1).sticks[1], 0);
    host_pads.connected[1] = 1;
    feed_input_pass(memory_, state, 16);
    EXPECT_EQ(entry(1).connected, 1u);
    EXPECT_EQ(newest(1).buttons, 0x22u);
    EXPECT_EQ(newest(1).sticks[1], -5);
    EXPECT_EQ(newest(1).attributes, 1u);
}

// A scripted state shuts out the host pad for player 1 altogether, outside the windows as well: at
// t = 0 the buttons are 0 although the pad holds 0x80.
TEST_F(HidFeeder, ScriptWindowsReplacePlayer1sHostPad) {
    host_pads.buttons[0] = 0x80;
    host_pads.axes[0][0] = 99;
    FeederState state = scripted("1000:1:200");
    struct Case {
        uint64_t t;
        uint64_t buttons;
    };
    // The window includes its start and excludes its end: 1000 + 200 = 1200 is already released.
    for (const Case& c : {Case{0, 0}, Case{999, 0}, Case{1000, 1}, Case{1199, 1}, Case{1200, 0},
                          Case{UINT64_MAX, 0}}) {
        EXPECT_EQ(buttons_at(state, c.t), c.buttons) << "t=" << c.t;
        EXPECT_EQ(newest(0).sticks[0], 0) << "the host stick is ignored too";
    }
    // The window starts at 2^64 - 6, so start + duration would wrap to 94. At 2^64 - 1 just 5 ms
    // have passed and the button is held. At t = 5 an unchecked t - start would wrap to 11, which
    // is below 100, so the start has to be compared as well.
    FeederState near_end = scripted("18446744073709551610:2:100");
    EXPECT_EQ(buttons_at(near_end, UINT64_MAX), 2u) << "a window reaching past 2^64 holds";
    EXPECT_EQ(buttons_at(near_end, 5), 0u) << "and does not wrap to the start";
}

TEST_F(HidFeeder, ScriptDirectionsMoveTheLeftStick) {
    struct Case {
        const char* script;
        int32_t x, y;
    };
    // Bits 0x1000, 0x2000, 0x4000 and 0x8000 push the stick left, up, right and down. Windows open
    // at the same time are combined. With both directions of an axis held, right wins over left
    // and up over down: 0x9000 with 0x2000 gives left and up.
    const Case cases[] = {
        {"0:1000:10", -32767, 0},          {"0:2000:10", 0, 32767},
        {"0:4000:10", 32767, 0},           {"0:8000:10", 0, -32767},
        {"0:1000:10,0:4000:10", 32767, 0}, {"0:9000:10,0:2000:10", -32767, 32767},
    };
    for (const Case& c : cases) {
        FeederState state = scripted(c.script);
        feed_input_pass(memory_, state, 5);
        EXPECT_EQ(newest(0).sticks[0], c.x) << c.script;
        EXPECT_EQ(newest(0).sticks[1], c.y) << c.script;
        EXPECT_EQ(newest(0).sticks[2], 0);
    }
}

TEST_F(HidFeeder, ConfirmAssistPressesDuringBootUntilTheLogo) {
    FeederState state;
    state.confirm_assist = true;
    struct Case {
        uint64_t t;
        bool pressed;
    };
    // Pressed for the first 350 ms of each second from 4.5 s to 45 s: the
    // first press comes at 5.0 s.
    for (const Case& c : {Case{4100, false}, Case{4500, false}, Case{4999, false}, Case{5000, true},
                          Case{5349, true}, Case{5350, false}, Case{44349, true},
                          Case{44350, false}, Case{45000, false}, Case{45100, false}}) {
        EXPECT_EQ(buttons_at(state, c.t), c.pressed ? 1u : 0u) << "t=" << c.t;
    }
    boot_logo_seen.store(1);
    EXPECT_EQ(buttons_at(state, 5000), 0u) << "after the boot logo";
    // The logo flag is cleared again, so the missing press can come only from the switch.
    state.confirm_assist = false;
    boot_logo_seen.store(0);
    EXPECT_EQ(buttons_at(state, 5000), 0u) << "switch off";
}

// The feeder writes as fast as it can while a reader checks entries the
// guest's way; the poll encodes one counter in the buttons and all four axes,
// so a torn entry shows as a mismatch.
TEST_F(HidFeeder, GuestReadsNeverSeeATornEntry) {
    // Static, because the poll is a lambda without captures and can reach just such variables.
    static std::atomic<uint64_t> counter{0};
    set_pad_poll([](uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]) {
        // The first poll yields 1, and the axes are multiples of the same number: n = 100 gives
        // 300, 400, 500 and 600. The mask keeps large products within a positive int32_t, and the
        // reader repeats the same arithmetic.
        const uint64_t n = counter.fetch_add(1) + 1;
        buttons[0] = buttons[1] = n;
        for (int a = 0; a < 4; ++a)
            axes[0][a] = axes[1][a] = static_cast<int32_t>((n * (a + 3)) & 0x7FFFFFFF);
        connected[0] = connected[1] = 1;
    });
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        FeederState state;
        uint64_t t = 0;
        while (!stop.load(std::memory_order_relaxed)) feed_input_pass(memory_, state, t++);
    });
    while (counter.load() < 100) std::this_thread::yield();
    // After 100 polls the 17 slots have been refilled several times over, so the initial entries
    // are gone.
    const uint64_t passes_before = counter.load();
    uint64_t complete = 0, torn = 0, retried = 0;
    // Under load the writer may not run at all during a fixed number of
    // reads: read on until a pass has landed meanwhile, within a deadline.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // At least 20000 reads, more if no poll has begun since the count was taken, but no more
    // waiting after 10 seconds.
    for (uint64_t read = 0; read < 20000 || (counter.load() == passes_before &&
                                             std::chrono::steady_clock::now() < deadline);
         ++read) {
        // Even reads look at player 1 and odd reads at player 2.
        const uint32_t player = read & 1;
        ControllerEntry& e = entry(player);
        // The writer thread changes these fields at the same time, so plain reads would be a data
        // race. The modulo keeps the slot inside the ring whatever index is read.
        const uint64_t index = std::atomic_ref<uint64_t>(e.newest).load(std::memory_order_relaxed);
        ControllerState& s = e.ring[index % kControllerRingSize];
        // The order is the point: sample first, then the payload, then sample_again, with a fence
        // on either side of the payload. Reordered loads could pair matching numbers with data
        // from another pass.
        const uint64_t first = std::atomic_ref<uint64_t>(s.sample).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t buttons =
            std::atomic_ref<uint64_t>(s.buttons).load(std::memory_order_relaxed);
        int32_t axes[4];
        for (int a = 0; a < 4; ++a)
            axes[a] = std::atomic_ref<int32_t>(s.sticks[a]).load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        const uint64_t second =
            std::atomic_ref<uint64_t>(s.sample_again).load(std::memory_order_relaxed);
        // Different numbers mean the slot was being rewritten during the read. That is allowed and
        // not counted as torn; the loop counter still advances, so retries can't run on forever.
        if (first != second) {
            ++retried; // the guest reads again
            continue;
        }
        ++complete;
        bool consistent = true;
        for (int a = 0; a < 4; ++a)
            consistent &= axes[a] == static_cast<int32_t>((buttons * (a + 3)) & 0x7FFFFFFF);
        if (!consistent) ++torn;
    }
    const uint64_t passes_during = counter.load() - passes_before;
    // The writer uses locals of this test and the fixture's memory, so it is stopped and joined
    // before either goes away.
    stop = true;
    writer.join();
    EXPECT_GT(passes_during, 0u) << "the reads overlapped the writes";
    EXPECT_EQ(torn, 0u) << complete << " complete reads, " << retried << " retried";
    EXPECT_GT(complete, 0u);
}

// The first four registers are set and the rest of the context is zero. The tests pass call
// arguments this way and read the result back from x[0].
GuestContext context(uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    GuestContext ctx{};
    ctx.x[0] = x0;
    ctx.x[1] = x1;
    ctx.x[2] = x2;
    ctx.x[3] = x3;
    return ctx;
}

// Through the router, as the guest maps it.
uint64_t map(uint64_t address, std::string* printed = nullptr) {
    // The hooks are set on each call, so a test using map() needs no setup of its own. The result
    // code comes back in x[0], and the text printed during the call goes to the caller if wanted.
    set_svc_stage_hooks(svc_stages());
    GuestContext ctx = context(kInputSharedMemoryHandle, address, kInputSharedMemorySize, 1);
    CaptureStdout();
    handle_svc(&ctx, svc::kMapSharedMemory, 0x7000001000);
    const std::string out = GetCapturedStdout();
    if (printed) *printed = out;
    return ctx.x[0];
}

uint64_t newest_sample(void* memory, uint32_t player) {
    ControllerEntry* e = controller_entry(memory, player);
    // Atomic loads, because the feeder thread may be writing the same entry.
    const uint64_t index = std::atomic_ref<uint64_t>(e->newest).load();
    return std::atomic_ref<uint64_t>(e->ring[index].sample).load();
}

bool advances(void* memory) {
    // Player 1 is compared with its sample at entry. For player 2 anything above 1 will do, since
    // 1 is the sample a fresh mapping starts with.
    const uint64_t before = newest_sample(memory, 0);
    // The feeder runs every 16 ms, far later under load: a generous deadline.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (GetTickCount64() < deadline) {
        Sleep(10);
        if (newest_sample(memory, 0) > before && newest_sample(memory, 1) > 1) return true;
    }
    return false;
}

TEST(HidMapping, FreeAddressIsMappedAndFedOverCommittedMemoryRefused) {
    // Free space away from everything the test process uses; the second
    // mapping is not 64 KiB-aligned.
    const uint64_t first = 0x6B00000000, second = 0x6B10003000;
    std::string printed;
    ASSERT_EQ(map(first, &printed), kResultSuccess);
    EXPECT_EQ(printed, "Mapped player 1 and player 2 controller state\n");
    void* memory = reinterpret_cast<void*>(first);
    EXPECT_EQ(input_shared_memory(), memory);
    EXPECT_TRUE(advances(memory)) << "the feeder thread writes every 16 ms";
    MemoryInfo info{};
    // The query takes the address of its answer in x0 and the address asked about in x2. An
    // address inside the mapping must give the whole mapping, from its base.
    GuestContext query = context(reinterpret_cast<uint64_t>(&info), 0, first + 0x9A00, 0);
    handle_svc(&query, svc::kQueryMemory, 0x7000001000);
    EXPECT_EQ(query.x[0], kResultSuccess);
    EXPECT_EQ(info.base, first);
    EXPECT_EQ(info.size, kInputSharedMemorySize);
    EXPECT_EQ(info.type, kMemoryTypeShared);
    EXPECT_EQ(info.permission, kPermissionRead);
    // One page below the mapping the answer is free memory, and it must end where the mapping
    // begins.
    query = context(reinterpret_cast<uint64_t>(&info), 0, first - 0x1000, 0);
    handle_svc(&query, svc::kQueryMemory, 0x7000001000);
    EXPECT_EQ(info.type, kMemoryTypeFree);
    EXPECT_EQ(info.base + info.size, first) << "a free answer stops at the shared memory";

    // Over committed memory (here: the mapping itself, then a host block
    // touching the range's last page) nothing is written.
    std::vector<unsigned char> before(static_cast<unsigned char*>(memory),
                                      static_cast<unsigned char*>(memory) + 0x100);
    // This range begins one page into the live mapping, so it overlaps memory that is already
    // committed.
    EXPECT_EQ(map(first + 0x1000), kResultInvalidMemory);
    // The range tried below starts at 0x6B20001000 and ends 0x40000 later at 0x6B20041000, one
    // page into this block. Nearly the whole range is free, and the request must still fail as a
    // whole.
    void* block = VirtualAlloc(reinterpret_cast<void*>(0x6B20040000), 0x10000,
                               MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(block, nullptr);
    std::memset(block, 0x5A, 0x1000);
    EXPECT_EQ(map(0x6B20001000, &printed), kResultInvalidMemory);
    // The line about mapped controller state belongs to success, so a refusal prints nothing.
    EXPECT_EQ(printed, "");
    EXPECT_EQ(static_cast<unsigned char*>(block)[0], 0x5A);
    MEMORY_BASIC_INFORMATION host{};
    VirtualQuery(reinterpret_cast<void*>(0x6B20001000), &host, sizeof host);
    EXPECT_EQ(host.State, static_cast<DWORD>(MEM_FREE)) << "nothing reserved either";

    // A second mapping gets fresh entries and the one feeder moves there.
    ASSERT_EQ(map(second), kResultSuccess);
    void* moved = reinterpret_cast<void*>(second);
    EXPECT_EQ(controller_entry(moved, 0)->capacity, 17u);
    EXPECT_TRUE(advances(moved));
    // Read after advances() has seen the new mapping move, so the feeder has already switched. The
    // 100 ms that follow cover about six of its 16 ms periods.
    const uint64_t old_sample = newest_sample(memory, 0);
    Sleep(100);
    EXPECT_EQ(newest_sample(memory, 0), old_sample) << "the first mapping is no longer fed";
}

TEST(HidMapping, AnotherSizeOrPermissionIsUnhandled) {
    set_svc_stage_hooks(svc_stages());
    struct Case {
        uint64_t x1, x2, x3;
    };
    // One thing is off in each case: the size, the permission (3 instead of 1), and an address
    // that is not page-aligned.
    for (const Case& c : {Case{0x6B30000000, 0x1000, 1}, Case{0x6B30000000, 0x40000, 3},
                          Case{0x6B30000800, 0x40000, 1}}) {
        GuestContext ctx = context(kInputSharedMemoryHandle, c.x1, c.x2, c.x3);
        // The call ends the process, so EXPECT_EXIT runs it in a child and checks status 4 and the
        // text on stderr.
        EXPECT_EXIT(handle_svc(&ctx, svc::kMapSharedMemory, 0x7000001000),
                    ::testing::ExitedWithCode(4), ::testing::HasSubstr("Unhandled SVC 0x13"));
    }
}

// A poll with state of its own in a function-local static, as the platform
// layer's poll keeps its device lists: a poll after that state's destructor
// ends the child with status 9.
std::atomic<bool> poll_state_gone{false};
// This counter and the flag above have trivial destructors, so they can still be used while static
// objects are being destroyed.
std::atomic<uint32_t> polls_begun{0};
struct PollOwnState {
    std::vector<uint64_t> seen;
    ~PollOwnState() { poll_state_gone.store(true); }
};

void poll_with_own_state(uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]) {
    // Counted before the flag is looked at, so the exit handler sees a late poll as soon as it
    // begins.
    polls_begun.fetch_add(1);
    // Checked before the static below is touched, since by then its vector has been destroyed.
    if (poll_state_gone.load()) {
        std::fputs("polled after the static destructors\n", stderr);
        nx::end_process(9);
    }
    // Constructed by the first poll, so its destructor is registered at that moment. Exit handlers
    // run in reverse order, which is what the child test builds on.
    static PollOwnState state;
    state.seen.push_back(state.seen.size());
    poll_host_pads(buttons, axes, connected);
}

// The DISABLED_ prefix keeps this out of a normal run; the test below starts it by name in a child
// process.
TEST(HidMappingChild, DISABLED_ExitWhileFeeding) {
    // Registered before the poll's state exists, so it runs after that
    // state's destructor: it holds the exit there until the feeder begins
    // another poll, or for a second, far more than the feeder's 16 ms.
    std::atexit([] {
        // A feeder still running would raise the count during this wait, find the flag set and end
        // the child with 9. With the feeder stopped the loop runs out after 100 * 10 ms.
        const uint32_t before = polls_begun.load();
        for (int i = 0; i < 100 && polls_begun.load() == before; ++i) Sleep(10);
    });
    // Set before the mapping starts the feeder, so its first poll already uses the state under
    // test.
    set_pad_poll(&poll_with_own_state);
    ASSERT_EQ(map(0x6B40000000), kResultSuccess);
    // When the second poll begins, the first has finished and its static exists. Exiting earlier
    // could leave no destructor to run and prove nothing.
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (polls_begun.load() < 2 && GetTickCount64() < deadline) Sleep(1);
    ASSERT_GE(polls_begun.load(), 2u) << "the feeder polls";
    nx::finish_process(7); // as the program ends when the guest's main returns
}

TEST(HidMapping, TheFeederStopsBeforeTheStaticDestructors) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"HidMappingChild.DISABLED_ExitWhileFeeding", options);
    // Status 7 comes from the child's finish_process call. A late poll would end it with 9 and
    // leave its message in the captured output.
    EXPECT_EQ(r.exit_code, 7u) << r.output;
    EXPECT_THAT(r.output, ::testing::Not(::testing::HasSubstr("polled after")));
}

} // namespace
} // namespace nx::hle::test
