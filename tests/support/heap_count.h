// The process's heap allocations, counted by a replaced operator new, so that
// a steady state can be shown to allocate nothing. Only the executables that
// link nx_heap_count have the replacement.
#pragma once

#include <cstdint>

namespace nx::test {

uint64_t heap_allocations();

} // namespace nx::test
