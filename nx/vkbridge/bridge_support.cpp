// What the generated bridges share: the surfaces the guest holds in place of
// the host's, and the line of a command called before its slot was filled.
// The swapchains' translation is the swapchain unit's.
#include "nx/nvn/entry/render_log.h"
#include "nx/vkbridge/bridge_form.h"
#include "nx/vkbridge/surfaces.h"

namespace nx::vkbridge {

uint64_t translate_surface(uint64_t guest) {
    // A surface the guest made through the host's own surface commands is
    // the host's handle already.
    if (!made_up_handle(guest)) return guest;
    return host_surface_or_null(guest);
}

void report_unresolved(const char* name) {
    nx::nvn::render_log("vk: %s called before the host resolved it", name);
}

} // namespace nx::vkbridge
