#include "nx/plat/device_source.h"

#include <atomic>

namespace nx::plat {

namespace {

std::atomic<DeviceSource*> g_sources[kDeviceSlotCount];

} // namespace

void set_device_source(DeviceSlot slot, DeviceSource* source) {
    const int index = static_cast<int>(slot);
    if (index < 0 || index >= kDeviceSlotCount) return;
    g_sources[index].store(source, std::memory_order_release);
}

DeviceSource* device_source(DeviceSlot slot) {
    const int index = static_cast<int>(slot);
    if (index < 0 || index >= kDeviceSlotCount) return nullptr;
    return g_sources[index].load(std::memory_order_acquire);
}

} // namespace nx::plat
