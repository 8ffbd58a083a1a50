// The logos, the opening movie's skip and the press-any-button screen of
// the title sequence.
#include "nx/core/dispatch.h"
#include "nx/options/guest_call.h"
#include "nx/options/pad.h"
#include "nx/options/services.h"
#include "nx/options/title_ease.h"
#include "nx/options/title_sequence.h"
#include "nx/settings/settings.h"

#include <cmath>
#include <cstring>

namespace nx::options {
namespace {

// One run of the press-any-button screen: the ease flag the next entry
// takes, and the ease of the run under way.
int g_pending_ease = 0;
LayoutEaseState g_ease{};
uint64_t g_press_menu = 0;

inline constexpr uint64_t kTitleScreenAfterEase = 0x7000292b90;

bool held(GuestContext* ctx) {
    return developer_start_hold(ctx) != 0;
}

} // namespace

uint32_t title_logo_count_step() {
    const GateInputs g = gate_inputs();
    return g.high_rate == 0 ? 1 : g.tick;
}

uint32_t title_logo_fade_gate() {
    const GateInputs g = gate_inputs();
    return g.high_rate == 0 || g.tick != 0 ? 1 : 0;
}

uint32_t title_skip_word(GuestContext* ctx, uint32_t pressed) {
    return held(ctx) ? pressed | kTitleSkipButtons : pressed;
}

void send_title_capture_request() {
    // The pointer stays free wherever a player may be on keyboard and mouse.
    services().host_control(46, nx::settings::keyboard_device_selected() ? 0 : 1);
}

uint64_t title_press_any_button(const GuestContext& ctx, int ease) {
    GuestContext copy;
    std::memcpy(&copy, &ctx, sizeof copy);
    g_pending_ease = ease;
    copy.pc = kTitlePressAnyButton;
    dispatch(&copy);
    g_pending_ease = 0;
    return copy.x[0];
}

uint32_t title_press_entry(GuestContext* ctx) {
    const int ease = g_pending_ease;
    g_pending_ease = 0;
    send_title_capture_request();
    g_ease = {};
    g_press_menu = ctx->x[0];
    if (ease == 1) ease_title_layout_back(*ctx, g_press_menu, g_ease, 1);
    return static_cast<uint32_t>(g_ease.started);
}

uint32_t title_press_eased() {
    return static_cast<uint32_t>(g_ease.started);
}

uint32_t title_press_after_build(GuestContext* ctx) {
    if (g_ease.started != 1) return 0;
    ease_title_layout_back(*ctx, g_press_menu, g_ease, 0);
    call_guest(*ctx, kTitleScreenAfterEase, {g_press_menu, 8, 2, 0xffffffff}, {0.0f, 0.0f});
    return 1;
}

int64_t title_press_ticks(float v0, float v1) {
    // std::llround rounds halves away from zero, as the game does; a count
    // past any wait's length stays a very long wait.
    const float n = (v1 + v0) * 30.0f;
    if (std::isnan(n) || n <= 0.0f) return 0;
    return n >= 1e18f ? static_cast<int64_t>(1e18) : std::llround(n);
}

uint32_t title_press_wait(GuestContext* ctx, float v0, float v1) {
    const int64_t n = title_press_ticks(v0, v1);
    if (n <= 0) return 0;
    int64_t count = 0;
    for (;;) {
        const PadRecord* pad = pad_record();
        if (pad != nullptr && (pad->pressed & 0xffff) != 0) return 1;
        if (held(ctx)) return 1;
        call_guest(*ctx, kWaitNextFrame, {});
        count += gate_inputs().tick != 0 ? 1 : 0;
        if (count >= n) return 0;
    }
}

} // namespace nx::options
