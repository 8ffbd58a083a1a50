// The state-object getter call the state binds decode with, the readers that
// assemble their decoded records, and the per-thread guest scratch page that
// guest getters write their outputs into.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace nx {
struct CPU;
}

namespace nx::nvn {

inline constexpr size_t kGuestScratchSize = 4096;

// The calling thread's guest-visible scratch page (the same page at every
// call, so a caller finishes with it before the next scratch user on the
// thread). Asking for more than 4,096 bytes ends the process.
void* guest_scratch(CPU& cpu, size_t size);

// Packed-state getter `kind` (0..21, as native_packed_state_getter) at guest
// address `address` with the guest call's arguments: the native getter while
// VORELIN_VULKAN_NATIVE_STATE_GETTERS is non-zero (verifying when 2), else, or
// when it declines, the guest function.
uint64_t call_state_getter(CPU& cpu, uint32_t kind, uint64_t address,
                           std::initializer_list<uint64_t> arguments);
// The same with the getter's address resolved through the guest driver.
uint64_t call_state_getter(CPU& cpu, uint32_t kind, std::initializer_list<uint64_t> arguments);

// Decoded records of the state binds; layouts shared with their commands.
struct VertexAttribRecord {
    uint32_t format;
    uint32_t offset;
    uint32_t stream;
};
inline constexpr uint32_t kMaxVertexAttribs = 32;
struct VertexAttribStates {
    VertexAttribRecord attribs[kMaxVertexAttribs];
};
struct ColorStateRecord {
    uint8_t blend_enable[8];
    uint32_t alpha_test;
    uint32_t logic_op;
};
struct DepthStencilRecord {
    uint8_t depth_test;
    uint8_t depth_write;
    uint8_t stencil_test;
    uint8_t zero;
    uint32_t depth_func;
    uint32_t stencil_func[2]; // front, back
    uint32_t fail_op[2];
    uint32_t depth_fail_op[2];
    uint32_t pass_op[2];
};
static_assert(sizeof(VertexAttribStates) == 384);
static_assert(sizeof(ColorStateRecord) == 16);
static_assert(sizeof(DepthStencilRecord) == 40);

// `count` 4-byte attribute states at `array` (at most 32 are read); the rest
// of the record is zero.
void read_vertex_attrib_states(CPU& cpu, uint64_t array, uint32_t count, VertexAttribStates& out);
void read_color_state(CPU& cpu, uint64_t state, ColorStateRecord& out);
void read_depth_stencil_state(CPU& cpu, uint64_t state, DepthStencilRecord& out);

} // namespace nx::nvn
