/*
 * Makes a thread's zero-filled graphics block when it has none and stores it in the host thread
 * state for reuse.
 */
#include "nx/nvn/entry/graphics_thread_state.h"

#include "nx/nvn/entry/graphics_memory.h"

namespace nx::nvn {

GraphicsThreadState* make_graphics_thread_state() {
    HostThreadState& host = host_thread_state();
    if (!host.graphics)
        host.graphics =
            static_cast<GraphicsThreadState*>(graphics_allocate(sizeof(GraphicsThreadState)));
    return host.graphics;
}

} // namespace nx::nvn
