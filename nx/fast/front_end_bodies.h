// The native bodies of the front-end functions that render packet handlers
// perform inline: everything a replacement does once its mode is native and
// its target recognised (entry trace, guest frame, call sites, record
// operation, request count). The caller has checked the variable's target up
// front; a target that changed since goes through the dispatcher as usual.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"

#include <cstdint>

namespace nx::fast {

// X0 engine buffer, X1 the 16-byte result. `count`: whether the request
// counts (the packet handlers' address reads do not).
void buffer_address_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                         bool verify, bool count);
// X0 context, X1..X3 group counts; the NVN call is the tail call.
void dispatch_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                   bool verify);
// X0 context, X1 engine program object or 0, X2 engine stage bits.
void bind_program_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                       bool verify);
// X0 context, X1 binding index, X2 the 16-byte address, X4 size.
void bind_vertex_buffer_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                             bool verify);
// X0 context, X1 binding index, X2 stage enum, X3 the 16-byte address, X4 size.
void bind_range_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                     bool storage, bool verify);

// One verified request of the kind, with its periodic line.
void count_front_end_request(FrontEndRequest kind);

} // namespace nx::fast
