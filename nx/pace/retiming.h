// Re-timing helpers of the game's camera and motion code. Some of its
// per-frame computations (exponential smoothing, rate-limited approaches,
// sub-frame integration, sequence numbers) can neither be held to ticks nor
// scaled by one factor; the patches woven into those functions call these
// with the game's own per-frame inputs. Each answers either the game's 30 Hz
// value or the value the game would have reached after the frame time that
// actually elapsed. Floats travel as their bit patterns where the game's
// registers hand them over so, and are tested on their bits.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::pace {

// The game's values the camera helpers read, by guest address.
inline constexpr uint64_t kPadState = 0x7000cc9070;          // pointer to the pad words
inline constexpr uint64_t kAxisLimitBase = 0x7000719678;     // G1 of the limited axis
inline constexpr uint64_t kAxisLimitExtra = 0x700071a2cc;    // G2 of the limited axis
inline constexpr uint64_t kAxisLowerLimit = 0x70007195f8;    // negated: lo
inline constexpr uint64_t kAxisUpperLimit = 0x700071961c;    // hi
inline constexpr uint64_t kAxisRate = 0x7000719c50;          // K
inline constexpr uint64_t kCameraEventCaller = 0x70000d857c; // the one call a note is for
inline constexpr uint64_t kOffsetDraw = 0x70002f38a0;        // the game's random offset

// x scaled from a 30 Hz frame to the frame time, its sign kept; x itself
// while the gate is closed or when nothing usable comes of it. The two names
// are bound to two of the game's functions.
uint32_t scale_by_frame_time(uint32_t x);
uint32_t scale_by_frame_time_b(uint32_t x);

// 1 when neither a menu nor the pointer owns the camera. Asks the platform
// for the pointer capture on the way.
uint32_t pointer_camera_free();

// a scaled by the deflection of pad word `index` (a stick axis, -127..127).
uint32_t scale_by_stick_deflection(uint32_t a, uint32_t index);

// The game steps z towards w by z + (result - z) x k once a frame; the
// result makes that step land on w, the rate-limited approach of z towards
// the input x re-timed to the frame time and kept within [-b, b].
uint32_t frame_scaled_approach(uint32_t z, uint32_t x, float k, float b);
uint32_t frame_scaled_approach_limited(uint32_t z, uint32_t x, float k); // b = 40

// The game's lerp a = z + (target - z) x k re-timed: the value a factor k
// per 30 Hz frame reaches after the frame time.
uint32_t frame_scaled_lerp(uint32_t z, uint32_t a, float k);

// One frame of a camera axis moving towards its upper or lower limit at the
// stick input (-100..100): an exponential approach over the frame time.
uint32_t frame_scaled_axis_step(uint64_t camera, uint32_t z, int32_t input, uint32_t fallback,
                                uint32_t limit_mode, float c);

// The per-frame decay rate r (of a quantity scaled by d) re-timed.
uint32_t frame_scaled_decay_rate(uint64_t camera, uint32_t r, float d);

// Bitwise equality of two camera records of five 64-bit then five 32-bit words.
uint32_t camera_record_equal(const void* first, const void* second);

// The process-wide sequence: 1, 2, ... taken by compare-and-swap from any
// thread; it stops at its largest value and raises the overflow flag.
uint64_t next_sequence_number();
// What the patched camera code reads in place of a take.
uint64_t sequence_counter();
bool sequence_overflowed();
void set_sequence_counter_for_testing(uint64_t value, bool overflowed);

// The byte the camera's outer step sets to 1 for the length of its body; the
// camera functions inside it ask `camera_step_due` whether to advance.
uint8_t& camera_scope_flag();
uint32_t camera_step_due();

// What the camera's outer function publishes on its thread around the one
// call whose events it wants to see.
struct CameraEventRecord {
    uint32_t active;
    uint32_t event_noted;    // set by a note that matched
    uint64_t camera;         // the camera object the events are for
    uint32_t saved_words[2]; // the camera's words +140 and +144 when published
    uint32_t event_code;     // the code of the note
    uint32_t reserved;
};
// Publishes `record` (null removes it) on the calling thread; answers the one before.
CameraEventRecord* exchange_camera_event_record(CameraEventRecord* record);
void note_camera_event(uint64_t camera, uint32_t code, uint32_t flag, uint64_t caller);

// Velocity and position integrated over c 30 Hz frames (c fractional), the
// acceleration d flipping to -d where the game's step count reaches its
// boundary b; answers x.
float* integrate_split_step(float a, float b, float c, float d, float* v, float* x);
// The step time that follows a in the half-step schedule of that integrator.
float next_half_step_time(float a, float b);

// The checkpoint menu's draw of its random offset after its first guest call:
// on an in-between frame while it takes input, offset 0 (V0 and V1 cleared)
// in place of the call, unless `flag` is 0 and the menu still moves.
void menu_tick_gate(GuestContext* ctx, uint64_t menu, uint32_t flag);

// The platform's control codes that the pointer-camera test and the decay
// rate ask (46: pointer capture, 114: the pointer's hold on the camera). Set
// once by the program's wiring to the platform's own; while empty every code
// answers 0, so nothing owns the camera.
using HostControl = int64_t (*)(uint32_t code, int32_t argument);
void set_camera_host_control(HostControl control);

} // namespace nx::pace
