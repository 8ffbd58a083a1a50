/*
 * Turns the enumerated devices into a list of names and types, logs them, and picks one index. The
 * default is worked out first, and a switch value that matches replaces it; one that matches
 * nothing is logged and the default stands. Candidates keep the order of the devices, so an index
 * means the same GPU in both lists and in the log.
 */
#include "nx/nvn/vulkan/device_choice.h"

#include <cctype>

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/switches.h"

namespace nx::nvn {
namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast matters because std::tolower is undefined for negative values, which a plain char
    // can hold.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<size_t> first_of_type(const std::vector<GpuCandidate>& candidates,
                                    VkPhysicalDeviceType type) {
    for (size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i].type == type) return i;
    return std::nullopt;
}

} // namespace

const char* gpu_type_word(VkPhysicalDeviceType type) {
    switch (type) {
    case VK_PHYSICAL_DEVICE_TYPE_OTHER:
        return "other";
    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU:
        return "integrated";
    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU:
        return "discrete";
    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU:
        return "virtual";
    case VK_PHYSICAL_DEVICE_TYPE_CPU:
        return "CPU";
    default:
        return "?";
    }
}

size_t default_gpu_index(const std::vector<GpuCandidate>& candidates) {
    if (auto i = first_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU)) return *i;
    if (auto i = first_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU)) return *i;
    // Reached when there are only virtual, CPU or other devices, but also for an empty list, so
    // the caller must rule that out before using the index.
    return 0;
}

std::optional<size_t> match_gpu_switch(std::string_view value,
                                       const std::vector<GpuCandidate>& candidates) {
    const std::string wanted = lower(value);
    if (wanted == "integrated")
        return first_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU);
    if (wanted == "discrete")
        return first_of_type(candidates, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
    // "12" becomes 1 * 10 + 2 = 12, which matches nothing unless there are at least 13 GPUs. "4x"
    // is refused outright and not tried as a name, while "4090" is too long for an index and goes
    // to the name search.
    if (!wanted.empty() && wanted.size() <= 2 &&
        std::isdigit(static_cast<unsigned char>(wanted[0]))) {
        size_t index = 0;
        for (char c : wanted) {
            if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
            index = index * 10 + static_cast<size_t>(c - '0');
        }
        if (index < candidates.size()) return index;
        return std::nullopt;
    }
    // Both sides are lower-cased, so case never matters. When several names contain the text, the
    // lowest index wins.
    for (size_t i = 0; i < candidates.size(); ++i)
        if (lower(candidates[i].name).find(wanted) != std::string::npos) return i;
    return std::nullopt;
}

VkPhysicalDevice choose_physical_device(const std::vector<VkPhysicalDevice>& devices) {
    return choose_physical_device(devices, gpu_switch());
}

VkPhysicalDevice choose_physical_device(const std::vector<VkPhysicalDevice>& devices,
                                        const std::optional<std::string>& switch_value) {
    // Leaving here keeps the indexing below valid, since at least one candidate then exists.
    if (devices.empty()) return VK_NULL_HANDLE;
    std::vector<GpuCandidate> candidates;
    for (size_t i = 0; i < devices.size(); ++i) {
        VkPhysicalDeviceProperties properties{};
        vkGetPhysicalDeviceProperties(devices[i], &properties);
        render_log("nvn/vk: GPU %zu: %s (%s, Vulkan %u.%u, driver %08x)", i, properties.deviceName,
                   gpu_type_word(properties.deviceType),
                   VK_API_VERSION_MAJOR(properties.apiVersion),
                   VK_API_VERSION_MINOR(properties.apiVersion), properties.driverVersion);
        // The name is copied into a std::string because properties lasts only for this pass of the
        // loop.
        candidates.push_back({properties.deviceName, properties.deviceType});
    }
    size_t index = default_gpu_index(candidates);
    if (switch_value) {
        if (const std::optional<size_t> match = match_gpu_switch(*switch_value, candidates))
            index = *match;
        else
            render_log("nvn/vk: NX_GPU=%s matches no GPU: using the default",
                       switch_value->c_str());
    }
    render_log("nvn/vk: using GPU %zu, %s (NX_GPU=discrete|integrated|<index>|<name part>)", index,
               candidates[index].name.c_str());
    return devices[index];
}

} // namespace nx::nvn
