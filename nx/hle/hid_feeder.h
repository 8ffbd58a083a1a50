// The input feeder: every 16 ms it polls the two host player pads and writes
// them into the controller rings of the hid shared memory. For tests it can
// also play a scripted button sequence on player 1 (VORELIN_TEST_PAD) and
// press confirm during boot (VORELIN_TEST_CONFIRM).
#pragma once

#include <cstdint>

namespace nx::hle {

// The host pads, as the platform layer's poll gives them: both players'
// buttons, their four axes and the two connection flags. The platform layer
// sets it; without it player 1 is connected with nothing pressed and player 2
// is not connected.
using PadPoll = void (*)(uint64_t buttons[2], int32_t axes[2][4], uint32_t connected[2]);
void set_pad_poll(PadPoll poll);

struct PadScriptEntry {
    uint64_t start_ms;
    uint64_t buttons;
    uint64_t duration_ms;
};

inline constexpr uint32_t kMaxPadScriptEntries = 32;
inline constexpr uint32_t kMaxPadScriptText = 1023;

struct PadScript {
    uint32_t count = 0;
    PadScriptEntry entries[kMaxPadScriptEntries] = {};
};

// "start:buttons:duration" entries (decimal ms, hexadecimal bits, decimal ms)
// separated by commas, a trailing comma allowed. False for anything else:
// another shape, a number that does not fit 64 bits, a 33rd entry, or more
// than 1,023 characters.
bool parse_pad_script(const char* text, PadScript& script);

struct FeederState {
    uint64_t sample = 1;
    uint64_t index = 0;
    bool confirm_assist = false;
    bool scripted = false;
    PadScript script;
};

// The state a feeder starts with: the switches read, an invalid script
// reported with "Invalid VORELIN_TEST_PAD input".
FeederState make_feeder_state();

// One pass at t milliseconds after the feeder started.
void feed_input_pass(void* shared_memory, FeederState& state, uint64_t t_ms);

} // namespace nx::hle

namespace nx {

// The feeder thread's routine; `player1_entry` is player 1's entry in the
// first mapping. Feeds until the program's end stops it, before the static
// destructors run, then sleeps until the process ends.
unsigned long __stdcall hid_feeder_thread(void* player1_entry);

} // namespace nx
