// The graphics call bridge between guest code and host graphics entries.
// Guest branches to stubs (and to the replaced SDK functions) arrive through
// the dispatcher's graphics interceptor and run their host entry either on a
// converted copy of the context (an nx::CPU) or, for hot entries with a
// direct variant, on the context itself. Host entries can call back into
// guest code on the context of the call they serve.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"

#include <cstdint>
#include <initializer_list>

namespace nx::nvn {

// The dispatcher's graphics interceptor: non-zero when it served the call
// (results in ctx), 0 when target is no graphics target. Installed by the
// bridge's registering unit before the program starts.
int graphics_dispatch(GuestContext* ctx, uint64_t target);

// Makes graphics_dispatch the dispatcher's graphics interceptor, with the
// dispatcher's inline range test while fast dispatch is on. It reads the
// switches, so the registering unit installs graphics_dispatch_first_call
// before the program starts, and that does this on the first call.
void install_graphics_bridge();
int graphics_dispatch_first_call(GuestContext* ctx, uint64_t target);

// VORELIN_DIRECT_GRAPHICS: 0 never uses direct variants, any other value
// does, 2 also logs each entry's first direct call per thread.
int direct_graphics_mode();

// Runs f on a converted copy of ctx, with ctx as the thread's current
// bridged context meanwhile.
void call_host_with_cpu_struct(GuestContext* ctx, HostEntryFunction f);
// Runs a direct variant; ctx then looks as it would after the conversion.
void call_direct_graphics(GuestContext* ctx, DirectEntryFunction f);

// The two conversions. Into the context, SP goes to sp_copy as well and NZCV
// holds only bits 31..28, one per non-zero flag byte; PC, owner_thread and
// the context's spare area are left alone both ways.
void guest_context_to_cpu(const GuestContext* ctx, CPU& cpu);
void cpu_to_guest_context(const CPU& cpu, GuestContext* ctx);

// Runs the guest function at address on the context of the call being
// served, without offering it to any interceptor. Ends the process (status
// 4) outside a converted call.
void call_guest_from_host(CPU& cpu, uint64_t address);
// The guest function with integer arguments in X0.. (at most 8); returns its
// X0 (or S0), leaving X0..X30 (and V0 for the float form) as they were.
uint64_t call_guest_u64(CPU& cpu, uint64_t address, std::initializer_list<uint64_t> arguments);
float call_guest_float(CPU& cpu, uint64_t address, std::initializer_list<uint64_t> arguments);

// The return address of the game's one draw call site whose direct draws may
// be recorded as typed packets.
inline constexpr uint64_t kTypedIndexedDrawSite = 0x70002fc204;

// Offered a direct draw from that site first: non-zero when it recorded the
// draw itself (f is then not called). Declines until a recorder is set.
using TypedIndexedDrawRecorder = int (*)(DirectEntryFunction f, GuestContext* ctx);
void set_typed_indexed_draw_recorder(TypedIndexedDrawRecorder recorder);
int record_typed_indexed_draw(DirectEntryFunction f, GuestContext* ctx);

} // namespace nx::nvn
