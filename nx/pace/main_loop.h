// The host's side of the game's main loop. The loop is the game's own code;
// once per pass, before the game's frame update, it hands the host its
// messages (so that a live-resolution request can ride on the resize message),
// its frame time (the game-tick clock) and asks it which input mode to report
// to the platform. All of it runs on the main loop's thread, once per pass.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::pace {

// The game's main loop and what it calls around the host (main module).
inline constexpr uint64_t kMainLoop = 0x700030ded0;
inline constexpr uint64_t kFrameObjectPointer = 0x7000cced98;
inline constexpr uint64_t kTicksPerSecondConstant = 0x700071acd8; // float

// The game's functions a resize message runs, at the game's addresses unless
// a caller that is not the game (the built-in sample) names its own.
struct MainLoopFunctions {
    uint64_t model_request = 0x70002fd590; // X0 = 1, then X0 = 2
    uint64_t model_queue = 0x70002fd640;
    uint64_t mode_query = 0x70005c8ad0; // X0 out: passed on to the rebuild
    uint64_t rebuild = 0x70003046d0;    // the render-target rebuild
};

// The game's variables the message handling writes: the message code the
// poll filled (32-bit), the count of resize messages (32-bit) and the exit
// byte. Zero: not written.
struct MainLoopVariables {
    uint64_t message = 0;
    uint64_t resize_count = 0;
    uint64_t exit_byte = 0;
};

inline constexpr uint32_t kMessageExit = 4;
inline constexpr uint32_t kMessageResize = 16; // the game's own: always rebuilds
inline constexpr uint32_t kMessageLiveResolution = 30;

// After the message poll. A pass that popped a message never claims; a
// message-free pass claims a waiting live-resolution request and handles it
// as message 30. Answers the code handled (0 for a message-free pass without
// a claim); `rebuilt` tells whether the rebuild ran.
uint32_t main_loop_messages(GuestContext* ctx, bool popped, const MainLoopVariables& variables,
                            bool* rebuilt = nullptr,
                            const MainLoopFunctions& functions = MainLoopFunctions{});

// The frame time the game's way from two system ticks, stored at the frame
// object's +8 when there is one, fed to the game-tick clock. Answers its
// float bits, which the loop keeps in V0.
uint32_t main_loop_frame_time(uint64_t now_tick, uint64_t previous_tick);

// Input modes: 1 the game's own input, 2 the host's shared input (a PC page,
// a menu that owns the pointer).
uint32_t main_loop_input_mode();
// The mode, reported to the platform with control code 111; answers it.
uint32_t report_main_loop_input_mode();

// What the loop asks above this folder: whether a PC settings page is active
// (the options pages) and the platform's control codes. Set once by the
// program's wiring; while empty no page is active and nothing is reported.
struct MainLoopHooks {
    uint32_t (*pc_page_active)() = nullptr;
    int64_t (*host_control)(uint32_t code, int32_t argument) = nullptr;
};
void set_main_loop_hooks(const MainLoopHooks& hooks);

} // namespace nx::pace
