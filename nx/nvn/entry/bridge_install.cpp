// The graphics bridge's registering unit: puts it in front of the dispatcher's
// module tables before the program starts. Linked whole, like every unit that
// registers from a static object.
#include "nx/core/dispatch.h"
#include "nx/nvn/entry/graphics_bridge.h"

namespace {

const bool bridge_installed =
    (nx::set_graphics_dispatch(&nx::nvn::graphics_dispatch_first_call), true);

} // namespace
