/*
 * Translates NVN command values to Vulkan ones while a command is being recorded. A hook checks
 * the op and builds a packet from the command and its payload. It then copies payload and packet
 * into an array owned by the calling thread, points the payload there, and leaves an offset and a
 * tag in the command's spare words. Draws and render targets differ: a draw gets its topology in
 * the command itself, and targets get a whole new payload. A hook that cannot build its packet
 * leaves the command as it was. install_producer_hooks has to run before recording starts, since
 * it sets the format classifier and hands over the hooks.
 */
#include "nx/nvn/cmd/producer_packets.h"

#include "nx/core/env_switch.h"
#include "nx/core/host_thread_state.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// ---- Per-thread scratch -------------------------------------------------------

// A byte array that keeps its capacity: once it has grown to the largest
// payload seen, building packets allocates nothing.
struct ScratchBytes {
    // Comes from realloc, so growing may move it. Freed by release_scratch when the owning thread
    // ends.
    uint8_t* data;
    size_t capacity;
};

// One array per appending hook (a later hook copies an earlier one's bytes,
// so they cannot share), and the target record.
struct ProducerScratch {
    // BindDepthStencilState shows why they are separate: its raster packet goes into `raster`, and
    // the fixed hook then copies from there into `fixed`. With one array, growing it could free
    // the bytes about to be copied.
    ScratchBytes raster, clear, pipeline, fixed;
    alignas(8) uint8_t target[sizeof(TargetRecord)];
};
// The block comes from calloc and goes back through free, so no constructor or destructor runs for
// it. A member that needs either would break that.
static_assert(std::is_trivially_destructible_v<ProducerScratch>);

// Two slots hold the same block: the TLS one serves the lookup on each command, the FLS one exists
// for its callback, which TLS does not offer.
DWORD scratch_tls = TLS_OUT_OF_INDEXES;
DWORD scratch_fls = FLS_OUT_OF_INDEXES;

// Runs when the thread ends: the thread's arrays go with it.
void WINAPI release_scratch(void* value) {
    auto* s = static_cast<ProducerScratch*>(value);
    if (!s) return;
    // Cleared before the frees, and only if the slot still holds this very block, so a later
    // lookup on this thread cannot return freed memory while another block stays in place.
    if (TlsGetValue(scratch_tls) == s) TlsSetValue(scratch_tls, nullptr);
    for (ScratchBytes* b : {&s->raster, &s->clear, &s->pipeline, &s->fixed}) std::free(b->data);
    std::free(s);
}

// Only the TLS slot is required: FALSE makes InitOnceExecuteOnce fail, which ends in
// out_of_memory. A failed FlsAlloc is accepted, and thread_scratch tests for it before storing
// anything there.
BOOL CALLBACK allocate_scratch_slots(PINIT_ONCE, PVOID, PVOID*) {
    scratch_tls = TlsAlloc();
    if (scratch_tls == TLS_OUT_OF_INDEXES) return FALSE;
    scratch_fls = FlsAlloc(release_scratch);
    return TRUE;
}

INIT_ONCE scratch_once = INIT_ONCE_STATIC_INIT;

[[noreturn]] void out_of_memory() {
    fatal_graphics_error("Graphics memory allocation failed");
}

// Returns the calling thread's block, creating it at first use. TLS is shared by the fibers a
// thread runs, so a guest fiber gets the same arrays as the thread's own flow.
ProducerScratch& thread_scratch() {
    if (!InitOnceExecuteOnce(&scratch_once, allocate_scratch_slots, nullptr, nullptr))
        out_of_memory();
    if (auto* s = static_cast<ProducerScratch*>(TlsGetValue(scratch_tls))) [[likely]]
        return *s;
    // Zeroed memory is the valid empty state: each array starts as a null pointer with capacity 0,
    // which realloc treats as a first allocation.
    auto* s = static_cast<ProducerScratch*>(std::calloc(1, sizeof(ProducerScratch)));
    if (!s || !TlsSetValue(scratch_tls, s)) out_of_memory();
    // Fiber-local values belong to the running fiber: only the thread's own
    // flow hands the block over, or deleting a guest fiber would free the
    // arrays of a thread that goes on recording.
    if (scratch_fls != FLS_OUT_OF_INDEXES &&
        (!IsThreadAFiber() || nx::host_thread_state().current_fiber == nullptr))
        FlsSetValue(scratch_fls, s);
    return *s;
}

// Grows to the larger of the request and twice the old capacity: from 120, a request for 150 gives
// 240. Existing bytes are kept, but growth may move the array, so pointers from an earlier call
// are invalid afterwards.
uint8_t* reserve(ScratchBytes& b, size_t size) {
    if (size > b.capacity) {
        const size_t grown = std::max(size, b.capacity * 2);
        auto* p = static_cast<uint8_t*>(std::realloc(b.data, grown));
        if (!p) out_of_memory();
        b.data = p;
        b.capacity = grown;
    }
    return b.data;
}

// The command's payload (none: empty) followed by the packet, in the hook's
// array; returns the packet's offset.
uint64_t append_packet(ScratchBytes& scratch, const void*& payload, uint64_t& size,
                       const void* header, size_t header_size, const void* body, size_t body_size) {
    // A null payload counts as empty whatever `size` says. For three vertex streams the payload is
    // 24 bytes, so the 8-byte header lands at 24, the 196-byte body at 32, the new size is 228 and
    // 24 is returned.
    const uint64_t old = payload ? size : 0;
    uint8_t* p = reserve(scratch, old + header_size + body_size);
    // The source must not lie in this same scratch array: reserve may just have moved it, and
    // memcpy does not allow overlap. The old bytes stay in front, so offsets stored by an earlier
    // hook remain valid.
    if (old) std::memcpy(p, payload, old);
    // Raster and clear packets have no header and pass null with size 0, and memcpy must not be
    // given a null pointer.
    if (header_size) std::memcpy(p + old, header, header_size);
    std::memcpy(p + old + header_size, body, body_size);
    payload = p;
    size = old + header_size + body_size;
    return old;
}

// ---- Counters ------------------------------------------------------------------

struct Counters {
    std::atomic<uint64_t> raster{0}, clears{0}, topology{0}, vertex_input{0}, fixed{0}, targets{0},
        owned_verified{0};
};
Counters& counters() {
    static Counters* const c = new Counters; // recording may run at exit
    return *c;
}
// Relaxed is enough because the counts are only statistics and no other data is published through
// them.
void bump(std::atomic<uint64_t>& counter) {
    counter.fetch_add(1, std::memory_order_relaxed);
}

// A plain pointer without synchronisation: set it before any thread records. While null, each
// attribute gets class 0.
VertexIntClass int_class_source = nullptr;

// Copies instead of casting, since nothing guarantees that a payload offset is aligned for T.
// There is no bounds check here, so callers test the size first.
template <typename T> T read_at(const void* payload, size_t offset) {
    T v;
    std::memcpy(&v, static_cast<const uint8_t*>(payload) + offset, sizeof v);
    return v;
}

// The bit pattern, not a conversion: 1.0f gives 0x3F800000.
uint32_t float_bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

void put_u32(uint8_t* p, size_t at, uint32_t v) {
    std::memcpy(p + at, &v, 4);
}

bool has_payload(const void* payload, uint64_t size, uint64_t at_least) {
    return payload && size >= at_least;
}

// ---- Raster --------------------------------------------------------------------

void stencil_fields(RasterPacket& p, const Cmd& cmd, uint32_t pair) {
    // Bit 0 of the mask is the front face, bit 1 the back; `pair` is 0 for the reference, 1 for
    // the compare mask, 2 for the write mask. With both faces and pair 1, field_bits becomes 3 <<
    // 2 = 12 and words 2 and 3 are set. A face left out has no bit, so its zero word is not a
    // value to apply.
    const uint32_t faces = cmd.mask & 3;
    p.kind = kRasterDynamic;
    p.field_bits = faces << (2 * pair);
    const uint32_t value = cmd.n & 0xFF;
    if (faces & 1) p.stencil[2 * pair] = value;
    if (faces & 2) p.stencil[2 * pair + 1] = value;
}

bool build_raster_packet(const Cmd& cmd, const void* payload, uint64_t size, RasterPacket& p) {
    // Cleared first, so fields that the op does not set are zero; `kind` and `field_bits` tell
    // which ones count.
    p = RasterPacket{};
    switch (static_cast<CmdOp>(cmd.op)) {
    case CmdOp::SetViewports: {
        const float x = static_cast<float>(cmd.i[0]), y = static_cast<float>(cmd.i[1]);
        const float w = static_cast<float>(cmd.i[2]), h = static_cast<float>(cmd.i[3]);
        p.kind = kRasterViewport;
        // Flips y through a negative height, with the origin moved to the opposite edge: 0, 0,
        // 1280, 720 becomes 0, 720, 1280, -720. The depth limits here are just 0 and 1, as
        // SetDepthRanges makes a packet of its own.
        const float viewport[6] = {x, y + h, w, -h, 0.0f, 1.0f};
        std::memcpy(p.viewport, viewport, sizeof viewport);
        return true;
    }
    case CmdOp::SetScissors:
        p.kind = kRasterScissor;
        // Vulkan does not accept negative scissor offsets. Each of the four numbers is clamped by
        // itself.
        for (int k = 0; k < 4; ++k) p.scissor[k] = std::max(cmd.i[k], 0);
        return true;
    case CmdOp::SetDepthRanges:
        p.kind = kRasterDepthRange;
        p.depth_range[0] = cmd.f[0];
        p.depth_range[1] = cmd.f[1];
        return true;
    case CmdOp::SetBlendColor:
        p.kind = kRasterBlendConstants;
        std::memcpy(p.blend_constants, cmd.f, sizeof p.blend_constants);
        return true;
    case CmdOp::SetStencilRef:
        stencil_fields(p, cmd, 0);
        return true;
    case CmdOp::SetStencilValueMask:
        stencil_fields(p, cmd, 1);
        return true;
    case CmdOp::SetStencilMask:
        stencil_fields(p, cmd, 2);
        return true;
    case CmdOp::SetPolygonOffsetClamp:
        p.kind = kRasterDynamic;
        p.field_bits = kRasterDepthBiasFields;
        std::memcpy(p.depth_bias, cmd.f, sizeof p.depth_bias);
        return true;
    case CmdOp::BindDepthStencilState: {
        if (!has_payload(payload, size, sizeof(DepthStencilRecord))) return false;
        const auto r = read_at<DepthStencilRecord>(payload, 0);
        p.kind = kRasterDepthStencil;
        p.field_bits = kRasterDepthStencilFields;
        // Slack matters only while the depth test is on. Its field bit is set either way, so a 0
        // is also a value to apply and replaces an earlier 1.
        p.depth_compare_slack = r.depth_test && needs_depth_compare_slack(r) ? 1 : 0;
        p.depth_or_stencil_write = r.depth_write || r.stencil_test ? 1 : 0;
        return true;
    }
    default:
        return false;
    }
}

// ---- Pipeline ------------------------------------------------------------------

bool excluded_attribute_format(uint32_t format) {
    return format == 63 || (format >= 121 && format <= 148);
}

bool build_attribute_block(const Cmd& cmd, const void* payload, uint64_t size,
                           VertexAttributeBlock& b) {
    // The payload must hold all the attributes announced, 12 bytes each, though only the first 16
    // are converted: n = 20 needs 240 bytes and gives a count of 16.
    if (cmd.n < 1 || cmd.n > 32 || !has_payload(payload, size, 12ull * cmd.n)) return false;
    const uint32_t count = std::min<uint32_t>(cmd.n, 16);
    // All formats are checked before the block is touched, so a refusal never leaves it half
    // filled.
    for (uint32_t t = 0; t < count; ++t)
        if (excluded_attribute_format(read_at<uint32_t>(payload, 12 * t))) return false;
    b = VertexAttributeBlock{};
    b.count = count;
    // Slots past the count also get their own index as location and are otherwise zero, so equal
    // input gives equal blocks.
    for (uint32_t t = 0; t < 16; ++t) b.attributes[t].location = t;
    for (uint32_t t = 0; t < count; ++t) {
        const uint32_t format = read_at<uint32_t>(payload, 12 * t);
        // The payload order is format, offset, binding, which is not the order of the block's
        // fields; hence the offsets 0, 4 and 8.
        b.attributes[t].binding = read_at<uint32_t>(payload, 12 * t + 8);
        b.attributes[t].format = static_cast<uint32_t>(to_vk_vertex_format(format));
        b.attributes[t].offset = read_at<uint32_t>(payload, 12 * t + 4);
        b.int_class[t] = int_class_source ? int_class_source(format) : 0;
    }
    return true;
}

bool build_stream_block(const Cmd& cmd, const void* payload, uint64_t size, VertexStreamBlock& b) {
    if (cmd.n < 1 || cmd.n > 32 || !has_payload(payload, size, 8ull * cmd.n)) return false;
    const uint32_t count = std::min<uint32_t>(cmd.n, 16);
    b = VertexStreamBlock{};
    b.count = count;
    for (uint32_t t = 0; t < 16; ++t) b.bindings[t].binding = t;
    for (uint32_t t = 0; t < count; ++t) {
        b.bindings[t].stride = read_at<uint32_t>(payload, 8 * t);
        // Any non-zero second word selects rate 1, which is Vulkan's per-instance rate; 0 is per
        // vertex.
        b.bindings[t].input_rate = read_at<uint32_t>(payload, 8 * t + 4) != 0 ? 1 : 0;
    }
    return true;
}

// ---- Fixed pipeline ------------------------------------------------------------

// The body of the command's fixed-pipeline packet into `body`; its size, 0
// when the command carries none.
uint32_t build_fixed_body(const Cmd& cmd, const void* payload, uint64_t size, uint8_t* body) {
    // `body` must have room for the largest body, the 76-byte DepthStencilBlock. Records are read
    // from the payload's start, where append_packet keeps them, so packets added behind by an
    // earlier hook do not disturb this.
    switch (static_cast<CmdOp>(cmd.op)) {
    case CmdOp::BindBlendState: {
        if (!has_payload(payload, size, sizeof(BlendRecord))) return 0;
        const auto r = read_at<BlendRecord>(payload, 0);
        // There are eight colour targets, 0 to 7; a record naming another gets no packet.
        if (r.target > 7) return 0;
        const FixedBlendBody b{r.target, convert_blend_attachment(r)};
        std::memcpy(body, &b, sizeof b);
        return sizeof b;
    }
    case CmdOp::BindColorState: {
        if (!has_payload(payload, size, sizeof(ColorStateRecord))) return 0;
        const auto r = read_at<ColorStateRecord>(payload, 0);
        for (uint32_t t = 0; t < 8; ++t) put_u32(body, 4 * t, r.blend_enable[t] != 0 ? 1 : 0);
        return 32;
    }
    case CmdOp::BindChannelMaskState: {
        if (!has_payload(payload, size, sizeof(ChannelMaskRecord))) return 0;
        const auto r = read_at<ChannelMaskRecord>(payload, 0);
        // Only the four component bits are kept, so 0xFF becomes 0xF.
        for (uint32_t t = 0; t < 8; ++t) put_u32(body, 4 * t, r.mask[t] & 0xFu);
        return 32;
    }
    case CmdOp::BindDepthStencilState: {
        if (!has_payload(payload, size, sizeof(DepthStencilRecord))) return 0;
        const DepthStencilBlock b = convert_depth_stencil(read_at<DepthStencilRecord>(payload, 0));
        std::memcpy(body, &b, sizeof b);
        return sizeof b;
    }
    case CmdOp::BindPolygonState: {
        if (!has_payload(payload, size, sizeof(PolygonRecord))) return 0;
        // The one conversion the pipelines are built from, for the polygon
        // record alone.
        BoundFixedState bound{};
        // The other bound states stay zero. That does no harm, because only the four polygon
        // results are taken from the conversion.
        bound.polygon = read_at<PolygonRecord>(payload, 0);
        FixedFunctionState converted;
        fill_fixed_function_state(converted, bound);
        const FixedPolygonBody b{converted.polygon_mode, converted.cull_mode, converted.front_face,
                                 converted.depth_bias_enable};
        std::memcpy(body, &b, sizeof b);
        return sizeof b;
    }
    case CmdOp::SetDepthClamp:
    case CmdOp::BindMultisampleState:
        // These two ops carry their value in the command, not in a payload, so a null payload is
        // fine here.
        put_u32(body, 0, cmd.n != 0 ? 1 : 0);
        return 4;
    default:
        return 0;
    }
}

// ---- Targets -------------------------------------------------------------------

void build_target_record(const Cmd& cmd, const void* payload, TargetRecord& r) {
    // Clears the reserved bytes and the unused colour slots too, as the full 176 bytes are handed
    // on. The caller must have checked that the payload is one view record and that n is at most
    // 8, or the loop would run past both arrays.
    std::memset(&r, 0, sizeof r);
    std::memcpy(&r.view, payload, sizeof r.view);
    const uint64_t colour[8] = {cmd.a0, cmd.a1, cmd.a2, cmd.a3, cmd.a4, cmd.a5, cmd.a6, cmd.a7};
    for (uint32_t k = 0; k < cmd.n; ++k) r.colour[k] = colour[k];
    r.colour_count = cmd.n;
    r.depth = cmd.a8;
    std::memcpy(&r.view_again, payload, sizeof r.view_again);
}

} // namespace

// ---- Switches --------------------------------------------------------------------

int parse_producer_mode(const char* value, int unset) {
    if (!value) return unset;
    // strtol reads leading digits and ignores the rest: "2x" gives 2, while a word such as "on"
    // gives 0 and so switches off even a switch that is on when unset.
    return static_cast<int>(std::strtol(value, nullptr, 10));
}

namespace {
int read_mode(const char* name, int unset) {
    const auto v = nx::env::value(name);
    return parse_producer_mode(v ? v->c_str() : nullptr, unset);
}
} // namespace

// switch VORELIN_VULKAN_PRODUCER_RASTER [0]: Producer packets for raster state: 0 off, 1 on, 2 also
// checked at replay.
int producer_raster_mode() {
    // Fixed at the first call, which the language makes thread-safe; changing the environment
    // later has no effect.
    static const int mode = read_mode("VORELIN_VULKAN_PRODUCER_RASTER", 0);
    return mode;
}
// switch VORELIN_VULKAN_PRODUCER_CLEARS [0]: Producer packets for clears: 0 off, 1 on, 2 also
// checked at replay.
int producer_clears_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_PRODUCER_CLEARS", 0);
    return mode;
}
// switch VORELIN_VULKAN_PRODUCER_PIPELINE [0]: Producer packets for the pipeline's vertex input: 0
// off, 1 on, 2 also checked at replay.
int producer_pipeline_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_PRODUCER_PIPELINE", 0);
    return mode;
}
// switch VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE [0]: Producer packets for the fixed-function
// pipeline state: 0 off, 1 on, 2 also checked at replay.
int producer_fixed_pipeline_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_PRODUCER_FIXED_PIPELINE", 0);
    return mode;
}
// switch VORELIN_VULKAN_PRODUCER_TARGETS [1]: SetRenderTargets records the 176-byte target record:
// 0 off, 1 on, 2 also checked at replay.
int producer_targets_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_PRODUCER_TARGETS", 1);
    return mode;
}

// ---- Packets ---------------------------------------------------------------------

bool build_clear_packet(const Cmd& cmd, uint8_t (&p)[kClearPacketSize]) {
    // Words an op does not use must be zero: record_owned_depth_clear compares whole packets, and
    // has_prebuilt_clear_packet expects a zero slot and colour flag in a depth/stencil clear.
    std::memset(p, 0, sizeof p);
    if (cmd.op == static_cast<uint8_t>(CmdOp::ClearColor)) {
        put_u32(p, kClearAspectAt, 1);
        put_u32(p, kClearSlotAt, cmd.n);
        for (int k = 0; k < 4; ++k) put_u32(p, kClearValueAt + 4 * k, float_bits(cmd.f[k]));
        put_u32(p, kClearChannelMaskAt, cmd.mask & 0xF);
        put_u32(p, kClearIsColourAt, 1);
    } else if (cmd.op == static_cast<uint8_t>(CmdOp::ClearDepthStencil)) {
        // The command's mask packs two things: bit 0 clears depth, bits 8 to 15 are the stencil
        // write mask. 0xFF01 gives stencil mask 0xFF and aspect 2 | 4 = 6; 0x0001 gives aspect 2,
        // depth alone.
        const uint32_t stencil_mask = (cmd.mask >> 8) & 0xFF;
        put_u32(p, kClearAspectAt, ((cmd.mask & 1) ? 2u : 0u) | (stencil_mask ? 4u : 0u));
        put_u32(p, kClearValueAt, float_bits(cmd.f[0]));
        put_u32(p, kClearValueAt + 4, static_cast<uint32_t>(cmd.i[0]));
        put_u32(p, kClearStencilMaskAt, stencil_mask);
    } else {
        return false;
    }
    put_u32(p, kClearFlagsAt, cmd.mask);
    return true;
}

// Keep in step with the switch in build_fixed_body: an op known here but not there yields size 0,
// and the hook then adds no packet.
uint32_t fixed_pipeline_kind(uint8_t op) {
    switch (static_cast<CmdOp>(op)) {
    case CmdOp::BindBlendState:
        return kFixedBlend;
    case CmdOp::BindColorState:
        return kFixedColour;
    case CmdOp::BindChannelMaskState:
        return kFixedChannelMasks;
    case CmdOp::BindDepthStencilState:
        return kFixedDepthStencil;
    case CmdOp::BindPolygonState:
        return kFixedPolygon;
    case CmdOp::SetDepthClamp:
        return kFixedDepthClamp;
    case CmdOp::BindMultisampleState:
        return kFixedMultisample;
    default:
        return 0;
    }
}

// The tag alone is not enough: the offset must also leave room for a whole packet. `a7 > size` is
// tested before the subtraction, which would otherwise wrap: with size 40 and offset 41, 40 - 41
// becomes a huge unsigned number.
bool has_prebuilt_clear_packet(const Cmd& cmd, const void* payload, uint64_t size) {
    if (cmd.op != static_cast<uint8_t>(CmdOp::ClearDepthStencil) || !payload ||
        cmd.a8 != kClearPacketTag || cmd.a7 > size || size - cmd.a7 < kClearPacketSize)
        return false;
    const auto* p = static_cast<const uint8_t*>(payload) + cmd.a7;
    // The content must fit a depth/stencil clear as well: no colour flag, slot 0, and no aspect
    // bits besides depth (2) and stencil (4).
    return read_at<uint32_t>(p, kClearIsColourAt) == 0 && read_at<uint32_t>(p, kClearSlotAt) == 0 &&
           (read_at<uint32_t>(p, kClearAspectAt) & ~6u) == 0;
}

// ---- Hooks -----------------------------------------------------------------------

void raster_producer(Cmd& cmd, const void*& payload, uint64_t& size) {
    RasterPacket p;
    if (!build_raster_packet(cmd, payload, size, p)) return;
    // A viewport command without payload gets offset 0 and size 116. Raster and clear packets
    // share a7 and a8, which works because no op gets both.
    cmd.a7 = append_packet(thread_scratch().raster, payload, size, nullptr, 0, &p, sizeof p);
    cmd.a8 = kRasterPacketTag;
    bump(counters().raster);
}

void clear_producer(Cmd& cmd, const void*& payload, uint64_t& size) {
    uint8_t p[kClearPacketSize];
    if (!build_clear_packet(cmd, p)) return;
    cmd.a7 = append_packet(thread_scratch().clear, payload, size, nullptr, 0, p, sizeof p);
    cmd.a8 = kClearPacketTag;
    bump(counters().clears);
}

void pipeline_producer(Cmd& cmd, const void*& payload, uint64_t& size) {
    const auto op = static_cast<CmdOp>(cmd.op);
    if (op == CmdOp::DrawArrays || op == CmdOp::DrawElements) {
        // Needs no bytes: the topology is a single value, so it travels in the command with its
        // tag beside it and the payload stays untouched.
        cmd.a2 = to_vk_topology(cmd.n);
        cmd.a3 = kTopologyPacketTag;
        bump(counters().topology);
        return;
    }
    if (op == CmdOp::BindVertexAttribState) {
        VertexAttributeBlock b;
        if (!build_attribute_block(cmd, payload, size, b)) return;
        const PacketHeader h{kVertexAttributes, sizeof b};
        cmd.a5 =
            append_packet(thread_scratch().pipeline, payload, size, &h, sizeof h, &b, sizeof b);
    } else if (op == CmdOp::BindVertexStreamState) {
        VertexStreamBlock b;
        if (!build_stream_block(cmd, payload, size, b)) return;
        const PacketHeader h{kVertexStreams, sizeof b};
        cmd.a5 =
            append_packet(thread_scratch().pipeline, payload, size, &h, sizeof h, &b, sizeof b);
    } else {
        return;
    }
    // Reached only after a block was appended, so the tag never stands without a valid offset in
    // a5.
    cmd.a6 = kVertexInputPacketTag;
    bump(counters().vertex_input);
}

void fixed_pipeline_producer(Cmd& cmd, const void*& payload, uint64_t& size) {
    const uint32_t kind = fixed_pipeline_kind(cmd.op);
    if (kind == 0) return;
    // Sized for the largest kind in kFixedBodySize; a new kind with a bigger body needs a bigger
    // array here.
    alignas(4) uint8_t body[sizeof(DepthStencilBlock)];
    const uint32_t body_size = build_fixed_body(cmd, payload, size, body);
    if (body_size == 0) return;
    const PacketHeader h{kind, body_size};
    // For BindDepthStencilState the payload already ends with the raster packet. With a record of
    // R bytes, that packet is at R, this header at R + 116 and the body at R + 124. The raster
    // offset in a7 still holds, and a5 and a6 are free for this one.
    cmd.a5 = append_packet(thread_scratch().fixed, payload, size, &h, sizeof h, body, body_size);
    cmd.a6 = kFixedPipelinePacketTag;
    bump(counters().fixed);
}

void target_producer(Cmd& cmd, const void*& payload, uint64_t& size) {
    // The size must match exactly, so a payload that is already a 176-byte target record is not
    // converted again.
    if (cmd.op != static_cast<uint8_t>(CmdOp::SetRenderTargets) || !payload ||
        size != sizeof(TargetViewRecord) || cmd.n > 8)
        return;
    uint8_t* bytes = thread_scratch().target;
    // Built on the stack, so the old payload is read completely before the scratch record is
    // overwritten.
    TargetRecord r;
    build_target_record(cmd, payload, r);
    std::memcpy(bytes, &r, sizeof r);
    payload = bytes;
    size = sizeof r;
    // The tag goes into the mask because a0 to a8 are all taken by the colour and depth targets.
    cmd.mask = kTargetRecordTag;
    bump(counters().targets);
}

void install_producer_hooks(VertexIntClass int_class, bool every) {
    // Set before the hooks are handed over, so the pipeline hook cannot run with a stale
    // classifier.
    int_class_source = int_class;
    ProducerHooks h{};
    if (every || producer_raster_mode() != 0) h.raster = &raster_producer;
    if (every || producer_clears_mode() != 0) h.clear = &clear_producer;
    if (every || producer_pipeline_mode() != 0) h.topology_vertex_input = &pipeline_producer;
    if (every || producer_fixed_pipeline_mode() != 0) h.fixed_pipeline = &fixed_pipeline_producer;
    if (every || producer_targets_mode() != 0) h.target = &target_producer;
    set_producer_hooks(h);
}

// ---- Owned depth clears ------------------------------------------------------------

void record_owned_depth_clear(uint64_t command_buffer, const OwnedDepthClear& v, bool verify) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::ClearDepthStencil);
    // The same packing build_clear_packet takes apart: stencil write mask 0xFF with depth_write 1
    // gives 0xFF01.
    c.mask = (static_cast<uint32_t>(v.stencil_write_mask) << 8) | (v.depth_write & 1);
    c.f[0] = v.depth;
    c.i[0] = static_cast<int32_t>(v.stencil);
    const int mode = producer_clears_mode();
    // With clear packets off the plain command goes out and nothing is compared, even if `verify`
    // is set.
    if (mode == 0) {
        record_command(command_buffer, c, nullptr, 0);
        return;
    }
    uint8_t p[kClearPacketSize] = {};
    put_u32(p, kClearAspectAt, 2 * v.depth_write + (v.stencil_write_mask != 0 ? 4 : 0));
    put_u32(p, kClearValueAt, float_bits(v.depth));
    put_u32(p, kClearValueAt + 4, v.stencil);
    put_u32(p, kClearStencilMaskAt, v.stencil_write_mask);
    put_u32(p, kClearFlagsAt, c.mask);
    if (verify || mode == 2) {
        uint8_t q[kClearPacketSize];
        // Runs the clear hook's own builder on the plain command and compares all 40 bytes, so a
        // change to the packet layout must be made in both places.
        build_clear_packet(c, q);
        if (std::memcmp(p, q, sizeof p) != 0)
            fatal_graphics_error("Owned native depth-clear values differ from SDK clear contract");
        // fetch_add returns the count before the addition, hence the + 1: the line appears at 1,
        // 10000, 20000 and so on.
        const uint64_t n = counters().owned_verified.fetch_add(1, std::memory_order_relaxed) + 1;
        if (first_or_every(n, 10000))
            render_log("Native owned depth clears verified: %llu", ull(n));
    }
    // The packet is the whole payload, so its offset is 0 and the 40 bytes just satisfy the size
    // test in has_prebuilt_clear_packet.
    c.a7 = 0;
    c.a8 = kClearPacketTag;
    record_command(command_buffer, c, p, sizeof p);
}

ProducerCounters producer_counters() {
    Counters& c = counters();
    // Prebuilt packets are added because they do not pass through clear_producer, which counts the
    // others. The counters are loaded one by one, so the numbers may be slightly out of step while
    // threads record. The order must follow the fields of ProducerCounters.
    return {c.raster.load(),        c.clears.load() + prebuilt_clear_packets(),
            c.topology.load(),      c.vertex_input.load(),
            c.fixed.load(),         c.targets.load(),
            c.owned_verified.load()};
}

} // namespace nx::nvn
