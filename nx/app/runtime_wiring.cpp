// Makes the game window the guest display layer's native window: the display
// entries start it through this hook on their first call.
#include "nx/nvn/entry/device_queries.h"
#include "nx/plat/window.h"

namespace {

void* start_game_window() {
    return nx::plat::window_start();
}

const bool display_window_set = (nx::nvn::set_display_window_start(&start_game_window), true);

} // namespace
