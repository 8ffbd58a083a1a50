/*
 * Follows a begun start from inside the game's scene manager step until it has an outcome, which
 * goes out through finish_start_request. scene_manager_step is the hub: it takes up a queued
 * request, reads the manager's changing flag and root scene, runs the cutscene, mode-load and
 * scene-ready watches whose state is set, and last tries to begin a start that still waits. The
 * other hooks share DirectStartIslandState with it: the story sequence hooks keep the active flag
 * and id the watches test, and arcade_stage_override must have set the floor before
 * arcade_program_entry gives a jump. A watch stops by clearing its own destination or flag.
 */
#include "nx/dev/direct_start_watches.h"

#include "nx/dev/catalogue.h"
#include "nx/dev/destination_codes.h"
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/guest_access.h"

#include "nx/core/quiet_read.h"
#include "nx/options/title_sequence.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>
#include <vector>

namespace nx::dev {
namespace {

constexpr uint32_t kFirstNightStage = 40001;
constexpr uint32_t kFirstEvent = 100'000'000;
constexpr uint32_t kFirstMovie = 30'000;
constexpr uint32_t kHallwayEvents[] = {15'936'021, 15'093'949};
constexpr uint32_t kLastPlainArcadeId = 22'256;
constexpr uint32_t kScriptTag = 0x30574c46; // "FLW0"
constexpr uint64_t kFnvBasis = 0xcbf29ce484222325;
constexpr uint64_t kFnvPrime = 0x100000001b3;
// Expected fnv1a results over the program's code words: 2516 words for the extra program, 2568 for
// the other. The word counts in arcade_program_entry and these values must change together.
constexpr uint64_t kExtraProgramHash = 0x11cf7dd1a83f9a5e;
constexpr uint64_t kProgramHash = 0xd37413acbb120c85;

constexpr char kCutsceneLateText[] = "The selected cutscene did not begin playback in time.";
constexpr char kCutsceneEarlyText[] = "The selected cutscene ended before playback began.";
constexpr char kCutscenePlayingText[] = "Playing the selected cutscene.";
constexpr char kModeLoadedText[] = "The selected native puzzle and player are loaded.";
constexpr char kModeLateText[] = "The selected optional puzzle did not finish loading.";
constexpr char kReadyText[] = "Requested level is ready.";
constexpr char kNotReadyText[] = "The requested scene did not become ready within two minutes.";
constexpr char kArcadeDiffersText[] = "The Kelderix program differs from the verified game data.";

// Scene manager fields.
constexpr uint64_t kManagerRoot = 4;
constexpr uint64_t kManagerParameters = 0x18;
constexpr uint64_t kMainMenuStack = 0x20;
constexpr uint64_t kRetryAssist = 0x2ff;

// The object held in the word that guest word `word` points at.
uint64_t object_at_word(uint64_t word) {
    // Two reads: the word gives a holder, and the holder gives the object. A zero holder ends the
    // walk with 0.
    const uint64_t holder = guest_u64(word);
    return holder ? guest_u64(holder) : 0;
}

uint32_t player_state() {
    const uint64_t player = object_at_word(kPlayerObjectWord);
    // Without a player the answer is 0, which matches none of the states the watches test for (9,
    // 10 to 32).
    return player ? guest_u32(player + 8) : 0;
}

bool is_event(uint32_t d) {
    return d >= kFirstEvent;
}

// Splits an event destination into event and scene: 100,360,020 gives event 360, scene 20. Call it
// only with d at or above kFirstEvent, since the unsigned subtraction would wrap below it. *record
// is set even when the answer is false.
bool event_record_holds(uint32_t d, uint64_t* record) {
    const uint64_t ev = guest_u64(kEventRecordWord);
    *record = ev;
    if (ev == 0) return false;
    const uint32_t event = (d - kFirstEvent) / 1000, scene = (d - kFirstEvent) % 1000;
    return guest_u32(ev + 12) == event && guest_u32(ev + 16) == scene;
}
bool event_playing(uint64_t ev) {
    // The word at 28 is compared as signed, so a value with its top bit set does not count as
    // playing.
    return guest_u32(ev + 20) == 1 && static_cast<int32_t>(guest_u32(ev + 28)) > 0;
}

uint64_t fnv1a(uint64_t address, uint64_t bytes) {
    std::vector<uint8_t> image(bytes);
    // An empty or unreadable range hashes to 0, which equals neither expected hash, so the caller
    // treats it as a mismatch.
    if (bytes == 0 || !read_guest_quietly(address, image.data(), image.size())) return 0;
    uint64_t h = kFnvBasis;
    for (uint8_t b : image) h = (h ^ b) * kFnvPrime;
    return h;
}

bool name_is(uint64_t address, const char* name) {
    char bytes[32] = {};
    // All 32 bytes must be readable even for a short name, but the comparison stops at the
    // terminator, so what follows it does not matter.
    return read_guest_quietly(address, bytes, sizeof bytes) &&
           std::strncmp(bytes, name, sizeof bytes) == 0;
}

// The return to the main menu after a cutscene, as the title flow asks for it.
void request_main_menu(const GuestContext& caller) {
    GuestContext scratch;
    make_scratch_context(caller, kMainMenuStack, &scratch);
    // The request bytes are written at the scratch context's stack pointer and passed by address
    // and size in x1 and x2. Using a scratch context keeps the caller's registers as they were.
    const uint8_t request[3] = {1, 1, 0};
    if (!guest_write(scratch.sp, request, sizeof request)) return;
    scratch.x[0] = static_cast<uint64_t>(SceneRequestCode::MainMenu);
    scratch.x[1] = scratch.sp;
    scratch.x[2] = sizeof request;
    scratch.x[3] = 1;
    call_game_function(&scratch, kSceneRequest);
}

// 1 when the step returns after a return to the main menu.
int watch_cutscene(const GuestContext& ctx, DirectStartIslandState& s, int32_t root) {
    const uint32_t d = s.cutscene_destination.load();
    const uint32_t serial = s.cutscene_serial.load();
    // A newer start that already waits silences this watch: the old cutscene then reports nothing
    // and asks for no main menu.
    const bool pending = start_pending() != 0;
    // Being late is reported once, but the cutscene destination stays set, so a cutscene that
    // begins afterwards is still followed to its end. The announced flag then holds back the
    // playing message.
    if (!s.cutscene_announced.load() && !pending && dev_now_ms() >= s.cutscene_deadline.load()) {
        s.cutscene_announced.store(1);
        finish_start_request(serial, kCutsceneNotBegun, kCutsceneLateText);
    }
    bool playing = false, over = false;
    if (d == kFirstNightStage) {
        if (root == 3) {
            const uint32_t state = player_state();
            // State 9 has to be seen before a state from 10 to 32 counts as the end; one of those
            // states on its own ends nothing.
            if (state == 9) s.cutscene_seen.store(1);
            over = s.cutscene_seen.load() && state >= 10 && state <= 32;
        }
    } else if (is_event(d)) {
        uint64_t ev = 0;
        if (root == 6 && event_record_holds(d, &ev)) {
            s.cutscene_seen.store(1);
            playing = event_playing(ev);
        }
    } else if (root == 13 && s.story_sequence_active.load()) {
        s.cutscene_seen.store(1);
        // Movie destinations are the sequence id plus kFirstMovie, so 30,014 waits for id 14.
        // story_sequence_begin sets the id to -1, so a sequence counts as seen before it counts as
        // playing.
        playing = s.story_sequence_id.load() == static_cast<int32_t>(d - kFirstMovie);
    }
    if (playing && !s.cutscene_announced.load() && !pending) {
        s.cutscene_announced.store(1);
        finish_start_request(serial, 0, kCutscenePlayingText);
    }
    // Root -1 ends the watch only after the cutscene has been seen; before that it may just be a
    // scene that has not arrived yet.
    if (!over && !(root == -1 && s.cutscene_seen.load())) return 0;
    if (d == kFirstNightStage && !pending) s.cutscene_done.store(1);
    // Cleared before the pending test, so the watch ends either way. With a start pending the
    // answer is 0, which lets scene_manager_step go on and try to begin that start in the same
    // step.
    s.cutscene_destination.store(0);
    if (pending) return 0;
    if (!s.cutscene_announced.load())
        finish_start_request(serial, kCutsceneNotBegun, kCutsceneEarlyText);
    note_cutscene_finished(serial);
    nx::options::title_return_request_set();
    request_main_menu(ctx);
    return 1;
}

// Works in two phases. While the manager is changing scenes, the parameters are compared with the
// destination and the result is kept in mode_matched; once the change is over, that result, player
// state 32 and the player objects together mean loaded.
void watch_mode_load(DirectStartIslandState& s, uint64_t manager, bool changing, int32_t root) {
    const uint32_t c = s.mode_destination.load();
    const bool kelderix = mode_code(c) == SceneRequestCode::Kelderix;
    if (root == (kelderix ? 3 : 5)) {
        const uint64_t p = guest_u64(manager + kManagerParameters);
        if (changing && p) {
            bool matched;
            if (kelderix) {
                const uint32_t a = static_cast<uint32_t>(arcade_code(c));
                // Bit 6 of the arcade code selects variant 2 over 1, and bit 7 is the flag
                // expected at 0x1f: a code of 0x41 needs variant 2 and flag 0.
                matched = guest_u32(p) == ((a & 0x40) ? 2u : 1u) &&
                          guest_u32(p + 4) == arcade_scene_floor(c) && guest_u8(p + 0x1e) == 2 &&
                          guest_u8(p + 0x1f) == ((a >> 7) & 1);
            } else {
                matched = guest_u32(p) == 1 && guest_u32(p + 4) == c % 100 &&
                          guest_u32(p + 16) == (is_vasternum(c) ? 3u : 1u);
            }
            // Rewritten on each changing step with parameters, so a later mismatch takes back an
            // earlier match.
            s.mode_matched.store(matched ? 1 : 0);
        } else if (!changing && s.mode_matched.load() && player_state() == 32) {
            const uint64_t players = guest_u64(kModePlayersWord);
            const uint64_t first = players ? guest_u64(players) : 0;
            const bool two = is_pair_zikkar(c) || is_vasternum(c);
            // The pair and Vasternum destinations also need the word at first + 8; for the others
            // the one at first + 32 is enough.
            if (first && guest_u64(first + 32) != 0 && (!two || guest_u64(first + 8) != 0)) {
                s.mode_destination.store(0);
                finish_start_request(0, 0, kModeLoadedText);
                return;
            }
        }
    }
    // Reached under any root, so a load that went to another scene still ends here. The loaded
    // case returns earlier, so a load completing on the deadline step counts as loaded.
    if (dev_now_ms() >= s.mode_deadline.load()) {
        s.mode_destination.store(0);
        finish_start_request(0, kModeNotLoaded, kModeLateText);
    }
}

void watch_scene_ready(DirectStartIslandState& s, bool changing, int32_t root) {
    const uint32_t d = s.recorded_destination.load();
    DirectStartStatus status{};
    copy_start_status(&status);
    // The status has moved on to another destination or state, so the watch stops without
    // reporting anything.
    if (mode_code(d) != SceneRequestCode::Story || !status.active || status.destination_id != d ||
        status.state != static_cast<int32_t>(DirectStartState::Running)) {
        s.scene_ready_watch.store(0);
        return;
    }
    // Tested before readiness, unlike in watch_mode_load: a scene that becomes ready on the
    // deadline step is reported as not ready.
    if (dev_now_ms() >= s.scene_ready_deadline.load()) {
        s.scene_ready_watch.store(0);
        finish_start_request(status.serial, kSceneNotReady, kNotReadyText);
        return;
    }
    const uint32_t ticks = s.scene_ready_ticks.fetch_add(1) + 1;
    if (changing) return;
    // Roots 3 and 5 are decided here by player state 32 with no story sequence running, because
    // scene_ready_for_destination answers 0 for them.
    const bool ready = (root == 3 || root == 5)
                           ? player_state() == 32 && !s.story_sequence_active.load()
                           : scene_ready_for_destination(d, root) == 1;
    if (!ready) return;
    s.scene_ready_watch.store(0);
    finish_start_request(status.serial, 0, kReadyText);
    nx::print(stderr, "[dev-direct] ready root=%d ticks=%u\n", root, ticks);
}

} // namespace

int scene_ready_for_destination(uint32_t d, int32_t root) {
    DirectStartIslandState& s = island_state();
    const bool hallway = d == kHallwayEvents[0] || d == kHallwayEvents[1];
    if (root == 6) {
        // Under root 6 only the two hallway destinations can be ready, and only while event 360,
        // scene 20 is playing.
        if (!hallway) return 0;
        const uint64_t ev = guest_u64(kEventRecordWord);
        return ev && guest_u32(ev + 12) == 360 && guest_u32(ev + 16) == 20 && event_playing(ev) ? 1
                                                                                                : 0;
    }
    if ((root == 22 || root == 23) && !s.story_sequence_active.load()) {
        const int32_t kind = destination_kind_of(d);
        // Root 23 serves only Room destinations, and root 22 only the two earned kinds; other
        // pairings are not ready.
        if (root == 23 && kind != static_cast<int32_t>(DestinationKind::Room)) return 0;
        if (root == 22 && kind != static_cast<int32_t>(DestinationKind::EarnedLanding) &&
            kind != static_cast<int32_t>(DestinationKind::EarnedCheckpoint))
            return 0;
        if (hallway) return 0;
        const uint64_t p = object_at_word(kRoomObjectWord);
        if (p == 0) return 0;
        const uint64_t begin = guest_u64(p + 1544), end = guest_u64(p + 1552);
        // The two pointers must span exactly one 4-byte entry, so an empty list or one with two
        // entries is not ready.
        if (begin == 0 || end != begin + 4) return 0;
        const uint32_t entry = guest_u32(begin);
        const uint64_t state = guest_u64(p + 1568);
        if (state == 0) return 0;
        // The entry's value decides which word of the room object the state must match: 1 goes
        // with p + 624, 7 with p + 920 and also needs 5 at state + 8. Other entries are not ready.
        if (entry == 1) return guest_u64(state) == guest_u64(p + 624) ? 1 : 0;
        return entry == 7 && guest_u64(state) == guest_u64(p + 920) && guest_u32(state + 8) == 5
                   ? 1
                   : 0;
    }
    if (root == 13)
        return destination_kind_of(d) == static_cast<int32_t>(DestinationKind::Cinematic) &&
                       s.story_sequence_active.load() && s.story_sequence_id.load() == 14
                   ? 1
                   : 0;
    return 0;
}

int title_object_active() {
    const uint64_t title = island_state().title_object.load();
    // The recorded object must still be the game's current one, so an address left from an earlier
    // title screen does not count as active.
    return title != 0 && title == object_at_word(kTitleObjectWord) && guest_u32(title + 0xc) < 7
               ? 1
               : 0;
}

int story_sequence_active() {
    return island_state().story_sequence_active.load() ? 1 : 0;
}

int story_sequence_is(int32_t id) {
    return island_state().story_sequence_id.load() == id ? 1 : 0;
}

int title_wait_step(GuestContext*, uint32_t state) {
    DirectStartIslandState& s = island_state();
    const uint64_t title = object_at_word(kTitleObjectWord);
    // Recording the title object here makes title_object_active hold back scene_manager_step from
    // beginning a start. Reaching 7 at title + 0xc forgets it again.
    if (state == 2) {
        s.title_object.store(title);
        return 0;
    }
    if (state < 3) return 0;
    if (title && guest_u32(title + 0xc) == 7) {
        s.title_object.store(0);
        return 0;
    }
    return start_pending() ? 1 : 0;
}

int scene_manager_step(GuestContext* ctx) {
    DirectStartIslandState& s = island_state();
    const uint64_t manager = ctx->x[0];
    const bool changing = (guest_u8(manager) & 1) != 0;
    const int32_t root = static_cast<int32_t>(guest_u32(manager + kManagerRoot));

    if (!s.started.load(std::memory_order_acquire) && !changing && activate_queued_request() == 1) {
        // Watches left from the previous start are dropped when a queued request is taken up, so
        // they cannot report an outcome against the new one.
        s.scene_ready_watch.store(0);
        s.mode_destination.store(0);
    }
    if (s.cutscene_destination.load() && !changing && watch_cutscene(*ctx, s, root)) return 1;
    if (s.mode_cleanup_pending.load()) {
        GuestContext scratch;
        make_scratch_context(*ctx, 0, &scratch);
        call_game_function(&scratch, kModeCleanupTest);
        // While bit 0 of the test's answer is set the release waits, and the pending flag makes
        // the next step ask again.
        if (!(scratch.x[0] & 1)) {
            call_game_function(&scratch, kModeCleanupRelease);
            s.mode_cleanup_pending.store(0);
        }
    }
    // Called during a scene change too, since that is when the mode's parameters are compared.
    if (s.mode_destination.load()) watch_mode_load(s, manager, changing, root);
    if (s.scene_ready_watch.load()) watch_scene_ready(s, changing, root);

    // begin_direct_start stands last because it acts: short-circuiting keeps it from running while
    // a scene change, root 1 or 13, a story sequence or the title still stands in the way.
    if (native_start_armed() && start_pending() && !changing && root != 1 && root != 13 &&
        !s.story_sequence_active.load() && !title_object_active() &&
        !(root == 2 && nx::options::title_sequence_active()) && begin_direct_start(ctx) == 1) {
        nx::print(stderr, "[dev-direct] leaving root %d for game sequence\n", root);
        GuestContext scratch;
        make_scratch_context(*ctx, 0, &scratch);
        request_destination_scene(&scratch, s.recorded_destination.load());
        return 1;
    }
    return 0;
}

void story_sequence_begin() {
    DirectStartIslandState& s = island_state();
    // The id is reset before the active flag is raised, so a watch that sees the new sequence
    // active does not match the previous one's id.
    s.story_sequence_id.store(-1);
    s.story_sequence_active.store(1);
}

int story_sequence_step(GuestContext* ctx) {
    if (!(ctx->x[0] & 1)) return 0;
    // The id is recorded for every confirmed step, even when the game's own wait is kept, because
    // the cutscene and readiness watches compare it.
    island_state().story_sequence_id.store(static_cast<int32_t>(guest_u32(kStorySequenceIdWord)));
    return destination_is_interactive() == 1 ? 1 : 0;
}

void story_sequence_end() {
    island_state().story_sequence_active.store(0);
}

int arcade_stage_override(GuestContext* ctx) {
    DirectStartIslandState& s = island_state();
    const uint32_t c = s.mode_destination.load();
    // arcade_applied makes this a one-time step for the start; later calls leave the game's own
    // selection alone.
    if (c == 0 || mode_code(c) != SceneRequestCode::Kelderix || s.arcade_applied.load()) return 0;
    const uint32_t a = static_cast<uint32_t>(arcade_code(c));
    const uint64_t mode = ctx->x[0];
    GuestContext scratch;
    make_scratch_context(*ctx, 0, &scratch);
    scratch.x[0] = (a >> 6) & 1;
    call_game_function(&scratch, kArcadeVariantSelect);
    // The low six bits are a zero-based floor and the game's field counts from one: code 0x43
    // selects variant 1 and stores floor 4.
    guest_store<uint32_t>(mode + 0x35c, (a & 0x3f) + 1);
    guest_store<uint32_t>(mode + 0x20, 1);
    scratch.x[0] = mode;
    call_game_function(&scratch, kArcadeStageApply);
    s.arcade_applied.store(1);
    ctx->x[0] = ~uint64_t{0};
    return 1;
}

int32_t arcade_program_entry(uint64_t script, uint32_t* out) {
    DirectStartIslandState& s = island_state();
    const uint32_t c = s.mode_destination.load();
    // Jumps are given only between arcade_stage_override and the end of the mode watch, which
    // clears mode_destination.
    if (!s.arcade_applied.load() || c == 0 || mode_code(c) != SceneRequestCode::Kelderix) return -1;
    uint32_t target_offset = 0, trigger_offset = 0;
    if (!arcade_entry_offsets(c, &target_offset, &trigger_offset)) return -1;
    const uint32_t a = static_cast<uint32_t>(arcade_code(c));
    const uint32_t f = a & 0x3f;
    const uint64_t owner = guest_u64(script + 568);
    // The script's owner must belong to the current scene owner and point back at this script;
    // otherwise the interpreter goes on without a jump.
    if (owner == 0 || guest_u64(owner) != guest_u64(kSceneOwnerWord) ||
        guest_u64(owner + 16) != script)
        return -1;
    const uint64_t h = guest_u64(script + 464);
    const bool extra = (a & 0x40) != 0;
    const uint32_t code_words = guest_u32(h + 72);
    if (h == 0 || guest_u32(h + 8) != kScriptTag || guest_u32(h + 40) != 68 ||
        guest_u32(h + 36) != 32 || code_words != (extra ? 2516u : 2568u))
        return -1;
    char name[32] = {};
    std::snprintf(name, sizeof name, extra ? "nxke_%02u" : "kel_%02u", f + 1);
    // Name entries are 32 bytes each and the first lies 32 bytes past the offset at h + 44, so
    // floor index 2 is at +96. Both the script and the entry must carry the one-based name, such
    // as kel_03.
    const uint64_t entry = h + guest_u32(h + 44) + 32 + 32ull * f;
    if (!name_is(script, name) || !name_is(entry, name)) return -1;
    const uint64_t code = guest_u64(script + 496);
    if (code != h + guest_u32(h + 76)) return -1;
    const uint32_t e = guest_u32(entry + 24);
    // The largest offset from arcade_entry_offsets is 23, so this bound keeps both positions
    // inside the code. The 64-bit sum cannot wrap for a large e.
    if (uint64_t{e} + 27 >= code_words) return -1;
    const uint32_t target = e + target_offset;
    const int32_t trigger = static_cast<int32_t>(e + trigger_offset);
    // The hash is computed once per script address, not at every trigger test. On a mismatch the
    // mode destination is cleared, so later calls stop at the first test and the failure is
    // reported once.
    if (s.verified_arcade_program.load() != script) {
        if (guest_u32(script + 24) != e) return -1;
        if (fnv1a(code, 4ull * code_words) != (extra ? kExtraProgramHash : kProgramHash)) {
            s.mode_destination.store(0);
            finish_start_request(0, kArcadeProgramDiffers, kArcadeDiffersText);
            return -1;
        }
        s.verified_arcade_program.store(script);
    }
    *out = target;
    return trigger;
}

// Only floor indexes 0, 51, 55, 59 and 63 have a jump. For any other floor, or an id without an
// arcade code, the outputs are left untouched.
bool arcade_entry_offsets(uint32_t id, uint32_t* target, uint32_t* trigger) {
    const int32_t a = arcade_code(id);
    if (a < 0) return false;
    const uint32_t f = static_cast<uint32_t>(a) & 0x3f;
    if (f == 0) {
        *target = 3;
        *trigger = 1;
        return true;
    }
    if (f != 51 && f != 55 && f != 59 && f != 63) return false;
    *target = id <= kLastPlainArcadeId ? 18 : 23;
    *trigger = 2;
    return true;
}

int mode_lookup_hook(GuestContext* ctx, uint64_t looked_up) {
    if (destination_is_story_kind() != 1) return 0;
    guest_store<uint64_t>(looked_up + 0xe8, 3);
    ctx->x[0] = ~uint64_t{0};
    ctx->x[8] = 3;
    return 1;
}

uint32_t story_task_next_state() {
    if (destination_needs_story_task() != 1) return 0;
    const uint64_t record = current_game_record();
    // Without a game record there is no retry-assist byte to read, so the game's own next state
    // stands.
    if (record == 0) return 0;
    return guest_u8(record + kRetryAssist) != 0 ? 21 : 20;
}

int story_task_flag_hook(GuestContext* ctx) {
    if (destination_needs_story_task() != 1) return 0;
    const uint64_t flags = ctx->x[0] + 0x38;
    // Clears bit 23 alone and keeps the rest: 0x00800001 becomes 0x00000001.
    guest_store<uint32_t>(flags, guest_u32(flags) & ~(1u << 23));
    return 1;
}

} // namespace nx::dev
