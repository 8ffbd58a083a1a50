#include "nx/nvn/queue/present_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool present_thread_requested() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PRESENT_THREAD");
    return on;
}

bool present_thread_hint() {
    static const bool on = nx::env::first_character("VORELIN_PRESENT_THREAD_HINT") == '1';
    return on;
}

bool fifo_forced() {
    static const bool on = nx::env::present("NX_FIFO");
    return on;
}

bool present_pass_forced() {
    static const bool on = nx::env::first_character("NX_PRESENT_PASS") == '1';
    return on;
}

std::optional<std::string> present_test_switch() {
    return nx::env::value("NX_PRESENT_TEST");
}

} // namespace nx::nvn
