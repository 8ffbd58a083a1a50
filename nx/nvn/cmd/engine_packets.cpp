/*
 * Records commands from typed packets that native engine code passes by pointer, next to the guest
 * entries that read registers. Each function copies its packet first, builds a Cmd or calls a
 * shared bind recorder, and records it on the command buffer cb. With verify set, many of them
 * read the packet a second time or compare the packed Vulkan words with the source values, and
 * stop with a graphics error on a mismatch before anything is recorded. Process-wide counters
 * track the verifying calls and feed periodic log lines, and engine_counters copies them out.
 */
#include "nx/nvn/cmd/engine_packets.h"

#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <array>
#include <atomic>
#include <cstring>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// The packet's bytes now. The barrier keeps a verifying second read from
// being folded into the first: the point is to see a packet that changed.
template <typename T> T read_packet(const void* p) {
    // Emits no instruction; it only makes the compiler assume memory may have changed. The memcpy
    // below asks nothing of the pointer's alignment, but T has to be trivially copyable.
    asm volatile("" ::: "memory");
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Raised only on calls made with verify set, so they stay at 0 in normal running. They are relaxed
// tallies and guard no other data.
struct Counters {
    std::atomic<uint64_t> indexed{0}, arrays{0}, compute{0}, geometry{0}, viewport{0}, polygon{0},
        blend_depth{0};
    std::atomic<uint64_t> options[4] = {};
    std::atomic<uint64_t> attributes{0}, streams{0}, textures{0}, texture_pools{0},
        sampler_pools{0};
};
Counters& counters() {
    static Counters* const c = new Counters; // a fast path may record at exit
    return *c;
}

// Counts one more and prints the line at the first and every `every`-th.
void count_line(std::atomic<uint64_t>& counter, uint64_t every, const char* format) {
    // fetch_add returns the value before the addition, so the + 1 makes the first call number 1.
    // Each caller gets its own number, and two threads cannot both print the same one. The format
    // must take exactly one unsigned long long.
    const uint64_t n = counter.fetch_add(1, std::memory_order_relaxed) + 1;
    if (first_or_every(n, every)) render_log(format, ull(n));
}

uint32_t low(uint64_t w) {
    return static_cast<uint32_t>(w);
}
uint32_t high(uint64_t w) {
    return static_cast<uint32_t>(w >> 32);
}

// Starts from a zeroed command, so any field a caller leaves alone reads as 0, including the a5
// tag that marks a typed packet.
Cmd make(CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

// For commands whose values all fit in the Cmd itself; those with a separate record pass a pointer
// and a size to record_command instead.
void record_values(uint64_t cb, const Cmd& c) {
    record_command(cb, c, nullptr, 0);
}

// Compares bits, not values: for floats a NaN matches itself, while 0.0 and -0.0 differ.
bool same_bytes(const void* a, const void* b, size_t n) {
    return std::memcmp(a, b, n) == 0;
}

} // namespace

// ---- Draws and dispatches -----------------------------------------------------

namespace {

// One load of a field at its own width. The compiler merges neighbouring plain
// loads into one wide load, and a relaxed atomic load it never merges.
template <typename T> T at_own_width(const T& field) {
    return __atomic_load_n(&field, __ATOMIC_RELAXED);
}

// Field by field, each at the width its producer stored it: one wide load over
// several narrower stores still in flight waits for all of them to retire.
EngineIndexedDraw read_indexed_draw(const EngineIndexedDraw* packet) {
    // The same compiler barrier as in read_packet. The braces initialise by position, so the loads
    // must stay in the member order of EngineIndexedDraw.
    asm volatile("" ::: "memory");
    return {at_own_width(packet->indices), at_own_width(packet->mode),
            at_own_width(packet->index_type), at_own_width(packet->count),
            at_own_width(packet->base_vertex)};
}

} // namespace

// Both paths record the same command for one instance starting at instance 0. The usual one fills
// the command in place, while the verifying one builds it separately so that it can be checked
// before it is recorded.
void engine_indexed_draw(uint64_t cb, const EngineIndexedDraw* packet, bool verify) {
    const auto p = read_indexed_draw(packet);
    if (!verify) [[likely]] {
        count_recorded_draw();
        // The lambda captures nothing, so it can pass as a plain function pointer, and the packet
        // reaches it through the void pointer. It reads the local copy p, not the engine's packet,
        // so a later change to the packet cannot alter the draw.
        record_filled_command(
            cb,
            [](Cmd& c, const void* arguments) {
                const auto& d = *static_cast<const EngineIndexedDraw*>(arguments);
                fill_indexed_draw_command(c, d.mode, d.index_type, static_cast<int32_t>(d.count),
                                          d.indices, d.base_vertex, 0, 1);
            },
            &p);
        return;
    }
    const Cmd c = indexed_draw_command(p.mode, p.index_type, static_cast<int32_t>(p.count),
                                       p.indices, p.base_vertex, 0, 1);
    // Catches a packet that its producer is still writing or has already reused: the bytes must
    // match those the command was built from.
    const auto again = read_packet<EngineIndexedDraw>(packet);
    if (!same_bytes(&again, &p, sizeof p))
        fatal_graphics_error("Native engine indexed producer differs from SDK draw contract");
    // Without the tag there are no packed words to compare. For count 6 and base vertex -2, a6 has
    // 6 in its low half and a7 has 0xFFFFFFFE in its high half, which reads back as -2; with
    // two-byte indices a4 must be 12.
    if (c.a5 == kIndexedDrawTag &&
        (low(c.a6) != p.count || static_cast<int32_t>(high(c.a7)) != p.base_vertex ||
         high(c.a8) != to_vk_index_type(p.index_type) ||
         c.a4 != static_cast<uint64_t>(p.count) * index_type_size(p.index_type)))
        fatal_graphics_error("Native engine indexed Vulkan arguments differ from SDK contract");
    count_recorded_draw();
    record_command(cb, c, nullptr, 0);
    count_line(counters().indexed, 100000, "Native engine indexed packets verified: %llu");
}

void engine_array_draw(uint64_t cb, const EngineArrayDraw* packet, bool verify) {
    const auto p = read_packet<EngineArrayDraw>(packet);
    // Recorded as a plain draw: first instance 0, one instance, not instanced. A packet that does
    // not qualify for the tag is still recorded from its plain fields.
    const Cmd c = array_draw_command(p.mode, p.first, static_cast<int32_t>(p.count), 0, 1, false);
    if (verify) {
        const auto again = read_packet<EngineArrayDraw>(packet);
        if (!same_bytes(&again, &p, sizeof p))
            fatal_graphics_error("Native engine array producer differs from SDK draw contract");
        // The count sits in the low half of a6 and the first vertex in the low half of a7. The
        // instance words are constants here and are not compared.
        if (c.a5 == kArrayDrawTag &&
            (low(c.a6) != p.count || static_cast<int32_t>(low(c.a7)) != p.first))
            fatal_graphics_error("Native engine array Vulkan arguments differ from SDK contract");
    }
    count_recorded_draw();
    record_command(cb, c, nullptr, 0);
    if (verify) count_line(counters().arrays, 10000, "Native engine array packets verified: %llu");
}

void engine_compute(uint64_t cb, const EngineCompute* packet, bool verify) {
    const auto p = read_packet<EngineCompute>(packet);
    // A dispatch does not raise the recorded draw count, unlike the two draw functions above.
    const Cmd c = dispatch_command(p.groups[0], p.groups[1], p.groups[2]);
    if (verify) {
        const auto again = read_packet<EngineCompute>(packet);
        if (!same_bytes(&again, &p, sizeof p))
            fatal_graphics_error("Typed engine compute dimensions differ from SDK contract");
        // x and y share a6 and z is the low half of a7, so groups 8, 4, 1 give a6 =
        // 0x0000000400000008 and a7 = 1.
        if (c.a5 == kDispatchTag && (static_cast<int32_t>(low(c.a6)) != p.groups[0] ||
                                     static_cast<int32_t>(high(c.a6)) != p.groups[1] ||
                                     static_cast<int32_t>(low(c.a7)) != p.groups[2]))
            fatal_graphics_error("Typed engine Vulkan dispatch differs from SDK contract");
    }
    record_command(cb, c, nullptr, 0);
    if (verify)
        count_line(counters().compute, 10000, "Native engine compute packets verified: %llu");
}

// ---- Binds ------------------------------------------------------------------------

void engine_program_bind(uint64_t cb, uint64_t program, uint32_t stage_bits, bool) {
    record_program_bind(cb, program, stage_bits);
}

void engine_uniform_bind(uint64_t cb, bool storage, const EngineBufferBind* packet, bool) {
    const auto p = read_packet<EngineBufferBind>(packet);
    // storage picks the buffer kind for the shared recorder; the stage, slot, address and size
    // come from the copied packet.
    record_buffer_bind(storage, cb, p.stage, p.slot, p.address, p.size);
}

void record_engine_vertex_buffer(uint64_t cb, const EngineVertexBuffer* packet, bool verify) {
    const auto p = read_packet<EngineVertexBuffer>(packet);
    record_vertex_buffer_bind(cb, p.slot, p.address, p.size);
    if (verify)
        count_line(counters().geometry, 100000, "Native engine geometry packets verified: %llu");
}

void record_engine_texture_binding(uint64_t cb, uint32_t stage, uint32_t slot, uint64_t handle,
                                   bool verify) {
    record_texture_bind(cb, stage, slot, handle);
    if (verify)
        count_line(counters().textures, 100000, "Native shared texture binding requests: %llu");
}

void record_engine_pool_binding(uint64_t cb, uint32_t kind, uint64_t pool, bool verify) {
    // Kind 1 is the texture pool and kind 2 the sampler pool. Any other kind returns without
    // recording or counting.
    if (kind != 1 && kind != 2) return;
    record_pool_bind(cb, kind == 2, pool);
    if (verify)
        count_line(kind == 1 ? counters().texture_pools : counters().sampler_pools, 100000,
                   kind == 1 ? "Native shared texture pool bindings: %llu"
                             : "Native shared sampler pool bindings: %llu");
}

// ---- Viewport, polygon and fixed state ------------------------------------------------

void record_engine_viewport(uint64_t cb, uint32_t type, const void* values, bool verify) {
    // The type decides how many values are read: two floats for the depth range, four floats for
    // the viewport, and four 32-bit integers for the scissor, which any type other than 0 and 1
    // selects. The caller's pointer must cover that many.
    if (type == 0) {
        const auto range = read_packet<std::array<float, 2>>(values);
        // The second copy is a temporary that lives until the end of the full expression, so the
        // pointer from data() stays valid throughout the comparison.
        if (verify &&
            !same_bytes(&range, read_packet<std::array<float, 2>>(values).data(), sizeof range))
            fatal_graphics_error("Typed viewport depth range differs from SDK contract");
        record_depth_range(cb, range[0], range[1]);
    } else if (type == 1) {
        const auto v = read_packet<std::array<float, 4>>(values);
        record_viewport(cb, v.data());
    } else {
        const auto rect = read_packet<std::array<int32_t, 4>>(values);
        if (verify) {
            const auto again = read_packet<std::array<int32_t, 4>>(values);
            if (again != rect)
                fatal_graphics_error("Typed viewport scissor differs from SDK contract");
        }
        record_scissor(cb, rect.data());
    }
    if (verify)
        count_line(counters().viewport, 10000, "Native engine viewport values verified: %llu");
}

void record_engine_polygon_bias(uint64_t cb, uint32_t type, const void* values, bool verify) {
    // Type 0 records a whole PolygonRecord as payload, type 1 carries three floats inside the
    // command, and any other type carries one 32-bit word in n for the multisample state.
    if (type == 0) {
        const auto record = read_packet<PolygonRecord>(values);
        record_command(cb, make(CmdOp::BindPolygonState), &record, sizeof record);
    } else if (type == 1) {
        const auto bias = read_packet<std::array<float, 3>>(values);
        if (verify) {
            const auto again = read_packet<std::array<float, 3>>(values);
            if (!same_bytes(&again, &bias, sizeof bias))
                fatal_graphics_error("Typed polygon bias differs from SDK contract");
        }
        Cmd c = make(CmdOp::SetPolygonOffsetClamp);
        // Copies factor, units and clamp into f[0] to f[2], the order in which
        // apply_depth_stencil_command reads them back.
        std::memcpy(c.f, bias.data(), sizeof bias);
        record_values(cb, c);
    } else {
        Cmd c = make(CmdOp::BindMultisampleState);
        c.n = read_packet<uint32_t>(values);
        record_values(cb, c);
    }
    if (verify)
        count_line(counters().polygon, 10000, "Native engine polygon values verified: %llu");
}

void record_engine_blend_depth(uint64_t cb, uint32_t type, const void* values, bool verify) {
    switch (type) {
    case kEngineBlend: {
        const auto record = read_packet<BlendRecord>(values);
        record_command(cb, make(CmdOp::BindBlendState), &record, sizeof record);
        break;
    }
    case kEngineColour: {
        // The packet spends a full 32-bit word on each flag. The first eight narrow to one byte
        // per target, while words 8 and 9, alpha test and logic op, keep their width.
        const auto w = read_packet<std::array<uint32_t, 10>>(values);
        ColorStateRecord record{};
        for (int t = 0; t < 8; ++t) record.blend_enable[t] = static_cast<uint8_t>(w[t]);
        record.alpha_test = w[8];
        record.logic_op = w[9];
        record_command(cb, make(CmdOp::BindColorState), &record, sizeof record);
        break;
    }
    case kEngineChannelMasks: {
        const auto w = read_packet<std::array<uint32_t, 8>>(values);
        ChannelMaskRecord record{};
        // One word per target, of which the low byte is kept: 0x0000000F becomes 0x0F.
        for (int t = 0; t < 8; ++t) record.mask[t] = static_cast<uint8_t>(w[t]);
        record_command(cb, make(CmdOp::BindChannelMaskState), &record, sizeof record);
        break;
    }
    case kEngineBlendColour: {
        Cmd c = make(CmdOp::SetBlendColor);
        const auto f = read_packet<std::array<float, 4>>(values);
        std::memcpy(c.f, f.data(), sizeof c.f);
        record_values(cb, c);
        break;
    }
    case kEngineDepthStencil: {
        // The packet is twelve words: three flags narrowed to bytes, the depth function, then
        // eight stencil words copied as one block of 32 bytes. That copy starts at stencil_func
        // and runs over the members after it, so those must remain eight adjacent 32-bit fields in
        // the packet's order.
        const auto w = read_packet<std::array<uint32_t, 12>>(values);
        DepthStencilRecord record{};
        record.depth_test = static_cast<uint8_t>(w[0]);
        record.depth_write = static_cast<uint8_t>(w[1]);
        record.stencil_test = static_cast<uint8_t>(w[2]);
        record.depth_func = w[3];
        // The eight stencil words follow the function as they do here.
        std::memcpy(reinterpret_cast<uint8_t*>(&record) +
                        offsetof(DepthStencilRecord, stencil_func),
                    &w[4], 32);
        record_command(cb, make(CmdOp::BindDepthStencilState), &record, sizeof record);
        break;
    }
    case kEngineStencilMask:
    case kEngineStencilValueMask:
    case kEngineStencilReference: {
        // Indexed by the distance from kEngineStencilMask, so the three constants must stay
        // consecutive and in this order: mask 0, value mask 1, reference 2.
        static constexpr CmdOp ops[3] = {CmdOp::SetStencilMask, CmdOp::SetStencilValueMask,
                                         CmdOp::SetStencilRef};
        const auto w = read_packet<std::array<uint32_t, 2>>(values);
        Cmd c = make(ops[type - kEngineStencilMask]);
        // Word 0 is the face mask and word 1 the value, cut to the same ranges as in the guest's
        // stencil entries, so the replay treats both sources alike.
        c.n = w[1] & 0xFF;
        c.mask = w[0] & 3;
        record_values(cb, c);
        break;
    }
    case kEngineDepthBounds: {
        // Mirrors the packet's layout of one flag word followed by two floats, 12 bytes without
        // padding. Only bit 0 of the flag is kept.
        struct Bounds {
            uint32_t enable;
            float min, max;
        };
        const auto b = read_packet<Bounds>(values);
        Cmd c = make(CmdOp::SetDepthBounds);
        c.n = b.enable & 1;
        c.f[0] = b.min;
        c.f[1] = b.max;
        record_values(cb, c);
        break;
    }
    default:
        // An unknown type has no known packet size, so nothing is read from values.
        fatal_graphics_error("Unsupported typed fixed-state operation");
    }
    if (verify)
        count_line(counters().blend_depth, 10000,
                   "Native engine blend/depth values verified: %llu");
}

void record_engine_polygon_option(uint64_t cb, uint32_t option, uint32_t value, bool verify) {
    // The option also indexes the four counters below, so it must be 0 to 3 before going further.
    if (option > 3) fatal_graphics_error("Unsupported typed polygon option");
    // Option 1 sets depth clamp and option 2 rasterizer discard, each from bit 0 of the value.
    // Options 0 and 3 record no command and are merely counted when verify is set.
    if (option == 1 || option == 2) {
        Cmd c = make(option == 1 ? CmdOp::SetDepthClamp : CmdOp::SetRasterizerDiscard);
        c.n = value & 1;
        record_values(cb, c);
    }
    if (verify) {
        // Counted by hand because count_line passes a single number to its format, and this line
        // also prints the option. Each option has its own count and its own interval.
        const uint64_t n = counters().options[option].fetch_add(1, std::memory_order_relaxed) + 1;
        if (first_or_every(n, 10000))
            render_log("Native engine polygon option %u requests: %llu", option, ull(n));
    }
}

namespace {

void record_vertex_state(uint64_t cb, CmdOp op, uint32_t count, const void* records,
                         uint32_t record_size) {
    // An empty bind still stores its (empty) payload, as the entry's does.
    static const uint8_t nothing = 0;
    Cmd c = make(op);
    c.n = count;
    // With count 0 or null records the pointer falls back to the static byte and the size is 0, so
    // record_command still gets a non-null payload pointer. The product is widened to 64 bits
    // first: 3 attributes of 12 bytes give 36.
    record_command(cb, c, count && records ? records : &nothing,
                   records ? uint64_t{count} * record_size : 0);
}

} // namespace

void record_engine_vertex_attribs(uint64_t cb, uint32_t count, const void* records, bool verify) {
    // Rejected before the payload size is computed, so an attribute payload is at most 32 * 12 =
    // 384 bytes.
    if (count > 32) fatal_graphics_error("Typed vertex attribute count out of bounds");
    record_vertex_state(cb, CmdOp::BindVertexAttribState, count, records, 12);
    if (verify)
        count_line(counters().attributes, 10000, "Native shared vertex attribute requests: %llu");
}

void record_engine_vertex_streams(uint64_t cb, uint32_t count, const void* records, bool verify) {
    if (count > 32) fatal_graphics_error("Typed vertex stream count out of bounds");
    // Stream records are 8 bytes each, so the limit of 32 keeps this payload to 256 bytes.
    record_vertex_state(cb, CmdOp::BindVertexStreamState, count, records, 8);
    if (verify) count_line(counters().streams, 10000, "Native shared vertex stream requests: %llu");
}

EngineCounters engine_counters() {
    // Each counter is loaded on its own, so while other threads are recording the copy may mix
    // slightly different moments.
    Counters& c = counters();
    EngineCounters e{};
    e.indexed_verified = c.indexed.load();
    e.arrays_verified = c.arrays.load();
    e.compute_verified = c.compute.load();
    e.geometry_verified = c.geometry.load();
    e.viewport_verified = c.viewport.load();
    e.polygon_verified = c.polygon.load();
    e.blend_depth_verified = c.blend_depth.load();
    for (int k = 0; k < 4; ++k) e.polygon_option_requests[k] = c.options[k].load();
    e.attribute_requests = c.attributes.load();
    e.stream_requests = c.streams.load();
    e.texture_binding_requests = c.textures.load();
    e.texture_pool_bindings = c.texture_pools.load();
    e.sampler_pool_bindings = c.sampler_pools.load();
    return e;
}

} // namespace nx::nvn
