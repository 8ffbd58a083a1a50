// The one integer multiplexer through which the PC option pages, the menu
// input and the frame pacing talk to the platform layer, and the pointer and
// naming queries beside it. Codes that only read published state are answered
// on the caller's thread; everything that edits controls or the display runs
// on the window thread (sent there synchronously), so those edits never race.
#pragma once

#include <cstdint>

namespace nx::plat {

// Any thread. Forwarded codes give 0 while there is no window. Every change
// of the settings (controls, devices, prompts, display) is forwarded, so that
// it cannot interleave with the window thread's own changes. Code 114 is the
// player-1 device layout (0 for keyboard and mouse), not a flag saying that
// the pointer owns the camera.
int64_t host_control(uint32_t code, int32_t argument);

// The window thread's side of the codes (the window procedure calls it for
// every forwarded code); 0 for codes it does not handle.
int64_t window_control(uint32_t code, int32_t argument);

// The player whose controls the option pages edit: 0 or 1.
int selected_player();

// Pointer and mouse queries, kinds 0..7: pointer x and y in the game's
// 1920 x 1080 picture (-1 outside), mouse moves, left clicks, pointer inside,
// wheel accumulator (120 a notch), right clicks, left button held. From the
// bench pad in background mode.
uint32_t input_query(uint32_t kind);       // 0 while the developer picker has the input
uint32_t input_query_raw(uint32_t kind);   // without that test
uint32_t input_query_wheel(uint32_t kind); // raw, kind 5 in whole notches

// A client point in the letterboxed game picture.
struct GamePoint {
    int32_t x = -1;
    int32_t y = -1;
    bool inside = false;
};
GamePoint map_to_game_space(int32_t client_x, int32_t client_y, int32_t client_width,
                            int32_t client_height);

// Names the controls page shows. Both texts stay valid until the next call of
// the same function on the same thread; a device name longer than 127 bytes
// is cut there, at a character boundary.
const char* device_choice_name(bool none_flag, int32_t index);
// The key name of the selected player's binding in `slot` (edited settings);
// a slot outside 0..26 names key 0.
const char* binding_key_name(int32_t slot);

} // namespace nx::plat
