// Puts the controller families in the input poll's device-source slots before
// the program starts, so the window and the first poll find them. Linked
// whole, like every unit that registers from a static object.
#include "nx/plat/controller_sources.h"

namespace {

const bool controllers_installed = (nx::plat::install_controller_sources(), true);

} // namespace
