// The main loop's host side, driven by a loop at the game's address that does
// what the game's does around it: it polls scripted messages, reads a
// scripted system tick and calls recording guest functions at the game's
// addresses, with the live-resolution renderer as its rebuild. The input-mode
// rules run over objects laid out at the game's offsets.
#include "live_resolution_fixture.h"

#include "guest/guest_functions.h"
#include "nx/core/address_space.h"
#include "nx/core/dispatch.h"
#include "nx/pace/clock.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/main_loop.h"
#include "nx/pace/pace.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

using nx::GuestContext;
namespace pace = nx::pace;
using namespace nx::test;

// Guest addresses at which the recording functions below are installed. The same values go into
// script.calls, so a pass can be compared as a plain list of addresses.
constexpr uint64_t kPoll = 0x70005c8ba0, kModeQuery = 0x70005c8ad0, kSystemTick = 0x70005c8b90,
                   kModelRequest = 0x70002fd590, kModelQueue = 0x70002fd640,
                   kFrameUpdate = 0x700032a710;
constexpr uint64_t kLoopResult = 0x7000cafe70;
constexpr uint64_t kMenuLayerHolder = 0x7000cc9f98, kOverlayHolder = 0x7000cca5d8;

// The game's variables and objects, in memory of the test's own.
constexpr uint64_t kScratch = 0x7006000000;
// Three separate words whose addresses the loop hands to the host in MainLoopVariables, so the
// tests see the host's writes by reading them back here.
constexpr uint64_t kMessage = kScratch, kResizeCount = kScratch + 4, kExitByte = kScratch + 8;
constexpr uint64_t kFrame = kScratch + 0x1000;
// The largest ring, 300 tasks, takes 0x9600 bytes and ends at kScratch + 0xd600, well below
// kObjects.
constexpr uint64_t kTasks = kScratch + 0x4000;    // 0x80 bytes each
constexpr uint64_t kObjects = kScratch + 0x20000; // everything else, 0x1000 each
// The default step of 320,000 system ticks is 320 thousandths, and 320 / 19200 is 1/60 s.
constexpr uint64_t kTicksPerSecond = 19200;       // thousandths of system ticks
// A distinctive answer, so that finding it in the rebuild's X0 shows that the mode query's result
// was passed on.
constexpr uint64_t kModeAnswer = 5;

// Guest addresses are used directly as host addresses, so the range must be committed first. T
// sets how many bytes are written, which is why callers spell it out.
template <typename T> void put(uint64_t a, T v) {
    std::memcpy(reinterpret_cast<void*>(a), &v, sizeof v);
}
template <typename T> T get(uint64_t a) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(a), sizeof v);
    return v;
}

struct Call {
    uint64_t function;
    // Filled from the register for the poll and the model request; the other recorders store 0
    // here, whatever their caller passed.
    uint64_t x0;
    bool operator==(const Call&) const = default;
};

struct Script {
    std::deque<uint32_t> messages; // 0: nothing popped
    uint64_t tick = 1'000'000;
    uint64_t tick_step = 320'000; // 1/60 s
    // Passes left to run; frame_update counts it down and ends the loop when it reaches zero.
    int passes = 0;
    std::vector<Call> calls;
    std::vector<int64_t> reported;      // control 111's arguments
    std::vector<uint32_t> due_seen;     // the tick-due flag the frame update saw
    std::vector<uint32_t> reports_seen; // reports made before each frame update
    uint32_t page_active = 0;
};
Script script;

// Plays one scripted message. An exhausted queue behaves like a scripted 0: X0 answers 0 and the
// message word keeps what it held before, so a value found there after such a pass is either an
// old one or the host's.
void poll(GuestContext* ctx) {
    script.calls.push_back({kPoll, ctx->x[0]});
    uint32_t m = 0;
    if (!script.messages.empty()) {
        m = script.messages.front();
        script.messages.pop_front();
    }
    if (m != 0) put<uint32_t>(ctx->x[0], m);
    ctx->x[0] = m != 0 ? 1 : 0;
}
void mode_query(GuestContext* ctx) {
    script.calls.push_back({kModeQuery, 0});
    ctx->x[0] = kModeAnswer;
}
// Answers the tick and then advances it, so two consecutive reads differ by exactly tick_step and
// the frame time of a pass is known beforehand.
void system_tick(GuestContext* ctx) {
    script.calls.push_back({kSystemTick, 0});
    ctx->x[0] = script.tick;
    script.tick += script.tick_step;
}
void model_request(GuestContext* ctx) {
    script.calls.push_back({kModelRequest, ctx->x[0]});
}
void model_queue(GuestContext*) {
    script.calls.push_back({kModelQueue, 0});
}
void frame_update(GuestContext*) {
    script.calls.push_back({kFrameUpdate, 0});
    script.due_seen.push_back(pace::tick_due());
    script.reports_seen.push_back(static_cast<uint32_t>(script.reported.size()));
    // Clearing bit 1 of the frame object's first word is what stops the loop. The loop tests it
    // after the update, so even a count of 0 gives one pass.
    if (--script.passes <= 0) put<uint32_t>(kFrame, get<uint32_t>(kFrame) & ~2u);
}

// The game's main loop as it calls the host: steps 1 to 7 of each pass.
void main_loop(GuestContext* ctx) {
    const uint64_t frame = get<uint64_t>(pace::kFrameObjectPointer);
    // The starting tick is read before the first poll. It lands in script.calls as entry 0, ahead
    // of the calls that belong to a pass.
    nx::fixture::call_direct(ctx, &system_tick, pace::kMainLoop + 0x10);
    uint64_t last = ctx->x[0];
    const pace::MainLoopVariables variables{kMessage, kResizeCount, kExitByte};
    do {
        ctx->x[0] = kMessage;
        nx::fixture::call_indirect(ctx, kPoll, pace::kMainLoop + 0x20);
        // Just bit 0 of the poll's X0 says whether a message was popped; the upper bits are masked
        // off.
        pace::main_loop_messages(ctx, (ctx->x[0] & 1) != 0, variables);
        nx::fixture::call_indirect(ctx, kSystemTick, pace::kMainLoop + 0x30);
        const uint64_t now = ctx->x[0];
        // The frame time travels as the bits of a float in an integer, hence the bit_cast below.
        // This loop does not store it at frame + 8, yet the first test finds it there, so that
        // write belongs to the host side.
        const uint32_t dt = pace::main_loop_frame_time(now, last);
        last = now;
        pace::report_main_loop_input_mode();
        put<float>(frame + 4, get<float>(frame + 4) + std::bit_cast<float>(dt));
        put<uint32_t>(frame + 12, get<uint32_t>(frame + 12) + 1);
        // Bit 0x10 is set just for the length of the frame update. The word is read afresh when
        // the bit is cleared, because the update may have cleared bit 1 meanwhile and an older
        // copy would bring it back and keep the loop running.
        put<uint32_t>(frame, get<uint32_t>(frame) | 0x10);
        nx::fixture::call_indirect(ctx, kFrameUpdate, pace::kMainLoop + 0x40);
        put<uint32_t>(frame, get<uint32_t>(frame) & ~0x10u);
    } while (get<uint32_t>(frame) & 2);
    // The loop answers the result word; SetUp puts 0x1234 there so that a test can recognise it.
    ctx->x[0] = get<uint32_t>(kLoopResult);
}

// Installs the recorders and the loop itself at their guest addresses, so both the host code and
// run() reach them by address as they would the game's functions.
const nx::fixture::GuestFunctions functions{
    {pace::kMainLoop, &main_loop},   {kPoll, &poll},
    {kModeQuery, &mode_query},       {kSystemTick, &system_tick},
    {kModelRequest, &model_request}, {kModelQueue, &model_queue},
    {kFrameUpdate, &frame_update},
};

uint32_t page_active() {
    return script.page_active;
}
// Stands in for the platform's control call. Codes other than 111 are accepted and dropped, so
// script.reported holds input-mode reports alone.
int64_t control(uint32_t code, int32_t argument) {
    if (code == 111) script.reported.push_back(argument);
    return 0;
}

// True once the last request has reached a final status and nothing is left to claim. The status
// is tested first, so the claim is not called while a request is still under way.
bool live_resolution_idle() {
    const uint32_t status = pace::live_resolution_status();
    return (status == pace::kLiveResolutionApplied || status == pace::kLiveResolutionRejected) &&
           pace::live_resolution_claim().generation == 0;
}

// An address the quiet reads cannot read.
uint64_t unreadable() {
    // Reserved but not committed, so any access to the page faults. It is made once and shared by
    // all the broken layouts.
    static const uint64_t page =
        reinterpret_cast<uint64_t>(VirtualAlloc(nullptr, 0x1000, MEM_RESERVE, PAGE_NOACCESS));
    return page;
}

class MainLoop : public ::testing::Test {
protected:
    // The table tests also call this by hand before each row, so it must undo whatever a row can
    // change: the scratch objects, both holders, the script and the hooks.
    void SetUp() override {
        ASSERT_TRUE(nx::commit_guest_range(0x7000ca0000, 0x30000));
        ASSERT_TRUE(nx::commit_guest_range(pace::kTicksPerSecondConstant & ~0xFFFFull, 0x10000));
        ASSERT_TRUE(nx::commit_guest_range(kScratch, 0x100000));
        // Zeroed memory is the neutral scene: the task-list pointer at kFrame + 0x1eb0 is null,
        // and each object a Scene hands out starts with null links.
        std::memset(reinterpret_cast<void*>(kScratch), 0, 0x100000);
        put<float>(pace::kTicksPerSecondConstant, static_cast<float>(kTicksPerSecond));
        put<uint64_t>(pace::kFrameObjectPointer, kFrame);
        put<uint64_t>(kMenuLayerHolder, 0);
        put<uint64_t>(kOverlayHolder, 0);
        put<uint32_t>(kLoopResult, 0x1234);
        script = Script{};
        pace::set_main_loop_hooks({&page_active, &control});
    }
    void TearDown() override { EXPECT_EQ(render_fixture().faults, 0u); }

    // Runs the loop for `passes` passes over `messages`; answers its X0.
    uint64_t run(int passes, std::deque<uint32_t> messages = {}) {
        script.passes = passes;
        script.messages = std::move(messages);
        // Just the call list restarts with each run. The reports and due flags pile up over a
        // test, and the message word keeps its last value.
        script.calls.clear();
        // Bit 1 keeps the loop going; the last frame update clears it, so it has to be set again
        // for each run.
        put<uint32_t>(kFrame, 2);
        ctx.x[30] = 0x7000300000;
        nx::fixture::call_indirect(&ctx, pace::kMainLoop, 0x7000300004);
        return ctx.x[0];
    }
    // The renderer running at `height` with no change waiting.
    void run_at(uint32_t height) {
        reset_renderer(height);
        pace::request_live_resolution(height);
        // A change may need several passes to finish, so the loop runs one pass at a time, with a
        // limit of 8 so that a stuck request fails the assertion below instead of hanging.
        for (int i = 0; i < 8 && !live_resolution_idle(); ++i) run(1);
        ASSERT_TRUE(live_resolution_idle());
        ASSERT_EQ(renderer_height(), height);
        // Bringing the renderer to its starting height may itself have rebuilt, and the tests
        // count just their own rebuilds.
        render_fixture().rebuilds = 0;
    }
    // The calls from the poll of the given pass, counted from 0, up to the next poll.
    std::vector<uint64_t> functions_of_pass(size_t pass) const {
        // Each pass begins with its poll; the loop's first tick read is before it.
        std::vector<uint64_t> out;
        size_t seen = 0;
        for (const Call& c : script.calls) {
            if (c.function == kPoll) ++seen;
            if (seen == pass + 1) out.push_back(c.function);
        }
        return out;
    }
    GuestContext ctx{};
};

// Message 4 sets the exit byte but the loop here does not look at it, so all three passes run. The
// passes pop 4, 99 and nothing, and must make the same calls.
TEST_F(MainLoop, EveryPassFeedsTheClockAndReportsItsModeWhateverItPopped) {
    const float per_second = static_cast<float>(kTicksPerSecond);
    // Worked out in the same float steps as the code, 320 / 19200, because the frame time is
    // compared bit for bit.
    const uint32_t expected_dt = std::bit_cast<uint32_t>(320.0f / per_second);
    EXPECT_EQ(run(3, {4, 99, 0}), 0x1234u);
    EXPECT_EQ(get<uint8_t>(kExitByte), 1u) << "message 4 sets the exit byte";
    EXPECT_EQ(get<uint32_t>(kFrame + 8), expected_dt);
    EXPECT_EQ(static_cast<uint32_t>(pace::last_frame_record()), expected_dt)
        << "the clock was fed the frame time";
    EXPECT_EQ(get<uint32_t>(kFrame + 12), 3u);
    EXPECT_FLOAT_EQ(get<float>(kFrame + 4), 3 * std::bit_cast<float>(expected_dt));
    EXPECT_EQ(script.reported, (std::vector<int64_t>{1, 1, 1})) << "once a pass, mode 1";
    EXPECT_EQ(script.reports_seen, (std::vector<uint32_t>{1, 2, 3}))
        << "reported before the frame update";
    for (size_t pass = 0; pass < 3; ++pass)
        EXPECT_EQ(functions_of_pass(pass),
                  (std::vector<uint64_t>{kPoll, kSystemTick, kFrameUpdate}))
            << pass;

    // A frame time of a tick's length: the frame update sees a tick.
    script.tick_step = 640'000;
    // The doubled step makes the frame time 640 / 19200, which is 1/30 s, so this single pass is
    // enough to bring a tick due.
    run(1);
    EXPECT_EQ(script.due_seen.back(), 1u);
}

// Settles at 720, asks for 1080, and shows the request waiting through two passes with messages
// before a pass without one takes it.
TEST_F(MainLoop, AWaitingRequestIsClaimedAtTheNextMessageFreePassOnly) {
    run_at(720);
    pace::request_live_resolution(1080);
    run(2, {99, 99});
    EXPECT_EQ(render_fixture().rebuilds, 0u) << "a pass that popped a message never claims";
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);

    // The poll leaves this word alone when it pops nothing, so the 99 of the last run would
    // remain. Starting from 0 makes the 30 below the claim's own.
    put<uint32_t>(kMessage, 0);
    run(1);
    EXPECT_EQ(get<uint32_t>(kMessage), 30u) << "the claim stands for message 30";
    EXPECT_EQ(functions_of_pass(0),
              (std::vector<uint64_t>{kPoll, kModelRequest, kModelRequest, kModelQueue, kModeQuery,
                                     kSystemTick, kFrameUpdate}));
    // Entry 0 is the loop's first tick read and entry 1 the poll, so the two model requests are
    // entries 2 and 3, with arguments 1 and 2 in that order.
    EXPECT_EQ(script.calls[2].x0, 1u);
    EXPECT_EQ(script.calls[3].x0, 2u);
    EXPECT_EQ(render_fixture().rebuilds, 1u);
    EXPECT_EQ(render_fixture().rebuild_x0, kModeAnswer) << "the mode query's answer";
    EXPECT_EQ(render_fixture().rebuild_x1, 0u);
    // The rebuild alone does not finish the request; further passes bring it to its final status.
    for (int i = 0; i < 8 && !live_resolution_idle(); ++i) run(1);
    EXPECT_TRUE(live_resolution_idle());
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied) << "verified";
    EXPECT_EQ(renderer_height(), 1080u);
    // A claimed change runs under message 30 and leaves the resize counter alone; in these tests
    // message 16 is what raises it.
    EXPECT_EQ(get<uint32_t>(kResizeCount), 0u);
}

// Two ways to arrive at the same size: message 16 rebuilds each time, while a claimed request for
// the height in use makes the same guest calls but no rebuild.
TEST_F(MainLoop, ResizeMessagesRunTheGamesRebuildAndAClaimWithNothingToDoSkipsIt) {
    run_at(1080);
    run(2, {16, 16});
    EXPECT_EQ(get<uint32_t>(kResizeCount), 2u);
    EXPECT_EQ(render_fixture().rebuilds, 2u) << "message 16 rebuilds at the same size";
    EXPECT_EQ(render_fixture().rebuild_x0, kModeAnswer);
    EXPECT_EQ(render_fixture().rebuild_x1, 0u);
    EXPECT_EQ(renderer_height(), 1080u);

    // The height in use asked again: claimed, stepped, nothing rebuilt.
    render_fixture().rebuilds = 0;
    pace::request_live_resolution(1080);
    run(1);
    EXPECT_EQ(get<uint32_t>(kMessage), 30u);
    EXPECT_EQ(functions_of_pass(0),
              (std::vector<uint64_t>{kPoll, kModelRequest, kModelRequest, kModelQueue, kModeQuery,
                                     kSystemTick, kFrameUpdate}));
    EXPECT_EQ(render_fixture().rebuilds, 0u);
    EXPECT_TRUE(live_resolution_idle());
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(get<uint32_t>(kResizeCount), 2u);
}

// The objects of the input-mode rules, at the game's offsets.
struct Scene {
    // Hands out zeroed blocks of 0x1000 bytes in order. A new Scene starts again at kObjects, so
    // SetUp must clear the scratch memory between two of them. The window nodes lie 0x80000
    // further on, room for 128 objects.
    uint64_t next_object = kObjects;
    uint64_t object() {
        const uint64_t o = next_object;
        next_object += 0x1000;
        return o;
    }
    // A ring of `count` tasks; the one at `input_at` (if any) runs the game's
    // input in `state`.
    void tasks(uint32_t count, uint32_t input_at, uint32_t state) {
        // Each task's link at +0x78 leads to the next and the last leads back to the first: with a
        // count of 3 the walk goes 0, 1, 2, 0. The address put at +0x30 is one that is not the
        // input's.
        for (uint32_t i = 0; i < count; ++i) {
            const uint64_t t = kTasks + 0x80ull * i;
            put<uint64_t>(t + 0x78, kTasks + 0x80ull * ((i + 1) % count));
            put<uint64_t>(t + 0x30, 0x7000001234);
        }
        put<uint64_t>(kFrame + 0x1eb0, kTasks);
        if (input_at >= count) return;
        const uint64_t t = kTasks + 0x80ull * input_at, owner = object(), scene = object();
        // The input task is laid out with its function at +0x30 and an owner at +0x48, whose scene
        // hangs at +0x10. The first words of owner and scene are their class values, and the state
        // sits at +0x650 of the scene.
        put<uint64_t>(t + 0x30, 0x700009dfc0);
        put<uint64_t>(t + 0x48, owner);
        put<uint64_t>(owner, 0x70009f6ab8);
        put<uint64_t>(owner + 0x10, scene);
        put<uint64_t>(scene, 0x7000aa5be8);
        put<uint32_t>(scene + 0x650, state);
    }
    // The menu layer; its window list's nodes, the one at `open_at` open.
    uint64_t menu_layer(uint32_t nodes, uint32_t open_at) {
        // The path is holder, layer, root at +0x48, then the list head at root + 0x28. The list is
        // a ring through that head, so a walk ends when it comes back to it.
        const uint64_t holder = object(), layer = object(), root = object();
        put<uint64_t>(kMenuLayerHolder, holder);
        put<uint64_t>(holder, layer);
        put<uint64_t>(layer + 0x48, root);
        const uint64_t head = root + 0x28;
        uint64_t previous = head;
        for (uint32_t i = 0; i < nodes; ++i) {
            // The window lies inside its own node, 0x20 bytes in, so its open flag at +0xc is at
            // node + 0x2c and fits the 0x40 bytes per node.
            const uint64_t node = kObjects + 0x80000 + 0x40ull * i, window = node + 0x20;
            put<uint64_t>(previous, node);
            put<uint64_t>(node + 0x10, window);
            put<uint32_t>(window + 0xc, i == open_at ? 1 : 0);
            previous = node;
        }
        // With no nodes, previous is still the head, so the head points to itself, which is an
        // empty list.
        put<uint64_t>(previous, head);
        return root;
    }
    // Returns the holder rather than the overlay, so that a broken layout can overwrite the
    // overlay pointer it contains.
    uint64_t overlay(uint64_t kind, uint64_t busy88, uint64_t busy90) {
        const uint64_t holder = object(), overlay = object();
        put<uint64_t>(kOverlayHolder, holder);
        put<uint64_t>(holder, overlay);
        put<uint64_t>(overlay, kind);
        put<uint64_t>(overlay + 0x88, busy88);
        put<uint64_t>(overlay + 0x90, busy90);
        return holder;
    }
};

// The rows pin an order of precedence. A PC page gives 2 before anything else. An input task then
// decides by its state, 1 or 4 giving 1 and others 2. Without one, a missing menu layer gives 1
// and an open window 2. Listed windows that are all closed give 1 even over an idle overlay, and
// just an empty list lets the overlay decide.
TEST_F(MainLoop, TheInputModeFollowsThePageTheInputTaskTheMenuLayerAndTheOverlay) {
    constexpr uint64_t kIdle = 0x7000ad96e0;
    // No index reaches this value, so no window is marked open.
    constexpr uint32_t kNone = ~0u;
    struct Case {
        const char* what;
        uint32_t page;
        uint32_t tasks, input_at, state; // tasks == 0: no task list
        bool menu;                       // the menu layer is there
        uint32_t nodes, open_at;
        bool overlay;
        uint64_t kind, busy88, busy90;
        uint32_t mode;
    };
    const Case cases[] = {
        {"a PC page is up", 1, 3, 1, 1, true, 0, kNone, false, 0, 0, 0, 2},
        {"the input task, state 1", 0, 3, 1, 1, true, 0, kNone, false, 0, 0, 0, 1},
        {"the input task, state 4", 0, 3, 2, 4, true, 0, kNone, false, 0, 0, 0, 1},
        {"the input task in another state", 0, 3, 2, 3, true, 0, kNone, false, 0, 0, 0, 2},
        {"the input task as the ring's 256th", 0, 300, 255, 1, true, 0, kNone, false, 0, 0, 0, 1},
        {"the ring is cut at 256 tasks", 0, 300, 256, 1, true, 0, kNone, false, 0, 0, 0, 2},
        {"no menu layer", 0, 0, 0, 0, false, 0, kNone, false, 0, 0, 0, 1},
        {"a menu window open", 0, 0, 0, 0, true, 3, 2, false, 0, 0, 0, 2},
        {"menu windows, none open", 0, 0, 0, 0, true, 3, kNone, true, kIdle, 0, 0, 1},
        {"the menu window open as the 256th", 0, 0, 0, 0, true, 300, 255, false, 0, 0, 0, 2},
        {"menu windows cut at 256", 0, 0, 0, 0, true, 300, 256, false, 0, 0, 0, 1},
        {"an idle overlay", 0, 0, 0, 0, true, 0, kNone, true, kIdle, 0, 0, 2},
        {"another overlay", 0, 0, 0, 0, true, 0, kNone, true, 0x7000ad96e8, 0, 0, 1},
        {"an idle overlay busy at +0x88", 0, 0, 0, 0, true, 0, kNone, true, kIdle, 1, 0, 1},
        {"an idle overlay busy at +0x90", 0, 0, 0, 0, true, 0, kNone, true, kIdle, 0, 1, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        Scene s;
        script.page_active = c.page;
        if (c.tasks) s.tasks(c.tasks, c.input_at, c.state);
        if (c.menu) s.menu_layer(c.nodes, c.open_at);
        if (c.overlay) s.overlay(c.kind, c.busy88, c.busy90);
        EXPECT_EQ(pace::main_loop_input_mode(), c.mode) << c.what;
    }

    // Null and unreadable links end their walks as nulls.
    const uint64_t bad = unreadable();
    struct Broken {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture; the unreadable address comes in
        // as an argument.
        void (*lay)(Scene&, uint64_t bad);
        uint32_t mode;
    };
    // Where it matters, the broken link sits before something that would change the answer. With
    // task 0's link cut, the input task at index 2, state 1, is not reached: the result is 2 from
    // the empty menu list instead of 1.
    const Broken broken[] = {
        {"an unreadable menu layer holder",
         [](Scene&, uint64_t b) { put<uint64_t>(kMenuLayerHolder, b); }, 1},
        {"a null menu layer",
         [](Scene& s, uint64_t) { put<uint64_t>(kMenuLayerHolder, s.object()); }, 1},
        {"a null menu root",
         [](Scene& s, uint64_t) {
             const uint64_t holder = s.object(), layer = s.object();
             put<uint64_t>(kMenuLayerHolder, holder);
             put<uint64_t>(holder, layer);
         },
         1},
        {"an unreadable task list and an unreadable overlay",
         [](Scene& s, uint64_t b) {
             put<uint64_t>(kFrame + 0x1eb0, b);
             s.menu_layer(0, ~0u);
             put<uint64_t>(kOverlayHolder, b);
         },
         2},
        {"an unreadable task link before the input task",
         [](Scene& s, uint64_t b) {
             s.tasks(3, 2, 1);
             put<uint64_t>(kTasks + 0x78, b);
             s.menu_layer(0, ~0u);
         },
         2},
        {"an unreadable menu link before the open window",
         [](Scene& s, uint64_t b) {
             const uint64_t root = s.menu_layer(3, 2);
             put<uint64_t>(get<uint64_t>(root + 0x28), b);
         },
         1},
        {"an overlay whose class cannot be read",
         [](Scene& s, uint64_t b) {
             s.menu_layer(0, ~0u);
             put<uint64_t>(s.overlay(kIdle, 0, 0), b);
         },
         1},
    };
    for (const Broken& c : broken) {
        SetUp();
        Scene s;
        c.lay(s, bad);
        EXPECT_EQ(pace::main_loop_input_mode(), c.mode) << c.what;
    }
}

TEST_F(MainLoop, TheLoopReportsTheModeOfItsPass) {
    Scene s;
    // The second of two windows is open, so the mode is 2 and differs from the 1 that the bare
    // scene of the first test reports.
    s.menu_layer(2, 1);
    run(1);
    EXPECT_EQ(script.reported, (std::vector<int64_t>{2}));
    pace::set_main_loop_hooks({});
    run(1);
    // The report list is not cleared between runs, so a size still at 1 means the second run added
    // nothing.
    EXPECT_EQ(script.reported.size(), 1u) << "nothing is reported without the platform";
}

} // namespace
