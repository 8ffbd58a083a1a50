// Live resolution over the fixture's renderer, with the trace on: the state
// machine of requests, claims, reserves, rebuilds and verification as the
// main loop's passes drive it, the reserve's checks of the renderer, the
// allocation contract and the enlarged render heap; the aborts in child
// processes.
#include "live_resolution_fixture.h"

#include "nx/core/dispatch.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"
#include "nx/pace/thread_state.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using nx::GuestContext;
using namespace nx::test;
namespace pace = nx::pace;

// 512 MiB. It is the capacity that reserved_line expects by default and the heap size that tests
// put back after changing the heap's record.
constexpr uint64_t kHeapBytes = 0x20000000;

// Runs f with stderr captured and returns the text, so callers can compare a whole trace. Any
// other stderr output inside f would break such a comparison. Calls must not be nested, because
// gtest allows one stderr capture at a time.
template <typename F> std::string traced(F&& f) {
    testing::internal::CaptureStderr();
    f();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

// Builds the exact line of one state change. desired and previous stay fixed for the whole change,
// while height is the one being worked on: the stage of a change from 1080 to 1440 has
// desired=1440 previous=1080 height=720. Phase is 0 for the first reserve and the stage, 1 while
// the desired height is retried and 2 while the previous one is restored.
std::string event(const char* name, uint64_t generation, uint32_t desired, uint32_t previous,
                  uint32_t height, uint32_t phase = 0, uint32_t attempt = 0) {
    // Ample for the format: about 77 fixed characters, 20 digits of generation and five numbers of
    // at most 10 digits leave plenty of space for the name, so snprintf does not truncate.
    char line[256];
    std::snprintf(line, sizeof line,
                  "LiveResolution event=%s generation=%llu desired=%u previous=%u height=%u "
                  "phase=%u attempt=%u\n",
                  name, static_cast<unsigned long long>(generation), desired, previous, height,
                  phase, attempt);
    return line;
}

std::string request_line(uint64_t generation, uint32_t height) {
    return "LiveResolution event=request generation=" + std::to_string(generation) +
           " height=" + std::to_string(height) + "\n";
}

// Sums role_size, the figure printed as bytes= in the reserved line. Whether a block fits is
// decided with role_request instead, as in capacity_line.
uint64_t sizes(uint32_t h) {
    uint64_t sum = 0;
    for (uint32_t role = 0; role < 9; ++role) sum += role_size(h, role);
    return sum;
}

std::string reserved_line(uint32_t h, uint64_t capacity = kHeapBytes) {
    return "LiveResolution heap=reserved height=" + std::to_string(h) +
           " roles=9 bytes=" + std::to_string(sizes(h)) + " capacity=" + std::to_string(capacity) +
           "\n";
}

std::string verified_line(uint32_t h) {
    // Dividing first stays exact because the four heights are multiples of 9: 1080 / 9 * 16 = 1920
    // and 1440 / 9 * 16 = 2560.
    const uint32_t w = h / 9 * 16;
    // The auxiliary size is a constant here: it stays 1280x720 whatever the main height becomes.
    return "LiveResolution heap=verified height=" + std::to_string(h) +
           " main_targets=8 consumed=9 viewport=" + std::to_string(w) + "x" + std::to_string(h) +
           " auxiliary=1280x720 index_owner=preserved\n";
}

// The role whose block no longer fits once `live` bytes are taken of
// `capacity`, and the line that says so.
std::string capacity_line(uint32_t h, uint64_t live, uint64_t capacity) {
    // Roles are reserved in order, so the index of the first one that does not fit is also the
    // number already reserved, and both fields print it. Callers must pass a height that does not
    // fit, or the loop ends at 9, which is no role.
    uint32_t role = 0;
    for (uint64_t used = live; role < 9 && used + role_request(h, role) <= capacity; ++role)
        used += role_request(h, role);
    return "LiveResolution heap=capacity height=" + std::to_string(h) +
           " failed_role=" + std::to_string(role) +
           " request_B=" + std::to_string(role_request(h, role)) +
           " reserved_roles=" + std::to_string(role) + "\n";
}

// Both conditions are needed: the status tells how the last change ended, the zero generation that
// no claim is still open. A fresh process that has had no request need not count as idle, so
// callers make a request first.
bool idle() {
    const uint32_t status = pace::live_resolution_status();
    return (status == pace::kLiveResolutionApplied || status == pace::kLiveResolutionRejected) &&
           pace::live_resolution_claim().generation == 0;
}

// The change machinery is reached through free functions and keeps its state from one test to the
// next, so each test starts with run_at to bring machinery and renderer to the same known height.
class LiveResolution : public ::testing::Test {
protected:
    // The renderer laid out at `height` and the change machinery agreeing
    // that the game runs at it, with ample room.
    void run_at(uint32_t height) {
        // The renderer is laid out first and the request made after it. The machinery may still
        // hold another height from an earlier test, in which case this request costs a real
        // rebuild, hence the loop of passes.
        reset_renderer(height);
        pace::request_live_resolution(height);
        for (int i = 0; i < 8 && !idle(); ++i) main_loop_pass(&ctx);
        ASSERT_TRUE(idle());
        ASSERT_EQ(pace::live_resolution_current_height(), height);
        ASSERT_EQ(renderer_height(), height);
        // Settling may itself have rebuilt and allocated, so the counters start from zero here and
        // a test sees just what its own requests cause.
        render_fixture().rebuilds = 0;
        render_fixture().gpu_idle_calls = 0;
        render_fixture().redirected = 0;
        render_fixture().allocator_calls = 0;
    }
    void TearDown() override { EXPECT_EQ(render_fixture().faults, 0u); }
    // Passes until idle, at most `passes`; how many it took.
    int passes_until_idle(int passes = 200) {
        // A result equal to the limit can mean that the change never settled, so a caller that
        // needs proof of settling compares with less than the limit.
        int n = 0;
        while (n < passes && !idle()) {
            main_loop_pass(&ctx);
            ++n;
        }
        return n;
    }
    GuestContext ctx{};
};

// A refused height yields 0, which is therefore no valid generation, and uses up no number: the
// next accepted request gets completed + 1. A request for the height in use still goes through
// claim and applied, but skips the GPU wait, the reserve and the rebuild. main_loop_pass returns
// whether a rebuild ran.
TEST_F(LiveResolution, OtherHeightsAreRefusedAndTheHeightInUseAppliesWithoutARebuild) {
    run_at(1080);
    const uint64_t completed = pace::live_resolution_completed_generation();
    const uint32_t status = pace::live_resolution_status();
    uint64_t generation = 0;
    const std::string trace = traced([&] {
        // 719 lies just below a permitted height, and 900 and 4320 are multiples of 9 like the
        // real ones, so neither a range check nor an aspect check alone would refuse them all.
        for (uint32_t refused : {0u, 900u, 719u, 4320u, 0xFFFFFFFFu})
            EXPECT_EQ(pace::request_live_resolution(refused), 0u) << refused;
        EXPECT_EQ(pace::live_resolution_status(), status) << "a refused height changes nothing";
        EXPECT_FALSE(main_loop_pass(&ctx)) << "nothing to claim";
        generation = pace::request_live_resolution(1080);
        EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);
        EXPECT_FALSE(main_loop_pass(&ctx));
    });
    EXPECT_EQ(generation, completed + 1);
    EXPECT_EQ(trace, request_line(generation, 1080) + event("claim", generation, 1080, 1080, 1080) +
                         event("applied", generation, 1080, 1080, 1080));
    EXPECT_EQ(render_fixture().rebuilds, 0u);
    EXPECT_EQ(render_fixture().gpu_idle_calls, 0u) << "no wait for a change that changes nothing";
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(pace::live_resolution_completed_generation(), generation);

    // Without a claim the game's own handling of its resize messages runs.
    EXPECT_TRUE(main_loop_pass(&ctx, 16));
    EXPECT_EQ(render_fixture().rebuilds, 1u);
    EXPECT_EQ(renderer_height(), 1080u);
    EXPECT_EQ(render_fixture().redirected, 0u);
}

// With B(h) for the bytes of all blocks at h, capacity is B(720) + B(1440). Beside the live
// B(1080) there is less than B(1440) left, but still enough for B(720). Once the stage has freed
// the 1080 blocks, exactly B(1440) is left and the retry succeeds.
TEST_F(LiveResolution, ALargerHeightWithoutRoomGoesThroughTheStageAt720) {
    run_at(1080);
    RenderFixture& f = render_fixture();
    // Room for 720 beside 1080 and for 1440 beside 720, not for 1440 beside 1080.
    f.capacity = blocks_bytes(720) + blocks_bytes(1440);
    // Taken before the pass, because the rebuild in it changes live_bytes and the expected
    // capacity line needs the amount in use when the 1440 reserve failed.
    const uint64_t live_1080 = f.live_bytes;
    uint64_t g = 0;
    std::string first, waiting, second;
    first = traced([&] {
        g = pace::request_live_resolution(1440);
        EXPECT_TRUE(main_loop_pass(&ctx));
    });
    EXPECT_EQ(first, request_line(g, 1440) + event("claim", g, 1440, 1080, 1440) +
                         event("reserve", g, 1440, 1080, 1440) +
                         capacity_line(1440, live_1080, f.capacity) + reserved_line(720) +
                         event("stage720", g, 1440, 1080, 720) + verified_line(720) +
                         event("verified", g, 1440, 1080, 720));
    EXPECT_EQ(renderer_height(), 720u);
    EXPECT_EQ(renderer_width(), 1280u);
    EXPECT_EQ(f.live_bytes, blocks_bytes(720)) << "the 1080 blocks were freed by the rebuild";
    // One for each of the nine roles: the rebuild's allocations were handed the blocks reserved
    // beforehand.
    EXPECT_EQ(f.redirected, 9u);
    // The stage is an intermediate step. The current height already says 720, but the claim stays
    // open and the generation is not completed until 1440 is settled.
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionClaimed);
    EXPECT_EQ(pace::live_resolution_current_height(), 720u);

    waiting = traced([&] {
        // Retries are spaced: three passes do nothing and print nothing, and the fourth tries the
        // reserve again.
        for (int pass = 0; pass < 3; ++pass) EXPECT_FALSE(main_loop_pass(&ctx)) << pass;
    });
    EXPECT_EQ(waiting, "");
    second = traced([&] { EXPECT_TRUE(main_loop_pass(&ctx)); });
    EXPECT_EQ(second, event("retry-reserve", g, 1440, 1080, 1440, 1) + reserved_line(1440) +
                          verified_line(1440) + event("verified", g, 1440, 1080, 1440, 1) +
                          event("applied", g, 1440, 1080, 1440, 1));
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(pace::live_resolution_current_height(), 1440u);
    EXPECT_EQ(renderer_height(), 1440u);
    EXPECT_EQ(f.live_bytes, blocks_bytes(1440));
    EXPECT_EQ(f.rebuilds, 2u);
    EXPECT_EQ(pace::live_resolution_completed_generation(), g);
}

// Each accepted request takes a new generation, but a claim takes just the newest. Completion
// therefore jumps over the first number, and the single rebuild goes straight from 1080 to 720
// without touching 1440.
TEST_F(LiveResolution, RequestsBeforeAClaimMakeOneClaimOfTheLatest) {
    run_at(1080);
    const uint64_t before = pace::live_resolution_completed_generation();
    const uint64_t first = pace::request_live_resolution(1440);
    const uint64_t second = pace::request_live_resolution(720);
    EXPECT_EQ(second, first + 1);
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_claim().generation, 0u) << "finished in one pass";
    EXPECT_EQ(pace::live_resolution_completed_generation(), second)
        << "the first generation is never completed on its own (was " << before << ")";
    EXPECT_EQ(pace::live_resolution_current_height(), 720u);
    EXPECT_EQ(render_fixture().rebuilds, 1u);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
}

// A later request neither replaces the open claim nor shows in the status while that claim runs.
// When the change completes with generation g, the status falls back to Requested instead of
// Applied, because a newer generation is waiting.
TEST_F(LiveResolution, ARequestDuringAChangeIsClaimedAfterItFinishes) {
    run_at(1080);
    render_fixture().capacity = blocks_bytes(720) + blocks_bytes(1440);
    const uint64_t g = pace::request_live_resolution(1440);
    EXPECT_TRUE(main_loop_pass(&ctx)); // the stage at 720
    const uint64_t later = pace::request_live_resolution(1080);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionClaimed);
    for (int pass = 0; pass < 3; ++pass) main_loop_pass(&ctx);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionClaimed);
    EXPECT_TRUE(main_loop_pass(&ctx)); // 1440
    EXPECT_EQ(pace::live_resolution_completed_generation(), g);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);
    EXPECT_EQ(pace::live_resolution_current_height(), 1440u);
    // With the tight capacity 1080 would not fit beside the live 1440 blocks, and the change would
    // need the stage again. Full room lets it finish in the one pass checked next.
    render_fixture().capacity = kHeapBytes;
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_completed_generation(), later);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(pace::live_resolution_current_height(), 1080u);
}

// Counts occurrences of part. Callers add a trailing space or more of the line where a shorter
// text could also match something else.
size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Neither 1440 nor the 720 stage can be reserved, so the game keeps running at 1080 while 1440 is
// retried. There is nothing to restore at the end, which is why no restore event may appear.
TEST_F(LiveResolution, SixteenFailedRetriesAtTheHeightInUseAreRejected) {
    run_at(1080);
    RenderFixture& f = render_fixture();
    f.capacity = f.live_bytes + role_request(720, 0); // not even the 720 blocks fit
    uint64_t g = 0;
    const std::string trace = traced([&] {
        g = pace::request_live_resolution(1440);
        // Sixteen retries at one in four passes come to about 64 passes.
        EXPECT_GT(passes_until_idle(), 60);
    });
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);
    EXPECT_EQ(count(trace, "event=retry-reserve"), 16u);
    // Attempts count from 0, so the sixteenth retry prints 15 and the rejection after it prints
    // 16.
    EXPECT_NE(trace.find(event("retry-reserve", g, 1440, 1080, 1440, 1, 15)), std::string::npos);
    EXPECT_EQ(count(trace, "event=restore"), 0u);
    EXPECT_EQ(count(trace, "event=stage720"), 0u);
    EXPECT_NE(trace.find(event("rejected", g, 1440, 1080, 1080, 1, 16)), std::string::npos)
        << trace;
    EXPECT_EQ(pace::live_resolution_current_height(), 1080u);
    EXPECT_EQ(f.rebuilds, 0u);
    EXPECT_EQ(f.live_bytes, blocks_bytes(1080)) << "every failed reserve gave its blocks back";

    // The window side asks again after a rejection: claimed again.
    f.capacity = kHeapBytes;
    const uint64_t again = pace::request_live_resolution(1440);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRequested);
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_completed_generation(), again);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
}

// The stage succeeds, then 1440 fails sixteen times in phase 1 and the return to 1080 fails
// sixteen times in phase 2, 32 retries in all. The change ends rejected at 720, neither the
// desired nor the previous height, and the renderer stays usable there.
TEST_F(LiveResolution, AfterTheStageTheChangeRestoresThePreviousHeightThenGivesUp) {
    run_at(1080);
    RenderFixture& f = render_fixture();
    f.capacity = blocks_bytes(1080) + blocks_bytes(720); // 1440 never fits
    uint64_t g = 0;
    const std::string trace = traced([&] {
        g = pace::request_live_resolution(1440);
        EXPECT_TRUE(main_loop_pass(&ctx));                      // the stage at 720
        // Lowered after the first pass, because the stage needed room for all the 720 blocks
        // beside the 1080 ones. From now on just the first block of 1080 fits.
        f.capacity = blocks_bytes(720) + role_request(1080, 0); // nor, now, does 1080
        passes_until_idle(400);
    });
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);
    EXPECT_EQ(count(trace, "event=retry-reserve"), 32u);
    EXPECT_EQ(count(trace, event("restore", g, 1440, 1080, 1080, 2, 0)), 1u) << trace;
    // The restore event matches this text as well as its sixteen retries, hence the extra one. The
    // rejected line does not match, since its height is 720.
    EXPECT_EQ(count(trace, "height=1080 phase=2 attempt="), 16u + 1u);
    EXPECT_NE(trace.find(event("rejected", g, 1440, 1080, 720, 2, 16)), std::string::npos);
    EXPECT_EQ(pace::live_resolution_current_height(), 720u);
    EXPECT_EQ(renderer_height(), 720u);
}

// After the stage, B(1080) is exactly what is left, so 1440 fails its sixteen retries and the
// restore then fits. One pass for the stage and 64 for the retries give more than 64, and the two
// rebuilds are the stage and the restore.
TEST_F(LiveResolution, TheStageRestoresThePreviousHeightWhenItFits) {
    run_at(1080);
    RenderFixture& f = render_fixture();
    f.capacity = blocks_bytes(1080) + blocks_bytes(720);
    pace::request_live_resolution(1440);
    EXPECT_GT(passes_until_idle(400), 64);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected)
        << "the previous height was restored, the change was not made";
    EXPECT_EQ(pace::live_resolution_current_height(), 1080u);
    EXPECT_EQ(renderer_height(), 1080u);
    EXPECT_EQ(f.rebuilds, 2u);
}

// One way to damage the renderer and the source_line value the reserve must report for it. apply
// runs on a freshly reset renderer. height is the height asked for, not the one the renderer is
// laid out at.
struct Corruption {
    uint32_t line;
    const char* what;
    std::function<void()> apply;
    uint32_t height = 1080;
};

// Guest addresses are used directly as host pointers. Callers name T explicitly because it sets
// how many bytes are written: a plain 0 would otherwise be stored as an int and clear half of a
// pointer.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Finds the texture of main target i. The first seven slots hold a wrapper, from which the texture
// is reached through +0x50 and then +8, while the eighth slot holds the texture itself.
uint64_t target_texture(uint32_t i) {
    static constexpr uint64_t slots[8] = {0x64b0, 0x64b8, 0x64c0, 0x64c8,
                                          0x64d0, 0x6908, 0x6910, 0x6538};
    const uint64_t slot = get<uint64_t>(renderer() + slots[i]);
    if (i == 7) return slot;
    return get<uint64_t>(get<uint64_t>(slot + 0x50) + 8);
}

TEST_F(LiveResolution, EachCheckOfTheRendererHasItsLine) {
    // Read once, although each case resets the renderer, so the test relies on the renderer
    // keeping its address. Addresses behind it are read inside the lambdas, after the reset.
    const uint64_t r = renderer();
    // The checks stop at the first failure, so each entry must damage one thing and leave all that
    // is checked earlier intact. Several ways to fail the same check share a value. The ready word
    // is set to 2 rather than 0 to show that a particular bit is tested, not just a non-zero word.
    const std::vector<Corruption> cases = {
        {85, "not one of the four heights", [] {}, 900},
        {88, "no renderer", [] { put<uint64_t>(0x7000cc9498, 0); }},
        {88, "ready bit clear", [&] { put<uint32_t>(r + 0x648c, 2); }},
        {90, "no render heap", [&] { put<uint64_t>(r + 0x6470, 0); }},
        {90, "no index owner", [&] { put<uint64_t>(r + 0x6e18, 0); }},
        {92, "a 256 MiB render heap", [] { set_heap_record_size(0x10000000); }},
        {96, "index owner without its record",
         [&] { put<uint64_t>(get<uint64_t>(r + 0x6e18) + 0x50, 0); }},
        {96, "index block too small",
         [&] { put<uint32_t>(get<uint64_t>(get<uint64_t>(r + 0x6e18) + 0x50) + 16, 0x1000); }},
        {96, "index block of another heap",
         [&] {
             // Makes the index block's record name the render heap as its owner. The reserve
             // refuses this: the index block has to belong to a different heap.
             put<uint64_t>(get<uint64_t>(get<uint64_t>(r + 0x6e18) + 0x50) + 24, render_heap());
         }},
        {98, "height 0", [&] { put<uint32_t>(r + 0x6484, 0); }},
        {98, "width not 16:9", [&] { put<uint32_t>(r + 0x6480, 1900); }},
        {100, "role 0 record missing", [&] { put<uint64_t>(r + 0x3658, 0); }},
        {100, "role 0 outside the heap",
         [&] { put<uint64_t>(current_record(0), get<uint64_t>(render_heap()) + kHeapBytes); }},
        {103, "no format table", [] { put<uint64_t>(0x7000ccf130, 0); }},
        {106, "no key 4", [] { put<uint32_t>(get<uint64_t>(0x7000ccf130) + 5 * 8, 5); }},
        {109, "a target's width", [] { put<uint32_t>(target_texture(2) + 0xf4, 1280); }},
        {109, "a target's format", [] { put<uint32_t>(target_texture(5) + 0xec, 0xb01); }},
        {109, "the eighth's format against the table",
         [] { put<uint32_t>(get<uint64_t>(0x7000ccf130) + 5 * 8 + 4, 0xb01); }},
        {109, "an empty wrapper", [&] { put<uint64_t>(get<uint64_t>(r + 0x64c0) + 0x50, 0); }},
        {111, "a target's block outside the heap",
         [] { put<uint64_t>(current_record(4) + 24, 0); }},
        {112, "two targets on one block",
         [] { put<uint64_t>(target_texture(3) + 0x168, current_record(2)); }},
        {112, "a target on role 0's block",
         [] { put<uint64_t>(target_texture(0) + 0x168, current_record(0)); }},
        {119, "role 0 alignment not a power of two", [] { render_fixture().role0_alignment = 3; }},
        {119, "role 0 alignment above 1 MiB", [] { render_fixture().role0_alignment = 0x200000; }},
        {127, "a target's alignment not a power of two",
         [] { render_fixture().target_alignment = 0x300; }},
    };
    for (const Corruption& c : cases) {
        reset_renderer(1080);
        c.apply();
        int result = 0;
        const std::string trace =
            traced([&] { result = pace::reserve_live_resolution_heap(&ctx, c.height); });
        // -1 reports a renderer that fails the checks, as opposed to the 1 of a successful
        // reserve.
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(trace, "LiveResolution heap=invalid height=" + std::to_string(c.height) +
                             " source_line=" + std::to_string(c.line) + "\n")
            << c.what;
        // The checks are complete before the first allocation, so a refusal has no blocks to give
        // back and leaves no reservation open.
        EXPECT_EQ(render_fixture().allocator_calls, 0u) << c.what;
        EXPECT_EQ(pace::live_resolution_reserving(), 0u) << c.what;
    }
    set_heap_record_size(kHeapBytes);
}

// Unlike a lack of room, these failures are final: the change is rejected in the pass that claimed
// it, with phase and attempt still 0, and is not retried.
TEST_F(LiveResolution, AnUnrecognisedRendererOrABusyGpuRejectsTheChange) {
    run_at(1080);
    put<uint32_t>(renderer() + 0x648c, 0);
    uint64_t g = 0;
    const std::string trace = traced([&] {
        g = pace::request_live_resolution(1440);
        EXPECT_FALSE(main_loop_pass(&ctx));
    });
    EXPECT_EQ(trace, request_line(g, 1440) + event("claim", g, 1440, 1080, 1440) +
                         event("reserve", g, 1440, 1080, 1440) +
                         "LiveResolution heap=invalid height=1440 source_line=88\n" +
                         event("rejected", g, 1440, 1080, 1080));
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);

    // Lays the renderer out anew, which undoes the cleared ready word, so that the busy GPU is the
    // sole cause of the second rejection.
    run_at(1080);
    render_fixture().gpu_idle = false;
    pace::request_live_resolution(1440);
    EXPECT_FALSE(main_loop_pass(&ctx));
    EXPECT_EQ(render_fixture().gpu_idle_calls, 1u);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);
    EXPECT_EQ(render_fixture().allocator_calls, 0u) << "nothing reserved without an idle GPU";
    EXPECT_EQ(renderer_height(), 1080u);
}

TEST_F(LiveResolution, BeforeAnyVulkanDeviceTheSubmissionPathsWaitRejects) {
    run_at(1080);
    // Removed after run_at, because settling at 1080 may need a rebuild and so a GPU wait that the
    // fixture answers. From here the real submission path is asked, and with no device it cannot
    // report an idle GPU.
    pace::set_gpu_idle_wait_for_testing(nullptr);
    pace::request_live_resolution(1440);
    EXPECT_FALSE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionRejected);
    EXPECT_EQ(render_fixture().gpu_idle_calls, 0u) << "the fixture's answer was not asked";
    EXPECT_EQ(render_fixture().allocator_calls, 0u);
    EXPECT_EQ(renderer_height(), 1080u);
}

TEST_F(LiveResolution, AnEnlargedRenderHeapStillPasses) {
    run_at(1080);
    // 768 MiB. The heap check takes a larger heap than the usual 512 MiB, and the capacity printed
    // in the reserved line follows the record.
    set_heap_record_size(0x30000000);
    const std::string trace = traced([&] {
        pace::request_live_resolution(2160);
        EXPECT_TRUE(main_loop_pass(&ctx));
    });
    EXPECT_NE(trace.find(reserved_line(2160, 0x30000000)), std::string::npos) << trace;
    EXPECT_EQ(pace::live_resolution_current_height(), 2160u);
    EXPECT_EQ(renderer_width(), 3840u);
    set_heap_record_size(kHeapBytes);
}

// The request grows from 512 to 768 MiB when both x0 and x24 hold 0x20000000; if either differs,
// x0 is asked for unchanged. When the larger request is answered with 0, the original size is
// asked for again. x24 ends up holding the size that was granted, as in the second case, where it
// is back at 0x20000000.
TEST_F(LiveResolution, TheRenderHeapRequestIsEnlargedOnlyFrom512MiB) {
    struct Case {
        uint64_t x0, x24;
        std::vector<uint64_t> answers, asked;
        uint64_t result, x24_after;
    };
    const Case cases[] = {
        {0x20000000, 0x20000000, {0x9000000}, {0x30000000}, 0x9000000, 0x30000000},
        {0x20000000, 0x20000000, {0, 0x8000000}, {0x30000000, 0x20000000}, 0x8000000, 0x20000000},
        {0x20000000, 0x1000, {0x7000000}, {0x20000000}, 0x7000000, 0x1000},
        {0x1000, 0x20000000, {0x6000000}, {0x1000}, 0x6000000, 0x20000000},
    };
    for (const Case& c : cases) {
        reset_renderer(1080);
        render_fixture().block_answers = c.answers;
        GuestContext g{};
        g.x[0] = c.x0;
        g.x[24] = c.x24;
        // A marker in a register the call has no business with, to show that it comes back
        // unchanged.
        g.x[5] = 0x55;
        pace::enlarge_render_heap_request(&g);
        EXPECT_EQ(render_fixture().block_sizes_asked, c.asked) << std::hex << c.x0;
        EXPECT_EQ(g.x[0], c.result);
        EXPECT_EQ(g.x[24], c.x24_after);
        EXPECT_EQ(g.x[5], 0x55u) << "the context otherwise as it came";
    }
}

// A reservation belongs to the thread that opened it. Another thread asking for exactly role 0's
// size gets a block of its own, sees the old target height and uses up no role, so unrelated
// allocations cannot take reserved blocks.
TEST_F(LiveResolution, OtherThreadsAllocateAsUsualDuringAReservation) {
    run_at(1080);
    ASSERT_EQ(pace::reserve_live_resolution_heap(&ctx, 1440), 1);
    EXPECT_EQ(pace::live_resolution_reserving(), 1u);
    // Both start with values the checks below would refuse, so they pass just if the thread really
    // wrote them.
    uint32_t height = 0, reserving = 1;
    uint64_t block = 0;
    std::thread other([&] {
        height = pace::live_resolution_target_height();
        reserving = pace::live_resolution_reserving();
        GuestContext g{};
        g.x[0] = render_heap();
        g.x[1] = role_request(1440, 0);
        g.x[30] = 0x70003047fc;
        nx::call_original_guest_function(&g, 0x70002ec080);
        block = g.x[0];
    });
    other.join();
    EXPECT_EQ(height, 1080u);
    EXPECT_EQ(reserving, 0u);
    EXPECT_NE(block, 0u);
    EXPECT_NE(block, pace::live_resolution_claim().reservation.roles[0].allocation);
    EXPECT_EQ(render_fixture().redirected, 0u);
    EXPECT_EQ(pace::live_resolution_claim().reservation.next_role, 0u);
    // Has to run on the thread that reserved. A reservation left open would make the next reserve
    // abort, as the ReserveWhileOpen scenario shows.
    pace::release_live_resolution_reservations(&ctx);
    EXPECT_EQ(pace::live_resolution_reserving(), 0u);
}

// The allocation contract ignores these two descriptor bytes, so the change is applied. A
// departure in the descriptor's format, by contrast, ends the process.
TEST_F(LiveResolution, DescriptorBytes10And11MayDepart) {
    run_at(1080);
    render_fixture().departure = Departure::descriptor_bytes_10_11;
    render_fixture().departure_role = 4;
    pace::request_live_resolution(1440);
    EXPECT_TRUE(main_loop_pass(&ctx));
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(pace::live_resolution_current_height(), 1440u);
}

// Window-side threads request while the main loop passes: every claim
// finishes and the last request wins.
TEST_F(LiveResolution, RequestsFromManyThreadsAllFinish) {
    run_at(1080);
    std::atomic<int> running{4};
    uint64_t last_generation = 0;
    const std::string trace = traced([&] {
        std::vector<std::thread> window;
        for (int t = 0; t < 4; ++t)
            window.emplace_back([&, t] {
                // Fixed seeds give each thread the same sequence of heights on every run; just the
                // interleaving varies.
                std::mt19937 random(t + 1);
                const uint32_t heights[] = {720, 1080, 1440, 2160};
                for (int i = 0; i < 2000; ++i) pace::request_live_resolution(heights[random() % 4]);
                --running;
            });
        while (running.load() > 0) {
            main_loop_pass(&ctx);
            // Usually 0, as a change with enough room finishes within its pass. When a claim is
            // open, its generation must not be lower than one seen before.
            const uint64_t claimed = pace::live_resolution_claim().generation;
            if (claimed) {
                EXPECT_GE(claimed, last_generation);
                last_generation = claimed;
            }
        }
        for (std::thread& w : window) w.join();
        // Made after all the threads are joined, so it surely has the highest generation and the
        // final height is known to be 1440.
        last_generation = pace::request_live_resolution(1440);
        EXPECT_LT(passes_until_idle(1000), 1000);
    });
    // Four threads with 2000 requests each, plus the last one. Claims are far fewer where requests
    // pile up between passes, so they are compared with the applied events instead of a number.
    EXPECT_EQ(count(trace, "event=request "), 8001u);
    EXPECT_EQ(count(trace, "event=claim "), count(trace, "event=applied "))
        << "every claim finished, and applied";
    EXPECT_EQ(pace::live_resolution_completed_generation(), last_generation);
    EXPECT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
    EXPECT_EQ(pace::live_resolution_current_height(), 1440u);
    EXPECT_EQ(renderer_height(), 1440u);
    EXPECT_EQ(render_fixture().live_bytes, blocks_bytes(1440)) << "no block lost on the way";
}

// The aborts, each in a child process of its own.
void abort_scenario(Departure departure, uint32_t role, uint32_t height) {
    // Settles at 1080 first and sets the departure after that, so that it takes effect in the
    // change under test and not while settling. If nothing aborts, the last line is printed and
    // the child ends without status 3, which the parent reports.
    GuestContext ctx{};
    reset_renderer(1080);
    pace::request_live_resolution(1080);
    for (int i = 0; i < 4; ++i) main_loop_pass(&ctx);
    reset_renderer(1080);
    render_fixture().departure = departure;
    render_fixture().departure_role = role;
    pace::request_live_resolution(height);
    for (int i = 0; i < 4; ++i) main_loop_pass(&ctx);
    std::fprintf(stderr, "the change went through\n");
}

// The DISABLED_ prefix keeps these scenarios out of a normal run, where an abort would take the
// other tests down with it. LiveResolutionAbort starts each by name in its own process.
TEST(LiveResolutionChild, DISABLED_AlignmentDeparts) {
    abort_scenario(Departure::alignment_register, 3, 1440);
}
TEST(LiveResolutionChild, DISABLED_ReturnAddressDeparts) {
    abort_scenario(Departure::return_address, 3, 1440);
}
TEST(LiveResolutionChild, DISABLED_DescriptorFormatDeparts) {
    abort_scenario(Departure::descriptor_format, 8, 1440);
}
TEST(LiveResolutionChild, DISABLED_TenthAllocation) {
    abort_scenario(Departure::tenth_allocation, 0, 1440);
}
TEST(LiveResolutionChild, DISABLED_GameBlockReturned) {
    abort_scenario(Departure::game_block_returned, 4, 1440);
}
TEST(LiveResolutionChild, DISABLED_VerificationFails) {
    abort_scenario(Departure::wrong_auxiliary, 0, 1440);
}
TEST(LiveResolutionChild, DISABLED_ReserveWhileOpen) {
    GuestContext ctx{};
    reset_renderer(1080);
    // If the first reserve fails, the child returns normally, and the parent's check for status 3
    // turns that into a failure.
    if (pace::reserve_live_resolution_heap(&ctx, 1440) != 1) return;
    pace::reserve_live_resolution_heap(&ctx, 1440);
    std::fprintf(stderr, "the second reserve went through\n");
}

// The line for a rebuild allocation that differs from its reservation. Expected and actual size
// are the same value because these scenarios alter the return address, alignment or descriptor and
// leave the size alone. It holds for 1440, the height they all ask for.
std::string mismatch_line(uint32_t role, uint64_t pc, uint64_t alignment, uint32_t metadata) {
    const uint64_t size = role_size(1440, role);
    char line[512];
    std::snprintf(line, sizeof line,
                  "LiveResolution heap=contract_mismatch role=%u expected_size=%llu "
                  "actual_size=%llu expected_pc=70003139c8 actual_pc=%llx allocator_match=1 "
                  "expected_alignment=256 actual_alignment=%llu metadata_match=%u\n",
                  role, static_cast<unsigned long long>(size),
                  static_cast<unsigned long long>(size), static_cast<unsigned long long>(pc),
                  static_cast<unsigned long long>(alignment), metadata);
    return line;
}

TEST(LiveResolutionAbort, EndsWithStatus3AndOneLine) {
    struct Case {
        const wchar_t* scenario;
        std::string line;
    };
    // The GameBlockReturned line is a prefix without a newline, since what follows the role is not
    // compared. The return address scenario reports an address four bytes past the expected one.
    const Case cases[] = {
        {L"AlignmentDeparts", mismatch_line(3, 0x70003139c8, 512, 1)},
        {L"ReturnAddressDeparts", mismatch_line(3, 0x70003139cc, 256, 1)},
        {L"DescriptorFormatDeparts", mismatch_line(8, 0x70003139c8, 256, 0)},
        {L"TenthAllocation", "LiveResolution heap=extra_allocation role=9\n"},
        {L"GameBlockReturned", "LiveResolution heap=unusable_block height=1440 role=3 "},
        {L"VerificationFails", "LiveResolution heap=verify_failed height=1440\n"},
        {L"ReserveWhileOpen", "LiveResolution heap=reserve_while_open height=1440\n"},
    };
    for (const Case& c : cases) {
        ChildOptions options;
        options.output = ChildOutput::capture;
        // Turns the trace off, which proves that the line explaining an abort is printed
        // regardless and makes it possible to demand exactly one.
        options.environment = {{L"NX_RESOLUTION_TRACE", L"0"}};
        const ChildResult result =
            run_this_test(std::wstring(L"LiveResolutionChild.DISABLED_") + c.scenario, options);
        // Status 3 tells the intended end from gtest's own 0 for passed and 1 for failed.
        EXPECT_EQ(result.exit_code, 3u) << result.output;
        EXPECT_NE(result.output.find(c.line), std::string::npos) << result.output;
        // The trailing space matters: gtest prints the name LiveResolutionChild in its own output,
        // and without the space that would be counted too.
        EXPECT_EQ(count(result.output, "LiveResolution "), 1u) << result.output;
    }
}

} // namespace
