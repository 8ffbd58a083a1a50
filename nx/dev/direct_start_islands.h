// The direct start inside the game: host code at fixed points of the
// translated game functions (the islands) and the helpers they call. The
// title flow begins a queued start, the game's main-menu scene request is
// redirected to the destination's, and the scene request commits the
// checkpoint into the game's live progress record.
//
// Each island is named by the guest function that holds it and is called by
// that function's generated code with the game's context; its answer tells
// the generated code what to do next.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/dev/destination_codes.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nx::dev {

// The game functions the islands call, and the words they read.
inline constexpr uint64_t kSceneRequest = 0x700009d360;
inline constexpr uint64_t kReleaseSceneHolder = 0x700009dad0;
inline constexpr uint64_t kHolderTest = 0x700009ec00;
inline constexpr uint64_t kHolderEnd = 0x700009eba0;
inline constexpr uint64_t kGameRecordFunction = 0x700009bed0;
inline constexpr uint64_t kCopyBytes = 0x70005c8060;
inline constexpr uint64_t kSetStanding = 0x700009ac10;
inline constexpr uint64_t kRecordCommitted = 0x700009a380;
inline constexpr uint64_t kReleaseModeState = 0x7000224350;
inline constexpr uint64_t kRestartModeFlow = 0x70002f2ce0;
inline constexpr uint64_t kStartModeStage = 0x7000223aa0;
inline constexpr uint64_t kSceneHolderWord = 0x7000cc9058;
inline constexpr uint64_t kSceneOwnerWord = 0x7000d01060;
inline constexpr uint64_t kStandingTableWord = 0x7000cc96c8;
inline constexpr uint64_t kModeStateWord = 0x7000cc9c40;
inline constexpr uint64_t kModeCleanupWord = 0x7000ccb288;
inline constexpr uint64_t kRestoreFlagWord = 0x7000cc9060;
inline constexpr uint64_t kProgressWord = 0x7000cc9f98;

// Where the translated game calls the islands.
struct IslandPoint {
    uint64_t guest_function;
    const char* point;
    const char* host_function;
};
inline constexpr IslandPoint kDirectStartIslands[] = {
    {0x70000733a0, "before the main-menu scene request (code 2); only on 1 is it made",
     "start_begin"},
    {kSceneRequest, "entry; on 1 the function returns", "request_scene"},
    {kSceneRequest, "after taking the scene holder and ending the scene", "commit_scene_request"},
};

// The islands' own state. Process-wide and written only on the game's
// threads, which need not be one thread: every field is an atomic, and the
// checkpoint block is written before the started flag is set (release) and
// read only after it has been seen set (acquire).
struct DirectStartIslandState {
    std::atomic<uint8_t> started{0};
    std::atomic<uint32_t> recorded_destination{0};
    uint8_t checkpoint_block[32'768] = {};
    std::atomic<uint32_t> cutscene_destination{0};
    std::atomic<uint32_t> cutscene_serial{0};
    std::atomic<uint64_t> cutscene_deadline{0};
    std::atomic<uint8_t> cutscene_announced{0};
    std::atomic<uint8_t> cutscene_seen{0};
    std::atomic<uint8_t> cutscene_done{0};
    std::atomic<uint8_t> scene_ready_watch{0};
    std::atomic<uint64_t> scene_ready_deadline{0};
    std::atomic<uint32_t> scene_ready_ticks{0};
    std::atomic<uint32_t> mode_destination{0};
    std::atomic<uint32_t> previous_mode_destination{0};
    std::atomic<uint64_t> mode_deadline{0};
    std::atomic<uint32_t> mode_matched{0};
    std::atomic<uint32_t> mode_cleanup_pending{0};
    std::atomic<uint8_t> arcade_applied{0};
    std::atomic<uint64_t> verified_arcade_program{0};
    std::atomic<uint64_t> title_object{0};
    std::atomic<int32_t> story_sequence_id{-1};
    std::atomic<uint32_t> story_sequence_active{0};
};
DirectStartIslandState& island_state();

inline constexpr uint64_t kIslandDeadlineMs = 120'000;
inline constexpr int32_t kTwoPadsMissing = -48;

// --- Called by the menu islands ---

// Begins the pending start when the native start is armed; else 0.
int start_if_armed(GuestContext* ctx);
// Once a start has begun: makes the destination's scene request on `ctx`
// and answers 1; else 0.
int continue_direct_start(GuestContext* ctx);

// --- The islands ---

// The title flow's gate before its main-menu request: 0 while in
// developer-menu mode or while a pending start still waits, else 1.
int start_begin(GuestContext* ctx);
// The scene request's entry: 1 when a main-menu request was turned into the
// begun destination's request (made on ctx; the game's is not made).
int request_scene(GuestContext* ctx);
// The scene request's commit point: a begun start's checkpoint enters the
// game's record, or its cutscene is opened.
void commit_scene_request(GuestContext* ctx);

// --- Helpers ---

// 1 begun (or begun already), 0 not now or failed; -1 from the begin
// operations also answers 0, and the caller tries again later.
int begin_direct_start(GuestContext* ctx);
void request_destination_scene(GuestContext* ctx, uint32_t id);
void apply_mode_destination(GuestContext* ctx, uint64_t record, uint32_t id);
void open_first_night_stage(uint32_t id);

// Test seams: the begin operations to call instead (null members: the real
// ones), and the islands' state as at program start.
struct BeginOperations {
    int (*checkpoint)(uint8_t* block, size_t size);
    int (*movie)(uint32_t id);
};
void set_begin_operations_for_test(const BeginOperations* operations);
void reset_islands_for_test();

} // namespace nx::dev
