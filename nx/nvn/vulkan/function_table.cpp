#include "nx/nvn/vulkan/function_table.h"

#include <cstring>

namespace nx::nvn {

void resolve_vulkan_functions(PFN_vkGetInstanceProcAddr get_proc, VkInstance instance) {
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable) {
        const PFN_vkVoidFunction address = get_proc(instance, entry.name);
        if (!instance || address) *entry.slot = address;
    }
}

PFN_vkVoidFunction* find_vulkan_slot(const char* name) {
    for (const VulkanFunctionEntry& entry : kVulkanFunctionTable)
        if (std::strcmp(entry.name, name) == 0) return entry.slot;
    return nullptr;
}

} // namespace nx::nvn
