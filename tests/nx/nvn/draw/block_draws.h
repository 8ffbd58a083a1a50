// The block-draw scene of the batching tests and benches: a unit square
// drawn as two indexed triangles by the template shaders' block vertex stage,
// once per block with a transform of its own that places it on a grid.
#pragma once

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/state_getters.h"

#include <cstdint>
#include <cstring>

namespace nx::test {

// Writes the square's four corners (RGBA32F positions) at `vertices` and its
// six 16-bit indices at `indices` of the pool's bytes, and sets the replay
// state that draws it: one 16-byte stream, solid fill, depth tested and
// written with LEQUAL.
inline void set_up_block_mesh(nvn::ReplayState& s, uint8_t* memory, uint64_t gpu, uint64_t vertices,
                              uint64_t indices) {
    constexpr uint32_t kRgba32f = 46;
    const uint32_t attribute[3] = {kRgba32f, 0, 0};
    const uint32_t stream[2] = {16, 0};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attribute),
                               reinterpret_cast<const uint8_t*>(attribute) + sizeof attribute);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(stream),
                            reinterpret_cast<const uint8_t*>(stream) + sizeof stream);
    s.vertex_buffers[0] = {gpu + vertices, 64};
    s.channel_mask[0] = 0xF;
    const uint32_t fill[4] = {0, 0, 2, 0};
    std::memcpy(s.polygon_state, fill, sizeof fill);
    nvn::DepthStencilRecord ds{};
    ds.depth_test = 1;
    ds.depth_write = 1;
    ds.depth_func = 4; // LEQUAL
    std::memcpy(s.depth_stencil, &ds, 32);
    const float corners[4][4] = {{0, 0, 0, 1}, {1, 0, 0, 1}, {0, 1, 0, 1}, {1, 1, 0, 1}};
    const uint16_t indices_of_square[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(memory + vertices, corners, sizeof corners);
    std::memcpy(memory + indices, indices_of_square, sizeof indices_of_square);
}

// Block k's transform (row-major): a square `cell / size` clip units wide at
// column k % columns and row k / columns of a grid from the corner (-1, -1),
// each block nearer than the one before by `depth_step`.
inline void write_block_transform(float m[16], uint32_t k, uint32_t columns, float cell,
                                  uint32_t size, float depth_step) {
    std::memset(m, 0, 64);
    m[0] = cell / size;
    m[3] = -1.0f + float(k % columns) * cell / size;
    m[5] = cell / size;
    m[7] = -1.0f + float(k / columns) * cell / size;
    m[11] = 0.9f - float(k) * depth_step;
    m[15] = 1.0f;
}

} // namespace nx::test
