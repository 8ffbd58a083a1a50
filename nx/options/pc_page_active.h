// Whether one of the PC settings pages is up: while it is, the host's input
// takes the pad and the keys, and the game's main loop reports that mode.
#pragma once

#include <cstdint>

namespace nx::options {

// Non-zero while a PC settings page object is active; the main loop asks
// once per pass.
uint32_t pc_page_active();

} // namespace nx::options
