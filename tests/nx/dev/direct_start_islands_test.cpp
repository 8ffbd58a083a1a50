// The direct start's islands against a stand-in game: guest memory at the
// game's addresses, the game functions the islands call logging their
// registers and blocks and answering as each test scripts them, and a clock
// the tests move.
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_islands.h"
#include "nx/dev/guest_access.h"
#include "nx/dev/puzzle_entry.h"
#include "nx/dev/puzzle_profiles.h"
#include "nx/dev/puzzle_story_task.h"

#include "guest/guest_functions.h"
#include "nx/core/quiet_read.h"
#include "nx/plat/input_activity.h"
#include "tests/support/child_process.h"
#include "tests/support/fixed_guest_pages.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::dev;
using nx::test::FixedGuestPages;
using nx::test::load;
using nx::test::store;

// Stands in the game record chain: the root word points here, and the word stored here is the
// record's own address. Storing zero here gives a game without a record; storing record B's
// address swaps the record while the root stays the same.
constexpr uint64_t kRecordHolder = 0x7000cc1000;
// Lies just past the mapped globals, which end at 0x7000cc0000 + 0x20000, so the tests treat it as
// a plain value to compare. The scene requests carry it plus 16.
constexpr uint64_t kSceneHolderValue = 0x7000ce0000;
constexpr uint64_t kOwnerValue = 0x7000d0f000;
constexpr uint64_t kRecordA = 0x7010000000;
// 0x20000 above record A and inside the same mapped range, so a whole 0x10000-byte copy of A fits
// without overlap.
constexpr uint64_t kRecordB = 0x7010020000;
constexpr uint64_t kStackBase = 0x7020000000;
constexpr uint64_t kStackBytes = 0x40000;
constexpr uint64_t kTask = 0x7030000000;
// The task, its owner and its script share one mapped range at fixed distances, so the tests can
// write the pointers between them as plain sums.
constexpr uint64_t kOwner = kTask + 0x1000;
constexpr uint64_t kScript = kTask + 0x2000;

struct Call {
    uint64_t address;
    uint64_t x[4];
    std::vector<uint8_t> block; // X2 bytes at X1 (at most 64), or the 16 at X0 of a release
};

std::mutex log_lock;
std::vector<Call> calls;
// Scripted answers are atomics because the threaded test's guest threads may read them while the
// test's own thread runs.
std::atomic<bool> standing_takes{true};
std::atomic<uint64_t> probe_answer{1};
// Milliseconds. SetUp does not put it back and the tests just add to it, so a deadline must be
// reckoned from the moment of arming and not from 100,000.
std::atomic<uint64_t> now_ms{100'000};

uint64_t test_clock() {
    return now_ms.load();
}

void log_call(uint64_t address, const nx::GuestContext* ctx, uint64_t block, size_t bytes) {
    Call call{address, {ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3]}, {}};
    // X1 is not a pointer in each logged call: the record-committed call passes 0x201 there with 1
    // in X2. The null, size and readability tests leave the block empty in such a case instead of
    // faulting.
    if (block && bytes <= 64 && nx::guest_range_readable(block, bytes)) {
        call.block.resize(bytes);
        std::memcpy(call.block.data(), reinterpret_cast<const void*>(block), bytes);
    }
    // Taken after the call is built, so the guest memory reads and the copy happen outside the
    // lock.
    std::lock_guard hold(log_lock);
    calls.push_back(std::move(call));
}

// Returns copies in call order, so a test can keep the result while later calls are still being
// logged.
std::vector<Call> calls_to(uint64_t address) {
    std::lock_guard hold(log_lock);
    std::vector<Call> out;
    for (const Call& c : calls)
        if (c.address == address) out.push_back(c);
    return out;
}

// For game functions whose answer the tests do not script: X0 is left as the caller set it. The
// address is a template argument because the table takes plain function pointers, which cannot
// carry one.
template <uint64_t A> void logged(nx::GuestContext* ctx) {
    log_call(A, ctx, ctx->x[1], ctx->x[2]);
}
// A stage request's block is two words whatever size it is given as.
void scene_request(nx::GuestContext* ctx) {
    // Destination 21005 shows the need: it passes size 4 but its block holds the two words 5 and
    // 2, so 8 bytes are logged. With a null X1 the log still keeps an empty block.
    log_call(kSceneRequest, ctx, ctx->x[1], ctx->x[2] < 8 ? 8 : ctx->x[2]);
}
void release_holder(nx::GuestContext* ctx) {
    log_call(kReleaseSceneHolder, ctx, ctx->x[0], 16);
}
// The answer 1 sends the commit on to the holder's end and release calls, which the commit test
// counts. The 16 bytes at X0 are logged first, as X0 is then overwritten.
void holder_test(nx::GuestContext* ctx) {
    log_call(kHolderTest, ctx, ctx->x[0], 16);
    ctx->x[0] = 1;
}
// Reads the record through the same root and holder words as the islands, so a test that changes
// those words changes this answer too.
void game_record(nx::GuestContext* ctx) {
    log_call(kGameRecordFunction, ctx, 0, 0);
    ctx->x[0] = current_game_record();
}
void copy_bytes(nx::GuestContext* ctx) {
    log_call(kCopyBytes, ctx, 0, 0);
    std::memcpy(reinterpret_cast<void*>(ctx->x[0]), reinterpret_cast<const void*>(ctx->x[1]),
                ctx->x[2]);
}
// Writes the standing into the record given in X0, or leaves the field alone when `standing_takes`
// is false. In that case the field stays at the 0 from `shape_record`, which differs from the
// requested 77, and the commit has to notice.
void set_standing(nx::GuestContext* ctx) {
    log_call(kSetStanding, ctx, 0, 0);
    if (standing_takes) store<uint32_t>(ctx->x[0] + 0x9958, static_cast<uint32_t>(ctx->x[2]));
}
// Finds its block through the current-story-task word, so the arming code must have pointed that
// word at a block before the call. It copies the word at +0x50 to +0x1c8 even when the scripted
// answer is 0.
void probe_second(nx::GuestContext* ctx) {
    log_call(kStoryProbeSecond, ctx, 0, 0);
    const uint64_t block = load<uint64_t>(kCurrentStoryTaskWord);
    store<uint64_t>(block + 0x1c8, load<uint64_t>(block + 0x50));
    ctx->x[0] = probe_answer;
}

const nx::fixture::GuestFunctions game_functions{
    {kSceneRequest, &scene_request},
    {kReleaseSceneHolder, &release_holder},
    {kHolderTest, &holder_test},
    {kHolderEnd, &logged<kHolderEnd>},
    {kGameRecordFunction, &game_record},
    {kCopyBytes, &copy_bytes},
    {kSetStanding, &set_standing},
    {kRecordCommitted, &logged<kRecordCommitted>},
    {kReleaseModeState, &logged<kReleaseModeState>},
    {kRestartModeFlow, &logged<kRestartModeFlow>},
    {kStartModeStage, &logged<kStartModeStage>},
    {kStoryProbeFirst, &logged<kStoryProbeFirst>},
    {kStoryProbeSecond, &probe_second},
};

// The begin operations, counted; their answers as each test sets them. A
// begun checkpoint's block carries `checkpoint_record` at +72, the bytes the
// commit copies over the game record from +0x9818.
constexpr uint64_t kCheckpointArea = 0x9818;
// With the start at 0x9818 the area ends at 0xce4c. Record fields past that, such as 0xce5c and
// 0xce85, are not touched by the copy and can be set or checked in the record alone.
constexpr size_t kCheckpointBytes = 13'876;
std::vector<uint8_t> checkpoint_record(kCheckpointBytes);
// Calls are counted whatever the answer, so a start that is told to wait and tries again adds one
// for each try.
std::atomic<int> checkpoint_begins{0}, movie_begins{0};
std::atomic<int> checkpoint_answer{1}, movie_answer{1};
// An answer other than 1 returns with the block and the status untouched. `size` must be at least
// 72 + 13,876 = 13,948 bytes for the copy to fit.
int begin_checkpoint_stand_in(uint8_t* block, size_t size) {
    ++checkpoint_begins;
    if (checkpoint_answer != 1) return checkpoint_answer;
    // Fills what the record does not cover with a recognisable byte, so a commit that copied from
    // the wrong offset or ran past the end would bring 0xee into the game record.
    std::memset(block, 0xee, size);
    std::memcpy(block + 72, checkpoint_record.data(), checkpoint_record.size());
    set_start_status(DirectStartState::Starting, "Applying the selected checkpoint.");
    return 1;
}
// The status text is set just for the answer 1; a waiting movie, answered with -1, leaves the
// status as it was.
int begin_movie_stand_in(uint32_t) {
    ++movie_begins;
    if (movie_answer == 1)
        set_start_status(DirectStartState::Starting, "Starting the selected movie.");
    return movie_answer;
}
const BeginOperations stand_ins{&begin_checkpoint_stand_in, &begin_movie_stand_in};

// The synthetic story script and its hash, both written by Python.
struct StoryScript {
    std::vector<uint8_t> bytes;
    uint32_t size = 0, code = 0, header72 = 0, hashed = 0, header56 = 0;
    uint64_t hash = 0;
};
// Read from beside the executable on first use and kept for the whole process. Initialising a
// function-local static is thread-safe, so later callers on other threads see the finished script.
const StoryScript& story_script() {
    static const StoryScript s = [] {
        StoryScript out;
        const auto folder = nx::test::executable_folder() / "story-script-fixture";
        std::ifstream bin(folder / "story_script.bin", std::ios::binary);
        out.bytes.assign(std::istreambuf_iterator<char>(bin), {});
        std::ifstream txt(folder / "story_script.txt");
        // The counts are decimal and just the last value, the hash, is hexadecimal, so `std::hex`
        // has to come after the fifth number.
        txt >> out.size >> out.code >> out.header72 >> out.hashed >> out.header56 >> std::hex >>
            out.hash;
        return out;
    }();
    return s;
}

// Builds a row around the one synthetic script, so rows differ just in destination, stage, floor,
// time and entry. The two fields after the entry follow from it: entry 9 gives 12 and 13.
PuzzleProfile profile(uint32_t id, uint32_t stage, uint32_t floor, uint32_t time, uint32_t entry) {
    const StoryScript& s = story_script();
    return {id,        stage,  floor,    time,           entry,  entry + 3,
            entry + 4, s.size, s.hashed, s.header72,     s.code, s.header56,
            144,       0,      s.hash,   "story_day_01", nullptr};
}

// Fields not named here are zero from the braces. With the default arguments no standing is set,
// as the difficulty case of the failing commits confirms.
DirectStartRequest request_for(uint32_t id, uint32_t standing_flag = 0, uint32_t standing = 0,
                               int32_t difficulty = -1) {
    DirectStartRequest r{};
    r.version = 1;
    r.destination_id = id;
    r.standing_override = standing_flag;
    r.standing = standing;
    r.difficulty = difficulty;
    r.reserved_minus_one = -1;
    return r;
}

// More than a read: copying the status is also what notices an expired puzzle entry, so calling
// this after moving the clock can change the state.
DirectStartStatus status_now() {
    DirectStartStatus status{};
    copy_start_status(&status);
    return status;
}

constexpr char kRestoreFailed[] = "Direct checkpoint restore failed native validation.";

// The members map pages at the game's fixed addresses before SetUp runs and hold them for the
// whole test. SetUp may be called again inside a test to start a new case: it restores hooks,
// answers, log and root words, but does not clear the pages or the clock. Record and task memory
// is renewed by `shape_record` and `place_task`.
struct Islands : ::testing::Test {
    FixedGuestPages globals{0x7000cc0000, 0x20000};
    FixedGuestPages event_globals{0x7000d00000, 0x10000};
    FixedGuestPages story_globals{0x7003190000, 0x10000};
    FixedGuestPages records{kRecordA, 0x40000};
    FixedGuestPages stack{kStackBase, kStackBytes};
    FixedGuestPages tasks{kTask, 0x10000};
    std::vector<PuzzleProfile> rows;
    nx::GuestContext ctx{};

    void SetUp() override {
        ASSERT_TRUE(globals.ok() && event_globals.ok() && story_globals.ok() && records.ok() &&
                    stack.ok() && tasks.ok());
        ASSERT_EQ(story_script().bytes.size(), story_script().hashed) << "the fixture is missing";
        // The resets come before the new hooks and rows, so a start left over from the previous
        // case cannot run against them.
        reset_start_requests_for_test();
        reset_islands_for_test();
        set_begin_operations_for_test(&stand_ins);
        set_dev_clock_for_test(&test_clock);
        // A member and not a local, so the pointer handed over below stays valid until TearDown
        // replaces it with null.
        rows = {profile(10101, 1, 1, 0, 9), profile(10501, 5, 1, 9, 61),
                profile(11001, 10, 1, 32, 26)};
        replace_puzzle_profiles_for_test(rows.data(), rows.size());
        // Two pads, so that the pair stages are not refused unless a test lowers the number.
        nx::plat::pad_published().connected_players.store(2);
        checkpoint_begins = movie_begins = 0;
        checkpoint_answer = movie_answer = 1;
        standing_takes = true;
        probe_answer = 1;
        {
            std::lock_guard hold(log_lock);
            calls.clear();
        }
        // Root word, holder and record form a chain of two loads. A case that stored zero or
        // record B in the holder is undone here.
        store<uint64_t>(kGameRecordRoot, kRecordHolder);
        store<uint64_t>(kRecordHolder, kRecordA);
        store<uint64_t>(kSceneHolderWord, kSceneHolderValue);
        store<uint64_t>(kSceneOwnerWord, kOwnerValue);
        // A non-zero table word with a non-zero first entry, both inside the mapped globals. The
        // case without a standing table zeroes the word.
        store<uint64_t>(kStandingTableWord, 0x7000cc2000);
        store<uint64_t>(0x7000cc2000, 1);
        ctx.sp = kStackBase + kStackBytes - 0x108; // unaligned, as a caller may leave it
        ctx.x[0] = 2;
    }
    // The hooks, rows and pad count belong to the process and not to the fixture, so they are put
    // back for tests that run later in the same process.
    void TearDown() override {
        reset_start_requests_for_test();
        reset_islands_for_test();
        set_begin_operations_for_test(nullptr);
        set_dev_clock_for_test(nullptr);
        replace_puzzle_profiles_for_test(nullptr, 0);
        nx::plat::pad_published().connected_players.store(0);
    }

    // A record field as the game will have it after the commit: those the
    // checkpoint carries go into its copy too.
    template <typename T> static void field(uint64_t offset, T value) {
        store<T>(kRecordA + offset, value);
        if (offset >= kCheckpointArea && offset < kCheckpointArea + kCheckpointBytes)
            std::memcpy(checkpoint_record.data() + (offset - kCheckpointArea), &value,
                        sizeof value);
    }
    // A record of that stage and time, off the fixture route; the rest of the
    // checkpoint's record a pattern.
    void shape_record(uint32_t stage, uint32_t time) {
        // Clears far beyond the checkpoint area, so a non-zero byte found there after a commit was
        // put there by the commit.
        std::memset(reinterpret_cast<void*>(kRecordA), 0, 0x10000);
        // Neighbouring bytes differ by 7, modulo 256, so a copy shifted by a few bytes fails the
        // comparison. An area of zeros would hide such a shift.
        for (size_t i = 0; i < kCheckpointBytes; ++i)
            checkpoint_record[i] = static_cast<uint8_t>(i * 7 + 3);
        // These replace the pattern, which would otherwise give the commit and the arming
        // arbitrary field values. Special values must be set after `shape_record`, which would
        // wipe them.
        for (uint64_t offset : {0x9958, 0x998c, 0x9b58, 0x9b5c, 0xce40}) field<uint32_t>(offset, 0);
        field<uint8_t>(0x9818, 0);
        field<uint32_t>(0x9b60, stage);
        field<uint32_t>(0x9b64, time);
    }
    // The begun start of `request`, up to its commit.
    void begin(const DirectStartRequest& request) {
        ASSERT_EQ(submit_start_request(request), 1);
        ASSERT_EQ(start_begin(&ctx), 1);
        ASSERT_EQ(island_state().started.load(), 1);
    }
    void commit() {
        // 11 is the X0 that the scene request of story floor 10101 carries, set here because the
        // commit takes its registers as they stand at that request.
        ctx.x[0] = 11;
        commit_scene_request(&ctx);
    }
    // The game's fresh puzzle story task on the synthetic script.
    void place_task() {
        // Covers the task, its owner and the start of the script, so the position at +24 and the
        // running word at +28 begin at zero, as a fresh task needs.
        std::memset(reinterpret_cast<void*>(kTask), 0, 0x4000);
        const StoryScript& s = story_script();
        std::memcpy(reinterpret_cast<void*>(kScript), s.bytes.data(), s.bytes.size());
        // 13 bytes: the twelve letters and the closing zero. The name matches the one in the
        // profile rows.
        std::memcpy(reinterpret_cast<void*>(kTask), "story_day_01", 13);
        store<uint64_t>(kTask + 568, kOwner);
        store<uint64_t>(kOwner, kOwnerValue);
        // The owner points back at the task. Both directions are needed: clearing this word alone
        // makes the claim fail with -44.
        store<uint64_t>(kOwner + 16, kTask);
        store<uint64_t>(kOwner + 336, 0x70002729b0);
        store<uint64_t>(kOwner + 352, 0x7000272a10);
        store<uint64_t>(kTask + 464, kScript);
        // Pointers into the script copy, so they must agree with the offsets in the profile row:
        // 144 is also a field of the row, and the last one uses the same `code` offset.
        store<uint64_t>(kTask + 480, kScript + 112);
        store<uint64_t>(kTask + 488, kScript + 144);
        store<uint64_t>(kTask + 496, kScript + s.code);
    }
    void run_task() {
        // Runs on a copy, so the registers the test goes on using are not changed by the island.
        nx::GuestContext task_ctx = ctx;
        task_ctx.x[0] = kTask;
        puzzle_story_task(&task_ctx);
    }
};

TEST_F(Islands, TheTitleFlowWaitsWhileTheDeveloperMenuIsOn) {
    set_dev_menu_mode(true);
    ASSERT_EQ(submit_start_request(request_for(5100)), 1);
    // 0 tells the title flow to wait. The request stays queued through both calls, as the later
    // begin of the same 5100 shows.
    EXPECT_EQ(start_begin(&ctx), 0);
    EXPECT_EQ(start_begin(&ctx), 0);
    EXPECT_EQ(native_start_armed(), 0);
    EXPECT_EQ(start_if_armed(&ctx), 0);
    EXPECT_EQ(checkpoint_begins, 0);
    set_dev_menu_mode(false);
    EXPECT_EQ(start_begin(&ctx), 1);
    EXPECT_EQ(checkpoint_begins, 1);
    EXPECT_EQ(island_state().recorded_destination.load(), 5100u);
    EXPECT_EQ(start_begin(&ctx), 1) << "begun once; nothing pending";
    EXPECT_EQ(checkpoint_begins, 1);
}

TEST_F(Islands, APairStageWithOnePadFailsBeforeAnySave) {
    nx::plat::pad_published().connected_players.store(1);
    // The second round also shows that a failed start does not block the next request.
    for (uint32_t id : {20101u, 21005u}) {
        ASSERT_EQ(submit_start_request(request_for(id)), 1);
        EXPECT_EQ(start_begin(&ctx), 1) << "the failed start no longer holds the title flow";
        const DirectStartStatus status = status_now();
        EXPECT_EQ(status.state, 7) << id;
        EXPECT_EQ(status.result, -48) << id;
        EXPECT_STREQ(status.text, "Two assigned input devices are required for local multiplayer.");
        EXPECT_EQ(island_state().started.load(), 0);
    }
    EXPECT_EQ(checkpoint_begins, 0);
    ASSERT_EQ(submit_start_request(request_for(20001)), 1);
    EXPECT_EQ(start_begin(&ctx), 1) << "a single-player stage needs one pad";
    EXPECT_EQ(checkpoint_begins, 1);
}

TEST_F(Islands, AMovieWaitsWhileASaveFileIsOpen) {
    movie_answer = -1;
    ASSERT_EQ(submit_start_request(request_for(30012)), 1);
    EXPECT_EQ(start_begin(&ctx), 0);
    EXPECT_EQ(start_begin(&ctx), 0);
    ctx.x[0] = 2;
    EXPECT_EQ(request_scene(&ctx), 0) << "the main-menu request is not redirected yet";
    // Two calls from `start_begin` and one from `request_scene`: a main-menu request tries to
    // begin the pending start itself and goes through unredirected when that must still wait.
    EXPECT_EQ(movie_begins, 3);
    movie_answer = 1;
    EXPECT_EQ(start_begin(&ctx), 1);
    EXPECT_EQ(checkpoint_begins, 0);
    EXPECT_EQ(island_state().started.load(), 1);
}

TEST_F(Islands, EachDestinationMakesItsSceneRequest) {
    // The first word of a holder block; the second word is 0. Together they are the 16 bytes that
    // the release gets.
    const uint64_t holder = kSceneHolderValue + 16;
    auto u64s = [](uint64_t a, uint64_t b) {
        std::vector<uint8_t> out(16);
        std::memcpy(out.data(), &a, 8);
        std::memcpy(out.data() + 8, &b, 8);
        return out;
    };
    auto u32s = [](std::vector<uint32_t> words) {
        std::vector<uint8_t> out(words.size() * 4);
        std::memcpy(out.data(), words.data(), out.size());
        return out;
    };
    auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // `x2` is the size passed and can be smaller than the block, as for 21005. In the released
    // rows 16 holder bytes and two words make 24; the words come from the destination, 30012
    // giving 12 and 1, and 100004030 giving 4 and 30.
    struct Case {
        uint32_t id;
        uint64_t x0;
        std::vector<uint8_t> block;
        uint64_t x2, x3;
        bool released;
    } cases[] = {
        {10101, 11, {}, 0, 1, false},
        {20001, 18, u32s({1, 1}), 8, 1, false},
        {20101, 18, u32s({1, 2}), 8, 1, false},
        {21005, 19, u32s({5, 2}), 4, 1, false},
        {22001, 16, {}, 0, 1, false},
        {30012, 13, cat(u64s(holder, 0), u32s({12, 1})), 24, 2, true},
        {100004030, 6, cat(u64s(holder, 0), u32s({4, 30})), 24, 2, true},
    };
    for (const Case& c : cases) {
        {
            std::lock_guard hold(log_lock);
            calls.clear();
        }
        // Kept to show that the caller's stack pointer, and X0 after a release, come back
        // unchanged.
        const nx::GuestContext before = ctx;
        request_destination_scene(&ctx, c.id);
        const auto requests = calls_to(kSceneRequest);
        ASSERT_EQ(requests.size(), 1u) << c.id;
        EXPECT_EQ(requests[0].x[0], c.x0) << c.id;
        EXPECT_EQ(requests[0].x[2], c.x2) << c.id;
        EXPECT_EQ(requests[0].x[3], c.x3) << c.id;
        EXPECT_EQ(requests[0].block, c.block) << c.id;
        if (c.block.empty())
            EXPECT_EQ(requests[0].x[1], 0u) << c.id;
        else
            EXPECT_EQ(requests[0].x[1] % 16, 0u) << c.id << ": below the aligned stack";
        // SetUp leaves the stack pointer at 8 modulo 16, so the block must be both rounded down
        // and placed below it; above it lies the caller's own data. A null X1 passes as well.
        EXPECT_LT(requests[0].x[1], before.sp) << c.id;
        EXPECT_EQ(ctx.sp, before.sp) << c.id;
        const auto releases = calls_to(kReleaseSceneHolder);
        ASSERT_EQ(releases.size(), c.released ? 1u : 0u) << c.id;
        if (c.released) {
            EXPECT_EQ(releases[0].x[0], requests[0].x[1]) << "the holder of the block";
            EXPECT_EQ(ctx.x[0], before.x[0]) << "a scratch context";
        }
    }
}

TEST_F(Islands, ArcadeCodesAndFloors) {
    // Up to 22256 the code is the id less 22001, so 22065 gives 0x40. In the valid rows the script
    // floor is the low six bits plus one: 0x33 is 51, giving 52. The scene floor is the same up to
    // 22256, but 65 to 68 from 22301 on. Ids just outside the ranges give -1 and floors of 0.
    struct Case {
        uint32_t id;
        int32_t code;
        uint32_t scene_floor, script_floor;
    } cases[] = {
        {22001, 0, 1, 1},      {22064, 0x3f, 64, 64}, {22065, 0x40, 1, 1},   {22129, 0x80, 1, 1},
        {22256, 0xff, 64, 64}, {22301, 0x33, 65, 52}, {22302, 0x37, 66, 56}, {22303, 0x3b, 67, 60},
        {22304, 0x3f, 68, 64}, {22316, 0xff, 68, 64}, {22257, -1, 0, 0},     {22300, -1, 0, 0},
        {22317, -1, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(arcade_code(c.id), c.code) << c.id;
        EXPECT_EQ(arcade_scene_floor(c.id), c.scene_floor) << c.id;
        EXPECT_EQ(arcade_script_floor(c.id), c.script_floor) << c.id;
    }
}

TEST_F(Islands, TheNextMainMenuRequestIsRedirected) {
    shape_record(0, 0);
    begin(request_for(20001));
    ctx.x[0] = 13;
    EXPECT_EQ(request_scene(&ctx), 0) << "only a main-menu request";
    ctx.x[0] = 2;
    // X0 is 2, the main-menu scene, and the request that reaches the game carries 18, the scene of
    // destination 20001, in its place.
    EXPECT_EQ(request_scene(&ctx), 1);
    ASSERT_EQ(calls_to(kSceneRequest).size(), 1u);
    EXPECT_EQ(calls_to(kSceneRequest)[0].x[0], 18u);
    nx::GuestContext menu = ctx;
    // The continue path makes the scene request again for the start already begun, hence the
    // second logged call.
    EXPECT_EQ(continue_direct_start(&menu), 1);
    EXPECT_EQ(calls_to(kSceneRequest).size(), 2u);
}

TEST_F(Islands, ACheckpointCommitFailsWhereTheRecordRefusesIt) {
    // `arrange` breaks one condition after the record has been shaped. It is a plain function
    // pointer, so its lambdas can reach just globals and static members.
    struct Case {
        const char* name;
        DirectStartRequest request;
        int32_t result;
        bool set_standing_called;
        void (*arrange)();
    } cases[] = {
        {"route bit clear and no standing table", request_for(5100, 1, 77), -32, false,
         [] { store<uint64_t>(kStandingTableWord, 0); }},
        {"the standing does not take", request_for(5100, 1, 77), -33, true,
         [] { standing_takes = false; }},
        {"difficulty locked", request_for(5100, 0, 0, 2), -42, false,
         [] { store<uint8_t>(kRecordA + 0xce5c, 1); }},
        {"no game record", request_for(5100), -31, false,
         [] { store<uint64_t>(kRecordHolder, 0); }},
    };
    for (const Case& c : cases) {
        // Fresh state for each case: the one before may have cleared the standing table or the
        // record holder.
        SetUp();
        shape_record(3, 4);
        // Must stand between `shape_record`, which would erase the change, and `begin`, which
        // copies the checkpoint record into the start's block.
        c.arrange();
        begin(c.request);
        commit();
        const DirectStartStatus status = status_now();
        EXPECT_EQ(status.result, c.result) << c.name;
        EXPECT_STREQ(status.text, kRestoreFailed) << c.name;
        const auto standing = calls_to(kSetStanding);
        ASSERT_EQ(standing.size(), c.set_standing_called ? 1u : 0u) << c.name;
        if (c.set_standing_called) {
            EXPECT_EQ(standing[0].x[0], kRecordA);
            EXPECT_EQ(standing[0].x[1], 0u);
            EXPECT_EQ(standing[0].x[2], 77u);
        }
        // The game is not told of a committed record when the restore failed, and the start is
        // given up, so the next request begins anew.
        EXPECT_TRUE(calls_to(kRecordCommitted).empty()) << c.name;
        EXPECT_EQ(island_state().started.load(), 0) << c.name;
    }
}

TEST_F(Islands, ACheckpointCommitCarriesTheRecordIntoTheGame) {
    shape_record(3, 4);
    begin(request_for(5100, 1, 77, 2));
    commit();
    const DirectStartStatus status = status_now();
    EXPECT_EQ(status.result, 0);
    EXPECT_EQ(status.state, 5);
    EXPECT_STREQ(status.text, "Checkpoint restored directly; starting the requested scene.");
    // The 13,876 bytes from block + 72 are the record's checkpoint area, but
    // for what the commit writes after the copy; the byte after it untouched.
    field<uint32_t>(0x9958, 77);
    field<uint32_t>(0x9b58, 2);
    EXPECT_EQ(std::memcmp(reinterpret_cast<const void*>(kRecordA + kCheckpointArea),
                          checkpoint_record.data(), kCheckpointBytes),
              0);
    // The first byte past the area, at 0xce4c, was zeroed by `shape_record`. A copy one byte too
    // long would show here.
    EXPECT_EQ(load<uint8_t>(kRecordA + kCheckpointArea + kCheckpointBytes), 0);
    EXPECT_EQ(load<uint32_t>(kRecordA + 0x9958), 77u);
    EXPECT_EQ(load<uint32_t>(kRecordA + 0x9b58), 2u);
    // 0xce85 lies past the copied area and was zero before, so this 1 is the commit's own write.
    EXPECT_EQ(load<uint8_t>(kRecordA + 0xce85), 1);
    std::vector<Call> all;
    {
        std::lock_guard hold(log_lock);
        all = calls;
    }
    ASSERT_FALSE(all.empty());
    // The game must see the finished record, so the notice comes after the copy and after the
    // holder calls.
    EXPECT_EQ(all.back().address, kRecordCommitted) << "called last";
    EXPECT_EQ(all.back().x[0], kRecordA);
    EXPECT_EQ(all.back().x[1], 0x201u);
    EXPECT_EQ(all.back().x[2], 1u);
    // The scene holder went through the game's own test, end and release.
    ASSERT_EQ(calls_to(kHolderTest).size(), 1u);
    // The holder lived on the guest stack during the commit, so its contents are read from the
    // logged copy. `load` takes an address as a number, hence the cast of the host pointer.
    const std::vector<uint8_t> holder = calls_to(kHolderTest)[0].block;
    EXPECT_EQ(load<uint64_t>(reinterpret_cast<uint64_t>(holder.data())), kSceneHolderValue + 16);
    EXPECT_EQ(calls_to(kHolderEnd).size(), 1u);
    EXPECT_EQ(calls_to(kReleaseSceneHolder).size(), 1u);
    EXPECT_EQ(island_state().scene_ready_watch.load(), 1);
    EXPECT_EQ(island_state().started.load(), 0);
    EXPECT_EQ(ctx.sp, kStackBase + kStackBytes - 0x108) << "the caller's stack is its own";
}

// The commit's line on standard error, seen from outside the process.
TEST_F(Islands, DISABLED_ACommitInAChild) {
    shape_record(3, 4);
    begin(request_for(5100));
    commit();
    EXPECT_EQ(status_now().result, 0);
}

// A plain TEST without the fixture: the child maps the fixed guest pages for itself. The DISABLED
// prefix keeps the child's test out of ordinary runs, and it is started here by its full name.
TEST(IslandsOutput, ACommitPrintsItsStageAndTime) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    const nx::test::ChildResult child =
        nx::test::run_this_test(L"Islands.DISABLED_ACommitInAChild", options);
    // Checked before the text, because the printed line proves little if the child's own
    // expectations failed. The stage 3 and time 4 are those given to `shape_record`.
    ASSERT_EQ(child.exit_code, 0u) << child.output;
    EXPECT_NE(child.output.find("[dev-direct] committed checkpoint, stage=3 time=4\n"),
              std::string::npos)
        << child.output;
}

// Commits story floor `id` on record A shaped for it; the puzzle entry arms.
struct PuzzleEntryTest : Islands {
    // Stage and time must fit the profile row of `id`, as 1 and 0 do for 10101; otherwise the
    // commit fails and the test's later steps have no armed entry to work on.
    void arm(uint32_t id, uint32_t stage, uint32_t time) {
        shape_record(stage, time);
        begin(request_for(id));
        commit();
        ASSERT_EQ(status_now().result, 0) << status_now().text;
        ASSERT_EQ(puzzle_entry_armed(), 1);
    }
};

TEST_F(PuzzleEntryTest, AnotherTaskIsLeftAloneAndTheEntryTimesOut) {
    arm(10101, 1, 0);
    const auto probes = calls_to(kStoryProbeFirst);
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_EQ(load<uint64_t>(kCurrentStoryTaskWord), 0u) << "the game's word is put back";
    place_task();
    // Differs from the profile's name in the last digit alone. The island must let such a task run
    // untouched and keep waiting for the right one.
    std::memcpy(reinterpret_cast<void*>(kTask), "story_day_02", 13);
    run_task();
    EXPECT_EQ(puzzle_entry_armed(), 1);
    EXPECT_EQ(load<uint32_t>(kTask + 24), 0u);
    // The entry may be claimed for 12,000 ms after arming, the last one included. The clock stood
    // still since `arm`, so this lands exactly on the limit.
    now_ms += 12'000;
    EXPECT_EQ(status_now().state, 5) << "at the deadline, not yet past it";
    now_ms += 1;
    // No task runs after the clock moved, so the expiry is found by the status copy itself, which
    // also disarms the entry.
    const DirectStartStatus status = status_now();
    EXPECT_EQ(status.state, 7);
    EXPECT_EQ(status.result, -45);
    EXPECT_STREQ(status.text,
                 "Puzzle entry timed out before the expected native story task appeared.");
    EXPECT_EQ(puzzle_entry_armed(), 0);
}

TEST_F(PuzzleEntryTest, TheFifthDayStartArmsAsItselfAgainstItsFloorsRows) {
    arm(5000, 5, 9);
    EXPECT_EQ(puzzle_entry_value(), 5000u);
    SetUp();
    // Stage 1 at time 0 would fit the 10101 row, so the refusal shows that the record is held
    // against the rows of the requested day and not against whichever row matches.
    shape_record(1, 0); // the first day's stage: not the 10501 row's
    begin(request_for(5000));
    commit();
    EXPECT_EQ(status_now().result, -41);
    EXPECT_EQ(puzzle_entry_armed(), 0);
}

// The result tells how far the arming got: -41 when the record's route, stage or puzzle type does
// not suit the destination, -42 when the probe fails or the time is wrong, as with time 5 against
// the 0 of row 10101.
TEST_F(PuzzleEntryTest, ArmingRefusesWhatDoesNotFitTheProfile) {
    struct Case {
        const char* name;
        uint32_t id, stage, time;
        int32_t result;
        void (*arrange)();
    } cases[] = {
        {"a fixture floor off the fixture route", 11001, 10, 32, -41, [] {}},
        {"the fixture route on a story floor", 10101, 1, 0, -41,
         [] { field<uint8_t>(0x9818, 0x40); }},
        {"a puzzle type above 1", 10101, 1, 0, -41, [] { field<uint32_t>(0x9b5c, 2); }},
        {"the probe fails", 10101, 1, 0, -42, [] { probe_answer = 0; }},
        {"the record's time differs", 10101, 1, 5, -42, [] {}},
    };
    for (const Case& c : cases) {
        SetUp();
        shape_record(c.stage, c.time);
        // Fields changed here go through `field`, so the checkpoint copy carries them too;
        // otherwise the commit would put the old value back before the arming looks.
        c.arrange();
        begin(request_for(c.id));
        commit();
        EXPECT_EQ(status_now().result, c.result) << c.name;
        EXPECT_STREQ(status_now().text, kRestoreFailed) << c.name;
        EXPECT_EQ(puzzle_entry_armed(), 0) << c.name;
    }
}

TEST_F(PuzzleEntryTest, TheStoryTaskIsCheckedAndSteeredToTheEntry) {
    // The script offset where the code ends and the trailer begins: `header72` units of four
    // bytes, counted from `code`. The trailer cases address their bytes from it.
    const uint64_t n = 4 * story_script().header72 + story_script().code;
    // The claims succeed or fail one condition at a time. A changed 0/1 byte in the trailer is
    // accepted, whereas a changed code byte or a byte after the size word is not. Flipping with `^
    // 1` guarantees a different value whatever the script holds there.
    struct Case {
        const char* name;
        void (*arrange)(uint64_t n);
        int32_t result;
        const char* text;
    } cases[] = {
        {"a verified script", [](uint64_t) {}, 0,
         "Native stage 1 floor 1 story entry accepted; gameplay is initializing."},
        {"the trailer's 0/1 byte changed", [](uint64_t n) { store<uint8_t>(kScript + n + 9, 0); },
         0, "Native stage 1 floor 1 story entry accepted; gameplay is initializing."},
        {"one code byte changed",
         [](uint64_t) { store<uint8_t>(kScript + 230, load<uint8_t>(kScript + 230) ^ 1); }, -44,
         "Puzzle story script differs from every verified current asset profile."},
        {"a byte after the size word changed",
         [](uint64_t n) { store<uint8_t>(kScript + n + 20, load<uint8_t>(kScript + n + 20) ^ 1); },
         -44, "Puzzle story script differs from every verified current asset profile."},
        {"another game record",
         [](uint64_t) {
             // Record B has the same contents as A, so just the address differs. The entry is tied
             // to the record it was armed on, and equal fields do not make up for another address.
             std::memcpy(reinterpret_cast<void*>(kRecordB), reinterpret_cast<void*>(kRecordA),
                         0x10000);
             store<uint64_t>(kRecordHolder, kRecordB);
         },
         -46, "Puzzle request identity changed before native entry."},
        {"another owner", [](uint64_t) { store<uint64_t>(kOwner + 16, 0); }, -44,
         "Puzzle story task does not match the native retained owner."},
        {"a task already running", [](uint64_t) { store<uint32_t>(kTask + 28, 1); }, -44,
         "Puzzle entry is not a fresh matching native story procedure and route state."},
        {"another header", [](uint64_t) { store<uint32_t>(kScript + 16, 6); }, -44,
         "Puzzle story script layout differs from the verified native assets."},
    };
    for (const Case& c : cases) {
        SetUp();
        arm(10101, 1, 0);
        // Copies the script anew in each round, so a byte changed by the case before does not
        // carry over. `arrange` follows it for the same reason.
        place_task();
        c.arrange(n);
        run_task();
        const DirectStartStatus status = status_now();
        EXPECT_EQ(status.result, c.result) << c.name;
        EXPECT_STREQ(status.text, c.text) << c.name;
        EXPECT_EQ(puzzle_entry_armed(), 0) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(status.state, 5) << c.name;
            EXPECT_EQ(load<uint32_t>(kTask + 24), 9u) << c.name << ": the entry position";
        } else {
            EXPECT_EQ(status.state, 7) << c.name;
            EXPECT_EQ(load<uint32_t>(kTask + 24), 0u)
                << c.name << ": a failed claim leaves the task as it was";
        }
    }
}

TEST_F(PuzzleEntryTest, TheFirstNightStageOpensAtItsOpening) {
    shape_record(1, 0);
    begin(request_for(40001));
    commit();
    // The cutscene has no row of its own here: it arms the entry of story floor 10101 and is told
    // apart by the separate cutscene destination.
    ASSERT_EQ(puzzle_entry_value(), 10101u);
    EXPECT_STREQ(status_now().text, "Opening the selected cutscene.");
    EXPECT_EQ(island_state().cutscene_destination.load(), 40001u);
    place_task();
    run_task();
    EXPECT_STREQ(status_now().text, "Playing the first night stage opening.");
    // One position before the 9 at which the same row starts its puzzle.
    EXPECT_EQ(load<uint32_t>(kTask + 24), 8u);
}

TEST_F(PuzzleEntryTest, AnExpiredClaimFails) {
    arm(10101, 1, 0);
    place_task();
    now_ms += 12'001;
    // Claims directly, with no status copy after the clock moved. A copy would have timed the
    // entry out first, with the other text.
    EXPECT_EQ(accept_puzzle_entry(kRecordA), 0);
    EXPECT_EQ(status_now().result, -45);
    EXPECT_STREQ(status_now().text, "Puzzle entry expired.");
}

// Two guest threads run the title flow with its scene request and the story
// task while a front end submits and copies the status: every copy is
// whole, and no one waits for ever.
TEST_F(Islands, GuestThreadsAndAFrontEndAtOnce) {
    shape_record(1, 0);
    place_task();
    std::atomic<bool> stop{false};
    std::thread title([&] {
        nx::GuestContext c = ctx;
        // The title thread uses the top of the mapped stack and the story thread starts from its
        // middle, so the blocks the islands build below the stack pointers do not overlap.
        c.sp = kStackBase + kStackBytes - 0x100;
        while (!stop) {
            c.x[0] = 2;
            activate_queued_request(); // as the scene manager's step does
            // The commit runs just when the scene request was redirected. A begin that answers 1
            // may also mean that nothing was pending, and then there is nothing to commit.
            if (start_begin(&c) == 1 && request_scene(&c) == 1) commit_scene_request(&c);
            std::this_thread::yield();
        }
    });
    std::thread story([&] {
        nx::GuestContext c = ctx;
        c.sp = kStackBase + kStackBytes / 2;
        while (!stop) {
            c.x[0] = kTask;
            puzzle_story_task(&c);
            // Puts the position back, so the task looks fresh for the next claim; an accepted
            // entry leaves 8 or 9 there.
            store<uint32_t>(kTask + 24, 0);
            std::this_thread::yield();
        }
    });
    // The texts this mix of steps can lead to, failures included, since the threads may meet at
    // any point. A new status text on these paths must be added here.
    const std::vector<std::string> texts = {
        "Choose a destination.",
        "Queued for the scene manager.",
        "Applying the selected checkpoint.",
        "Opening the selected cutscene.",
        "Checkpoint restored directly; starting the requested scene.",
        "Native stage 1 floor 1 story entry accepted; gameplay is initializing.",
        "Playing the first night stage opening.",
        "Puzzle entry expired.",
        "Puzzle entry timed out before the expected native story task appeared.",
        "Puzzle request identity changed before native entry.",
        kRestoreFailed,
        "Puzzle story task does not match the native retained owner.",
        "Puzzle entry is not a fresh matching native story procedure and route state.",
        "Puzzle story script layout differs from the verified native assets.",
        "Puzzle story script differs from every verified current asset profile.",
        "The first night stage opening differs from the verified script."};
    int accepted = 0;
    for (int i = 0; i < 3000; ++i) {
        // Multiples of 3 alternate between even and odd, so the cutscene and the story floor take
        // turns: 0 sends 40001, 3 sends 10101, 6 sends 40001 again.
        if (i % 3 == 0) submit_start_request(request_for(i % 2 ? 10101 : 40001));
        // Two steps reach 12,000 ms and three pass it, so some entries can be claimed in time
        // while others may expire.
        if (i % 97 == 0) now_ms += 6'000;
        const DirectStartStatus status = status_now();
        const std::string text(status.text);
        bool known = false;
        for (const std::string& t : texts) known = known || t == text;
        ASSERT_TRUE(known) << "a torn copy: " << text;
        // The text could end correctly and still be followed by the tail of a longer one.
        // Requiring zeros up to the end of the buffer catches such a mixture.
        for (size_t k = text.size(); k < sizeof status.text; ++k)
            ASSERT_EQ(status.text[k], 0) << "a torn copy: " << text;
        // Ties two fields of the same copy together: active goes with states 2 to 5, so fields
        // taken from two different updates would tend to disagree.
        ASSERT_EQ(status.active != 0, status.state >= 2 && status.state <= 5) << text;
        accepted += text.rfind("Native stage", 0) == 0 ? 1 : 0;
    }
    stop = true;
    title.join();
    story.join();
    // How many claims succeed depends on thread timing, so the count is recorded and not asserted.
    RecordProperty("entries", accepted);
}

} // namespace
