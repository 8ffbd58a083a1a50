#include "nx/nvn/vulkan/function_table.h"

#include "nx/core/hook_census.h"

#include <atomic>
#include <cstring>

namespace nx::nvn {
namespace {
std::atomic<VulkanSlotRefill> slot_refill{nullptr};
const bool hook_counted = nx::census::hook("nx/nvn/vulkan", "set_vulkan_slot_refill", slot_refill);
} // namespace

void set_vulkan_slot_refill(VulkanSlotRefill refill) {
    slot_refill.store(refill, std::memory_order_release);
}

void resolve_vulkan_functions(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance) {
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable) {
        const PFN_vkVoidFunction address = get_proc(instance, entry.name);
        if (!address) continue;
        const VulkanSlotRefill refill = slot_refill.load(std::memory_order_acquire);
        if (refill && refill(entry.slot, address)) continue;
        std::atomic_ref<PFN_vkVoidFunction> slot(*entry.slot);
        if (instance) {
            slot.store(address, std::memory_order_release);
        } else {
            // The device and the guest's Vulkan bridge each make a first pass
            // without an instance, in either order and possibly at once: a
            // slot the other already filled, perhaps with a command it is
            // calling through, stays as it is.
            PFN_vkVoidFunction empty = nullptr;
            slot.compare_exchange_strong(empty, address, std::memory_order_acq_rel);
        }
    }
}

PFN_vkVoidFunction* find_vulkan_slot(const char* name) {
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable)
        if (std::strcmp(entry.name, name) == 0) return entry.slot;
    return nullptr;
}

} // namespace nx::nvn
