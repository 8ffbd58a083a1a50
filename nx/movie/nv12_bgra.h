// The game's movie texture holds each picture as 32-bit pixels in the byte
// order B, G, R, A; decoded pictures are NV12. The conversion is the integer
// BT.601 limited-range one, so a picture converted here matches the game's
// own conversion of the same picture within a step or two per channel.
#pragma once

#include <cstdint>

namespace nx::movie {

// `nv12` holds width x height luma bytes and then the interleaved U, V plane
// (rows of width bytes); `bgra` receives width x height x 4 bytes. Width and
// height are even.
void nv12_to_bgra(const uint8_t* nv12, uint8_t* bgra, uint32_t width, uint32_t height);

// One pixel as a 32-bit value: B in the low byte, then G, R, and 255.
uint32_t bt601_pixel(uint8_t y, uint8_t u, uint8_t v);

} // namespace nx::movie
