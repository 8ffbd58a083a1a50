// The direct start after it has taken hold: islands in the game's scene
// manager step follow it to its outcome (a cutscene until it plays and ends,
// an optional mode or arcade floor until it has loaded, a restored
// checkpoint until its scene is ready) and begin starts submitted while the
// game runs; others change the game while a destination is pending or
// running: the title screen's wait, the story sequence, the arcade floor
// selection and single tests in game functions.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/dev/direct_start_islands.h"

#include <cstdint>

namespace nx::dev {

// Game words and functions the watches use.
inline constexpr uint64_t kPlayerObjectWord = 0x7000ccb640;
inline constexpr uint64_t kEventRecordWord = 0x7000d000b8;
inline constexpr uint64_t kTitleObjectWord = 0x7000cc9c38;
inline constexpr uint64_t kRoomObjectWord = 0x7000cca2c8;
inline constexpr uint64_t kModePlayersWord = 0x7000ccadf0;
inline constexpr uint64_t kStorySequenceIdWord = 0x7000d06380;
inline constexpr uint64_t kModeCleanupTest = 0x7000224390;
inline constexpr uint64_t kModeCleanupRelease = 0x700023fd40;
inline constexpr uint64_t kArcadeVariantSelect = 0x700023f150;
inline constexpr uint64_t kArcadeStageApply = 0x700023f0e0;

inline constexpr int32_t kModeNotLoaded = -49;
inline constexpr int32_t kArcadeProgramDiffers = -50;
inline constexpr int32_t kSceneNotReady = -51;
inline constexpr int32_t kCutsceneNotBegun = -53;

inline constexpr IslandPoint kDirectStartWatchIslands[] = {
    {0x7000078230, "after its first call, on the returned state; on 1 it moves on",
     "title_wait_step"},
    {0x700009d210, "after taking the scene manager object; on 1 the step returns",
     "scene_manager_step"},
    {0x70000f6330, "entry", "story_sequence_begin"},
    {0x70000f6360,
     "after the state-2 check returning to 0x70000f66a0; on 1 straight to the advance",
     "story_sequence_step"},
    {0x70000f6360, "after the call returning to 0x70000f67b0", "story_sequence_end"},
    {0x70000f70e0, "entry", "story_sequence_end"},
    {0x70001f7de0, "where the loaded mode would enter state 5; on 1 it returns X0",
     "arcade_stage_override"},
    {0x7000272b10, "at the trigger test of the interpreter", "arcade_program_entry"},
    {0x70001f43a0, "after the opening lookup; on 1 it returns X0 and X8", "mode_lookup_hook"},
    {0x70002347a0, "first test; on 1 as if 0x7000276a30 answered -1", "destination_is_story_kind"},
    {0x70002347a0, "second test, returning at 0x7000234858; on 1 calls 0x700012e940",
     "destination_is_story_kind"},
    {0x7000248b10, "state other than 2; on 1 straight to the call returning at 0x7000248c24",
     "destination_is_story_kind"},
    {0x70002216c0,
     "the state that calls 0x7000072920; a non-zero next state continues at "
     "the call returning at 0x70002230ac",
     "story_task_next_state"},
    {0x70002277d0, "entry; on 1 it returns", "story_task_flag_hook"},
};

// --- Queries ---

// 1 when the root scene is the finished scene of destination d.
int scene_ready_for_destination(uint32_t d, int32_t root);
// 1 while the recorded title object is the game's and still before its end.
int title_object_active();
int story_sequence_active();
int story_sequence_is(int32_t id);

// --- Islands ---

// The title screen's wait with the state its first call returned: 1 when
// it moves on although its own wait has not run out.
int title_wait_step(GuestContext* ctx, uint32_t state);
// X0 = the scene manager object. 1 when the step ends here (the island made
// its own scene request), 0 when the game's own step runs.
int scene_manager_step(GuestContext* ctx);
void story_sequence_begin();
// At a confirmed sequence: 1 when the step skips the game's wait.
int story_sequence_step(GuestContext* ctx);
void story_sequence_end();
// X0 = the Kelderix mode object. 1 when the floor was set (X0 = -1 then,
// and the game's function returns).
int arcade_stage_override(GuestContext* ctx);
// With the story task's script object: the trigger position and, in *out,
// the position the interpreter continues at; -1 for no jump.
int32_t arcade_program_entry(uint64_t script, uint32_t* out);
// Where the program of Kelderix floor `id` jumps, past its floor's name
// entry start: false when the floor's program is played as written.
bool arcade_entry_offsets(uint32_t id, uint32_t* target, uint32_t* trigger);
// At the mode lookup with the object it found: 1 when the function returns
// (X0 = -1, X8 = 3).
int mode_lookup_hook(GuestContext* ctx, uint64_t looked_up);
// The next state of the story flow for a story destination with a game
// record (20, or 21 with retry assist); 0: the game's own.
uint32_t story_task_next_state();
// X0 = the object whose flag word is cleared; 1 when the function returns.
int story_task_flag_hook(GuestContext* ctx);

} // namespace nx::dev
