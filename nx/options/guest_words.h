// Reads and writes of the game's words at guest addresses, by copy: the
// menus' objects keep floats and words at offsets with no alignment promise.
#pragma once

#include <cstdint>
#include <cstring>

namespace nx::options {

template <typename T> T read(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

template <typename T> void write(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}

} // namespace nx::options
