// How every enumeration answers the guest: the host's whole list first, then
// as much of it as the guest has room for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "nx/nvn/vulkan/vulkan_headers.h"

namespace nx::vkbridge {

// With no array the guest learns the count; with one it gets min(its count,
// n) entries, and VK_INCOMPLETE when that is fewer than n.
template <typename T>
VkResult answer_by_count(const std::vector<T>& list, uint32_t* count, T* out) {
    const uint32_t n = static_cast<uint32_t>(list.size());
    if (!count) return VK_ERROR_INITIALIZATION_FAILED;
    if (!out) {
        *count = n;
        return VK_SUCCESS;
    }
    const uint32_t k = std::min(*count, n);
    std::copy_n(list.begin(), k, out);
    *count = k;
    return k < n ? VK_INCOMPLETE : VK_SUCCESS;
}

// The host's whole list: asked again while it grows between count and fill.
template <typename T, typename Call> VkResult host_list(std::vector<T>& out, Call call) {
    for (;;) {
        uint32_t n = 0;
        VkResult result = call(&n, nullptr);
        if (result != VK_SUCCESS) return result;
        out.resize(n);
        result = call(&n, out.data());
        if (result == VK_INCOMPLETE) continue;
        if (result != VK_SUCCESS) return result;
        out.resize(n);
        return VK_SUCCESS;
    }
}

} // namespace nx::vkbridge
