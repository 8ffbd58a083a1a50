// Splits an H.264 stream in start-code form into access units: the bytes of
// one picture each (its parameter sets and other prefix units with it), as a
// container would hand them to a decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::movie {

struct AccessUnit {
    size_t offset; // of its first start code
    size_t length; // up to the next unit's first start code
};

std::vector<AccessUnit> split_access_units(const uint8_t* bytes, size_t length);

} // namespace nx::movie
