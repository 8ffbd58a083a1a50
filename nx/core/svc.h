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

// The stages the services above the kernel add to the router: the IPC stage
// (sessions, the service manager, the host events), offered every call first,
// and the mapping of the services' shared memory other than the time page.
// Set by the program's wiring; until then those calls end unhandled.
struct SvcStageHooks {
    // Non-zero when it served the call.
    int (*ipc)(GuestContext* ctx, uint32_t number, uint64_t address);
    // MapSharedMemory (0x13) of a service's handle; false when not its own.
    bool (*map_shared_memory)(GuestContext& ctx);
};
void set_svc_stage_hooks(const SvcStageHooks& hooks);

// The guest handle of the thread that owns ctx: 1 for the main thread's
// context, 200 + i for guest thread record i.
uint32_t current_thread_handle(const GuestContext& ctx);

} // namespace nx
