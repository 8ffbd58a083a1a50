// What every engine front-end replacement does around the guest code it
// stands in for: guest memory reads and writes, the recognition of a slot's
// target, the registers of an NVN call site, and the common start. Inline,
// since the native path exists to be cheaper than the calls it replaces.
#pragma once

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_context.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_state.h"

#include <cstring>

namespace nx::fast {

inline constexpr uint64_t kNzcvFlags = 0xF0000000ull;

// The test seam of front_end.h; null outside tests.
extern FrontEndDescriptorSeam front_end_seam;

template <typename T> inline T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> inline void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

struct EntryVariable {
    uint64_t variable; // the game's function-pointer variable
    uint64_t target;   // what it holds now
};

inline EntryVariable read_entry(uint64_t slot) {
    const uint64_t variable = load<uint64_t>(slot);
    return {variable, variable ? load<uint64_t>(variable) : 0};
}

template <typename T> inline const T* offered(const T* descriptor) {
    if (const FrontEndDescriptorSeam seam = front_end_seam) [[unlikely]]
        return static_cast<const T*>(seam(descriptor, sizeof *descriptor));
    return descriptor;
}

inline void trace_entry(const GuestContext* ctx, FrontEndFunction f) {
    if (entry_trace_enabled) [[unlikely]]
        trace_guest_call(front_end_address(f), ctx->x[30], ctx->x[0]);
}

// A direct guest call (BL) of one of the small conversion functions.
inline uint64_t call_helper(GuestContext* ctx, FrontEndHelper h, const CallSite& site) {
    ctx->x[30] = site.return_address;
    front_end_helper(h, ctx)(ctx);
    return ctx->x[0];
}

// The guest's own registers at an NVN call site (arguments set by the
// caller): LR, X8 the variable, the branch register and the branch target the
// target the variable holds now. True when that target is still the
// recognised entry, so the record operation may stand in for the call.
template <typename Recognise>
inline bool at_call_site(GuestContext* ctx, const CallSite& site, uint64_t variable,
                         Recognise recognise) {
    const uint64_t target = load<uint64_t>(variable);
    if (site.return_address) ctx->x[30] = site.return_address;
    ctx->x[8] = variable;
    ctx->x[site.branch_register] = target;
    ctx->pc = target;
    return target != 0 && recognise(target) != 0;
}

// What the graphics bridge leaves after a direct graphics call.
inline void after_direct_call(GuestContext* ctx) {
    ctx->sp_copy = ctx->sp;
    ctx->nzcv &= kNzcvFlags;
}

// The NVN call at a call site: the record operation, and what the graphics
// bridge leaves after it, while the target is still the recognised entry;
// otherwise the guest's own call through the dispatcher.
template <typename Recognise, typename Direct>
inline void call_at_site(GuestContext* ctx, const CallSite& site, uint64_t variable,
                         Recognise recognise, Direct direct) {
    if (at_call_site(ctx, site, variable, recognise)) {
        direct();
        after_direct_call(ctx);
    } else {
        dispatch(ctx);
    }
}

// The common start of every replacement: the guest's own code unless the
// mode is native and the up-front targets are recognised.
struct Start {
    FrontEndThreadState& state;
    const FrontEndTranslation& translation;
    int mode;
};

inline Start start(GuestContext* ctx, FrontEndFunction f) {
    FrontEndThreadState& state = front_end_thread_state();
    return {state, front_end_translation(f, ctx), front_end_mode(state, f)};
}

// Recognition up front: the slot names a variable and its target is the entry.
inline bool recognised(const EntryVariable& e, int (*recognise)(uint64_t)) {
    return e.variable != 0 && recognise(e.target) != 0;
}

inline uint64_t command_buffer_of(uint64_t context) {
    return load<uint64_t>(context + kContextCommandBuffer);
}

} // namespace nx::fast
