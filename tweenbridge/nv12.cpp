#include "tweenbridge/nv12.h"

#include <cstring>

namespace tweenbridge {

void planes_from_nv12(const uint8_t* nv12, uint32_t width, uint32_t height,
                      uint8_t* const planes[3], const int64_t strides[3]) {
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(planes[0] + r * strides[0], nv12 + size_t{r} * width, width);
    const uint8_t* chroma = nv12 + size_t{width} * height;
    const uint32_t half_width = width / 2;
    for (uint32_t j = 0; j < height / 2; ++j) {
        const uint8_t* pairs = chroma + size_t{j} * width;
        uint8_t* u = planes[1] + j * strides[1];
        uint8_t* v = planes[2] + j * strides[2];
        for (uint32_t k = 0; k < half_width; ++k) {
            u[k] = pairs[2 * k];
            v[k] = pairs[2 * k + 1];
        }
    }
}

void nv12_from_planes(const uint8_t* const planes[3], const int64_t strides[3], uint32_t width,
                      uint32_t height, uint8_t* nv12) {
    for (uint32_t r = 0; r < height; ++r)
        std::memcpy(nv12 + size_t{r} * width, planes[0] + r * strides[0], width);
    uint8_t* chroma = nv12 + size_t{width} * height;
    const uint32_t half_width = width / 2;
    for (uint32_t j = 0; j < height / 2; ++j) {
        uint8_t* pairs = chroma + size_t{j} * width;
        const uint8_t* u = planes[1] + j * strides[1];
        const uint8_t* v = planes[2] + j * strides[2];
        for (uint32_t k = 0; k < half_width; ++k) {
            pairs[2 * k] = u[k];
            pairs[2 * k + 1] = v[k];
        }
    }
}

} // namespace tweenbridge
