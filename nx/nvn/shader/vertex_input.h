// The vertex input state of a graphics pipeline: one attribute for every
// location the vertex shader reads, fed from the guest's stream when the game
// set one and from a constant element on binding 15 otherwise, so the input
// state always matches the shader exactly.
#pragma once

#include "nx/nvn/shader/shader_record.h"

#include <vulkan/vulkan_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nx::nvn {

// Guest vertex state in Vulkan values, laid out as the producer's 476-byte
// vertex input block, so either can be handed over as it stands.
struct GuestVertexAttribute {
    uint32_t location = 0;
    uint32_t binding = 0;
    uint32_t format = 0; // VkFormat; 0 = the attribute is off
    uint32_t offset = 0;
};
struct GuestVertexStream {
    uint32_t binding = 0;
    uint32_t stride = 0;
    uint32_t input_rate = 0; // VkVertexInputRate
};
struct GuestVertexState {
    uint32_t attribute_count = 0;           // at most 16
    GuestVertexAttribute attributes[16];    // by location
    uint8_t attribute_int_classes[16] = {}; // 0 float, 1 unsigned, 2 signed
    uint32_t stream_count = 0;              // at most 16
    GuestVertexStream streams[16];          // by binding
    uint32_t topology = 0;                  // VkPrimitiveTopology
};
static_assert(sizeof(GuestVertexState) == 476);
static_assert(offsetof(GuestVertexState, attributes) == 4);
static_assert(offsetof(GuestVertexState, attribute_int_classes) == 260);
static_assert(offsetof(GuestVertexState, stream_count) == 276);
static_assert(offsetof(GuestVertexState, streams) == 280);
static_assert(offsetof(GuestVertexState, topology) == 472);
static_assert(sizeof(GuestVertexAttribute) == sizeof(VkVertexInputAttributeDescription));
static_assert(sizeof(GuestVertexStream) == sizeof(VkVertexInputBindingDescription));

// The binding that feeds every input the game left without a stream: one
// element, read per instance, which the draw path binds.
inline constexpr uint32_t fallback_vertex_binding = 15;

// Appends to `attributes` one description for each location the inputs of
// `vertex` cover, in location order (an array input covers one location per
// element; inputs split into components share one), then to `bindings` the
// streams those attributes use in binding order, and the fallback binding
// last when any input needs it. Without a vertex record nothing is appended.
void vertex_input_descriptions(const GuestVertexState& state, const ShaderRecord* vertex,
                               std::vector<VkVertexInputAttributeDescription>& attributes,
                               std::vector<VkVertexInputBindingDescription>& bindings);

// The name the producer chapter gives the same function.
inline constexpr auto& vertex_input_from_definition = vertex_input_descriptions;

} // namespace nx::nvn
