// The guest CPU state every generated guest function takes. The layout is an
// interface with the translator: offsets and widths are binding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {

struct GuestThreadSlot;

// One SIMD/floating-point register (Q form).
struct alignas(16) Vec128 {
    uint64_t lo;
    uint64_t hi;
};

struct alignas(16) GuestContext {
    uint64_t x[31];             // X0..X30; X30 is the link register
    uint64_t sp_copy;           // SP left by host code after direct graphics calls
    uint64_t sp;                // guest stack pointer
    uint64_t pc;                // branch target handed to the dispatcher
    uint64_t nzcv;              // N Z C V in bits 31..28
    uint64_t tpidr_el0;         // guest thread pointer
    uint64_t tpidrro_el0;       // the thread's TLS page
    uint64_t exclusive_address; // all ones: no reservation
    uint64_t exclusive_value;   // value read by the last load-exclusive
    GuestThreadSlot* owner_thread;
    uint64_t fpcr;
    uint64_t fpsr;
    uint64_t system_word; // preserved, never interpreted
    uint8_t reserved[512 - 344];
    Vec128 v[32]; // V0..V31
};

inline constexpr uint64_t kNoExclusive = ~uint64_t{0};

static_assert(sizeof(GuestContext) == 1024);
static_assert(alignof(GuestContext) == 16);
static_assert(offsetof(GuestContext, x) == 0);
static_assert(offsetof(GuestContext, x) + 30 * 8 == 240);
static_assert(offsetof(GuestContext, sp_copy) == 248);
static_assert(offsetof(GuestContext, sp) == 256);
static_assert(offsetof(GuestContext, pc) == 264);
static_assert(offsetof(GuestContext, nzcv) == 272);
static_assert(offsetof(GuestContext, tpidr_el0) == 280);
static_assert(offsetof(GuestContext, tpidrro_el0) == 288);
static_assert(offsetof(GuestContext, exclusive_address) == 296);
static_assert(offsetof(GuestContext, exclusive_value) == 304);
static_assert(offsetof(GuestContext, owner_thread) == 312);
static_assert(offsetof(GuestContext, fpcr) == 320);
static_assert(offsetof(GuestContext, fpsr) == 328);
static_assert(offsetof(GuestContext, system_word) == 336);
static_assert(offsetof(GuestContext, v) == 512);

// A generated guest function.
using GuestFunction = void (*)(GuestContext*);

} // namespace nx
