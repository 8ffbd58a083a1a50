/*
 * Builds instance groups in the scene's guest memory and drives the game's draw functions on them
 * through a fresh register context per call. Guest addresses are used directly as host pointers,
 * and the graphics state is found through the engine's singleton pointer, which the scene must
 * have set up first. A draw runs as a chain in which each function relies on what the one before
 * it left behind.
 */
#include "tests/nx/fast/instance_world.h"

#include "guest/guest_functions.h"
#include "nx/core/guest_context.h"
#include "nx/fast/puzzle_objects.h"

#include <cstring>

namespace nx::test {

namespace {

template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

uint64_t engine_state() {
    return get<uint64_t>(fast::kEngineSingletonPointer);
}

} // namespace

// Arguments fill x0 upwards in list order. The context is local, so whatever the function returns
// is dropped.
void call_guest_function(uint64_t address, std::initializer_list<uint64_t> x) {
    GuestContext ctx{};
    unsigned k = 0;
    for (uint64_t v : x) ctx.x[k++] = v;
    fixture::branch_indirect(&ctx, address);
}

std::vector<RigidObject> InstanceWorld::make_group(uint32_t count, uint32_t class_number) {
    return fixture::instances::make_group([this](uint64_t bytes) { return allocate(bytes); }, count,
                                          class_number);
}

uint64_t InstanceWorld::graphics_state() const {
    return engine_state();
}

void InstanceWorld::set_current_command_buffer(uint64_t command_buffer) {
    put<uint64_t>(engine_state() + 0x5CA0, command_buffer);
}

int InstanceWorld::run_chain(const RigidObject& o, const Draw& d) {
    const uint64_t matrix = o.matrices + 64 * uint64_t{d.index};
    call_guest_function(kRigidDrawFunction, {o.object, d.index});
    call_guest_function(kModelBeginFunction, {matrix});
    call_guest_function(kConstantsFunction, {d.upload, d.buffer, d.buffer_offset});
    // The last call keeps its own context because its result is read back from x0.
    GuestContext ctx{};
    ctx.x[1] = d.buffer;
    ctx.x[2] = d.draw_offset;
    ctx.x[3] = d.buffer_offset + d.draw_offset;
    ctx.x[4] = static_cast<uint64_t>(d.road);
    ctx.x[5] = d.command_buffer;
    fixture::branch_indirect(&ctx, kDrawBlockFunction);
    return static_cast<int>(ctx.x[0]);
}

} // namespace nx::test
