// NVN state values in Vulkan's encoding. Values outside the tables fall back
// to the harmless choice (one, add, always, keep, no culling), so a state the
// guest never set draws as if it were the default.
#pragma once

#include <cstdint>

namespace nx::nvn {

constexpr uint32_t to_vk_blend_factor(uint32_t nvn) {
    switch (nvn) {
    case 1:
        return 0;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 6;
    case 6:
        return 7;
    case 7:
        return 8;
    case 8:
        return 9;
    case 9:
        return 4;
    case 10:
        return 5;
    case 11:
        return 14;
    case 16:
        return 15;
    case 17:
        return 16;
    case 18:
        return 17;
    case 19:
        return 18;
    case 97:
        return 10;
    case 98:
        return 11;
    case 99:
        return 12;
    case 100:
        return 13;
    default:
        return 1;
    }
}

constexpr uint32_t to_vk_blend_op(uint32_t nvn) {
    return nvn >= 2 && nvn <= 5 ? nvn - 1 : 0;
}

constexpr uint32_t to_vk_compare_op(uint32_t nvn) {
    return nvn >= 1 && nvn <= 7 ? nvn - 1 : 7;
}

constexpr uint32_t to_vk_cull_mode(uint32_t nvn) {
    return nvn >= 1 && nvn <= 3 ? nvn : 0;
}

constexpr uint32_t to_vk_stencil_op(uint32_t nvn) {
    return nvn >= 2 && nvn <= 8 ? nvn - 1 : 0;
}

inline constexpr uint32_t kVkIndexTypeUint16 = 0;
inline constexpr uint32_t kVkIndexTypeUint32 = 1;
inline constexpr uint32_t kVkIndexTypeUint8 = 1000265000;

constexpr uint32_t to_vk_index_type(uint32_t nvn) {
    return nvn == 0 ? kVkIndexTypeUint8 : nvn == 1 ? kVkIndexTypeUint16 : kVkIndexTypeUint32;
}

// Bytes per index of an NVN index type; 0 for a type that has none.
constexpr uint32_t index_type_bytes(uint32_t nvn) {
    return nvn == 0 ? 1 : nvn == 1 ? 2 : nvn == 2 ? 4 : 0;
}

// Bytes per index as the Vulkan index type reads them: every type past the
// two small ones is drawn as 32-bit.
constexpr uint32_t index_type_size(uint32_t nvn) {
    return nvn == 0 ? 1 : nvn == 1 ? 2 : 4;
}

constexpr uint32_t to_vk_topology(uint32_t nvn) {
    switch (nvn) {
    case 0:
        return 0;
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 2;
    case 4:
        return 3;
    case 5:
        return 4;
    case 6:
        return 5;
    default:
        return 3;
    }
}

} // namespace nx::nvn
