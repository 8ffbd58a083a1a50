// NV12 as the main program exchanges it (luma rows, then interleaved U/V
// rows, stride = width, no padding) to and from tweenmill's three planes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tweenbridge {

constexpr size_t nv12_size(uint32_t width, uint32_t height) {
    return size_t{width} * height * 3 / 2;
}

// Splits an NV12 picture into a luma plane and half-size U and V planes whose
// rows lie strides[i] bytes apart.
void planes_from_nv12(const uint8_t* nv12, uint32_t width, uint32_t height,
                      uint8_t* const planes[3], const int64_t strides[3]);

// The reverse: writes exactly nv12_size(width, height) bytes at nv12.
void nv12_from_planes(const uint8_t* const planes[3], const int64_t strides[3], uint32_t width,
                      uint32_t height, uint8_t* nv12);

} // namespace tweenbridge
