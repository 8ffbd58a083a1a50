/*
 * Carries a direct start into the running game through calls on a guest context, with arguments in
 * x0 to x3 and results in x0. begin_direct_start prepares the save and the checkpoint block and
 * raises the started flag; request_destination_scene then asks the game for the scene.
 * commit_scene_request takes the flag down again and either follows a movie or event as a cutscene
 * or writes the checkpoint into the game record. The steps share island_state, where started also
 * hands the block from the beginning thread to the committing one.
 */
#include "nx/dev/direct_start_islands.h"

#include "nx/dev/catalogue.h"
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/guest_access.h"
#include "nx/dev/puzzle_entry.h"
#include "nx/dev/puzzle_story_task.h"

#include "nx/plat/prompt_input.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>

namespace nx::dev {
namespace {

constexpr uint32_t kFirstNightStage = 40001;
constexpr uint32_t kFirstEvent = 100'000'000;
constexpr uint32_t kFirstMovie = 30'000;

constexpr char kTwoPadsText[] = "Two assigned input devices are required for local multiplayer.";
constexpr char kRestoreFailedText[] = "Direct checkpoint restore failed native validation.";
constexpr char kCutsceneText[] = "Opening the selected cutscene.";
constexpr char kRestoredText[] = "Checkpoint restored directly; starting the requested scene.";

// Record fields.
constexpr uint64_t kArcadeFloorA = 0x7b88;
constexpr uint64_t kArcadeFloorB = 0x7b8c;
constexpr uint64_t kCheckpointRecord = 0x9818;
// The copy covers record offsets 0x9818 up to, but not including, 0xce4c. Standing, difficulty,
// puzzle type, stage, time and progress lie inside it, so changes to them must follow the copy;
// kLocked and kRestoring lie outside and keep their values.
constexpr uint32_t kCheckpointRecordBytes = 13'876;
constexpr uint64_t kCheckpointRecordInBlock = 72;
constexpr uint64_t kStanding = 0x9958;
constexpr uint64_t kDifficulty = 0x9b58;
constexpr uint64_t kPuzzleType = 0x9b5c;
constexpr uint64_t kStage = 0x9b60;
constexpr uint64_t kTime = 0x9b64;
constexpr uint64_t kProgress = 0xce40;
constexpr uint64_t kLocked = 0xce5c;
constexpr uint64_t kRestoring = 0xce85;
constexpr uint8_t kFixtureRouteBit = 0x40;

// The commit's scratch stack: the scene holder at its top, the checkpoint
// block above it.
constexpr uint64_t kCommitStack = 0x9100;
// With a 32 KiB block the data ends at 0x100 + 0x8000 = 0x8100, inside the 0x9100 bytes of scratch
// stack.
constexpr uint64_t kCommitBlockOffset = 0x100;
constexpr uint64_t kRequestStack = 0x40;

// Null outside tests. Either operation left null in the seam falls back to the real one.
std::atomic<const BeginOperations*> begin_seam{nullptr};

void set_x(GuestContext* ctx, uint64_t x0, uint64_t x1, uint64_t x2, uint64_t x3) {
    ctx->x[0] = x0;
    ctx->x[1] = x1;
    ctx->x[2] = x2;
    ctx->x[3] = x3;
}

// The result stays a multiple of 16 as long as `lowered` is one: sp 0x1008 lowered by 0x40 gives
// 0xfc0.
uint64_t aligned_below(uint64_t sp, uint64_t lowered) {
    return (sp & ~uint64_t{15}) - lowered;
}

int begin_checkpoint(uint8_t* block, size_t size) {
    const BeginOperations* seam = begin_seam.load(std::memory_order_acquire);
    return seam && seam->checkpoint ? seam->checkpoint(block, size)
                                    : begin_checkpoint_destination(block, size);
}

int begin_movie(uint32_t id) {
    const BeginOperations* seam = begin_seam.load(std::memory_order_acquire);
    return seam && seam->movie ? seam->movie(id) : begin_movie_destination(id);
}

// Clears the seen and announced marks as well, so that an earlier cutscene is not taken for this
// one, and gives the new one a full deadline.
void watch_cutscene(DirectStartIslandState& s, uint32_t serial, uint32_t id) {
    s.cutscene_serial.store(serial);
    s.cutscene_destination.store(id);
    s.cutscene_seen.store(0);
    s.cutscene_announced.store(0);
    s.cutscene_deadline.store(dev_now_ms() + kIslandDeadlineMs);
}

// Ends the request through serial 0, whatever its serial is. Returning void lets the commit steps
// fail and leave in one statement.
void restore_failed(int32_t code) {
    fail_start_request(code, kRestoreFailedText);
}

// The checkpoint commit, steps in the game's order; nothing is rolled back
// in guest memory on a failure, the game just goes on where it is.
void commit_checkpoint(GuestContext* scratch, uint64_t record, uint32_t id) {
    DirectStartIslandState& s = island_state();
    s.cutscene_destination.store(0);
    // Without a record the copy below would write through a null object.
    if (record == 0) return restore_failed(-31);
    const uint64_t block = scratch->sp + kCommitBlockOffset;
    // The game's copy function works on guest addresses, so the host's block goes onto the guest
    // scratch stack first.
    guest_write(block, s.checkpoint_block, sizeof s.checkpoint_block);
    // Set before the record changes. The byte lies beyond the copied range, so the copy does not
    // overwrite it.
    guest_store<uint8_t>(record + kRestoring, 1);
    if (const uint64_t flag_object = guest_u64(kRestoreFlagWord))
        guest_store<uint8_t>(flag_object + 0x29, 1);
    // Destination, source and length for the game's own copy: the record part starts 72 bytes into
    // the block.
    set_x(scratch, record + kCheckpointRecord, block + kCheckpointRecordInBlock,
          kCheckpointRecordBytes, 0);
    call_game_function(scratch, kCopyBytes);

    uint32_t standing_flag = 0, standing = 0;
    // Asked for only now, and checked again: if the request has ended in the meantime there is no
    // override to read and the restore stops.
    if (!active_standing_override(&standing_flag, &standing) || standing_flag > 1 ||
        (standing_flag == 1 && standing >= 256))
        return restore_failed(-30);
    // Game code has run since the record was fetched, so it must still be the current one before
    // more is written to it.
    if (record == 0 || record != current_game_record()) return restore_failed(-31);
    if (standing_flag == 1) {
        // With this bit clear, the standing table and its first entry must exist before the game's
        // setter is called; with it set, that test is skipped.
        if (!(guest_u8(record + kCheckpointRecord) & kFixtureRouteBit)) {
            const uint64_t table = guest_u64(kStandingTableWord);
            if (table == 0 || guest_u64(table) == 0) return restore_failed(-32);
        }
        set_x(scratch, record, 0, standing, 0);
        call_game_function(scratch, kSetStanding);
        // Reads the value back, because the setter's own result says nothing here; a standing that
        // did not take fails the restore.
        if (guest_u32(record + kStanding) != standing) return restore_failed(-33);
    }

    int32_t difficulty = -1;
    if (!active_difficulty_override(&difficulty) || difficulty < -1 || difficulty > 3)
        return restore_failed(-40);
    if (record != current_game_record()) return restore_failed(-41);
    // With -1 the difficulty just copied from the checkpoint stays, and the lock byte does not
    // matter. An override on a locked record fails instead of being dropped.
    if (difficulty >= 0) {
        if (guest_u8(record + kLocked) != 0) return restore_failed(-42);
        guest_store<uint32_t>(record + kDifficulty, static_cast<uint32_t>(difficulty));
    }

    // Done even when this destination reports 0 and arms nothing, so that an earlier destination's
    // entry does not linger.
    clear_puzzle_entry();
    uint32_t serial = 0, reported = 0;
    if (!active_destination_id(&serial, &reported)) return restore_failed(-40);
    if (reported != 0) {
        if (const int32_t code = arm_puzzle_destination(*scratch, record, serial, reported))
            return restore_failed(code);
    }

    // Must come after the copy: for a Kelderix destination it writes the puzzle type, which the
    // copy would overwrite.
    apply_mode_destination(scratch, record, id);
    // Carries the checkpoint's progress over to the game's separate progress object, if there is
    // one.
    if (const uint64_t progress = guest_u64(kProgressWord))
        guest_store<uint32_t>(progress + 0x7c, guest_u32(record + kProgress));
    set_x(scratch, record, 0x201, 1, 0);
    call_game_function(scratch, kRecordCommitted);

    // The first night stage has its checkpoint restored like the others, but is then followed as a
    // cutscene and not by the scene-ready watch.
    if (id == kFirstNightStage) return open_first_night_stage(id);
    s.scene_ready_ticks.store(0);
    s.scene_ready_deadline.store(dev_now_ms() + kIslandDeadlineMs);
    // Raised after the tick count and deadline are fresh, so that whoever sees the watch does not
    // measure against old values.
    s.scene_ready_watch.store(1);
    set_start_status(DirectStartState::Running, kRestoredText);
    nx::print(stderr, "[dev-direct] committed checkpoint, stage=%u time=%u\n",
              guest_u32(record + kStage), guest_u32(record + kTime));
}

} // namespace

DirectStartIslandState& island_state() {
    static DirectStartIslandState s;
    return s;
}

int start_if_armed(GuestContext* ctx) {
    return native_start_armed() ? begin_direct_start(ctx) : 0;
}

// Leaves the started flag up; commit_scene_request is what consumes it.
int continue_direct_start(GuestContext* ctx) {
    DirectStartIslandState& s = island_state();
    if (!s.started.load(std::memory_order_acquire)) return 0;
    request_destination_scene(ctx, s.recorded_destination.load());
    return 1;
}

// Answers 0 while the developer menu is on or while the request is still pending after a failed
// attempt, as when a save file is open. A request that failed for good is no longer pending and
// gives 1, the same as having nothing to start.
int start_begin(GuestContext* ctx) {
    if (!arm_native_start()) return 0;
    if (!start_pending()) return 1;
    if (begin_direct_start(ctx) == 1) return 1;
    return start_pending() ? 0 : 1;
}

// Steps in only for a main menu request, and answers 1 when the destination's request was made in
// its place. begin_direct_start has lasting effects, so it must stay last in the condition.
int request_scene(GuestContext* ctx) {
    if (ctx->x[0] != static_cast<uint64_t>(SceneRequestCode::MainMenu) || !native_start_armed() ||
        begin_direct_start(ctx) != 1)
        return 0;
    request_destination_scene(ctx, island_state().recorded_destination.load());
    return 1;
}

void commit_scene_request(GuestContext* ctx) {
    DirectStartIslandState& s = island_state();
    // Taken with an exchange so that one start is committed once. Both flags are consumed before
    // either is tested; otherwise a finished cutscene's mark could survive into a later call.
    const bool started = s.started.exchange(0, std::memory_order_acq_rel) != 0;
    const bool cutscene_done = s.cutscene_done.exchange(0) != 0;
    if (!started && !cutscene_done) return;
    GuestContext scratch;
    make_scratch_context(*ctx, kCommitStack, &scratch);
    const uint64_t owner = guest_u64(kSceneOwnerWord), holder = guest_u64(kSceneHolderWord);
    if (owner != 0 && holder != 0) {
        const uint64_t pair[2] = {holder + 16, owner};
        if (guest_write(scratch.sp, pair, sizeof pair)) {
            scratch.x[0] = scratch.sp;
            call_game_function(&scratch, kHolderTest);
            // Only bit 0 of x0 is the answer. The holder is ended when it is set, but released in
            // both cases.
            if (scratch.x[0] & 1) {
                scratch.x[0] = scratch.sp;
                call_game_function(&scratch, kHolderEnd);
            }
            scratch.x[0] = scratch.sp;
            call_game_function(&scratch, kReleaseSceneHolder);
        }
    }
    // A finished cutscene needs just the holder released; no record is touched for it.
    if (!started) return;
    call_game_function(&scratch, kGameRecordFunction);
    const uint64_t record = scratch.x[0];
    s.scene_ready_watch.store(0);
    const uint32_t id = s.recorded_destination.load();
    if (is_movie_or_event(id)) {
        apply_mode_destination(&scratch, record, id);
        DirectStartStatus status{};
        copy_start_status(&status);
        // The serial ties the watch to this request, so that a later end cannot hit its successor.
        watch_cutscene(s, status.serial, id);
        set_start_status(DirectStartState::Running, kCutsceneText);
        return;
    }
    commit_checkpoint(&scratch, record, id);
}

int begin_direct_start(GuestContext*) {
    DirectStartIslandState& s = island_state();
    // Until the commit takes the flag, repeated calls answer 1 without beginning again, which
    // could overwrite the block waiting to be committed.
    if (s.started.load(std::memory_order_acquire)) return 1;
    if (!start_pending()) return 0;
    DirectStartStatus status{};
    copy_start_status(&status);
    const uint32_t id = status.destination_id;
    // Pair and Vasternum stages need two players. The request is ended by its own serial, so one
    // that has replaced it in the meantime is left alone.
    if ((is_pair_zikkar(id) || is_vasternum(id)) && !nx::plat::two_players_connected()) {
        finish_start_request(status.serial, kTwoPadsMissing, kTwoPadsText);
        return 0;
    }
    // Stored before the begin and left in place if that fails; the readers in this unit use it
    // only after a start has succeeded.
    s.recorded_destination.store(id);
    const int begun = is_movie_or_event(id)
                          ? begin_movie(id)
                          : begin_checkpoint(s.checkpoint_block, sizeof s.checkpoint_block);
    // Covers both "try again" and failure; start_pending tells the caller which it was.
    if (begun != 1) return 0;
    // Publishes the block the begin wrote to whichever thread commits.
    s.started.store(1, std::memory_order_release);
    return 1;
}

void request_destination_scene(GuestContext* ctx, uint32_t id) {
    const SceneRequestCode code = scene_request_code(id);
    if (code != SceneRequestCode::Movie && code != SceneRequestCode::Event) {
        const uint64_t saved_sp = ctx->sp;
        ctx->sp = aligned_below(saved_sp, kRequestStack);
        set_x(ctx, static_cast<uint64_t>(code), 0, 0, 1);
        if (code == SceneRequestCode::Zikkar || code == SceneRequestCode::Vasternum) {
            // An id ending in 07 gives stage 7, then 1 for a single Zikkar stage or 2 otherwise. A
            // Zikkar request passes both words, 8 bytes; a Vasternum request passes the first 4.
            // If the write fails, x1 and x2 stay 0 and the request goes out without parameters.
            const uint32_t stage[2] = {id % 100, is_single_zikkar(id) ? 1u : 2u};
            if (guest_write(ctx->sp, stage, sizeof stage)) {
                ctx->x[1] = ctx->sp;
                ctx->x[2] = code == SceneRequestCode::Zikkar ? 8 : 4;
            }
        }
        call_game_function(ctx, kSceneRequest);
        ctx->sp = saved_sp;
        return;
    }
    GuestContext scratch;
    make_scratch_context(*ctx, kRequestStack, &scratch);
    uint8_t block[24] = {};
    // The 24-byte block begins with the scene holder's address plus 16 and a zero; the last 8
    // bytes say what to play.
    const uint64_t holder[2] = {guest_u64(kSceneHolderWord) + 16, 0};
    std::memcpy(block, holder, sizeof holder);
    if (code == SceneRequestCode::Event) {
        // Two numbers are packed above the base: 100012034 gives 12 and 34.
        const uint32_t event[2] = {(id - kFirstEvent) / 1000, (id - kFirstEvent) % 1000};
        std::memcpy(block + 16, event, sizeof event);
    } else {
        const uint32_t movie = id - kFirstMovie;
        // Movie 30005 is passed as number 5, followed by a byte of 1.
        std::memcpy(block + 16, &movie, sizeof movie);
        block[20] = 1;
    }
    if (!guest_write(scratch.sp, block, sizeof block)) return;
    set_x(&scratch, static_cast<uint64_t>(code), scratch.sp, sizeof block, 2);
    call_game_function(&scratch, kSceneRequest);
    // The call may have changed x0, so the block's address is taken from sp again for the release.
    scratch.x[0] = scratch.sp;
    call_game_function(&scratch, kReleaseSceneHolder);
}

void apply_mode_destination(GuestContext* ctx, uint64_t record, uint32_t id) {
    DirectStartIslandState& s = island_state();
    const SceneRequestCode m = mode_code(id);
    const uint64_t cleanup = guest_u64(kModeCleanupWord);
    // Pending only when the new destination is not a Kelderix floor and the cleanup word leads to
    // a non-null object.
    s.mode_cleanup_pending.store(
        m != SceneRequestCode::Kelderix && cleanup != 0 && guest_u64(cleanup) != 0 ? 1 : 0);
    const uint64_t q = guest_u64(kModeStateWord);
    const uint32_t previous = s.previous_mode_destination.load();
    const uint32_t mode_state = q ? guest_u32(q) : 0;
    // Shuts down a mode that is still set up, recognised either by the last destination applied
    // here or by the game's own mode state. The state is zeroed between the release and the
    // restart so that the flow does not resume the old mode.
    if (is_single_zikkar(previous) || is_pair_zikkar(previous) || is_vasternum(previous) ||
        (mode_state >= 2 && mode_state <= 10)) {
        call_game_function(ctx, kReleaseModeState);
        if (q) guest_store<uint32_t>(q, 0);
        ctx->x[0] = 1;
        call_game_function(ctx, kRestartModeFlow);
    }
    // Recorded for story destinations too, so that the next call does not shut down a mode that
    // has already gone.
    s.previous_mode_destination.store(id);
    s.mode_matched.store(0);
    s.verified_arcade_program.store(0);
    s.arcade_applied.store(0);
    s.mode_destination.store(m == SceneRequestCode::Story ? 0 : id);
    if (m == SceneRequestCode::Story) return;
    s.mode_deadline.store(dev_now_ms() + kIslandDeadlineMs);
    if (m == SceneRequestCode::Kelderix) {
        // Code 5 writes floor 6 to both fields and puzzle type 0; code 130 writes floor 131 and
        // puzzle type 1, since 130 >> 7 is 1.
        const uint32_t a = static_cast<uint32_t>(arcade_code(id));
        guest_store<uint32_t>(record + kArcadeFloorA, a + 1);
        guest_store<uint32_t>(record + kArcadeFloorB, a + 1);
        guest_store<uint32_t>(record + kPuzzleType, a >> 7);
        return;
    }
    const bool vasternum = m == SceneRequestCode::Vasternum;
    const bool single = is_single_zikkar(id);
    const uint64_t saved_sp = ctx->sp;
    ctx->sp = aligned_below(saved_sp, kRequestStack);
    const uint32_t stage = id % 100;
    // For an id ending in 07, a pair stage gives 1, 7, 0, 1, 1, 1, 0, 0, 0, 7. A single stage has
    // 0xffffffff in the fourth word, and a Vasternum stage has 3 in the fifth.
    const uint32_t parameters[10] = {1, stage, 0,    single ? ~0u : 1u, vasternum ? 3u : 1u, 1, 0,
                                     0, 0,     stage};
    if (guest_write(ctx->sp, parameters, sizeof parameters)) {
        ctx->x[0] = ctx->sp;
        call_game_function(ctx, kStartModeStage);
    }
    ctx->sp = saved_sp;
    // The states written here, 2, 3 and 5, fall within the 2 to 10 tested above, so the next
    // destination shuts this mode down.
    if (q) guest_store<uint32_t>(q, vasternum ? 5u : single ? 2u : 3u);
    ctx->x[0] = single ? 1 : 2;
    call_game_function(ctx, kRestartModeFlow);
}

void open_first_night_stage(uint32_t id) {
    DirectStartStatus status{};
    copy_start_status(&status);
    watch_cutscene(island_state(), status.serial, id);
    set_start_status(DirectStartState::Running, kCutsceneText);
}

// The pointer itself is kept, so the operations must outlive their use; null brings the real ones
// back.
void set_begin_operations_for_test(const BeginOperations* operations) {
    begin_seam.store(operations, std::memory_order_release);
}

// Covers the island state alone: the begin seam and the request state are reset by their own test
// functions.
void reset_islands_for_test() {
    DirectStartIslandState& s = island_state();
    s.started.store(0);
    s.recorded_destination.store(0);
    std::memset(s.checkpoint_block, 0, sizeof s.checkpoint_block);
    s.cutscene_destination.store(0);
    s.cutscene_serial.store(0);
    s.cutscene_deadline.store(0);
    s.cutscene_announced.store(0);
    s.cutscene_seen.store(0);
    s.cutscene_done.store(0);
    s.scene_ready_watch.store(0);
    s.scene_ready_deadline.store(0);
    s.scene_ready_ticks.store(0);
    s.mode_destination.store(0);
    s.previous_mode_destination.store(0);
    s.mode_deadline.store(0);
    s.mode_matched.store(0);
    s.mode_cleanup_pending.store(0);
    s.arcade_applied.store(0);
    s.verified_arcade_program.store(0);
    s.title_object.store(0);
    s.story_sequence_id.store(-1);
    s.story_sequence_active.store(0);
}

} // namespace nx::dev
