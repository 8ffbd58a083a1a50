// The seam between the engine front end's host replacements and the guest
// code they stand in for. The module table maps each front-end address to its
// replacement, so the game's own translation of that function is reachable
// only through here: whatever supplies the translations (the translator's
// output, or the stand-in units of guest/) binds each one, with the guest
// frame its code builds, and binds the small guest helpers the replacements
// call. The frame rows are data so that the translation and the replacement
// build the same frame from one description.
#pragma once

#include "nx/core/guest_context.h"
#include "nx/fast/front_end_state.h"

#include <cstdint>

namespace nx::fast {

inline constexpr uint64_t kFrontEndAddresses[kFrontEndFunctionCount] = {
    0x700032b2a4, // map buffer
    0x700032b2dc, // buffer address
    0x700032b560, // dispatch
    0x700032b574, // array draw
    0x700032b5c4, // indexed draw
    0x700032b644, // polygon state
    0x700032b740, // blend state
    0x700032b7e4, // depth-stencil state
    0x700032b8bc, // vertex layout
    0x700032b910, // program bind
    0x700032ba10, // vertex buffer bind
    0x700032ba60, // viewport and scissor
    0x700032c18c, // depth/stencil clear
    0x700032c338, // pool binds
    0x700032c394, // texture bind
    0x700032c40c, // uniform range bind
    0x700032c478, // storage range bind
};

inline constexpr uint64_t front_end_address(FrontEndFunction f) {
    return kFrontEndAddresses[static_cast<uint32_t>(f)];
}

// The guest's small conversion functions the front end calls.
enum class FrontEndHelper : uint32_t {
    DrawMode,    // primitive enum -> NVN draw mode
    IndexType,   // index-type enum -> NVN index type
    Stage,       // shader-stage enum -> NVN stage
    StageBits,   // engine stage bits -> NVN stage bits
    PassThrough, // returns its 16-byte argument (X0, X1)
    Count
};
inline constexpr uint32_t kFrontEndHelperCount = static_cast<uint32_t>(FrontEndHelper::Count);
inline constexpr uint64_t kFrontEndHelperAddresses[kFrontEndHelperCount] = {
    0x700033022c, 0x700033034c, 0x70003302f8, 0x7000330308, 0x7000330370};

// One register the guest function saves, at its slot relative to SP at entry.
struct SavedRegister {
    uint8_t reg; // 19..28, 29 FP, 30 LR; kSavedD8 + n for Dn
    int16_t slot;
};
inline constexpr uint8_t kSavedD8 = 40;
// An argument register the guest code keeps in a callee-saved one.
struct KeptArgument {
    uint8_t from;
    uint8_t to;
};
// One NVN call or guest call the function makes, in order.
struct CallSite {
    uint64_t return_address; // 0 for a tail call
    uint8_t branch_register; // the register an indirect call branches through
};

inline constexpr uint32_t kMaxSavedRegisters = 12;
inline constexpr uint32_t kMaxKeptArguments = 6;
inline constexpr uint32_t kMaxCallSites = 8;

// The frame a front-end function's guest code builds. FP and LR sit at entry
// SP - 16 and - 8 whenever the function has a frame.
struct GuestFrame {
    uint32_t size; // SP is lowered by this much; 0: no frame
    uint32_t saved_count;
    SavedRegister saved[kMaxSavedRegisters];
    uint32_t kept_count;
    KeptArgument kept[kMaxKeptArguments];
    uint32_t call_count;
    CallSite calls[kMaxCallSites];
};

// What a translation binds: its own host function and its frame, and whether
// that frame is the one the replacement knows for the function (so builds
// unrolled), decided when it is bound.
struct FrontEndTranslation {
    GuestFunction function;
    const GuestFrame* frame;
    bool frame_known;
};

// Called before the first front-end call (from static initialisers of the
// unit that defines the translations); each binding replaces the previous.
// The frame row must stay as it is for as long as it is bound: it is compared
// with the known frame here, not on every call.
void bind_front_end_translation(FrontEndFunction f, GuestFunction function,
                                const GuestFrame* frame);
void bind_front_end_helper(FrontEndHelper h, GuestFunction function);

namespace detail {
// Zero until bound: constant-initialised, so static initialisers of other
// units may bind into them.
extern FrontEndTranslation front_end_translations[kFrontEndFunctionCount];
extern GuestFunction front_end_helpers[kFrontEndHelperCount];
[[noreturn]] void missing_front_end_target(uint64_t address, const GuestContext* ctx);
} // namespace detail

// The bound translation and frame; a front-end call that needs an unbound one
// ends the process as a dispatch of that address would. Inline: every native
// call reads them.
inline const FrontEndTranslation& front_end_translation(FrontEndFunction f,
                                                        const GuestContext* ctx) {
    const FrontEndTranslation& t = detail::front_end_translations[static_cast<uint32_t>(f)];
    if (!t.function || !t.frame) [[unlikely]]
        detail::missing_front_end_target(front_end_address(f), ctx);
    return t;
}
inline GuestFunction front_end_helper(FrontEndHelper h, const GuestContext* ctx) {
    const GuestFunction g = detail::front_end_helpers[static_cast<uint32_t>(h)];
    if (!g) [[unlikely]]
        detail::missing_front_end_target(kFrontEndHelperAddresses[static_cast<uint32_t>(h)], ctx);
    return g;
}

// The prologue and the epilogue of a frame, as the guest code performs them.
inline void enter_guest_frame(GuestContext* ctx, const GuestFrame& frame) {
    if (frame.size == 0) return;
    const uint64_t sp = ctx->sp;
    for (uint32_t k = 0; k < frame.saved_count; ++k) {
        const SavedRegister& s = frame.saved[k];
        const uint64_t value = s.reg >= kSavedD8 ? ctx->v[8 + s.reg - kSavedD8].lo : ctx->x[s.reg];
        *reinterpret_cast<uint64_t*>(sp + static_cast<int64_t>(s.slot)) = value;
    }
    ctx->x[29] = sp - 16;
    ctx->sp = sp - frame.size;
    for (uint32_t k = 0; k < frame.kept_count; ++k)
        ctx->x[frame.kept[k].to] = ctx->x[frame.kept[k].from];
}

inline void leave_guest_frame(GuestContext* ctx, const GuestFrame& frame) {
    if (frame.size == 0) return;
    const uint64_t sp = ctx->sp + frame.size;
    for (uint32_t k = 0; k < frame.saved_count; ++k) {
        const SavedRegister& s = frame.saved[k];
        const uint64_t value =
            *reinterpret_cast<const uint64_t*>(sp + static_cast<int64_t>(s.slot));
        // Loading a D register clears the upper half of its V register.
        if (s.reg >= kSavedD8)
            ctx->v[8 + s.reg - kSavedD8] = {value, 0};
        else
            ctx->x[s.reg] = value;
    }
    ctx->sp = sp;
}

} // namespace nx::fast
