/*
 * Turns the page state's registered page address into a 0-or-1 flag.
 */
#include "nx/options/pc_page_active.h"

#include "nx/options/pc_page_state.h"

namespace nx::options {

uint32_t pc_page_active() {
    return pc_page_state().active_page != 0 ? 1 : 0;
}

} // namespace nx::options
