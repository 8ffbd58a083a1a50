// The front end's fixed-state functions: polygon, blend, depth-stencil,
// vertex layout, viewport and scissor, the depth/stencil clear and the pool
// binds. Each decodes the game's state objects itself (state_decoders.h) and
// records the typed packet the NVN entry would have made of them.
#include "nx/core/fp_rounding.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_call.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/state_decoders.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/entry/entry_checks.h"

#include <algorithm>
#include <cstring>

namespace nx::fast {

namespace {

constexpr uint64_t kNzcvEqual = 0x60000000; // Z and C: an equal comparison

// These wrappers turn two-argument classifiers into plain functions of one argument, so their
// addresses fit the pointer type recognised() takes. The index that picks the entry to match is
// fixed at compile time.
template <uint32_t Index> int is_polygon(uint64_t t) {
    return nvn::target_is_polygon_entry(Index, t);
}
template <uint32_t Index> int is_blend_depth(uint64_t t) {
    return nvn::target_is_blend_depth_entry(Index, t);
}
template <uint32_t Index> int is_vertex_state(uint64_t t) {
    return nvn::target_is_vertex_state_entry(Index, t);
}
template <uint32_t Index> int is_viewport(uint64_t t) {
    return nvn::target_is_viewport_entry(Index, t);
}
template <uint32_t Index> int is_scissor_or_clear(uint64_t t) {
    return nvn::target_is_scissor_or_depth_clear(Index, t);
}
template <uint32_t Index> int is_pool(uint64_t t) {
    return nvn::target_is_pool_entry(Index, t);
}
template <uint32_t Slot> int is_raster_toggle(uint64_t t) {
    return nvn::classify_raster_toggle_target(Slot, t);
}

// A call site whose recogniser answers which entry it found (the raster
// toggles, the stencil setters): `direct` gets that answer.
template <typename Recognise, typename Direct>
inline void call_classified(GuestContext* ctx, const CallSite& site, uint64_t variable,
                            Recognise recognise, Direct direct) {
    // The lambda stores the answer as well as returning it, so the classification that allowed the
    // direct path is the one `direct` receives. It is made on the target the variable holds at
    // this call, not the one read up front. An answer of 0 goes to the dispatcher.
    int answer = 0;
    if (at_call_site(ctx, site, variable, [&](uint64_t t) { return answer = recognise(t); })) {
        direct(answer);
        after_direct_call(ctx);
    } else {
        dispatch(ctx);
    }
}

// Writing an S register on AArch64 clears the rest of its V register, so the 32 bits are widened
// with zeros and the upper half is set to 0.
inline void set_single(GuestContext* ctx, uint32_t reg, uint32_t bits) {
    ctx->v[reg] = {bits, 0};
}
inline void set_single(GuestContext* ctx, uint32_t reg, float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    set_single(ctx, reg, bits);
}
// Reinterprets the bits without converting the number: 0x3f800000 gives 1.0f.
inline float single_of(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

} // namespace

// X0 is the context and X1 the polygon record. The targets are checked before any guest register
// or frame slot is written, so the fallback starts the guest function from its entry state. Once
// the frame is entered that way back is gone, and a target that changes later is handled call by
// call through the dispatcher.
void engine_set_polygon_state(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::SetPolygonState;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    constexpr uint64_t kToggle[4] = {kSlotRasterToggles, kSlotRasterToggles + 8,
                                     kSlotRasterToggles + 16, kSlotRasterToggles + 24};
    const EntryVariable polygon = read_entry(kSlotBindPolygonState);
    const EntryVariable clamp = read_entry(kSlotSetPolygonOffsetClamp);
    const EntryVariable multisample = read_entry(kSlotBindMultisampleState);
    const EntryVariable toggle[4] = {read_entry(kToggle[0]), read_entry(kToggle[1]),
                                     read_entry(kToggle[2]), read_entry(kToggle[3])};
    // The first and last toggles are checked too, although the flag bytes may skip them later; one
    // unrecognised target sends the whole function to the guest code.
    if (!recognised(polygon, &is_polygon<0>) || !recognised(clamp, &is_polygon<1>) ||
        !recognised(multisample, &is_polygon<2>) || !recognised(toggle[0], &is_raster_toggle<0>) ||
        !recognised(toggle[1], &is_raster_toggle<1>) ||
        !recognised(toggle[2], &is_raster_toggle<2>) ||
        !recognised(toggle[3], &is_raster_toggle<3>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    // Taken into locals now because the call setups below overwrite X0 and X1.
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    const uint64_t cmdbuf = command_buffer_of(context);

    ctx->x[0] = cmdbuf;
    ctx->x[1] = record;
    call_at_site(ctx, frame.calls[0], polygon.variable, &is_polygon<0>, [&] {
        const PolygonValues d = decode_polygon(load<uint32_t>(record));
        nvn::record_engine_polygon_bias(cmdbuf, 0, offered(&d), verify.on());
    });

    // The record's float order differs from the argument order. With the base at byte 32, S0 takes
    // the float at 40, S1 the one at 32 and S2 the one at 36. They stay raw bits until the
    // descriptor is built, so the registers get the exact stored pattern.
    const uint32_t factor = load<uint32_t>(record + kPolygonOffsetFactors + 8);
    const uint32_t units = load<uint32_t>(record + kPolygonOffsetFactors);
    const uint32_t limit = load<uint32_t>(record + kPolygonOffsetFactors + 4);
    ctx->x[0] = cmdbuf;
    set_single(ctx, 0, factor);
    set_single(ctx, 1, units);
    set_single(ctx, 2, limit);
    call_at_site(ctx, frame.calls[1], clamp.variable, &is_polygon<1>, [&] {
        const float d[3] = {single_of(factor), single_of(units), single_of(limit)};
        nvn::record_engine_polygon_bias(cmdbuf, 1, offered(&d), verify.on());
    });

    // X0 is loaded again before each call, since a callee reached through the dispatcher may have
    // changed it.
    ctx->x[0] = cmdbuf;
    ctx->x[1] = record + kPolygonMultisample;
    call_at_site(ctx, frame.calls[2], multisample.variable, &is_polygon<2>, [&] {
        const uint32_t d =
            decode_multisample(reinterpret_cast<const void*>(record + kPolygonMultisample));
        nvn::record_engine_polygon_bias(cmdbuf, 2, offered(&d), verify.on());
    });

    // A toggle records under the kind of the entry its slot turned out to
    // hold; the two that only count leave X0 = 0 as their placeholder does.
    const auto raster_toggle = [&](uint32_t k, auto recognise, uint64_t value) {
        ctx->x[0] = cmdbuf;
        ctx->x[1] = value;
        // Sites 0 to 2 belong to the three calls above, so toggle k uses site 3 + k, up to site 6
        // for the last one.
        call_classified(ctx, frame.calls[3 + k], toggle[k].variable, recognise, [&](int answer) {
            // Answers count from 1 and kinds from 0, so answer 1 records kind 0. An answer of 0
            // never arrives here, because at_call_site returns false for it.
            const uint32_t kind = static_cast<uint32_t>(answer - 1);
            nvn::record_engine_polygon_option(cmdbuf, kind, static_cast<uint32_t>(value),
                                              verify.on());
            if (kind == 0 || kind == 3) ctx->x[0] = 0;
        });
    };
    uint8_t flags = load<uint8_t>(record + kPolygonFlags);
    if (flags & 1)
        raster_toggle(0, &is_raster_toggle<0>, load<uint32_t>(record + kPolygonSampleMask));
    // The flags byte is read again after a toggle, so a change made by a dispatched callee reaches
    // the next one. Bits 1 and 2 are passed inverted: flags of 6 give 0 to both toggles, flags of
    // 0 give 1 to both.
    flags = load<uint8_t>(record + kPolygonFlags);
    raster_toggle(1, &is_raster_toggle<1>, (flags & 2) ? 0 : 1);
    flags = load<uint8_t>(record + kPolygonFlags);
    raster_toggle(2, &is_raster_toggle<2>, (flags & 4) ? 0 : 1);

    // Unlike bits 1 and 2, bit 3 is passed as it is: flags of 8 give 1. The context's byte stays
    // in X8 as the final value when its bit 1 is clear. When it is set, the last toggle runs after
    // the epilogue, on the caller's stack pointer and restored registers.
    const uint8_t context_flags = load<uint8_t>(context + kContextFlags);
    const uint64_t conservative = (load<uint8_t>(record + kPolygonFlags) >> 3) & 1;
    leave_guest_frame(ctx, frame);
    ctx->x[8] = context_flags;
    if (context_flags & 2) raster_toggle(3, &is_raster_toggle<3>, conservative);
}

// X0 is the context and X1 the blend record. The blend states go out one call at a time, followed
// by the colour state, the channel masks and the blend colour. The blend entry must be recognised
// even when the count is 0 and the loop makes no call.
void engine_set_blend_state(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::SetBlendState;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    const EntryVariable blend = read_entry(kSlotBindBlendState);
    const EntryVariable colour = read_entry(kSlotBindColorState);
    const EntryVariable masks = read_entry(kSlotBindChannelMaskState);
    const EntryVariable blend_colour = read_entry(kSlotSetBlendColor);
    if (!recognised(blend, &is_blend_depth<0>) || !recognised(colour, &is_blend_depth<1>) ||
        !recognised(masks, &is_blend_depth<2>) || !recognised(blend_colour, &is_blend_depth<3>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    const uint64_t cmdbuf = command_buffer_of(context);

    // The guest reloads the array, the count and the slot for every element.
    for (uint32_t k = 0; k < load<uint8_t>(record + kBlendCount); ++k) {
        // States are 8 bytes apart, so element 2 lies 16 bytes into the array. The index is also
        // put in X21, where a dispatched callee that saves its registers would find it.
        const uint64_t state = load<uint64_t>(record + kBlendStates) + 8 * uint64_t{k};
        ctx->x[21] = k;
        ctx->x[0] = cmdbuf;
        ctx->x[1] = state;
        // The loop has a single call site, so each element uses calls[0] and its return address.
        // The variable comes from the slot again rather than from `blend`, which served only for
        // the check up front.
        call_at_site(
            ctx, frame.calls[0], load<uint64_t>(kSlotBindBlendState), &is_blend_depth<0>, [&] {
                const BlendValues d =
                    decode_blend(load<uint32_t>(state), load<uint32_t>(state + 4));
                nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineBlend, offered(&d), verify.on());
            });
    }

    ctx->x[0] = cmdbuf;
    ctx->x[1] = record + kBlendColourState;
    call_at_site(ctx, frame.calls[1], colour.variable, &is_blend_depth<1>, [&] {
        const ColourValues d = decode_colour(load<uint32_t>(record + kBlendColourState));
        nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineColour, offered(&d), verify.on());
    });

    ctx->x[0] = cmdbuf;
    ctx->x[1] = record + kBlendChannelMasks;
    call_at_site(ctx, frame.calls[2], masks.variable, &is_blend_depth<2>, [&] {
        const ChannelMaskValues d =
            decode_channel_mask(load<uint32_t>(record + kBlendChannelMasks));
        nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineChannelMasks, offered(&d), verify.on());
    });

    // The frame is left before the last call, which therefore runs on the caller's stack pointer.
    // The locals cmdbuf and record are not touched by the register restore, so the arguments can
    // still be built from them.
    leave_guest_frame(ctx, frame);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = record + kBlendColour;
    call_at_site(ctx, frame.calls[3], blend_colour.variable, &is_blend_depth<3>, [&] {
        float d[4];
        std::memcpy(d, reinterpret_cast<const void*>(record + kBlendColour), sizeof d);
        nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineBlendColour, offered(&d), verify.on());
    });
}

void engine_set_depth_stencil_state(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::SetDepthStencilState;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    const EntryVariable depth = read_entry(kSlotBindDepthStencilState);
    const EntryVariable stencil[3] = {read_entry(kSlotStencilSetters),
                                      read_entry(kSlotStencilSetters + 8),
                                      read_entry(kSlotStencilSetters + 16)};
    const EntryVariable bounds = read_entry(kSlotSetDepthBounds);
    // The three stencil slots share index 9, whose answer tells which setter was found instead of
    // a plain yes or no. The setters may thus sit in these slots in a different arrangement and
    // still be recorded under the right kind.
    if (!recognised(depth, &is_blend_depth<4>) || !recognised(stencil[0], &is_blend_depth<9>) ||
        !recognised(stencil[1], &is_blend_depth<9>) ||
        !recognised(stencil[2], &is_blend_depth<9>) || !recognised(bounds, &is_blend_depth<8>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    const uint64_t cmdbuf = command_buffer_of(context);

    ctx->x[0] = cmdbuf;
    ctx->x[1] = record;
    call_at_site(ctx, frame.calls[0], depth.variable, &is_blend_depth<4>, [&] {
        const DepthStencilValues d =
            decode_depth_stencil(load<uint32_t>(record), load<uint32_t>(record + 4));
        nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineDepthStencil, offered(&d), verify.on());
    });

    // Front and back faces' masks, then the reference per face; the setter
    // recorded is whichever the slot holds.
    struct Setter {
        uint32_t slot, faces;
    };
    // Row k goes with the u32 at kDepthStencilValues + 4 * k. The last two rows call the same slot
    // twice: the value at byte 16 is sent with faces 2, then the one at byte 20 with faces 1. The
    // order of the rows is the order of the calls.
    constexpr Setter kSetters[4] = {{0, 3}, {1, 3}, {2, 2}, {2, 1}};
    for (uint32_t k = 0; k < 4; ++k) {
        const uint64_t value = load<uint32_t>(record + kDepthStencilValues + 4 * k);
        ctx->x[0] = cmdbuf;
        ctx->x[1] = kSetters[k].faces;
        ctx->x[2] = value;
        call_classified(
            ctx, frame.calls[1 + k], stencil[kSetters[k].slot].variable, &is_blend_depth<9>,
            [&](int answer) {
                // The record keeps only the low 8 bits, while X2 holds the full 32-bit value for a
                // dispatched call: 0x1ff is recorded as 255.
                const uint32_t d[2] = {kSetters[k].faces & 3, static_cast<uint32_t>(value & 255)};
                nvn::record_engine_blend_depth(cmdbuf, static_cast<uint32_t>(answer - 1),
                                               offered(&d), verify.on());
            });
    }

    // Read while the frame still stands and then left in X8. With bit 3 set the function ends
    // without a bounds call; otherwise the call passes 0 in X1 and the range 0 to 1 in S0 and S1.
    const uint8_t flags = load<uint8_t>(record + kDepthStencilFlags);
    leave_guest_frame(ctx, frame);
    ctx->x[8] = flags;
    if (flags & 8) return;
    ctx->x[0] = cmdbuf;
    ctx->x[1] = 0;
    set_single(ctx, 0, 0.0f);
    set_single(ctx, 1, 1.0f);
    call_at_site(ctx, frame.calls[5], bounds.variable, &is_blend_depth<8>, [&] {
        // The fields follow X1, S0 and S1, and the seam is offered the struct as one 12-byte
        // descriptor.
        struct {
            uint32_t enable;
            float min, max;
        } const d{0, 0.0f, 1.0f};
        nvn::record_engine_blend_depth(cmdbuf, nvn::kEngineDepthBounds, offered(&d), verify.on());
    });
}

// X0 is the context and X1 the layout record. Attributes are bound inside the frame and streams
// after it has been left, so the second call sees the caller's stack pointer.
void engine_bind_vertex_layout(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BindVertexLayout;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    const EntryVariable attribs = read_entry(kSlotBindVertexAttribState);
    const EntryVariable streams = read_entry(kSlotBindVertexStreamState);
    if (!recognised(attribs, &is_vertex_state<0>) || !recognised(streams, &is_vertex_state<1>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    const uint64_t cmdbuf = command_buffer_of(context);

    // An absent array binds zeroed states, as the entries make of it.
    const uint32_t attribute_count = load<uint32_t>(record + kLayoutAttributeCount);
    const uint64_t attribute_array = load<uint64_t>(record + kLayoutAttributes);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = attribute_count;
    ctx->x[2] = attribute_array;
    call_at_site(ctx, frame.calls[0], attribs.variable, &is_vertex_state<0>, [&] {
        // The cap protects the fixed array on the stack. A count of 40 records 32 states, while X1
        // above keeps 40, so a dispatched call gets the number the record holds.
        const uint32_t n = std::min(attribute_count, kMaxVertexStates);
        VertexAttributeValues d[kMaxVertexStates];
        // Decoding is asked for n elements only, and the rest of d is not initialised here. The
        // record operation must therefore not read past the n it is given.
        if (attribute_array)
            decode_vertex_attributes(reinterpret_cast<const void*>(attribute_array), n, d);
        else
            std::memset(d, 0, sizeof d);
        nvn::record_engine_vertex_attribs(cmdbuf, n, d, verify.on());
    });

    const uint32_t stream_count = load<uint32_t>(record + kLayoutStreamCount);
    const uint64_t stream_array = load<uint64_t>(record + kLayoutStreams);
    leave_guest_frame(ctx, frame);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = stream_count;
    ctx->x[2] = stream_array;
    call_at_site(ctx, frame.calls[1], streams.variable, &is_vertex_state<1>, [&] {
        const uint32_t n = std::min(stream_count, kMaxVertexStates);
        uint64_t d[kMaxVertexStates] = {};
        // Each stream state is copied as one 8-byte word: three streams take 24 bytes. Without an
        // array the zeros from the initialiser are recorded.
        if (stream_array) std::memcpy(d, reinterpret_cast<const void*>(stream_array), 8 * n);
        nvn::record_engine_vertex_streams(cmdbuf, n, d, verify.on());
    });
}

namespace {

// The registered viewport entries keep element 0 only, and only from a call
// that starts there.
inline bool records_element_zero(uint64_t first, uint64_t count, uint64_t pointer) {
    // Both numbers are judged by their low 32 bits, the count as signed, so 0xffffffff counts as
    // -1 and records nothing. A call starting at element 1 is turned down whatever its count.
    return static_cast<uint32_t>(first) == 0 && static_cast<int32_t>(count) >= 1 && pointer != 0;
}

} // namespace

// X0 is the context and X1 the viewport record. The depth range, viewport and scissor of element 0
// go out first; a count of 2 or more adds three array calls for the remaining elements.
void engine_set_viewport_scissor(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::SetViewportScissor;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    const uint64_t record_at_entry = ctx->x[1];
    const EntryVariable range = read_entry(kSlotSetDepthRange);
    const EntryVariable viewports = read_entry(kSlotSetViewports);
    const EntryVariable scissors = read_entry(kSlotSetScissors);
    // The depth-range array entry is called only for a count of 2 or more. With fewer, its slot is
    // not read, and an unrecognised target there does not force the guest path.
    const bool further = load<uint32_t>(record_at_entry + kViewportCount) >= 2;
    const EntryVariable ranges = further ? read_entry(kSlotSetDepthRanges) : EntryVariable{};
    if (!recognised(range, &is_viewport<0>) || !recognised(viewports, &is_viewport<1>) ||
        !recognised(scissors, &is_viewport<2>) || (further && !recognised(ranges, &is_viewport<3>)))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    const uint64_t cmdbuf = command_buffer_of(context);

    // Far first, as the guest converts them.
    const uint32_t far = guest_double_to_single(load<uint64_t>(record + kViewportFar), ctx->fpcr);
    const uint32_t near = guest_double_to_single(load<uint64_t>(record + kViewportNear), ctx->fpcr);
    ctx->x[0] = cmdbuf;
    set_single(ctx, 0, near);
    set_single(ctx, 1, far);
    call_at_site(ctx, frame.calls[0], range.variable, &is_viewport<0>, [&] {
        const float d[2] = {single_of(near), single_of(far)};
        nvn::record_engine_viewport(cmdbuf, 0, offered(&d), verify.on());
    });

    // One array call: element 0 recorded when the entry would record it.
    const auto array_call = [&](const CallSite& site, uint64_t variable, int (*recognise)(uint64_t),
                                uint32_t type, uint64_t first, uint64_t count, uint64_t pointer) {
        ctx->x[0] = cmdbuf;
        ctx->x[1] = first;
        ctx->x[2] = count;
        ctx->x[3] = pointer;
        call_at_site(ctx, site, variable, recognise, [&] {
            // Returning here skips only the packet. The call-site registers are already set and
            // after_direct_call still runs, so the guest context ends up the same whether or not
            // anything was recorded.
            if (!records_element_zero(first, count, pointer)) return;
            // Sixteen raw bytes serve the four floats of a viewport as well as the four i32 of a
            // scissor, so the copy needs no case for the type.
            uint32_t d[4];
            std::memcpy(d, reinterpret_cast<const void*>(pointer), sizeof d);
            nvn::record_engine_viewport(cmdbuf, type, offered(&d), verify.on());
        });
    };
    array_call(frame.calls[1], viewports.variable, &is_viewport<1>, 1, 0, 1, record + kViewport0);
    array_call(frame.calls[2], scissors.variable, &is_viewport<2>, 2, 0, 1, record + kScissor0);

    const uint32_t count = load<uint32_t>(record + kViewportCount);
    // With no further elements the function ends after three calls, leaving the count in X8.
    if (count < 2) {
        leave_guest_frame(ctx, frame);
        ctx->x[8] = count;
        return;
    }
    // The block holds n viewports of 16 bytes, then n depth ranges of 8, then the scissors. For a
    // count of 3, n is 2: viewports start at byte 0, depth ranges at 32 and scissors at 48. These
    // calls start at element 1, so on the direct path they record no packet.
    const uint64_t n = count - 1, arrays = load<uint64_t>(record + kViewportArrays);
    ctx->x[21] = n;
    ctx->x[22] = arrays;
    array_call(frame.calls[3], viewports.variable, &is_viewport<1>, 1, 1, n, arrays);
    array_call(frame.calls[4], ranges.variable, &is_viewport<3>, 0, 1, n, arrays + 16 * n);
    leave_guest_frame(ctx, frame);
    array_call(frame.calls[5], scissors.variable, &is_viewport<2>, 2, 1, n, arrays + 24 * n);
}

// X0 is the context, X1 the clear record, X2 the stencil value, X3 the mode and S0 the depth. The
// scissor is set first, the engine's own call follows, and the depth/stencil clear comes last,
// after the frame is left.
void engine_clear_depth_stencil(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::ClearDepthStencil;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    const uint32_t mode = static_cast<uint32_t>(ctx->x[3]);
    const EntryVariable scissor = read_entry(kSlotSetScissor);
    const EntryVariable clear = read_entry(kSlotClearDepthStencil);
    // Modes outside 1 to 3 run the guest code. The check also keeps the index into the four-entry
    // mask tables below in range.
    if (mode < 1 || mode > 3 || !recognised(scissor, &is_scissor_or_clear<0>) ||
        !recognised(clear, &is_scissor_or_clear<1>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], record = ctx->x[1];
    const uint32_t stencil = static_cast<uint32_t>(ctx->x[2]);
    const GuestFrame& frame = *s.translation.frame;
    enter_guest_frame(ctx, frame);
    // The depth moves to D8 because the calls below may overwrite V0, while D8 is preserved across
    // calls. This must follow enter_guest_frame, which stores the caller's D8 if the frame row
    // lists it.
    ctx->v[8] = {ctx->v[0].lo, 0};
    ctx->x[22] = load<uint64_t>(record + kClearRectangle);
    ctx->x[23] = load<uint64_t>(record + kClearRectangle + 8);
    const uint64_t cmdbuf = command_buffer_of(context);

    ctx->x[0] = cmdbuf;
    ctx->x[1] = 0;
    ctx->x[2] = 0;
    ctx->x[3] = 0x7fffffff;
    ctx->x[4] = 0x7fffffff;
    call_at_site(ctx, frame.calls[0], scissor.variable, &is_scissor_or_clear<0>, [&] {
        // Recorded as type 2, the type engine_set_viewport_scissor uses for its scissor.
        const int32_t d[4] = {0, 0, 0x7fffffff, 0x7fffffff};
        nvn::record_engine_viewport(cmdbuf, 2, offered(&d), verify.on());
    });

    // The engine's own call: whatever the game put there, through the dispatcher.
    const uint64_t target_variable = load<uint64_t>(kSlotClearTarget);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = ctx->x[2] = ctx->x[3] = 0;
    ctx->x[4] = ctx->x[22];
    ctx->x[5] = ctx->x[23];
    // Used only to set the call-site registers and the branch target. The recogniser answers 0 for
    // any target, the result is ignored, and the dispatcher makes the call.
    at_call_site(ctx, frame.calls[1], target_variable, [](uint64_t) { return 0; });
    dispatch(ctx);

    constexpr uint32_t kDepthMask[4] = {0, 1, 0, 1};
    constexpr uint32_t kStencilMask[4] = {0, 0, 0xffffffff, 0xffffffff};
    // Mode 1 gives a depth mask of 1 and no stencil, mode 2 only the full stencil mask, and mode 3
    // both.
    const uint32_t depth_mask = kDepthMask[mode], stencil_mask = kStencilMask[mode];
    // The dispatched call may have replaced the context's command buffer, so the pointer read
    // earlier is not reused.
    const uint64_t cmdbuf_again = command_buffer_of(context);
    // The depth must come back from D8 before the epilogue restores the caller's value there. Only
    // the low 32 bits are kept, which is the single the clear takes.
    ctx->v[0] = {ctx->v[8].lo & 0xffffffff, 0};
    leave_guest_frame(ctx, frame);
    // No guest comparison is carried out here, so the flags are written directly. They survive the
    // direct path, where after_direct_call keeps the top four bits.
    ctx->nzcv = kNzcvEqual;
    ctx->x[0] = cmdbuf_again;
    ctx->x[1] = depth_mask;
    ctx->x[2] = stencil;
    ctx->x[3] = stencil_mask;
    call_at_site(ctx, frame.calls[2], clear.variable, &is_scissor_or_clear<1>, [&] {
        // The depth is read from V0 when the clear is recorded. The stencil mask narrows to a
        // byte, 0xffffffff becoming 0xff, while X3 keeps the full word.
        nvn::OwnedDepthClear d{single_of(static_cast<uint32_t>(ctx->v[0].lo)), depth_mask, stencil,
                               static_cast<uint8_t>(stencil_mask)};
        nvn::record_owned_depth_clear(cmdbuf_again, *offered(&d), verify.on());
    });
}

// No frame: the pool call is the function's tail call.
void engine_bind_pools(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BindPools;
    const Start s = start(ctx, f);
    if (s.mode == 0) return s.translation.function(ctx);
    // The kind picks the one slot to check. For a kind other than 1 or 2 the variable stays 0, so
    // recognised() fails before it calls a recogniser and the guest code runs.
    const uint8_t kind_at_entry = load<uint8_t>(ctx->x[1] + kPoolKind);
    const EntryVariable pool = kind_at_entry == 1   ? read_entry(kSlotSetTexturePool)
                               : kind_at_entry == 2 ? read_entry(kSlotSetSamplerPool)
                                                    : EntryVariable{};
    if (!recognised(pool, kind_at_entry == 1 ? &is_pool<1> : &is_pool<2>))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::FixedState, s.mode);
    trace_entry(ctx, f);
    const uint64_t record = ctx->x[1];
    // The kind is read again for the call itself, and this second value selects the slot, the
    // recogniser and the recorded type. If it is no longer 1 or 2, the function returns with it in
    // X8 and makes no call.
    const uint8_t kind = load<uint8_t>(record + kPoolKind);
    ctx->x[8] = kind;
    if (kind != 1 && kind != 2) return;
    ctx->nzcv = kNzcvEqual;
    // Both loads come before X0 and X1 are overwritten, because X0 still holds the context here.
    const uint64_t object = load<uint64_t>(record + kPoolObject);
    const uint64_t cmdbuf = command_buffer_of(ctx->x[0]);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = object;
    // A row must be bound even without a frame, since it supplies this call site. If its return
    // address is 0, LR keeps the caller's value and the callee returns straight there.
    call_at_site(ctx, s.translation.frame->calls[0],
                 load<uint64_t>(kind == 1 ? kSlotSetTexturePool : kSlotSetSamplerPool),
                 kind == 1 ? &is_pool<1> : &is_pool<2>,
                 [&] { nvn::record_engine_pool_binding(cmdbuf, kind, object, verify.on()); });
}

} // namespace nx::fast
