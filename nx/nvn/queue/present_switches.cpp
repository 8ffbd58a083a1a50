#include "nx/nvn/queue/present_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

// switch VORELIN_PRESENT_THREAD [on]: 0...: presents are made inline instead of on the "nvn
// present" thread.
bool present_thread_requested() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PRESENT_THREAD");
    return on;
}

// switch VORELIN_PRESENT_THREAD_HINT [off]: 1...: the present thread gets the render threads'
// priority boost.
bool present_thread_hint() {
    static const bool on = nx::env::first_character("VORELIN_PRESENT_THREAD_HINT") == '1';
    return on;
}

// switch NX_FIFO [off]: Present (even "0"): the swapchain presents FIFO instead of MAILBOX.
bool fifo_forced() {
    static const bool on = nx::env::present("NX_FIFO");
    return on;
}

// switch NX_PRESENT_PASS [off]: 1...: every present goes through the present pass instead of a
// blit.
bool present_pass_forced() {
    static const bool on = nx::env::first_character("NX_PRESENT_PASS") == '1';
    return on;
}

// switch NX_PRESENT_TEST [off]: "WxH:degrees": headless presents draw into a test target of that
// size, turned by that angle. Read at every present.
std::optional<std::string> present_test_switch() {
    return nx::env::value("NX_PRESENT_TEST");
}

} // namespace nx::nvn
