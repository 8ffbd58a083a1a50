#include "nx/nvn/vulkan/switches.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"

namespace nx::nvn {

// switch NX_GPU [default]: The GPU to use: "discrete", "integrated", an index or a part of its
// name; one that matches none is logged and the default is used.
std::optional<std::string> gpu_switch() {
    static const std::optional<std::string> value = [] {
        std::optional<std::string> v = env::value("NX_GPU");
        if (v && v->empty()) v.reset();
        return v;
    }();
    return value;
}

// switch NX_DESCRIPTOR_BUFFER [off]: 1...: descriptor buffers are used where the device offers
// them.
bool descriptor_buffer_requested() {
    static const bool on = env::on_when_leading_one("NX_DESCRIPTOR_BUFFER");
    return on;
}

// switch NX_RING_CACHED [on]: Set to anything not beginning with 1: the upload buffer does not ask
// for host-cached memory.
bool ring_cached_requested() {
    static const bool on = [] {
        const std::optional<std::string> v = env::value("NX_RING_CACHED");
        return !v || (!v->empty() && (*v)[0] == '1');
    }();
    return on;
}

// switch NX_REPLAY_THREAD [off]: 1...: recorded work replays on the replay thread; otherwise inline
// on the submitting thread.
bool replay_thread_requested() {
    static const bool on = env::on_when_leading_one("NX_REPLAY_THREAD");
    return on;
}

// switch NX_RENDER_PASS_OBJECTS [off]: 1...: passes begin with cached render-pass and framebuffer
// objects instead of dynamic rendering (said once).
bool render_pass_objects_mode() {
    static const bool on = [] {
        const bool v = nx::env::on_when_leading_one("NX_RENDER_PASS_OBJECTS");
        if (v)
            render_log("nvn/vk: render pass and framebuffer objects instead of dynamic rendering "
                       "(NX_RENDER_PASS_OBJECTS)");
        return v;
    }();
    return on;
}

} // namespace nx::nvn
