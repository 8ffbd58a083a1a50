// The sample's first picture, made the way a game makes its frames: memory
// pools for shader code and data, buffers over them, a texture pool and a
// sampler pool, a 2×2 RGBA8 texture whose texels arrive by a buffer-to-texture
// copy, a nearest-filtering clamped sampler, a depth-stencil texture, the
// program, and one command list per frame that sets the window texture and
// the depth texture as targets, clears both (colour to (64, 128, 192)), sets
// viewport and scissor, binds program, the identity model transform (the
// vertex stage's uniform slot 0), vertex state and texture and draws the
// textured rectangle x 320..959, y 180..539 as six 16-bit indices over four
// vertices, depth tested. The corners' positions come from a skinning
// dispatch in the game's plain layout (a unit quad through one palette
// matrix), recorded after the texels' upload and submitted with the frame,
// whose draw reads them, 32 bytes a vertex, from what the dispatch computed;
// the texture coordinates are a second stream. The draw is a render packet
// the engine's packet walk executes, as the game draws. (A pass with a depth
// target is one the renderer may make multisampled, as the anti-aliasing
// setting asks.) The first frame is submitted and the queue finished; every
// present submits the frame list again (nx::sample::kFrameSubmit). A second
// program with a solid-colour fragment shader is made and never bound, so
// that NX_SWAP_FS can name its shader.
#include "guest/engine_tables.h"
#include "guest/guest_functions.h"
#include "guest/sample_nvn.h"
#include "guest/sample_shader.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"
#include "nx/fast/texture_patch.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>

namespace {

using nx::GuestContext;
using nx::sample::kFrameEntry;
using nx::sample::kFrameSubmit;
using nx::sample::kHeap;
using nx::sample::kQueue;
using nx::sample::kWindowTexture;
using nx::sample::NvnCaller;

// The frame's guest memory: 8 MiB into the heap, clear of the other units'.
constexpr uint64_t kBase = kHeap + 0x800000;
constexpr uint64_t kNames = kBase, kNamesSize = 0x1000;
// Objects, 0x100 apart.
constexpr uint64_t kCommandBuffer = kBase + 0x1000;
constexpr uint64_t kSync = kBase + 0x1200;
constexpr uint64_t kShaderPool = kBase + 0x1300, kDataPool = nx::sample::kFrameDataPool;
static_assert(kDataPool == kBase + 0x1400);
constexpr uint64_t kVertexBuffer = kBase + 0x1500, kIndexBuffer = kBase + 0x1600;
constexpr uint64_t kModelBuffer = kBase + 0x2600;
constexpr uint64_t kTexelBuffer = kBase + 0x1700;
constexpr uint64_t kTexturePool = kBase + 0x1800, kSamplerPool = kBase + 0x1900;
constexpr uint64_t kTexture = nx::sample::kPictureTexture; // kBase + 0x1A00
constexpr uint64_t kSampler = kBase + 0x1B00;
constexpr uint64_t kProgram = kBase + 0x1C00, kSolidProgram = kBase + 0x1D00;
constexpr uint64_t kDepthPool = kBase + 0x1E00, kDepthTexture = kBase + 0x1F00;
static_assert(kTexture == kBase + 0x1A00);
// The skinning dispatch's buffers and program.
constexpr uint64_t kSkinArgsBuffer = kBase + 0x2100, kPaletteBuffer = kBase + 0x2200;
constexpr uint64_t kSkinSourceBuffer = kBase + 0x2300, kSkinnedBuffer = kBase + 0x2400;
using nx::sample::kSkinProgram;
static_assert(kSkinProgram == kBase + 0x2500);
// Builders and state objects.
constexpr uint64_t kBuilder = kBase + 0x2000;
constexpr uint64_t kStates = kBase + 0x2800;
// Argument blocks: colours, regions, arrays, stage records.
constexpr uint64_t kScratch = kBase + 0x3000;
// What the presents need: the frame list and the submit entry's address.
constexpr uint64_t kListHandle = kBase + 0x3F00, kSubmitEntry = kBase + 0x3F08;
// Shader control sections, 0x1000 apart.
constexpr uint64_t kControls = kBase + 0x4000;
// The shader and data pools' storage.
constexpr uint64_t kShaderMemory = kBase + 0x10000, kShaderMemorySize = 0x1000;
constexpr uint64_t kDataMemory = kBase + 0x20000, kDataMemorySize = 0x20000;
// Offsets in the data pool.
constexpr uint64_t kVerticesAt = 0x0, kIndicesAt = 0x100, kTexelsAt = 0x200;
using nx::sample::kSkinArgsAt;
using nx::sample::kSkinnedAt;
using nx::sample::kSkinSourceAt;
constexpr uint64_t kPaletteAt = 0x400;
// The picture's model transform: the identity, in the vertex stage's uniform
// slot 0 (constant buffer 3), where the game keeps a model's.
constexpr uint64_t kModelAt = 0x700;
constexpr float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
constexpr uint64_t kTexturePoolAt = 0x1000, kSamplerPoolAt = 0x2000;
constexpr uint64_t kTextureStorageAt = 0x10000;
constexpr uint64_t kCommandMemoryAt = 0x18000, kCommandMemorySize = 0x8000;
// The depth texture's pool: 1280 × 720 × 4 bytes, rounded up.
constexpr uint64_t kDepthMemory = kHeap + 0xA00000, kDepthMemorySize = 0x400000;
// The engine's singleton (the packets read its graphics context) and the
// frame's packet list.
constexpr uint64_t kEngineSingleton = kBase + 0x8000, kEngineSingletonSize = 0x8000;
constexpr uint64_t kPacketList = kScratch + 0xE00;
// The command buffer's control memory, outside any pool.
constexpr uint64_t kControlMemory = kBase + 0x40000, kControlMemorySize = 0x4000;
constexpr uint32_t kPoolEntries = 16;
constexpr uint32_t kTextureId = 1, kSamplerId = 1;

// Guest values (the stand-in driver's encodings).
constexpr uint64_t kPoolFlags = 0x9;  // CPU uncached, GPU cached
constexpr uint32_t kFormatRg32f = 22; // vertex attributes
constexpr uint32_t kFormatRgba8 = 37; // the texture
constexpr uint32_t kFormatD24S8 = 53; // the depth target
constexpr uint32_t kDepthLess = 2;    // depth test
constexpr uint32_t kClampToEdge = 7;  // sampler wrap

// The engine's front-end functions the frame draws through, and their
// arguments: the engine's enums (not NVN's) and its objects.
constexpr uint64_t kEngineBindProgram = 0x700032b910;
constexpr uint64_t kEngineBindVertexBuffer = 0x700032ba10;
constexpr uint64_t kEngineBindTexture = 0x700032c394;
constexpr uint64_t kEngineBindVertexLayout = 0x700032b8bc;
constexpr uint64_t kEngineBindPools = 0x700032c338;
constexpr uint64_t kTrianglesEnum = 4;     // NVN's triangles
constexpr uint64_t kIndexUint16Enum = 1;   // NVN's 16-bit indices
constexpr uint64_t kFragmentStageEnum = 1; // NVN's fragment stage
constexpr uint64_t kVertexStageEnum = 0;   // NVN's vertex stage
using nx::sample::kComputeStage;
using nx::sample::kComputeStageBits;
constexpr uint64_t kEngineContext = kScratch + 0x800, kEngineDeviceHolder = kScratch + 0x900;
constexpr uint64_t kEngineProgram = kScratch + 0x980, kEngineAddresses = kScratch + 0xA00;
constexpr uint64_t kEngineIds = kScratch + 0xA40, kEngineVariables = kScratch + 0xB00;
// The engine's pool records (kind byte at 1, the pool at 16) and its vertex
// layout record (stream and attribute counts at 4 and 8, their arrays at 16
// and 24).
constexpr uint64_t kEnginePoolRecords = kScratch + 0xC00, kEngineLayout = kScratch + 0xC40;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// The sample's shaders (guest/sample_shader.h); the skinning shader's
// control section also names its work group.
constexpr uint32_t kCodeSize = nx::sample::kShaderCodeSize;
constexpr const char* kShaders[] = {"picture_model.vert", "picture.frag", "solid.frag",
                                    "skin_quad.comp"};
constexpr uint32_t kSkinShader = 3;

void write_shader(uint64_t code, uint64_t control, const char* shader) {
    nx::sample::write_sample_shader(code, control, shader);
    // The skinning shader's work group, 64 x 1 x 1 like the game's.
    if (std::strcmp(shader, "skin_quad.comp") == 0) {
        at<uint32_t>(control + 0x748) = 64;
        at<uint32_t>(control + 0x74C) = 1;
        at<uint32_t>(control + 0x750) = 1;
    }
}

uint64_t control_of(uint32_t shader) {
    return kControls + 0x1000 * uint64_t{shader};
}

struct Frame {
    NvnCaller& c;
    uint64_t failures = 0;
    uint64_t shader_gpu = 0, data_gpu = 0, depth_gpu = 0;

    void expect(bool ok) { failures += ok ? 0 : 1; }
    void expect_one(const char* name, std::initializer_list<uint64_t> x) {
        expect(c.call(name, x) == 1);
    }

    void make_pool(uint64_t pool, uint64_t memory, uint64_t size, uint64_t& gpu) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = memory;
        at<uint64_t>(kBuilder + 24) = size;
        at<uint32_t>(kBuilder + 32) = kPoolFlags;
        expect_one("nvnMemoryPoolInitialize", {pool, kBuilder});
        gpu = c.call("nvnMemoryPoolGetBufferAddress", {pool});
    }

    // A buffer over `size` bytes at `offset` of the data pool; its CPU view,
    // filled with `bytes`. Answers its GPU address.
    uint64_t make_buffer(uint64_t buffer, uint64_t offset, const void* bytes, uint64_t size) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = kDataPool;
        at<uint64_t>(kBuilder + 24) = offset;
        at<uint64_t>(kBuilder + 32) = size;
        expect_one("nvnBufferInitialize", {buffer, kBuilder});
        const uint64_t cpu = c.call("nvnBufferMap", {buffer});
        expect(cpu == kDataMemory + offset);
        if (cpu == kDataMemory + offset) std::memcpy(&at<uint8_t>(cpu), bytes, size);
        const uint64_t gpu = c.call("nvnBufferGetAddress", {buffer});
        expect(gpu == data_gpu + offset);
        return gpu;
    }

    // Every shader's code in the shader pool, its control section beside.
    void write_shaders() {
        for (uint32_t i = 0; i < 4; ++i)
            write_shader(kShaderMemory + kCodeSize * i, control_of(i), kShaders[i]);
    }

    // A program of the vertex shader and fragment shader `fragment`.
    uint64_t make_program(uint64_t program, uint32_t fragment) {
        expect_one("nvnProgramInitialize", {program, 0});
        const uint64_t stages = kScratch + 0x200;
        at<uint64_t>(stages) = shader_gpu;
        at<uint64_t>(stages + 8) = control_of(0);
        at<uint64_t>(stages + 16) = shader_gpu + kCodeSize * fragment;
        at<uint64_t>(stages + 24) = control_of(fragment);
        return c.call("nvnProgramSetShaders", {program, 2, stages});
    }

    // The compute program of the skinning shader alone.
    uint64_t make_skin_program() {
        expect_one("nvnProgramInitialize", {kSkinProgram, 0});
        const uint64_t stages = kScratch + 0x200;
        at<uint64_t>(stages) = shader_gpu + kCodeSize * kSkinShader;
        at<uint64_t>(stages + 8) = control_of(kSkinShader);
        return c.call("nvnProgramSetShaders", {kSkinProgram, 1, stages});
    }

    // The skinning dispatch: arguments in uniform slot 0, palette, source
    // and destination in storage slots 0, 1 and 2, one group of 64.
    void record_skin(uint64_t args, uint64_t palette, uint64_t source, uint64_t skinned,
                     uint64_t vertices) {
        c.call("nvnCommandBufferBindProgram", {kCommandBuffer, kSkinProgram, kComputeStageBits});
        c.call("nvnCommandBufferBindUniformBuffer", {kCommandBuffer, kComputeStage, 0, args, 16});
        c.call("nvnCommandBufferBindStorageBuffer",
               {kCommandBuffer, kComputeStage, 0, palette, 64});
        c.call("nvnCommandBufferBindStorageBuffer",
               {kCommandBuffer, kComputeStage, 1, source, 64 * vertices});
        c.call("nvnCommandBufferBindStorageBuffer",
               {kCommandBuffer, kComputeStage, 2, skinned, 32 * vertices});
        c.call("nvnCommandBufferDispatchCompute", {kCommandBuffer, 1, 1, 1});
    }

    // A 2D texture of the builder's usual fields.
    void texture_builder(uint64_t pool, uint64_t offset, uint32_t flags, uint32_t width,
                         uint32_t height, uint32_t format) {
        std::memset(&at<uint8_t>(kBuilder), 0, 104);
        at<uint64_t>(kBuilder + 16) = pool;
        at<uint64_t>(kBuilder + 24) = offset;
        at<uint32_t>(kBuilder + 32) = flags;
        at<uint32_t>(kBuilder + 36) = 1; // 2D
        at<uint32_t>(kBuilder + 40) = width;
        at<uint32_t>(kBuilder + 44) = height;
        at<uint32_t>(kBuilder + 48) = 1;
        at<uint32_t>(kBuilder + 52) = 1;
        at<uint32_t>(kBuilder + 56) = format;
        at<uint32_t>(kBuilder + 60) = 1;
        for (uint32_t i = 0; i < 4; ++i) at<uint32_t>(kBuilder + 64 + 4 * i) = 2 + i; // RGBA
    }

    void make_depth_target() {
        make_pool(kDepthPool, kDepthMemory, kDepthMemorySize, depth_gpu);
        texture_builder(kDepthPool, 0, 0, 1280, 720, kFormatD24S8);
        expect_one("nvnTextureInitialize", {kDepthTexture, kBuilder});
    }

    // The texture and sampler pools with the picture's texture and sampler
    // registered; answers the texture handle.
    uint64_t make_texture_and_sampler() {
        expect_one("nvnTexturePoolInitialize",
                   {kTexturePool, kDataPool, kTexturePoolAt, kPoolEntries});
        expect_one("nvnSamplerPoolInitialize",
                   {kSamplerPool, kDataPool, kSamplerPoolAt, kPoolEntries});

        texture_builder(kDataPool, kTextureStorageAt, 0, 2, 2, kFormatRgba8);
        expect_one("nvnTextureInitialize", {kTexture, kBuilder});

        // Nearest filtering, clamped to the edge on all three axes.
        std::memset(&at<uint8_t>(kBuilder), 0, 104);
        for (uint32_t i = 0; i < 3; ++i) at<uint32_t>(kBuilder + 16 + 4 * i) = kClampToEdge;
        at<float>(kBuilder + 32) = 1000.0f; // LOD clamp
        at<float>(kBuilder + 64) = 1.0f;    // anisotropy
        expect_one("nvnSamplerInitialize", {kSampler, kBuilder});

        c.call("nvnTexturePoolRegisterTexture", {kTexturePool, kTextureId, kTexture, 0});
        c.call("nvnSamplerPoolRegisterSampler", {kSamplerPool, kSamplerId, kSampler});
        return c.call("nvnDeviceGetTextureHandle", {0, kTextureId, kSamplerId});
    }

    // The texels' upload, recorded on its own list: (0,0) red, (1,0) green,
    // (0,1) blue, (1,1) white; then the skinning dispatch (`skin`: its four
    // buffers' GPU addresses) that places the picture's corners.
    uint64_t record_upload(uint64_t texels_gpu, const uint64_t (&skin)[4]) {
        c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
        c.call("nvnCommandBufferSetTexturePool", {kCommandBuffer, kTexturePool});
        c.call("nvnCommandBufferSetSamplerPool", {kCommandBuffer, kSamplerPool});
        const uint64_t region = kScratch + 0x300;
        const int32_t whole[6] = {0, 0, 0, 2, 2, 1};
        std::memcpy(&at<int32_t>(region), whole, sizeof whole);
        c.call("nvnCommandBufferCopyBufferToTexture",
               {kCommandBuffer, texels_gpu, kTexture, 0, region, 0});
        record_skin(skin[0], skin[1], skin[2], skin[3], 4);
        return c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    }

    // The engine's own layer over NVN: its graphics context (command buffer
    // at 184, the device behind the pointer at 8) and the game's slot table,
    // each slot naming a variable that holds what the driver gave for it.
    void bind_engine_front_end() {
        at<uint64_t>(kEngineContext + 184) = kCommandBuffer;
        at<uint64_t>(kEngineContext + 8) = kEngineDeviceHolder;
        at<uint64_t>(kEngineDeviceHolder) = 0;
        const struct {
            uint64_t slot;
            const char* name;
        } slots[] = {{0x7000ccf288, "nvnCommandBufferBindProgram"},
                     {0x7000ccf298, "nvnCommandBufferBindVertexBuffer"},
                     {0x7000ccf368, "nvnDeviceGetTextureHandle"},
                     {0x7000ccf370, "nvnCommandBufferBindTexture"},
                     {0x7000ccf1f0, "nvnCommandBufferDrawElementsBaseVertex"},
                     {0x7000ccf350, "nvnCommandBufferSetTexturePool"},
                     {0x7000ccf358, "nvnCommandBufferSetSamplerPool"},
                     {0x7000ccf278, "nvnCommandBufferBindVertexAttribState"},
                     {0x7000ccf280, "nvnCommandBufferBindVertexStreamState"}};
        uint64_t variable = kEngineVariables;
        for (const auto& s : slots) {
            at<uint64_t>(s.slot) = variable;
            at<uint64_t>(variable) = c.proc(s.name);
            variable += 8;
        }
    }

    // The frame: target, clear, viewport and scissor, the picture's binds
    // and its indexed draw.
    uint64_t record_frame(uint64_t skinned_gpu, uint64_t vertices_gpu, uint64_t indices_gpu,
                          uint64_t model_gpu) {
        bind_engine_front_end();
        c.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
        at<uint64_t>(kScratch) = kWindowTexture;
        c.call("nvnCommandBufferSetRenderTargets",
               {kCommandBuffer, 1, kScratch, 0, kDepthTexture, 0});
        c.call("nvnCommandBufferSetViewport", {kCommandBuffer, 0, 0, 1280, 720});
        c.call("nvnCommandBufferSetScissor", {kCommandBuffer, 0, 0, 1280, 720});
        const float clear[4] = {64 / 255.0f, 128 / 255.0f, 192 / 255.0f, 1.0f};
        std::memcpy(&at<float>(kScratch + 0x10), clear, sizeof clear);
        c.call("nvnCommandBufferClearColor", {kCommandBuffer, 0, kScratch + 0x10, 0xF});
        // Depth 1 (the rectangle at 0 passes LESS), stencil 0, both written.
        c.call_s0("nvnCommandBufferClearDepthStencil", 1.0f, {kCommandBuffer, 1, 0, 0xFF});

        // The pools, the program, the vertex layout and buffer and the
        // texture through the engine's front end, as the game binds them.
        for (const auto& [record, kind, pool] :
             {std::tuple{kEnginePoolRecords, uint8_t{1}, kTexturePool},
              std::tuple{kEnginePoolRecords + 0x20, uint8_t{2}, kSamplerPool}}) {
            std::memset(&at<uint8_t>(record), 0, 0x20);
            at<uint8_t>(record + 1) = kind;
            at<uint64_t>(record + 16) = pool;
            c.call_at(kEngineBindPools, {kEngineContext, record});
        }
        at<uint8_t>(kEngineProgram + 1) = 0;
        at<uint32_t>(kEngineProgram + 4) = 0x1F;
        at<uint64_t>(kEngineProgram + 8) = kProgram;
        c.call_at(kEngineBindProgram, {kEngineContext, kEngineProgram, 0});
        // The model transform, bound as the game binds a model's.
        c.call("nvnCommandBufferBindUniformBuffer",
               {kCommandBuffer, kVertexStageEnum, 0, model_gpu, sizeof kIdentity});
        // Attribute words: format in bits 21-30, offset in 7-20, stream in
        // 0-4; a stream's stride, then its divisor. The position is the
        // skinned vertex's (stream 0), the texture coordinate the second
        // stream's.
        at<uint32_t>(kStates) = kFormatRg32f << 21;                    // position
        at<uint32_t>(kStates + 4) = kFormatRg32f << 21 | 8u << 7 | 1u; // texture coordinate
        at<uint32_t>(kStates + 0x10) = 32;
        at<uint32_t>(kStates + 0x14) = 0;
        at<uint32_t>(kStates + 0x18) = 16;
        at<uint32_t>(kStates + 0x1C) = 0;
        std::memset(&at<uint8_t>(kEngineLayout), 0, 0x20);
        at<uint32_t>(kEngineLayout + 4) = 2;
        at<uint32_t>(kEngineLayout + 8) = 2;
        at<uint64_t>(kEngineLayout + 16) = kStates + 0x10;
        at<uint64_t>(kEngineLayout + 24) = kStates;
        c.call_at(kEngineBindVertexLayout, {kEngineContext, kEngineLayout});
        at<uint64_t>(kEngineAddresses) = skinned_gpu;
        at<uint64_t>(kEngineAddresses + 8) = 0;
        c.call_at(kEngineBindVertexBuffer, {kEngineContext, 0, kEngineAddresses, 0, 4 * 32});
        at<uint64_t>(kEngineAddresses + 0x20) = vertices_gpu;
        at<uint64_t>(kEngineAddresses + 0x28) = 0;
        c.call_at(kEngineBindVertexBuffer, {kEngineContext, 1, kEngineAddresses + 0x20, 0, 4 * 16});
        // The front end makes the handle from the two IDs, as the driver did.
        at<uint32_t>(kEngineIds) = kTextureId;
        at<uint32_t>(kEngineIds + 4) = kSamplerId;
        c.call_at(kEngineBindTexture,
                  {kEngineContext, 0, kFragmentStageEnum, kEngineIds, kEngineIds + 4});

        // No blending, every channel written, depth tested and written (bits
        // 0, 1, the function in 4-7), no stencil test, no culling, filled
        // polygons (mode 2 in bits 3-4).
        const uint64_t colour = kStates + 0x20, channels = kStates + 0x28, blend = kStates + 0x30,
                       depth = kStates + 0x38, polygon = kStates + 0x40;
        at<uint64_t>(colour) = 0;
        at<uint64_t>(channels) = 0xF;
        at<uint64_t>(blend) = 0;
        at<uint64_t>(depth) = 0x3 | kDepthLess << 4;
        at<uint64_t>(polygon) = 2u << 3;
        c.call("nvnCommandBufferBindColorState", {kCommandBuffer, colour});
        c.call("nvnCommandBufferBindChannelMaskState", {kCommandBuffer, channels});
        c.call("nvnCommandBufferBindBlendState", {kCommandBuffer, blend});
        c.call("nvnCommandBufferBindDepthStencilState", {kCommandBuffer, depth});
        c.call("nvnCommandBufferBindPolygonState", {kCommandBuffer, polygon});

        // The draw as the game issues it: one indexed draw packet in a list
        // the engine's walk executes.
        record_draw_packet(indices_gpu);
        c.call_at(nx::fast::kRenderPacketWalk, {kPacketList});
        return c.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    }

    // The singleton naming the engine's context, the game's conversion
    // tables, and the packet list: the indexed draw (16-bit indices,
    // triangles, the index buffer's address record, six indices from vertex
    // 0), then the end word.
    void record_draw_packet(uint64_t indices_gpu) {
        std::memset(&at<uint8_t>(kEngineSingleton), 0, kEngineSingletonSize);
        at<uint64_t>(nx::fast::kEngineSingletonPointer) = kEngineSingleton;
        at<uint64_t>(kEngineSingleton + nx::fast::kSingletonContext) = kEngineContext;
        nx::fixture::write_engine_tables();
        const uint64_t p = kPacketList;
        at<uint64_t>(p) = nx::fast::kIndexedDrawHandler;
        at<uint32_t>(p + 8) = kIndexUint16Enum;
        at<uint32_t>(p + 12) = kTrianglesEnum;
        at<uint64_t>(p + 16) = indices_gpu;
        at<uint64_t>(p + 24) = 0;
        at<uint32_t>(p + 32) = 6;
        at<int32_t>(p + 36) = 0;
        at<uint64_t>(p + nx::fast::kIndexedDrawPacketSize) = 0;
    }

    void submit(uint64_t list) {
        at<uint64_t>(kScratch + 0x100) = list;
        c.call("nvnQueueSubmitCommands", {kQueue, 1, kScratch + 0x100});
    }
};

// The rectangle's four corners, clip-space y up: position, then texture
// coordinate, texel (0,0) at the top left. Two triangles over them.
struct Vertex {
    float x, y, u, v;
};
constexpr Vertex kVertices[4] = {
    {-0.5f, 0.5f, 0.0f, 0.0f},  // top left: pixel (320, 180)
    {0.5f, 0.5f, 1.0f, 0.0f},   // top right
    {-0.5f, -0.5f, 0.0f, 1.0f}, // bottom left
    {0.5f, -0.5f, 1.0f, 1.0f},  // bottom right: pixel (960, 540)
};
constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};

// The unit quad the skin places: corner k at (±1, ±1), weight 1 on joint 0,
// whose matrix halves x and y.
struct SkinSource {
    float position[4], normal[4], weights[4];
    uint32_t joints[4];
};
static_assert(sizeof(SkinSource) == 64);
constexpr float kHalve[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
constexpr uint32_t kSkinArgs[4] = {4, 0, 0, 0};
SkinSource skin_corner(const Vertex& v) {
    return {{2 * v.x, 2 * v.y, 0, 1}, {0, 0, 1, 0}, {1, 0, 0, 0}, {0, 0, 0, 0}};
}
constexpr uint8_t kTexels[16] = {255, 0, 0,   255, 0,   255, 0,   255,
                                 0,   0, 255, 255, 255, 255, 255, 255};

// X0 = 0 when every step succeeded.
void frame_entry(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    NvnCaller c(ctx, kNames, kNamesSize, kFrameEntry);
    if (!c.ready()) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    Frame f{c};
    f.make_pool(kShaderPool, kShaderMemory, kShaderMemorySize, f.shader_gpu);
    f.make_pool(kDataPool, kDataMemory, kDataMemorySize, f.data_gpu);
    const uint64_t vertices =
        f.make_buffer(kVertexBuffer, kVerticesAt, kVertices, sizeof kVertices);
    const uint64_t indices = f.make_buffer(kIndexBuffer, kIndicesAt, kIndices, sizeof kIndices);
    const uint64_t texels = f.make_buffer(kTexelBuffer, kTexelsAt, kTexels, sizeof kTexels);
    SkinSource corners[4];
    for (int k = 0; k < 4; ++k) corners[k] = skin_corner(kVertices[k]);
    // The destination starts as NaNs: only the skin's own write can match.
    uint8_t unskinned[4 * 32];
    std::memset(unskinned, 0xFF, sizeof unskinned);
    const uint64_t skin_args =
        f.make_buffer(kSkinArgsBuffer, kSkinArgsAt, kSkinArgs, sizeof kSkinArgs);
    const uint64_t palette = f.make_buffer(kPaletteBuffer, kPaletteAt, kHalve, sizeof kHalve);
    const uint64_t source =
        f.make_buffer(kSkinSourceBuffer, kSkinSourceAt, corners, sizeof corners);
    const uint64_t skinned = f.make_buffer(kSkinnedBuffer, kSkinnedAt, unskinned, sizeof unskinned);
    // The texels pass the game's texture loader, whose entry examines every
    // buffer for the one atlas it rewrites; these it leaves as they are.
    c.call_at(nx::fast::kDdsLoaderEntry, {0, kDataMemory + kTexelsAt, sizeof kTexels});
    const uint64_t handle = f.make_texture_and_sampler();
    f.make_depth_target();
    f.expect(handle == (kTextureId | kSamplerId << 20));

    f.write_shaders();
    const uint64_t picture = f.make_program(kProgram, 1);
    const uint64_t solid = f.make_program(kSolidProgram, 2);
    f.expect(picture == 1 && solid == 1);
    f.expect(f.make_skin_program() == 1);
    nx::print(stdout, "Sample program: shaders set %llu, solid program %llu\n",
              static_cast<unsigned long long>(picture), static_cast<unsigned long long>(solid));

    // Each list takes its own part of the command memory, so both stay valid.
    f.expect_one("nvnCommandBufferInitialize", {kCommandBuffer, 0});
    c.call("nvnCommandBufferAddCommandMemory",
           {kCommandBuffer, kDataPool, kCommandMemoryAt, kCommandMemorySize});
    c.call("nvnCommandBufferAddControlMemory",
           {kCommandBuffer, kControlMemory, kControlMemorySize});
    const uint64_t upload = f.record_upload(texels, {skin_args, palette, source, skinned});
    const uint64_t model = f.make_buffer(kModelBuffer, kModelAt, kIdentity, sizeof kIdentity);
    const uint64_t frame = f.record_frame(skinned, vertices, indices, model);
    f.expect(upload != 0 && upload != ~uint64_t{0} && frame != 0 && frame != ~uint64_t{0});
    at<uint64_t>(kListHandle) = frame;
    at<uint64_t>(kSubmitEntry) = c.proc("nvnQueueSubmitCommands");

    // The first frame's end: both lists to the queue, a fence behind them,
    // and the queue finished before the sync is waited for (it must be
    // signalled by then).
    f.expect_one("nvnQueueInitialize", {kQueue, 0});
    f.expect_one("nvnSyncInitialize", {kSync, 0});
    // The texels and the skin, then the frame, in one submission: the
    // frame's draw reads the corners the skin computed in it.
    f.submit(upload);
    f.submit(frame);
    c.call("nvnQueueFenceSync", {kQueue, kSync, 0, 0});
    c.call("nvnQueueFlush", {kQueue});
    c.call("nvnQueueFinish", {kQueue});
    const uint64_t wait = c.call("nvnSyncWait", {kSync, ~uint64_t{0}});
    f.expect(wait == 0);
    nx::print(stdout, "Sample frame: lists %llu %llu submitted, queue finished, sync wait %llu\n",
              static_cast<unsigned long long>(upload), static_cast<unsigned long long>(frame),
              static_cast<unsigned long long>(wait));
    // What the skin left in guest memory: each corner's position.
    uint32_t written = 0;
    for (int k = 0; k < 4; ++k) {
        float p[3];
        std::memcpy(p, &at<uint8_t>(kDataMemory + kSkinnedAt + 32 * k), sizeof p);
        written += p[0] == kVertices[k].x && p[1] == kVertices[k].y && p[2] == 0.0f;
    }
    f.expect(written == 4);
    nx::print(stdout, "sample: skinned positions written back: %u of 4\n", written);
    std::fflush(stdout);

    ctx->x[30] = saved_lr;
    ctx->x[0] = f.failures;
}

// One more frame: the frame list to the queue again, through the entry
// address the set-up kept.
void frame_submit(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    at<uint64_t>(kScratch + 0x100) = at<uint64_t>(kListHandle);
    ctx->x[0] = kQueue;
    ctx->x[1] = 1;
    ctx->x[2] = kScratch + 0x100;
    nx::fixture::call_indirect(ctx, at<uint64_t>(kSubmitEntry), kFrameSubmit + 0x10);
    ctx->x[30] = saved_lr;
    ctx->x[0] = 0;
}

const nx::fixture::GuestFunctions frame_functions{
    {kFrameEntry, &frame_entry},
    {kFrameSubmit, &frame_submit},
};

} // namespace
