/*
 * Turns a device's extension and memory lists into log lines and picks memory types for
 * allocations. The report sorts a fixed list of names into present and missing by exact match,
 * then formats memory types queried afresh from the driver; being listed there does not enable an
 * extension. The memory type search works on whatever record it is given, and its short form uses
 * the copy in the context, so that form needs the physical device to have been chosen first.
 */
#include "nx/nvn/vulkan/capabilities.h"

#include <cstring>

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

namespace nx::nvn {

const char* const kExtensionsOfInterest[15] = {
    "VK_KHR_push_descriptor",
    "VK_EXT_descriptor_buffer",
    "VK_KHR_descriptor_update_template",
    "VK_EXT_graphics_pipeline_library",
    "VK_EXT_robustness2",
    "VK_EXT_extended_dynamic_state",
    "VK_EXT_extended_dynamic_state2",
    "VK_EXT_extended_dynamic_state3",
    "VK_GOOGLE_display_timing",
    "VK_KHR_present_wait",
    "VK_KHR_present_id",
    "VK_EXT_attachment_feedback_loop_layout",
    "VK_KHR_dynamic_rendering_local_read",
    "VK_QCOM_render_pass_store_ops",
    "VK_EXT_load_store_op_none",
};

bool has_extension(const std::vector<VkExtensionProperties>& extensions, const char* name) {
    for (const VkExtensionProperties& extension : extensions)
        if (std::strcmp(extension.extensionName, name) == 0) return true;
    return false;
}

std::string memory_types_text(const VkPhysicalDeviceMemoryProperties& memory) {
    std::string text;
    // Held to the size of the fixed array, so a larger count cannot index past memoryTypes.
    const uint32_t count =
        memory.memoryTypeCount < VK_MAX_MEMORY_TYPES ? memory.memoryTypeCount : VK_MAX_MEMORY_TYPES;
    for (uint32_t i = 0; i < count; ++i) {
        const VkMemoryPropertyFlags flags = memory.memoryTypes[i].propertyFlags;
        // Each entry brings its own leading space, which is why the report's format string has
        // none before %s.
        text += ' ';
        text += std::to_string(i);
        text += ':';
        if (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) text += 'D';
        if (flags & VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT) text += 'V';
        if (flags & VK_MEMORY_PROPERTY_HOST_COHERENT_BIT) text += 'C';
        if (flags & VK_MEMORY_PROPERTY_HOST_CACHED_BIT) text += '$';
        if (flags & VK_MEMORY_PROPERTY_LAZILY_ALLOCATED_BIT) text += 'L';
        text += "/h";
        text += std::to_string(memory.memoryTypes[i].heapIndex);
    }
    return text;
}

void report_device_capabilities(VkPhysicalDevice device,
                                const std::vector<VkExtensionProperties>& extensions) {
    std::string present, missing;
    for (const char* name : kExtensionsOfInterest) {
        std::string& list = has_extension(extensions, name) ? present : missing;
        if (!list.empty()) list += ' ';
        list += name;
    }
    render_log("nvn/vk: extensions present: %s", present.c_str());
    render_log("nvn/vk: extensions missing: %s", missing.c_str());
    VkPhysicalDeviceMemoryProperties memory{};
    vkGetPhysicalDeviceMemoryProperties(device, &memory);
    render_log("nvn/vk: memory types (D device-local, V host-visible, C coherent, $ cached, L "
               "lazy):%s",
               memory_types_text(memory).c_str());
}

uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                          uint32_t required) {
    // With type_bits 0b110 and V and C required, type 0 is passed over whatever its flags, type 1
    // with V alone fails the mask test, and type 2 with V, C and cached is taken, since extra
    // flags do no harm. A required of 0 takes the first allowed type.
    for (uint32_t i = 0; i < memory.memoryTypeCount && i < VK_MAX_MEMORY_TYPES; ++i)
        if ((type_bits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required)
            return i;
    return kNoMemoryType;
}

uint32_t find_memory_type(uint32_t type_bits, uint32_t required) {
    return find_memory_type(vk_memory_properties(), type_bits, required);
}

} // namespace nx::nvn
