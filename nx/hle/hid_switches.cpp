#include "nx/hle/hid_switches.h"

#include "nx/core/env_switch.h"

namespace nx::hle {

bool test_confirm_switch() {
    return env::present("VORELIN_TEST_CONFIRM");
}

std::optional<std::string> test_pad_switch() {
    return env::value("VORELIN_TEST_PAD");
}

} // namespace nx::hle
