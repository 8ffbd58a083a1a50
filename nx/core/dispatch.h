// The only way from a guest address to host code. Generated code calls
// nx::dispatch for every branch whose target is computed at run time; host
// code calls it to start guest threads, fibers and the boot sequence.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

// Runs the guest code at ctx->pc and returns when it returns; the context is
// updated in place. Ends the process (status 3) when no one serves the target.
void dispatch(GuestContext* ctx);

// 1 and the host function when address is a guest function entry, else 0.
int lookup_guest_function(uint64_t address, GuestFunction* out);

// Runs the guest's own function at address, bypassing every interceptor; for
// host replacements that fall back to the guest code.
void call_original_guest_function(GuestContext* ctx, uint64_t address);

// 1 unless VORELIN_GUEST_LOOKUP_CACHE is exactly "0"; set once at boot.
extern uint32_t lookup_cache_enabled;

// The movie shim's interceptor, offered the media-codec targets
// (kCodecFirst..kCodecLast) before any other: non-zero when it served the call
// completely (results written into ctx), 0 with the context untouched. Set
// once by the program's wiring; until then those targets run the game's own
// code.
using CodecDispatch = int (*)(GuestContext* ctx);
void set_codec_dispatch(CodecDispatch interceptor);

// The graphics call bridge's interceptor: non-zero when it served the call
// completely (results written into ctx). Registered once by the bridge; until
// then no target is intercepted.
using GraphicsDispatch = int (*)(GuestContext* ctx, uint64_t target);
void set_graphics_dispatch(GraphicsDispatch interceptor);

// Narrows the targets offered to the graphics interceptor to those at or above
// `from` and those in first..last; the dispatcher turns every other target
// away with an inline range test, before any call. Each set_graphics_dispatch
// offers every target again until the interceptor narrows them.
void set_graphics_targets(uint64_t from, uint64_t first, uint64_t last);

} // namespace nx
