// The sample's puzzle stage: one animated puzzle object (kind 9, the game's
// "puzzle/object/c001_010.GMD" with a 15-matrix palette) laid out in guest
// memory as the game lays it out, and the game's functions around it played
// at their own addresses, calling the registry's hooks where the woven code
// calls them:
//   - the actor update (0x70001b6f30, held at its entry between ticks; the
//     game's draw and update functions the characters and background
//     instances share, guest/instance_game.h) runs its update, which clears
//     its two flags, and registers it; its state change
//     (0x70001b8990) registers it again once a second, and half a second
//     later its model change (0x70001bf040) unregisters it and registers it
//     again with its model;
//   - every frame the palette writer (0x7000328dc0, also shared) writes the
//     object's animated palette and hands it to the motion fan-out, which stores it
//     for the slot;
//   - every frame the engine's packet walk runs the object's skinning packet
//     on a command buffer of the sample's own: the skinning handler's
//     replacement captures the object's draw, and the dispatch's palette
//     binding carries the captured palette.
// Every 30 ticks a line tells how many palette binds carried the capture.
#include "guest/sample_puzzle.h"

#include "guest/guest_functions.h"
#include "guest/instance_game.h"
#include "guest/sample_nvn.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/core/env_switch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/pace/actor_smoother.h"
#include "nx/pace/gates.h"
#include "nx/pace/motion_subject.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace nx::sample {

// switch NX_SAMPLE_PUZZLE [off]: the built-in sample keeps an animated puzzle object of the fake
// game in the puzzle-object registry through the game's hooked functions (its palette stored, its
// skinning packet's palette bind carrying the capture) and prints a line every 30 ticks.
bool puzzle_sample_on() {
    static const bool on = nx::env::present("NX_SAMPLE_PUZZLE");
    return on;
}

namespace {

using namespace nx::fast;
using nx::GuestContext;
using nx::fixture::call_indirect;

// The game's functions the sample plays.
constexpr uint64_t kObjectSetUp = nx::fixture::instances::kActorUpdate;
// The object's own update, which the actor update runs (one of the sample's).
constexpr uint64_t kObjectUpdate = kSamplePuzzle + 0x80;
constexpr uint64_t kObjectStateChange = 0x70001b8990;
constexpr uint64_t kObjectModelChange = 0x70001bf040;

// The sample's guest memory: objects, then the pool the palette and the
// command memory live in, then the NVN objects.
constexpr uint64_t kArena = kHeap + 0x7A00000, kArenaSize = 0x20000;
constexpr uint64_t kObject = kArena, kModel = kArena + 0x200, kSubObject = kArena + 0x800;
constexpr uint64_t kHeader = kArena + 0xA00, kTransform = kArena + 0xA80;
constexpr uint64_t kPaletteWord = kArena + 0xB00;
constexpr uint64_t kContext = kArena + 0xC00, kDeviceHolder = kArena + 0xCC0;
constexpr uint64_t kSkin = kArena + 0xD00, kJob = kArena + 0xE00, kProgram = kArena + 0xF00;
constexpr uint64_t kPacketList = kArena + 0x1000;
constexpr uint64_t kVariables = kArena + 0x1100; // what the engine's entry slots name
constexpr uint64_t kActorList = kArena + 0x1F00; // the one object the update steps
constexpr uint64_t kUpload = kArena + 0x2000, kUploadSize = 0x1000;
constexpr uint64_t kPaletteSource = kArena + 0x3000; // the palette the game computes
constexpr uint64_t kSingleton = kArena + 0x8000, kSingletonSize = 0x8000;
constexpr uint64_t kDrawMemory = kArena + kArenaSize, kDrawMemorySize = 0x10000;
constexpr uint64_t kNames = kDrawMemory + kDrawMemorySize, kNamesSize = 0x1000;
constexpr uint64_t kObjects = kNames + kNamesSize, kObjectsSize = 0x2000;
constexpr uint64_t kPool = kObjects, kPaletteBuffer = kObjects + 0x100;
constexpr uint64_t kSkinBuffer = kObjects + 0x200, kCommandBuffer = kObjects + 0x300;
constexpr uint64_t kBuilder = kObjects + 0x400, kControl = kObjects + 0x1000;
constexpr uint64_t kControlSize = 0x1000;
// In the pool: the three palettes, the skin's buffer, the command memory.
constexpr uint64_t kPaletteBytes = 960, kPalettesSize = 0x1000;
constexpr uint64_t kSkinBufferAt = 0x1000, kSkinBufferSize = 0x1000;
constexpr uint64_t kCommandMemoryAt = 0x8000, kCommandMemorySize = 0x8000;
// The skinning packet: a class-9 object's 25 matrix vertices over its
// 960-byte palette.
constexpr uint32_t kMatrixVertices = 25;
constexpr char kModelName[] = "puzzle/object/c001_010.GMD";
static_assert(sizeof kModelName == 27);

struct Stage {
    bool ready = false, failed = false, set_up = false;
    uint64_t palette_base = 0; // the palette buffer's CPU view
    uint32_t ticks = 0, palettes = 0, draws = 0, captured = 0, model_changes = 0;
};
Stage stage;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// ---- The game's functions --------------------------------------------------

// The actor update of X0, the object, held at its entry between ticks: the
// object made the thread's motion subject, its update (here: its flags
// cleared, bit 1 of byte 17 and bit 20 of the word at 236), then registered,
// and the subject before it put back.
// X0 the object: its tick's logic before the game registers it.
void object_update(GuestContext* ctx) {
    const uint64_t object = ctx->x[0];
    at<uint8_t>(object + 17) &= static_cast<uint8_t>(~2u);
    at<uint32_t>(object + 236) &= ~(uint32_t{1} << 20);
    ctx->x[0] = 0;
}

// X28 the object whose state changed.
void object_state_change(GuestContext* ctx) {
    puzzle_object_reregister(ctx->x[28]);
    ctx->x[0] = 0;
}

// X0 the object, X1 the model it takes: the object unregistered at the
// entry, then registered again with the model stored at 32.
void object_model_change(GuestContext* ctx) {
    puzzle_object_unregister(ctx->x[0]);
    ctx->x[19] = ctx->x[0];
    ctx->x[0] = ctx->x[1];
    at<uint64_t>(ctx->x[19] + 32) = ctx->x[0];
    puzzle_object_reregister(ctx->x[19]);
    ++stage.model_changes;
    ctx->x[0] = 0;
}

// X0 the sub-object, W1 the slot, X2 the palette, W3 the matrix count: the
// matrices written (each turned by the tick), then the motion fan-out.
// The object's palette as the game computes it, turning a little each tick.
void compute_palette(uint64_t palette, uint32_t count) {
    const float a = 0.1f * static_cast<float>(stage.ticks), c = std::cos(a), s = std::sin(a);
    for (uint32_t m = 0; m < count; ++m) {
        const float matrix[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, float(m), 0, 0, 1};
        std::memcpy(reinterpret_cast<void*>(palette + 64 * m), matrix, sizeof matrix);
    }
}

// ---- The stage --------------------------------------------------------------

bool commit_page(uint64_t address) {
    return nx::commit_guest_range(address & ~uint64_t{0xfff}, 0x1000);
}

bool make_draw_objects(NvnCaller& c) {
    std::memset(&at<uint8_t>(kBuilder), 0, 64);
    at<uint64_t>(kBuilder + 16) = kDrawMemory;
    at<uint64_t>(kBuilder + 24) = kDrawMemorySize;
    at<uint32_t>(kBuilder + 32) = 0x9; // CPU uncached, GPU cached
    if (c.call("nvnMemoryPoolInitialize", {kPool, kBuilder}) != 1) return false;
    const struct {
        uint64_t buffer, offset, size;
    } buffers[] = {{kPaletteBuffer, 0, kPalettesSize},
                   {kSkinBuffer, kSkinBufferAt, kSkinBufferSize}};
    for (const auto& b : buffers) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = kPool;
        at<uint64_t>(kBuilder + 24) = b.offset;
        at<uint64_t>(kBuilder + 32) = b.size;
        if (c.call("nvnBufferInitialize", {b.buffer, kBuilder}) != 1) return false;
    }
    stage.palette_base = c.call("nvnBufferMap", {kPaletteBuffer});
    if (stage.palette_base != kDrawMemory) return false;
    if (c.call("nvnCommandBufferInitialize", {kCommandBuffer, 0}) != 1) return false;
    c.call("nvnCommandBufferAddCommandMemory",
           {kCommandBuffer, kPool, kCommandMemoryAt, kCommandMemorySize});
    c.call("nvnCommandBufferAddControlMemory", {kCommandBuffer, kControl, kControlSize});
    return true;
}

// The engine's entries the skinning packet calls through, where the frame
// has not named them yet.
void name_entries(NvnCaller& c) {
    const struct {
        uint64_t slot;
        const char* name;
    } slots[] = {{kSlotBufferGetAddress, "nvnBufferGetAddress"},
                 {kSlotBindProgram, "nvnCommandBufferBindProgram"},
                 {kSlotBindUniformBuffer, "nvnCommandBufferBindUniformBuffer"},
                 {kSlotBindStorageBuffer, "nvnCommandBufferBindStorageBuffer"},
                 {kSlotDispatchCompute, "nvnCommandBufferDispatchCompute"}};
    uint64_t variable = kVariables;
    for (const auto& s : slots) {
        if (at<uint64_t>(s.slot) == 0) {
            at<uint64_t>(variable) = c.proc(s.name);
            at<uint64_t>(s.slot) = variable;
        }
        variable += 8;
    }
}

// The object, its model, sub-object, palette header and transform; the
// engine's state the skinning packet reads (a singleton of the stage's own
// with its graphics context, palette word, packet data buffer and upload
// allocator); the skin, the job and the packet list.
void lay_out() {
    at<uint32_t>(kObject + 224) = 9;
    at<uint32_t>(kObject + 228) = 0;
    at<uint32_t>(kObject + 232) = 0x232;
    at<uint32_t>(kObject + 236) = 0x236 | uint32_t{1} << 20;
    at<uint8_t>(kObject + 17) = 2;
    at<uint32_t>(kObject + 372) = 0x5eed;
    at<uint64_t>(kObject + 32) = kModel;
    std::memcpy(&at<char>(kModel + 28), kModelName, 26);
    at<char>(kModel + 54) = 0;
    at<uint64_t>(kModel + 1128) = kSubObject;
    at<uint64_t>(kModel + 1192) = kTransform;
    at<uint64_t>(kSubObject + 312) = kHeader;
    at<uint32_t>(kHeader) = 15;
    for (uint64_t i = 0; i < 3; ++i) at<uint64_t>(kHeader + 8 + 8 * i) = kPaletteBytes * i;
    for (int e = 0; e < 16; ++e) at<float>(kTransform + 32 + 4 * e) = e % 5 == 0 ? 1.0f : 0.0f;

    at<uint64_t>(kPaletteWord) = stage.palette_base;
    at<uint64_t>(kSingleton + 25104) = kPaletteWord;
    at<uint64_t>(kSingleton + kSingletonContext) = kContext;
    at<uint64_t>(kSingleton + kSingletonPacketData + kEngineBufferNvnBuffer) = kPaletteBuffer;
    const uint64_t allocator = kSingleton + kSingletonAllocator;
    at<uint64_t>(allocator + kEngineBufferNvnBuffer) = kSkinBuffer;
    at<uint64_t>(allocator + kAllocatorMapped) = kUpload;
    at<uint32_t>(allocator + kAllocatorAlignment) = 64;
    at<uint64_t>(kContext + kContextCommandBuffer) = kCommandBuffer;
    at<uint64_t>(kContext + kContextDeviceHolder) = kDeviceHolder;

    at<uint64_t>(kSkin + kSkinDeformBuffer + kEngineBufferNvnBuffer) = kSkinBuffer;
    at<uint64_t>(kSkin + kSkinDeformOffset) = 0x100;
    at<uint64_t>(kSkin + kSkinDeformSize) = 0x400;
    at<uint64_t>(kSkin + kSkinMorphBuffer + kEngineBufferNvnBuffer) = kSkinBuffer;
    at<uint64_t>(kSkin + kSkinMorphOffset) = 0x800;
    at<uint64_t>(kSkin + kSkinMorphSize) = 0x400;
    at<uint32_t>(kJob + kJobProgram + kProgramStageBits) = kSkinningStageBits;
    at<uint64_t>(kJob + kJobProgram + kProgramNvnProgram) = kProgram;
    at<uint32_t>(kJob + kJobUniformIndex) = 3;
    for (uint32_t k = 0; k < 3; ++k) at<uint32_t>(kJob + kJobStorageIndices + 4 * k) = k;
    at<uint32_t>(kJob + kJobGroupSize) = 64;

    const uint64_t p = kPacketList;
    at<uint64_t>(p) = kSkinPacketHandler;
    at<uint64_t>(p + 8) = kJob;
    at<uint32_t>(p + 16) = kMatrixVertices;
    at<uint64_t>(p + 24) = kSkin;
    at<uint64_t>(p + 32) = kHeader + 8; // slot 0
    at<uint64_t>(p + 40) = kPaletteBytes;
    at<uint64_t>(p + kSkinPacketSize) = 0;
}

bool set_up(NvnCaller& c) {
    for (uint64_t global : {kEngineSingletonPointer, kSaveBufferPointer, kGameStatePointer,
                            kPuzzleGameFlagByte, kSlotBufferGetAddress})
        if (!commit_page(global)) return false;
    if (!make_draw_objects(c)) return false;
    name_entries(c);
    lay_out();
    nx::print(stdout, "Sample puzzle: object of %s laid out, palette buffer at 0x%llx\n",
              kModelName, static_cast<unsigned long long>(stage.palette_base));
    return true;
}

void report() {
    const PuzzleRegistryCheck check = puzzle_object_registry().check();
    nx::print(stdout,
              "Sample puzzle: tick %u: objects %llu active %d captures %llu consistent %d; "
              "model changes %u; palettes %u, draws %u, palette binds with the capture %u\n",
              stage.ticks, static_cast<unsigned long long>(check.objects), puzzle_objects_active(),
              static_cast<unsigned long long>(check.captures), check.consistent ? 1 : 0,
              stage.model_changes, stage.palettes, stage.draws, stage.captured);
    std::fflush(stdout);
}

void sample_puzzle(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    // The stage's guest memory first: the calls below write their names there.
    static const bool committed =
        nx::commit_guest_range(kArena, kArenaSize + kDrawMemorySize + kNamesSize + kObjectsSize);
    if (!committed) {
        if (!stage.failed) nx::print(stdout, "Sample puzzle: no guest memory for the stage\n");
        stage.failed = true;
        ctx->x[0] = 1;
        return;
    }
    NvnCaller c(ctx, kNames, kNamesSize, kSamplePuzzle);
    if (!stage.ready && !stage.failed) {
        stage.ready = set_up(c);
        stage.failed = !stage.ready;
        if (stage.failed) nx::print(stdout, "Sample puzzle: no guest memory for the stage\n");
    }
    if (!stage.ready) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    const bool tick = nx::pace::tick_frame();
    if (tick) ++stage.ticks;
    if (!stage.set_up) {
        at<uint64_t>(kActorList) = kObject;
        ctx->x[0] = kActorList;
        ctx->x[1] = 1;
        ctx->x[2] = kObjectUpdate;
        call_indirect(ctx, kObjectSetUp, kSamplePuzzle + 0x40);
        stage.set_up = ctx->x[0] == 0;
    } else if (tick && stage.ticks % 30 == 0) {
        ctx->x[28] = kObject;
        call_indirect(ctx, kObjectStateChange, kSamplePuzzle + 0x44);
    } else if (tick && stage.ticks % 30 == 15) {
        ctx->x[0] = kObject;
        ctx->x[1] = kModel;
        call_indirect(ctx, kObjectModelChange, kSamplePuzzle + 0x50);
    }

    // The engine renders the stage with its state pointed at the stage's
    // own context; the frame's is put back after.
    const uint64_t frame_singleton = at<uint64_t>(kEngineSingletonPointer);
    at<uint64_t>(kEngineSingletonPointer) = kSingleton;
    at<uint32_t>(kSingleton + kSingletonAllocator + kAllocatorBase) = 0x40;
    at<uint32_t>(kSingleton + kSingletonAllocator + kAllocatorPosition) = 0x80;
    at<uint64_t>(kSingleton + kSingletonLastProgram) = 0;

    ctx->x[0] = kSubObject;
    ctx->x[1] = 0;
    ctx->x[2] = stage.palette_base + at<uint64_t>(kHeader + 8);
    ctx->x[3] = 15;
    compute_palette(kPaletteSource, 15);
    ctx->x[4] = kPaletteSource;
    call_indirect(ctx, kPuzzlePaletteWriter, kSamplePuzzle + 0x48);
    ++stage.palettes;

    c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
    ctx->x[0] = kPacketList;
    call_indirect(ctx, kRenderPacketWalk, kSamplePuzzle + 0x4c);
    const uint64_t list = c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    at<uint64_t>(kEngineSingletonPointer) = frame_singleton;
    ++stage.draws;
    if (const nx::nvn::CmdListRef recorded = nx::nvn::peek_cmd_list(list))
        for (const nx::nvn::Cmd& command : recorded->commands)
            if (command.op == static_cast<uint8_t>(nx::nvn::CmdOp::BindStorageBuffers) &&
                command.mask == nx::nvn::kBindPuzzleMatrices)
                ++stage.captured;

    if (tick && stage.ticks % 30 == 0) report();
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

const nx::fixture::GuestFunctions puzzle_functions{
    {kSamplePuzzle, &sample_puzzle},
    {kObjectUpdate, &object_update},
    {kObjectStateChange, &object_state_change},
    {kObjectModelChange, &object_model_change},
};

} // namespace

SamplePuzzleObject sample_puzzle_object() {
    if (!stage.ready) return {};
    return {kObject, kSubObject, kHeader, kTransform};
}

} // namespace nx::sample
