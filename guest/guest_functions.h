// Guest functions written by hand as host functions, for tests and the
// built-in sample, in place of the translator's output. They follow the
// generated-code contract: the context pointer in, registers only through the
// context, nx::dispatch for every branch whose target is computed at run time.
//
//   void add_pair(nx::GuestContext* ctx) { ctx->x[0] += ctx->x[1]; }
//   const nx::fixture::GuestFunctions functions{{0x7000001000, &add_pair}};
//
// The definitions fill the stand-in module tables before main; the tables are
// sealed at the first lookup, like the translator's constant ones.
#pragma once

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_context.h"

#include <cstdint>
#include <initializer_list>
#include <span>

namespace nx::fixture {

struct GuestFunctionDefinition {
    uint64_t address;
    GuestFunction function;
};

// A static object of this type adds its functions to the table of the module
// whose address range holds each address (below subsdk0 counts as main).
class GuestFunctions {
public:
    GuestFunctions(std::initializer_list<GuestFunctionDefinition> definitions);
    explicit GuestFunctions(std::span<const GuestFunctionDefinition> definitions);
};

// What generated code does at a call site, one helper per kind of branch.

// BL: the return address goes to X30 and the callee is a plain host call.
inline void call_direct(GuestContext* ctx, GuestFunction callee, uint64_t return_address) {
    ctx->x[30] = return_address;
    callee(ctx);
}

// BLR: X30 first, then the target through the dispatcher.
inline void call_indirect(GuestContext* ctx, uint64_t target, uint64_t return_address) {
    ctx->x[30] = return_address;
    ctx->pc = target;
    dispatch(ctx);
}

// BR, a computed RET or a tail branch: the target through the dispatcher.
inline void branch_indirect(GuestContext* ctx, uint64_t target) {
    ctx->pc = target;
    dispatch(ctx);
}

// An import stub: X16 the slot's address, X17 its contents, then dispatch.
inline void branch_import(GuestContext* ctx, uint64_t got_slot) {
    ctx->x[16] = got_slot;
    ctx->x[17] = *reinterpret_cast<const uint64_t*>(got_slot);
    ctx->pc = ctx->x[17];
    dispatch(ctx);
}

// The check traced functions begin with.
inline void trace_entry(const GuestContext* ctx, uint64_t entry) {
    if (entry_trace_enabled) trace_guest_call(entry, ctx->x[30], ctx->x[0]);
}

} // namespace nx::fixture
