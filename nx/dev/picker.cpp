#include "nx/dev/picker.h"

#include "nx/dev/direct_start.h"

#include <atomic>

namespace nx::dev {
namespace {

constexpr ULONGLONG kSuppressAfterCloseMs = 180;
constexpr WPARAM kToggleKey = VK_F8;

struct Overlay {
    std::atomic<bool> open{false};
    std::atomic<bool> ever_closed{false};
    std::atomic<ULONGLONG> closed_at{0};
    std::atomic<uint32_t> held{0};
    std::atomic<uint32_t> navigation{0};
};

Overlay& overlay() {
    static Overlay state;
    return state;
}

void toggle_overlay() {
    Overlay& o = overlay();
    if (o.open.load()) {
        o.closed_at.store(GetTickCount64());
        o.ever_closed.store(true);
        o.open.store(false);
    } else {
        o.navigation.store(0);
        o.open.store(true);
    }
}

bool navigation_key(WPARAM key) {
    switch (key) {
    case VK_TAB:
    case VK_RETURN:
    case VK_ESCAPE:
    case VK_PRIOR:
    case VK_NEXT:
    case VK_LEFT:
    case VK_UP:
    case VK_RIGHT:
    case VK_DOWN:
        return true;
    default:
        return false;
    }
}

} // namespace

bool input_suppressed() {
    Overlay& o = overlay();
    if (o.open.load()) return true;
    return o.ever_closed.load() && GetTickCount64() - o.closed_at.load() < kSuppressAfterCloseMs;
}

uint32_t overlay_direction_edges(uint32_t mask) {
    Overlay& o = overlay();
    uint32_t before = o.held.exchange(mask);
    uint32_t pressed = mask & ~before;
    if (pressed && o.open.load()) o.navigation.fetch_or(pressed);
    return pressed;
}

bool picker_dialog_filter(const MSG*) {
    return false; // no picker window exists in this build
}

bool picker_window_hook(HWND, UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
    bool consumed = false;
    if ((message == WM_KEYDOWN || message == WM_KEYUP) && wparam == kToggleKey && dev_menu_mode()) {
        // A held key repeats its key-down; only the first press toggles.
        bool repeat = (lparam & (LPARAM{1} << 30)) != 0;
        if (message == WM_KEYDOWN && !repeat) toggle_overlay();
        consumed = true;
    } else if (overlay_open()) {
        consumed = message == WM_CHAR || (message == WM_KEYDOWN && navigation_key(wparam));
    }
    if (consumed && result) *result = 0;
    return consumed;
}

bool overlay_open() {
    return overlay().open.load();
}

uint32_t take_overlay_navigation() {
    return overlay().navigation.exchange(0);
}

} // namespace nx::dev
