// The sample's characters as the game keeps and moves them. Player 1 hangs
// off the game's player table, player 2 (a climber of the tower mode, its
// bones in its own space) beside it, and the companion off its list chain,
// each with a model (kind record, position, rotation, parent, transform
// node), a bone table of node objects and a mesh object with a rigid table,
// in the game's layouts. On a tick pass the game's actor update runs each
// character's update with the character as the motion subject; the update
// writes the new position and rotation through the game's two setters and
// rebuilds the skeleton at the new place. On every pass the game's draw
// writes each character's three skinning palettes and three rigid matrices,
// and player 1's first rigid matrix is loaded, uploaded transposed into a
// constant block and bound for its draw, whose uniform bind the sample
// records through NVN. Each of those functions calls the motion hooks where
// the game's woven code calls them, so between ticks the palettes and the
// bound matrix hold the smoothed place, not the tick's. The picture's
// corners are skinned again each pass through player 1's first palette
// matrix as the GPU finds it, so the picture shows where player 1 is drawn.
// On its 51st tick player 1 is reset and jumps, as the game's teleport does.
//
// The lines: the characters' addresses once; per tick the publication's
// effect on both instances; per pass the place player 1's and the
// climber's first palette matrices show against their last two tick places.
#include "guest/sample_actor.h"

#include "guest/guest_functions.h"
#include "guest/instance_game.h"
#include "guest/sample_nvn.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"
#include "nx/pace/motion_subject.h"
#include "nx/pace/tower_mode.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

namespace nx::sample {

// switch NX_SAMPLE_ACTOR [off]: "1" makes the built-in sample step player 1 and the companion at
// the game's addresses on its 30 Hz ticks and draw them each pass through the game's palette,
// rigid, upload and bind functions, with the motion smoothing hooks where the game calls them, and
// print what the hooks did; read once.
bool sample_actor_on() {
    static const bool on = nx::env::on_when_exactly_one("NX_SAMPLE_ACTOR");
    return on;
}

namespace {

using nx::GuestContext;
using namespace nx::pace::actor_layout;

// The game's functions the characters pass through, at their addresses.
constexpr uint64_t kSetPosition = 0x70000887c0;
constexpr uint64_t kSetRotation = 0x7000088be0;
constexpr uint64_t kObjectReset = nx::fixture::instances::kObjectReset;
constexpr uint64_t kTickSnapshot = nx::fixture::instances::kPlayerStep;
constexpr uint64_t kActorUpdateLoop = nx::fixture::instances::kActorUpdate;
constexpr uint64_t kMatrixLoad = nx::fixture::instances::kModelBegin;
constexpr uint64_t kConstantUpload = nx::fixture::instances::kConstants;
constexpr uint64_t kUniformBind = nx::fixture::instances::kDrawBlock;
constexpr uint64_t kRigidWriter = nx::fixture::instances::kRigidDraw;
constexpr uint64_t kPaletteWriter = nx::fixture::instances::kPaletteWrite;
// The sample's own character update; it makes the position write from the
// game's tick call site, the one return address the publication takes.
constexpr uint64_t kCharacterUpdate = kSampleActor + 0x80;

// The game's globals the recognition reads, and the pages they sit in.
constexpr uint64_t kPlayerTablePage = kPlayerTable & ~0xFFFFull;
constexpr uint64_t kPausePage = kPauseWord & ~0xFFFFull;
static_assert((kCompanionListRoot & ~0xFFFFull) == kPlayerTablePage);

// The characters' objects, and the pool their palettes and the constant
// block live in (the GPU reads both).
constexpr uint64_t kObjects = 0x72A0000000, kObjectsSize = 0x200000;
// Upload memory is a ring of three frames, as the game's is: the GPU reads a
// pass's palettes after the sample has gone on to the next pass.
constexpr uint64_t kPoolMemory = 0x72A0200000, kPoolSize = 0x40000;
constexpr uint32_t kFrames = 3;
constexpr uint64_t kPaletteAt = 0x0, kPaletteStride = 0x2400; // 144 matrices
constexpr uint64_t kConstantsAt = 0x30000, kConstantsSize = 0x1000;
constexpr uint64_t kCommandMemoryAt = 0x38000, kCommandMemorySize = 0x8000;
static_assert(kPaletteAt + (2 * kFrames + 1) * 3 * kPaletteStride <= kConstantsAt);
constexpr uint64_t kConstantOffset = 0x80; // the matrix's place in its block
// NVN objects, builders and names, at the objects' start.
constexpr uint64_t kNames = kObjects, kNamesSize = 0x1000;
constexpr uint64_t kPool = kObjects + 0x1000, kConstantBuffer = kObjects + 0x1100;
constexpr uint64_t kCommandBuffer = kObjects + 0x1200, kBuilder = kObjects + 0x1400;
constexpr uint64_t kListSlot = kObjects + 0x1500;
constexpr uint64_t kActors = kObjects + 0x1580;       // the update loop's array
constexpr uint64_t kLoadedMatrix = kObjects + 0x1600; // where the game's load puts it
constexpr uint64_t kControlMemory = kObjects + 0x4000, kControlMemorySize = 0x4000;
constexpr uint64_t kArena = kObjects + 0x10000;
constexpr uint64_t kPoolFlags = 0x9; // CPU uncached, GPU cached
constexpr uint64_t kVertexStage = 0;

// Each tick's step and turn (radians). Player 1 walks straight along x, so
// the picture's corners, skinned through its first palette matrix, show its
// place on the window; the companion walks and turns.
constexpr float kPlayerStep[3] = {0.02f, 0.0f, 0.0f};
constexpr float kCompanionStep[3] = {0.02f, 0.0f, 0.01f};
constexpr double kPlayerTurn = 0.0, kCompanionTurn = 0.04;
// Player 2 is one of the tower mode's climbers (variant 30, kind 2, 91
// bones), second in the player table, with its bones in its own space.
constexpr float kClimberStep[3] = {0.015f, 0.0f, 0.0f};
constexpr int32_t kClimberKind = 2, kClimberVariant = 30;
constexpr uint32_t kClimberBones = 91;
// The teleport's jump: beyond 256, the largest step the smoothing accepts.
constexpr float kJump = 400.0f;
constexpr uint32_t kTeleportTick = 50; // counted from the characters' first tick

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
void* host(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

struct Character {
    uint64_t actor = 0, object = 0, model = 0, parent = 0, bones = 0, node = 0;
    uint64_t source = 0, turn = 0, mesh = 0, rigid = 0;
    uint64_t palettes[kFrames][3] = {}; // by frame of the ring, then slot
    uint32_t count = 0;
    const float* step = nullptr;
    double turn_step = 0, yaw = 0;
};

struct World {
    bool built = false, failed = false;
    Character player, companion, climber;
    uint64_t next = kArena;
    uint64_t constants_cpu = 0, constants_gpu = 0;
    uint64_t ticks = 0, passes = 0;
    float previous[3] = {}, current[3] = {}; // player 1's last two tick places
    float climber_previous = 0, climber_current = 0;
    uint64_t binds = 0, rebinds = 0;
    uint64_t bound_key = 0, bound_base = 0; // the game's binding cache, per list
    // The NVN entries each pass calls, looked up once as the game keeps them.
    uint64_t add_command_memory = 0, add_control_memory = 0, begin_recording = 0;
    uint64_t end_recording = 0, bind_uniform_buffer = 0, submit_commands = 0;
    uint64_t bind_program = 0, bind_storage_buffer = 0, dispatch_compute = 0;
    uint64_t pool_gpu = 0, frame_data_gpu = 0;
};
World world;

uint64_t allocate(uint64_t size) {
    const uint64_t address = world.next;
    world.next += (size + 63) & ~uint64_t{63};
    return address;
}

// A bone's own place beside the character: bone 0 stands at the character's
// place itself.
void bone_offset(uint32_t b, float out[3]) {
    out[0] = 0.25f * static_cast<float>(b % 7);
    out[1] = 0.5f * static_cast<float>(b % 5);
    out[2] = -0.125f * static_cast<float>(b % 3);
}

// Column-major, a heading `yaw` turn about +y at (x, y, z): the game's world
// matrix of an upright node.
// `scale` shrinks the first two columns, as a bone's bind pose may: the
// bones halve the picture's unit corners as its own skin does.
void upright_matrix(double yaw, const float at_[3], float m[16], float scale = 1.0f) {
    const float c = static_cast<float>(std::cos(yaw)), s = static_cast<float>(std::sin(yaw));
    const float v[16] = {scale * c, 0, scale * s, 0, 0,      scale,  0,      0,
                         -s,        0, c,         0, at_[0], at_[1], at_[2], 1};
    std::memcpy(m, v, sizeof v);
}

uint64_t build_model(int32_t kind, int32_t variant, uint32_t bones, Character& c) {
    c.model = allocate(0x600);
    c.parent = allocate(0x140);
    c.bones = allocate(8 + 8 * uint64_t{bones});
    c.node = allocate(0x60);
    c.source = allocate(0x20);
    c.turn = allocate(0x20);
    c.count = bones;
    at<uint64_t>(c.model) = kModelClass;
    const int32_t record[4] = {kind, variant, 1, 0};
    std::memcpy(host(c.model + kModelKind), record, sizeof record);
    at<uint64_t>(c.model + kModelParent) = c.parent;
    at<uint64_t>(c.model + kModelNode) = c.node;
    at<uint64_t>(c.parent + kParentBones) = c.bones;
    at<uint32_t>(c.bones) = bones;
    for (uint32_t b = 0; b < bones; ++b) at<uint64_t>(c.bones + 8 + 8 * b) = allocate(0x60);
    const float rotation[4] = {0, 0, 0, 1};
    std::memcpy(host(c.model + kModelRotation), rotation, sizeof rotation);
    // The mesh drawn with rigid matrices, hanging off the same parent.
    c.mesh = allocate(0x1c8);
    c.rigid = allocate(3 * 64);
    at<uint64_t>(c.mesh + nx::pace::tower_layout::kMeshNode) = c.node;
    at<uint32_t>(c.mesh + nx::pace::tower_layout::kMeshFlags) = 0;
    at<uint64_t>(c.mesh + nx::pace::tower_layout::kMeshRigidTable) = c.rigid;
    at<uint64_t>(c.mesh + nx::pace::tower_layout::kMeshParent) = c.parent;
    return c.model;
}

// The skeleton at the model's place and heading: the transform node and
// every bone node, as the game's update leaves them after a tick.
void pose(const Character& c) {
    float place[3];
    std::memcpy(place, host(c.model + kModelPosition), sizeof place);
    float m[16];
    upright_matrix(c.yaw, place, m);
    std::memcpy(host(c.node + 0x20), m, sizeof m);
    for (uint32_t b = 0; b < c.count; ++b) {
        float offset[3], bone[3];
        bone_offset(b, offset);
        for (int i = 0; i < 3; ++i) bone[i] = place[i] + offset[i];
        upright_matrix(c.yaw, bone, m, 0.5f);
        std::memcpy(host(at<uint64_t>(c.bones + 8 + 8 * b) + 0x20), m, sizeof m);
    }
}

void build_world() {
    World& w = world;
    w.built = true;
    if (!nx::commit_guest_range(kPlayerTablePage, 0x10000) ||
        !nx::commit_guest_range(kPausePage, 0x10000) ||
        !nx::commit_guest_range(kObjects, kObjectsSize) ||
        !nx::commit_guest_range(kPoolMemory, kPoolSize)) {
        w.failed = true;
        nx::print(stdout, "Sample actor: the game's memory could not be committed\n");
        return;
    }
    at<uint32_t>(kPauseWord) = 0;

    Character& p = w.player;
    p.actor = allocate(0x40);
    at<uint64_t>(p.actor) = kPlayerClass;
    at<uint64_t>(p.actor + kActorModel) = build_model(2, 10, 89, p);
    const uint64_t table = allocate(0x40);
    at<uint64_t>(table) = p.actor;
    at<uint64_t>(kPlayerTable) = table;
    p.step = kPlayerStep;
    p.turn_step = kPlayerTurn;

    Character& k = w.climber;
    k.actor = allocate(0x40);
    at<uint64_t>(k.actor) = kPlayerClass;
    at<uint64_t>(k.actor + kActorModel) =
        build_model(kClimberKind, kClimberVariant, kClimberBones, k);
    at<uint8_t>(k.model + nx::pace::tower_layout::kModelWorldFlags) = 0;
    at<uint64_t>(table + 8) = k.actor;
    k.step = kClimberStep;

    Character& c = w.companion;
    c.actor = allocate(kActorRole + 0x10);
    c.object = allocate(0x150);
    at<uint64_t>(c.actor) = kCompanionClass;
    at<uint32_t>(c.actor + kActorState) = 8;
    at<uint32_t>(c.actor + kActorRole) = 7;
    at<uint64_t>(c.actor + kActorObject) = c.object;
    at<uint64_t>(c.actor + kActorModel) = build_model(4, 10, 144, c);
    at<uint32_t>(c.object + kObjectTag) = 121;
    at<uint64_t>(c.object + kObjectModel) = c.model;
    c.step = kCompanionStep;
    c.turn_step = kCompanionTurn;
    // The list of the scene's characters, reached through four links.
    const uint64_t lp = allocate(0x10), lq = allocate(kListLink1 + 8), lr = allocate(0x10),
                   ls = allocate(kListHead + 8);
    const uint64_t player_entry = allocate(0x40), companion_entry = allocate(0x40);
    at<uint64_t>(kCompanionListRoot) = lp;
    at<uint64_t>(lp) = lq;
    at<uint64_t>(lq + kListLink1) = lr;
    at<uint64_t>(lr + kListLink2) = ls;
    at<uint64_t>(ls + kListHead) = player_entry;
    at<uint64_t>(player_entry + kEntryObject) = p.actor;
    at<uint64_t>(player_entry + kEntryNext) = companion_entry;
    at<uint64_t>(companion_entry + kEntryObject) = c.actor;

    // They start apart, facing along their way.
    const float player_start[3] = {-0.45f, 0.0f, 0.0f}, companion_start[3] = {-1.0f, 0.0f, 2.0f};
    std::memcpy(host(p.model + kModelPosition), player_start, 12);
    std::memcpy(host(c.model + kModelPosition), companion_start, 12);
    const float climber_start[3] = {-0.3f, 0.0f, -1.0f};
    std::memcpy(host(k.model + kModelPosition), climber_start, 12);
    std::memcpy(w.previous, player_start, 12);
    std::memcpy(w.current, player_start, 12);
    w.climber_previous = w.climber_current = climber_start[0];
    for (int slot = 0; slot < 3; ++slot) {
        for (uint32_t f = 0; f < kFrames; ++f) {
            const uint64_t n = 3 * f + static_cast<uint64_t>(slot);
            p.palettes[f][slot] = kPoolMemory + kPaletteAt + kPaletteStride * n;
            c.palettes[f][slot] = kPoolMemory + kPaletteAt + kPaletteStride * (3 * kFrames + n);
            k.palettes[f][slot] = kPoolMemory + kPaletteAt + kPaletteStride * (6 * kFrames + slot);
        }
    }
    pose(p);
    pose(c);
    pose(k);
    if (w.next > kObjects + kObjectsSize) w.failed = true;
    nx::print(stdout,
              "Sample actor: player 1 actor 0x%llx model 0x%llx in the player table, companion "
              "actor 0x%llx model 0x%llx on its list, climber actor 0x%llx model 0x%llx second "
              "in the player table\n",
              static_cast<unsigned long long>(p.actor), static_cast<unsigned long long>(p.model),
              static_cast<unsigned long long>(c.actor), static_cast<unsigned long long>(c.model),
              static_cast<unsigned long long>(k.actor), static_cast<unsigned long long>(k.model));
}

// The constant block the uniform bind reads, and the command buffer the
// draws record into.
uint64_t make_nvn(GuestContext* ctx) {
    NvnCaller c(ctx, kNames, kNamesSize, kSampleActor);
    uint64_t failures = 0;
    std::memset(host(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = kPoolMemory;
    at<uint64_t>(kBuilder + 24) = kPoolSize;
    at<uint32_t>(kBuilder + 32) = kPoolFlags;
    if (c.call("nvnMemoryPoolInitialize", {kPool, kBuilder}) != 1) ++failures;
    std::memset(host(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = kPool;
    at<uint64_t>(kBuilder + 24) = kConstantsAt;
    at<uint64_t>(kBuilder + 32) = kConstantsSize;
    if (c.call("nvnBufferInitialize", {kConstantBuffer, kBuilder}) != 1) ++failures;
    world.constants_cpu = c.call("nvnBufferMap", {kConstantBuffer});
    world.constants_gpu = c.call("nvnBufferGetAddress", {kConstantBuffer});
    if (world.constants_cpu != kPoolMemory + kConstantsAt) ++failures;
    if (c.call("nvnCommandBufferInitialize", {kCommandBuffer, 0}) != 1) ++failures;
    World& w = world;
    w.add_command_memory = c.proc("nvnCommandBufferAddCommandMemory");
    w.add_control_memory = c.proc("nvnCommandBufferAddControlMemory");
    w.begin_recording = c.proc("nvnCommandBufferBeginRecording");
    w.end_recording = c.proc("nvnCommandBufferEndRecording");
    w.bind_uniform_buffer = c.proc("nvnCommandBufferBindUniformBuffer");
    w.submit_commands = c.proc("nvnQueueSubmitCommands");
    w.bind_program = c.proc("nvnCommandBufferBindProgram");
    w.bind_storage_buffer = c.proc("nvnCommandBufferBindStorageBuffer");
    w.dispatch_compute = c.proc("nvnCommandBufferDispatchCompute");
    for (const uint64_t entry : {w.add_command_memory, w.add_control_memory, w.begin_recording,
                                 w.end_recording, w.bind_uniform_buffer, w.submit_commands,
                                 w.bind_program, w.bind_storage_buffer, w.dispatch_compute})
        failures += entry == 0 ? 1 : 0;
    w.pool_gpu = c.call("nvnMemoryPoolGetBufferAddress", {kPool});
    w.frame_data_gpu = c.call("nvnMemoryPoolGetBufferAddress", {kFrameDataPool});
    failures += w.pool_gpu == 0 || w.frame_data_gpu == 0 ? 1 : 0;
    return failures;
}

// An NVN entry called with integer arguments from X0; answers X0.
uint64_t call_nvn(GuestContext* ctx, uint64_t entry, std::initializer_list<uint64_t> x,
                  uint64_t return_address) {
    unsigned k = 0;
    for (const uint64_t v : x) ctx->x[k++] = v;
    nx::fixture::call_indirect(ctx, entry, return_address);
    return ctx->x[0];
}

// ---- The game's functions ---------------------------------------------------

// X0 model, X1 source record (the place at +16), X2 mode.
void set_position(GuestContext* ctx) {
    const uint64_t model = ctx->x[0], source = ctx->x[1];
    nx::pace::motion_hooks_bind(model, source, ctx->x[30], ctx->x[2]);
    std::memcpy(host(model + kModelPosition), host(source + 16), 12);
    nx::pace::motion_hooks_publication(model);
    ctx->x[0] = 0;
}

// X0 model, X1 source record (the quaternion at +16).
void set_rotation(GuestContext* ctx) {
    const uint64_t model = ctx->x[0], source = ctx->x[1];
    nx::pace::c02_publish_actor(model, source);
    nx::pace::c04_publish_actor(model, source);
    std::memcpy(host(model + kModelRotation), host(source + 16), 16);
    nx::pace::c02_publish_facing(model);
    nx::pace::c04_publish_facing(model);
    ctx->x[0] = 0;
}

// X0 mesh object, W1 slot: the slot's rigid matrix (column-major), its
// transform node's world matrix moved by the slot's own offset, into the
// mesh's table.
// The mesh's rigid matrix for a slot, from its node, as the game's rigid
// function computes it before it reports it.
void write_rigid(uint64_t mesh, uint32_t slot) {
    const uint64_t node = at<uint64_t>(mesh + nx::pace::tower_layout::kMeshNode);
    const uint64_t address =
        at<uint64_t>(mesh + nx::pace::tower_layout::kMeshRigidTable) + 64 * uint64_t{slot};
    float m[16];
    std::memcpy(m, host(node + 0x20), sizeof m);
    m[12] += 2.0f;
    m[13] += 1.0f + static_cast<float>(slot);
    m[14] += 0.5f;
    std::memcpy(host(address), m, sizeof m);
}

// ---- The sample's characters -------------------------------------------------

// X0 the actor: one tick of its logic.
void character_update(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const uint64_t actor = ctx->x[0];
    World& w = world;
    Character& c = actor == w.player.actor    ? w.player
                   : actor == w.climber.actor ? w.climber
                                              : w.companion;
    const bool teleport = actor == w.player.actor && w.ticks == kTeleportTick;
    if (teleport) {
        ctx->x[0] = actor;
        nx::fixture::call_indirect(ctx, kObjectReset, kCharacterUpdate + 0x10);
        const nx::pace::ActorSmootherState p = nx::pace::c02_smoother().state();
        nx::print(stdout,
                  "Sample actor: tick %llu: player 1 reset, held model 0x%llx lifetime %llu\n",
                  static_cast<unsigned long long>(w.ticks + 1),
                  static_cast<unsigned long long>(p.held_model),
                  static_cast<unsigned long long>(p.lifetime.active ? p.lifetime.id : 0));
    }
    float place[3];
    std::memcpy(place, host(c.model + kModelPosition), sizeof place);
    for (int i = 0; i < 3; ++i) place[i] += c.step[i];
    if (teleport) place[0] += kJump;
    std::memcpy(host(c.source + 16), place, sizeof place);
    ctx->x[0] = c.model;
    ctx->x[1] = c.source;
    ctx->x[2] = 0;
    nx::fixture::call_indirect(ctx, kSetPosition, kPositionCallSite);

    c.yaw += c.turn_step;
    const float q[4] = {0, static_cast<float>(std::sin(-c.yaw / 2)), 0,
                        static_cast<float>(std::cos(-c.yaw / 2))};
    std::memcpy(host(c.turn + 16), q, sizeof q);
    ctx->x[0] = c.model;
    ctx->x[1] = c.turn;
    nx::fixture::call_indirect(ctx, kSetRotation, kCharacterUpdate + 0x20);
    pose(c);
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

void draw_character(GuestContext* ctx, const Character& c) {
    for (uint32_t slot = 0; slot < 3; ++slot) {
        ctx->x[0] = c.parent;
        ctx->x[1] = slot;
        ctx->x[2] = c.palettes[world.passes % kFrames][slot];
        ctx->x[3] = c.count;
        ctx->x[4] = 0; // from the parent's bones
        nx::fixture::call_indirect(ctx, kPaletteWriter, kSampleActor + 0x30);
        write_rigid(c.mesh, slot);
        ctx->x[0] = c.mesh;
        ctx->x[1] = slot;
        nx::fixture::call_indirect(ctx, kRigidWriter, kSampleActor + 0x34);
    }
}

// The picture's corners skinned again through player 1's first palette
// matrix, as it stands in upload memory after the palette hooks: the
// picture's draw, submitted after this list, reads them.
void record_skin(GuestContext* ctx, uint64_t back) {
    const World& w = world;
    const uint64_t palette = w.pool_gpu + (w.player.palettes[w.passes % kFrames][0] - kPoolMemory);
    call_nvn(ctx, w.bind_program, {kCommandBuffer, kSkinProgram, kComputeStageBits}, back);
    call_nvn(ctx, w.bind_uniform_buffer,
             {kCommandBuffer, kComputeStage, 0, w.frame_data_gpu + kSkinArgsAt, 16}, back + 4);
    call_nvn(ctx, w.bind_storage_buffer, {kCommandBuffer, kComputeStage, 0, palette, 64}, back + 8);
    call_nvn(ctx, w.bind_storage_buffer,
             {kCommandBuffer, kComputeStage, 1, w.frame_data_gpu + kSkinSourceAt, 4 * 64},
             back + 12);
    call_nvn(ctx, w.bind_storage_buffer,
             {kCommandBuffer, kComputeStage, 2, w.frame_data_gpu + kSkinnedAt, 4 * 32}, back + 16);
    call_nvn(ctx, w.dispatch_compute, {kCommandBuffer, 1, 1, 1}, back + 20);
}

// Player 1's first rigid matrix on its way to the GPU: loaded, uploaded,
// bound for a draw recorded on this pass's list.
uint64_t upload_and_bind(GuestContext* ctx) {
    World& w = world;
    const uint64_t back = kSampleActor + 0x50;
    call_nvn(ctx, w.add_command_memory,
             {kCommandBuffer, kPool, kCommandMemoryAt, kCommandMemorySize}, back);
    call_nvn(ctx, w.add_control_memory, {kCommandBuffer, kControlMemory, kControlMemorySize},
             back + 4);
    call_nvn(ctx, w.begin_recording, {kCommandBuffer}, back + 8);
    record_skin(ctx, back + 0x20);
    // A new list holds no binding yet.
    w.bound_key = w.bound_base = 0;

    ctx->x[0] = w.player.rigid;
    nx::fixture::call_indirect(ctx, kMatrixLoad, kSampleActor + 0x38);
    ctx->x[0] = w.constants_cpu + kConstantOffset;
    ctx->x[1] = kConstantBuffer;
    ctx->x[2] = kConstantOffset;
    ctx->x[3] = 0;
    nx::fixture::call_indirect(ctx, kConstantUpload, kSampleActor + 0x3c);
    // The draw binds its block when the motion paths ask, or when the list
    // has a different one bound (a new list has none).
    static_assert(kVertexStage == 0, "the draw site binds the vertex stage's block");
    const bool changed = kConstantBuffer != w.bound_key || w.constants_gpu != w.bound_base;
    w.bound_key = kConstantBuffer;
    w.bound_base = w.constants_gpu;
    ctx->x[1] = kConstantBuffer;
    ctx->x[2] = w.constants_gpu;
    ctx->x[3] = w.constants_gpu + kConstantOffset;
    ctx->x[4] = static_cast<uint64_t>(nx::fixture::instances::BindRoad::driver);
    ctx->x[5] = kCommandBuffer;
    ctx->x[6] = w.bind_uniform_buffer;
    ctx->x[7] = changed ? 1 : 0;
    nx::fixture::call_indirect(ctx, kUniformBind, kSampleActor + 0x40);
    w.rebinds += ctx->x[0] != 0 ? 1 : 0;
    if (ctx->x[1] != 0) ++w.binds;
    const uint64_t list = call_nvn(ctx, w.end_recording, {kCommandBuffer}, back + 16);
    if (list == 0 || list == ~uint64_t{0}) return 1;
    at<uint64_t>(kListSlot) = list;
    call_nvn(ctx, w.submit_commands, {kQueue, 1, kListSlot}, back + 20);
    return 0;
}

void print_tick(uint64_t tick) {
    const nx::pace::ActorSmootherState p = nx::pace::c02_smoother().state();
    const nx::pace::ActorSmootherState q = nx::pace::c04_smoother().state();
    const nx::pace::ActorCounters& a = p.counters;
    const nx::pace::ActorCounters& b = q.counters;
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    nx::print(stdout,
              "Sample actor: tick %llu: player 1 at (%.3f, %.3f, %.3f) lifetime %llu held 0x%llx "
              "published %llu resets %llu palette_owned %llu rigid_owned %llu loaded_owned %llu "
              "uploaded_owned %llu resolved %llu recorded_owned %llu; companion lifetime %llu "
              "published %llu palette_owned %llu rigid_owned %llu; binds %llu rebinds %llu\n",
              u(tick), world.current[0], world.current[1], world.current[2],
              u(p.lifetime.active ? p.lifetime.id : 0), u(p.held_model), u(a.published),
              u(a.resets), u(a.palette_owned), u(a.rigid_owned), u(a.loaded_owned),
              u(a.uploaded_owned), u(a.resolved), u(a.recorded_owned),
              u(q.lifetime.active ? q.lifetime.id : 0), u(b.published), u(b.palette_owned),
              u(b.rigid_owned), u(world.binds), u(world.rebinds));
}

// What the pass drew of player 1: its first palette matrix's place (bone 0
// stands at the character's place) against the last two tick places.
void print_pass() {
    const World& w = world;
    const float* palette = &at<float>(w.player.palettes[w.passes % kFrames][0]);
    const float* climber = &at<float>(w.climber.palettes[w.passes % kFrames][0]);
    const nx::pace::PacingWord word = nx::pace::pacing_word();
    nx::print(stdout,
              "Sample actor: pass %llu word=0x%016llx short=%d drawn x=%.4f z=%.4f ticks x %.4f -> "
              "%.4f; climber drawn x=%.4f ticks x %.4f -> %.4f\n",
              static_cast<unsigned long long>(w.passes), static_cast<unsigned long long>(word),
              nx::pace::pacing_short_frame(word) ? 1 : 0, palette[3], palette[11], w.previous[0],
              w.current[0], climber[3], w.climber_previous, w.climber_current);
}

void sample_actor(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    World& w = world;
    uint64_t failures = 0;
    if (!w.built) {
        build_world();
        if (!w.failed) failures += make_nvn(ctx);
        w.failed = w.failed || failures != 0;
    }
    if (w.failed) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = failures + 1;
        return;
    }
    ++w.passes;
    if (nx::pace::tick_frame()) {
        nx::fixture::call_indirect(ctx, kTickSnapshot, kSampleActor + 0x20);
        at<uint64_t>(kActors) = w.player.actor;
        at<uint64_t>(kActors + 8) = w.companion.actor;
        at<uint64_t>(kActors + 16) = w.climber.actor;
        ctx->x[0] = kActors;
        ctx->x[1] = 3;
        ctx->x[2] = kCharacterUpdate;
        nx::fixture::call_indirect(ctx, kActorUpdateLoop, kSampleActor + 0x24);
        std::memcpy(w.previous, w.current, sizeof w.previous);
        std::memcpy(w.current, host(w.player.model + kModelPosition), sizeof w.current);
        w.climber_previous = w.climber_current;
        w.climber_current = at<float>(w.climber.model + kModelPosition);
        ++w.ticks;
        print_tick(w.ticks);
    }
    draw_character(ctx, w.player);
    draw_character(ctx, w.companion);
    draw_character(ctx, w.climber);
    failures += upload_and_bind(ctx);
    print_pass();
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions actor_functions{
    {kSampleActor, &sample_actor},
    {kCharacterUpdate, &character_update},
    {kSetPosition, &set_position},
    {kSetRotation, &set_rotation},
};

} // namespace
} // namespace nx::sample
