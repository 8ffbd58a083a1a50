/*
 * Keeps the state of one run of the title sequence and lets a developer start take it over.
 * title_sequence_enter opens the run, developer_start_hold begins the start through the hooks, and
 * title_sequence_leave continues it and clears the run.
 */
#include "nx/options/title_sequence.h"

#include "nx/core/hook_census.h"
#include "nx/options/guest_words.h"
#include "nx/pace/pace.h"

#include <cstring>

namespace nx::options {
namespace {

DirectStartHooks g_start{};
const bool hooks_counted =
    nx::census::members("nx/options", "set_direct_start_hooks", "DirectStartHooks", g_start,
                        {"start_pending", "start_if_armed", "continue_direct_start"});

// The return request as this run of the title sequence read it at entry.
uint32_t g_run_return = 0;

} // namespace

TitleMenuState& title_menu_state() {
    static TitleMenuState s;
    return s;
}

void set_direct_start_hooks(const DirectStartHooks& hooks) {
    (void)hooks_counted;
    g_start = hooks;
}

void title_return_request_set() {
    title_menu_state().return_request = 1;
}

uint32_t title_sequence_active() {
    return title_menu_state().active;
}

// A non-zero answer is stored, so the hooks are not asked again in this run. A missing hook leaves
// the hold at 0.
uint32_t developer_start_hold(GuestContext* ctx) {
    TitleMenuState& s = title_menu_state();
    int32_t v = s.start_hold;
    if (v == 0 && s.active == 1 && g_start.start_pending && g_start.start_pending() != 0 &&
        g_start.start_if_armed) {
        v = g_start.start_if_armed(ctx);
        s.start_hold = v;
    }
    return static_cast<uint32_t>(v);
}

void title_sequence_enter(GuestContext*) {
    TitleMenuState& s = title_menu_state();
    s.active = 1;
    s.start_hold = 0;
    // The request moves into this run, so one set while it is under way is kept for the next.
    g_run_return = s.return_request;
    s.return_request = 0;
}

uint32_t title_sequence_skip_intro() {
    return g_run_return;
}

void title_opening_movie_busy(uint32_t on) {
    nx::pace::set_ui_busy(on);
}

// Gives 1 for -1 without a return request; any other selection, or a request, gives 0.
uint32_t title_attract_allowed(int16_t saved_selection) {
    return saved_selection == -1 && g_run_return == 0 ? 1 : 0;
}

uint32_t title_menu_loop_held(GuestContext* ctx) {
    return developer_start_hold(ctx) != 0 ? 1 : 0;
}

void title_sequence_leave(GuestContext* ctx) {
    TitleMenuState& s = title_menu_state();
    if (s.start_hold != 0 && g_start.continue_direct_start) {
        // The continuation works on a copy, so its register changes do not reach the caller. The
        // sequence still counts as active meanwhile.
        GuestContext copy;
        std::memcpy(&copy, ctx, sizeof copy);
        g_start.continue_direct_start(&copy);
    }
    s.active = 0;
    s.start_hold = 0;
    g_run_return = 0;
}

uint32_t options_step_developer_hold(GuestContext* ctx) {
    if (developer_start_hold(ctx) == 0) return 0;
    write<uint32_t>(ctx->x[21], 15);
    return 1;
}

void title_sequence_reset_for_testing() {
    title_menu_state() = {};
    g_run_return = 0;
}

} // namespace nx::options
