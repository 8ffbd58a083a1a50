// A guest frame built unrolled when the frame bound for a function is the one
// its game code is known to build. The frames stay data (the translation and
// the replacement read the same row), but a loop over a row costs as much as
// the rest of a small native call; a frame known when this is compiled is
// performed as straight-line stores and loads instead. Whether the bound row
// is the known one is decided when it is bound (a bound row never changes),
// so a frame bound later, or a different one bound at the same address, is
// still built as bound.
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
    // Each argument read at its own width: the caller stored the registers one
    // by one, and a wide load over two of those stores still in flight waits
    // for both to retire (the compiler merges neighbouring plain copies).
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((ctx->x[F.kept[K].to] = __atomic_load_n(&ctx->x[F.kept[K].from], __ATOMIC_RELAXED)), ...);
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

// Whether a bound frame's prologue and epilogue are those of F: its size, the
// saves and kept arguments it counts (its call sites are read where they are
// used; entries past its counts are never read). Field by field against
// constants, with no call: a library compare costs as much as the frame.
template <const GuestFrame& F> inline bool builds_as(const GuestFrame& bound) {
    static_assert(std::is_trivially_copyable_v<GuestFrame>);
    static_assert(sizeof(SavedRegister) == 4 && offsetof(SavedRegister, slot) == 2);
    static_assert(sizeof(KeptArgument) == 2);
    const auto word = [](const void* at) {
        uint32_t v;
        std::memcpy(&v, at, 4);
        return v & 0xFFFF00FFu; // the byte after the register number is padding
    };
    const auto half = [](const void* at) {
        uint16_t v;
        std::memcpy(&v, at, 2);
        return v;
    };
    uint32_t differ = (bound.size ^ F.size) | (bound.saved_count ^ F.saved_count) |
                      (bound.kept_count ^ F.kept_count);
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((differ |=
          word(&bound.saved[K]) ^
          (uint32_t{F.saved[K].reg} | uint32_t{static_cast<uint16_t>(F.saved[K].slot)} << 16)),
         ...);
    }
    (std::make_integer_sequence<uint32_t, F.saved_count>{});
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((differ |=
          half(&bound.kept[K]) ^ static_cast<uint16_t>(F.kept[K].from | F.kept[K].to << 8)),
         ...);
    }
    (std::make_integer_sequence<uint32_t, F.kept_count>{});
    return differ == 0;
}

// The bound frame's prologue, unrolled when the binding found it builds as F;
// answers whether it did, for the matching epilogue.
template <const GuestFrame& F>
inline bool enter_bound_frame(GuestContext* ctx, const FrontEndTranslation& bound) {
    if (bound.frame_known) [[likely]] {
        enter_own_frame<F>(ctx);
        return true;
    }
    enter_guest_frame(ctx, *bound.frame);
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
