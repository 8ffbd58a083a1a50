// The window entries through the stand-in guest driver's builder, and the
// present's pacing on an injected clock, sleeper and queue: the deadline
// cadence, the rate choice with its lines and flag, the ticket ring and the
// present counters.
#include "guest/guest_driver.h"
#include "nx/nvn/diag/submit_audit.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/window.h"
#include "tests/nx/nvn/diag/shared_block_reading.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::driver::BridgedScope;
using nx::test::driver::count_of;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The stand-in driver's window builder: count at 16, active count at 20,
// the texture array at 24, the interval less one at 40.
struct alignas(8) WindowBuilder {
    // Starts zeroed, so the fields the constructor leaves alone read as 0. The last one written
    // ends at byte 44.
    uint8_t bytes[48] = {};
    uint64_t textures[8] = {};
    // Writes the fields at their guest offsets with memcpy, as the bytes have no C++ type there.
    // Counts are stored unchecked, since the tests pass negative and oversized active counts on
    // purpose; the texture count must not exceed the 8 handles behind it.
    WindowBuilder(int32_t count, int32_t active, int32_t interval) {
        std::memcpy(bytes + 16, &count, 4);
        std::memcpy(bytes + 20, &active, 4);
        // The builder stores the address of its own array. A copied builder would still point into
        // the original, so it is used only in place.
        const uint64_t array = reinterpret_cast<uintptr_t>(textures);
        std::memcpy(bytes + 24, &array, 8);
        // Interval 1 is stored as 0 and interval 2 as 1; the driver has to add the one back.
        const int32_t stored = interval - 1;
        std::memcpy(bytes + 40, &stored, 4);
        // Gives every slot its own handle, 0x5000, 0x5100, 0x5200 and so on, so a test can tell
        // from a handle which index was used.
        for (int i = 0; i < 8; ++i) textures[i] = 0x5000 + 0x100 * static_cast<uint64_t>(i);
    }
    uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes); }
};

// The injected world: a clock that sleeps advance, and a queue that only
// hands out tickets and notes the waits.
struct World {
    // Starts well above zero because a deadline of 0 stands for no deadline.
    uint64_t now = 1'000'000'000;
    std::vector<int64_t> sleeps;
    std::vector<PresentJob> jobs;
    std::vector<ReplayTicket> waits;
    // The frame rate the pacing is asked to hold; 0 means uncapped.
    int32_t target = 60;
    int movie = 0;
    int32_t interpolation = 0;
    int32_t fmv = 0;
    uint64_t wait_ns = 0; // how long a wait for a queued ticket takes
};
// The lambdas below capture nothing and share their state through this one object, which SetUp
// replaces before each test.
World world;

PresentPacingHooks fake_hooks() {
    PresentPacingHooks h;
    h.target_frame_rate = [] { return world.target; };
    h.story_movie_or_ui_busy = [] { return world.movie; };
    h.movie_interpolation_rate = [] { return world.interpolation; };
    h.fmv_override_rate = [] { return world.fmv; };
    h.now_ns = [] { return world.now; };
    // A sleep takes exactly the time it was asked for, so the deadlines can be checked to the
    // nanosecond.
    h.sleep_ns = [](int64_t ns) {
        world.sleeps.push_back(ns);
        world.now += static_cast<uint64_t>(ns);
    };
    // Tickets count from 1 in the order of the jobs, which leaves 0 free to mean that there is
    // nothing to wait for.
    h.enqueue = [](const PresentJob& job) {
        world.jobs.push_back(job);
        return static_cast<ReplayTicket>(world.jobs.size());
    };
    // Every wait is noted, also one for ticket 0, but only a real ticket costs time on the clock.
    h.wait = [](ReplayTicket t) {
        world.waits.push_back(t);
        if (t) world.now += world.wait_ns;
    };
    return h;
}

class Presentation : public ::testing::Test {
protected:
    // The world is renewed before the hooks that read it are installed, and the pacing is reset
    // last. The tests count presents, print lines and expect an unset deadline from that point on.
    // Windows are not cleared, so each test uses an address of its own.
    void SetUp() override {
        world = World{};
        set_present_pacing_hooks(fake_hooks());
        reset_present_pacing();
    }
    // Empty hooks take the place of the fakes, so code that runs later does not read this file's
    // world.
    void TearDown() override { set_present_pacing_hooks({}); }

    // Calls a driver entry the way the guest does: the arguments go into x0 upwards and the result
    // is read from x0. Registers past the given arguments keep what the previous call left, so
    // every argument that matters must be passed. An unregistered name fails the test and returns
    // the first argument.
    uint64_t entry(const char* name, std::initializer_list<uint64_t> x) {
        const HostEntryFunction f = registered_host_function(name);
        EXPECT_NE(f, nullptr) << name;
        uint32_t i = 0;
        for (uint64_t v : x) call.cpu.x[i++] = v;
        if (f) f(call.cpu);
        return call.cpu.x[0];
    }
    // The builder dies when this returns, so the driver has to copy the texture array during
    // initialisation and may not keep its address. Initialising an address again is allowed and
    // starts the window afresh, as the clamping test does in its loop.
    uint64_t make_window(uint64_t address, int32_t count, int32_t active, int32_t interval = 1) {
        WindowBuilder b(count, active, interval);
        EXPECT_EQ(entry("nvnWindowInitialize", {address, b.address()}), 1u);
        return address;
    }
    void present(uint64_t window, int32_t index = 0) {
        // The index goes through uint32_t, so -1 arrives as 0xFFFFFFFF with the register's upper
        // half clear, like a 32-bit guest argument. 0x9000 is merely a queue address.
        entry("nvnQueuePresentTexture", {0x9000, window, static_cast<uint32_t>(index)});
    }
    BridgedScope call;
};

TEST_F(Presentation, InitialiseReadsTheBuilderAndAcquireCyclesTheActiveTextures) {
    CaptureStderr();
    const uint64_t w = make_window(0x71000, 3, 2, 2);
    EXPECT_NE(GetCapturedStderr().find("nvn: window 71000: 3 textures (2 active), present "
                                       "interval 2\n"),
              std::string::npos);
    EXPECT_EQ(entry("nvnWindowGetNumTextures", {w}), 3u);
    EXPECT_EQ(entry("nvnWindowGetNumActiveTextures", {w}), 2u);
    EXPECT_EQ(entry("nvnWindowGetPresentInterval", {w}), 2u);
    std::vector<int32_t> got;
    for (int i = 0; i < 4; ++i) {
        int32_t index = -1;
        // The second argument is the sync to signal; 0 means none. The index is written through
        // the pointer and x0 carries only the status.
        EXPECT_EQ(entry("nvnWindowAcquireTexture", {w, 0, reinterpret_cast<uintptr_t>(&index)}),
                  0u);
        got.push_back(index);
    }
    // The cycle runs over the two active textures, so the third one is never handed out although
    // the window holds it.
    EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 0, 1}));
    const Window* window = find_window(w);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->textures, (std::vector<uint64_t>{0x5000, 0x5100, 0x5200}));
}

TEST_F(Presentation, ActiveCountsAreClampedToOneAndTheTextureCount) {
    struct Case {
        int32_t builder_active;
        int32_t set;
        uint32_t active;
    };
    // Setting clamps to 1..3: 0 and -1 become 1, and 7 becomes 3. The builder's count follows
    // another rule, where 0, 5 and -3 each turn into all three textures and are not moved to the
    // nearest bound.
    for (const Case c : {Case{0, 0, 1}, {5, -1, 1}, {2, 7, 3}, {-3, 2, 2}}) {
        const uint64_t w = make_window(0x72000, 3, c.builder_active);
        // An active count outside (0, n) from the builder means all of them.
        if (c.builder_active <= 0 || c.builder_active >= 3) {
            EXPECT_EQ(entry("nvnWindowGetNumActiveTextures", {w}), 3u);
        }
        entry("nvnWindowSetNumActiveTextures", {w, static_cast<uint32_t>(c.set)});
        EXPECT_EQ(entry("nvnWindowGetNumActiveTextures", {w}), c.active) << c.set;
    }
}

TEST_F(Presentation, UnknownWindowsAnswerNeutrallyAndStoreNothing) {
    const uint64_t none = 0x7F000;
    EXPECT_EQ(entry("nvnWindowGetNumTextures", {none}), 0u);
    EXPECT_EQ(entry("nvnWindowGetNumActiveTextures", {none}), 0u);
    EXPECT_EQ(entry("nvnWindowGetPresentInterval", {none}), 1u);
    int32_t index = -1;
    entry("nvnWindowAcquireTexture", {none, 0, reinterpret_cast<uintptr_t>(&index)});
    // The index is still written for an unknown window, so a guest that ignores the status uses 0
    // and not an uninitialised value.
    EXPECT_EQ(index, 0);
    entry("nvnWindowSetCrop", {none, 1, 2, 3, 4});
    entry("nvnWindowSetPresentInterval", {none, 3});
    // The setters above must not create the window they fail to find.
    EXPECT_EQ(find_window(none), nullptr);

    // A present on it is counted, and nothing else happens.
    present(none, 0);
    EXPECT_EQ(present_count().load(), 1u);
    EXPECT_EQ(presented_frames().load(), 1u);
    EXPECT_TRUE(world.waits.empty());
    EXPECT_TRUE(world.jobs.empty());
    EXPECT_TRUE(world.sleeps.empty());
}

TEST_F(Presentation, AcquireResetsItsSyncToComplete) {
    const uint64_t w = make_window(0x73000, 2, 2);
    const uint64_t sync = 0x73800;
    entry("nvnSyncInitialize", {sync});
    Sync* s = find_sync(sync);
    ASSERT_NE(s, nullptr);
    // Three different non-zero values, so a field that the acquire forgets to clear shows up in
    // the sum.
    s->gpu_serial = 5;
    s->fence_ticket = 6;
    s->fenced_submits = 7;
    entry("nvnWindowAcquireTexture", {w, sync, 0}); // no index pointer: nothing stored
    EXPECT_EQ(s->gpu_serial.load() + s->fence_ticket.load() + s->fenced_submits.load(), 0u);
    entry("nvnSyncFinalize", {sync});
}

TEST_F(Presentation, CropAndIntervalChangesLogOnceEachAndOnlyTheFirstOnes) {
    const uint64_t w = make_window(0x74000, 2, 2);
    // The count is the process's: changes made before this test count too.
    const int32_t before = window_crop_log_count();
    // Keeps the subtraction below from wrapping as unsigned, and leaves room for at least one
    // logged change after the first.
    ASSERT_LT(before, 20);
    CaptureStderr();
    entry("nvnWindowSetCrop", {w, 0, 0, 1280, 720});
    entry("nvnWindowSetCrop", {w, 0, 0, 1280, 720});          // the same: no change
    const uint32_t more = static_cast<uint32_t>(20 - before); // the last is the 21st change
    // Each round changes the height by one, so each counts as a change. With 5 changes before this
    // test, more is 15: the first crop is change 6, the loop makes 7 to 21, and 15 lines are
    // printed, 6 to 20.
    for (uint32_t i = 1; i <= more; ++i) entry("nvnWindowSetCrop", {w, 0, 0, 1280, 720 + i});
    entry("nvnWindowSetPresentInterval", {w, 2});
    entry("nvnWindowSetPresentInterval", {w, 2});
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "nvn: window crop 0,0 1280x720\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "nvn: window crop"), static_cast<size_t>(20 - before));
    EXPECT_EQ(count_of(log, "nvn: window crop 0,0 1280x" + std::to_string(720 + more)), 0u);
    EXPECT_EQ(window_crop_log_count(), 21);
    // The limit is on the lines only; the last crop is stored although it was not logged.
    EXPECT_EQ(find_window(w)->crop, (CropRect{0, 0, 1280, static_cast<int32_t>(720 + more)}));
    EXPECT_EQ(count_of(log, "nvn: window present interval 1 -> 2 (frame 0)\n"), 1u);
}

TEST_F(Presentation, SixtyHertzStepsKeepTheCadenceUnlessAFullPeriodLate) {
    const uint64_t w = make_window(0x75000, 2, 2);
    CaptureStderr();
    present(w);
    const uint64_t start = world.now;
    // 16'666'666 is a second divided by 60 in whole nanoseconds. The steps add this rounded
    // period, so all expected deadlines are multiples of it.
    EXPECT_EQ(present_pacing_view().deadline, start + 16'666'666);
    EXPECT_TRUE(world.sleeps.empty()); // the first present has no deadline yet
    present(w);
    // No time passed between the two presents, so the second sleeps the whole period and wakes
    // exactly on the deadline.
    EXPECT_EQ(world.sleeps, (std::vector<int64_t>{16'666'666}));
    EXPECT_EQ(present_pacing_view().deadline, start + 2 * 16'666'666);

    // 10 ms late: no sleep, the next deadline stays on the cadence.
    world.now = start + 2 * 16'666'666 + 10'000'000;
    present(w);
    EXPECT_EQ(world.sleeps.size(), 1u);
    // The present came at two periods plus 10 ms, yet the next deadline is the third period and
    // not now plus one. A small delay is thus made up for by a shorter sleep and does not shift
    // all later frames.
    EXPECT_EQ(present_pacing_view().deadline, start + 3 * 16'666'666);

    // 20 ms late: the cadence restarts from now.
    world.now = start + 3 * 16'666'666 + 20'000'000;
    present(w);
    // 20 ms is more than the period of 16.7 ms, so the missed slot is given up. Holding to the old
    // cadence would send several frames out in a row without a sleep.
    EXPECT_EQ(present_pacing_view().deadline, world.now + 16'666'666);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "Vorelin presentation rate 60 FPS\n"), 1u) << log;
    EXPECT_EQ(is_high_frame_rate_presentation(), 1);
}

TEST_F(Presentation, TargetsThirtyAndUncappedSetTheFlagAndOnlyThirtySleeps) {
    const uint64_t w = make_window(0x76000, 2, 2);
    world.target = 30;
    present(w);
    present(w);
    EXPECT_EQ(is_high_frame_rate_presentation(), 0);
    EXPECT_EQ(world.sleeps, (std::vector<int64_t>{33'333'333}));

    world.target = 0;
    world.sleeps.clear();
    CaptureStderr();
    // 1200 presents pass the 600-present summary twice. The window's interval is 1, so the line
    // about intervals of 2 or more must stay away both times.
    for (int i = 0; i < 1200; ++i) present(w);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(is_high_frame_rate_presentation(), 1);
    EXPECT_TRUE(world.sleeps.empty());
    EXPECT_EQ(count_of(log, "Vorelin presentation rate uncapped\n"), 1u);
    EXPECT_EQ(count_of(log, "of the last 600 presents"), 0u);
    // Uncapped pacing clears the deadline, so a later return to a fixed rate begins without an old
    // one.
    EXPECT_EQ(present_pacing_view().deadline, 0u);
}

TEST_F(Presentation, StoryMoviesChooseTheirRateAndEachChangeRestartsTheDeadline) {
    const uint64_t w = make_window(0x77000, 2, 2);
    struct Case {
        int movie;
        int32_t interpolation;
        int32_t fmv;
        const char* line;
        int flag;
        int64_t period;
    };
    // The rows run in order on one window, and each is judged against the one before. The second
    // keeps 60 FPS but leaves the movie, which still counts as a change, prints its line and
    // restarts the deadline. The fourth asks for interpolation at 30 and ends at the third row's
    // 30 for a movie, so nothing is printed.
    const Case cases[] = {
        {1, 1, 60, "Vorelin presentation rate 60 FPS for interpolated fullscreen movie\n", 1,
         16'666'666},
        {0, 1, 60, "Vorelin presentation rate 60 FPS\n", 1, 16'666'666},
        {1, 0, 60, "Vorelin presentation rate 30 FPS for fullscreen movie\n", 0, 33'333'333},
        {1, 1, 30, nullptr, 0, 33'333'333}, // the player's 30 is not above 30: the same pair
        {0, 0, 0, "Vorelin presentation rate 60 FPS\n", 1, 16'666'666},
    };
    for (const Case& c : cases) {
        world.movie = c.movie;
        world.interpolation = c.interpolation;
        world.fmv = c.fmv;
        world.sleeps.clear();
        CaptureStderr();
        present(w);
        present(w);
        const std::string log = GetCapturedStderr();
        if (c.line) {
            EXPECT_EQ(count_of(log, c.line), 1u) << log;
            // After a change the first present only sets the deadline and the second sleeps up to
            // it. Without a change both presents sleep, hence the two sleeps in the other branch.
            ASSERT_EQ(world.sleeps.size(), 1u) << c.line; // a new deadline, then one period
        } else {
            EXPECT_EQ(count_of(log, "Vorelin presentation rate"), 0u) << log;
            ASSERT_EQ(world.sleeps.size(), 2u);
        }
        EXPECT_EQ(world.sleeps.back(), c.period);
        EXPECT_EQ(is_high_frame_rate_presentation(), c.flag);
    }
}

TEST_F(Presentation, ThePresentLineComesAtPowersOfTwo) {
    const uint64_t w = make_window(0x78000, 2, 2);
    world.target = 0;
    CaptureStderr();
    for (int i = 0; i < 9; ++i) present(w, 1);
    const std::string log = GetCapturedStderr();
    for (int n : {1, 2, 4, 8})
        EXPECT_EQ(count_of(log, "nvn: present #" + std::to_string(n) + " (texture 1)\n"), 1u) << n;
    // The trailing space ends the number, so #3 could not be mistaken for the start of a longer
    // one.
    for (int n : {3, 5, 6, 7, 9})
        EXPECT_EQ(count_of(log, "nvn: present #" + std::to_string(n) + " "), 0u) << n;
    EXPECT_EQ(present_count().load(), 9u);
    EXPECT_EQ(presented_frames().load(), 9u);
}

TEST_F(Presentation, APresentWaitsOnlyForTheJobTwoPresentsBack) {
    const uint64_t w = make_window(0x79000, 2, 2);
    entry("nvnWindowSetCrop", {w, 1, 2, 30, 40});
    world.target = 0;
    for (int i = 0; i < 5; ++i) present(w, i % 2);
    // Present N queues ticket N and first waits for ticket N - 2 (0: none).
    EXPECT_EQ(world.waits, (std::vector<ReplayTicket>{0, 0, 1, 2, 3}));
    ASSERT_EQ(world.jobs.size(), 5u);
    EXPECT_EQ(world.jobs[1].texture, 0x5100u);
    EXPECT_EQ(world.jobs[4].texture, 0x5000u);
    // The crop travels inside the job, as it stood when the present was made.
    EXPECT_EQ(world.jobs[4].crop, (CropRect{1, 2, 30, 40}));
}

TEST_F(Presentation, AnIndexOutsideTheWindowIsPacedAndCountedButNotShown) {
    const uint64_t w = make_window(0x7A000, 2, 2);
    // 2 is the first index past a window of two textures, and -1 covers the negative side.
    for (const int32_t index : {2, -1}) present(w, index);
    EXPECT_TRUE(world.jobs.empty());
    EXPECT_EQ(world.sleeps.size(), 1u); // the second present slept to the deadline
    EXPECT_EQ(present_count().load(), 2u);
}

TEST_F(Presentation, SixHundredPresentsPrintTheIntervalAndWaitLines) {
    const uint64_t w = make_window(0x7B000, 2, 2, 2);
    // Planted so that the summary has a known number to print. Printing also clears the record,
    // which the last expectation checks, so each summary covers its own 600 presents.
    cpu_wait_record(CpuWaitKind::QueueFinish).calls = 4;
    CaptureStderr();
    // The injected sleep only moves the clock, so 600 paced presents take next to no real time.
    for (int i = 0; i < 600; ++i) present(w);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "nvn: 600 of the last 600 presents at interval >= 2\n"), 1u) << log;
    EXPECT_EQ(count_of(log, "nvn: game waits on the replay over 600 presents; sync wait "), 1u);
    EXPECT_EQ(count_of(log, "; queue finish 4 calls, 0 blocked 0.0 ms;"), 1u) << log;
    EXPECT_EQ(cpu_wait_record(CpuWaitKind::QueueFinish).calls.load(), 0u);
}

// Run with VORELIN_SUBMIT_AUDIT=1: an outside tool sees every present of a
// known window and the time it waited for the present before last.
TEST_F(Presentation, TheAuditCountsPresentsOfKnownWindowsAndTheirWaits) {
    if (open_submit_audit() == nullptr) GTEST_SKIP() << "needs VORELIN_SUBMIT_AUDIT=1";
    using nx::test::audit_index;
    // The audit's counters belong to the process and may already hold counts, so the test compares
    // readings from before and after.
    const std::vector<uint64_t> before = nx::test::read_audit_words();
    ASSERT_EQ(before.size(), 11u);
    world.target = 0; // uncapped: no pacing sleep moves the clock
    // Each wait for a real ticket now takes 3 ms on the injected clock. The third and fourth
    // presents make one such wait each, which gives the 6'000'000 ns expected below.
    world.wait_ns = 3'000'000;
    const uint64_t w = make_window(0x7C000, 2, 2);
    // The first two wait for nothing; the third and the unshown fourth for
    // the jobs of the first and second.
    for (const int32_t index : {0, 1, 0, 7}) present(w, index);
    present(0x7D000); // no such window: not a present of the audit
    EXPECT_EQ(world.waits, (std::vector<ReplayTicket>{0, 0, 1, 2}));

    const std::vector<uint64_t> after = nx::test::read_audit_words();
    ASSERT_EQ(after.size(), 11u);
    // Maps a word to its place in the reading and returns how much it grew during the test.
    const auto added = [&](AuditWord word) {
        const size_t i = audit_index(static_cast<uint32_t>(word));
        return after[i] - before[i];
    };
    EXPECT_EQ(added(AuditWord::Presents), 4u);
    EXPECT_EQ(added(AuditWord::PresentWaitNs), 6'000'000u);
    // The injected queue never submits or replays anything, so the counters of those paths must
    // not move.
    for (const AuditWord other : {AuditWord::Submits, AuditWord::SyncSubmits,
                                  AuditWord::ReplayedSubmissions, AuditWord::QueueLatencyNs})
        EXPECT_EQ(added(other), 0u) << static_cast<uint32_t>(other);
}

} // namespace
} // namespace nx::nvn
