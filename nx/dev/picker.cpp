/*
 * Sorts the game window's messages between two pickers and the game, and keeps the state that
 * decides whether the game gets its input. picker_window_hook tries F8 first, then an open
 * overlay, then the picker window's keys; the first to take a message ends the search. What the
 * overlay is to receive gathers in one shared Routing object, from which take_overlay_keys and
 * next_overlay_char empty it. Closing a picker sets a deadline that input_suppressed honours after
 * the picker is gone. Opening the overlay clears the gathered input, so nothing meant for an
 * earlier opening reaches the next.
 */
#include "nx/dev/picker.h"

#include "nx/core/env_switch.h"
#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/picker_window.h"
#include "nx/plat/window_switches.h"
#include "nx/settings/settings.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace nx::dev {
namespace {

struct Routing {
    std::atomic<bool> overlay_open{false};
    std::atomic<uint32_t> serial{0};
    std::atomic<uint32_t> pending_keys{0};
    std::atomic<uint32_t> previous_edges{0};
    // In dev_now_ms time; 0 means no suppression is running.
    std::atomic<uint64_t> deadline{0};
    std::mutex chars_mutex;
    std::deque<uint32_t> chars; // under chars_mutex
    // Touched only on the game window's thread.
    bool toggle_down = false;
    // Scan code of the remembered press, compared with a later character's to recognise the echo.
    uint32_t toggle_scan = 0;
};

Routing& routing() {
    static Routing state;
    return state;
}

bool real_devmenu() {
    return settings::dev_menu_enabled();
}

bool real_headless() {
    // Stricter than the window's own reading (any value hides it): a run
    // that merely hides its window does not get the picker window's keys.
    static const bool on = env::on_when_exactly_one("NX_HEADLESS");
    return on;
}

constexpr PickerSurroundings kRealSurroundings{&real_devmenu, &plat::background_mode,
                                               &real_headless};
// Holds the pointer it is given, not a copy, so a test's struct must stay alive until another is
// set.
std::atomic<const PickerSurroundings*> surroundings{&kRealSurroundings};

uint32_t scan_code(LPARAM lparam) {
    // The scan code is bits 16 to 23: an lParam of 0x00290001 gives 0x29.
    return static_cast<uint32_t>(lparam >> 16) & 0xFF;
}

uint32_t overlay_key_bit(WPARAM key) {
    switch (key) {
    case VK_UP:
        return kOverlayUp;
    case VK_DOWN:
        return kOverlayDown;
    case VK_LEFT:
        return kOverlayLeft;
    case VK_RIGHT:
        return kOverlayRight;
    case VK_RETURN:
        return kOverlayEnter;
    case VK_ESCAPE:
        return kOverlayEscape;
    case VK_PRIOR:
        return kOverlayPageUp;
    case VK_NEXT:
        return kOverlayPageDown;
    case VK_TAB:
        // Shift has to be read while the key message is being handled, since by the time the
        // overlay takes its keys it may have been released.
        return GetKeyState(VK_SHIFT) < 0 ? kOverlayShiftTab : kOverlayTab;
    default:
        return 0;
    }
}

// Moving keys repeat while held; the others act once per press.
constexpr uint32_t kRepeatingKeys =
    kOverlayUp | kOverlayDown | kOverlayLeft | kOverlayRight | kOverlayPageUp | kOverlayPageDown;

bool overlay_takes(UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CHAR:
        // Backspace (8) and printable ASCII are queued. Other characters, such as the 13 of Enter,
        // are dropped yet still kept from the game, and with a full queue the new character is
        // lost, not an old one.
        if (wparam == 8 || (wparam >= 32 && wparam <= 126)) {
            Routing& r = routing();
            std::lock_guard lock(r.chars_mutex);
            if (r.chars.size() < kOverlayCharQueueLimit)
                r.chars.push_back(static_cast<uint32_t>(wparam));
        }
        return true;
    case WM_KEYUP:
        return true;
    case WM_KEYDOWN: {
        const uint32_t bit = overlay_key_bit(wparam);
        // A held Enter sets its bit once, a held Down at each repeat. Presses between two reads of
        // the keys merge into one bit.
        if (bit && ((bit & kRepeatingKeys) || first_press(lparam)))
            routing().pending_keys.fetch_or(bit);
        return true;
    }
    default:
        return false;
    }
}

bool picker_window_key(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (plain_key_message(message)) {
    case WM_KEYDOWN:
        if (wparam != kPickerToggleKey) {
            clear_toggle_key();
            return false;
        }
        if (first_press(lparam)) {
            note_toggle_key_press(lparam);
            create_picker_window(window);
        }
        return true;
    case WM_KEYUP:
        if (wparam != kPickerToggleKey) return false;
        clear_toggle_key();
        return true;
    case WM_CHAR:
        if (wparam != '~' && wparam != '`') return false;
        // The echo test must come first: create_picker_window closes an open picker, so the '~'
        // typed by the opening press would otherwise shut it again.
        if (take_toggle_key_echo(lparam)) return true;
        if (wparam != '~') return false;
        if (first_press(lparam)) create_picker_window(window);
        return true;
    case WM_DESTROY:
        destroy_picker_window();
        // Not consumed, because the game window must still handle its own destruction.
        return false;
    default:
        return false;
    }
}

} // namespace

void set_picker_surroundings_for_test(const PickerSurroundings* s) {
    surroundings.store(s ? s : &kRealSurroundings);
}

bool picker_devmenu_enabled() {
    const auto devmenu = surroundings.load()->devmenu;
    return (devmenu ? devmenu : kRealSurroundings.devmenu)();
}

bool picker_window_keys_enabled() {
    const PickerSurroundings* s = surroundings.load();
    const auto background = s->background ? s->background : kRealSurroundings.background;
    const auto headless = s->headless ? s->headless : kRealSurroundings.headless;
    return background() && headless() && picker_devmenu_enabled();
}

bool picker_window_hook(HWND window, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    bool consumed = false;
    if (message == WM_CREATE) {
        if (dev_menu_mode()) open_overlay();
    } else if ((message == WM_KEYDOWN || message == WM_KEYUP) && wparam == VK_F8 &&
               picker_devmenu_enabled()) {
        // Repeats and the release change nothing but are consumed below, so the game sees no part
        // of the F8 press.
        if (message == WM_KEYDOWN && first_press(lparam)) {
            if (overlay_open())
                close_overlay();
            else
                open_overlay();
        }
        consumed = true;
    }
    if (!consumed && message != WM_CREATE) {
        if (overlay_open()) consumed = overlay_takes(message, wparam, lparam);
        if (!consumed && picker_window_keys_enabled())
            consumed = picker_window_key(window, message, wparam, lparam);
    }
    if (consumed && result) *result = 0;
    return consumed;
}

bool input_suppressed() {
    Routing& r = routing();
    if (r.overlay_open.load() || picker_window_open()) return true;
    uint64_t deadline = r.deadline.load();
    if (deadline == 0) return false;
    // With a closing at 1000 the deadline is 1180: a call at 1179 still suppresses, one at 1180
    // clears the deadline and lets input through.
    if (dev_now_ms() < deadline) return true;
    // A closing that set a new deadline meanwhile keeps it.
    r.deadline.compare_exchange_strong(deadline, 0);
    return false;
}

uint32_t overlay_direction_edges(uint32_t bits) {
    Routing& r = routing();
    // With 1 held before and 5 now, 5 & ~1 gives 4, the new press; the same 5 again gives 0. The
    // held bits are stored even while the overlay is closed, so a button already down when it
    // opens does not act in it.
    const uint32_t pressed = bits & ~r.previous_edges.exchange(bits);
    if (pressed && r.overlay_open.load()) r.pending_keys.fetch_or(pressed);
    return pressed;
}

bool overlay_open() {
    return routing().overlay_open.load();
}

uint32_t overlay_open_serial() {
    return routing().serial.load();
}

void open_overlay() {
    if (!picker_devmenu_enabled()) {
        set_dev_menu_mode(false);
        return;
    }
    Routing& r = routing();
    std::lock_guard lock(r.chars_mutex);
    r.chars.clear();
    r.pending_keys.store(0);
    r.serial.fetch_add(1);
    // Set last, so a reader that sees the overlay open also sees the new serial and the cleared
    // keys.
    r.overlay_open.store(true);
}

void close_overlay() {
    // The exchange lets one caller through per opening; closing a closed overlay neither extends
    // the suppression nor touches developer-menu mode.
    if (!routing().overlay_open.exchange(false)) return;
    suppress_input_after_close();
    set_dev_menu_mode(false);
}

uint32_t take_overlay_keys() {
    return routing().pending_keys.exchange(0);
}

uint32_t next_overlay_char() {
    Routing& r = routing();
    std::lock_guard lock(r.chars_mutex);
    // 0 can mean "none" because the queue holds nothing but 8 and 32 to 126.
    if (r.chars.empty()) return 0;
    const uint32_t c = r.chars.front();
    r.chars.pop_front();
    return c;
}

void suppress_input_after_close() {
    routing().deadline.store(dev_now_ms() + kSuppressAfterCloseMs);
}

void note_toggle_key_press(LPARAM lparam) {
    routing().toggle_down = true;
    routing().toggle_scan = scan_code(lparam);
}

void clear_toggle_key() {
    routing().toggle_down = false;
}

bool take_toggle_key_echo(LPARAM lparam) {
    Routing& r = routing();
    if (!r.toggle_down || r.toggle_scan != scan_code(lparam)) return false;
    r.toggle_down = false;
    return true;
}

} // namespace nx::dev
