// The direct start's watches and game hooks against a stand-in game: the
// scene manager object, player, event record and mode objects at the game's
// addresses, the game functions the islands call logging their registers,
// and a clock the tests move.
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"
#include "nx/dev/direct_start_watches.h"
#include "nx/dev/guest_access.h"
#include "nx/dev/script_pacing.h"

#include "guest/guest_functions.h"
#include "nx/core/quiet_read.h"
#include "nx/options/title_sequence.h"
#include "nx/plat/input_activity.h"
#include "tests/support/fixed_guest_pages.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace nx::dev;
using nx::test::FixedGuestPages;
using nx::test::load;
using nx::test::store;

constexpr uint64_t kStackBase = 0x7020000000;
constexpr uint64_t kStackBytes = 0x40000;
constexpr uint64_t kObjects = 0x7050000000;
// The manager lies at the very start of the object pages, and the other objects follow at fixed
// distances within the 0x20000 bytes that the fixture maps and clears.
constexpr uint64_t kManager = kObjects;
constexpr uint64_t kParameters = kObjects + 0x100;
constexpr uint64_t kPlayerHolder = kObjects + 0x200;
constexpr uint64_t kPlayer = kObjects + 0x300;
constexpr uint64_t kEventRecord = kObjects + 0x400;
constexpr uint64_t kPlayers = kObjects + 0x500;
constexpr uint64_t kPlayersInner = kObjects + 0x600;
constexpr uint64_t kModeObject = kObjects + 0x1000;
constexpr uint64_t kScriptObject = kObjects + 0x2000;
constexpr uint64_t kScriptOwner = kObjects + 0x3000;
constexpr uint64_t kArcadeHeader = kObjects + 0x10000;
// Stored both in the game's scene owner word and in the script owner object, so that the two agree
// when the arcade hooks look at them.
constexpr uint64_t kOwnerValue = 0x7000d0f000;

// One logged call. The registers are those at entry, and block holds a copy of the bytes x1
// pointed to, because the caller may reuse that memory once the call returns.
struct Call {
    uint64_t address;
    uint64_t x[4];
    std::vector<uint8_t> block;
};
// Guards calls, which the manager thread of the last test can append to. The values below are
// atomic since hooks may read or change them while the test thread runs.
std::mutex log_lock;
std::vector<Call> calls;
std::atomic<uint64_t> now_ms{100'000};
std::atomic<uint64_t> cleanup_answer{0};
std::atomic<int> checkpoint_begins{0};

uint64_t test_clock() {
    return now_ms.load();
}

// The address is a template argument because a table entry is a plain function pointer with no
// room for data of its own; each instance therefore knows which game function it answers for.
template <uint64_t A> void logged(nx::GuestContext* ctx) {
    Call call{A, {ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3]}, {}};
    // Only a scene request has its block copied, and only when x1 is set, the length in x2 is at
    // most 64 and the whole range can be read. Otherwise the call is logged with an empty block.
    if (A == kSceneRequest && ctx->x[1] && ctx->x[2] <= 64 &&
        nx::guest_range_readable(ctx->x[1], ctx->x[2])) {
        call.block.resize(ctx->x[2]);
        std::memcpy(call.block.data(), reinterpret_cast<const void*>(ctx->x[1]), ctx->x[2]);
    }
    // The answer goes into x0 after the registers were copied, so the log keeps the argument and
    // not the result.
    if (A == kModeCleanupTest) ctx->x[0] = cleanup_answer;
    std::lock_guard hold(log_lock);
    calls.push_back(std::move(call));
}
// Returns copies, so a test can look through them without holding the lock while further calls are
// logged.
std::vector<Call> calls_to(uint64_t address) {
    std::lock_guard hold(log_lock);
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.address == address) out.push_back(c);
    return out;
}
// Answers from the same lookup the hooks use, so the record a test puts under kGameRecordRoot is
// the one found here as well.
void game_record(nx::GuestContext* ctx) {
    ctx->x[0] = current_game_record();
}

const nx::fixture::GuestFunctions game_functions{
    {kSceneRequest, &logged<kSceneRequest>},
    {kReleaseSceneHolder, &logged<kReleaseSceneHolder>},
    {kHolderTest, &logged<kHolderTest>},
    {kHolderEnd, &logged<kHolderEnd>},
    {kGameRecordFunction, &game_record},
    {kReleaseModeState, &logged<kReleaseModeState>},
    {kRestartModeFlow, &logged<kRestartModeFlow>},
    {kStartModeStage, &logged<kStartModeStage>},
    {kModeCleanupTest, &logged<kModeCleanupTest>},
    {kModeCleanupRelease, &logged<kModeCleanupRelease>},
    {kArcadeVariantSelect, &logged<kArcadeVariantSelect>},
    {kArcadeStageApply, &logged<kArcadeStageApply>},
};

// Takes the place of the real checkpoint start: it counts the call, moves the status to Starting
// and reports success without touching the save bytes it is given.
int begin_checkpoint_stand_in(uint8_t*, size_t) {
    ++checkpoint_begins;
    set_start_status(DirectStartState::Starting, "Applying the selected checkpoint.");
    return 1;
}
// Movies begin as the program begins them: on a developer save copy made in
// the test's own temporary folder.
const BeginOperations stand_ins{&begin_checkpoint_stand_in, nullptr};

// The two -1 fields matter: a difficulty of -1 asks for no override, and a reserved_minus_one of 0
// would have the request refused.
DirectStartRequest request_for(uint32_t id) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.difficulty = -1;
    r.reserved_minus_one = -1;
    return r;
}
DirectStartStatus status_now() {
    DirectStartStatus status{};
    copy_start_status(&status);
    return status;
}

// The page members are mapped before SetUp and released after TearDown, so the game's addresses
// are valid during the resets at both ends. Their bases are fixed because the hooks read the
// game's words at absolute addresses.
struct Watches : ::testing::Test {
    FixedGuestPages globals{0x7000cc0000, 0x20000};
    FixedGuestPages event_globals{0x7000d00000, 0x10000};
    FixedGuestPages story_globals{0x7003190000, 0x10000};
    FixedGuestPages stack{kStackBase, kStackBytes};
    FixedGuestPages objects{kObjects, 0x20000};
    nx::test::ScratchFolder temp{L"dev-watches"};
    std::wstring old_tmp;
    nx::GuestContext ctx{};

    void SetUp() override {
        ASSERT_TRUE(globals.ok() && event_globals.ok() && story_globals.ok() && stack.ok() &&
                    objects.ok());
        wchar_t tmp[1024];
        const DWORD n = GetEnvironmentVariableW(L"TMP", tmp, 1024);
        // On success the call returns the length without the terminator, and for a buffer that is
        // too small the size it needs; n below 1024 therefore means that tmp was filled.
        old_tmp = n && n < 1024 ? std::wstring(tmp, n) : std::wstring();
        // Beginning a movie makes its save copy in the temporary folder, so TMP leads to a folder
        // that belongs to this test until TearDown puts the old value back.
        SetEnvironmentVariableW(L"TMP", temp.path().c_str());
        std::memset(reinterpret_cast<void*>(kObjects), 0, 0x20000);
        reset_start_requests_for_test();
        reset_islands_for_test();
        set_begin_operations_for_test(&stand_ins);
        set_dev_clock_for_test(&test_clock);
        nx::plat::pad_published().connected_players.store(2);
        nx::options::title_sequence_reset_for_testing();
        checkpoint_begins = 0;
        cleanup_answer = 0;
        {
            std::lock_guard hold(log_lock);
            calls.clear();
        }
        // The player is reached in two steps, from the global word to a holder and from there to
        // the object; storing the player directly in the word would be one step short.
        store<uint64_t>(kPlayerObjectWord, kPlayerHolder);
        store<uint64_t>(kPlayerHolder, kPlayer);
        store<uint64_t>(kEventRecordWord, kEventRecord);
        store<uint64_t>(kSceneOwnerWord, kOwnerValue);
        store<uint64_t>(kManager + 0x18, kParameters);
        // The stack pointer sits just under the top of the mapped range, which leaves nearly all
        // of it for calls that grow downwards and 0x108 readable bytes above.
        ctx.sp = kStackBase + kStackBytes - 0x108;
    }
    void TearDown() override {
        reset_start_requests_for_test();
        reset_islands_for_test();
        set_begin_operations_for_test(nullptr);
        set_dev_clock_for_test(nullptr);
        nx::plat::pad_published().connected_players.store(0);
        SetEnvironmentVariableW(L"TMP", old_tmp.empty() ? nullptr : old_tmp.c_str());
    }

    // A cutscene start up to its commit: the watch is on.
    void start_cutscene(uint32_t id) {
        ASSERT_EQ(submit_start_request(request_for(id)), 1);
        ASSERT_EQ(begin_direct_start(&ctx), 1);
        commit_scene_request(&ctx);
        ASSERT_EQ(island_state().cutscene_destination.load(), id);
        ASSERT_STREQ(status_now().text, "Opening the selected cutscene.");
        ASSERT_EQ(start_pending(), 0);
    }
    // Runs the manager hook once with the given root scene and changing flag. A result of 1 means
    // the hook has asked for another scene itself; 0 leaves the game to carry on.
    int step(uint32_t root, bool changing = false) {
        store<uint8_t>(kManager, changing ? 1 : 0);
        store<uint32_t>(kManager + 4, root);
        ctx.x[0] = kManager;
        return scene_manager_step(&ctx);
    }
    // Checks the newest scene request: scene 2 with a block of three bytes, its length in x2. The
    // exchange also clears the title's return request, so a later check cannot pass on an old one.
    void expect_main_menu_request() {
        const auto requests = calls_to(kSceneRequest);
        ASSERT_FALSE(requests.empty());
        const Call& r = requests.back();
        EXPECT_EQ(r.x[0], 2u);
        EXPECT_EQ(r.x[2], 3u);
        EXPECT_EQ(r.x[3], 1u);
        EXPECT_EQ(r.block, (std::vector<uint8_t>{1, 1, 0}));
        EXPECT_EQ(std::exchange(nx::options::title_menu_state().return_request, 0), 1u);
    }
};

TEST_F(Watches, ACutsceneThatNeverPlaysFailsInTimeAndIsWatchedUntilItEnds) {
    start_cutscene(30012);
    EXPECT_EQ(step(13), 0);
    // The limit is 120,000 ms from the start: at 119,999 the request is still active, and the one
    // millisecond more below makes it fail.
    now_ms += 119'999;
    EXPECT_EQ(step(13), 0);
    EXPECT_EQ(status_now().active, 1u);
    now_ms += 1;
    EXPECT_EQ(step(13), 0);
    EXPECT_EQ(status_now().result, -53);
    EXPECT_STREQ(status_now().text, "The selected cutscene did not begin playback in time.");
    EXPECT_EQ(island_state().cutscene_destination.load(), 30012u) << "watched until it ends";
    story_sequence_begin(); // another sequence than the movie's
    EXPECT_EQ(step(13), 0);
    story_sequence_end();
    // A root of -1 is how the end of the scene shows. The return to the main menu happens even
    // after the failure, and the failure text stays because no playback was ever noted.
    EXPECT_EQ(step(static_cast<uint32_t>(-1)), 1);
    EXPECT_EQ(island_state().cutscene_destination.load(), 0u);
    EXPECT_STREQ(status_now().text, "The selected cutscene did not begin playback in time.");
    expect_main_menu_request();
}

TEST_F(Watches, ACutsceneThatEndsBeforePlaybackReturnsToTheMainMenu) {
    start_cutscene(100001011);
    // The event record names this cutscene, but its last word says it is not playing, so the watch
    // neither succeeds nor gives up on the first step.
    store<uint32_t>(kEventRecord + 12, 1);
    store<uint32_t>(kEventRecord + 16, 11);
    store<uint32_t>(kEventRecord + 20, 0); // loaded, not playing
    EXPECT_EQ(step(6), 0);
    EXPECT_EQ(status_now().active, 1u);
    // The scene's end settles the outcome at once, without waiting for the time limit.
    EXPECT_EQ(step(static_cast<uint32_t>(-1)), 1);
    EXPECT_EQ(status_now().result, -53);
    EXPECT_STREQ(status_now().text, "The selected cutscene ended before playback began.");
    expect_main_menu_request();
}

TEST_F(Watches, AMovieThatPlaysFinishesAndReturns) {
    start_cutscene(30012);
    story_sequence_begin();
    // Movie 30012 is recognised by sequence id 12. An id of 11 is confirmed in the same way and
    // still must not count as playback.
    store<uint32_t>(kStorySequenceIdWord, 11);
    // A separate context carries the result of the game's check in x0, which leaves the fixture's
    // own context as it was for the manager steps.
    nx::GuestContext check = ctx;
    check.x[0] = 1;
    story_sequence_step(&check);
    EXPECT_EQ(step(13), 0);
    EXPECT_EQ(status_now().active, 1u) << "sequence 11 is not movie 12";
    store<uint32_t>(kStorySequenceIdWord, 12);
    // The id word alone changes nothing: the sequence takes on its new id when story_sequence_step
    // runs with x0 at 1.
    story_sequence_step(&check);
    EXPECT_EQ(story_sequence_is(12), 1);
    EXPECT_EQ(step(13), 0);
    EXPECT_EQ(status_now().result, 0);
    EXPECT_STREQ(status_now().text, "Playing the selected cutscene.");
    // Success was reported when playback began, so the request has already ended here; the watch
    // goes on to see the end, change the text and ask for the main menu.
    story_sequence_end();
    EXPECT_EQ(step(static_cast<uint32_t>(-1)), 1);
    EXPECT_STREQ(status_now().text, "Cutscene finished. Returning to the main menu.");
    expect_main_menu_request();
}

TEST_F(Watches, TheStorySequenceSkipsItsWaitOnlyForAnInteractiveStart) {
    story_sequence_begin();
    EXPECT_EQ(story_sequence_active(), 1);
    EXPECT_EQ(story_sequence_is(-1), 1) << "a new sequence has no id yet";
    store<uint32_t>(kStorySequenceIdWord, 7);
    nx::GuestContext check = ctx;
    // With x0 at 0 the id stays -1, although the game's word already holds 7.
    check.x[0] = 0; // the game's check did not confirm it
    EXPECT_EQ(story_sequence_step(&check), 0);
    EXPECT_EQ(story_sequence_is(-1), 1);
    check.x[0] = 1;
    EXPECT_EQ(story_sequence_step(&check), 0) << "no start: the game's own wait";
    EXPECT_EQ(story_sequence_is(7), 1);
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(story_sequence_step(&check), 1) << "a pending start skips the wait";
    // Drops the pending 10101, which would otherwise keep the cutscene request below waiting
    // behind it.
    reset_start_requests_for_test();
    start_cutscene(30012);
    EXPECT_EQ(story_sequence_step(&check), 0) << "a cutscene plays the sequence as written";
    story_sequence_end();
    EXPECT_EQ(story_sequence_active(), 0);
}

// An optional mode destination being loaded, as the commit leaves it.
struct ModeWatch : Watches {
    // Sets the watch directly, without a begin or a commit, so the request stays in its queued
    // state until the watch ends it. The deadline counts from the test clock's present value.
    void watch_mode(uint32_t id) {
        ASSERT_EQ(submit_start_request(request_for(id)), 1);
        island_state().mode_destination.store(id);
        island_state().mode_deadline.store(now_ms + kIslandDeadlineMs);
    }
    // Fills the block that the manager points to at +0x18, from which the watch tells which floor
    // the game has really loaded.
    void scene_parameters(uint32_t variant, uint32_t floor, uint8_t kind, uint8_t remix) {
        store<uint32_t>(kParameters, variant);
        store<uint32_t>(kParameters + 4, floor);
        store<uint8_t>(kParameters + 0x1e, kind);
        store<uint8_t>(kParameters + 0x1f, remix);
    }
    // Both conditions of a loaded puzzle: the player's word at +8 is 32, and the chain from the
    // mode's global word through two objects ends in a value other than zero at +32.
    void players_ready() {
        store<uint32_t>(kPlayer + 8, 32);
        store<uint64_t>(kModePlayersWord, kPlayers);
        store<uint64_t>(kPlayers, kPlayersInner);
        store<uint64_t>(kPlayersInner + 32, 1);
    }
};

TEST_F(ModeWatch, AKelderixFloorIsLoadedOrLate) {
    watch_mode(22001);
    scene_parameters(1, 1, 2, 0);
    // The scene is still changing and the player is not there yet, so this step must not end the
    // watch.
    step(3, true);
    players_ready();
    step(3);
    EXPECT_EQ(status_now().result, 0);
    EXPECT_STREQ(status_now().text, "The selected native puzzle and player are loaded.");
    EXPECT_EQ(island_state().mode_destination.load(), 0u);

    // An alternate layout's scene reports floor 65; one that reports the
    // script's floor 52 is another floor.
    reset_start_requests_for_test();
    watch_mode(22301);
    // For 22301 the script floor is 52 but the scene's own number is 65. Matching on 52 would
    // report success for a different puzzle.
    scene_parameters(1, 52, 2, 0);
    step(3, true);
    step(3);
    EXPECT_EQ(status_now().active, 1u);
    scene_parameters(1, 65, 2, 0);
    step(3, true);
    step(3);
    EXPECT_STREQ(status_now().text, "The selected native puzzle and player are loaded.");

    reset_start_requests_for_test();
    watch_mode(22002);
    scene_parameters(1, 2, 2, 0);
    // The player chain from the first part is still in place, so the value 31 is the only thing
    // that holds this floor back from being ready.
    store<uint32_t>(kPlayer + 8, 31);
    step(3, true);
    step(3);
    // Moves the clock exactly onto the deadline, which already counts as late.
    now_ms += kIslandDeadlineMs;
    step(3);
    EXPECT_EQ(status_now().result, -49);
    EXPECT_STREQ(status_now().text, "The selected optional puzzle did not finish loading.");
    EXPECT_EQ(island_state().mode_destination.load(), 0u);
}

TEST_F(Watches, ARestoredSceneIsReadyOrLate) {
    for (bool late : {false, true}) {
        reset_start_requests_for_test();
        ASSERT_EQ(submit_start_request(request_for(10101)), 1);
        set_start_status(DirectStartState::Running, "Checkpoint restored directly.");
        // Puts the island state where a restored checkpoint leaves it, so the readiness watch can
        // be tested without a real restore.
        DirectStartIslandState& s = island_state();
        s.recorded_destination.store(10101);
        s.scene_ready_ticks.store(0);
        s.scene_ready_deadline.store(now_ms + kIslandDeadlineMs);
        s.scene_ready_watch.store(1);
        // The two rounds differ in this word and in the clock: 32 ends the watch as ready, while
        // 31 keeps it waiting until the deadline passes.
        store<uint32_t>(kPlayer + 8, late ? 31 : 32);
        step(3, true);
        EXPECT_EQ(status_now().active, 1u) << "still changing";
        if (late) now_ms += kIslandDeadlineMs;
        testing::internal::CaptureStderr();
        step(3);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(s.scene_ready_watch.load(), 0);
        if (late) {
            EXPECT_EQ(status_now().result, -51);
            EXPECT_STREQ(status_now().text,
                         "The requested scene did not become ready within two minutes.");
        } else {
            EXPECT_EQ(status_now().result, 0);
            EXPECT_STREQ(status_now().text, "Requested level is ready.");
            // The step made during the change is counted too, which is why two steps give ticks=2.
            EXPECT_NE(err.find("[dev-direct] ready root=3 ticks=2\n"), std::string::npos) << err;
        }
    }
}

TEST_F(Watches, ALateStartWaitsForTheStorySequence) {
    // Arming comes first, and each refused step after it changes one condition: a running story
    // sequence, an active title menu, and root 1. The start begins only from root 5 with none of
    // these in the way.
    ASSERT_EQ(arm_native_start(), 1);
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    story_sequence_begin();
    EXPECT_EQ(step(5), 0);
    EXPECT_EQ(checkpoint_begins.load(), 0);
    story_sequence_end();
    nx::options::title_menu_state().active = 1;
    EXPECT_EQ(step(2), 0) << "the title menu runs";
    nx::options::title_menu_state().active = 0;
    EXPECT_EQ(step(1), 0);
    EXPECT_EQ(checkpoint_begins.load(), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(step(5), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dev-direct] leaving root 5 for game sequence\n"), std::string::npos);
    EXPECT_EQ(checkpoint_begins.load(), 1);
    const auto requests = calls_to(kSceneRequest);
    // Exactly one request shows that the refused steps asked the game for nothing.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].x[0], 11u);
}

TEST_F(Watches, TheModeCleanupIsRetriedUntilTheGameLetsGo) {
    island_state().mode_cleanup_pending.store(1);
    // A nonzero answer means the game still holds the mode state. Releasing it then would be too
    // early, so the pending mark stays for the next step.
    cleanup_answer = 1;
    step(3);
    EXPECT_EQ(calls_to(kModeCleanupRelease).size(), 0u);
    EXPECT_EQ(island_state().mode_cleanup_pending.load(), 1u);
    cleanup_answer = 0;
    step(3);
    step(3);
    // Three steps make only two tests: the second step releases and clears the mark, and the third
    // finds nothing to do.
    EXPECT_EQ(calls_to(kModeCleanupTest).size(), 2u);
    EXPECT_EQ(calls_to(kModeCleanupRelease).size(), 1u);
    EXPECT_EQ(island_state().mode_cleanup_pending.load(), 0u);
}

TEST_F(Watches, TheTitleWaitMovesOnForAPendingStart) {
    const uint64_t holder = kObjects + 0x700, title = kObjects + 0x800;
    store<uint64_t>(kTitleObjectWord, holder);
    store<uint64_t>(holder, title);
    // Step 2 picks up the title object through its holder, step 3 is the wait that a pending start
    // may skip, and step 4 forgets the object.
    EXPECT_EQ(title_wait_step(&ctx, 2), 0);
    EXPECT_EQ(title_object_active(), 1);
    EXPECT_EQ(title_wait_step(&ctx, 3), 0) << "nothing pending: the game's own wait";
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    EXPECT_EQ(title_wait_step(&ctx, 3), 1);
    // The value 7 in the title's word at +0xc is enough to make it inactive, before step 4 has
    // run.
    store<uint32_t>(title + 0xc, 7);
    EXPECT_EQ(title_object_active(), 0);
    title_wait_step(&ctx, 4);
    EXPECT_EQ(island_state().title_object.load(), 0u);
}

// The Kelderix program of floor f + 1: header, name table, the owner, and
// the task standing at its name entry's start.
struct Arcade : ModeWatch {
    // The position in the program where the named entry starts; the results expected later are
    // offsets from it.
    static constexpr uint32_t kEntry = 400;
    void SetUp() override {
        ModeWatch::SetUp();
        const uint64_t h = kArcadeHeader;
        store<uint32_t>(h + 8, 0x30574c46);
        store<uint32_t>(h + 36, 32);
        store<uint32_t>(h + 40, 68);
        store<uint32_t>(h + 44, 0x100);
        store<uint32_t>(h + 72, 2568);
        store<uint32_t>(h + 76, 0x1000);
        // The script object leads to the header, the program and its owner, and the owner leads
        // back to the script object. The hooks find their data along these links.
        store<uint64_t>(kScriptObject + 464, h);
        store<uint64_t>(kScriptObject + 496, h + 0x1000);
        store<uint64_t>(kScriptObject + 568, kScriptOwner);
        store<uint64_t>(kScriptOwner, kOwnerValue);
        store<uint64_t>(kScriptOwner + 16, kScriptObject);
    }
    // f counts from zero, so f = 51 is the entry for kel_52, at 0x100 + 32 + 32 * 51 = 1920 bytes
    // into the header. Name and start position go into both the table entry and the script object,
    // since the two are compared.
    void name_floor(uint32_t f, const char* name) {
        std::memset(reinterpret_cast<void*>(kScriptObject), 0, 16);
        std::strcpy(reinterpret_cast<char*>(kScriptObject), name);
        const uint64_t entry = kArcadeHeader + 0x100 + 32 + 32ull * f;
        std::strcpy(reinterpret_cast<char*>(entry), name);
        store<uint32_t>(entry + 24, kEntry);
        store<uint32_t>(kScriptObject + 24, kEntry);
    }
};

TEST_F(Arcade, TheOverrideSetsTheScriptFloorOnce) {
    for (auto [id, floor] : {std::pair{22301u, 52u}, {22302u, 56u}, {22303u, 60u}, {22304u, 64u}}) {
        // Clears the mark of the previous round; otherwise the override would count as applied
        // already and answer 0 for the next id.
        reset_islands_for_test();
        watch_mode(id);
        ctx.x[0] = kModeObject;
        ASSERT_EQ(arcade_stage_override(&ctx), 1);
        EXPECT_EQ(ctx.x[0], ~uint64_t{0});
        EXPECT_EQ(load<uint32_t>(kModeObject + 0x35c), floor);
        EXPECT_EQ(load<uint32_t>(kModeObject + 0x20), 1u);
        // The first call left all ones in x0, so the object has to be passed again.
        ctx.x[0] = kModeObject;
        EXPECT_EQ(arcade_stage_override(&ctx), 0) << "applied already";
    }
    // Four of each for eight calls of the override: the repeated ones did not reach the game.
    EXPECT_EQ(calls_to(kArcadeVariantSelect).size(), 4u);
    EXPECT_EQ(calls_to(kArcadeStageApply).size(), 4u);
    reset_islands_for_test();
    watch_mode(30012); // not a Kelderix floor
    ctx.x[0] = kModeObject;
    EXPECT_EQ(arcade_stage_override(&ctx), 0);
}

TEST_F(Arcade, TheProgramHashIsCheckedOncePerProgram) {
    watch_mode(22301);
    ctx.x[0] = kModeObject;
    ASSERT_EQ(arcade_stage_override(&ctx), 1);
    // This is a well formed name for the wrong floor. It answers -1 and leaves the request active,
    // since the game may go through other programs before the right one.
    name_floor(50, "kel_51");
    uint32_t target = 0;
    EXPECT_EQ(arcade_program_entry(kScriptObject, &target), -1) << "floor 51 is not 52";
    EXPECT_EQ(status_now().active, 1u) << "a name that does not fit is no failure";

    // A program already verified is taken without its hash.
    name_floor(51, "kel_52");
    island_state().verified_arcade_program.store(kScriptObject);
    // Takes away the position that name_floor stored, which shows that a verified program is
    // accepted without standing at its entry. The result is 400 + 2 = 402 and the target 400 + 23
    // = 423.
    store<uint32_t>(kScriptObject + 24, 0);
    EXPECT_EQ(arcade_program_entry(kScriptObject, &target), static_cast<int32_t>(kEntry + 2));
    EXPECT_EQ(target, kEntry + 23);

    // Another program object is hashed, and this one differs.
    island_state().verified_arcade_program.store(kScriptObject + 8);
    store<uint32_t>(kScriptObject + 24, kEntry);
    EXPECT_EQ(arcade_program_entry(kScriptObject, &target), -1);
    EXPECT_EQ(status_now().result, -50);
    EXPECT_STREQ(status_now().text, "The Kelderix program differs from the verified game data.");
    EXPECT_EQ(island_state().mode_destination.load(), 0u);
}

TEST_F(Watches, TheHooksFollowTheActiveDestination) {
    const uint64_t looked_up = kObjects + 0x900;
    ASSERT_EQ(submit_start_request(request_for(10101)), 1);
    ctx.x[0] = 5;
    // An active request is not enough for the hooks: while it is only queued the game's own lookup
    // stands.
    EXPECT_EQ(mode_lookup_hook(&ctx, looked_up), 0) << "not yet running";
    set_start_status(DirectStartState::Running, "Checkpoint restored directly.");
    EXPECT_EQ(mode_lookup_hook(&ctx, looked_up), 1);
    EXPECT_EQ(load<uint64_t>(looked_up + 0xe8), 3u);
    EXPECT_EQ(ctx.x[0], ~uint64_t{0});
    EXPECT_EQ(ctx.x[8], 3u);
    store<uint32_t>(kModeObject + 0x38, 0xffffffff);
    ctx.x[0] = kModeObject;
    EXPECT_EQ(story_task_flag_hook(&ctx), 1);
    // Only bit 23 is cleared, so 0xffffffff becomes 0xff7fffff and the other flags survive.
    EXPECT_EQ(load<uint32_t>(kModeObject + 0x38), ~(1u << 23));
    EXPECT_EQ(story_task_next_state(), 0u) << "no game record";
    const uint64_t holder = kObjects + 0xa00, record = kObjects + 0xb00;
    // The game record is found through a holder as well; until both links are set the next state
    // is 0, which leaves the choice to the game.
    store<uint64_t>(kGameRecordRoot, holder);
    store<uint64_t>(holder, record);
    EXPECT_EQ(story_task_next_state(), 20u);
    store<uint8_t>(record + 0x2ff, 1);
    EXPECT_EQ(story_task_next_state(), 21u) << "retry assist";
    reset_start_requests_for_test();
    // With no request active the hook must leave x0 alone, or the game would lose the argument for
    // its own lookup.
    ctx.x[0] = 5;
    EXPECT_EQ(mode_lookup_hook(&ctx, looked_up + 8), 0);
    EXPECT_EQ(ctx.x[0], 5u);
    EXPECT_EQ(story_task_next_state(), 0u);
}

// Guest threads step the scene manager and the story task's pacing while a
// front end submits and copies the status: every copy is whole, and no one
// waits for ever.
TEST_F(Watches, GuestThreadsAndAFrontEndAtOnce) {
    ASSERT_EQ(arm_native_start(), 1);
    std::atomic<bool> stop{false};
    std::thread manager([&] {
        // The thread works on its own copy of the context, because the hooks write registers; it
        // is also the only thread here that uses the guest stack.
        nx::GuestContext c = ctx;
        c.sp = kStackBase + kStackBytes - 0x100;
        uint32_t turn = 0;
        while (!stop) {
            // Three turns in four show root 5, from which a start may begin, and the fourth shows
            // root 13, so that starts and watches both get steps.
            store<uint32_t>(kManager + 4, (++turn % 4) == 0 ? 13 : 5);
            c.x[0] = kManager;
            if (scene_manager_step(&c) == 1) commit_scene_request(&c);
            std::this_thread::yield();
        }
    });
    std::thread story([&] {
        const uint64_t task = kObjects + 0x4000;
        store<uint64_t>(task + kTaskCode, kObjects + 0x5000);
        // The task's code is a single frame wait, and the counter runs through 0, 1 and 2, so the
        // pacing meets the wait at different stages. The sequence is begun and ended every eight
        // turns meanwhile.
        store<uint32_t>(kObjects + 0x5000, kFrameWait);
        uint32_t turn = 0;
        while (!stop) {
            if (++turn % 8 == 0) story_sequence_begin();
            store<uint32_t>(task + kTaskWaitCounter, turn % 3);
            script_instruction_step(task);
            if (turn % 8 == 4) story_sequence_end();
            std::this_thread::yield();
        }
    });
    // The texts this run can leave in the status. A copy that mixed two of them would match none.
    const std::vector<std::string> texts = {
        "Choose a destination.",
        "Queued for the scene manager.",
        "Applying the selected checkpoint.",
        "Starting the selected movie.",
        "Opening the selected cutscene.",
        "Checkpoint restored directly; starting the requested scene.",
        "Direct checkpoint restore failed native validation.",
        "The selected cutscene did not begin playback in time.",
        "Playing the selected cutscene.",
        "Requested level is ready.",
        "The requested scene did not become ready within two minutes."};
    for (int i = 0; i < 3000; ++i) {
        // Submissions alternate: i = 0 sends movie 30012, i = 3 sends 10101, i = 6 the movie
        // again. The clock jumps by 30 seconds every 97 rounds, so four jumps pass a limit of two
        // minutes.
        if (i % 3 == 0) submit_start_request(request_for(i % 2 ? 10101 : 30012));
        if (i % 97 == 0) now_ms += 30'000;
        const DirectStartStatus status = status_now();
        const std::string text(status.text);
        bool known = false;
        for (const std::string& t : texts) known = known || t == text;
        ASSERT_TRUE(known) << "a torn copy: " << text;
        // The rest of the text array has to be zero; bytes of a longer earlier text behind the
        // terminator would also show a copy taken during a write.
        for (size_t k = text.size(); k < sizeof status.text; ++k)
            ASSERT_EQ(status.text[k], 0) << "a torn copy: " << text;
        // Checks two fields against each other: a request is active exactly in states 2 to 5, so a
        // copy with the new state and the old active flag is caught.
        ASSERT_EQ(status.active != 0, status.state >= 2 && status.state <= 5) << text;
    }
    stop = true;
    manager.join();
    story.join();
}

} // namespace
