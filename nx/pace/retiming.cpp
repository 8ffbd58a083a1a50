/*
 * Adjusts camera and menu steps of the guest to the real frame time, mostly by turning a per-frame
 * share at 30 frames a second into the share for the current frame. Most camera functions take and
 * return float bits and hand an input back unchanged when a menu, the pointer or a locked camera
 * rules, or when a value is unusable. The host answers pointer questions through one installed
 * callback. Separate from the scaling are a sequence counter, a per-thread camera event record and
 * gates that skip work between ticks.
 */
#include "nx/pace/retiming.h"

#include "nx/core/dispatch.h"
#include "nx/core/hook_census.h"
#include "nx/pace/fused_multiply_add.h"
#include "nx/pace/gates.h"
#include "nx/pace/thread_state.h"
#include "nx/settings/settings.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace nx::pace {

namespace {

constexpr uint32_t kPointerCapture = 46; // argument 1: capture wanted
constexpr uint32_t kPointerCamera = 114; // argument 0: non-zero while the pointer owns it
constexpr float kNominalStep = 0.033333335f;
constexpr uint32_t kMenuState = 0x34c;    // byte; 3 while the list and dialogs take input
constexpr uint32_t kMenuSubState = 0x34d; // byte
constexpr uint32_t kMenuMoving[] = {856, 860};

std::atomic<HostControl> platform_control{nullptr};
const bool hook_counted = nx::census::hook("nx/pace", "set_camera_host_control", platform_control);
std::atomic<uint64_t> sequence{1};
std::atomic<uint32_t> sequence_overflow{0};
uint8_t camera_scope = 0;

// Without an installed callback every question is answered 0, so the pointer does not own the
// camera. The acquire load pairs with the release store in set_camera_host_control.
int64_t ask_platform(uint32_t code, int32_t argument) {
    const HostControl c = platform_control.load(std::memory_order_acquire);
    return c ? c(code, argument) : 0;
}

// Asking has an effect: each call also tells the host that capture is wanted, before it reads who
// owns the camera.
bool pointer_owns_camera() {
    ask_platform(kPointerCapture, 1);
    return ask_platform(kPointerCamera, 0) != 0;
}

// A menu or the pointer has the camera: the game's own value stands.
bool camera_taken() {
    // The menu test comes first, so no capture is requested while a modal menu is up.
    return settings::ui_modal_active() || pointer_owns_camera();
}

float as_float(uint32_t bits) {
    return std::bit_cast<float>(bits);
}
uint32_t as_bits(float value) {
    return std::bit_cast<uint32_t>(value);
}
bool finite(float value) {
    // Infinity and NaN have all exponent bits set, so without the sign their bits are at least
    // 0x7f800000.
    return (as_bits(value) & 0x7fffffffu) < 0x7f800000u;
}
bool positive_finite(float value) {
    return finite(value) && value > 0.0f;
}
float guest_float(uint64_t address) {
    float value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}
template <typename T> T guest_word(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}
// Bit 5 of the camera object's byte +16: the camera is driven by the game itself.
bool camera_locked(uint64_t camera) {
    return (guest_word<uint8_t>(camera + 16) & 0x20) != 0;
}
bool usable_time(uint32_t bits) {
    return usable_frame_time_bits(bits);
}

} // namespace

uint32_t scale_by_frame_time(uint32_t x) {
    if (!gate_open() || !finite_nonzero_bits(x)) return x;
    // The inline scaling, on the magnitude: it keeps |x| when it cannot scale.
    return (x & 0x80000000u) | frame_scaled_step(x & 0x7fffffffu);
}

uint32_t scale_by_frame_time_b(uint32_t x) {
    return scale_by_frame_time(x);
}

uint32_t pointer_camera_free() {
    if (settings::ui_modal_active()) return 0;
    return pointer_owns_camera() ? 0 : 1;
}

// The pad's signed words start at +40, so index 1 reads +44. A word of 127 or more keeps `a`
// whole, -64 gives about half of it, and the sign is dropped.
uint32_t scale_by_stick_deflection(uint32_t a, uint32_t index) {
    if (camera_taken()) return a;
    const uint64_t pad = guest_word<uint64_t>(kPadState);
    if (pad == 0) return a;
    const int32_t s = guest_word<int32_t>(pad + 4 * (uint64_t{index} + 10));
    const float deflection = std::min(std::fabs(static_cast<float>(s)) / 127.0f, 1.0f);
    return as_bits(as_float(a) * deflection);
}

// Returns a target, not the new value: a blend from z by the share k then lands on w. With z 0, x
// 10, k 0.5, b 40 and t 1/30, the speed is 60, within the bound of 150, so w is 2 and the result
// is 4, half of which is 2.
uint32_t frame_scaled_approach(uint32_t z_bits, uint32_t x_bits, float k, float b) {
    if (camera_taken()) return x_bits;
    const float z = as_float(z_bits), x = as_float(x_bits);
    const uint32_t t_bits = game_frame_time_bits();
    if (!finite(z) || !finite(x) || !(k > 0.0f) || !usable_time(t_bits)) return z_bits;
    const float t = as_float(t_bits);
    float kr = k;
    if (gate_open() && k < 1.0f && t > 0.0f) kr = -std::expm1f(std::log1pf(-k) / (t * 30.0f));
    // A NaN limit means none: the reach is |x| alone, and both comparisons of w with b below are
    // false.
    const float reach = std::isnan(b) ? std::fabs(x) : std::min(std::fabs(x), b);
    const float s = reach * std::clamp(kr, 0.0f, 1.0f) * 30.0f;
    float v = 6.0f * x;
    if (!std::isnan(s)) v = std::clamp(v, -s, s);
    float w = fused_multiply_add(v, t, z);
    if (w > b) w = b;
    if (w < -b) w = -b;
    return as_bits(z + (w - z) / k);
}

uint32_t frame_scaled_approach_limited(uint32_t z, uint32_t x, float k) {
    return frame_scaled_approach(z, x, k, 40.0f);
}

uint32_t frame_scaled_lerp(uint32_t z_bits, uint32_t a_bits, float k) {
    if (!gate_open() || !(k > 0.0f && k < 1.0f)) return a_bits;
    const uint32_t t_bits = game_frame_time_bits();
    float kr = k;
    if (usable_time(t_bits)) kr = -std::expm1f((as_float(t_bits) * 30.0f) * std::log1pf(-k));
    const float z = as_float(z_bits), a = as_float(a_bits);
    return as_bits(fused_multiply_add(a - z, kr / k, z));
}

uint32_t frame_scaled_axis_step(uint64_t camera, uint32_t z_bits, int32_t input, uint32_t fallback,
                                uint32_t limit_mode, float c) {
    // The two refusals differ: a locked or taken camera gets the fallback, while unusable numbers
    // further down leave z where it is.
    if (camera_locked(camera) || camera_taken()) return fallback;
    float lo, hi;
    if (limit_mode != 0) {
        lo = -c;
        hi = guest_float(kAxisLimitBase) - c + guest_float(kAxisLimitExtra);
    } else {
        lo = -guest_float(kAxisLowerLimit);
        hi = guest_float(kAxisUpperLimit);
    }
    const float z = as_float(z_bits);
    const float rate = guest_float(kAxisRate);
    const uint32_t t_bits = game_frame_time_bits();
    if (!finite(z) || !usable_time(t_bits) || !finite(lo) || !finite(hi) || lo > hi ||
        !positive_finite(rate))
        return z_bits;
    // Without input a value inside the limits keeps its exact bits. One outside goes on with a
    // share of 0 and is brought to the nearer limit by the final clamp.
    if (input == 0 && lo <= z && z <= hi) return z_bits;
    const float o = std::clamp(static_cast<float>(input) / 100.0f, -1.0f, 1.0f);
    // The share of the remaining distance is -m. With rate 0.1, full input and t 1/30 it is 1 -
    // exp(-0.1), about 0.095, so the axis slows as it nears its limit.
    const float m = std::expm1f(as_float(t_bits) * (std::min(rate, 1.0f) * std::fabs(o) * -30.0f));
    float d = o >= 0.0f ? hi - z : z - lo;
    // A value already past the limit it is heading for has no distance left, rather than a
    // negative one that would reverse the input.
    d = std::max(d, 0.0f);
    if (o < 0.0f) d = -d;
    return as_bits(std::clamp(fused_multiply_add(-m, d, z), lo, hi));
}

uint32_t frame_scaled_decay_rate(uint64_t camera, uint32_t r_bits, float d) {
    // Asks only who owns the camera, without the capture request that camera_taken makes.
    if (!gate_open() || ask_platform(kPointerCamera, 0) != 0 || camera_locked(camera))
        return r_bits;
    const float r = as_float(r_bits);
    // p is the share lost per 1/30 s, and the result is a rate whose product with d gives the
    // share for this frame. With d 0.5, r 0.5 and t 1/60, p is 0.25, the new share 1 - sqrt(0.75)
    // = 0.134 and the rate 0.268.
    const float p = d * r;
    const uint32_t t_bits = game_frame_time_bits();
    if (!finite(r) || !positive_finite(d) || !positive_finite(p) || !(p < 1.0f) ||
        !usable_time(t_bits))
        return r_bits;
    const float frames = 30.0f * as_float(t_bits);
    // Exactly one nominal frame returns the original bits, free of rounding from the logarithm and
    // back.
    if (frames == 1.0f) return r_bits;
    return as_bits(-std::expm1f(frames * std::log1pf(-p)) / d);
}

// Compares 60 bytes as raw words: zeros of different sign differ, and NaNs with the same bits are
// equal.
uint32_t camera_record_equal(const void* first, const void* second) {
    const auto* a = static_cast<const uint8_t*>(first);
    const auto* b = static_cast<const uint8_t*>(second);
    for (int i = 0; i < 5; ++i)
        if (guest_word<uint64_t>(reinterpret_cast<uint64_t>(a + 8 * i)) !=
            guest_word<uint64_t>(reinterpret_cast<uint64_t>(b + 8 * i)))
            return 0;
    for (int i = 0; i < 5; ++i)
        if (guest_word<uint32_t>(reinterpret_cast<uint64_t>(a + 40 + 4 * i)) !=
            guest_word<uint32_t>(reinterpret_cast<uint64_t>(b + 40 + 4 * i)))
            return 0;
    return 1;
}

uint64_t next_sequence_number() {
    uint64_t old = sequence.load(std::memory_order_relaxed);
    for (;;) {
        // The counter stops at its largest value instead of wrapping to numbers already given out.
        // From then on each call returns that same value and the flag stays set.
        if (old == ~uint64_t{0}) {
            sequence_overflow.store(1, std::memory_order_relaxed);
            return old;
        }
        // A failed exchange reloads `old`, so the limit is tested again before the next try. Each
        // number below the limit goes to one caller.
        if (sequence.compare_exchange_weak(old, old + 1, std::memory_order_relaxed)) return old;
    }
}

uint64_t sequence_counter() {
    return sequence.load(std::memory_order_relaxed);
}

bool sequence_overflowed() {
    return sequence_overflow.load(std::memory_order_relaxed) != 0;
}

void set_sequence_counter_for_testing(uint64_t value, bool overflowed) {
    sequence.store(value);
    sequence_overflow.store(overflowed ? 1 : 0);
}

// Callers write the flag through this reference. It is a plain byte, so access from several
// threads needs ordering from elsewhere.
uint8_t& camera_scope_flag() {
    return camera_scope;
}

// Only a scope of exactly 1 can hold a step; outside it the step is due whatever the tick.
uint32_t camera_step_due() {
    return camera_scope == 1 && gate_open() && tick_due() == 0 ? 0 : 1;
}

// Stores just the pointer, so the record must live until it is exchanged out. Putting the returned
// one back allows nesting.
CameraEventRecord* exchange_camera_event_record(CameraEventRecord* record) {
    PaceThreadState& state = pace_thread_state();
    CameraEventRecord* previous = state.camera_event;
    state.camera_event = record;
    return previous;
}

void note_camera_event(uint64_t camera, uint32_t code, uint32_t flag, uint64_t caller) {
    CameraEventRecord* record = pace_thread_state().camera_event;
    if (!record || !record->active || flag != 0 || caller != kCameraEventCaller || camera == 0 ||
        camera != record->camera)
        return;
    if (!((code >= 1 && code <= 14) || (code >= 20 && code <= 23))) return;
    // The camera must still be in one exact state, with 4.0f as bits at +108 and the words at +140
    // and +144 unchanged since they were saved. Otherwise the event is not noted.
    if (guest_word<uint32_t>(camera + 100) != 7 ||
        guest_word<uint32_t>(camera + 108) != 0x40800000 ||
        guest_word<uint32_t>(camera + 112) != 0 || guest_word<uint32_t>(camera + 132) != 0 ||
        guest_word<uint32_t>(camera + 136) != 0 ||
        guest_word<uint32_t>(camera + 140) != record->saved_words[0] ||
        guest_word<uint32_t>(camera + 144) != record->saved_words[1])
        return;
    record->event_noted = 1;
    record->event_code = code;
}

namespace {

// n frames (n may be fractional) of velocity += e, position += velocity.
void integrate_part(float n, float e, float& v, float& x) {
    if (!(n > 0.0f)) return;
    // v is updated first and the position formula relies on that. From rest with e 1 and n 3, v
    // becomes 3 and x becomes 9 - 3 = 6, the same as the frames 1 + 2 + 3.
    v = fused_multiply_add(e, n, v);
    x = fused_multiply_add(e * n * (1.0f - n), 0.5f, fused_multiply_add(n, v, x));
}

} // namespace

// Spends u of the c frames at +d and the rest at -d. With a 4, b 2 and c 2, h is 3 and u is 1;
// with d 1 from rest, v goes to 1 and back to 0, and x ends at 1.
float* integrate_split_step(float a, float b, float c, float d, float* v, float* x) {
    const float h = std::floor(a * 0.5f) + 1.0f;
    const float u = std::min(c, std::max(b - (a - h), 0.0f));
    const float rest = c - u;
    integrate_part(u, d, *v, *x);
    integrate_part(rest, -d, *v, *x);
    return x;
}

// Gives the first value of 0.5 + n * a that reaches b. With a 0.25 and b 1.1, n is 3 and the
// result 1.25.
float next_half_step_time(float a, float b) {
    if (a >= 0.5f) return a + 0.5f;
    // Rounds a to a multiple of 2^-24; if that leaves zero, the return below avoids dividing by
    // it.
    const float q = std::rint(a * 16777216.0f) * 5.9604645e-8f;
    if (q == 0.0f) return 0.5f;
    const double dq = q;
    return a +
           static_cast<float>(dq * (std::ceil((static_cast<double>(b) - 0.5) / dq) - 1.0) + 0.5);
}

void menu_tick_gate(GuestContext* ctx, uint64_t menu, uint32_t flag) {
    const uint8_t state = guest_word<uint8_t>(menu + kMenuState);
    const uint8_t sub_state = guest_word<uint8_t>(menu + kMenuSubState);
    const bool moving = guest_word<uint32_t>(menu + kMenuMoving[0]) != 0 ||
                        guest_word<uint32_t>(menu + kMenuMoving[1]) != 0;
    // Between ticks the guest function is skipped and v0 and v1 are zero. A moving menu called
    // with flag 0 is the exception and still runs it.
    if (state == 3 && sub_state <= 4 && gate_open() && tick_due() == 0 && !(flag == 0 && moving)) {
        ctx->v[0] = {};
        ctx->v[1] = {};
        return;
    }
    call_original_guest_function(ctx, kOffsetDraw);
}

// The release store makes whatever the caller set up beforehand visible to the thread that loads
// the callback.
void set_camera_host_control(HostControl control) {
    platform_control.store(control, std::memory_order_release);
}

} // namespace nx::pace
