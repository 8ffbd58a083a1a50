/*
 * Decodes guest graphics state objects into plain host records, one getter call per field or group
 * of fields. Each reader clears its record and then goes through call_state_getter, which can
 * answer natively or call the guest function. Getters with several outputs write them to the
 * thread's scratch page, so a reader copies them out before anything else uses that page.
 */
#include "nx/nvn/entry/state_getters.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_memory.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/native_getters.h"

#include <cstring>

namespace nx::nvn {

namespace {

template <typename T> T load(uintptr_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

} // namespace

void* guest_scratch(CPU&, size_t size) {
    if (size > kGuestScratchSize) fatal_graphics_error("nvn scratch: %zu bytes asked", size);
    GraphicsThreadState& state = graphics_thread_state();
    // The page is allocated at full size on the thread's first request, so a later, larger request
    // never has to move it.
    if (!state.guest_scratch) state.guest_scratch = graphics_allocate(kGuestScratchSize);
    return state.guest_scratch;
}

uint64_t call_state_getter(CPU& cpu, uint32_t kind, uint64_t address,
                           std::initializer_list<uint64_t> arguments) {
    const int mode = native_state_getter_mode();
    if (mode != 0) {
        uint64_t result = 0;
        // When the native getter returns false, result is ignored and the guest function answers.
        if (native_packed_state_getter(&cpu, kind, address, arguments.begin(), arguments.size(),
                                       mode == 2, &result))
            return result;
    }
    return call_guest_u64(cpu, address, arguments);
}

uint64_t call_state_getter(CPU& cpu, uint32_t kind, std::initializer_list<uint64_t> arguments) {
    // Keeps the name table below from being read past its end; an unknown kind gives 0 without a
    // guest call.
    if (kind >= kPackedStateKinds) return 0;
    return call_state_getter(cpu, kind, resolve_driver_proc(cpu, kPackedStateGetters[kind].name),
                             arguments);
}

void read_vertex_attrib_states(CPU& cpu, uint64_t array, uint32_t count, VertexAttribStates& out) {
    std::memset(&out, 0, sizeof out);
    if (count > kMaxVertexAttribs) count = kMaxVertexAttribs;
    const auto scratch = reinterpret_cast<uintptr_t>(guest_scratch(cpu, 16));
    for (uint32_t i = 0; i < count; ++i) {
        // The fourth state of an array at 0x1000 lies at 0x100c. The getter writes a 32-bit format
        // at scratch and a 64-bit offset 8 bytes further, which the record narrows to 32 bits.
        const uint64_t state = array + 4 * uint64_t{i};
        call_state_getter(cpu, 0, {state, scratch, scratch + 8});
        out.attribs[i].format = load<uint32_t>(scratch);
        out.attribs[i].offset = static_cast<uint32_t>(load<uint64_t>(scratch + 8));
        out.attribs[i].stream = static_cast<uint32_t>(call_state_getter(cpu, 1, {state}));
    }
}

void read_color_state(CPU& cpu, uint64_t state, ColorStateRecord& out) {
    std::memset(&out, 0, sizeof out);
    for (uint32_t target = 0; target < 8; ++target)
        out.blend_enable[target] = call_state_getter(cpu, 7, {state, target}) & 1;
    out.alpha_test = static_cast<uint32_t>(call_state_getter(cpu, 9, {state}));
    out.logic_op = static_cast<uint32_t>(call_state_getter(cpu, 8, {state}));
}

void read_depth_stencil_state(CPU& cpu, uint64_t state, DepthStencilRecord& out) {
    std::memset(&out, 0, sizeof out);
    out.depth_test = call_state_getter(cpu, 11, {state}) & 1;
    out.depth_write = call_state_getter(cpu, 12, {state}) & 1;
    out.depth_func = static_cast<uint32_t>(call_state_getter(cpu, 13, {state}));
    out.stencil_test = call_state_getter(cpu, 14, {state}) & 1;
    const auto scratch = reinterpret_cast<uintptr_t>(guest_scratch(cpu, 12));
    // The getters number faces from 1 and the record from 0: face 1 fills index 0 (front), face 2
    // index 1 (back).
    for (uint32_t face = 1; face <= 2; ++face) {
        const uint32_t side = face - 1;
        out.stencil_func[side] = static_cast<uint32_t>(call_state_getter(cpu, 15, {state, face}));
        call_state_getter(cpu, 16, {state, face, scratch, scratch + 4, scratch + 8});
        out.fail_op[side] = load<uint32_t>(scratch);
        out.depth_fail_op[side] = load<uint32_t>(scratch + 4);
        out.pass_op[side] = load<uint32_t>(scratch + 8);
    }
}

} // namespace nx::nvn
