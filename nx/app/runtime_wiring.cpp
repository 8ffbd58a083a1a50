// The runtime's lower folders meet the higher ones here: the core, the
// services and the platform layer each declare hooks for what lies above
// them, and this unit, linked whole into the program, sets them once before
// the program starts (the renderer's own hooks are set beside it, in
// renderer_wiring.cpp).
#include "nx/nvn/entry/device_queries.h"
#include "nx/plat/window.h"

namespace nx {
namespace {

// The game window is the guest display layer's native window: the display
// entries start it through this hook on their first call.
void* start_game_window() {
    return plat::window_start();
}

const bool wired = [] {
    nvn::set_display_window_start(&start_game_window);
    return true;
}();

} // namespace
} // namespace nx
