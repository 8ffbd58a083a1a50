// The sample's character: character 20 of the game's catalogue (row 41, a
// first-kind model with a small model attached to one of its nodes) in the
// synthetic world of guest/model_world.h, laid out in guest memory as the
// game lays out its characters, and the game's functions around it played at
// their own addresses, calling the mirror's hooks where the woven code calls
// them:
//   - the attached model's root is announced as its making (0x70002c2f30)
//     ends, and suspended and resumed around its move (0x70002c38c0, once a
//     second); a node re-parented (0x70002e85d0, once a second) drops the
//     model through the chain's members;
//   - its second-kind form (row 42, with an attached model of its own) is
//     made (0x70000c9070), its file bound and its attachment object attached
//     (0x70000853d0), its resource handed over (0x70000869c0), then walked,
//     turned and drawn in passes like the first;
//   - the instance's making (0x70000b0af0) tracks it, the model file's load
//     (0x70000899e0) binds its file; its reset (0x70000b0c90), a change of
//     one of its members (0x700009fa70), the model let go (0x7000084c70)
//     and loaded again, and its destruction (0x70000b0b90) and making again
//     each drop what the mirror kept of it;
//   - every frame the instance walk (0x70000a1b90) asks each instance's data
//     object for its owner and links the pair, which captures the model;
//   - the facing update (0x700009f8b0), reached from the first-kind caller,
//     stores the angle the refresh hook answers; reached from a position
//     smoothing caller it forgets the scene object it cannot smooth;
//   - each pass's matrix, turned by the stored facing, goes through the
//     game's draw sites (guest/instance_game.h, the same functions the
//     background instances are drawn through, each calling the motion
//     fan-out first and the mirror after it): the rigid matrix write
//     (0x7000327ae0), the model draw (0x7000306ce0), the constants write
//     (0x700030e8f0) and the per-draw loop (0x700030ff00), which follow the
//     model matrix into a constant buffer and bind it on the sample's own
//     command buffer, where the recording asks the mirror whose transform
//     the upload is.
// The character turns 12 degrees a tick, across 0 once a second. Every 30
// ticks a line tells what the mirror made of it.
#include "guest/sample_mirror.h"

#include "guest/guest_functions.h"
#include "guest/instance_game.h"
#include "guest/model_world.h"
#include "guest/sample_nvn.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/transform_snapshot.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

namespace nx::sample {

// switch NX_SAMPLE_MIRROR [off]: the built-in sample keeps a character model of the fake game in
// the character-model mirror through the game's hooked functions (its facing smoothed between
// ticks, its model matrix's bind owned) and prints a line every 30 ticks.
bool mirror_sample_on() {
    static const bool on = nx::env::present("NX_SAMPLE_MIRROR");
    return on;
}

namespace {

using namespace nx::fast;
using nx::GuestContext;
using nx::fast::world::get;
using nx::fast::world::Model;
using nx::fast::world::put;
using nx::fast::world::World;
using nx::fixture::call_indirect;

// The game's functions the sample plays.
constexpr uint64_t kMakeInstance = 0x70000b0af0;
constexpr uint64_t kResetInstance = 0x70000b0c90;
constexpr uint64_t kDestroyInstance = 0x70000b0b90;
constexpr uint64_t kMemberChanged = 0x700009fa70;
constexpr uint64_t kReleaseModel = 0x7000084c70;
// The attached model's root object: made (announced at the exit), and
// suspended at the entry and resumed at the exit of its move.
constexpr uint64_t kMakeAttachmentRoot = 0x70002c2f30, kMoveAttachmentRoot = 0x70002c38c0;
// The second-kind instance's making, its model file's load (with the
// attachment it makes) and its model resource's store.
constexpr uint64_t kMakeSecondInstance = 0x70000c9070, kLoadModelData = 0x70000853d0;
constexpr uint64_t kStoreModelResource = 0x70000869c0;
// A node of the character re-parented: the chain's members it names purged.
constexpr uint64_t kReparentNode = 0x70002e85d0;
constexpr uint64_t kLoadModelFile = 0x70000899e0;
constexpr uint64_t kWalkInstances = 0x70000a1b90;
constexpr uint64_t kFacingUpdate = 0x700009f8b0;
// The game's draw sites, shared with the background instances'.
constexpr uint64_t kMeshPasses = nx::fixture::instances::kRigidDraw;
constexpr uint64_t kModelDraw = nx::fixture::instances::kModelBegin;
constexpr uint64_t kConstantsWrite = nx::fixture::instances::kConstants;
constexpr uint64_t kDrawLoop = nx::fixture::instances::kDrawBlock;
// The position smoothing callers of the facing update, and the class words
// it checks of the scene object they pass.
constexpr uint64_t kSceneCallerSecond = 0x70000cce50, kSceneCallerFirst = 0x70000b7d40;
constexpr uint64_t kSceneOwnerClassSecond = 0x70009f7f70, kSceneOwnerClassFirst = 0x70009f74b0;
// The game's data: the degree-to-radian factor.
constexpr uint64_t kDegreeToRadian = 0x7000719d48;

// The sample's own: the data object's owner query (a virtual function of
// its class), and the guest memory of the world and of the draw.
constexpr uint64_t kOwnerQuery = kSampleMirror + 0x80;
constexpr uint64_t kArena = kHeap + 0x7800000, kArenaSize = 0x100000;
constexpr uint64_t kDrawMemory = kArena + kArenaSize, kDrawMemorySize = 0x10000;
constexpr uint64_t kNames = kDrawMemory + kDrawMemorySize, kNamesSize = 0x1000;
constexpr uint64_t kObjects = kNames + kNamesSize; // NVN objects and builders, 0x100 apart
constexpr uint64_t kPool = kObjects, kBuffer = kObjects + 0x100, kCommandBuffer = kObjects + 0x200;
constexpr uint64_t kBuilder = kObjects + 0x300, kListHandle = kObjects + 0x400;
constexpr uint64_t kControl = kObjects + 0x1000;
constexpr uint64_t kControlSize = 0x1000;
constexpr uint64_t kObjectsSize = 0x2000;
// In the draw pool: the constant buffer, then the command memory.
constexpr uint64_t kConstantsSize = 0x1000, kCommandMemoryAt = 0x8000, kCommandMemorySize = 0x8000;
constexpr uint64_t kMatrixOffset = 0x100; // the model matrix's place in the constant buffer

// Where the game keeps what the facing update reads and stores.
constexpr uint64_t kTargetAngle = 192; // degrees
constexpr uint64_t kFacingAngle = 196; // radians, as stored
constexpr float kTurnPerTick = 12.0f, kFirstAngle = 300.0f;
constexpr int kRow = 41;       // the catalogue's character with an attached model
constexpr int kSecondRow = 42; // its second-kind form

struct Character {
    World* world = nullptr;
    Model model;
    uint64_t scene_object = 0;
    uint64_t buffer_reference = 0, binding = 0, constants = 0;
    bool ready = false, failed = false, bound_once = false;
    uint32_t ticks = 0, fast_frames = 0, smoothed = 0, binds = 0, owned = 0;
    uint32_t scene_calls = 0, forgotten = 0, resets = 0, member_restamps = 0, releases = 0;
    uint32_t remakes = 0, moves = 0, reparents = 0;
    uint64_t file_name = 0;
    // Its companion, the second-kind form of character 20 (row 42) with its
    // own attached model: made, its file and resource bound through the
    // second kind's functions, walked, turned and drawn in passes as well.
    Model second;
    uint64_t second_file = 0, attachment_object = 0;
    uint32_t second_smoothed = 0;
    uint32_t facing = 0;       // the angle last stored
    double largest_turn = 0.0; // degrees between two stored angles
    bool have_facing = false;
};
Character character;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// ---- The game's functions --------------------------------------------------

// X0 the data object: answers its owner.
void owner_query(GuestContext* ctx) {
    ctx->x[0] = get<uint64_t>(ctx->x[0] + 8);
}

// X0 the new instance.
void make_instance(GuestContext* ctx) {
    mirror_track_object(ctx->x[0]);
    ctx->x[0] = 0;
}

// X0 the instance, reset: what the mirror kept of it is dropped.
void reset_instance(GuestContext* ctx) {
    mirror_restamp_object(ctx->x[0]);
    ++character.resets;
    ctx->x[0] = 0;
}

// X0 the instance, destroyed: its record freed.
void destroy_instance(GuestContext* ctx) {
    mirror_forget_object(ctx->x[0]);
    ++character.remakes;
    ctx->x[0] = 0;
}

// X0 16 bytes into the instance whose member changed.
void member_changed(GuestContext* ctx) {
    mirror_restamp_member_owner(ctx->x[0]);
    ++character.member_restamps;
    ctx->x[0] = 0;
}

// X0 the character model object whose model is let go.
void release_model(GuestContext* ctx) {
    mirror_release_owner(ctx->x[0]);
    ++character.releases;
    ctx->x[0] = 0;
}

// Answers in X0 the attached model's root it made (here: the one the
// caller's data holds, in X0), announced at the exit.
void make_attachment_root(GuestContext* ctx) {
    mirror_purge_by_pair(kAttachmentRegister, ctx->x[0]);
}

// X0 the root moved: suspended while it moves, resumed with the root it
// answers.
void move_attachment_root(GuestContext* ctx) {
    mirror_purge_by_pair(kAttachmentSuspend, ctx->x[0]);
    ++character.moves;
    mirror_purge_by_pair(kAttachmentResume, ctx->x[0]);
}

// X0 the node, re-parented when its parent (at 8) is set.
void reparent_node(GuestContext* ctx) {
    const uint64_t parent = get<uint64_t>(ctx->x[0] + 8);
    if (parent != 0) mirror_purge_by_triple(ctx->x[0], parent, 0);
    ++character.reparents;
    ctx->x[0] = 0;
}

// X0 the character model object, X1 the file's name: the file bound, then
// the attachment object made (at 16) and attached with the answered token.
void load_model_data(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    ctx->x[20] = mirror_bind_gmd_file(object, ctx->x[1]);
    ctx->x[19] = object;
    put<uint64_t>(object + 16, character.attachment_object);
    ctx->x[0] = character.attachment_object;
    mirror_attach_to_model(ctx->x[19], ctx->x[0], ctx->x[20]);
    ctx->x[0] = ctx->x[20];
}

// X0 the character model object, X1 the model resource: its words checked
// at the entry, the resource stored at 1128, then handed over.
void store_model_resource(GuestContext* ctx) {
    const uint64_t object = ctx->x[0], resource = ctx->x[1];
    const uint64_t w16 = get<uint64_t>(object + 16), w1120 = get<uint64_t>(object + 1120),
                   w1072 = get<uint64_t>(object + 1072);
    const uint64_t token = mirror_matches_attachment(object, w16, w1120, w1072);
    put<uint64_t>(object + kOwnerResource, resource);
    mirror_update_attachment(object, resource, token, w16, w1120, w1072);
    ctx->x[0] = token != 0;
}

// X0 the character model object, X1 the file's name, X2 the resource the
// load made: stored at 1128, then the file bound with the object's numbers.
void load_model_file(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    put<uint64_t>(object + kOwnerResource, ctx->x[2]);
    mirror_bind_gfs_file(object, ctx->x[2], ctx->x[1], get<int32_t>(object + kOwnerNumbers),
                         get<int32_t>(object + kOwnerNumbers + 4),
                         get<int32_t>(object + kOwnerNumbers + 8));
    ctx->x[0] = 1;
}

// X0 the list's end: every node's instance asked for its owner through its
// data object's class, then linked.
void walk_instances(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    const uint64_t list_end = ctx->x[0];
    for (uint64_t node = get<uint64_t>(list_end + 8); node != 0 && node != list_end;
         node = get<uint64_t>(node + 8)) {
        const uint64_t instance = get<uint64_t>(node + 16);
        const uint64_t data = get<uint64_t>(instance + 32);
        ctx->x[0] = data;
        call_indirect(ctx, get<uint64_t>(get<uint64_t>(data) + 48), kWalkInstances + 0x30);
        mirror_link_objects(ctx->x[0], instance, node, list_end);
    }
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

bool finite_bits(uint32_t bits) {
    return (bits & 0x7fffffffu) <= 0x7f7fffffu;
}

// A position smoothing call on the scene object in X0: when the call is one
// the motion patch would smooth but this frame cannot be, the object's
// records are forgotten and the call goes on unsmoothed.
void scene_smoothing(GuestContext* ctx, uint64_t caller) {
    const uint64_t object = ctx->x[0];
    ++character.scene_calls;
    const bool second = caller == kSceneCallerSecond;
    const uint64_t cell = get<uint64_t>(second ? kManagerPointerSecond : kManagerPointerFirst);
    const uint64_t manager = cell ? get<uint64_t>(cell) : 0;
    const bool entry =
        nx::nvn::is_high_frame_rate_presentation() && object >= 16 && !nx::pace::game_paused() &&
        manager != 0 && object == manager + (second ? 64 : 144) &&
        get<uint64_t>(object - 16) == (second ? kSceneOwnerClassSecond : kSceneOwnerClassFirst) &&
        get<uint64_t>(object) == kInnerClass && get<float>(object + 160) == 3.0f &&
        get<float>(object + 164) == 2.0f && get<float>(object + 168) == 3.0f;
    if (!entry) return;
    bool frame = nx::pace::usable_frame_time_bits(nx::pace::game_frame_time_bits()) &&
                 (nx::pace::last_frame_record() >> 32) != 0 && get<uint64_t>(object + 16) != 0;
    for (uint64_t offset : {48, 52, 56, 80, 84, 88})
        frame = frame && finite_bits(get<uint32_t>(object + offset));
    if (!frame) {
        forget_scene_object(object);
        ++character.forgotten;
    }
}

// X0 the instance, X1 its owner; reached from a model's update (the return
// address its kind) or from a position smoothing call.
void facing_update(GuestContext* ctx) {
    const uint64_t caller = ctx->x[30];
    if (caller == kSceneCallerFirst || caller == kSceneCallerSecond) {
        scene_smoothing(ctx, caller);
        return;
    }
    const uint64_t instance = ctx->x[0], owner = ctx->x[1];
    const uint32_t target = get<uint32_t>(instance + kTargetAngle);
    const uint32_t factor = get<uint32_t>(kDegreeToRadian);
    const uint32_t current =
        std::bit_cast<uint32_t>(std::bit_cast<float>(target) * std::bit_cast<float>(factor));
    const uint32_t frame_time = nx::pace::game_frame_time_bits();
    uint32_t angle = current;
    if (finite_bits(target) && nx::pace::usable_frame_time_bits(frame_time))
        angle =
            mirror_refresh_object(instance, owner, caller, nx::pace::pacing_word(), target, current,
                                  factor, nx::pace::game_paused() ? 1 : 0,
                                  nx::nvn::is_high_frame_rate_presentation() ? 1 : 0, frame_time);
    else
        mirror_restamp_object(instance);
    put<uint32_t>(instance + kFacingAngle, angle);
    ctx->x[0] = angle;
}

// ---- The sample's pass -----------------------------------------------------

// The mesh's three passes, as its pass loop computes them: its matrix turned
// about y by the stored facing, one unit further along z each pass, each
// written and then handed to the game's rigid matrix write.
void mesh_passes(GuestContext* ctx, uint64_t mesh, uint32_t facing_bits, uint64_t return_address) {
    const float facing = std::bit_cast<float>(facing_bits);
    const uint64_t matrices = get<uint64_t>(mesh + 440);
    const float c = std::cos(facing), s = std::sin(facing);
    for (uint64_t pass = 0; pass < 3; ++pass) {
        const float m[16] = {c, 0, -s, 0, 0, 1, 0, 0, s, 0, c, 0, 0, 0, float(pass), 1};
        std::memcpy(reinterpret_cast<void*>(matrices + 64 * pass), m, sizeof m);
        ctx->x[0] = mesh;
        ctx->x[1] = pass;
        call_indirect(ctx, kMeshPasses, return_address);
    }
}

// The draw of a model matrix through the game's three draw sites: the model
// draw loads it, the constants write puts it transposed into the buffer the
// reference names at the binding's offset, and the per-draw loop rebinds
// that range when the motion paths or the mirror ask (or it was never bound).
void draw_matrix(GuestContext* ctx, NvnCaller& c, uint64_t matrix) {
    ctx->x[0] = matrix;
    call_indirect(ctx, kModelDraw, kSampleMirror + 0x50);
    const uint64_t buffer = get<uint64_t>(character.buffer_reference + 8);
    const uint64_t offset = get<uint64_t>(character.binding + 104);
    const uint64_t usable = get<uint64_t>(character.binding + 88) != 0 || offset == 0 ? 1 : 0;
    ctx->x[0] = character.constants + kMatrixOffset;
    ctx->x[1] = buffer;
    ctx->x[2] = offset;
    ctx->x[3] = usable;
    call_indirect(ctx, kConstantsWrite, kSampleMirror + 0x54);
    const uint64_t base = c.call("nvnBufferGetAddress", {buffer});
    const uint64_t bind_entry = c.proc("nvnCommandBufferBindUniformBuffer");
    ctx->x[1] = buffer;
    ctx->x[2] = offset;
    ctx->x[3] = base + offset;
    ctx->x[4] = static_cast<uint64_t>(nx::fixture::instances::BindRoad::driver);
    ctx->x[5] = kCommandBuffer;
    ctx->x[6] = bind_entry;
    ctx->x[7] = character.bound_once ? 0 : 1;
    call_indirect(ctx, kDrawLoop, kSampleMirror + 0x58);
    if (ctx->x[1] == 1) {
        character.bound_once = true;
        ++character.binds;
    }
}

void load_file(GuestContext* ctx, const Model& m, uint64_t return_address) {
    ctx->x[0] = m.owner;
    ctx->x[1] = character.file_name;
    ctx->x[2] = m.resource;
    call_indirect(ctx, kLoadModelFile, return_address);
}

// Once a second the instance is reset (ticks 10 and 40) and a member of it
// changes (20 and 50); once its model is let go and loaded again (25), once
// the instance is destroyed and made again (45).
void change_character(GuestContext* ctx, const Model& m) {
    const uint32_t tick = character.ticks;
    if (tick % 30 == 10) {
        ctx->x[0] = m.instance;
        call_indirect(ctx, kResetInstance, kSampleMirror + 0x5c);
    } else if (tick % 30 == 20) {
        ctx->x[0] = m.instance + 16;
        call_indirect(ctx, kMemberChanged, kSampleMirror + 0x60);
    } else if (tick == 25) {
        ctx->x[0] = m.owner;
        call_indirect(ctx, kReleaseModel, kSampleMirror + 0x64);
        load_file(ctx, m, kSampleMirror + 0x68);
    } else if (tick % 30 == 8) {
        ctx->x[0] = m.nodes[1];
        call_indirect(ctx, kReparentNode, kSampleMirror + 0x8c);
    } else if (tick % 30 == 5) {
        ctx->x[0] = m.attachment_root;
        call_indirect(ctx, kMoveAttachmentRoot, kSampleMirror + 0x74);
    } else if (tick == 45) {
        ctx->x[0] = m.instance;
        call_indirect(ctx, kDestroyInstance, kSampleMirror + 0x6c);
        ctx->x[0] = m.instance;
        call_indirect(ctx, kMakeInstance, kSampleMirror + 0x70);
    }
}

// The second-kind character: the data object's owner query, its
// attachment's root announced, its making, its file and its resource.
void set_up_second(GuestContext* ctx, World& world) {
    Model& m = character.second = world.add_model(kSecondRow);
    const uint64_t data = get<uint64_t>(m.instance + 32);
    const uint64_t data_class = world.alloc(64);
    put<uint64_t>(data_class + 48, kOwnerQuery);
    put<uint64_t>(data, data_class);
    put<uint64_t>(data + 8, m.owner);
    put<float>(m.instance + kTargetAngle, kFirstAngle);
    world.attach(m, attachment_descriptors[1], false);
    ctx->x[0] = m.attachment_root;
    call_indirect(ctx, kMakeAttachmentRoot, kSampleMirror + 0x78);
    ctx->x[0] = m.instance;
    call_indirect(ctx, kMakeSecondInstance, kSampleMirror + 0x7c);
    const KnownModelFile& row = *m.row;
    character.second_file = world.alloc(row.name_length + 1);
    std::memcpy(reinterpret_cast<void*>(character.second_file), row.name, row.name_length);
    character.attachment_object = world.alloc(64);
    put<uint64_t>(m.owner + kOwnerResource, 0); // loaded below
    ctx->x[0] = m.owner;
    ctx->x[1] = character.second_file;
    call_indirect(ctx, kLoadModelData, kSampleMirror + 0x80);
    ctx->x[0] = m.owner;
    ctx->x[1] = m.resource;
    call_indirect(ctx, kStoreModelResource, kSampleMirror + 0x84);
    nx::print(stdout, "Sample mirror: character of row %d (%s) made, its file and resource bound\n",
              kSecondRow, row.name);
}

// The second character's pass: its facing (from the second kind's caller)
// and its mesh passes; answers whether its facing was smoothed.
bool second_pass(GuestContext* ctx) {
    const Model& m = character.second;
    ctx->x[0] = m.instance;
    ctx->x[1] = m.owner;
    call_indirect(ctx, kFacingUpdate, kKindAddressSecond);
    const uint32_t angle = get<uint32_t>(m.instance + kFacingAngle);
    for (const std::vector<uint64_t>* meshes : {&m.meshes, &m.attached_meshes})
        for (uint64_t mesh : *meshes)
            if (get<uint64_t>(mesh + 440) != 0) mesh_passes(ctx, mesh, angle, kSampleMirror + 0x88);
    return angle != std::bit_cast<uint32_t>(get<float>(m.instance + kTargetAngle) *
                                            std::bit_cast<float>(kDegreeToRadianBits));
}

bool make_draw_objects(NvnCaller& c) {
    std::memset(&at<uint8_t>(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = kDrawMemory;
    at<uint64_t>(kBuilder + 24) = kDrawMemorySize;
    at<uint32_t>(kBuilder + 32) = 0x9; // CPU uncached, GPU cached
    if (c.call("nvnMemoryPoolInitialize", {kPool, kBuilder}) != 1) return false;
    std::memset(&at<uint8_t>(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = kPool;
    at<uint64_t>(kBuilder + 24) = 0;
    at<uint64_t>(kBuilder + 32) = kConstantsSize;
    if (c.call("nvnBufferInitialize", {kBuffer, kBuilder}) != 1) return false;
    character.constants = c.call("nvnBufferMap", {kBuffer});
    if (character.constants != kDrawMemory) return false;
    if (c.call("nvnCommandBufferInitialize", {kCommandBuffer, 0}) != 1) return false;
    c.call("nvnCommandBufferAddCommandMemory",
           {kCommandBuffer, kPool, kCommandMemoryAt, kCommandMemorySize});
    c.call("nvnCommandBufferAddControlMemory", {kCommandBuffer, kControl, kControlSize});
    return true;
}

// The world, the character's making and its file's load; false when guest
// memory for it could not be had.
bool set_up(GuestContext* ctx, NvnCaller& c) {
    if (!nx::commit_guest_range(kDegreeToRadian & ~uint64_t{0xfff}, 0x1000)) return false;
    put<uint32_t>(kDegreeToRadian, kDegreeToRadianBits);
    static World world(kArena, kArenaSize); // guest threads may still call in at exit
    if (!world.ok()) return false;
    character.world = &world;
    // Character 20 (row 41) carries an attached model on one of its nodes.
    Model& m = character.model = world.add_model(kRow);
    world.attach(m, attachment_descriptors[0], false);
    ctx->x[0] = m.attachment_root;
    call_indirect(ctx, kMakeAttachmentRoot, kSampleMirror + 0x3c);
    // The instance's data object answers its owner through its class.
    const uint64_t data = get<uint64_t>(m.instance + 32);
    const uint64_t data_class = world.alloc(64);
    put<uint64_t>(data_class + 48, kOwnerQuery);
    put<uint64_t>(data, data_class);
    put<uint64_t>(data + 8, m.owner);
    put<float>(m.instance + kTargetAngle, kFirstAngle);

    // The manager's scene object the position smoothing calls pass.
    const uint64_t scene = world.manager(1) + 144;
    put<uint64_t>(scene - 16, kSceneOwnerClassFirst);
    put<uint64_t>(scene, kInnerClass);
    put<uint64_t>(scene + 16, m.instance);
    put<float>(scene + 160, 3.0f);
    put<float>(scene + 164, 2.0f);
    put<float>(scene + 168, 3.0f);
    character.scene_object = scene;

    character.buffer_reference = world.alloc(16);
    put<uint64_t>(character.buffer_reference + 8, kBuffer);
    character.binding = world.alloc(128);
    put<uint64_t>(character.binding + 104, kMatrixOffset);
    put<uint64_t>(character.binding + 88, 1);

    if (!make_draw_objects(c)) return false;

    ctx->x[0] = m.instance;
    call_indirect(ctx, kMakeInstance, kSampleMirror + 0x40);
    set_up_second(ctx, world);
    const KnownModelFile& row = *m.row;
    character.file_name = world.alloc(row.name_length + 1);
    std::memcpy(reinterpret_cast<void*>(character.file_name), row.name, row.name_length);
    load_file(ctx, m, kSampleMirror + 0x44);
    nx::print(stdout, "Sample mirror: character of row %d (%s) made, its file bound\n", kRow,
              row.name);
    return true;
}

double degrees_of(uint32_t radians) {
    return std::bit_cast<float>(radians) / std::bit_cast<float>(kDegreeToRadianBits);
}

void note_facing(uint32_t angle) {
    if (character.have_facing) {
        const double turn = degrees_of(angle) - degrees_of(character.facing);
        const double wrapped = std::fabs(turn - 360.0 * std::floor((turn + 180.0) / 360.0));
        if (wrapped > character.largest_turn) character.largest_turn = wrapped;
    }
    character.facing = angle;
    character.have_facing = true;
}

void report_second() {
    SlotStatus status{};
    const bool slot = slot_status(character.second.instance, status);
    uint32_t meshes = 0, passes = 0, attached = 0;
    {
        std::lock_guard<nx::fast::MirrorLock> lock(mirror_lock());
        if (const MirrorSlot* s = find_slot(character.second.instance)) {
            meshes = s->mesh_count;
            passes = s->pass_count;
            attached = s->attachment.present;
        }
    }
    nx::print(stdout,
              "Sample mirror: tick %u: second kind: slot %s meshes=%u passes=%u attached=%u "
              "confirmed=%llu; smoothed %u\n",
              character.ticks, slot ? "held" : "none", meshes, passes, attached,
              static_cast<unsigned long long>(slot ? status.confirmed : 0),
              character.second_smoothed);
}

void report() {
    SlotStatus status{};
    const bool slot = slot_status(character.model.instance, status);
    uint32_t meshes = 0, passes = 0, attached = 0;
    {
        std::lock_guard<nx::fast::MirrorLock> lock(mirror_lock());
        if (const MirrorSlot* s = find_slot(character.model.instance)) {
            meshes = s->mesh_count;
            passes = s->pass_count;
            attached = s->attachment.present;
        }
    }
    report_second();
    nx::print(stdout,
              "Sample mirror: tick %u: slot %s meshes=%u passes=%u attached=%u confirmed=%llu "
              "steps=%llu outcome=%d; fast frames %u, smoothed %u, largest turn %.2f degrees; "
              "binds %u, owned %u; scene calls %u, forgotten %u; resets %u, member changes %u, "
              "releases %u, remakes %u, moves %u, re-parented %u\n",
              character.ticks, slot ? "held" : "none", meshes, passes, attached,
              static_cast<unsigned long long>(slot ? status.confirmed : 0),
              static_cast<unsigned long long>(slot ? status.smoothed_steps : 0),
              slot ? status.outcome : -1, character.fast_frames, character.smoothed,
              character.largest_turn, character.binds, character.owned, character.scene_calls,
              character.forgotten, character.resets, character.member_restamps, character.releases,
              character.remakes, character.moves, character.reparents);
    std::fflush(stdout);
}

void sample_mirror(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    // The sample's guest memory first: the calls below write their names there.
    static const bool committed =
        nx::commit_guest_range(kArena, kArenaSize + kDrawMemorySize + kNamesSize + kObjectsSize);
    if (!committed) {
        if (!character.failed)
            nx::print(stdout, "Sample mirror: no guest memory for the character\n");
        character.failed = true;
        ctx->x[0] = 1;
        return;
    }
    NvnCaller c(ctx, kNames, kNamesSize, kSampleMirror);
    if (!character.ready && !character.failed) {
        character.ready = set_up(ctx, c);
        character.failed = !character.ready;
        if (character.failed)
            nx::print(stdout, "Sample mirror: no guest memory for the character\n");
    }
    if (!character.ready) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    Model& m = character.model;
    const bool tick = nx::pace::tick_frame();
    if (tick) {
        ++character.ticks;
        const float next = std::fmod(get<float>(m.instance + kTargetAngle) + kTurnPerTick, 360.0f);
        put<float>(m.instance + kTargetAngle, next);
        put<float>(character.second.instance + kTargetAngle, next);
        // What the game does to a character now and then, each of which the
        // mirror drops it for; the walk brings it back.
        change_character(ctx, m);
    }

    for (const uint64_t list_end : {m.list_end, character.second.list_end}) {
        ctx->x[0] = list_end;
        call_indirect(ctx, kWalkInstances, kSampleMirror + 0x48);
    }
    ctx->x[0] = m.instance;
    ctx->x[1] = m.owner;
    call_indirect(ctx, kFacingUpdate, kKindAddressFirst);
    const uint32_t angle = get<uint32_t>(m.instance + kFacingAngle);
    const uint32_t unsmoothed = std::bit_cast<uint32_t>(get<float>(m.instance + kTargetAngle) *
                                                        std::bit_cast<float>(kDegreeToRadianBits));
    if (!tick) {
        ++character.fast_frames;
        if (angle != unsmoothed) ++character.smoothed;
    }
    note_facing(angle);
    if (second_pass(ctx) && !tick) ++character.second_smoothed;
    ctx->x[0] = character.scene_object;
    call_indirect(ctx, kFacingUpdate, kSceneCallerFirst);

    for (const std::vector<uint64_t>* meshes : {&m.meshes, &m.attached_meshes})
        for (uint64_t mesh : *meshes)
            if (get<uint64_t>(mesh + 440) != 0) mesh_passes(ctx, mesh, angle, kSampleMirror + 0x4c);

    // The draw of the first mesh's first pass, recorded on the sample's own
    // command buffer; the recording asks the mirror about the bind.
    c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
    const uint32_t binds = character.binds;
    draw_matrix(ctx, c, m.blocks[0]);
    const uint64_t list = c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    // What the recording made of the bind: owned binds carry the owner record.
    if (character.binds != binds)
        if (const nx::nvn::CmdListRef recorded = nx::nvn::peek_cmd_list(list))
            for (const nx::nvn::Cmd& command : recorded->commands)
                if (command.op == static_cast<uint8_t>(nx::nvn::CmdOp::BindUniformBuffers) &&
                    command.mask == nx::nvn::kTransformSnapshotTag)
                    ++character.owned;
    // The list goes to the queue ahead of the frame, as the game submits its
    // character passes: the replay keeps the owner record for the pass.
    at<uint64_t>(kListHandle) = list;
    c.call("nvnQueueSubmitCommands", {kQueue, 1, kListHandle});

    if (tick && character.ticks % 30 == 0) report();
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

const nx::fixture::GuestFunctions mirror_functions{
    {kSampleMirror, &sample_mirror},
    {kOwnerQuery, &owner_query},
    {kMakeInstance, &make_instance},
    {kResetInstance, &reset_instance},
    {kDestroyInstance, &destroy_instance},
    {kMemberChanged, &member_changed},
    {kReleaseModel, &release_model},
    {kMakeAttachmentRoot, &make_attachment_root},
    {kMoveAttachmentRoot, &move_attachment_root},
    {kMakeSecondInstance, &make_instance},
    {kLoadModelData, &load_model_data},
    {kStoreModelResource, &store_model_resource},
    {kReparentNode, &reparent_node},
    {kLoadModelFile, &load_model_file},
    {kWalkInstances, &walk_instances},
    {kFacingUpdate, &facing_update},
};

} // namespace

} // namespace nx::sample
