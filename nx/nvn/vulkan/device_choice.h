// Choosing the GPU: the candidates' log lines, the default (first discrete,
// else first integrated, else the first), and the NX_GPU switch.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::nvn {

struct GpuCandidate {
    std::string name;
    VkPhysicalDeviceType type;
};

// "other", "integrated", "discrete", "virtual", "CPU"; "?" for other values.
const char* gpu_type_word(VkPhysicalDeviceType type);

size_t default_gpu_index(const std::vector<GpuCandidate>& candidates);

// The candidate the switch's value names, nullopt when it names none. The
// value is compared lower-cased: "integrated" and "discrete" take the first of
// that type; up to two characters starting with a digit are an index and
// nothing else; any other value is part of a name.
std::optional<size_t> match_gpu_switch(std::string_view value,
                                       const std::vector<GpuCandidate>& candidates);

// Logs every device and the choice; null when there is none. Reads NX_GPU.
VkPhysicalDevice choose_physical_device(const std::vector<VkPhysicalDevice>& devices);
// The same with the switch's value given (nullopt: unset).
VkPhysicalDevice choose_physical_device(const std::vector<VkPhysicalDevice>& devices,
                                        const std::optional<std::string>& switch_value);

} // namespace nx::nvn
