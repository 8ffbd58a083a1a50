/*
 * Passes each guest kernel call down a fixed chain until a stage claims it: the IPC hook, the
 * early switch, the synchronisation stage, then the switch by number, whose default is the thread
 * stage. A claim means the call was answered, even if X0 carries an error code for the guest. A
 * call that no stage claims ends the process. The stages share one guest context, so a stage that
 * declines must leave the argument registers intact for the next.
 */
#include "nx/core/svc.h"

#include "nx/core/hook_census.h"
#include "nx/core/process_exit.h"
#include "nx/core/svc_info.h"
#include "nx/core/svc_memory.h"
#include "nx/core/svc_numbers.h"
#include "nx/core/sync.h"
#include "nx/core/thread.h"

#include "nx/core/console.h"
#include <cstdio>

namespace nx {

void unhandled_svc(const GuestContext& ctx, uint32_t number, uint64_t address) {
    nx::print(stderr, "Unhandled SVC %#x at %#llx x0=%#llx x1=%#llx x2=%#llx x3=%#llx\n", number,
              static_cast<unsigned long long>(address), static_cast<unsigned long long>(ctx.x[0]),
              static_cast<unsigned long long>(ctx.x[1]), static_cast<unsigned long long>(ctx.x[2]),
              static_cast<unsigned long long>(ctx.x[3]));
    end_process(kExitRuntime);
}

uint32_t current_thread_handle(const GuestContext& ctx) {
    const int index = guest_thread_index(ctx);
    if (index < 0) return kMainThreadHandle;
    return kFirstGuestThreadHandle + static_cast<uint32_t>(index);
}

namespace {

// Read without a lock on every call, so the hooks must be in place before guest threads start
// issuing calls.
SvcStageHooks stages{};
const bool hooks_counted = nx::census::members("nx/core", "set_svc_stage_hooks", "SvcStageHooks",
                                               stages, {"ipc", "map_shared_memory"});

// Calls answered before the synchronisation stage sees them.
bool serve_early(GuestContext& ctx, uint32_t number) {
    switch (number) {
    case svc::kMapSharedMemory:
        // The time page claims only its own handle, size and permission, and leaves the registers
        // unchanged when it declines, so the hook still sees the guest's arguments.
        return svc_map_time_shared_memory(ctx) ||
               (stages.map_shared_memory && stages.map_shared_memory(ctx));
    case svc::kCloseHandle:
        return svc_close_thread_handle(ctx) || svc_close_transfer_memory(ctx);
    case svc::kCreateTransferMemory:
        return svc_create_transfer_memory(ctx);
    case svc::kQueryMemory:
        // X2 = 0x7000001000 is answered here, while 0x6FFFFFF000 is offered to the synchronisation
        // stage before serve_by_number.
        return ctx.x[2] >= kModuleSpaceBegin && svc_query_memory(ctx);
    default:
        return false;
    }
}

bool serve_by_number(GuestContext& ctx, uint32_t number) {
    switch (number) {
    case svc::kSetHeapSize:
        return svc_set_heap_size(ctx);
    case svc::kMapMemory:
        return svc_map_memory(ctx);
    case svc::kUnmapMemory:
        return svc_unmap_memory(ctx);
    case svc::kQueryMemory:
        return svc_query_memory(ctx);
    case svc::kBreak:
        // Prints its report and returns false, so handle_svc goes on to unhandled_svc.
        return svc_break(ctx);
    case svc::kGetInfo:
        return svc_get_info(ctx);
    case svc::kMapPhysicalMemory:
        return svc_map_physical_memory(ctx);
    case svc::kUnmapPhysicalMemory:
        return svc_unmap_physical_memory(ctx);
    default:
        return handle_thread_svc(ctx, number);
    }
}

} // namespace

void set_svc_stage_hooks(const SvcStageHooks& hooks) {
    stages = hooks;
}

void handle_svc(GuestContext* ctx, uint32_t number, uint64_t address) {
    if (stages.ipc && stages.ipc(ctx, number, address) != 0) return;
    if (serve_early(*ctx, number)) return;
    if (handle_sync_svc(*ctx, number, current_thread_handle(*ctx)) != 0) return;
    if (serve_by_number(*ctx, number)) return;
    unhandled_svc(*ctx, number, address);
}

} // namespace nx
