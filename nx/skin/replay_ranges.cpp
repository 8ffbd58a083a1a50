#include "nx/skin/replay_ranges.h"

#include "nx/core/env_switch.h"
#include "nx/skin/known_uniforms.h"

#include <atomic>

namespace nx::nvn::replay {

namespace {
std::atomic<RangeCallObserver> observer{nullptr};
} // namespace

void set_range_call_observer(RangeCallObserver o) {
    observer.store(o, std::memory_order_release);
}

void observe_range_call(const char* call, const void* source, uint64_t length) {
    if (const RangeCallObserver o = observer.load(std::memory_order_acquire))
        o(call, source, length);
}

const void* substitute_known_uniforms_4160_1792(const void* source, uint64_t length,
                                                const ShaderRecord*) {
    observe_range_call("substitute_known_uniforms_4160_1792", source, length);
    return source;
}

const void* substitute_known_uniforms_192(const void* source, uint64_t length,
                                          const ShaderRecord* shader) {
    observe_range_call("substitute_known_uniforms_192", source, length);
    return substitute_known_uniforms_192_block(source, length, shader);
}

const void* substitute_known_uniforms_1280_960(const void* source, uint64_t length,
                                               const ShaderRecord* shader) {
    observe_range_call("substitute_known_uniforms_1280_960", source, length);
    return substitute_known_uniforms_1280_960_block(source, length, shader);
}

bool compute_separate_enabled() {
    static const bool on = nx::env::present("NX_COMPUTE_SEPARATE");
    return on;
}

} // namespace nx::nvn::replay
