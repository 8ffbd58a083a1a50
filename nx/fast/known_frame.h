// A guest frame built unrolled when the frame bound for a function is the one
// its game code is known to build. The frames stay data (the translation and
// the replacement read the same row), but a loop over a row costs as much as
// the rest of a small native call; a frame known when this is compiled is
// performed as straight-line stores and loads instead. The bound row is
// compared on every use, so a frame bound later, or a different one bound at
// the same address, is still built as bound.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/fast/front_end_binding.h"

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace nx::fast {

constexpr bool saves_only_x_registers(const GuestFrame& f) {
    for (uint32_t k = 0; k < f.saved_count; ++k)
        if (f.saved[k].reg >= kSavedD8) return false;
    return f.size != 0;
}

// The prologue and the epilogue of a frame known when this is compiled, as
// enter_guest_frame and leave_guest_frame perform them.
template <const GuestFrame& F> inline void enter_own_frame(GuestContext* ctx) {
    static_assert(saves_only_x_registers(F));
    const uint64_t sp = ctx->sp;
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((*reinterpret_cast<uint64_t*>(sp + static_cast<int64_t>(F.saved[K].slot)) =
              ctx->x[F.saved[K].reg]),
         ...);
    }
    (std::make_integer_sequence<uint32_t, F.saved_count>{});
    ctx->x[29] = sp - 16;
    ctx->sp = sp - F.size;
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((ctx->x[F.kept[K].to] = ctx->x[F.kept[K].from]), ...);
    }
    (std::make_integer_sequence<uint32_t, F.kept_count>{});
}

template <const GuestFrame& F> inline void leave_own_frame(GuestContext* ctx) {
    static_assert(saves_only_x_registers(F));
    const uint64_t sp = ctx->sp + F.size;
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((ctx->x[F.saved[K].reg] =
              *reinterpret_cast<const uint64_t*>(sp + static_cast<int64_t>(F.saved[K].slot))),
         ...);
    }
    (std::make_integer_sequence<uint32_t, F.saved_count>{});
    ctx->sp = sp;
}

// A bound frame whose prologue and epilogue are those of `known`: its size,
// saves and kept arguments (its call sites are read where they are used). One
// that differs only in unused entries or padding is built as bound, which is
// merely slower.
inline bool builds_as(const GuestFrame& bound, const GuestFrame& known) {
    static_assert(std::is_trivially_copyable_v<GuestFrame>);
    return std::memcmp(&bound, &known, offsetof(GuestFrame, call_count)) == 0;
}

// The bound frame's prologue, unrolled when it builds as F; answers whether it
// did, for the matching epilogue.
template <const GuestFrame& F>
inline bool enter_bound_frame(GuestContext* ctx, const GuestFrame& bound) {
    if (builds_as(bound, F)) [[likely]] {
        enter_own_frame<F>(ctx);
        return true;
    }
    enter_guest_frame(ctx, bound);
    return false;
}

template <const GuestFrame& F>
inline void leave_bound_frame(GuestContext* ctx, const GuestFrame& bound, bool known) {
    if (known) [[likely]]
        leave_own_frame<F>(ctx);
    else
        leave_guest_frame(ctx, bound);
}

} // namespace nx::fast
