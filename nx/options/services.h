// What the menu patches ask of the rest of the runtime, in one table: pointer
// queries, host controls, names, the two-player flag, the quit request and the
// tick clock. The program runs on the real functions; table tests put a
// script in their place, so one test steers everything a patch can observe.
#pragma once

#include <cstdint>

namespace nx::options {

struct Services {
    uint32_t (*input_query)(uint32_t kind);
    int64_t (*host_control)(uint32_t code, int32_t argument);
    const char* (*device_choice_name)(bool none_flag, int32_t index);
    const char* (*binding_key_name)(int32_t action);
    uint32_t (*two_players_connected)();
    void (*request_quit)();
    // The clock of deadlines shown to the player: the window's own, so that
    // one injected clock steers a countdown and the window's limit alike.
    uint64_t (*tick_ms)();
};

// The table the patches use: the real functions unless a test set its own.
const Services& services();
const Services& real_services();
// Null puts the real functions back.
void set_services_for_testing(const Services* table);

// What the 30 Hz gates of the menus read, afresh at every call.
struct GateInputs {
    int high_rate; // presentation above 30 Hz
    uint32_t tick; // a game tick is due in this frame
    bool paused;   // the game's pause flag
};
GateInputs gate_inputs();
// Null puts the real readers back.
void set_gate_inputs_for_testing(GateInputs (*source)());

// True when a gated step must be skipped in this frame: presentation runs
// fast, the game is not paused and no tick is due.
bool gated_step_held();

// Pointer capture: off while a menu has the pointer, on when it closes.
inline void request_capture(bool on) {
    services().host_control(46, on ? 1 : 0);
}

} // namespace nx::options
