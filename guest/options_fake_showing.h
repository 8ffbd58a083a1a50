// The built-in sample's showing of the PC settings page: the fake game's
// options page (guest/options_fake_page.h) run over the program's own
// services, so that the page's hooks have the program as their caller until
// the game's translated menus exist.
#pragma once

#include <cstdint>

namespace nx::options::fake {

// One pass of the sample's loop, where the game's page task would run: X0 out
// 1 while the page wants the sample to keep presenting (it is open, or has
// just closed and the window is still to show what the close put back), else
// 0. Registered only where the fake game is linked.
inline constexpr uint64_t kSamplePcPage = 0x7000001C00;

} // namespace nx::options::fake
