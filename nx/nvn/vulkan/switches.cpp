#include "nx/nvn/vulkan/switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

std::optional<std::string> gpu_switch() {
    static const std::optional<std::string> value = [] {
        std::optional<std::string> v = env::value("NX_GPU");
        if (v && v->empty()) v.reset();
        return v;
    }();
    return value;
}

bool descriptor_buffer_requested() {
    static const bool on = env::on_when_leading_one("NX_DESCRIPTOR_BUFFER");
    return on;
}

bool ring_cached_requested() {
    static const bool on = [] {
        const std::optional<std::string> v = env::value("NX_RING_CACHED");
        return !v || (!v->empty() && (*v)[0] == '1');
    }();
    return on;
}

bool replay_thread_requested() {
    static const bool on = env::on_when_leading_one("NX_REPLAY_THREAD");
    return on;
}

} // namespace nx::nvn
