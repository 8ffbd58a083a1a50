// One decoded picture as the movie player hands it on: tightly packed NV12
// (the stride is the width) with the rectangle of it that is shown.
#pragma once

#include <cstdint>

namespace nx::movie {

struct FrameInfo {
    uint8_t* data;
    uint64_t byte_size;
    uint32_t width;
    uint32_t height;
    uint32_t crop_left;
    uint32_t crop_top;
    uint32_t crop_width;
    uint32_t crop_height;
    // 100-nanosecond units; meaningful only when time_valid is 1.
    int64_t time;
    uint32_t time_valid;
};

} // namespace nx::movie
