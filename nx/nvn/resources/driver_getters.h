// How the host asks the guest driver's own getters about objects whose layout
// belongs to the driver (texture views, state objects). The driver layer
// installs the calls; until it does, every getter is missing and answers
// nothing, so readers see zeros.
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
// then 0 and nothing was written).
using DriverGetterCall = bool (*)(CPU& cpu, uint32_t kind, const uint64_t* arguments, size_t count,
                                  uint64_t* result);
// The thread's guest-visible scratch page, for the getters' output arguments.
using DriverScratch = void* (*)(CPU& cpu, size_t size);

struct DriverGetters {
    DriverGetterCall texture_view; // kinds 0 levels, 1 layers, 2 swizzle, 3 format
    DriverGetterCall state;        // kinds 0..21 of the state objects
    DriverScratch scratch;
};

void set_driver_getters(const DriverGetters& getters);

// The calls as the readers make them. A missing getter answers 0.
uint64_t call_texture_view_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments);
uint64_t call_state_object_getter(CPU& cpu, uint32_t kind,
                                  std::initializer_list<uint64_t> arguments);

// The scratch page, or `fallback` (caller memory of at least `size` bytes)
// while no driver is installed. Cleared for `size` bytes before use, so an
// output a getter does not write reads as 0.
uint8_t* driver_scratch(CPU& cpu, size_t size, uint8_t* fallback);

} // namespace nx::nvn
