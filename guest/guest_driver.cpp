/*
 * Acts out the query side of a graphics driver: a loader turns a function name into a guest
 * address, and the getter at that address unpacks fields from a builder, view or state object in
 * memory. Arguments arrive in x0 upward; results leave through x0, v0 or output pointers, and many
 * getters also leave working values in x8 to x10. The counted wrapper tallies getter runs, while
 * apply_fault can spoil one chosen getter on request. Separately, a table of block sizes per
 * format is written at a fixed address, whose memory install_guest_format_table makes ready first.
 */
#include "guest/guest_driver.h"

#include "guest/guest_functions.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace nx::fixture {

namespace {

// Each address given out here also needs its row in driver_functions, and a getter that calls
// apply_fault repeats it there as `self`. The copies must change together, or the name leads
// nowhere or the fault never matches.
struct DriverFunction {
    const char* name;
    uint64_t address;
};

// What the loader serves: the builder, state-object and texture-view getters.
constexpr DriverFunction kDriverFunctions[] = {
    {"nvnTextureViewGetLevels", 0x7005427ca0},
    {"nvnTextureViewGetLayers", 0x7005427cc0},
    {"nvnTextureViewGetSwizzle", 0x7005427d00},
    {"nvnTextureViewGetFormat", 0x7005427ce0},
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
    {"nvnTextureBuilderGetSwizzle", 0x70054277e0},
    {"nvnTextureBuilderGetPackagedTextureLayout", 0x7005427830},
    {"nvnSamplerBuilderGetMinMagFilter", 0x70054257f0},
    {"nvnSamplerBuilderGetWrapMode", 0x7005425810},
    {"nvnSamplerBuilderGetLodClamp", 0x7005425830},
    {"nvnSamplerBuilderGetLodBias", 0x7005425850},
    {"nvnSamplerBuilderGetCompare", 0x7005425860},
    {"nvnSamplerBuilderGetBorderColor", 0x7005425880},
    {"nvnSamplerBuilderGetMaxAnisotropy", 0x7005425910},
    {"nvnSamplerBuilderGetReductionFilter", 0x7005425920},
    {"nvnWindowBuilderGetNumTextures", 0x7005429940},
    {"nvnWindowBuilderGetTexture", 0x7005429950},
    {"nvnWindowBuilderGetPresentInterval", 0x7005429970},
    {"nvnWindowBuilderGetNumActiveTextures", 0x7005429980},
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

// memcpy rather than a cast and dereference, so an address needs no alignment for T and the bytes
// may belong to an object of another type.
template <typename T> T rd(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                sizeof value);
    return value;
}
template <typename T> void wr(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

std::atomic<uint64_t> getter_runs{0};
// Zero means no getter is to be spoiled; otherwise this is the address of the one that is.
std::atomic<uint64_t> faulted_getter{0};
std::atomic<uint32_t> fault_kind{0};

// Applied at the end of a getter: the output's last word is one no getter
// of the table writes through its own pointers.
void apply_fault(GuestContext* ctx, uint64_t self, uint64_t output) {
    if (faulted_getter.load(std::memory_order_relaxed) != self) return;
    switch (static_cast<GuestDriverFault>(fault_kind.load(std::memory_order_relaxed))) {
    case GuestDriverFault::scratch_register:
        // Flips bit 8 of x8 and leaves x0 and the outputs correct, so only a caller that compares
        // the scratch register can notice.
        ctx->x[8] ^= 0x100;
        break;
    case GuestDriverFault::extra_output:
        // Writes the fourth 32-bit word from the output pointer. Getters that pass 0 as output are
        // unaffected by this kind of fault.
        if (output) wr<uint32_t>(output + 12, 0xFA17ED);
        break;
    case GuestDriverFault::none:
        break;
    }
}

// ---- The loader ------------------------------------------------------------------------

struct LoaderStats {
    // Guards only the map; the two counters are atomic and are updated outside the lock.
    std::mutex mutex;
    std::map<std::string, uint64_t> runs;
    std::atomic<int> running{0};
    std::atomic<uint64_t> reentries{0};
};
LoaderStats& loader_stats() {
    // Allocated once and never freed, so the counts stay usable even while other static objects
    // are being destroyed at exit.
    static LoaderStats* stats = new LoaderStats;
    return *stats;
}

void driver_loader(GuestContext* ctx) {
    LoaderStats& stats = loader_stats();
    // fetch_add returns the count before this call, so anything but 0 means another call is still
    // between here and the fetch_sub at the end. The lock below is held only for the tally, which
    // lets such an overlap show up instead of being serialised away.
    if (stats.running.fetch_add(1) != 0) stats.reentries.fetch_add(1);
    const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(ctx->x[0]));
    {
        std::lock_guard<std::mutex> lock(stats.mutex);
        ++stats.runs[name ? name : ""];
    }
    Sleep(0); // widen the window in which a second caller would re-enter
    ctx->x[0] = name ? guest_driver_function(name) : 0;
    // Starts at 1 to spare the result in x0. A caller that expects x1 to x17 to survive the call
    // reads 0x10AD1, 0x10AD2 and so on instead.
    for (int i = 1; i <= 17; ++i) ctx->x[i] = 0x10AD0 + i; // what a callee may clobber
    stats.running.fetch_sub(1);
}

// ---- Texture views: byte 0 holds which properties the view sets ---------------------------

void view_levels(GuestContext* ctx) {
    const uint64_t v = ctx->x[0];
    // Bit 0 of this byte covers levels, bit 1 layers, bit 2 format and bit 3 swizzle. The view
    // getters write their outputs whether or not the bit is set; x0 alone tells the caller if the
    // values count, and x8 keeps the whole byte.
    const uint8_t set = rd<uint8_t>(v);
    wr<uint32_t>(ctx->x[1], rd<uint8_t>(v + 1));
    wr<uint32_t>(ctx->x[2], rd<uint8_t>(v + 2));
    ctx->x[8] = set;
    ctx->x[0] = set & 1;
    apply_fault(ctx, 0x7005427ca0, ctx->x[1]);
}
void view_layers(GuestContext* ctx) {
    const uint64_t v = ctx->x[0];
    const uint8_t set = rd<uint8_t>(v);
    // Layers are 16-bit in the view but widened to 32 bits in the output, so a caller needs four
    // writable bytes behind each pointer.
    wr<uint32_t>(ctx->x[1], rd<uint16_t>(v + 4));
    wr<uint32_t>(ctx->x[2], rd<uint16_t>(v + 6));
    ctx->x[8] = set;
    ctx->x[0] = (set >> 1) & 1;
    apply_fault(ctx, 0x7005427cc0, ctx->x[1]);
}
void view_swizzle(GuestContext* ctx) {
    const uint64_t v = ctx->x[0];
    const uint8_t set = rd<uint8_t>(v);
    wr<uint32_t>(ctx->x[1], rd<uint32_t>(v + 12));
    wr<uint32_t>(ctx->x[2], rd<uint32_t>(v + 16));
    wr<uint32_t>(ctx->x[3], rd<uint32_t>(v + 20));
    wr<uint32_t>(ctx->x[4], rd<uint32_t>(v + 24));
    ctx->x[8] = set;
    ctx->x[0] = (set >> 3) & 1;
}
void view_format(GuestContext* ctx) {
    const uint64_t v = ctx->x[0];
    const uint8_t set = rd<uint8_t>(v);
    wr<uint32_t>(ctx->x[1], rd<uint32_t>(v + 8));
    ctx->x[8] = set;
    ctx->x[0] = (set >> 2) & 1;
    apply_fault(ctx, 0x7005427ce0, ctx->x[1]);
}

// ---- Builders ---------------------------------------------------------------------------

template <uint32_t Offset> void field32(GuestContext* ctx) {
    // The load replaces the object pointer in x0 with the field, zero-extended to 64 bits. The
    // offset is fixed where the getter is listed in driver_functions, so builders with different
    // layouts share this template.
    ctx->x[0] = rd<uint32_t>(ctx->x[0] + Offset);
}
template <uint32_t Offset> void field64(GuestContext* ctx) {
    ctx->x[0] = rd<uint64_t>(ctx->x[0] + Offset);
}
void texture_flags(GuestContext* ctx) {
    // The fault comes after the read because it alters what the getter leaves behind, not what it
    // loads.
    field32<32>(ctx);
    apply_fault(ctx, 0x7005427760, 0);
}

void texture_swizzle(GuestContext* ctx) {
    const uint64_t b = ctx->x[0];
    wr<uint32_t>(ctx->x[1], rd<uint32_t>(b + 64));
    wr<uint32_t>(ctx->x[2], rd<uint32_t>(b + 68));
    wr<uint32_t>(ctx->x[3], rd<uint32_t>(b + 72));
    // The fourth word passes through x8 on its way out, so x8 ends up holding it; the first three
    // leave no trace in a register.
    ctx->x[8] = rd<uint32_t>(b + 76);
    wr<uint32_t>(ctx->x[4], static_cast<uint32_t>(ctx->x[8]));
    apply_fault(ctx, 0x70054277e0, 0);
}
void texture_packaged_layout(GuestContext* ctx) {
    // The low four bits are the result and the upper twelve go to the output. For 0x1234, x0 is 4
    // and the output 0x123, with 0x34 left in x8 and 0x23 in x9. When the low four bits are 0, x0
    // and the output are both 0, and x9 is not touched.
    const uint32_t v = rd<uint16_t>(ctx->x[0] + 96);
    wr<uint32_t>(ctx->x[1], 0);
    ctx->x[8] = v;
    if ((v & 15) == 0) {
        ctx->x[0] = 0;
        return;
    }
    ctx->x[8] = v & 0xFF;
    ctx->x[9] = (v >> 4) & 0xFF;
    wr<uint32_t>(ctx->x[1], (v >> 4) & 0xFFF);
    ctx->x[0] = v & 15;
}

// Consecutive words go to separate pointers, x1, x2 and so on, and x8 keeps the last one read.
// sampler_border differs: it fills one array of four words behind x1.
template <uint32_t Offset, uint32_t Count> void sampler_words(GuestContext* ctx) {
    for (uint32_t i = 0; i < Count; ++i) {
        ctx->x[8] = rd<uint32_t>(ctx->x[0] + Offset + 4 * i);
        wr<uint32_t>(ctx->x[1 + i], static_cast<uint32_t>(ctx->x[8]));
    }
}
template <uint32_t Offset> void sampler_float(GuestContext* ctx) {
    // The float's bits are copied unchanged, not converted, and the rest of v0 is cleared, as a
    // 32-bit load into a vector register does.
    ctx->v[0].lo = rd<uint32_t>(ctx->x[0] + Offset);
    ctx->v[0].hi = 0;
}
void sampler_min_mag(GuestContext* ctx) {
    sampler_words<8, 2>(ctx);
    apply_fault(ctx, 0x70054257f0, 0);
}
void sampler_border(GuestContext* ctx) {
    for (uint32_t i = 0; i < 4; ++i) {
        ctx->x[8] = rd<uint32_t>(ctx->x[0] + 48 + 4 * i);
        wr<uint32_t>(ctx->x[1] + 4 * i, static_cast<uint32_t>(ctx->x[8]));
    }
}

void window_texture(GuestContext* ctx) {
    const int32_t count = rd<int32_t>(ctx->x[0] + 16);
    const int32_t index = static_cast<int32_t>(ctx->x[1]);
    // The count is sign-extended into x8 before the test, so x8 holds it when the index is too
    // large and x0 answers 0. Otherwise x8 ends up with the address of the texture array.
    ctx->x[8] = static_cast<uint64_t>(int64_t{count});
    if (index >= count) {
        ctx->x[0] = 0;
        apply_fault(ctx, 0x7005429950, 0);
        return;
    }
    ctx->x[8] = rd<uint64_t>(ctx->x[0] + 24);
    ctx->x[0] = rd<uint64_t>(ctx->x[8] + 8 * static_cast<int64_t>(index));
    apply_fault(ctx, 0x7005429950, 0);
}
void window_interval(GuestContext* ctx) {
    ctx->x[8] = rd<uint32_t>(ctx->x[0] + 40);
    // The builder holds the interval less one: a stored 0 reads as 1. The sum is cut to 32 bits,
    // so 0xFFFFFFFF wraps to 0.
    ctx->x[0] = static_cast<uint32_t>(ctx->x[8] + 1);
}

// ---- State objects: w = word 0, w1 = word 1 -------------------------------------------------

uint32_t w0(const GuestContext* ctx) {
    return rd<uint32_t>(ctx->x[0]);
}
uint32_t w1(const GuestContext* ctx) {
    return rd<uint32_t>(ctx->x[0] + 4);
}
// Mask applies after the shift and is a value, not a width: <15, 15> takes the four bits 15 to 18,
// so word 0x28000 gives 5. x8 keeps the unshifted word.
template <uint32_t Shift, uint32_t Mask> void word_bits(GuestContext* ctx) {
    ctx->x[8] = w0(ctx);
    ctx->x[0] = (ctx->x[8] >> Shift) & Mask;
}

void depth_func(GuestContext* ctx) {
    word_bits<4, 15>(ctx);
    apply_fault(ctx, 0x7005426540, 0);
}

void attrib_format(GuestContext* ctx) {
    const uint32_t w = w0(ctx);
    // Bits 21 to 30 are the format and bits 7 to 20 the offset: 0x00A00080 gives 5 and 1. The
    // second output is 64 bits wide, so its pointer needs eight writable bytes.
    wr<uint32_t>(ctx->x[1], (w >> 21) & 0x3FF);
    ctx->x[8] = (w >> 7) & 0x3FFF;
    wr<uint64_t>(ctx->x[2], ctx->x[8]);
}
void stream_stride(GuestContext* ctx) {
    ctx->x[0] = w0(ctx);
}
void stream_divisor(GuestContext* ctx) {
    ctx->x[0] = w1(ctx);
}
void blend_func(GuestContext* ctx) {
    const uint64_t s = ctx->x[0];
    // Word 1 packs four 7-bit factors, one to a byte, lowest byte first: 0x04030201 gives 1, 2, 3
    // and 4. The top bit of each byte is masked off, and the last two are read through narrower
    // loads at bytes 6 and 7.
    wr<uint32_t>(ctx->x[1], w1(ctx) & 0x7F);
    wr<uint32_t>(ctx->x[2], (w1(ctx) >> 8) & 0x7F);
    wr<uint32_t>(ctx->x[3], rd<uint16_t>(s + 6) & 0x7F);
    ctx->x[8] = rd<uint8_t>(s + 7) & 0x7F;
    wr<uint32_t>(ctx->x[4], static_cast<uint32_t>(ctx->x[8]));
}
void blend_equation(GuestContext* ctx) {
    // Byte 3 is the top byte of word 0, so this takes bits 24 to 26 and the next output bits 28 to
    // 30: 0x21000000 gives 1, then 2.
    wr<uint32_t>(ctx->x[1], rd<uint8_t>(ctx->x[0] + 3) & 7);
    ctx->x[8] = (w0(ctx) >> 28) & 7;
    wr<uint32_t>(ctx->x[2], static_cast<uint32_t>(ctx->x[8]));
}
void color_blend_enable(GuestContext* ctx) {
    // One enable bit per target in byte 1. Targets 8 to 31 shift past the byte and read as 0, and
    // the mask of 31 keeps the shift within what C++ defines.
    ctx->x[8] = rd<uint8_t>(ctx->x[0] + 1) >> (ctx->x[1] & 31);
    ctx->x[0] = ctx->x[8] & 1;
}
void color_logic_op(GuestContext* ctx) {
    ctx->x[0] = rd<uint8_t>(ctx->x[0] + 2);
}
void color_alpha_test(GuestContext* ctx) {
    ctx->x[8] = rd<uint8_t>(ctx->x[0] + 3);
    ctx->x[0] = ctx->x[8] & 15;
}
void channel_mask(GuestContext* ctx) {
    // Each target owns four bits, but eight are kept, so x9 also shows the next target's. For word
    // 0xF35 and target 1, n is 0xF3: the first two outputs get 1, the last two 0. Outputs are
    // single bytes, unlike the 32-bit ones of the other state getters.
    const uint32_t n = (w0(ctx) >> ((ctx->x[1] * 4) & 31)) & 0xFF;
    ctx->x[9] = n;
    wr<uint8_t>(ctx->x[2], n & 1);
    wr<uint8_t>(ctx->x[3], (n >> 1) & 1);
    ctx->x[10] = (n >> 2) & 1;
    wr<uint8_t>(ctx->x[4], static_cast<uint8_t>(ctx->x[10]));
    ctx->x[8] = (n >> 3) & 1;
    wr<uint8_t>(ctx->x[5], static_cast<uint8_t>(ctx->x[8]));
}
void depth_test_enable(GuestContext* ctx) {
    ctx->x[8] = rd<uint8_t>(ctx->x[0]);
    ctx->x[0] = ctx->x[8] & 1;
}
void stencil_func(GuestContext* ctx) {
    const uint32_t word = w1(ctx);
    ctx->x[9] = word >> 16;
    // A second argument of 2 picks the upper half of word 1; other values pick the lower half. x9
    // gets the upper half in both cases.
    ctx->x[8] = static_cast<uint32_t>(ctx->x[1]) == 2 ? ctx->x[9] : word;
    ctx->x[0] = ctx->x[8] & 15;
}
void stencil_op(GuestContext* ctx) {
    const uint32_t word = w1(ctx);
    // The same choice of half as in stencil_func. The fields are not read in ascending order: the
    // second output comes from the highest one. With 2 and word 1 at 0x43210000, the shifts are
    // 20, 28 and 24 and the outputs 2, 4 and 3.
    const uint32_t s = static_cast<uint32_t>(ctx->x[1]) == 2 ? 16 : 0;
    wr<uint32_t>(ctx->x[2], (word >> (s + 4)) & 15);
    wr<uint32_t>(ctx->x[3], (word >> (s + 12)) & 15);
    ctx->x[9] = s + 8;
    ctx->x[8] = (word >> ctx->x[9]) & 15;
    wr<uint32_t>(ctx->x[4], static_cast<uint32_t>(ctx->x[8]));
}

// Every getter counts its runs, so tests can tell whether the guest code ran.
template <GuestFunction Getter> void counted(GuestContext* ctx) {
    // The getter is a template argument, so each row of driver_functions gets a distinct function
    // that still fits a plain pointer. The loader is listed without this wrapper and keeps its own
    // counts.
    getter_runs.fetch_add(1, std::memory_order_relaxed);
    Getter(ctx);
}

// One template can serve several addresses, such as field64<16> for the pool of a texture or
// buffer builder, since the object's address comes in x0.
const GuestFunctions driver_functions{
    {kGuestDriverLoader, &driver_loader},
    {0x7005427ca0, &counted<&view_levels>},
    {0x7005427cc0, &counted<&view_layers>},
    {0x7005427d00, &counted<&view_swizzle>},
    {0x7005427ce0, &counted<&view_format>},
    {0x7005427760, &counted<&texture_flags>},
    {0x7005427770, &counted<&field32<36>>},
    {0x7005427780, &counted<&field32<40>>},
    {0x7005427790, &counted<&field32<44>>},
    {0x70054277a0, &counted<&field32<48>>},
    {0x70054277b0, &counted<&field32<52>>},
    {0x70054277c0, &counted<&field32<56>>},
    {0x70054277d0, &counted<&field32<60>>},
    {0x7005427810, &counted<&field32<80>>},
    {0x7005427880, &counted<&field32<100>>},
    {0x7005427890, &counted<&field64<16>>},
    {0x70054278a0, &counted<&field64<24>>},
    {0x700541ea10, &counted<&field64<16>>},
    {0x700541ea20, &counted<&field64<24>>},
    {0x700541ea30, &counted<&field32<32>>},
    {0x70054126d0, &counted<&field64<16>>},
    {0x70054126e0, &counted<&field64<24>>},
    {0x70054126f0, &counted<&field64<32>>},
    {0x70054277e0, &counted<&texture_swizzle>},
    {0x7005427830, &counted<&texture_packaged_layout>},
    {0x70054257f0, &counted<&sampler_min_mag>},
    {0x7005425810, &counted<&sampler_words<16, 3>>},
    {0x7005425830, &counted<&sampler_words<28, 2>>},
    {0x7005425850, &counted<&sampler_float<36>>},
    {0x7005425860, &counted<&sampler_words<40, 2>>},
    {0x7005425880, &counted<&sampler_border>},
    {0x7005425910, &counted<&sampler_float<64>>},
    {0x7005425920, &counted<&field32<68>>},
    {0x7005429940, &counted<&field32<16>>},
    {0x7005429950, &counted<&window_texture>},
    {0x7005429970, &counted<&window_interval>},
    {0x7005429980, &counted<&field32<20>>},
    {0x7005426370, &counted<&attrib_format>},
    {0x7005426390, &counted<&word_bits<0, 31>>},
    {0x70054263d0, &counted<&stream_stride>},
    {0x70054263e0, &counted<&stream_divisor>},
    {0x7005426110, &counted<&word_bits<0, 7>>},
    {0x7005426120, &counted<&blend_func>},
    {0x7005426160, &counted<&blend_equation>},
    {0x70054262f0, &counted<&color_blend_enable>},
    {0x7005426300, &counted<&color_logic_op>},
    {0x7005426310, &counted<&color_alpha_test>},
    {0x7005426220, &counted<&channel_mask>},
    {0x7005426520, &counted<&depth_test_enable>},
    {0x7005426530, &counted<&word_bits<1, 1>>},
    {0x7005426540, &counted<&depth_func>},
    {0x7005426550, &counted<&word_bits<2, 1>>},
    {0x7005426560, &counted<&stencil_func>},
    {0x7005426580, &counted<&stencil_op>},
    {0x7005426660, &counted<&word_bits<0, 3>>},
    {0x7005426670, &counted<&word_bits<2, 1>>},
    {0x7005426680, &counted<&word_bits<3, 3>>},
    {0x7005426690, &counted<&word_bits<15, 15>>},
    {0x7005426760, &counted<&word_bits<1, 1>>},
};

// ---- The format table ------------------------------------------------------------------

struct Block {
    // Width and height are in texels and bytes is the size of one block; an uncompressed format is
    // a 1 by 1 block.
    uint8_t width, height, bytes;
};
Block format_block(uint32_t f) {
    constexpr Block kAstc[] = {{4, 4, 16},  {5, 4, 16},   {5, 5, 16},   {6, 5, 16},  {6, 6, 16},
                               {8, 5, 16},  {8, 6, 16},   {8, 8, 16},   {10, 5, 16}, {10, 6, 16},
                               {10, 8, 16}, {10, 10, 16}, {12, 10, 16}, {12, 12, 16}};
    // The order matters: the single values go first, since 0 would also pass the f <= 3 test
    // below. Formats that no test claims, such as 10 to 24, fall through to 4 bytes at the end.
    if (f == 0) return {0, 0, 0};
    if (f == kFormatNoBytes) return {1, 1, 0};
    if (f <= 3) return {1, 1, 1};
    if (f <= 9) return {1, 1, 2};
    if (f >= 25 && f <= 28) return {1, 1, 3};  // RGB8
    if (f >= 29 && f <= 33) return {1, 1, 6};  // RGB16
    if (f >= 34 && f <= 36) return {1, 1, 12}; // RGB32
    if (f >= 44 && f <= 47) return {1, 1, 8};
    if (f >= 48 && f <= 51) return {1, 1, 16};
    if (f >= 65 && f <= 78) return {4, 4, static_cast<uint8_t>(f <= 67 ? 8 : 16)};
    // Two runs of 14 formats share the same block shapes, hence the remainder: 128 and 142 both
    // give index 7, an 8 by 8 block.
    if (f >= 121 && f < 121 + 2 * 14) return kAstc[(f - 121) % 14];
    return {1, 1, 4};
}

} // namespace

uint64_t guest_driver_function(const char* name) {
    // Names must match exactly, and an unknown one gives 0. strcmp needs a real string, which is
    // why driver_loader handles a null name itself.
    for (const DriverFunction& function : kDriverFunctions)
        if (std::strcmp(function.name, name) == 0) return function.address;
    return 0;
}

void write_guest_format_table() {
    for (uint32_t f = 0; f < kGuestFormatCount; ++f) {
        uint8_t entry[kGuestFormatEntrySize];
        // Fills the bytes that are not set below with a nonzero mark that varies by format: 5
        // gives 0x85, 130 gives 0x82. A reader that takes the wrong byte then gets at least 0x80,
        // while the sizes stored here are at most 16.
        std::memset(entry, static_cast<int>(0x80 | (f & 0x7F)), sizeof entry);
        const Block block = format_block(f);
        entry[0] = block.width;
        entry[1] = block.height;
        entry[8] = block.bytes;
        std::memcpy(reinterpret_cast<void*>(
                        static_cast<uintptr_t>(kGuestFormatTable + f * kGuestFormatEntrySize)),
                    entry, sizeof entry);
    }
}

void install_guest_format_table() {
    // Reservations go by 64 KiB: reserve the table's whole granule, then
    // commit what is not committed yet.
    const uint64_t granule = kGuestFormatTable & ~uint64_t{0xFFFF};
    // One past the table's last byte. Only one granule is reserved here, so the table has to end
    // within it for its pages to be ready to commit.
    const uint64_t end = kGuestFormatTable + uint64_t{kGuestFormatCount} * kGuestFormatEntrySize;
    MEMORY_BASIC_INFORMATION info{};
    void* base = reinterpret_cast<void*>(static_cast<uintptr_t>(granule));
    // Reserves only when the range is free, so a repeated call or an earlier reservation is left
    // as it stands.
    if (VirtualQuery(base, &info, sizeof info) && info.State == MEM_FREE)
        VirtualAlloc(base, 0x10000, MEM_RESERVE, PAGE_READWRITE);
    for (uint64_t page = kGuestFormatTable & ~uint64_t{0xFFF}; page < end; page += 0x1000) {
        void* at = reinterpret_cast<void*>(static_cast<uintptr_t>(page));
        // Goes page by page because some may be committed already; those keep their protection and
        // are simply written over below.
        if (VirtualQuery(at, &info, sizeof info) && info.State == MEM_RESERVE)
            VirtualAlloc(at, 0x1000, MEM_COMMIT, PAGE_READWRITE);
    }
    // Runs on each install, so a repeated call also restores entries that were changed in between.
    write_guest_format_table();
}

uint64_t guest_driver_loader_runs(const char* name) {
    LoaderStats& stats = loader_stats();
    std::lock_guard<std::mutex> lock(stats.mutex);
    // find rather than [], so asking about a name the loader never saw gives 0 without adding it
    // to the map.
    auto found = stats.runs.find(name);
    return found == stats.runs.end() ? 0 : found->second;
}

uint64_t guest_driver_getter_runs() {
    return getter_runs.load(std::memory_order_relaxed);
}

uint64_t guest_driver_loader_reentries() {
    return loader_stats().reentries.load();
}

void set_guest_driver_fault(uint64_t getter, GuestDriverFault fault) {
    fault_kind.store(static_cast<uint32_t>(fault), std::memory_order_relaxed);
    // One getter can be faulted at a time, and a new call replaces the last. Passing none also
    // clears the address, so apply_fault returns at its first test.
    faulted_getter.store(fault == GuestDriverFault::none ? 0 : getter, std::memory_order_relaxed);
}

} // namespace nx::fixture
