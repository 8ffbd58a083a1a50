// Keys posted to the game window by the window tests, and code 45's report
// of the key the window last received.
#pragma once

#include "nx/options/services.h"

#include <windows.h>

#include <cstdint>

namespace nx::options::test {

// Until code 45 reports `key`, or `patience_ms` passed.
inline bool key_seen(int32_t key, int patience_ms = 30000) {
    for (int waited = 0; waited < patience_ms; waited += 10) {
        if (services().host_control(45, 0) == key) return true;
        Sleep(10);
    }
    return false;
}

// `key` pressed on the window until code 45 reports it. Other programs'
// windows come and go on the shared test display: one that takes the focus
// clears the key the window holds, as losing the focus must, so the window
// is raised and the key posted again every 2 s, for up to a minute.
inline bool press_until_seen(HWND window, int32_t key) {
    for (int attempt = 0; attempt < 30; ++attempt) {
        if (GetForegroundWindow() != window) SetForegroundWindow(window);
        PostMessageW(window, WM_KEYDOWN, static_cast<WPARAM>(key), 1);
        if (key_seen(key, 2000)) return true;
    }
    return false;
}

} // namespace nx::options::test
