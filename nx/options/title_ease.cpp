/*
 * Eases one layout value down to 0 along a smoothstep curve, one step per game frame. The first
 * call finds the element and records it with its present value in the caller's state; the loop
 * then turns elapsed time into a value, sets it and waits. Because progress lives in that state, a
 * later call can continue an ease that stopped early.
 */
#include "nx/options/title_ease.h"

#include "nx/options/guest_call.h"
#include "nx/options/guest_words.h"
#include "nx/options/slot_text.h"

#include <cmath>

namespace nx::options {
namespace {

// The element's value setter, used for the start value and every step.
void set_value(const GuestContext& ctx, uint64_t element, float value) {
    call_guest(ctx, kSetElementValue, {element, 0}, {value});
}

// Writes the state only after the last check, so a failed start is tried again at the next call.
bool start(const GuestContext& ctx, uint64_t menu, LayoutEaseState& state) {
    const uint64_t app = call_guest(ctx, kApplicationObject, {}).x0;
    if (app == 0) return false;
    const uint64_t handle =
        call_guest(ctx, kFindLayoutElement, {read<uint64_t>(app + 0x58), kTitleLayoutElement}).x0;
    if (handle == 0) return false;
    const uint64_t element = call_guest_virtual(ctx, handle, 0x30, {}).x0;
    if (element == 0) return false;
    call_guest(ctx, kLayoutPrepare, {element + 0x660, 1, 0}, {1.0f, 0.0f, 1.0f, 0.0f});
    call_guest(ctx, kLayoutAttach, {element, element + 0x660, 0});
    const uint64_t value_object =
        call_guest(ctx, kLayoutValueObject, {read<uint64_t>(element + 0x468)}).x0;
    const float v = call_guest(ctx, kReadLayoutValue, {value_object, 0}).v0;
    // Written so that a NaN fails too.
    if (!(v > 0.0f && v < kEaseMaxStart)) return false;
    // Overwrites what was just read, so v must be taken before this.
    call_guest(ctx, kWriteLayoutValue, {value_object, 0}, {0.0f});
    call_guest(ctx, kLayoutSettle, {element + 0x7a0});
    set_value(ctx, element, v);
    call_guest(ctx, kTitleScreenSetUp, {menu, 8, kTitleScreenSetUpArgument});
    call_guest(ctx, kPlayInterfaceSound, {kEaseSound, 1});
    state.target = element;
    state.start_value = v;
    state.started = 1;
    return true;
}

float progress(float elapsed) {
    return elapsed < kEaseSeconds ? elapsed / kEaseSeconds : 1.0f;
}

} // namespace

float eased_layout_value(float elapsed, float start_value) {
    const float t = progress(elapsed);
    // 2t is exact, so 3 - 2t rounds once, as a fused multiply-add would.
    const float rest = 1.0f - (t * t) * (3.0f - 2.0f * t);
    // From 10 at 0.35 s, t is 0.5 and rest is 1 - 0.25 * 2 = 0.5, giving 5.
    return rest * start_value;
}

void ease_title_layout_back(const GuestContext& caller, uint64_t menu, LayoutEaseState& state,
                            int stop_early) {
    GuestContext ctx = caller;
    if (state.started == 0 && !start(ctx, menu, state)) return;
    for (;;) {
        const float t = progress(state.elapsed);
        const float value = eased_layout_value(state.elapsed, state.start_value);
        set_value(ctx, state.target, value);
        // Leaves before elapsed advances, so a later call first sets this same value again.
        if (stop_early == 1 && value <= kEaseEarlyStop) return;
        call_guest(ctx, kWaitNextFrame, {});
        if (t >= 1.0f) return;
        const float d = call_guest(ctx, kGameFrameTime, {}).v0;
        // A frame time that is zero, negative, NaN or at least 0.1 s counts as 1/60 s, so a stall
        // cannot skip the ease.
        state.elapsed += d > 0.0f && d < 0.1f ? d : kEaseFallbackStep;
    }
}

} // namespace nx::options
