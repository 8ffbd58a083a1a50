/*
 * Reads and changes the display options by numeric code. Frame cap, anti-aliasing and movie
 * interpolation take effect at once, while fullscreen and window height are first staged in one
 * packed word and applied together by code 38. apply_display then snapshots the window, changes it
 * and requests a new render height, and a deadline starts; codes 33, 34 and 35 poll, keep or undo
 * that change. The settings receive the new window state only when it is kept. The snapshot has no
 * lock and belongs to the window thread.
 */
#include "nx/plat/display_options.h"

#include "nx/core/hook_census.h"
#include "nx/plat/live_resolution_link.h"
#include "nx/plat/window.h"
#include "nx/plat/window_internal.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include <array>
#include <atomic>

namespace nx::plat {

namespace {

namespace st = nx::settings;

// The order is the order in which the page steps. ladder_index repeats these positions by hand, so
// a change to a table needs the same change there.
constexpr std::array<int32_t, 6> kFrameCaps{-1, 30, 60, 120, 240, 0};
constexpr std::array<int32_t, 5> kHeights{0, 720, 1080, 1440, 2160};
constexpr std::array<int32_t, 5> kSamples{0, 1, 2, 4, 8};
constexpr std::array<int32_t, 5> kMovieRates{0, 60, 120, 240, -1};

// One past the last index of kHeights, so the page can tell fullscreen from any window height.
constexpr int kFullscreenHeightIndex = 5;

std::atomic<SampleCountSource> g_sample_counts{nullptr};
const bool hook_counted = nx::census::hook("nx/plat", "set_sample_count_source", g_sample_counts);
std::atomic<uint64_t (*)()> g_tick_clock{nullptr};
// Bit 0 is fullscreen, bit 1 is set in any staged word and the height starts at bit 2, so 0 can
// mean that nothing is staged. Fullscreen at 1080 is 1 + 2 + 4320 = 4323; windowed at height 0 is
// 2.
std::atomic<uint32_t> g_staged{0};

// The window as it was when a change of it was applied; the window thread's.
struct DisplaySnapshot {
    // Unlike the other fields this holds the settings asked for, not the old ones:
    // revert_display(true) applies them when the change is kept.
    st::Settings settings;
    WINDOWPLACEMENT fullscreen_placement{};
    WINDOWPLACEMENT window_placement{};
    bool previous_fullscreen = false;
    int32_t previous_height = 0;
};

DisplaySnapshot& display_snapshot() {
    static DisplaySnapshot snapshot;
    return snapshot;
}

const int32_t* ladder_values(Ladder ladder) {
    switch (ladder) {
    case Ladder::kFrameCap:
        return kFrameCaps.data();
    case Ladder::kWindowHeight:
        return kHeights.data();
    case Ladder::kAntiAliasing:
        return kSamples.data();
    case Ladder::kMovieInterpolation:
        return kMovieRates.data();
    }
    return kHeights.data();
}

bool confirming() {
    return display_confirmation_deadline() != 0;
}

// The staged pair, or the window's own state when nothing is staged.
struct DisplayPair {
    bool fullscreen = false;
    int32_t height = 0;
};

DisplayPair staged_or_current() {
    const uint32_t word = g_staged.load();
    if (word != 0) return {(word & 1) != 0, static_cast<int32_t>(word >> 2)};
    const WindowState& s = window_state();
    return {s.fullscreen, s.window_height};
}

void restage(const DisplayPair& pair) {
    const WindowState& s = window_state();
    // Stepping back to what the window already shows unstages the pair, so code 38 reports nothing
    // left to apply.
    if (pair.fullscreen == s.fullscreen && pair.height == s.window_height) {
        g_staged.store(0);
        return;
    }
    g_staged.store((pair.fullscreen ? 1u : 0u) + 2u + static_cast<uint32_t>(pair.height) * 4u);
}

int64_t height_answer(const DisplayPair& pair) {
    return pair.fullscreen ? kFullscreenHeightIndex
                           : ladder_index(Ladder::kWindowHeight, pair.height);
}

HMONITOR window_monitor() {
    const HWND window = window_state().window.load();
    return window ? MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY) : nullptr;
}

void request_height_for_window(int32_t height, bool forced) {
    request_render_height(
        st::window_height_for_monitor(window_monitor(), window_state().fullscreen, height), forced);
}

// Codes 0, 3 and 4: one option changes, the window stays as it is.
template <typename Change> int64_t apply_option(Change change) {
    const WindowState& s = window_state();
    st::Settings copy;
    st::get_settings(copy);
    // Taking both values from the window makes apply_display see no window change, so the option
    // is applied directly and no confirmation starts.
    copy.Fullscreen = s.fullscreen;
    copy.WindowHeight = s.window_height;
    change(copy);
    return apply_display(copy);
}

void end_confirmation() {
    set_display_confirmation(0, false);
}

int64_t confirmation_tick() {
    const uint64_t deadline = display_confirmation_deadline();
    if (deadline == 0) return 0;
    const int status = render_height_status();
    // A render height that settled on the wrong value reverts at once, without waiting for the
    // deadline. Otherwise the answer is 2 when the height is in place and 1 while it is pending; 0
    // means no confirmation is running any more.
    if (status != 2 && display_tick_ms() < deadline) return status == 1 ? 2 : 1;
    revert_display(false);
    end_confirmation();
    return 0;
}

// After the options' settings snapshot was restored: the window follows the
// restored fullscreen flag and height.
void bring_window_in_line() {
    WindowState& s = window_state();
    st::Settings reverted;
    st::get_settings(reverted);
    // The mode comes first, because the client area is resized only in windowed mode and the next
    // test reads the flag again after the toggle.
    if (s.fullscreen != reverted.Fullscreen) toggle_fullscreen();
    if (!s.fullscreen && reverted.WindowHeight != s.window_height)
        resize_client_height(reverted.WindowHeight);
    s.window_height = reverted.WindowHeight;
    request_height_for_window(reverted.WindowHeight, false);
}

int64_t apply_staged() {
    // The exchange takes the word and clears it in one step, so the staged pair is used up even if
    // applying it fails.
    const uint32_t word = g_staged.exchange(0);
    if (word == 0) return 1;
    st::Settings copy;
    st::get_settings(copy);
    copy.Fullscreen = (word & 1) != 0;
    copy.WindowHeight = static_cast<int32_t>(word >> 2);
    const int result = apply_display(copy);
    // A window change is reported to the caller as a plain 1; the running deadline is what shows
    // that it still awaits confirmation.
    if (result == 2) {
        set_display_confirmation(display_tick_ms() + kConfirmationMs, true);
        return 1;
    }
    return result;
}

} // namespace

int ladder_size(Ladder ladder) {
    // The three other tables all have five entries, so kHeights answers for them; one of a
    // different length would need its own case here.
    return ladder == Ladder::kFrameCap ? static_cast<int>(kFrameCaps.size())
                                       : static_cast<int>(kHeights.size());
}

int32_t ladder_value(Ladder ladder, int index) {
    if (index < 0 || index >= ladder_size(ladder)) return 0;
    return ladder_values(ladder)[index];
}

// A value that is not on the ladder still gets a position to step from: a frame cap of 144 counts
// as 240, a height of 900 as 2160 and 3 samples as 8.
int ladder_index(Ladder ladder, int32_t value) {
    switch (ladder) {
    case Ladder::kFrameCap:
        switch (value) {
        case -1:
            return 0;
        case 30:
            return 1;
        case 60:
            return 2;
        case 120:
            return 3;
        case 0:
            return 5;
        default:
            return 4;
        }
    case Ladder::kWindowHeight:
        switch (value) {
        case 0:
            return 0;
        case 720:
            return 1;
        case 1080:
            return 2;
        case 1440:
            return 3;
        default:
            return 4;
        }
    case Ladder::kAntiAliasing:
        if (value <= 1) return value < 0 ? 0 : value;
        return value == 2 ? 2 : value == 4 ? 3 : 4;
    case Ladder::kMovieInterpolation:
        switch (value) {
        case 0:
            return 0;
        case 60:
            return 1;
        case 120:
            return 2;
        case -1:
            return 4;
        default:
            return 3;
        }
    }
    return 0;
}

int ladder_step(Ladder ladder, int index, int64_t steps) {
    // The guest's step may be any i32: wrap in 64 bits with a non-negative
    // remainder, so no step leaves the ladder.
    const int64_t size = ladder_size(ladder);
    int64_t next = (static_cast<int64_t>(index) + steps) % size;
    // From index 0 of the six frame caps, a step of -1 leaves a remainder of -1, which becomes 5.
    if (next < 0) next += size;
    return static_cast<int>(next);
}

int32_t step_window_height(int32_t height, int32_t direction, int32_t largest_fitting) {
    int index = ladder_index(Ladder::kWindowHeight, height);
    for (int move = 1; move <= 5; ++move) {
        index = ladder_step(Ladder::kWindowHeight, index, direction);
        const int32_t value = kHeights[static_cast<size_t>(index)];
        // Heights too large for the screen are skipped, while 0 is accepted whatever fits. From
        // 1080 upwards with room for 1200, 1440 and 2160 are passed over and 0 is returned. Five
        // equal steps on a ladder of five end where they began, so the fifth move stops the
        // search.
        if (move == 5 || value == 0 || value <= largest_fitting) return value;
    }
    return height;
}

int32_t step_anti_aliasing(int32_t samples, int32_t direction, uint32_t mask) {
    int index = ladder_index(Ladder::kAntiAliasing, samples);
    for (int move = 1; move <= 5; ++move) {
        index = ladder_step(Ladder::kAntiAliasing, index, direction);
        const int32_t value = kSamples[static_cast<size_t>(index)];
        // Each sample count is its own bit in the mask: a mask of 5 allows 4 but not 2, so
        // stepping up from 1 gives 4. Below 2 the mask is not consulted, so a mask of 0 leaves
        // only 0 and 1 to step to.
        if (move == 5 || value < 2 || (static_cast<uint32_t>(value) & mask) != 0) return value;
    }
    return samples;
}

void set_sample_count_source(SampleCountSource source) {
    g_sample_counts.store(source);
}

uint32_t msaa_sample_counts() {
    const SampleCountSource source = g_sample_counts.load();
    // Without a source the mask is 0, which rules out multisampling in step_anti_aliasing.
    return source ? source() : 0;
}

uint64_t display_tick_ms() {
    const auto clock = g_tick_clock.load();
    return clock ? clock() : GetTickCount64();
}

void set_tick_clock_for_testing(uint64_t (*now_ms)()) {
    g_tick_clock.store(now_ms);
}

uint32_t staged_display_word() {
    return g_staged.load();
}

bool answer_display_query(uint32_t code, int64_t& result) {
    const uint32_t word = g_staged.load();
    st::Settings s;
    switch (code) {
    case 0:
        st::get_settings(s);
        result = ladder_index(Ladder::kFrameCap, s.Fps);
        return true;
    case 1:
        if (word != 0) {
            result = word & 1;
            return true;
        }
        // During a confirmation the window already shows the new state while the settings still
        // hold the old one, so the settings cannot answer; false tells the caller that result was
        // not set.
        if (confirming()) return false;
        st::get_settings(s);
        result = s.Fullscreen ? 1 : 0;
        return true;
    case 2:
        if (word != 0) {
            result = height_answer({(word & 1) != 0, static_cast<int32_t>(word >> 2)});
            return true;
        }
        if (confirming()) return false;
        st::get_settings(s);
        result = height_answer({s.Fullscreen, s.WindowHeight});
        return true;
    case 3:
        st::get_settings(s);
        result = ladder_index(Ladder::kAntiAliasing, s.AntiAliasing);
        return true;
    case 4:
        st::get_settings(s);
        result = ladder_index(Ladder::kMovieInterpolation, s.MovieInterpolation);
        return true;
    case 33:
        if (confirming()) return false;
        result = 0;
        return true;
    case 38:
        result = word != 0 ? 1 : 0;
        return true;
    default:
        return false;
    }
}

// For codes 0 to 4 and 38 an argument of 0 only reads the current value, and another value steps
// or applies it. An unknown code clears `handled`, which sets its 0 apart from a real answer of 0.
int64_t display_window_control(uint32_t code, int32_t argument, bool& handled) {
    handled = true;
    int64_t query = 0;
    switch (code) {
    case 0:
        // answer_display_query does not refuse codes 0, 3 and 4, so its return value can be
        // dropped here.
        if (argument == 0) return answer_display_query(code, query), query;
        return apply_option([&](st::Settings& s) {
            s.Fps = ladder_value(
                Ladder::kFrameCap,
                ladder_step(Ladder::kFrameCap, ladder_index(Ladder::kFrameCap, s.Fps), argument));
        });
    case 1: {
        DisplayPair pair = staged_or_current();
        if (argument == 0) return pair.fullscreen ? 1 : 0;
        // The sign of the argument does not matter, since there are only two states.
        pair.fullscreen = !pair.fullscreen;
        restage(pair);
        return 1;
    }
    case 2: {
        DisplayPair pair = staged_or_current();
        if (argument == 0) return height_answer(pair);
        // A staged fullscreen counts as well: the height can be stepped again once the pair is
        // back to windowed.
        if (pair.fullscreen) return 0;
        pair.height = step_window_height(pair.height, argument, max_client_height());
        restage(pair);
        return 1;
    }
    case 3:
        if (argument == 0) return answer_display_query(code, query), query;
        return apply_option([&](st::Settings& s) {
            s.AntiAliasing = step_anti_aliasing(s.AntiAliasing, argument, msaa_sample_counts());
        });
    case 4:
        if (argument == 0) return answer_display_query(code, query), query;
        return apply_option([&](st::Settings& s) {
            s.MovieInterpolation = ladder_value(
                Ladder::kMovieInterpolation,
                ladder_step(Ladder::kMovieInterpolation,
                            ladder_index(Ladder::kMovieInterpolation, s.MovieInterpolation),
                            argument));
        });
    case 33:
        return argument == 0 ? confirmation_tick() : 0;
    case 34: {
        if (!confirming()) return 0;
        // The render height can move between the caller's status read and
        // this keep; then the change is reverted, and the answer must not
        // read as a keep to a caller that saves on it.
        const bool keepable = render_height_status() == 1;
        const int result = revert_display(keepable);
        end_confirmation();
        // 1 means kept, 0 that the settings were refused and the window put back, and 2 that the
        // render height no longer matched and the change was undone.
        return keepable ? result : 2;
    }
    case 35:
        if (!confirming()) return 0;
        revert_display(false);
        end_confirmation();
        return 1;
    case 38:
        if (argument == 0) return g_staged.load() != 0 ? 1 : 0;
        return apply_staged();
    case 39:
        g_staged.store(0);
        return 1;
    case 41:
        st::take_snapshot();
        return 1;
    case 42:
        return st::keep_snapshot() ? 1 : 0;
    case 43:
        // This is the settings snapshot taken by code 41, not the window snapshot that
        // revert_display restores.
        if (st::revert_to_snapshot()) bring_window_in_line();
        return 1;
    default:
        handled = false;
        return 0;
    }
}

// Returns 1 when the settings were applied with no window change, 0 on failure, and 2 when the
// window was changed and the settings wait for revert_display(true).
int apply_display(const st::Settings& c) {
    WindowState& s = window_state();
    if (c.Fullscreen == s.fullscreen && c.WindowHeight == s.window_height)
        return st::apply_settings(c, false) ? 1 : 0;

    const HWND window = s.window.load();
    DisplaySnapshot& snapshot = display_snapshot();
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    if (!window || !GetWindowPlacement(window, &placement)) return 0;
    // The snapshot must be complete before the window is touched, because the failure path below
    // already restores from it.
    snapshot.settings = c;
    snapshot.fullscreen_placement = s.saved_placement;
    snapshot.window_placement = placement;
    snapshot.previous_fullscreen = s.fullscreen;
    snapshot.previous_height = s.window_height;

    if (c.Fullscreen != s.fullscreen) toggle_fullscreen();
    if (!s.fullscreen && !resize_client_height(c.WindowHeight)) {
        revert_display(false);
        return 0;
    }
    s.window_height = c.WindowHeight;
    request_height_for_window(c.WindowHeight, true);
    return 2;
}

int render_height_status() {
    const WindowState& s = window_state();
    // The latest request has not been completed yet, so the current height says nothing about it.
    if (live_resolution_completed_generation() < static_cast<uint64_t>(s.outstanding_generation))
        return 0;
    return live_resolution_current_height() == static_cast<uint32_t>(s.requested_render_height) ? 1
                                                                                                : 2;
}

int revert_display(bool keep) {
    const DisplaySnapshot& snapshot = display_snapshot();
    // If the settings refuse the change, a keep falls through to the undo below and returns 0,
    // while a requested revert returns 1.
    if (keep && st::apply_settings(snapshot.settings, false)) return 1;
    WindowState& s = window_state();
    if (s.fullscreen != snapshot.previous_fullscreen) toggle_fullscreen();
    // Written after the toggle, so that the snapshot's value is the one that stays.
    s.saved_placement = snapshot.fullscreen_placement;
    const HWND window = s.window.load();
    if (window && !s.fullscreen) SetWindowPlacement(window, &snapshot.window_placement);
    s.window_height = snapshot.previous_height;
    request_height_for_window(snapshot.previous_height, false);
    return keep ? 0 : 1;
}

} // namespace nx::plat
