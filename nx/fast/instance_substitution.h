// The draw side of the background instances: a vertex transform that a
// description recorded on the game threads still describes is drawn moving
// smoothly between the 30 Hz ticks. A background instance is interpolated
// whole through a history of its own; a puzzle object follows its position
// through one of the two shared motion tables and is shifted by the
// difference. Replay thread only, under the Vulkan lock; the state lives for
// the life of the process, since the replay thread may still draw while the
// process ends.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"

#include <cstdint>
#include <span>

namespace nx::nvn {
struct ShaderRecord;
struct FastPathCaptures;
} // namespace nx::nvn

namespace nx::fast {

// The transform to draw for a vertex cbuf 3 block (`guest_address` the
// binding's): the given pointer, or a substitute valid until the instance's
// next draw. handled is set when this path took charge of the draw.
const void* substitute_background_instance_transform(const void* transform, uint64_t size,
                                                     const void* vertices, uint64_t vertex_bytes,
                                                     uint32_t stride,
                                                     const nx::nvn::ShaderRecord* shader,
                                                     uint32_t stage_index, uint32_t slot,
                                                     uint64_t guest_address, bool& handled);
// The same with the thread's captures and replay pass as the caller read
// them (thread_replay_view, fast_paths.h): the vertex-c3 chain's one look.
const void* substitute_background_instance_transform(
    const void* transform, uint64_t size, const void* vertices, uint64_t vertex_bytes,
    uint32_t stride, const nx::nvn::ShaderRecord* shader, uint32_t stage_index, uint32_t slot,
    uint64_t guest_address, const nx::nvn::FastPathCaptures& captured, uint64_t pass,
    bool& handled);

// A puzzle object's draw through the first (or, for class 12, the second)
// shared table: the transform shifted by the interpolated minus the current
// position when its geometry is a recognised one.
const void* smooth_puzzle_transform(MotionTable& table, bool enabled, const MotionKey& key,
                                    const float position[3], const void* transform, uint64_t size,
                                    uint64_t geometry, const void* vertices, uint64_t vertex_bytes,
                                    uint32_t stride, uint64_t frame, nx::pace::PacingWord pacing,
                                    bool& handled);
const void* smooth_class12_puzzle_transform(MotionTable& table, bool enabled, const MotionKey& key,
                                            const float position[3], const void* transform,
                                            uint64_t size, uint64_t geometry, const void* vertices,
                                            uint64_t vertex_bytes, uint32_t stride, uint64_t frame,
                                            nx::pace::PacingWord pacing, bool& handled);

// The puzzle geometries recognised, by table (0: the first, 1: the second)
// and the table's verified-geometry array. The built-in rows are the game's;
// tests add their own.
struct PuzzleGeometryRow {
    uint32_t table;
    uint32_t array;
    uint64_t geometry_key;
    uint64_t vertex_bytes;
    uint32_t stride;
    uint64_t digest; // FNV-1a 64 of all the vertex bytes
};
void add_puzzle_geometry_rows(std::span<const PuzzleGeometryRow> rows);

// The mesh whose substituted draws the trace switch logs (0: the game's).
// Tests only.
void set_traced_instance_geometry_for_testing(uint64_t geometry_key);

} // namespace nx::fast
