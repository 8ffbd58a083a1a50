#include "nx/hle/hid_switches.h"

#include "nx/core/env_switch.h"

namespace nx::hle {

// switch VORELIN_TEST_CONFIRM [off]: Present: player 1's confirm is pressed for the first 350 ms of
// every second from 4.5 s to 45 s until the boot logo has run; also turns on the boot trace.
bool test_confirm_switch() {
    return env::present("VORELIN_TEST_CONFIRM");
}

// switch VORELIN_TEST_PAD [off]: A script for player 1: up to 32 "start:buttons:duration" entries
// (decimal ms, hexadecimal button bits, decimal ms) separated by commas; anything else prints
// "Invalid VORELIN_TEST_PAD input".
std::optional<std::string> test_pad_switch() {
    return env::value("VORELIN_TEST_PAD");
}

} // namespace nx::hle
