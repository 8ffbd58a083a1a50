// The kernel-call entry of the generated guest code: routes each SVC to the
// stage that serves it and ends the process on anything no stage serves.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

// Arguments arrive in X0..X7 as the Horizon ABI places them; the result code
// goes to X0 and further results to X1 onwards. `address` is the guest address
// of the SVC instruction, used only in the failure line.
void handle_svc(GuestContext* ctx, uint32_t number, uint64_t address);

// Prints "Unhandled SVC ..." with the number, the address and X0..X3 to
// standard error and ends the process with exit status 4.
[[noreturn]] void unhandled_svc(const GuestContext& ctx, uint32_t number, uint64_t address);

// The guest handle of the thread that owns ctx: 1 for the main thread's
// context, 200 + i for guest thread record i.
uint32_t current_thread_handle(const GuestContext& ctx);

} // namespace nx
