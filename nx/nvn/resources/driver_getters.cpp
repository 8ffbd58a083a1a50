#include "nx/nvn/resources/driver_getters.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

std::atomic<DriverGetterCall> texture_view_call{nullptr};
std::atomic<DriverGetterCall> state_call{nullptr};
std::atomic<DriverScratch> scratch_call{nullptr};

uint64_t call(const std::atomic<DriverGetterCall>& getter, CPU& cpu, uint32_t kind,
              std::initializer_list<uint64_t> arguments) {
    const DriverGetterCall f = getter.load(std::memory_order_acquire);
    uint64_t result = 0;
    if (!f || !f(cpu, kind, arguments.begin(), arguments.size(), &result)) return 0;
    return result;
}

} // namespace

void set_driver_getters(const DriverGetters& getters) {
    texture_view_call.store(getters.texture_view, std::memory_order_release);
    state_call.store(getters.state, std::memory_order_release);
    scratch_call.store(getters.scratch, std::memory_order_release);
}

uint64_t call_texture_view_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments) {
    return call(texture_view_call, cpu, kind, arguments);
}

uint64_t call_state_object_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments) {
    return call(state_call, cpu, kind, arguments);
}

uint8_t* driver_scratch(CPU& cpu, size_t size, uint8_t* fallback) {
    const DriverScratch f = scratch_call.load(std::memory_order_acquire);
    auto* page = f ? static_cast<uint8_t*>(f(cpu, size)) : fallback;
    std::memset(page, 0, size);
    return page;
}

} // namespace nx::nvn
