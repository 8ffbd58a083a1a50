/*
 * Decides whether a puzzle floor may start, in two steps that share record_fits and the profile
 * rows. The arming step compares the game record with the destination's first row, has two game
 * functions probe a temporary task block, and arms the entry only when both agree. The task step
 * runs while an entry is armed and goes from cheap tests to costly ones: name, owner, record,
 * header layout, then script hash. A mismatch after the name test aborts the entry with a status
 * text. The task's position is written only once accept_puzzle_entry has agreed.
 */
#include "nx/dev/puzzle_story_task.h"

#include "nx/dev/direct_start.h"
#include "nx/dev/guest_access.h"
#include "nx/dev/puzzle_entry.h"
#include "nx/dev/puzzle_profiles.h"
#include "nx/dev/story_script.h"

#include "nx/core/quiet_read.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace nx::dev {
namespace {

constexpr uint32_t kFirstNightStage = 40001;
constexpr uint32_t kFirstNightFloor = 10101;
constexpr uint32_t kFirstNightOpenings = 5; // the first rows of the table
constexpr uint32_t kFirstNightOpcode = 0x30010008;
constexpr uint32_t kFirstNightPosition = 8;
constexpr uint32_t kFixtureRouteWord = 60;
constexpr uint8_t kFixtureRouteBit = 0x40;
constexpr uint32_t kScriptTag = 0x30574c46; // "FLW0"

// Record fields.
constexpr uint64_t kRoute = 0x9818;
constexpr uint64_t kFixtureWord = 0x998c;
constexpr uint64_t kDifficulty = 0x9b58;
constexpr uint64_t kPuzzleType = 0x9b5c;
constexpr uint64_t kStage = 0x9b60;
constexpr uint64_t kTime = 0x9b64;
constexpr uint64_t kLocked = 0xce5c;
constexpr uint64_t kLockedType = 0xce64;

// Task fields.
constexpr uint64_t kTaskPosition = 24;
constexpr uint64_t kTaskOwner = 568;
constexpr uint64_t kTaskHeader = 464;
constexpr uint64_t kTaskName = 480;
constexpr uint64_t kTaskNames = 488;
constexpr uint64_t kTaskCode = 496;
// These words must all read 0 before the entry is accepted. Position (24), phase (520) and wait
// counter (532) are among them, so a task already under way is refused.
constexpr uint64_t kTaskFreshWords[] = {520, 24, 28, 532};
constexpr uint64_t kOwnerRun = 0x70002729b0;
constexpr uint64_t kOwnerEnd = 0x7000272a10;
constexpr uint64_t kOwnerWord = 0x7000d01060; // the first word of every retained owner

// Must reach past the last field probe_story_task reads, the 8 bytes at 0x1c8 (456 to 463).
constexpr uint64_t kProbeBlockBytes = 592;

constexpr char kOwnerText[] = "Puzzle story task does not match the native retained owner.";
constexpr char kRouteText[] =
    "Puzzle entry is not a fresh matching native story procedure and route state.";
constexpr char kLayoutText[] =
    "Puzzle story script layout differs from the verified native assets.";
constexpr char kProfileText[] =
    "Puzzle story script differs from every verified current asset profile.";
constexpr char kOpeningText[] = "The first night stage opening differs from the verified script.";
constexpr char kOpeningPlaysText[] = "Playing the first night stage opening.";

// A fixture floor needs both the route bit and the word 60. Any other floor needs the bit clear,
// and its fixture word is not looked at.
bool route_fits(uint64_t record, const PuzzleProfile& row) {
    const bool fixture_route = (guest_u8(record + kRoute) & kFixtureRouteBit) != 0;
    if (is_fixture_floor(row))
        return fixture_route && guest_u32(record + kFixtureWord) == kFixtureRouteWord;
    return !fixture_route;
}

// The route, difficulty, type and lock rules shared by the arming and the
// story task.
bool record_fits(uint64_t record, const PuzzleProfile& row) {
    if (record == 0 || guest_u32(record + kStage) != row.stage || !route_fits(record, row))
        return false;
    const uint32_t type = guest_u32(record + kPuzzleType);
    // Difficulty runs from 0 to 3 and type is 0 or 1; larger values are refused.
    if (guest_u32(record + kDifficulty) > 3 || type > 1) return false;
    // The locked type counts only while the lock byte is nonzero, and must then equal the record's
    // own type.
    return guest_u8(record + kLocked) == 0 || guest_u32(record + kLockedType) == type;
}

// Compares all kScriptNameBytes, including what follows a terminator, so row.script_name must
// provide that many bytes. A row without a name and an unreadable address both give false.
bool name_at(uint64_t address, const PuzzleProfile& row) {
    char name[kScriptNameBytes];
    return row.script_name && read_guest_quietly(address, name, sizeof name) &&
           std::memcmp(name, row.script_name, sizeof name) == 0;
}

// The story task's probe at the row's time; the game's current-task word
// points at the probe block only for the two calls.
bool probe_story_task(const GuestContext& caller, const PuzzleProfile& row) {
    GuestContext scratch;
    make_scratch_context(caller, kProbeBlockBytes, &scratch);
    const uint64_t block = scratch.sp;
    uint8_t zero[kProbeBlockBytes] = {};
    if (!guest_write(block, zero, sizeof zero)) return false;
    guest_store<uint32_t>(block + 0x1c, 1);
    guest_store<uint64_t>(block + 0x50, row.time_index);
    uint64_t saved = 0;
    // Saved before the word is changed, so a failed read returns with the game's task word
    // untouched.
    if (!read_guest_quietly(kCurrentStoryTaskWord, saved)) return false;
    guest_store<uint64_t>(kCurrentStoryTaskWord, block);
    call_game_function(&scratch, kStoryProbeFirst);
    call_game_function(&scratch, kStoryProbeSecond);
    // Put back before the result is judged, so a failed probe also leaves the game's own task
    // current.
    guest_store<uint64_t>(kCurrentStoryTaskWord, saved);
    // X0 is what the second call left. The block must also hold the row's time index at 0x1c8, a
    // place that was zeroed before the calls.
    return scratch.x[0] == 1 && guest_u64(block + 0x1c8) == row.time_index;
}

struct HeaderWord {
    uint64_t offset;
    uint32_t value;
};
constexpr HeaderWord kHeaderWords[] = {
    {8, kScriptTag}, {16, 5},  {32, 0}, {36, 32}, {40, 1},  {44, 112},
    {48, 1},         {52, 32}, {64, 2}, {68, 4},  {136, 0},
};

// Tests what the rows of a destination share, so the first row is enough here. Quiet reads turn a
// bad header pointer into a mismatch, and the task's name pointer must lead into this same header,
// at +112 as the pair {44, 112} says.
bool layout_fits(uint64_t task, uint64_t header, const PuzzleProfile& row) {
    if (header == 0) return false;
    for (const HeaderWord& w : kHeaderWords) {
        uint32_t value = 0;
        if (!read_guest_quietly(header + w.offset, value) || value != w.value) return false;
    }
    return guest_u64(task + kTaskName) == header + 112 && name_at(header + 112, row);
}

// Call only after layout_fits, which has already read this header quietly; the word reads here are
// plain. The words and pointers are compared first so that the script is copied and hashed only
// for a row that could match.
bool profile_fits(uint64_t task, uint64_t header, const PuzzleProfile& row) {
    if (guest_u32(header + 4) != row.size_word || guest_u32(header + 56) != row.header56 ||
        guest_u32(header + 60) != row.name_offset || guest_u32(header + 72) != row.header72 ||
        guest_u32(header + 76) != row.code_offset)
        return false;
    if (guest_u64(task + kTaskNames) != header + row.name_offset ||
        guest_u64(task + kTaskCode) != header + row.code_offset)
        return false;
    std::vector<uint8_t> script(row.hashed_bytes);
    if (!read_guest_quietly(header, script.data(), script.size())) return false;
    uint64_t hash = 0;
    const ScriptShape shape{row.size_word, row.code_offset, row.header72, row.hashed_bytes};
    // A null answer from hash_story_script means that the hash was produced; anything else counts
    // as a mismatch.
    return hash_story_script(script.data(), script.size(), shape, &hash) == nullptr &&
           hash == row.hash;
}

} // namespace

int32_t arm_puzzle_destination(const GuestContext& caller, uint64_t record, uint32_t serial,
                               uint32_t id) {
    const PuzzleProfile* row = first_puzzle_profile(id);
    // The record must also be the game's current one, because the story task later checks
    // current_game_record() and not this argument.
    if (!row || !record_fits(record, *row) || record != current_game_record())
        return kPuzzleChecksFailed;
    if (!probe_story_task(caller, *row) || guest_u32(record + kTime) != row->time_index)
        return kPuzzleProbeFailed;
    return arm_puzzle_entry(serial, record) ? 0 : kPuzzleNotArmed;
}

void puzzle_story_task(GuestContext* ctx) {
    if (!puzzle_entry_armed()) return;
    check_puzzle_entry_timeout();
    const uint32_t armed = puzzle_entry_value();
    const uint32_t v = profile_destination(armed);
    const PuzzleProfile* first = first_puzzle_profile(v);
    const uint64_t task = ctx->x[0];
    // A task with another name is left alone without an abort, so the entry can still wait for its
    // own task.
    if (!first || task == 0 || !name_at(task, *first)) return; // another task

    const uint64_t owner = guest_u64(task + kTaskOwner);
    // The owner must point back to this task at +16, which rules out an owner that serves a
    // different one.
    if (owner == 0 || guest_u64(owner) != guest_u64(kOwnerWord) || guest_u64(owner + 16) != task ||
        guest_u64(owner + 336) != kOwnerRun || guest_u64(owner + 352) != kOwnerEnd)
        return abort_puzzle_entry(kPuzzleTaskRejected, kOwnerText);

    const uint64_t record = current_game_record();
    bool fresh = record_fits(record, *first) && guest_u32(record + kTime) == first->time_index;
    for (uint64_t offset : kTaskFreshWords) fresh = fresh && guest_u32(task + offset) == 0;
    if (!fresh) return abort_puzzle_entry(kPuzzleTaskRejected, kRouteText);

    const uint64_t header = guest_u64(task + kTaskHeader);
    if (!layout_fits(task, header, *first))
        return abort_puzzle_entry(kPuzzleTaskRejected, kLayoutText);

    const auto rows = puzzle_profiles();
    const PuzzleProfile* match = nullptr;
    for (const PuzzleProfile& row : rows) {
        // Several rows can share a destination, one for each known script; the first whose words
        // and hash fit is taken.
        if (row.destination_id == v && profile_fits(task, header, row)) {
            match = &row;
            break;
        }
    }
    if (!match) return abort_puzzle_entry(kPuzzleTaskRejected, kProfileText);

    DirectStartStatus status{};
    copy_start_status(&status);
    if (armed == kFirstNightFloor && status.destination_id == kFirstNightStage) {
        // Valid because match points into rows. Indexes 0 to 4 pass the test below and 5 is
        // refused.
        const size_t index = static_cast<size_t>(match - rows.data());
        if (index >= kFirstNightOpenings ||
            guest_u32(header + match->code_offset + 32) != kFirstNightOpcode)
            return abort_puzzle_entry(kPuzzleTaskRejected, kOpeningText);
        if (!accept_puzzle_entry(record)) return;
        // Position counts 32-bit words, so 8 is byte 32 of the code, the very word compared with
        // kFirstNightOpcode above.
        guest_store<uint32_t>(task + kTaskPosition, kFirstNightPosition);
        set_start_status(DirectStartState::Running, kOpeningPlaysText);
        return;
    }
    // A refusal returns before the position is written, so the task goes on from where the game
    // put it.
    if (!accept_puzzle_entry(record)) return;
    guest_store<uint32_t>(task + kTaskPosition, match->entry_position);
    char text[160];
    std::snprintf(text, sizeof text,
                  "Native stage %u floor %u story entry accepted; gameplay is initializing.",
                  match->stage, match->floor);
    set_start_status(DirectStartState::Running, text);
}

} // namespace nx::dev
