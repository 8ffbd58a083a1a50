// Environment switches of the present path. Each is read once, on first use,
// unless it says otherwise.
#pragma once

#include <optional>
#include <string>

namespace nx::nvn {

// VORELIN_PRESENT_THREAD: on unless its value begins with '0'.
bool present_thread_requested();
// VORELIN_PRESENT_THREAD_HINT begins with '1': the present thread is boosted.
bool present_thread_hint();
// NX_FIFO set to anything (even 0): FIFO presents.
bool fifo_forced();
// NX_PRESENT_PASS begins with '1': every present goes through the pass.
bool present_pass_forced();
// NX_PRESENT_TEST ("WxH:degrees"), read at every call: the headless target.
std::optional<std::string> present_test_switch();

} // namespace nx::nvn
