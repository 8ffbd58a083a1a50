// The host-side skin tests' guest: one static array standing at a GPU
// address, the arguments block at its start. The dispatch hooks' members are
// plain function pointers, so the array and its address are template
// arguments rather than state.
#pragma once

#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/skin/skin_dispatch_hooks.h"

#include <cstddef>
#include <cstdint>

namespace nx::test::skin {

// The host bytes of `gpu` in the window, with how many follow before its end.
template <uint8_t* Guest, size_t Bytes, uint64_t Gpu>
nx::nvn::HostRange guest_window_range(uint64_t gpu) {
    if (gpu < Gpu || gpu - Gpu >= Bytes) return {};
    return {reinterpret_cast<uintptr_t>(Guest) + (gpu - Gpu), Bytes - (gpu - Gpu)};
}

// Hooks over the window: the 16-byte arguments block in uniform slot 0 and
// the window's address translation; the test binds its own storage.
template <uint8_t* Guest, size_t Bytes, uint64_t Gpu>
nx::nvn::replay::SkinDispatchHooks guest_window_hooks() {
    nx::nvn::replay::SkinDispatchHooks h{};
    h.compute_uniform = [](uint32_t slot) {
        return slot == 0 ? nx::nvn::BufferRange{Gpu, 16} : nx::nvn::BufferRange{};
    };
    h.gpu_address_to_host_range = &guest_window_range<Guest, Bytes, Gpu>;
    return h;
}

} // namespace nx::test::skin
