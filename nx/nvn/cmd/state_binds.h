// The eight state-object binds. The guest's state objects are laid out by
// its driver, so each bind decodes the object through the driver's getters
// into a plain record that becomes the command's payload; a per-thread cache
// keyed by the object's bytes spares the getter calls of objects bound again.
#pragma once

#include "nx/nvn/entry/state_getters.h" // the colour and depth/stencil records

#include <cstddef>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

void CommandBufferBindVertexAttribState(CPU& cpu);
void CommandBufferBindVertexStreamState(CPU& cpu);
void CommandBufferBindBlendState(CPU& cpu);
void CommandBufferBindColorState(CPU& cpu);
void CommandBufferBindChannelMaskState(CPU& cpu);
void CommandBufferBindDepthStencilState(CPU& cpu);
void CommandBufferBindPolygonState(CPU& cpu);
void CommandBufferBindMultisampleState(CPU& cpu);

enum class StateMember : uint32_t {
    attrib,
    stream,
    blend,
    color,
    mask,
    depth,
    polygon,
    multisample
};
inline constexpr uint32_t kStateMembers = 8;
inline constexpr uint32_t kStateCacheSlots = 1024;
inline constexpr uint32_t kMaxStateArrayElements = 32;

// The decoded records, as recorded (with the colour and depth/stencil
// records of the state readers).
struct BlendRecord {
    uint32_t target, src_color, dst_color, src_alpha, dst_alpha, color_equation, alpha_equation;
};
struct ChannelMaskRecord {
    uint8_t mask[8]; // bit 0 red, 1 green, 2 blue, 3 alpha
};
struct PolygonRecord {
    uint32_t cull_face, front_face, polygon_mode, offset_enables;
};
static_assert(sizeof(BlendRecord) == 28);
static_assert(sizeof(ColorStateRecord) == 16 && offsetof(ColorStateRecord, logic_op) == 12);
static_assert(sizeof(ChannelMaskRecord) == 8);
static_assert(sizeof(DepthStencilRecord) == 40);
static_assert(offsetof(DepthStencilRecord, depth_func) == 4);
static_assert(offsetof(DepthStencilRecord, fail_op) == 16);
static_assert(offsetof(DepthStencilRecord, pass_op) == 32);
static_assert(sizeof(PolygonRecord) == 16);

// VORELIN_PARALLEL84: 0 no cache, 1 cache, 2 cache and verify every hit.
int state_cache_mode();
int parse_state_cache_mode(const char* value);

// The cache's slot for a key.
uint32_t state_cache_slot(const uint8_t* key, size_t length);

struct StateCacheStatistics {
    uint64_t hits, misses, verified, mismatches;
    uint64_t member_verified[kStateMembers];
    uint64_t member_mismatches[kStateMembers];
};
StateCacheStatistics state_cache_statistics();

} // namespace nx::nvn
