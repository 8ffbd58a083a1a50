/*
 * Keeps one atomic pointer per controller family, through which the input code finds the installed
 * source; an empty slot or an invalid slot number reads as null.
 */
#include "nx/plat/device_source.h"
#include "nx/core/hook_census.h"

#include <atomic>

namespace nx::plat {

namespace {

std::atomic<DeviceSource*> g_sources[kDeviceSlotCount];
const bool hooks_counted = [] {
    // A new slot stops the build here until it gets its own census line below.
    static_assert(kDeviceSlotCount == 3, "every slot counted");
    namespace c = nx::census;
    c::member("nx/plat", "set_device_source", "DeviceSlot", "kDualSense", g_sources[0]);
    c::member("nx/plat", "set_device_source", "DeviceSlot", "kGamingInput", g_sources[1]);
    return c::member("nx/plat", "set_device_source", "DeviceSlot", "kXInput", g_sources[2]);
}();

} // namespace

void set_device_source(DeviceSlot slot, DeviceSource* source) {
    const int index = static_cast<int>(slot);
    if (index < 0 || index >= kDeviceSlotCount) return;
    // Pairs with the acquire load in device_source, so a thread that sees the pointer also sees
    // the source fully constructed.
    g_sources[index].store(source, std::memory_order_release);
}

DeviceSource* device_source(DeviceSlot slot) {
    const int index = static_cast<int>(slot);
    if (index < 0 || index >= kDeviceSlotCount) return nullptr;
    return g_sources[index].load(std::memory_order_acquire);
}

} // namespace nx::plat
