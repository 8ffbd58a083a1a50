// The guest address space as boot leaves it, made once per test process, and
// helpers that call the kernel-call entry the way generated code does.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx::test {

// Reserves the stack region, the main TLS page, the heap and an alias region,
// and records the heap and alias bases where the memory calls read them.
void ensure_guest_space();

// Reserves all three alias candidates (where free) so tests can switch the
// alias base between them; false when a candidate could not be had.
bool reserve_alias_candidate(uint64_t base);

// A fresh context with the given X0..X3.
GuestContext make_context(uint64_t x0 = 0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0);

// Calls nx::handle_svc on a copy of ctx and returns the copy.
GuestContext call_svc(uint32_t number, const GuestContext& ctx);

inline void* at(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Host state of the page holding address (MEM_COMMIT, MEM_RESERVE, MEM_FREE).
unsigned long host_state(uint64_t address);
unsigned long host_protect(uint64_t address);

} // namespace nx::test
