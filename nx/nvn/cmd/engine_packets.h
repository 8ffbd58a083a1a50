// Typed engine packets: the native fast paths replace some of the game's
// graphics front-end functions and hand over ready-made packets instead of
// calling the guest's entries one by one. Each recorder records exactly the
// command the matching entry would, so replay cannot tell the two roads
// apart. With the verify flag a recorder also checks the packet against the
// contract of the entry it stands for (fatal on a difference) and counts it;
// the bounds are checked always.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

// The packets as the fast paths lay them out (little-endian). The recorders
// read a packet once to record it and, verifying, once more to see that it
// did not change meanwhile.
struct EngineIndexedDraw {
    uint64_t indices; // GPU address
    uint32_t mode;    // NVN draw primitive
    uint32_t index_type;
    uint32_t count;
    int32_t base_vertex;
};
struct EngineArrayDraw {
    uint32_t mode;
    int32_t first;
    uint32_t count;
};
struct EngineCompute {
    int32_t groups[3];
};
struct EngineBufferBind {
    uint64_t address;
    uint64_t size;
    uint32_t stage;
    uint32_t slot;
};
struct EngineVertexBuffer {
    uint64_t address;
    uint64_t size;
    uint32_t slot;
};
static_assert(sizeof(EngineIndexedDraw) == 24 && offsetof(EngineIndexedDraw, base_vertex) == 20);
static_assert(sizeof(EngineArrayDraw) == 12);
static_assert(sizeof(EngineCompute) == 12);
static_assert(sizeof(EngineBufferBind) == 24 && offsetof(EngineBufferBind, slot) == 20);
static_assert(offsetof(EngineVertexBuffer, slot) == 16);

// Op 24 as DrawElementsBaseVertex, op 23 as DrawArrays, op 30 as
// DispatchCompute; the two draws count as recorded draws.
void engine_indexed_draw(uint64_t command_buffer, const EngineIndexedDraw* packet, bool verify);
void engine_array_draw(uint64_t command_buffer, const EngineArrayDraw* packet, bool verify);
void engine_compute(uint64_t command_buffer, const EngineCompute* packet, bool verify);

// Op 7.
void engine_program_bind(uint64_t command_buffer, uint64_t program, uint32_t stage_bits,
                         bool verify);
// Op 8 as BindUniformBuffer (`storage` 0) or op 9 as BindStorageBuffer.
void engine_uniform_bind(uint64_t command_buffer, bool storage, const EngineBufferBind* packet,
                         bool verify);
// Op 11.
void record_engine_vertex_buffer(uint64_t command_buffer, const EngineVertexBuffer* packet,
                                 bool verify);
// Op 10.
void record_engine_texture_binding(uint64_t command_buffer, uint32_t stage, uint32_t slot,
                                   uint64_t texture_handle, bool verify);
// Kind 1 texture pool (op 21), 2 sampler pool (op 22); other kinds record
// nothing.
void record_engine_pool_binding(uint64_t command_buffer, uint32_t kind, uint64_t pool, bool verify);

// Type 0: depth range (two floats, op 6); 1: viewport (four floats rounded
// halves away from zero, op 3); any other: scissor (four i32, op 4).
void record_engine_viewport(uint64_t command_buffer, uint32_t type, const void* values,
                            bool verify);
// Type 0: the 16-byte polygon record (op 18); 1: polygon offset clamp, three
// floats (op 34); any other: one u32, the multisample bind (op 38).
void record_engine_polygon_bias(uint64_t command_buffer, uint32_t type, const void* values,
                                bool verify);

// Fixed-state packet types and the ops they record.
enum EngineFixedState : uint32_t {
    kEngineBlend = 0,            // op 14, the 28-byte blend record
    kEngineColour = 1,           // op 15, 8 × u32 enables, alpha test, logic op
    kEngineChannelMasks = 2,     // op 16, 8 × u32
    kEngineBlendColour = 3,      // op 19, 4 floats
    kEngineDepthStencil = 4,     // op 17, 3 × u32 flags, u32 function, 8 × u32
    kEngineStencilMask = 5,      // op 32, u32 face, u32 value
    kEngineStencilValueMask = 6, // op 33
    kEngineStencilReference = 7, // op 31
    kEngineDepthBounds = 8,      // op 35, u32 enable, two floats
};
// A type above 8 ends the process.
void record_engine_blend_depth(uint64_t command_buffer, uint32_t type, const void* values,
                               bool verify);
// Option 1: depth clamp (op 36); 2: rasterizer discard (op 26); 0 and 3 are
// counted only. An option above 3 ends the process.
void record_engine_polygon_option(uint64_t command_buffer, uint32_t option, uint32_t value,
                                  bool verify);
// Op 12 with `count` decoded 12-byte attribute records, op 13 with 8-byte
// stream records; a count above 32 ends the process.
void record_engine_vertex_attribs(uint64_t command_buffer, uint32_t count, const void* records,
                                  bool verify);
void record_engine_vertex_streams(uint64_t command_buffer, uint32_t count, const void* records,
                                  bool verify);

struct EngineCounters {
    uint64_t indexed_verified, arrays_verified, compute_verified, geometry_verified;
    uint64_t viewport_verified, polygon_verified, blend_depth_verified;
    uint64_t polygon_option_requests[4];
    uint64_t attribute_requests, stream_requests, texture_binding_requests;
    uint64_t texture_pool_bindings, sampler_pool_bindings;
};
EngineCounters engine_counters();

} // namespace nx::nvn
