// What the chosen device offers, as the log shows it, and memory-type choice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

// The device extensions the report checks, in report order.
extern const char* const kExtensionsOfInterest[15];

// Whether `name` is in the extension list.
bool has_extension(const std::vector<VkExtensionProperties>& extensions, const char* name);

// " 0:DVC$/h0 1:VC/h1": per memory type its index, the letters of its flags
// (D device-local, V host-visible, C coherent, $ cached, L lazy) and its heap.
std::string memory_types_text(const VkPhysicalDeviceMemoryProperties& memory);

// Logs which of the extensions of interest the device lists and which it
// lacks, and its memory types.
void report_device_capabilities(VkPhysicalDevice device,
                                const std::vector<VkExtensionProperties>& extensions);

// No memory type fits: allocating in some other type would break the
// resource's requirements, so callers check for it.
inline constexpr uint32_t kNoMemoryType = UINT32_MAX;

// The first type, in index order, whose bit is in `type_bits` and whose flags
// hold all of `required`; kNoMemoryType when none does.
uint32_t find_memory_type(const VkPhysicalDeviceMemoryProperties& memory, uint32_t type_bits,
                          uint32_t required);
// The same over the context's device.
uint32_t find_memory_type(uint32_t type_bits, uint32_t required);

} // namespace nx::nvn
