// Environment switches of the input feeder, read when the feeder starts.
#pragma once

#include <optional>
#include <string>

namespace nx::hle {

// VORELIN_TEST_CONFIRM present: confirm is pressed on and off during boot.
bool test_confirm_switch();
// VORELIN_TEST_PAD: the scripted input of player 1; nullopt when unset.
std::optional<std::string> test_pad_switch();

} // namespace nx::hle
