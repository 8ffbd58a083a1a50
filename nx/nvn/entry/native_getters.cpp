/*
 * Answers guest getter calls with native code that has the same effect on registers and memory.
 * Each entry point packs its arguments and the memory ranges they touch into a Call, which accept
 * checks against the table address for that kind. serve then runs the family's native function on
 * the thread's bridged context; the compound view prefix uses registers of its own instead. With
 * verify set, the guest function also runs on a private Snapshot, and a difference is fatal. An
 * entry returns 1 with the result stored, or 0 when it declines and leaves the result unwritten.
 * Relaxed atomic counters feed the periodic log lines and the count queries.
 */
#include "nx/nvn/entry/native_getters.h"

#include "nx/core/dispatch.h"
#include "nx/core/guest_context.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/render_log.h"

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace nx::nvn {

// A kind is an index into this table, so the row order must match the cases of texture_view_native
// and the argument count chosen in view_call. A call is served only when its address equals the
// one listed for its kind.
const GuestGetter kTextureViewGetters[kTextureViewKinds] = {
    {"nvnTextureViewGetLevels", 0x7005427ca0},
    {"nvnTextureViewGetLayers", 0x7005427cc0},
    {"nvnTextureViewGetSwizzle", 0x7005427d00},
    {"nvnTextureViewGetFormat", 0x7005427ce0},
};

// Row order is shared with kTextureBuilderFields. The last six rows are named for other builders,
// yet they fit the same native function because each is a single load relative to X0.
const GuestGetter kTextureBuilderScalarGetters[kTextureBuilderScalarKinds] = {
    {"nvnTextureBuilderGetFlags", 0x7005427760},
    {"nvnTextureBuilderGetTarget", 0x7005427770},
    {"nvnTextureBuilderGetWidth", 0x7005427780},
    {"nvnTextureBuilderGetHeight", 0x7005427790},
    {"nvnTextureBuilderGetDepth", 0x70054277a0},
    {"nvnTextureBuilderGetLevels", 0x70054277b0},
    {"nvnTextureBuilderGetFormat", 0x70054277c0},
    {"nvnTextureBuilderGetSamples", 0x70054277d0},
    {"nvnTextureBuilderGetDepthStencilMode", 0x7005427810},
    {"nvnTextureBuilderGetStride", 0x7005427880},
    {"nvnTextureBuilderGetMemoryPool", 0x7005427890},
    {"nvnTextureBuilderGetMemoryOffset", 0x70054278a0},
    {"nvnMemoryPoolBuilderGetMemory", 0x700541ea10},
    {"nvnMemoryPoolBuilderGetSize", 0x700541ea20},
    {"nvnMemoryPoolBuilderGetFlags", 0x700541ea30},
    {"nvnBufferBuilderGetMemoryPool", 0x70054126d0},
    {"nvnBufferBuilderGetMemoryOffset", 0x70054126e0},
    {"nvnBufferBuilderGetSize", 0x70054126f0},
};

const GuestGetter kTextureBuilderOutputGetters[kTextureBuilderOutputKinds] = {
    {"nvnTextureBuilderGetSwizzle", 0x70054277e0},
    {"nvnTextureBuilderGetPackagedTextureLayout", 0x7005427830},
};

const GuestGetter kSamplerBuilderGetters[kSamplerBuilderKinds] = {
    {"nvnSamplerBuilderGetMinMagFilter", 0x70054257f0},
    {"nvnSamplerBuilderGetWrapMode", 0x7005425810},
    {"nvnSamplerBuilderGetLodClamp", 0x7005425830},
    {"nvnSamplerBuilderGetLodBias", 0x7005425850},
    {"nvnSamplerBuilderGetCompare", 0x7005425860},
    {"nvnSamplerBuilderGetBorderColor", 0x7005425880},
    {"nvnSamplerBuilderGetMaxAnisotropy", 0x7005425910},
    {"nvnSamplerBuilderGetReductionFilter", 0x7005425920},
};

const GuestGetter kWindowBuilderGetters[kWindowBuilderKinds] = {
    {"nvnWindowBuilderGetNumTextures", 0x7005429940},
    {"nvnWindowBuilderGetTexture", 0x7005429950},
    {"nvnWindowBuilderGetPresentInterval", 0x7005429970},
    {"nvnWindowBuilderGetNumActiveTextures", 0x7005429980},
};

// The row order is shared with kPackedKinds and with the switch in packed_state_native, so a row
// can only be added or moved in all three together.
const GuestGetter kPackedStateGetters[kPackedStateKinds] = {
    {"nvnVertexAttribStateGetFormat", 0x7005426370},
    {"nvnVertexAttribStateGetStreamIndex", 0x7005426390},
    {"nvnVertexStreamStateGetStride", 0x70054263d0},
    {"nvnVertexStreamStateGetDivisor", 0x70054263e0},
    {"nvnBlendStateGetBlendTarget", 0x7005426110},
    {"nvnBlendStateGetBlendFunc", 0x7005426120},
    {"nvnBlendStateGetBlendEquation", 0x7005426160},
    {"nvnColorStateGetBlendEnable", 0x70054262f0},
    {"nvnColorStateGetLogicOp", 0x7005426300},
    {"nvnColorStateGetAlphaTest", 0x7005426310},
    {"nvnChannelMaskStateGetChannelMask", 0x7005426220},
    {"nvnDepthStencilStateGetDepthTestEnable", 0x7005426520},
    {"nvnDepthStencilStateGetDepthWriteEnable", 0x7005426530},
    {"nvnDepthStencilStateGetDepthFunc", 0x7005426540},
    {"nvnDepthStencilStateGetStencilTestEnable", 0x7005426550},
    {"nvnDepthStencilStateGetStencilFunc", 0x7005426560},
    {"nvnDepthStencilStateGetStencilOp", 0x7005426580},
    {"nvnPolygonStateGetCullFace", 0x7005426660},
    {"nvnPolygonStateGetFrontFace", 0x7005426670},
    {"nvnPolygonStateGetPolygonMode", 0x7005426680},
    {"nvnPolygonStateGetPolygonOffsetEnables", 0x7005426690},
    {"nvnMultisampleStateGetAlphaToCoverageEnable", 0x7005426760},
};

namespace {

// ---- Guest memory (identity-mapped) -------------------------------------------------------

template <typename T> T load(uint64_t address) {
    // Copying through memcpy lets the guest address have any alignment. The address itself is not
    // checked here; accept has already rejected null and wrapping object and output ranges.
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                sizeof value);
    return value;
}
template <typename T> void store(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

// ---- Native computations: the guest getters' effects on a context --------------------------
// Each reads its arguments from the context's registers, reads and writes
// guest memory through them, and sets what the guest getter leaves behind.
using NativeGetter = void (*)(GuestContext& c, uint32_t kind);

// Copies fields of the view through the output pointers in X1 onwards and returns one flag bit in
// X0. The flag byte is read before any store, so an output that overlaps the view cannot change
// the returned bit. Narrow fields are widened, so each output receives a full 32-bit word.
void texture_view_native(GuestContext& c, uint32_t kind) {
    const uint64_t view = c.x[0];
    const uint8_t flags = load<uint8_t>(view);
    switch (kind) {
    case 0:
        store<uint32_t>(c.x[1], load<uint8_t>(view + 1));
        store<uint32_t>(c.x[2], load<uint8_t>(view + 2));
        c.x[0] = flags & 1;
        break;
    case 1:
        store<uint32_t>(c.x[1], load<uint16_t>(view + 4));
        store<uint32_t>(c.x[2], load<uint16_t>(view + 6));
        c.x[0] = (flags >> 1) & 1;
        break;
    case 2:
        store<uint32_t>(c.x[1], load<uint32_t>(view + 12));
        store<uint32_t>(c.x[2], load<uint32_t>(view + 16));
        store<uint32_t>(c.x[3], load<uint32_t>(view + 20));
        store<uint32_t>(c.x[4], load<uint32_t>(view + 24));
        c.x[0] = (flags >> 3) & 1;
        break;
    default:
        store<uint32_t>(c.x[1], load<uint32_t>(view + 8));
        c.x[0] = (flags >> 2) & 1;
        break;
    }
    // X8 ends up with the whole flag byte for each kind. It is not part of the result, but the
    // verified path compares the complete context, scratch registers included.
    c.x[8] = flags;
}

struct Field {
    uint8_t offset;
    uint8_t bytes;
};
// Indexed by kind: kind 9 is {100, 4}, a 32-bit load at object + 100, and kind 10 is {16, 8}, a
// 64-bit load at object + 16. The furthest byte used is 103, which is why the caller declares an
// object of 104 bytes.
constexpr Field kTextureBuilderFields[kTextureBuilderScalarKinds] = {
    {32, 4},  {36, 4}, {40, 4}, {44, 4}, {48, 4}, {52, 4}, {56, 4}, {60, 4}, {80, 4},
    {100, 4}, {16, 8}, {24, 8}, {16, 8}, {24, 8}, {32, 4}, {16, 8}, {24, 8}, {32, 8},
};

void texture_builder_scalar_native(GuestContext& c, uint32_t kind) {
    const Field field = kTextureBuilderFields[kind];
    // A 4-byte field is zero-extended into X0. X0 is both the object address and the destination,
    // so nothing may overwrite it before this load.
    c.x[0] = field.bytes == 8 ? load<uint64_t>(c.x[0] + field.offset)
                              : load<uint32_t>(c.x[0] + field.offset);
}

// Kind 0 copies four words from offset 64 through X1 to X4 and leaves X0 alone, so the result it
// hands back is the builder address. The other kind unpacks the 16-bit value at offset 96.
void texture_builder_output_native(GuestContext& c, uint32_t kind) {
    const uint64_t builder = c.x[0];
    if (kind == 0) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            value = load<uint32_t>(builder + 64 + 4 * i);
            store<uint32_t>(c.x[1 + i], value);
        }
        c.x[8] = value;
        return;
    }
    const uint16_t v = load<uint16_t>(builder + 96);
    // The output is cleared first and overwritten only when the low four bits are non-zero, so a
    // caller sees 0 for an empty value. The packed value was read before this store and survives
    // an overlap.
    store<uint32_t>(c.x[1], 0);
    // For v = 0x1234 the low four bits are 4, so the output becomes 0x123, X0 is 4, X8 is 0x34 and
    // X9 is 0x23. With the low bits zero, X9 keeps its earlier value.
    if (v & 15) {
        store<uint32_t>(c.x[1], (v >> 4) & 0xFFF);
        c.x[0] = v & 15;
        c.x[8] = v & 0xFF;
        c.x[9] = (v >> 4) & 0xFF;
    } else {
        c.x[0] = 0;
        c.x[8] = v;
    }
}

// Three result styles meet here: words stored through pointers, a float in V0, and a plain value
// in X0. Kinds that store through pointers or set V0 leave X0 holding the builder address.
void sampler_builder_native(GuestContext& c, uint32_t kind) {
    const uint64_t builder = c.x[0];
    // Copies consecutive words from the builder, each through its own pointer register starting at
    // X1, and leaves the last word in X8. Loads and stores alternate, so an output overlapping the
    // builder can affect a later word.
    auto outputs = [&](uint32_t offset, uint32_t count) {
        uint32_t value = 0;
        for (uint32_t i = 0; i < count; ++i) {
            value = load<uint32_t>(builder + offset + 4 * i);
            store<uint32_t>(c.x[1 + i], value);
        }
        c.x[8] = value;
    };
    switch (kind) {
    case 0:
        outputs(8, 2);
        break;
    case 1:
        outputs(16, 3);
        break;
    case 2:
        outputs(28, 2);
        break;
    case 3:
        // The raw 32 bits go into the low half of V0 and the high half is cleared. serve takes its
        // result from V0 rather than X0 for this kind and for kind 6.
        c.v[0] = {load<uint32_t>(builder + 36), 0};
        break;
    case 4:
        outputs(40, 2);
        break;
    // Unlike the kinds that use outputs, this one has a single pointer in X1 and writes four
    // consecutive words through it, 16 bytes in all.
    case 5: {
        uint32_t value = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            value = load<uint32_t>(builder + 48 + 4 * i);
            store<uint32_t>(c.x[1] + 4 * i, value);
        }
        c.x[8] = value;
        break;
    }
    case 6:
        c.v[0] = {load<uint32_t>(builder + 64), 0};
        break;
    default:
        c.x[0] = load<uint32_t>(builder + 68);
        break;
    }
}

// Writes registers only, never guest memory, so its caller compares just the context when
// verifying.
void window_builder_native(GuestContext& c, uint32_t kind) {
    const uint64_t builder = c.x[0];
    switch (kind) {
    case 0:
        c.x[0] = load<uint32_t>(builder + 16);
        break;
    case 1: {
        const int32_t index = static_cast<int32_t>(c.x[1]);
        const int32_t count = load<int32_t>(builder + 16);
        // X8 first holds the sign-extended count and is replaced by the array address only when
        // the index is in range. With a count of 3, index 2 loads the entry at array + 16, while
        // index 3 returns 0 and leaves 3 in X8.
        c.x[8] = static_cast<uint64_t>(static_cast<int64_t>(count));
        if (index < count) {
            c.x[8] = load<uint64_t>(builder + 24);
            c.x[0] = load<uint64_t>(c.x[8] + 8 * static_cast<uint64_t>(index));
        } else {
            c.x[0] = 0;
        }
        break;
    }
    case 2:
        c.x[8] = load<uint32_t>(builder + 40);
        // The addition is cut to 32 bits, so a stored 0xFFFFFFFF gives 0 while X8 keeps the stored
        // value.
        c.x[0] = static_cast<uint32_t>(c.x[8] + 1);
        break;
    default:
        c.x[0] = load<uint32_t>(builder + 20);
        break;
    }
}

// Shape of one packed-state call: how many bytes the object has, how many arguments are expected,
// and where the output pointers sit. Outputs lie stride bytes apart, and last_width is the size of
// the final store, so the range covered is stride * (outputs - 1) + last_width.
struct PackedKind {
    uint8_t object_bytes;
    uint8_t arguments;
    uint8_t first_output; // argument index; 0: none
    uint8_t outputs;
    uint8_t stride;
    uint8_t last_width;
};
// Kind 10, {4, 6, 2, 4, 4, 1}, has a 4-byte object and six arguments; arguments 2 to 5 are outputs
// 4 bytes apart and the last store is one byte, so the range is 4 * 3 + 1 = 13 bytes.
constexpr PackedKind kPackedKinds[kPackedStateKinds] = {
    {4, 3, 1, 2, 8, 8}, {4, 1, 0, 0, 0, 0},  {8, 1, 0, 0, 0, 0}, {8, 1, 0, 0, 0, 0},
    {8, 1, 0, 0, 0, 0}, {8, 5, 1, 4, 4, 4},  {8, 3, 1, 2, 4, 4}, {4, 2, 0, 0, 0, 0},
    {4, 1, 0, 0, 0, 0}, {4, 1, 0, 0, 0, 0},  {4, 6, 2, 4, 4, 1}, {8, 1, 0, 0, 0, 0},
    {8, 1, 0, 0, 0, 0}, {8, 1, 0, 0, 0, 0},  {8, 1, 0, 0, 0, 0}, {8, 2, 0, 0, 0, 0},
    {8, 5, 2, 3, 4, 4}, {4, 1, 0, 0, 0, 0},  {4, 1, 0, 0, 0, 0}, {4, 1, 0, 0, 0, 0},
    {4, 1, 0, 0, 0, 0}, {24, 1, 0, 0, 0, 0},
};

// Extracts bit fields from the state words. The first word is loaded up front for every kind; the
// second is loaded only on demand through w1, because some kinds declare an object of just 4
// bytes.
void packed_state_native(GuestContext& c, uint32_t kind) {
    const uint64_t state = c.x[0];
    const uint32_t w = load<uint32_t>(state);
    auto w1 = [&] { return load<uint32_t>(state + 4); };
    // Most single-value kinds leave the unmasked source value in X8 beside the result. Dropping it
    // would leave the result intact but fail the full context comparison.
    auto with_x8 = [&](uint64_t result, uint64_t x8) {
        c.x[0] = result;
        c.x[8] = x8;
    };
    // The values are all computed before the first store, so an output that overlaps the state
    // cannot alter a later one. X8 ends with the last value stored.
    auto outs = [&](uint32_t first, std::initializer_list<uint32_t> values) {
        uint32_t i = 0, last = 0;
        for (uint32_t value : values) {
            store<uint32_t>(c.x[first + i++], value);
            last = value;
        }
        c.x[8] = last;
    };
    switch (kind) {
    // Bits 21 to 30 go out as a 32-bit word and bits 7 to 20 as a 64-bit one. For w = 0x00600800
    // the outputs are 3 and 16, and X8 is 16.
    case 0: {
        const uint64_t offset = (w >> 7) & 0x3FFF;
        store<uint32_t>(c.x[1], (w >> 21) & 0x3FF);
        store<uint64_t>(c.x[2], offset);
        c.x[8] = offset;
        break;
    }
    case 1:
        with_x8(w & 31, w);
        break;
    case 2:
        c.x[0] = w;
        break;
    case 3:
        c.x[0] = w1();
        break;
    case 4:
        with_x8(w & 7, w);
        break;
    case 5: {
        const uint32_t v = w1();
        outs(1, {v & 0x7F, (v >> 8) & 0x7F, load<uint16_t>(state + 6) & 0x7Fu,
                 load<uint8_t>(state + 7) & 0x7Fu});
        break;
    }
    // The byte at state + 3 is the top byte of w, so the fields are bits 24 to 26 and 28 to 30: w
    // = 0x31000000 stores 1 and then 3.
    case 6:
        outs(1, {load<uint8_t>(state + 3) & 7u, (w >> 28) & 7});
        break;
    // The index is taken modulo 32 but selects from a single byte, so indices 8 to 31 give 0 and
    // index 32 reads bit 0 again.
    case 7: {
        const uint64_t shifted = load<uint8_t>(state + 1) >> (c.x[1] & 31);
        with_x8(shifted & 1, shifted);
        break;
    }
    case 8:
        c.x[0] = load<uint8_t>(state + 2);
        break;
    case 9: {
        const uint8_t b = load<uint8_t>(state + 3);
        with_x8(b & 15, b);
        break;
    }
    // The index picks a group of four bits, wrapping after eight groups. With w = 0xA50 and index
    // 1 the shift is 4 and n is 0xA5, so the four output bytes are 1, 0, 1, 0, X9 is 0xA5, X10 is
    // 1 and X8 is 0. Each store is one byte, leaving the gaps between outputs untouched.
    case 10: {
        const uint32_t n = (w >> ((4 * c.x[1]) & 31)) & 0xFF;
        c.x[9] = n;
        for (uint32_t i = 0; i < 4; ++i) store<uint8_t>(c.x[2 + i], (n >> i) & 1);
        c.x[10] = (n >> 2) & 1;
        c.x[8] = (n >> 3) & 1;
        break;
    }
    case 11: {
        const uint8_t b = load<uint8_t>(state);
        with_x8(b & 1, b);
        break;
    }
    case 12:
        with_x8((w >> 1) & 1, w);
        break;
    case 13:
        with_x8((w >> 4) & 15, w);
        break;
    case 14:
        with_x8((w >> 2) & 1, w);
        break;
    // An X1 of 2 selects the upper half of the second word; any other value uses the word as it
    // is, so X8 then holds all 32 bits. X9 receives the upper half in both cases.
    case 15: {
        const uint32_t v1 = w1();
        c.x[9] = v1 >> 16;
        const uint32_t v = static_cast<uint32_t>(c.x[1]) == 2 ? v1 >> 16 : v1;
        with_x8(v & 15, v);
        break;
    }
    // The outputs are not in bit order: shifts of 4, 12 and 8 are used. With v1 = 0x3210 and X1
    // other than 2 they receive 1, 3 and 2, leaving 2 in X8 and 8 in X9. An X1 of 2 moves each
    // shift up by 16.
    case 16: {
        const uint32_t v1 = w1();
        const uint32_t s = static_cast<uint32_t>(c.x[1]) == 2 ? 16 : 0;
        outs(2, {(v1 >> (s + 4)) & 15, (v1 >> (s + 12)) & 15, (v1 >> (s + 8)) & 15});
        c.x[9] = s + 8;
        break;
    }
    case 17:
        with_x8(w & 3, w);
        break;
    case 18:
        with_x8((w >> 2) & 1, w);
        break;
    case 19:
        with_x8((w >> 3) & 3, w);
        break;
    case 20:
        with_x8((w >> 15) & 15, w);
        break;
    default:
        with_x8((w >> 1) & 1, w);
        break;
    }
}

// ---- The common procedure --------------------------------------------------------------

struct Range {
    uint64_t address = 0;
    uint64_t size = 0; // 0: none
    uint64_t end() const { return address + size; }
};

// Tests the last byte rather than the end, so a range that finishes exactly at the top of the
// address space does not count as wrapping. An empty range never wraps.
bool wraps(const Range& r) {
    return r.size && r.address + (r.size - 1) < r.address;
}
// Ranges are half-open, so two that merely touch do not overlap. An empty first range overlaps
// nothing, which lets callers pass an absent output without a separate test.
bool overlaps(const Range& a, uint64_t start, uint64_t size) {
    return a.size && a.address < start + size && start < a.end();
}
bool overlaps(const Range& a, const Range& b) {
    return b.size && overlaps(a, b.address, b.size);
}

// Bits that choose what a verified call compares. Families that write no guest memory leave out
// kCompareMemory.
enum Compare : uint32_t {
    kCompareContext = 1,
    kCompareMemory = 2,
};

// Everything the common steps need to know about one getter call. The object and output ranges
// must cover every byte reached through the pointer arguments, because the snapshot copies only
// these ranges and redirects only addresses inside them.
struct Call {
    CPU* cpu;
    uint32_t kind;
    uint64_t address;
    Range object;
    Range output;               // may be none
    uint64_t arguments[6] = {}; // X0.. as the guest call passes them
    uint32_t argument_count = 0;
    uint32_t pointer_arguments = 0; // bit i: argument i points into object or output

    // Leaves the arguments to the caller: zeroing them costs a string
    // instruction whose start-up is more than the whole getter.
    Call(CPU* c, uint32_t k, uint64_t a, Range o, Range out)
        : cpu(c), kind(k), address(a), object(o), output(out) {}
};

// A private copy of the ranges a getter reads and writes: one block, or one
// per range when they do not overlap.
struct Snapshot {
    alignas(16) uint8_t bytes[256];
    Range blocks[2];
    uint64_t offsets[2];
    uint32_t count = 0;

    // Overlapping ranges become one block so that a store through the output is also seen through
    // the object, as in real memory. An object of 28 bytes at 0x1000 and an output of 16 at 0x1010
    // merge into 0x1000 to 0x1020.
    bool take(const Range& object, const Range& output) {
        if (output.size && overlaps(object, output)) {
            const uint64_t start =
                object.address < output.address ? object.address : output.address;
            const uint64_t end = object.end() > output.end() ? object.end() : output.end();
            blocks[0] = {start, end - start};
            count = 1;
        } else {
            blocks[0] = object;
            count = 1;
            if (output.size) blocks[count++] = output;
        }
        // Each block starts on a 16-byte boundary in the buffer: separate ranges of 28 and 16
        // bytes land at offsets 0 and 32 and use 48 bytes. If the rounded total exceeds the
        // buffer, nothing is copied and the caller declines.
        uint64_t at = 0;
        for (uint32_t i = 0; i < count; ++i) {
            offsets[i] = at;
            at += (blocks[i].size + 15) & ~uint64_t{15};
        }
        if (at > sizeof bytes) return false;
        for (uint32_t i = 0; i < count; ++i)
            std::memcpy(bytes + offsets[i],
                        reinterpret_cast<const void*>(static_cast<uintptr_t>(blocks[i].address)),
                        blocks[i].size);
        return true;
    }
    // Maps a real address to the same offset in its block. An address outside the blocks comes
    // back unchanged, so memory beyond the declared ranges is used in place.
    uint64_t redirect(uint64_t address) const {
        for (uint32_t i = 0; i < count; ++i)
            if (address >= blocks[i].address && address < blocks[i].end())
                return reinterpret_cast<uintptr_t>(bytes + offsets[i]) +
                       (address - blocks[i].address);
        return address;
    }
    // The inverse of redirect, applied to register values. Only a value strictly inside a block's
    // copied bytes is translated; the rounding gap between blocks is not part of either.
    uint64_t restore(uint64_t value) const {
        const auto base = reinterpret_cast<uintptr_t>(bytes);
        for (uint32_t i = 0; i < count; ++i)
            if (value >= base + offsets[i] && value < base + offsets[i] + blocks[i].size)
                return blocks[i].address + (value - base - offsets[i]);
        return value;
    }
    // Meaningful only once both computations have run: the snapshot then holds the guest's stores
    // and real memory holds the native ones. Bytes that neither should touch are compared too,
    // which catches stray writes within the ranges.
    bool matches_memory() const {
        for (uint32_t i = 0; i < count; ++i)
            if (std::memcmp(
                    bytes + offsets[i],
                    reinterpret_cast<const void*>(static_cast<uintptr_t>(blocks[i].address)),
                    blocks[i].size) != 0)
                return false;
        return true;
    }
};

// Unrolled: a copy loop of variable length becomes a string instruction, whose
// start-up costs more than the getter itself.
void load_arguments(GuestContext& c, const Call& call) {
    const uint64_t* a = call.arguments;
    // Falls through from the highest argument down to X0, so registers beyond the argument count
    // keep their old contents. The callers here pass between one and six arguments.
    switch (call.argument_count) {
    case 6:
        c.x[5] = a[5];
        [[fallthrough]];
    case 5:
        c.x[4] = a[4];
        [[fallthrough]];
    case 4:
        c.x[3] = a[3];
        [[fallthrough]];
    case 3:
        c.x[2] = a[2];
        [[fallthrough]];
    case 2:
        c.x[1] = a[1];
        [[fallthrough]];
    default:
        c.x[0] = a[0];
    }
    c.pc = call.address;
}

void redirect_pointers(GuestContext& c, const Call& call, const Snapshot& snapshot) {
    // Only arguments marked as pointers are translated. An index or other plain number must not be
    // marked, since it could happen to equal an address inside a block.
    for (uint32_t i = 0; i < call.argument_count; ++i)
        if (call.pointer_arguments & (1u << i)) c.x[i] = snapshot.redirect(call.arguments[i]);
}

// Registers the guest getter left pointing into the snapshot point back at the
// real memory, as the native computation's do.
void restore_pointers(GuestContext& c, const Snapshot& snapshot) {
    for (uint64_t& x : c.x) x = snapshot.restore(x);
}

// The checks every family makes before computing; the bridged context or null.
inline __attribute__((always_inline)) GuestContext* accept(const Call& call, uint32_t kinds,
                                                           uint64_t expected, const void* result) {
    // The kind is tested against the family's count before anything relies on it. Callers pass 0
    // as the expected address for a kind out of range, so they do not index past their table
    // either.
    if (call.kind >= kinds || !result || !call.cpu) return nullptr;
    GuestContext* ctx = graphics_thread_state().bridged_context;
    if (!ctx) return nullptr;
    if (!call.object.address || wraps(call.object)) return nullptr;
    // An output of size zero means there is none and its address is ignored; otherwise it must
    // pass the same null and wrap tests as the object.
    if (call.output.size && (!call.output.address || wraps(call.output))) return nullptr;
    if (call.address != expected) return nullptr;
    // Ranges touching the CPU state or the bridged context are declined. The native code writes
    // registers in that context while it reads and writes the ranges, so sharing bytes would
    // change its own inputs.
    const uint64_t cpu_at = reinterpret_cast<uintptr_t>(call.cpu);
    const uint64_t ctx_at = reinterpret_cast<uintptr_t>(ctx);
    for (const Range* r : {&call.object, &call.output})
        if (overlaps(*r, cpu_at, sizeof(CPU)) || overlaps(*r, ctx_at, sizeof(GuestContext)))
            return nullptr;
    return ctx;
}

// Runs the guest getter on a private copy while the native computation runs on
// the real context; ends the process on any difference. False when there is
// no guest function to compare with (declined).
__attribute__((noinline)) bool verify_against_guest(GuestContext& real, const Call& call,
                                                    NativeGetter native, const char* mismatch,
                                                    uint32_t compare) {
    // Both ways of declining come before either computation runs, so a call turned away here has
    // not changed the object or the output.
    GuestFunction guest = nullptr;
    if (!lookup_guest_function(call.address, &guest) || !guest) return false;
    Snapshot snapshot;
    if (!snapshot.take(call.object, call.output)) return false;
    alignas(16) GuestContext copy;
    // Copied as raw bytes, padding included, because the comparison below is a memcmp over the
    // whole structure.
    std::memcpy(&copy, &real, sizeof copy);
    redirect_pointers(copy, call, snapshot);
    // The snapshot was taken before either side ran, so both start from the same memory. The guest
    // works on the copy and the native function alone writes the real output, which is what the
    // caller keeps.
    guest(&copy);
    native(real, call.kind);
    // Must come before the comparison: the guest may leave snapshot addresses in registers where
    // the native code leaves real ones, and they would differ even when both are right.
    restore_pointers(copy, snapshot);
    bool same = true;
    if (compare & kCompareContext) same &= std::memcmp(&copy, &real, sizeof copy) == 0;
    if (compare & kCompareMemory) same &= snapshot.matches_memory();
    if (!same) fatal_graphics_error(mismatch, call.kind);
    return true;
}

// The common procedure on the bridged context: load, compute (and verify),
// store the result. 0 when declined.
inline __attribute__((always_inline)) int serve(GuestContext* ctx, const Call& call,
                                                NativeGetter native, const char* mismatch,
                                                uint32_t compare, bool verify, bool float_result,
                                                uint64_t* result) {
    // The verified path needs the complete CPU state, since the guest function runs from it and
    // every register is compared. The arguments are loaded after it so that the call's own values
    // stand.
    if (verify) {
        cpu_to_guest_context(*call.cpu, ctx);
        load_arguments(*ctx, call);
        if (!verify_against_guest(*ctx, call, native, mismatch, compare)) return 0;
    } else {
        // Only the registers the getter reads and writes matter here: the
        // bridge writes the whole register file back when the entry returns,
        // so the full load of the verified path would be copied for nothing.
        load_arguments(*ctx, call);
        native(*ctx, call.kind);
    }
    *result = float_result ? static_cast<uint32_t>(ctx->v[0].lo) : ctx->x[0];
    return 1;
}

// True for the first call and then for each multiple: with every = 1000 that is 1, 1000, 2000 and
// so on. The interval must not be zero.
bool report_due(uint64_t count, uint64_t every) {
    return count == 1 || count % every == 0;
}

// ---- Counters --------------------------------------------------------------------------

std::atomic<uint64_t> view_calls{0}, view_compared{0}, view_declines{0};
// Not a read-modify-write: its report may skip a number under contention.
std::atomic<uint64_t> compound_compared{0};
// Counts served calls, verified or not, with one total shared by all the scalar kinds.
std::atomic<uint64_t> builder_scalar_calls{0};
std::atomic<uint64_t> builder_output_calls[kTextureBuilderOutputKinds];
std::atomic<uint64_t> sampler_calls[kSamplerBuilderKinds];
// Advanced only by verified calls, as is packed_compared, so both stay at zero while verification
// is off.
std::atomic<uint64_t> window_compared[kWindowBuilderKinds];
std::atomic<uint64_t> packed_compared[kPackedStateKinds];

// Returns the value after the increment, so each caller gets a distinct number and a report
// threshold is hit once. Relaxed order is enough because the counters guard no other data.
uint64_t bump(std::atomic<uint64_t>& counter) {
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Runs before the kind has been checked, so it must accept any value. The object size of 28 comes
// from the last field read, a word at offset 24. The output range is 16 bytes whatever the kind,
// though kinds other than 2 store only 8 of them.
Call view_call(CPU* cpu, uint32_t kind, uint64_t address, uint64_t view, uint64_t output) {
    Call call{cpu, kind, address, {view, 28}, {output, 16}};
    // Kind 2 takes the view and four outputs, the others the view and two. Every argument is a
    // pointer, so five arguments give the mask (1 << 5) - 1 = 31.
    const uint32_t count = kind == 2 ? 5 : 3;
    call.arguments[0] = view;
    for (uint32_t i = 1; i < count; ++i) call.arguments[i] = output + 4 * (i - 1);
    call.argument_count = count;
    call.pointer_arguments = (1u << count) - 1;
    return call;
}

} // namespace

int native_texture_view_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t view,
                               uint64_t output, bool verify, uint64_t* result) {
    const Call call = view_call(cpu, kind, address, view, output);
    GuestContext* ctx =
        accept(call, kTextureViewKinds,
               kind < kTextureViewKinds ? kTextureViewGetters[kind].address : 0, result);
    // Counted before the outcome is known, so view_calls includes declined calls. The report below
    // is timed by this number, not by the number of comparisons.
    const uint64_t calls = bump(view_calls);
    if (!ctx || !serve(ctx, call, &texture_view_native,
                       "Native texture-view getter disagrees with original SDK: kind %u",
                       kCompareContext | kCompareMemory, verify, false, result)) {
        bump(view_declines);
        return 0;
    }
    if (verify) {
        const uint64_t compared = bump(view_compared);
        if (report_due(calls, 100000))
            render_log(
                "Native texture-view getters: %llu compared %llu compatibility %llu",
                static_cast<unsigned long long>(calls), static_cast<unsigned long long>(compared),
                static_cast<unsigned long long>(view_declines.load(std::memory_order_relaxed)));
    }
    return 1;
}

// Computes a view getter without disturbing the argument registers of the bridged context: only
// its pc is set. The native function works in a local context instead.
int native_compound_view_prefix(CPU* cpu, uint32_t kind, uint64_t address, uint64_t view,
                                uint64_t output, bool verify, uint64_t* result) {
    const Call call = view_call(cpu, kind, address, view, output);
    GuestContext* ctx =
        accept(call, kTextureViewKinds,
               kind < kTextureViewKinds ? kTextureViewGetters[kind].address : 0, result);
    if (!ctx) return 0;
    ctx->pc = address;
    // The native computation needs only the argument registers.
    alignas(16) GuestContext registers;
    // Only these registers are filled in; the rest of the local context is unset, and
    // texture_view_native reads none of it.
    for (uint32_t i = 0; i < call.argument_count; ++i) registers.x[i] = call.arguments[i];
    if (!verify) {
        texture_view_native(registers, kind);
        *result = registers.x[0];
        return 1;
    }
    GuestFunction guest = nullptr;
    if (!lookup_guest_function(address, &guest) || !guest) return 0;
    Snapshot snapshot;
    if (!snapshot.take(call.object, call.output)) return 0;
    alignas(16) GuestContext copy{};
    // The guest's copy starts from the CPU state rather than the bridged context, then receives
    // the arguments and their redirected pointers in that order.
    cpu_to_guest_context(*cpu, &copy);
    load_arguments(copy, call);
    redirect_pointers(copy, call, snapshot);
    guest(&copy);
    texture_view_native(registers, kind);
    // Only X0 and memory can be compared, because the native side ran with just its argument
    // registers set. No pointers need restoring, as X0 holds a single flag bit for these kinds.
    if (copy.x[0] != registers.x[0] || !snapshot.matches_memory())
        fatal_graphics_error("Compound texture view prefix differs: kind %u", kind);
    const uint64_t compared = compound_compared.load(std::memory_order_relaxed) + 1;
    compound_compared.store(compared, std::memory_order_relaxed);
    if (report_due(compared, 100000))
        render_log("Compound texture view prefix: %llu compared",
                   static_cast<unsigned long long>(compared));
    *result = registers.x[0];
    return 1;
}

int native_texture_builder_scalar(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  bool verify, uint64_t* result) {
    // All kinds share the 104-byte object range, enough for the furthest field in
    // kTextureBuilderFields. There is no output range, so verification compares registers only.
    Call call{cpu, kind, address, {builder, 104}, {}};
    call.arguments[0] = builder;
    call.argument_count = 1;
    call.pointer_arguments = 1;
    GuestContext* ctx = accept(
        call, kTextureBuilderScalarKinds,
        kind < kTextureBuilderScalarKinds ? kTextureBuilderScalarGetters[kind].address : 0, result);
    if (!ctx || !serve(ctx, call, &texture_builder_scalar_native,
                       "Native texture builder getter differs from SDK kind %u", kCompareContext,
                       verify, false, result))
        return 0;
    const uint64_t calls = bump(builder_scalar_calls);
    if (report_due(calls, 1000))
        render_log("Native texture builder scalars: %llu mode %d",
                   static_cast<unsigned long long>(calls), verify ? 2 : 1);
    return 1;
}

int native_texture_builder_output(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  uint64_t output, bool verify, uint64_t* result) {
    Call call{cpu, kind, address, {builder, 104}, {output, 16}};
    call.arguments[0] = builder;
    // Kind 0 takes four output pointers, 4 bytes apart, and the other kind takes one. All of them
    // count as pointer arguments and are redirected for the guest run.
    const uint32_t count = kind == 0 ? 5 : 2;
    for (uint32_t i = 1; i < count; ++i) call.arguments[i] = output + 4 * (i - 1);
    call.argument_count = count;
    call.pointer_arguments = (1u << count) - 1;
    GuestContext* ctx = accept(
        call, kTextureBuilderOutputKinds,
        kind < kTextureBuilderOutputKinds ? kTextureBuilderOutputGetters[kind].address : 0, result);
    if (!ctx || !serve(ctx, call, &texture_builder_output_native,
                       "Native texture builder output differs from SDK kind %u",
                       kCompareContext | kCompareMemory, verify, false, result))
        return 0;
    const uint64_t calls = bump(builder_output_calls[kind]);
    if (report_due(calls, 1000))
        render_log("Native texture builder output kind %u: %llu mode %d", kind,
                   static_cast<unsigned long long>(calls), verify ? 2 : 1);
    return 1;
}

int native_sampler_builder_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  uint64_t output, bool verify, uint64_t* result) {
    // Number of output pointer registers per kind. Kind 5 has one although it writes four words,
    // and kinds 3, 6 and 7 return their value in a register; for a count of zero the output
    // argument is ignored.
    static constexpr uint8_t kOutputPointers[kSamplerBuilderKinds] = {2, 3, 2, 0, 2, 1, 0, 0};
    const uint32_t pointers = kind < kSamplerBuilderKinds ? kOutputPointers[kind] : 0;
    Call call{cpu, kind, address, {builder, 72}, {pointers ? output : 0, pointers ? 16u : 0u}};
    call.arguments[0] = builder;
    for (uint32_t i = 1; i <= pointers; ++i) call.arguments[i] = output + 4 * (i - 1);
    call.argument_count = 1 + pointers;
    call.pointer_arguments = (1u << call.argument_count) - 1;
    GuestContext* ctx =
        accept(call, kSamplerBuilderKinds,
               kind < kSamplerBuilderKinds ? kSamplerBuilderGetters[kind].address : 0, result);
    const bool float_result = kind == 3 || kind == 6;
    if (!ctx ||
        !serve(ctx, call, &sampler_builder_native, "Native sampler getter differs from SDK kind %u",
               kCompareContext | kCompareMemory, verify, float_result, result))
        return 0;
    // The 64-bit result carries just the low 32 bits of a float, so the full vector register is
    // handed to the CPU state here as well.
    if (float_result) cpu->v[0] = {ctx->v[0].lo, ctx->v[0].hi};
    const uint64_t calls = bump(sampler_calls[kind]);
    if (report_due(calls, 1000))
        render_log("Native sampler builder kind %u: %llu mode %d", kind,
                   static_cast<unsigned long long>(calls), verify ? 2 : 1);
    return 1;
}

// The object range covers the builder but not the array that kind 1 follows from offset 24.
// redirect leaves that address alone, so in a verified call both sides read the same real array.
int native_window_builder_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                 int64_t index, bool verify, uint64_t* result) {
    Call call{cpu, kind, address, {builder, 44}, {}};
    call.arguments[0] = builder;
    call.argument_count = 1;
    call.pointer_arguments = 1;
    if (kind == 1) {
        // Only the low 32 bits decide the sign, matching how the native code reads the index. A
        // negative one would pass its index < count test and read before the array, so it is
        // declined first.
        if (static_cast<int32_t>(index) < 0) return 0;
        call.arguments[1] = static_cast<uint64_t>(index);
        call.argument_count = 2;
    }
    GuestContext* ctx =
        accept(call, kWindowBuilderKinds,
               kind < kWindowBuilderKinds ? kWindowBuilderGetters[kind].address : 0, result);
    if (!ctx ||
        !serve(ctx, call, &window_builder_native, "Native window builder differs from SDK kind %u",
               kCompareContext, verify, false, result))
        return 0;
    if (verify) {
        const uint64_t compared = bump(window_compared[kind]);
        if (report_due(compared, 1000))
            render_log("Native window builder kind %u: %llu compared", kind,
                       static_cast<unsigned long long>(compared));
    }
    return 1;
}

int native_packed_state_getter(CPU* cpu, uint32_t kind, uint64_t address, const uint64_t* arguments,
                               size_t count, bool verify, uint64_t* result) {
    if (kind >= kPackedStateKinds || !arguments) return 0;
    const PackedKind shape = kPackedKinds[kind];
    // The argument count must match exactly, since the loops below index the caller's array by
    // positions taken from the shape.
    if (count != shape.arguments || !arguments[0]) return 0;
    Call call{cpu, kind, address, {arguments[0], shape.object_bytes}, {}};
    for (uint32_t i = 0; i < 6; ++i) call.arguments[i] = i < count ? arguments[i] : 0;
    call.argument_count = static_cast<uint32_t>(count);
    call.pointer_arguments = 1;
    if (shape.outputs) {
        const uint64_t first = arguments[shape.first_output];
        for (uint32_t k = 0; k < shape.outputs; ++k) {
            // The outputs are described by one range, so the pointers must be evenly spaced. For
            // kind 10 with a first output of 0x2000, the rest must be 0x2004, 0x2008 and 0x200C;
            // any other layout is declined.
            if (arguments[shape.first_output + k] != first + uint64_t{k} * shape.stride) return 0;
            // For kind 10 this sets bits 2 to 5 on top of bit 0, giving 61; argument 1 is the
            // index and stays unmarked.
            call.pointer_arguments |= 1u << (shape.first_output + k);
        }
        call.output = {first, uint64_t{shape.stride} * (shape.outputs - 1) + shape.last_width};
    }
    GuestContext* ctx = accept(call, kPackedStateKinds, kPackedStateGetters[kind].address, result);
    if (!ctx ||
        !serve(ctx, call, &packed_state_native, "Native packed state differs from SDK kind %u",
               kCompareContext | kCompareMemory, verify, false, result))
        return 0;
    if (verify) {
        const uint64_t compared = bump(packed_compared[kind]);
        if (report_due(compared, 10000))
            render_log("Native packed state kind %u: %llu compared", kind,
                       static_cast<unsigned long long>(compared));
    }
    return 1;
}

// What is counted depends on the family: texture_view includes declined calls, the builder and
// sampler families count served calls, and compound_view, window_builder and packed_state count
// verified ones. Families with a single counter ignore the kind; for the others a kind out of
// range gives 0.
uint64_t native_getter_count(GetterFamily family, uint32_t kind) {
    auto at = [kind](const std::atomic<uint64_t>* counters, uint32_t kinds) -> uint64_t {
        return kind < kinds ? counters[kind].load(std::memory_order_relaxed) : 0;
    };
    switch (family) {
    case GetterFamily::texture_view:
        return view_calls.load(std::memory_order_relaxed);
    case GetterFamily::compound_view:
        return compound_compared.load(std::memory_order_relaxed);
    case GetterFamily::texture_builder_scalar:
        return builder_scalar_calls.load(std::memory_order_relaxed);
    case GetterFamily::texture_builder_output:
        return at(builder_output_calls, kTextureBuilderOutputKinds);
    case GetterFamily::sampler_builder:
        return at(sampler_calls, kSamplerBuilderKinds);
    case GetterFamily::window_builder:
        return at(window_compared, kWindowBuilderKinds);
    case GetterFamily::packed_state:
        return at(packed_compared, kPackedStateKinds);
    }
    return 0;
}

// The three counters are loaded one after another, so while other threads are making calls the
// totals need not belong to the same instant.
TextureViewCounts texture_view_getter_counts() {
    return {view_calls.load(std::memory_order_relaxed),
            view_compared.load(std::memory_order_relaxed),
            view_declines.load(std::memory_order_relaxed)};
}

} // namespace nx::nvn
