/*
 * Runs the drawing and actor steps as host functions, which one static object registers at their
 * guest addresses. They take their arguments from the X registers, work on guest memory directly
 * and report to the pace and fast hooks. A draw's matrix passes through shared state: the model
 * load stores it in the engine's state, the constant upload transposes it into the block, and the
 * block's draw decides whether to bind that address. The calls therefore have to come in that
 * order. The group builder at the end lays objects out at the offsets which the rigid draw reads.
 */
#include "guest/instance_game.h"

#include "guest/guest_functions.h"
#include "nx/core/guest_context.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/tower_mode.h"

#include <cmath>
#include <cstring>

namespace nx::fixture::instances {

namespace {

// The type decides how many bytes are written, so callers spell it out where a field is narrower
// than the value at hand. Copying bytes makes no demand on the address's alignment.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
}
template <typename T> T get(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Where the matrix load leaves the matrix in the engine's graphics state.
constexpr uint64_t kLoadedMatrix = 0x5d00;

uint64_t engine_state() {
    return get<uint64_t>(fast::kEngineSingletonPointer);
}

// Before the engine's state exists (a character drawn ahead of the sample's
// first frame) the load has to leave its matrix somewhere all the same.
float unbound_loaded_matrix[16];

// The choice is made afresh at each call, so a load and the upload that follows it share a matrix
// as long as the engine's state pointer does not change between them.
void* loaded_matrix() {
    const uint64_t state = engine_state();
    return state ? reinterpret_cast<void*>(state + kLoadedMatrix) : unbound_loaded_matrix;
}

void player_step(GuestContext* ctx) {
    pace::mark_tick_snapshot();
    ctx->x[0] = 0;
}

void actor_update(GuestContext* ctx) {
    // Between ticks the game's actors are not stepped at all.
    if (pace::entry_held()) {
        ctx->x[0] = 1;
        return;
    }
    const uint64_t saved_lr = ctx->x[30];
    // Copied out first, because the update called in the loop gets the same context and X0 is
    // overwritten for it.
    const uint64_t actors = ctx->x[0], count = ctx->x[1], update = ctx->x[2];
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t actor = get<uint64_t>(actors + 8 * i);
        // The earlier subject is kept and put back after each actor, so an update running inside
        // another one leaves the outer subject in place.
        const uint64_t previous = pace::exchange_motion_subject(actor);
        if (update) {
            ctx->x[0] = actor;
            call_indirect(ctx, update, kActorUpdate + 0x40);
        }
        // Runs even when there is no update to call, and while the actor is still the motion
        // subject.
        fast::puzzle_object_register(actor);
        pace::set_motion_subject(previous);
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

void palette_write(GuestContext* ctx) {
    const uint64_t parent = ctx->x[0], palette = ctx->x[2], source = ctx->x[4];
    const uint32_t slot = static_cast<uint32_t>(ctx->x[1]),
                   count = static_cast<uint32_t>(ctx->x[3]);
    const bool tracked = pace::zikkar_node_tracked(parent) != 0;
    if (source) {
        // The count is widened before the multiplication, so a large one cannot wrap at 32 bits; 3
        // matrices copy 192 bytes.
        std::memcpy(reinterpret_cast<void*>(palette), reinterpret_cast<const void*>(source),
                    uint64_t{count} * 64);
    } else {
        const uint64_t bones = get<uint64_t>(parent + pace::actor_layout::kParentBones);
        // The bone list starts with its 32-bit length, and the node addresses follow from +8. The
        // smaller of the two counts ends the loop: with a count of 5 and 3 bones, palette matrices
        // 3 and 4 keep their old contents.
        for (uint32_t b = 0; b < count && b < get<uint32_t>(bones); ++b) {
            const uint64_t node = get<uint64_t>(bones + 8 + 8 * uint64_t{b});
            const uint64_t from = tracked ? pace::zikkar_node_lookup(parent, node) : node + 0x20;
            float m[16], t[16];
            std::memcpy(m, reinterpret_cast<const void*>(from), sizeof m);
            for (int r = 0; r < 4; ++r)
                for (int k = 0; k < 4; ++k) t[4 * r + k] = m[4 * k + r];
            std::memcpy(reinterpret_cast<void*>(palette + 64 * uint64_t{b}), t, sizeof t);
        }
    }
    // Comes after both ways of filling, so the finished matrices are at the address the hook gets.
    // It is told the full count even when fewer bones were written.
    pace::motion_hooks_palette(parent, slot, palette, count);
    ctx->x[0] = 0;
}

void object_reset(GuestContext* ctx) {
    pace::motion_hooks_object_reset(get<uint64_t>(ctx->x[0] + 32));
}

void rigid_draw(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    const uint32_t index = static_cast<uint32_t>(ctx->x[1]);
    const uint64_t matrices = get<uint64_t>(object + 440);
    // Matrices are 64 bytes apart, so index 2 lies at +128. The index is not checked against the
    // array; objects from make_group hold indices 0 to 2.
    const uint64_t matrix = matrices + 64 * uint64_t{index};
    pace::motion_hooks_rigid(object, index, matrix);
    // A mesh hanging off a tower climber takes its node's smoothed matrix.
    pace::zikkar_interpolate_nodes(object, index, matrix);
    // Last, so that the mirror is called after the node smoothing has had its chance to rewrite
    // the matrix in place.
    fast::mirror_rigid(object, index, matrix);
}

void model_begin(GuestContext* ctx) {
    pace::motion_hooks_model(ctx->x[0]);
    fast::mirror_model_begin(ctx->x[0]);
    // The identity stands in for a zero address; the hooks above still get the zero itself.
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (ctx->x[0]) std::memcpy(m, reinterpret_cast<const void*>(ctx->x[0]), sizeof m);
    std::memcpy(loaded_matrix(), m, sizeof m);
}

void constants(GuestContext* ctx) {
    float m[16], t[16];
    std::memcpy(m, loaded_matrix(), sizeof m);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[c * 4 + r] = m[r * 4 + c];
    // A zero upload address skips the write, yet both hooks below are still told of the upload.
    // They run after it, when the block already holds the new matrix.
    if (ctx->x[0]) std::memcpy(reinterpret_cast<void*>(ctx->x[0]), t, sizeof t);
    pace::motion_hooks_constants(ctx->x[0], ctx->x[1], ctx->x[2]);
    fast::mirror_constants(ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3] & 1);
}

struct BufferRange {
    uint64_t address, size;
};

// The first four roads leave the caller's registers alone by using a fresh argument block or
// packet; the zeroed X1 and X2 there mean the vertex stage and slot 0. The driver road works in
// the caller's own context and overwrites X0 to X4.
void bind(GuestContext* ctx, BindRoad road, uint64_t cb, uint64_t address) {
    switch (road) {
    case BindRoad::single: {
        CPU cpu{};
        cpu.x[0] = cb;
        cpu.x[3] = address;
        cpu.x[4] = 64;
        nvn::CommandBufferBindUniformBuffer(cpu);
        break;
    }
    case BindRoad::array: {
        // The second range is the 64 bytes right after the block. The array is local, so its
        // address in X4 holds good just for the duration of the call.
        BufferRange ranges[2] = {{address, 64}, {address + 64, 64}};
        CPU cpu{};
        cpu.x[0] = cb;
        cpu.x[3] = 2;
        cpu.x[4] = reinterpret_cast<uint64_t>(ranges);
        nvn::CommandBufferBindUniformBuffers(cpu);
        break;
    }
    case BindRoad::direct: {
        GuestContext direct{};
        direct.x[0] = cb;
        direct.x[3] = address;
        direct.x[4] = 64;
        nvn::CommandBufferBindUniformBufferDirect(&direct);
        break;
    }
    case BindRoad::typed: {
        const nvn::EngineBufferBind packet{address, 64, 0, 0};
        nvn::engine_uniform_bind(cb, false, &packet, false);
        break;
    }
    case BindRoad::driver: {
        const uint64_t saved_lr = ctx->x[30];
        // Read before the call, as is X30, which call_indirect replaces with its own return
        // address.
        const uint64_t entry = ctx->x[6];
        ctx->x[0] = cb;
        ctx->x[1] = 0; // the vertex stage
        ctx->x[2] = 0; // slot 0
        ctx->x[3] = address;
        ctx->x[4] = 64;
        call_indirect(ctx, entry, kDrawBlock + 0x40);
        ctx->x[30] = saved_lr;
        break;
    }
    }
}

// For its uniform block 0: asks whether to bind again, and when so (or when
// the list has no block bound yet) obtains the block and binds it.
void draw_block(GuestContext* ctx) {
    const int again = pace::motion_hooks_flush();
    const uint64_t cb = ctx->x[5];
    // The game ORs the mirror's answer into its own: either may need the
    // state it is about to skip.
    const bool mirror_again = fast::mirror_draw_query(cb);
    const bool unbound = static_cast<uint32_t>(ctx->x[7]) == 1;
    // All inputs are taken before the bind, since the driver road reuses their registers.
    const uint64_t buffer = ctx->x[1], draw_offset = ctx->x[2], address = ctx->x[3];
    const auto road = static_cast<BindRoad>(static_cast<uint32_t>(ctx->x[4]));
    const bool rebind = again || mirror_again || unbound;
    if (rebind) {
        pace::motion_hooks_draw(buffer, draw_offset);
        // The bound address less the draw offset is the buffer's start: 0x5040 with offset 0x40
        // gives 0x5000.
        fast::mirror_draw(cb, buffer, address - draw_offset, draw_offset);
        bind(ctx, road, cb, address);
    }
    // Written after the bind, which may have changed both registers. For an unbound block with no
    // from both queries, X0 is 0 and X1 is 1.
    ctx->x[0] = static_cast<uint64_t>(again);
    ctx->x[1] = rebind ? 1 : 0;
}

// Nothing refers to this object by name; its constructor does the registering, and it must run
// before the first table lookup.
const GuestFunctions functions{{kPlayerStep, &player_step},     {kActorUpdate, &actor_update},
                               {kPaletteWrite, &palette_write}, {kObjectReset, &object_reset},
                               {kRigidDraw, &rigid_draw},       {kModelBegin, &model_begin},
                               {kConstants, &constants},        {kDrawBlock, &draw_block}};

} // namespace

void write_matrix(uint64_t address, float degrees, float x, float y, float z) {
    const float a = degrees * 3.14159265f / 180.0f, c = std::cos(a), s = std::sin(a);
    // Each row here is one axis, with the translation last, which is why the palette and constant
    // writes transpose. At 90 degrees the first row is about (0, 1, 0, 0) and the second (-1, 0,
    // 0, 0).
    const float m[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, x, y, z, 1};
    std::memcpy(reinterpret_cast<void*>(address), m, sizeof m);
}

std::vector<RigidObject> make_group(const std::function<uint64_t(uint64_t)>& allocate,
                                    uint32_t count, uint32_t class_number) {
    // One set shared by all objects of the group. An empty group still gets room for one member,
    // so the allocator is not asked for zero bytes.
    const uint64_t class_record = allocate(96), header = allocate(64), group = allocate(32),
                   members = allocate(8 * uint64_t{count ? count : 1});
    put<uint32_t>(class_record + 88, class_number);
    // The full count is stored before the member array is filled, so the group should not be
    // walked until this function returns.
    put<uint32_t>(group + 8, count);
    put<uint64_t>(group + 16, members);
    std::vector<RigidObject> out;
    for (uint32_t i = 0; i < count; ++i) {
        RigidObject o{};
        o.object = allocate(512);
        o.sub_object = allocate(320);
        o.header = header;
        o.group = group;
        o.members = members;
        o.class_record = class_record;
        o.matrices = allocate(192);
        put<uint64_t>(o.object + 8, 0x0ea0000 + i + 1);
        put<uint32_t>(o.object + 32, 0);
        put<uint64_t>(o.object + 64, class_record);
        put<uint64_t>(o.object + 440, o.matrices);
        put<uint64_t>(o.object + 448, o.sub_object);
        put<uint64_t>(o.sub_object + 56, group);
        put<uint64_t>(o.sub_object + 312, header);
        // For example, object 2's matrix 1 is turned by 45 degrees; the three matrices fill the
        // 192 bytes exactly.
        for (uint32_t k = 0; k < 3; ++k) write_matrix(o.matrices + 64 * k, 20.0f * i + 5.0f * k);
        put<uint64_t>(members + 8 * i, o.object);
        out.push_back(o);
    }
    return out;
}

} // namespace nx::fixture::instances
