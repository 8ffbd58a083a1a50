// How the host asks the guest driver's own getters about objects whose layout
// belongs to the driver (texture views, state objects): the getter resolved by
// name through the guest driver, served natively or run as guest code. A
// stand-in may replace the calls (tests and probes without a guest driver).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// A getter of a family by kind, with the guest call's integer arguments in
// X0 upward. Returns false when the driver has no such getter (the answer is
// then 0 and nothing was written). Guest getters run on the context of the
// call being served, so the readers run inside a host entry.
using DriverGetterCall = bool (*)(CPU& cpu, uint32_t kind, const uint64_t* arguments, size_t count,
                                  uint64_t* result);
// The thread's guest-visible scratch page, for the getters' output arguments.
using DriverScratch = void* (*)(CPU& cpu, size_t size);

struct DriverGetters {
    DriverGetterCall texture_view; // kinds 0 levels, 1 layers, 2 swizzle, 3 format
    DriverGetterCall state;        // kinds 0..21 of the state objects
    DriverScratch scratch;
};

// Replaces the guest driver's calls; all null restores them.
void set_driver_getters(const DriverGetters& getters);

// The calls as the readers make them. A missing getter answers 0.
uint64_t call_texture_view_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments);
uint64_t call_state_object_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments);

// The thread's scratch page (or the stand-in's), cleared for `size` bytes,
// so an output a getter does not write reads as 0. `fallback` is unused
// unless the stand-in has no scratch of its own.
uint8_t* driver_scratch(CPU& cpu, size_t size, uint8_t* fallback);

} // namespace nx::nvn
