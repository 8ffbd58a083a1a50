// The sample's background instances: the fake game keeps an instance group of
// two rigid objects of one class at one place, turned differently, the way
// the game's scenery repeats one model. Each pass it computes the first
// object's matrix (its square 40 px further right at every 30 Hz tick), and
// draws it into the window on a list of its own, through the game's draw
// functions: the rigid matrix write, the matrix load, the constant upload of
// the transposed matrix into a ring of constant blocks, and the uniform block
// 0's draw, whose bind goes through the driver's
// nvnCommandBufferBindUniformBuffer. The instance hooks at the end of the
// motion fan-outs identify the object, match its upload and tell the bind so;
// at a high presentation rate the replay then draws the square at the
// smoothed place between the ticks. The vertex shader's key is in the
// recognised rigid shaders and the traced ones, as the game's data names its
// own. From the twentieth tick the game resets the object's sub-object once,
// which forgets the instance until it is identified again.
// With the puzzle stage on too (NX_SAMPLE_PUZZLE), the group's scenery has a
// rigid member of the stage's puzzle object: a second square, drawn after the
// first in the same list at the same column further down, whose matrix and
// the puzzle object's transform step with it. Its draw is described as the
// puzzle object's, and the replay shifts it by the object's interpolated
// position through the first shared motion table; the square's vertices are a
// recognised puzzle geometry of that table, as the game's data names its own.
#include "guest/sample_instances.h"
#include "nx/core/fnv1a.h"

#include "guest/guest_functions.h"
#include "guest/instance_game.h"
#include "guest/sample_nvn.h"
#include "guest/sample_puzzle.h"
#include "guest/sample_shader.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/core/pacing_word.h"
#include "nx/fast/instance_hooks.h"
#include "nx/fast/instance_substitution.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

namespace {

using nx::GuestContext;
using nx::sample::kQueue;
using nx::sample::kSampleInstances;
using nx::sample::kWindowTexture;
using nx::sample::NvnCaller;
namespace game = nx::fixture::instances;

// switch NX_SAMPLE_INSTANCES [off]: the built-in sample draws the fake game's background instance
// (a square moving 40 px a tick, below the picture) through the game's draw functions and the
// instance hooks, and prints a line per pass; with NX_SAMPLE_PUZZLE also a second square, a rigid
// member of the puzzle stage's object; read once.
bool instances_on() {
    static const bool on = nx::env::present("NX_SAMPLE_INSTANCES");
    return on;
}

// Guest memory of its own, beyond the sample's heap.
constexpr uint64_t kBase = 0x1080000000, kBaseSize = 0x100000;
constexpr uint64_t kNames = kBase, kNamesSize = 0x1000;
constexpr uint64_t object(uint32_t i) {
    return kBase + 0x1000 + 0x100 * uint64_t{i};
}
constexpr uint64_t kCommandBuffer = object(0), kShaderPool = object(1), kDataPool = object(2);
constexpr uint64_t kProgram = object(3), kVertexBuffer = object(4), kIndexBuffer = object(5);
constexpr uint64_t kUniformBuffer = object(6);
constexpr uint64_t kBuilder = kBase + 0x2000, kArgs = kBase + 0x2800;
constexpr uint64_t kControls = kBase + 0x4000; // one 0x1000 page per shader
constexpr uint64_t kShaderMemory = kBase + 0x10000, kShaderMemorySize = 0x1000;
constexpr uint64_t kControlMemory = kBase + 0x11000, kControlMemorySize = 0x4000;
constexpr uint64_t kDataMemory = kBase + 0x20000, kDataMemorySize = 0x20000;
constexpr uint64_t kVerticesAt = 0x0, kIndicesAt = 0x100, kUniformAt = 0x1000;
constexpr uint64_t kUniformSize = 0x2000;
constexpr uint64_t kCommandMemoryAt = 0x10000, kCommandMemorySize = 0x10000;
// The game's objects.
constexpr uint64_t kWorld = kBase + 0x40000, kWorldSize = 0x10000;

// The constant blocks: a ring of pairs (the instance's, then the puzzle
// member's), so that a list still replaying keeps the bytes it was recorded
// with. The draw offset is never 0 (the game's is not).
constexpr uint64_t kBlock = 0x100, kPairs = (kUniformSize / kBlock - 1) / 2;

constexpr uint32_t kPoolFlags = 0x9; // CPU uncached, GPU cached
constexpr uint32_t kFormatRg32f = 22, kTriangles = 4, kIndexUint16 = 1;

// The square: 40 px wide and tall around its origin, its left edge at
// kFirstColumn + 40 px a tick (kColumns places, then round again), its rows
// 580..619 of the 1280x720 window, below the picture.
constexpr float kHalfWidth = 20.0f / 640.0f, kHalfHeight = 20.0f / 360.0f;
constexpr uint32_t kFirstColumn = 100, kStep = 40, kColumns = 25, kCentreRow = 600;
// The puzzle member's square: rows 640..679.
constexpr uint32_t kPuzzleCentreRow = 660;
constexpr uint32_t kResetTick = 20;
constexpr float kVertices[8] = {-kHalfWidth, kHalfHeight,  kHalfWidth, kHalfHeight,
                                -kHalfWidth, -kHalfHeight, kHalfWidth, -kHalfHeight};
constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

constexpr uint32_t kCodeSize = nx::sample::kShaderCodeSize;
constexpr const char* kShaders[] = {"instance.vert", "solid.frag"};

struct Instances {
    bool ready = false;
    uint64_t failures = 0;
    uint64_t passes = 0;
    uint64_t data_gpu = 0, shader_gpu = 0, vertices_gpu = 0, indices_gpu = 0, uniform_gpu = 0;
    uint64_t bind_entry = 0;
    uint64_t world_used = 0;
    game::RigidObject instance{}, sibling{};
    // The puzzle member, once the puzzle stage is there (object 0 before).
    game::RigidObject member{};
    nx::sample::SamplePuzzleObject puzzle{};
    uint64_t reset_holder = 0;
    bool started = false, reset_done = false;
    uint32_t first_tick = 0, last_tick = 0;
    uint32_t column = 0, previous_column = 0;
};
Instances g_instances;

uint64_t allocate(uint64_t bytes) {
    const uint64_t address = kWorld + g_instances.world_used;
    g_instances.world_used += (bytes + 15) & ~uint64_t{15};
    return g_instances.world_used <= kWorldSize ? address : 0;
}

float clip_x(uint32_t column) {
    return (static_cast<float>(column) + kStep / 2.0f) / 640.0f - 1.0f;
}
float clip_y(uint32_t row) {
    return 1.0f - static_cast<float>(row) / 360.0f;
}

// The game's matrix of its object at the square's place: turned by `degrees`
// about z, translated in clip space (y up).
void place(const game::RigidObject& o, uint32_t column, float degrees, uint32_t row = kCentreRow) {
    for (uint32_t k = 0; k < 3; ++k)
        game::write_matrix(o.matrices + 64 * k, degrees, clip_x(column), clip_y(row), 0.0f);
}

// The puzzle member: a rigid object of the stage's puzzle object's sub-object,
// the sole member of its group, and the square's vertices among the puzzle
// geometries of the first shared table.
void add_puzzle_member() {
    Instances& s = g_instances;
    s.puzzle = nx::sample::sample_puzzle_object();
    if (!s.puzzle.object) return;
    const auto group = game::make_group(allocate, 1, 7);
    if (group.empty() || !group[0].object) return;
    s.member = group[0];
    at<uint64_t>(s.member.object + 448) = s.puzzle.sub_object;
    at<uint64_t>(s.puzzle.sub_object + 56) = s.member.group;
    const auto* vertices = reinterpret_cast<const uint8_t*>(kVertices);
    const nx::fast::PuzzleGeometryRow row{0,
                                          3,
                                          nx::fast::geometry_key(vertices, sizeof kVertices, 8),
                                          sizeof kVertices,
                                          8,
                                          nx::fnv1a64(vertices, sizeof kVertices)};
    // The rows are the replay's: it reads them under its lock.
    std::lock_guard<std::recursive_mutex> lock(nx::nvn::vulkan_mutex());
    nx::fast::add_puzzle_geometry_rows({&row, 1});
}

struct Setup {
    NvnCaller& c;
    Instances& s;
    void expect(bool ok) { s.failures += ok ? 0 : 1; }
    void expect_one(const char* name, std::initializer_list<uint64_t> x) {
        expect(c.call(name, x) == 1);
    }
    uint64_t make_pool(uint64_t pool, uint64_t memory, uint64_t size) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = memory;
        at<uint64_t>(kBuilder + 24) = size;
        at<uint32_t>(kBuilder + 32) = kPoolFlags;
        expect_one("nvnMemoryPoolInitialize", {pool, kBuilder});
        return c.call("nvnMemoryPoolGetBufferAddress", {pool});
    }
    uint64_t make_buffer(uint64_t buffer, uint64_t offset, uint64_t size) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = kDataPool;
        at<uint64_t>(kBuilder + 24) = offset;
        at<uint64_t>(kBuilder + 32) = size;
        expect_one("nvnBufferInitialize", {buffer, kBuilder});
        expect(c.call("nvnBufferMap", {buffer}) == kDataMemory + offset);
        return c.call("nvnBufferGetAddress", {buffer});
    }
};

bool set_up(NvnCaller& c) {
    Instances& s = g_instances;
    Setup u{c, s};
    s.shader_gpu = u.make_pool(kShaderPool, kShaderMemory, kShaderMemorySize);
    s.data_gpu = u.make_pool(kDataPool, kDataMemory, kDataMemorySize);
    std::memcpy(&at<uint8_t>(kDataMemory + kVerticesAt), kVertices, sizeof kVertices);
    std::memcpy(&at<uint8_t>(kDataMemory + kIndicesAt), kIndices, sizeof kIndices);
    s.vertices_gpu = u.make_buffer(kVertexBuffer, kVerticesAt, sizeof kVertices);
    s.indices_gpu = u.make_buffer(kIndexBuffer, kIndicesAt, sizeof kIndices);
    s.uniform_gpu = u.make_buffer(kUniformBuffer, kUniformAt, kUniformSize);

    std::string keys[2];
    for (uint32_t i = 0; i < 2; ++i)
        keys[i] = nx::sample::write_sample_shader(kShaderMemory + kCodeSize * i,
                                                  kControls + 0x1000 * i, kShaders[i]);
    {
        // The recognised rigid shaders are the replay's: it reads them under
        // its lock.
        const std::string_view key = keys[0];
        std::lock_guard<std::recursive_mutex> lock(nx::nvn::vulkan_mutex());
        nx::fast::add_rigid_shader_keys({&key, 1});
        nx::fast::add_rigid_trace_keys({&key, 1});
    }
    u.expect_one("nvnProgramInitialize", {kProgram, 0});
    at<uint64_t>(kArgs) = s.shader_gpu;
    at<uint64_t>(kArgs + 8) = kControls;
    at<uint64_t>(kArgs + 16) = s.shader_gpu + kCodeSize;
    at<uint64_t>(kArgs + 24) = kControls + 0x1000;
    u.expect_one("nvnProgramSetShaders", {kProgram, 2, kArgs});
    u.expect_one("nvnCommandBufferInitialize", {kCommandBuffer, 0});
    s.bind_entry = c.proc("nvnCommandBufferBindUniformBuffer");
    u.expect(s.bind_entry != 0);

    // The group: the instance and its sibling, one class, one place.
    const auto group = game::make_group(allocate, 2, 7);
    s.instance = group[0];
    s.sibling = group[1];
    s.reset_holder = allocate(64);
    u.expect(s.reset_holder != 0);
    if (s.reset_holder) at<uint64_t>(s.reset_holder + 32) = s.instance.sub_object;
    nx::print(stdout,
              "Sample instances: set up, instance 0x%llx with sibling 0x%llx, shader %s, %llu "
              "failed calls\n",
              static_cast<unsigned long long>(s.instance.object),
              static_cast<unsigned long long>(s.sibling.object), keys[0].c_str(),
              static_cast<unsigned long long>(s.failures));
    return s.failures == 0;
}

void bind_state(NvnCaller& c) {
    const uint64_t states = kArgs + 0x100;
    at<uint64_t>(kArgs + 0x80) = kWindowTexture;
    c.call("nvnCommandBufferSetRenderTargets", {kCommandBuffer, 1, kArgs + 0x80, 0, 0, 0});
    c.call("nvnCommandBufferSetViewport", {kCommandBuffer, 0, 0, 1280, 720});
    c.call("nvnCommandBufferSetScissor", {kCommandBuffer, 0, 0, 1280, 720});
    c.call("nvnCommandBufferBindProgram", {kCommandBuffer, kProgram, 0x1F});
    at<uint32_t>(states) = kFormatRg32f << 21; // the position, stream 0
    at<uint32_t>(states + 0x10) = 8;
    at<uint32_t>(states + 0x14) = 0;
    c.call("nvnCommandBufferBindVertexAttribState", {kCommandBuffer, 1, states});
    c.call("nvnCommandBufferBindVertexStreamState", {kCommandBuffer, 1, states + 0x10});
    c.call("nvnCommandBufferBindVertexBuffer",
           {kCommandBuffer, 0, g_instances.vertices_gpu, sizeof kVertices});
    // No blending, every channel written, no depth or stencil test, no
    // culling, filled polygons.
    at<uint64_t>(states + 0x20) = 0;
    at<uint64_t>(states + 0x28) = 0xF;
    at<uint64_t>(states + 0x30) = 0;
    at<uint64_t>(states + 0x38) = 0;
    at<uint64_t>(states + 0x40) = 2u << 3;
    c.call("nvnCommandBufferBindColorState", {kCommandBuffer, states + 0x20});
    c.call("nvnCommandBufferBindChannelMaskState", {kCommandBuffer, states + 0x28});
    c.call("nvnCommandBufferBindBlendState", {kCommandBuffer, states + 0x30});
    c.call("nvnCommandBufferBindDepthStencilState", {kCommandBuffer, states + 0x38});
    c.call("nvnCommandBufferBindPolygonState", {kCommandBuffer, states + 0x40});
}

// A call of one of the game's functions with integer arguments from X0.
void call(GuestContext* ctx, uint64_t function, uint64_t return_address,
          std::initializer_list<uint64_t> x) {
    unsigned k = 0;
    for (uint64_t v : x) ctx->x[k++] = v;
    nx::fixture::call_indirect(ctx, function, return_address);
}

// The game's draw of a rigid object: its functions in the order it calls them.
int draw_instance(GuestContext* ctx, const game::RigidObject& o, uint64_t block) {
    Instances& s = g_instances;
    const uint64_t draw_offset = kBlock * (1 + block);
    const uint64_t matrix = o.matrices;
    call(ctx, game::kRigidDraw, kSampleInstances + 0x20, {o.object, 0});
    call(ctx, game::kModelBegin, kSampleInstances + 0x24, {matrix});
    call(ctx, game::kConstants, kSampleInstances + 0x28,
         {kDataMemory + kUniformAt + draw_offset, kUniformBuffer, s.uniform_gpu, 0});
    call(ctx, game::kDrawBlock, kSampleInstances + 0x2c,
         {0, kUniformBuffer, draw_offset, s.uniform_gpu + draw_offset,
          static_cast<uint64_t>(game::BindRoad::driver), kCommandBuffer, s.bind_entry, 1});
    return static_cast<int>(ctx->x[0]);
}

void sample_instances(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    ctx->x[0] = 0;
    Instances& s = g_instances;
    if (!instances_on()) {
        ctx->x[30] = saved_lr;
        return;
    }
    // The names the calls below write live in its memory.
    static const bool committed = nx::commit_guest_range(kBase, kBaseSize);
    if (!committed) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    NvnCaller c(ctx, kNames, kNamesSize, kSampleInstances);
    if (!s.ready && s.failures == 0) s.ready = set_up(c);
    if (!s.ready) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    ++s.passes;

    // The game's logic: the square steps at the tick, and so does the player
    // object, whose step tells the renderer the ticks are live.
    if (nx::pace::tick_frame()) call(ctx, game::kPlayerStep, kSampleInstances + 0x1c, {});
    const nx::pace::PacingWord word = nx::pace::pacing_word();
    const uint32_t tick = nx::pace::pacing_tick(word);
    if (!s.started) {
        s.started = true;
        s.first_tick = s.last_tick = tick;
    }
    const uint32_t ticks = tick - s.first_tick;
    if (tick != s.last_tick) {
        s.previous_column = s.column;
        s.last_tick = tick;
    }
    s.column = kFirstColumn + kStep * (ticks % kColumns);
    if (s.passes == 1) s.previous_column = s.column;
    place(s.instance, s.column, 0.0f);
    place(s.sibling, s.column, 30.0f);
    // From the twentieth tick, the first pass that finds the instance known
    // resets it (a slow frame may just have torn the instances down).
    if (ticks >= kResetTick && !s.reset_done && s.reset_holder) {
        const nx::fast::InstanceStateView before = nx::fast::instance_state_view(s.instance.object);
        if (before.has_identity) {
            s.reset_done = true;
            call(ctx, game::kObjectReset, kSampleInstances + 0x10, {s.reset_holder});
            const nx::fast::InstanceStateView after =
                nx::fast::instance_state_view(s.instance.object);
            nx::print(stdout, "Sample instances: reset at tick %u: identity %d before, %d after\n",
                      ticks, 1, after.has_identity ? 1 : 0);
        }
    }

    // The puzzle stage runs before this in each pass: its object is there from
    // the first.
    if (!s.puzzle.object && nx::sample::puzzle_sample_on()) add_puzzle_member();
    if (s.member.object) {
        place(s.member, s.column, 0.0f, kPuzzleCentreRow);
        // The object's world transform, whose translation the replay follows.
        at<float>(s.puzzle.transform + 32 + 48) = clip_x(s.column);
        at<float>(s.puzzle.transform + 32 + 52) = clip_y(kPuzzleCentreRow);
    }

    const uint64_t pair = s.passes % kPairs;
    c.call("nvnCommandBufferAddCommandMemory",
           {kCommandBuffer, kDataPool, kCommandMemoryAt, kCommandMemorySize});
    c.call("nvnCommandBufferAddControlMemory",
           {kCommandBuffer, kControlMemory, kControlMemorySize});
    c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
    bind_state(c);
    const int flush = draw_instance(ctx, s.instance, 2 * pair);
    c.call("nvnCommandBufferDrawElements",
           {kCommandBuffer, kTriangles, kIndexUint16, 6, s.indices_gpu});
    int member_flush = 0;
    nx::fast::PuzzleDrawRecord member{};
    if (s.member.object) {
        member_flush = draw_instance(ctx, s.member, 2 * pair + 1);
        c.call("nvnCommandBufferDrawElements",
               {kCommandBuffer, kTriangles, kIndexUint16, 6, s.indices_gpu});
        // What the draw was described with: the record's sequence is part of
        // the key the replay follows the object by.
        nx::fast::describe_puzzle_rigid_draw(s.member.object, 0, s.member.matrices, &member);
    }
    const uint64_t list = c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    const nx::fast::InstanceStateView view = nx::fast::instance_state_view(s.instance.object);
    const uint64_t identity = view.has_identity ? view.identity.id : 0;
    // The pass's word, which its submissions carry to the replay.
    const nx::pace::PacingWord stamped = nx::pace::pacing_word();
    at<uint64_t>(kArgs + 0x90) = list;
    c.call("nvnQueueSubmitCommands", {kQueue, 1, kArgs + 0x90});
    nx::print(stdout,
              "Sample instances: pass %llu word=0x%016llx fast=%d fraction=%.6f tick=%u "
              "column=%u previous=%u identity=%llu flush=%d bound=%zu matched=%zu\n",
              static_cast<unsigned long long>(s.passes), static_cast<unsigned long long>(stamped),
              nx::pace::pacing_short_frame(stamped) ? 1 : 0,
              static_cast<double>(nx::pace::pacing_fraction(stamped)), ticks, s.column,
              s.previous_column, static_cast<unsigned long long>(identity), flush, view.bound,
              view.matched_buffers);
    if (s.member.object)
        nx::print(stdout, "Sample instances: puzzle member pass %llu sequence=%llu flush=%d\n",
                  static_cast<unsigned long long>(s.passes),
                  static_cast<unsigned long long>(member.set ? member.sequence : 0), member_flush);
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

const nx::fixture::GuestFunctions instances_functions{{kSampleInstances, &sample_instances}};

} // namespace
