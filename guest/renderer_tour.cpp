// The renderer tour's guest functions (guest/renderer_tour.h): its own pools,
// textures, programs and command buffer in the heap's last 2 MiB, one list
// per frame recorded through the NVN entries the way a game records, and
// submitted to the sample's queue.
#include "guest/renderer_tour.h"

#include "guest/guest_functions.h"
#include "guest/sample_nvn.h"
#include "guest/sample_shader.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

using nx::GuestContext;
using nx::sample::kHeap;
using nx::sample::kQueue;
using nx::sample::NvnCaller;
using nx::tour::kCellSize;
using nx::tour::kTarget;
using nx::tour::kTargetSize;

// ---- Guest memory -----------------------------------------------------------------

constexpr uint64_t kNames = kHeap + 0xE00000, kNamesSize = 0x1000;
// Objects, 0x100 apart.
constexpr uint64_t object(uint32_t i) {
    // The step of 0x100 is what keeps two objects apart, so an index must be given to one object
    // only. The highest one used is 34, at kHeap + 0xE03200; indices up to 47 stay below the
    // builder block at 0xE04000.
    return kHeap + 0xE01000 + 0x100 * uint64_t{i};
}
// The target's address is also known outside this file, so moving it away from index 0 has to fail
// the build rather than leave two different addresses in use.
static_assert(object(0) == kTarget);
constexpr uint64_t kScratchTarget = object(1), kDepthSource = object(2), kDepthCopy = object(3);
constexpr uint64_t kIntegerSource = object(4), kFloatCopy = object(5);
constexpr uint64_t kPoolTexture = object(6), kCube = object(7);
constexpr uint64_t kRgb8 = object(8), kRgb16 = object(9), kRgb32f = object(10);
constexpr uint64_t kAstcWritten = object(11), kBc1Written = object(12);
constexpr uint64_t kVirtualTexture = object(13), kBc1Blank = object(14), kAstcBlank = object(15);
constexpr uint64_t kCommandBuffer = object(16), kShaderPool = object(17), kDataPool = object(18);
constexpr uint64_t kTexturePoolMemory = object(19), kPhysicalPool = object(20);
constexpr uint64_t kVirtualPool = object(21);
constexpr uint64_t kTexturePool = object(22), kSecondTexturePool = object(23);
constexpr uint64_t kSamplerPool = object(24), kSampler = object(25);
constexpr uint64_t kPictureProgram = object(26), kUniformProgram = object(27);
constexpr uint64_t kVertexBuffer = object(28), kIndexBuffer = object(29);
constexpr uint64_t kUniformBuffer = object(30), kTexelBuffer = object(31);
constexpr uint64_t kComputeProgram = object(32), kStorageBuffer = object(33);
constexpr uint64_t kResized = object(34);
static_assert(kResized == nx::tour::kResizedTarget);
// Builders, argument blocks, the tour's own state.
constexpr uint64_t kBuilder = kHeap + 0xE04000;
// Scratch for call arguments, shared by offset: target array at 0x00, clear colour 0x10, copy
// region 0x40, upload region 0x60, submitted list 0x80, texel region 0x100, texel bytes 0x200, map
// request 0x300, fixed-function states 0x400, shader stages 0x500. A new user must pick an offset
// that no call still being prepared is using, and must end before kState at 0x800.
constexpr uint64_t kArgs = kHeap + 0xE04800;
constexpr uint64_t kState = kHeap + 0xE05000;
// Four pages fill the space up to kShaderMemory exactly (0xE06000 + 4 * 0x1000 = 0xE0A000), so a
// fifth shader would need the blocks after it moved.
constexpr uint64_t kControls = kHeap + 0xE06000; // one 0x1000 page per shader (four)
constexpr uint64_t kShaderMemory = kHeap + 0xE0A000, kShaderMemorySize = 0x1000;
constexpr uint64_t kControlMemory = kHeap + 0xE0B000, kControlMemorySize = 0x4000;
// The data, texture and physical blocks lie end to end: 0xE10000 + 0x40000 = 0xE50000, and
// 0xE50000 + 0x100000 = 0xF50000. Growing one means moving those behind it.
constexpr uint64_t kDataMemory = kHeap + 0xE10000, kDataMemorySize = 0x40000;
constexpr uint64_t kTextureMemory = kHeap + 0xE50000, kTextureMemorySize = 0x100000;
constexpr uint64_t kPhysicalMemory = kHeap + 0xF50000, kPhysicalMemorySize = 0x20000;
constexpr uint64_t kVirtualPoolSize = 0x100000;

// Offsets in the data pool.
constexpr uint64_t kVerticesAt = 0x0, kIndicesAt = 0x100, kUniformAt = 0x200, kStorageAt = 0x300;
// The cube takes 6 faces * 64 texels * 4 bytes = 0x600 bytes and so ends at 0xA00, below the
// integer texels at 0xC00.
constexpr uint64_t kCubeTexelsAt = 0x400, kIntegerTexelsAt = 0xC00, kPoolTexelsAt = 0xD00;
// Counted from kCubeTexelsAt, this reaches 0xE00, so that one buffer covers the cube, integer and
// pool texels together.
constexpr uint64_t kTexelBufferSize = 0xA00;
constexpr uint64_t kTexturePoolAt = 0x10000, kSecondTexturePoolAt = 0x14000,
                   kSamplerPoolAt = 0x18000;
// Ends at 0x30000, within the data pool's 0x40000 bytes and clear of the texture and sampler pools
// below it.
constexpr uint64_t kCommandMemoryAt = 0x20000, kCommandMemorySize = 0x10000;
constexpr uint32_t kTexturePoolEntries = 256, kSecondPoolEntries = 16, kSamplerEntries = 16;
// Texture storage: 64 KiB each in the texture pool's memory; in the virtual
// pool the first 64 KiB are mapped and the blank textures lie beyond.
constexpr uint64_t storage(uint32_t i) {
    // The texture pool's 1 MiB holds sixteen such blocks. Textures of one size take 0 to 12; the
    // resized target takes 13 alone and 14 with 15 together.
    return 0x10000 * uint64_t{i};
}
constexpr uint64_t kMappedSize = 0x10000;
// Both offsets must stay at or above kMappedSize and below kVirtualPoolSize; lower ones would put
// the blank textures over mapped, coloured memory.
constexpr uint64_t kBc1BlankAt = 0x40000, kAstcBlankAt = 0x50000;
// The resized target's two blocks, one per size, the larger one last.
constexpr uint64_t kResizedBlocks[2][2] = {{storage(13), 0x10000}, {storage(14), 0x20000}};
// The larger block starts at 0xE0000 and is 0x20000 long, so it ends exactly at the pool's
// 0x100000 bytes: there is no room left to enlarge it.
static_assert(kResizedBlocks[1][0] + kResizedBlocks[1][1] <= kTextureMemorySize);

// Pool slots: the fixed cells' textures, and the cube map's round of fresh slots.
enum Slot : uint32_t {
    // Counting from 1 leaves slot 0 alone and ends at 9, well below the cube map's range, which
    // starts at 64.
    kSlotBc1Blank = 1,
    kSlotAstcBlank,
    kSlotRgb8,
    kSlotRgb16,
    kSlotRgb32f,
    kSlotAstcWritten,
    kSlotBc1Written,
    kSlotFloatCopy,
    kSlotVirtual,
};
// 64 + 192 = 256, the whole of kTexturePoolEntries. Frame 0 takes slot 64, frame 191 slot 255, and
// frame 192 comes round to slot 64 again.
constexpr uint32_t kCubeSlots = 64, kCubeSlotCount = 192;
constexpr uint32_t kSecondPoolSlot = 1, kSamplerId = 1;

// Guest values (the stand-in driver's encodings).
constexpr uint32_t kPoolFlags = 0x9; // CPU uncached, GPU cached
constexpr uint32_t kTarget2d = 1, kTargetCube = 8;
constexpr uint32_t kFormatRgb8 = 25, kFormatRgb16 = 30, kFormatRgb32f = 34;
constexpr uint32_t kFormatRgba8 = 37, kFormatRgba8ui = 39;
constexpr uint32_t kFormatD32f = 52, kFormatD24s8 = 53;
constexpr uint32_t kFormatBc1 = 65, kFormatAstc8x8 = 128;
constexpr uint32_t kFormatRg32f = 22;
constexpr uint32_t kTriangles = 4, kIndexUint16 = 1, kClampToEdge = 7;
// kComputeStage is an index and kComputeStages the mask with that bit set: 1 << 5 = 0x20. Binding
// a uniform or storage buffer takes the index, binding a program the mask.
constexpr uint32_t kFragmentStage = 1, kComputeStage = 5, kComputeStages = 0x20;

// A guest address is used directly as a host address, with no translation. The caller has to pass
// mapped memory, aligned for T.
template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// Kept in guest memory at kState, so that setup, the frames and the two accessors at the end of
// the file share it. Setup zeroes it; the Tour objects themselves live for one guest call only.
struct TourState {
    uint64_t frames;
    uint64_t failures;
    // GPU addresses as the driver answered them in setup. The frames record with these, while the
    // CPU writes the same bytes through kDataMemory.
    uint64_t data_gpu, shader_gpu;
    uint64_t vertices_gpu, indices_gpu, uniform_gpu, texels_gpu, storage_gpu;
};
TourState& state() {
    return at<TourState>(kState);
}

// The made-up code of a shader as the asset script writes it (its SPIR-V is
// filed under this code's key) and its control section.
constexpr uint32_t kCodeSize = nx::sample::kShaderCodeSize;
// The position in this list fixes where a shader's code and control section are placed. Setup
// relies on 0 being the vertex shader both graphics programs share, 1 and 2 their fragment shaders
// and 3 the compute shader, so reordering the names means changing those numbers too.
constexpr const char* kShaders[] = {"picture.vert", "picture.frag", "tour_uniform.frag",
                                    "tour_fill.comp"};
constexpr uint32_t kShaderCount = sizeof kShaders / sizeof kShaders[0];

// ---- What the cells show ----------------------------------------------------------

// An ASTC block of one colour everywhere (a void-extent block): red.
constexpr uint8_t kRedAstcBlock[16] = {0xFC, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF};
// A BC1 block whose texels all take its first colour, red (565).
constexpr uint8_t kRedBc1Block[8] = {0x00, 0xF8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Sixteen bytes with u at offset 8. bind_picture_state repeats both numbers by hand, so a change
// to the layout has to be made there as well.
struct Vertex {
    float x, y, u, v;
};
// The whole viewport, clip-space y up, texel (0,0) at the top left.
constexpr Vertex kVertices[4] = {{-1.0f, 1.0f, 0.0f, 0.0f},
                                 {1.0f, 1.0f, 1.0f, 0.0f},
                                 {-1.0f, -1.0f, 0.0f, 1.0f},
                                 {1.0f, -1.0f, 1.0f, 1.0f}};
// Two triangles sharing the diagonal from vertex 1 to vertex 2. Both run the same way round,
// clockwise with y up.
constexpr uint16_t kIndices[6] = {0, 1, 2, 2, 1, 3};
// Whole bytes divided by 255 (0.2, 0.4, 0.6), so an 8-bit target can hold the colour exactly and a
// reader can compare bytes.
constexpr float kUniformColour[4] = {51 / 255.0f, 102 / 255.0f, 153 / 255.0f, 1.0f};

// Wraps a caller with the builder and argument layouts the entries read. It holds no state beyond
// the reference: results go to the shared TourState, and arguments are staged in fixed guest
// memory, so each helper fills its block just before the call that reads it.
class Tour {
public:
    explicit Tour(NvnCaller& c) : c_(c) {}

    // A failure is counted and the run goes on; nothing is thrown or returned. Callers see it only
    // in the total.
    void expect(bool ok) { state().failures += ok ? 0 : 1; }
    // For entries that answer 1 on success. Those made through plain call() leave their result to
    // the caller, and where it is dropped a failure is not counted.
    void expect_one(const char* name, std::initializer_list<uint64_t> x) {
        expect(c_.call(name, x) == 1);
    }
    uint64_t call(const char* name, std::initializer_list<uint64_t> x) { return c_.call(name, x); }

    uint64_t make_pool(uint64_t pool, uint64_t memory, uint64_t size) {
        // The builder block is shared by pools, buffers, textures and the sampler, whose fields
        // overlap, so it is cleared before each use to drop what the last one left.
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        // Zero here is how setup asks for a pool without memory of its own, which it then maps
        // from another pool.
        at<uint64_t>(kBuilder + 16) = memory;
        at<uint64_t>(kBuilder + 24) = size;
        at<uint32_t>(kBuilder + 32) = kPoolFlags;
        expect_one("nvnMemoryPoolInitialize", {pool, kBuilder});
        return call("nvnMemoryPoolGetBufferAddress", {pool});
    }

    // A buffer over the data pool's bytes at `offset`; answers its GPU address.
    uint64_t make_buffer(uint64_t buffer, uint64_t offset, uint64_t size) {
        std::memset(&at<uint8_t>(kBuilder), 0, 64);
        at<uint64_t>(kBuilder + 16) = kDataPool;
        at<uint64_t>(kBuilder + 24) = offset;
        at<uint64_t>(kBuilder + 32) = size;
        expect_one("nvnBufferInitialize", {buffer, kBuilder});
        // The data is written straight through kDataMemory, so the driver's CPU pointer has to be
        // that same address; otherwise the buffer would show other bytes than the ones written.
        expect(call("nvnBufferMap", {buffer}) == kDataMemory + offset);
        return call("nvnBufferGetAddress", {buffer});
    }

    void make_texture(uint64_t texture, uint64_t pool, uint64_t offset, uint32_t target,
                      uint32_t size, uint32_t depth, uint32_t format) {
        make_texture(texture, pool, offset, target, size, size, depth, format);
    }
    void make_texture(uint64_t texture, uint64_t pool, uint64_t offset, uint32_t target,
                      uint32_t width, uint32_t height, uint32_t depth, uint32_t format) {
        // Filling the builder is a step of its own so that tour_frame can ask for the storage size
        // between it and the initialisation.
        texture_builder(pool, offset, target, width, height, depth, format);
        expect_one("nvnTextureInitialize", {texture, kBuilder});
    }
    void texture_builder(uint64_t pool, uint64_t offset, uint32_t target, uint32_t width,
                         uint32_t height, uint32_t depth, uint32_t format) {
        std::memset(&at<uint8_t>(kBuilder), 0, 104);
        at<uint64_t>(kBuilder + 16) = pool;
        at<uint64_t>(kBuilder + 24) = offset;
        at<uint32_t>(kBuilder + 36) = target;
        at<uint32_t>(kBuilder + 40) = width;
        at<uint32_t>(kBuilder + 44) = height;
        // For the cube map this carries the number of faces, 6; the 2D textures pass 1.
        at<uint32_t>(kBuilder + 48) = depth;
        at<uint32_t>(kBuilder + 52) = 1; // levels
        at<uint32_t>(kBuilder + 56) = format;
        at<uint32_t>(kBuilder + 60) = 1;                                              // samples
        for (uint32_t i = 0; i < 4; ++i) at<uint32_t>(kBuilder + 64 + 4 * i) = 2 + i; // RGBA
    }
    void make_2d(uint64_t texture, uint64_t pool, uint64_t offset, uint32_t size, uint32_t format) {
        make_texture(texture, pool, offset, kTarget2d, size, 1, format);
    }

    void register_texture(uint64_t pool, uint32_t slot, uint64_t texture) {
        call("nvnTexturePoolRegisterTexture", {pool, slot, texture, 0});
    }

    // A packed write of `bytes` over the region's texels or blocks.
    void write_texels(uint64_t texture, uint32_t size, const void* bytes, uint64_t length) {
        // The region is three offsets followed by width, height and depth, in texels even for
        // compressed formats, while `length` counts the packed bytes: 8x8 is 16 bytes in ASTC 8x8
        // (one block) and 32 in BC1 (four blocks of 8). The largest write here is the RGB32F one,
        // 16 * 12 = 192 bytes, which ends before the map request at 0x300.
        const uint64_t region = kArgs + 0x100, data = kArgs + 0x200;
        const int32_t whole[6] = {0, 0, 0, int32_t(size), int32_t(size), 1};
        std::memcpy(&at<int32_t>(region), whole, sizeof whole);
        std::memcpy(&at<uint8_t>(data), bytes, length);
        call("nvnTextureWriteTexels", {texture, 0, region, data});
    }
    // Repeats one texel of N channels sixteen times, so it fits 4x4 textures only. With three
    // uint16_t channels that makes 16 * 6 = 96 bytes.
    template <typename T, size_t N> void write_solid(uint64_t texture, const T (&texel)[N]) {
        T texels[16 * N];
        for (size_t i = 0; i < 16; ++i) std::memcpy(texels + i * N, texel, sizeof texel);
        write_texels(texture, 4, texels, sizeof texels);
    }

    // The call names no pool: a handle is just a slot joined with the one sampler, and which
    // texture it reaches depends on the texture pool set in the list at the draw.
    uint64_t handle(uint32_t slot) {
        return call("nvnDeviceGetTextureHandle", {0, slot, kSamplerId});
    }

    // ---- Recording ----

    uint64_t cb() const { return kCommandBuffer; }
    void region(uint64_t at_address, int32_t size, int32_t depth) {
        const int32_t r[6] = {0, 0, 0, size, size, depth};
        std::memcpy(&at<int32_t>(at_address), r, sizeof r);
    }
    // One colour target, passed as an array of one at kArgs. A `depth` of 0 means that no depth
    // texture is attached.
    void targets(uint64_t colour, uint64_t depth) {
        at<uint64_t>(kArgs) = colour;
        call("nvnCommandBufferSetRenderTargets", {cb(), 1, kArgs, 0, depth, 0});
    }
    void viewport(uint32_t x, uint32_t y, uint32_t size) { viewport(x, y, size, size); }
    // The scissor follows the viewport, so that what is drawn cannot leave the rectangle. Callers
    // that clear a whole target set its full size first and narrow it afterwards.
    void viewport(uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
        call("nvnCommandBufferSetViewport", {cb(), x, y, width, height});
        call("nvnCommandBufferSetScissor", {cb(), x, y, width, height});
    }
    void clear_colour(const float (&rgba)[4]) {
        std::memcpy(&at<float>(kArgs + 0x10), rgba, sizeof rgba);
        call("nvnCommandBufferClearColor", {cb(), 0, kArgs + 0x10, 0xF});
    }
    void copy(uint64_t source, uint64_t destination, int32_t size) {
        const uint64_t r = kArgs + 0x40;
        // One region serves as source and destination, since both textures have the same size and
        // are copied from their origin.
        region(r, size, 1);
        call("nvnCommandBufferCopyTextureToTexture", {cb(), source, 0, r, destination, 0, r, 0});
    }
    // With a depth of 6 a single call fills all the faces of the cube map, whose texels lie face
    // after face in the buffer.
    void upload(uint64_t texels_gpu, uint64_t texture, int32_t size, int32_t depth) {
        const uint64_t r = kArgs + 0x60;
        region(r, size, depth);
        call("nvnCommandBufferCopyBufferToTexture", {cb(), texels_gpu, texture, 0, r, 0});
    }
    // These bindings last for the rest of the list, so they are made once before the first cell;
    // later cells change only the texture, the pool or the program.
    void bind_picture_state() {
        const uint64_t states = kArgs + 0x400;
        call("nvnCommandBufferBindProgram", {cb(), kPictureProgram, 0x1F});
        // Position and texture coordinate, both RG32F, from stream 0 (stride 16).
        at<uint32_t>(states) = kFormatRg32f << 21;
        // The format sits from bit 21 and the offset within the vertex from bit 7: 22 << 21 | 8 <<
        // 7 = 0x2C00400.
        at<uint32_t>(states + 4) = kFormatRg32f << 21 | 8u << 7;
        // The stride, equal to sizeof(Vertex); the word after it stays 0.
        at<uint32_t>(states + 0x10) = 16;
        at<uint32_t>(states + 0x14) = 0;
        call("nvnCommandBufferBindVertexAttribState", {cb(), 2, states});
        call("nvnCommandBufferBindVertexStreamState", {cb(), 1, states + 0x10});
        call("nvnCommandBufferBindVertexBuffer", {cb(), 0, state().vertices_gpu, sizeof kVertices});
        // No blending, every channel written, no depth or stencil test, no
        // culling, filled polygons.
        at<uint64_t>(states + 0x20) = 0;
        at<uint64_t>(states + 0x28) = 0xF;
        at<uint64_t>(states + 0x30) = 0;
        at<uint64_t>(states + 0x38) = 0;
        at<uint64_t>(states + 0x40) = 2u << 3;
        call("nvnCommandBufferBindColorState", {cb(), states + 0x20});
        call("nvnCommandBufferBindChannelMaskState", {cb(), states + 0x28});
        call("nvnCommandBufferBindBlendState", {cb(), states + 0x30});
        call("nvnCommandBufferBindDepthStencilState", {cb(), states + 0x38});
        call("nvnCommandBufferBindPolygonState", {cb(), states + 0x40});
    }
    void draw_cell(uint32_t column, uint32_t row) {
        // The quad covers the whole viewport, so moving the viewport is all that places a cell:
        // column 2, row 1 starts at (2 * kCellSize, kCellSize). No vertex data changes from cell
        // to cell.
        viewport(column * kCellSize, row * kCellSize, kCellSize);
        call("nvnCommandBufferDrawElements",
             {cb(), kTriangles, kIndexUint16, 6, state().indices_gpu});
    }
    void draw_texture_cell(uint32_t column, uint32_t row, uint64_t texture_handle) {
        call("nvnCommandBufferBindTexture", {cb(), kFragmentStage, 0, texture_handle});
        draw_cell(column, row);
    }

private:
    // Borrowed: the caller object must outlive the Tour, which both guest functions ensure by
    // declaring it first.
    NvnCaller& c_;
};

// Texels of the uploads: the cube's six faces, the integer source and the
// second pool's texture.
void write_upload_texels() {
    for (uint32_t face = 0; face < 6; ++face)
        for (uint32_t i = 0; i < 64; ++i) {
            // Red tells the faces apart (0 to 200) and green the texels within one (0 to 252),
            // both without overflowing a byte. Texel 5 of face 2 lands at 4 * (64 * 2 + 5) = 532
            // bytes.
            const uint8_t texel[4] = {uint8_t(40 * face), uint8_t(4 * i), 90, 255};
            std::memcpy(&at<uint8_t>(kDataMemory + kCubeTexelsAt + 4 * (64 * face + i)), texel, 4);
        }
    for (uint32_t i = 0; i < 16; ++i) {
        // The integer texels are chosen as bytes that must come through the later copy to the
        // normalised format unchanged.
        const uint8_t integer[4] = {10, 20, 30, 255}, pool[4] = {200, 100, 50, 255};
        std::memcpy(&at<uint8_t>(kDataMemory + kIntegerTexelsAt + 4 * i), integer, 4);
        std::memcpy(&at<uint8_t>(kDataMemory + kPoolTexelsAt + 4 * i), pool, 4);
    }
}

// X0 = 0 when every step succeeded.
void tour_setup(GuestContext* ctx) {
    // The link register is put back on both ways out, because the calls made through `c` work on
    // this same context.
    const uint64_t saved_lr = ctx->x[30];
    NvnCaller c(ctx, kNames, kNamesSize, nx::tour::kTourSetup);
    // Cleared before the readiness check, so that the accessors answer 0 and not old memory even
    // when setup gives up.
    std::memset(&state(), 0, sizeof(TourState));
    // With the entries not ready nothing can be called; 1 in X0 reports that, while the failure
    // count stays at 0.
    if (!c.ready()) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }
    Tour t(c);
    TourState& s = state();
    // Pools come first, since the buffers, textures and descriptor pools below are all placed in
    // them.
    s.shader_gpu = t.make_pool(kShaderPool, kShaderMemory, kShaderMemorySize);
    s.data_gpu = t.make_pool(kDataPool, kDataMemory, kDataMemorySize);
    t.make_pool(kTexturePoolMemory, kTextureMemory, kTextureMemorySize);
    t.make_pool(kPhysicalPool, kPhysicalMemory, kPhysicalMemorySize);
    t.make_pool(kVirtualPool, 0, kVirtualPoolSize); // no memory of its own: virtual

    // The virtual pool's first 64 KiB come from the physical pool, filled
    // with one colour, so that any texel layout reads the same.
    for (uint64_t i = 0; i < kMappedSize; i += 4) {
        // The whole 64 KiB repeats one texel, so an 8x8 texture shows this colour wherever its
        // texels are found.
        const uint8_t texel[4] = {40, 80, 160, 255};
        std::memcpy(&at<uint8_t>(kPhysicalMemory + i), texel, 4);
    }
    const uint64_t request = kArgs + 0x300;
    std::memset(&at<uint8_t>(request), 0, 40);
    at<uint64_t>(request) = kPhysicalPool;
    at<uint64_t>(request + 8) = 0;
    at<uint64_t>(request + 16) = 0;
    // The map covers just the first part of the virtual pool's 1 MiB; the rest stays without
    // memory behind it, and the blank textures depend on that.
    at<uint64_t>(request + 24) = kMappedSize;
    t.expect_one("nvnMemoryPoolMapVirtual", {kVirtualPool, 1, request});

    std::memcpy(&at<uint8_t>(kDataMemory + kVerticesAt), kVertices, sizeof kVertices);
    std::memcpy(&at<uint8_t>(kDataMemory + kIndicesAt), kIndices, sizeof kIndices);
    std::memcpy(&at<uint8_t>(kDataMemory + kUniformAt), kUniformColour, sizeof kUniformColour);
    write_upload_texels();
    s.vertices_gpu = t.make_buffer(kVertexBuffer, kVerticesAt, sizeof kVertices);
    s.indices_gpu = t.make_buffer(kIndexBuffer, kIndicesAt, sizeof kIndices);
    s.uniform_gpu = t.make_buffer(kUniformBuffer, kUniformAt, sizeof kUniformColour);
    // The buffer starts at the cube's texels, so the other two uploads are reached by their
    // distance from kCubeTexelsAt.
    s.texels_gpu = t.make_buffer(kTexelBuffer, kCubeTexelsAt, kTexelBufferSize);
    s.storage_gpu = t.make_buffer(kStorageBuffer, kStorageAt, 0x100);

    // The textures that live for the whole run.
    t.make_2d(kTarget, kTexturePoolMemory, storage(0), kTargetSize, kFormatRgba8);
    t.make_2d(kScratchTarget, kTexturePoolMemory, storage(1), 16, kFormatRgba8);
    t.make_2d(kDepthSource, kTexturePoolMemory, storage(2), 16, kFormatD24s8);
    t.make_2d(kDepthCopy, kTexturePoolMemory, storage(3), 16, kFormatD32f);
    t.make_2d(kIntegerSource, kTexturePoolMemory, storage(4), 4, kFormatRgba8ui);
    // Same size and same four bytes per texel as the integer source, which is what lets tour_frame
    // copy one into the other across formats.
    t.make_2d(kFloatCopy, kTexturePoolMemory, storage(5), 4, kFormatRgba8);
    t.make_2d(kPoolTexture, kTexturePoolMemory, storage(6), 4, kFormatRgba8);
    // At offset 0 its 8 * 8 * 4 = 256 bytes of texels fall inside the mapped part, unlike the two
    // blank textures.
    t.make_2d(kVirtualTexture, kVirtualPool, 0, 8, kFormatRgba8);

    t.expect_one("nvnTexturePoolInitialize",
                 {kTexturePool, kDataPool, kTexturePoolAt, kTexturePoolEntries});
    t.expect_one("nvnSamplerPoolInitialize",
                 {kSamplerPool, kDataPool, kSamplerPoolAt, kSamplerEntries});
    // Nearest filtering, clamped to the edge on all three axes.
    std::memset(&at<uint8_t>(kBuilder), 0, 104);
    for (uint32_t i = 0; i < 3; ++i) at<uint32_t>(kBuilder + 16 + 4 * i) = kClampToEdge;
    at<float>(kBuilder + 32) = 1000.0f; // LOD clamp
    at<float>(kBuilder + 64) = 1.0f;    // anisotropy
    t.expect_one("nvnSamplerInitialize", {kSampler, kBuilder});
    t.call("nvnSamplerPoolRegisterSampler", {kSamplerPool, kSamplerId, kSampler});
    // These two textures are not made again, so one registration lasts the run. The slots for
    // textures rebuilt every frame are filled in tour_frame.
    t.register_texture(kTexturePool, kSlotFloatCopy, kFloatCopy);
    t.register_texture(kTexturePool, kSlotVirtual, kVirtualTexture);

    // Shader i gets its code at i * kCodeSize and its control section on page i, the same
    // arithmetic the stage entries below use. The code must be in place before the programs are
    // given its addresses.
    for (uint32_t i = 0; i < kShaderCount; ++i)
        nx::sample::write_sample_shader(kShaderMemory + kCodeSize * i, kControls + 0x1000 * i,
                                        kShaders[i]);
    // The number is the fragment shader's position in kShaders. For the uniform program it is 2,
    // giving code at shader_gpu + 2 * kCodeSize and control at kControls + 0x2000.
    const std::pair<uint64_t, uint32_t> programs[] = {{kPictureProgram, 1}, {kUniformProgram, 2}};
    for (const auto& [program, fragment] : programs) {
        t.expect_one("nvnProgramInitialize", {program, 0});
        const uint64_t stages = kArgs + 0x500;
        // A stage entry is 16 bytes: the code's GPU address, then the control section's CPU
        // address. The vertex shader's comes first, at index 0 for both programs.
        at<uint64_t>(stages) = s.shader_gpu;
        at<uint64_t>(stages + 8) = kControls;
        at<uint64_t>(stages + 16) = s.shader_gpu + kCodeSize * fragment;
        at<uint64_t>(stages + 24) = kControls + 0x1000 * fragment;
        t.expect_one("nvnProgramSetShaders", {program, 2, stages});
    }
    t.expect_one("nvnProgramInitialize", {kComputeProgram, 0});
    // The compute program has a single stage, built from shader 3.
    at<uint64_t>(kArgs + 0x500) = s.shader_gpu + kCodeSize * 3;
    at<uint64_t>(kArgs + 0x508) = kControls + 0x1000 * 3;
    t.expect_one("nvnProgramSetShaders", {kComputeProgram, 1, kArgs + 0x500});

    t.expect_one("nvnCommandBufferInitialize", {kCommandBuffer, 0});
    nx::print(stdout, "Renderer tour: set up, %zu cells, %llu failed calls\n",
              sizeof nx::tour::kCells / sizeof nx::tour::kCells[0],
              static_cast<unsigned long long>(s.failures));
    std::fflush(stdout);
    ctx->x[30] = saved_lr;
    // The number of failed calls rather than a flag, so 0 still means success.
    ctx->x[0] = s.failures;
}

// One frame: the re-initialisations and CPU writes, then one list.
void tour_frame(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    NvnCaller c(ctx, kNames, kNamesSize, nx::tour::kTourFrame);
    Tour t(c);
    TourState& s = state();
    // The count before this frame, so the first one is 0; that value drives the resize period, the
    // cube's slot and the uploads made only once.
    const uint64_t frame = s.frames++;

    // Textures made again every frame: the blank ones in the virtual pool's
    // unmapped part, the written ones, the cube map.
    t.make_2d(kBc1Blank, kVirtualPool, kBc1BlankAt, 8, kFormatBc1);
    t.make_2d(kAstcBlank, kVirtualPool, kAstcBlankAt, 8, kFormatAstc8x8);
    t.make_2d(kRgb8, kTexturePoolMemory, storage(8), 4, kFormatRgb8);
    t.make_2d(kRgb16, kTexturePoolMemory, storage(9), 4, kFormatRgb16);
    t.make_2d(kRgb32f, kTexturePoolMemory, storage(10), 4, kFormatRgb32f);
    t.make_2d(kAstcWritten, kTexturePoolMemory, storage(11), 8, kFormatAstc8x8);
    t.make_2d(kBc1Written, kTexturePoolMemory, storage(12), 8, kFormatBc1);
    // Eight texels a side and six faces take 1536 bytes of texels, far less than the block's 64
    // KiB.
    t.make_texture(kCube, kTexturePoolMemory, storage(7), kTargetCube, 8, 6, kFormatRgba8);
    // The resized target, made again at the other size in the other block,
    // as the game's rebuild makes its targets at a change of resolution: the
    // image of the size left behind is parked, then ages out.
    const nx::tour::TargetSize resized = nx::tour::resized_size(frame);
    // Frame 0 is a multiple as well, so the target exists before its first use. In the frames
    // between, the texture is left alone and only its size is worked out again, for the viewports
    // below.
    if (frame % nx::tour::kResizePeriod == 0) {
        // The blocks alternate: the first period uses block 0, the second block 1, the third block
        // 0 again. The new size is therefore never laid over the storage of the size just left.
        const uint64_t* block = kResizedBlocks[(frame / nx::tour::kResizePeriod) % 2];
        t.texture_builder(kTexturePoolMemory, block[0], kTarget2d, resized.width, resized.height, 1,
                          kFormatRgba8);
        // Asked before the texture is initialised, to check that this size stays within its block.
        // Outgrowing it counts as a failure but does not stop the frame.
        t.expect(t.call("nvnTextureBuilderGetStorageSize", {kBuilder}) <= block[1]);
        t.expect_one("nvnTextureInitialize", {kResized, kBuilder});
    }
    // Registered after the textures above were made again, so that each slot describes this
    // frame's texture.
    t.register_texture(kTexturePool, kSlotBc1Blank, kBc1Blank);
    t.register_texture(kTexturePool, kSlotAstcBlank, kAstcBlank);
    t.register_texture(kTexturePool, kSlotRgb8, kRgb8);
    t.register_texture(kTexturePool, kSlotRgb16, kRgb16);
    t.register_texture(kTexturePool, kSlotRgb32f, kRgb32f);
    t.register_texture(kTexturePool, kSlotAstcWritten, kAstcWritten);
    t.register_texture(kTexturePool, kSlotBc1Written, kBc1Written);
    // A fresh slot for the cube map: the copy made for the slot of 192 frames
    // ago is released, copies made since borrow their textures' images.
    t.register_texture(kTexturePool, kCubeSlots + uint32_t(frame % kCubeSlotCount), kCube);

    const uint8_t rgb8[3] = {255, 128, 0};
    // 0x8080 is 128 * 257 and 0xFFFF is 255 * 257, so the third channel is exactly 128/255 and
    // turns into the byte 128.
    const uint16_t rgb16[3] = {0xFFFF, 0x0000, 0x8080};
    const float rgb32f[3] = {0.0f, 1.0f, 64 / 255.0f};
    t.write_solid(kRgb8, rgb8);
    t.write_solid(kRgb16, rgb16);
    t.write_solid(kRgb32f, rgb32f);
    t.write_texels(kAstcWritten, 8, kRedAstcBlock, sizeof kRedAstcBlock);
    // An 8x8 BC1 texture is four 4x4 blocks of 8 bytes, hence 32 bytes.
    uint8_t bc1[32];
    for (uint32_t i = 0; i < 4; ++i) std::memcpy(bc1 + 8 * i, kRedBc1Block, 8);
    t.write_texels(kBc1Written, 8, bc1, sizeof bc1);

    // The second texture pool, finalised and made again with its one texture.
    t.call("nvnTexturePoolFinalize", {kSecondTexturePool});
    t.expect_one("nvnTexturePoolInitialize",
                 {kSecondTexturePool, kDataPool, kSecondTexturePoolAt, kSecondPoolEntries});
    // The pool was just made anew, so its one entry has to be registered again before the list
    // uses it.
    t.register_texture(kSecondTexturePool, kSecondPoolSlot, kPoolTexture);
    // The virtual pool's texture is written by the CPU again.
    t.call("nvnMemoryPoolFlushMappedRange", {kVirtualPool, 0, kMappedSize});

    // Each frame's list takes the command memory from its start again.
    t.call("nvnCommandBufferAddCommandMemory",
           {kCommandBuffer, kDataPool, kCommandMemoryAt, kCommandMemorySize});
    // Control memory is given as a CPU address, whereas command memory is given as a pool and an
    // offset.
    t.call("nvnCommandBufferAddControlMemory",
           {kCommandBuffer, kControlMemory, kControlMemorySize});
    t.call("nvnCommandBufferBeginRecording", {kCommandBuffer});
    t.call("nvnCommandBufferSetTexturePool", {kCommandBuffer, kTexturePool});
    t.call("nvnCommandBufferSetSamplerPool", {kCommandBuffer, kSamplerPool});
    // Neither texture is made again or written later, so one upload is enough. The sources lie
    // 0x800 and 0x900 bytes into the texel buffer.
    if (frame == 0) {
        t.upload(s.texels_gpu + (kIntegerTexelsAt - kCubeTexelsAt), kIntegerSource, 4, 1);
        t.upload(s.texels_gpu + (kPoolTexelsAt - kCubeTexelsAt), kPoolTexture, 4, 1);
    }
    // Uploaded every frame, since the cube map was made again above.
    t.upload(s.texels_gpu, kCube, 8, 6);

    // Depth: a clear of the 24-bit depth-stencil texture copied into the
    // 32-bit float one; colour: the integer texture copied into the float one.
    t.targets(kScratchTarget, kDepthSource);
    t.viewport(0, 0, 16);
    t.clear_colour({0.0f, 0.0f, 0.0f, 1.0f});
    // The depth value is a float and travels in S0, apart from the integer arguments, hence the
    // separate call.
    c.call_s0("nvnCommandBufferClearDepthStencil", 0.25f, {kCommandBuffer, 1, 0, 0xFF});
    t.copy(kDepthSource, kDepthCopy, 16);
    // Must follow the upload that frame 0 records, and precede the cell that samples kFloatCopy.
    t.copy(kIntegerSource, kFloatCopy, 4);
    // One compute dispatch: its support buffer is staged afresh.
    t.call("nvnCommandBufferBindProgram", {kCommandBuffer, kComputeProgram, kComputeStages});
    t.call("nvnCommandBufferBindUniformBuffer",
           {kCommandBuffer, kComputeStage, 0, s.uniform_gpu, sizeof kUniformColour});
    t.call("nvnCommandBufferBindStorageBuffer",
           {kCommandBuffer, kComputeStage, 0, s.storage_gpu, 0x100});
    t.call("nvnCommandBufferDispatchCompute", {kCommandBuffer, 1, 1, 1});

    // The cells.
    t.targets(kTarget, 0);
    // The depth pass left a 16x16 viewport and scissor, so the full size is set before the clear.
    t.viewport(0, 0, kTargetSize);
    t.clear_colour({0.0f, 0.0f, 0.0f, 1.0f});
    t.bind_picture_state();
    // The order is that of kCells 0 to 8, matched by position alone. A texture added here moves
    // the pool and uniform cells, which are taken by the fixed indices 9 and 10.
    const uint32_t texture_slots[] = {kSlotBc1Blank,   kSlotAstcBlank, kSlotRgb8,
                                      kSlotRgb16,      kSlotRgb32f,    kSlotAstcWritten,
                                      kSlotBc1Written, kSlotFloatCopy, kSlotVirtual};
    for (uint32_t i = 0; i < sizeof texture_slots / sizeof texture_slots[0]; ++i) {
        const nx::tour::Cell& cell = nx::tour::kCells[i];
        t.draw_texture_cell(cell.column, cell.row, t.handle(texture_slots[i]));
    }
    const nx::tour::Cell& pool_cell = nx::tour::kCells[9];
    t.call("nvnCommandBufferSetTexturePool", {kCommandBuffer, kSecondTexturePool});
    // kSecondPoolSlot is 1, the same number as kSlotBc1Blank, so both cells ask for the same
    // handle. Only the pool set just before makes this one show kPoolTexture.
    t.draw_texture_cell(pool_cell.column, pool_cell.row, t.handle(kSecondPoolSlot));
    t.call("nvnCommandBufferSetTexturePool", {kCommandBuffer, kTexturePool});
    const nx::tour::Cell& uniform_cell = nx::tour::kCells[10];
    // Only the program changes. The vertex streams and fixed-function states bound for the picture
    // program stay in force, and both programs use the same vertex shader.
    t.call("nvnCommandBufferBindProgram", {kCommandBuffer, kUniformProgram, 0x1F});
    t.call("nvnCommandBufferBindUniformBuffer",
           {kCommandBuffer, kFragmentStage, 0, s.uniform_gpu, sizeof kUniformColour});
    t.draw_cell(uniform_cell.column, uniform_cell.row);
    // The resized target in the clear, its left half in the uniform's colour.
    t.targets(kResized, 0);
    t.viewport(0, 0, resized.width, resized.height);
    float resized_clear[4];
    for (uint32_t i = 0; i < 4; ++i) resized_clear[i] = nx::tour::kResizedClear[i] / 255.0f;
    t.clear_colour(resized_clear);
    // Narrowed only after the clear, so the right half keeps the clear colour. The quad then fills
    // the left half with the uniform program and buffer still bound from the last cell.
    t.viewport(0, 0, resized.width / 2, resized.height);
    // Drawn directly because draw_cell would set a viewport of one cell's size.
    t.call("nvnCommandBufferDrawElements",
           {kCommandBuffer, kTriangles, kIndexUint16, 6, s.indices_gpu});
    const uint64_t list = t.call("nvnCommandBufferEndRecording", {kCommandBuffer});
    // Both 0 and all ones are taken as a recording that produced no list.
    t.expect(list != 0 && list != ~uint64_t{0});

    // The submit call takes an array of lists, here of one. It lies just past the upload region,
    // which ends at kArgs + 0x78.
    at<uint64_t>(kArgs + 0x80) = list;
    t.call("nvnQueueSubmitCommands", {kQueue, 1, kArgs + 0x80});
    ctx->x[30] = saved_lr;
    // Always 0, whatever failed; a frame's failures show only in the running total that
    // tour_failures() answers.
    ctx->x[0] = 0;
}

// Ties the two entry points to the same identifiers they pass to their NvnCaller, so the two uses
// have to agree.
const nx::fixture::GuestFunctions tour_functions{
    {nx::tour::kTourSetup, &tour_setup},
    {nx::tour::kTourFrame, &tour_frame},
};

} // namespace

namespace nx::tour {

// Counts a frame from its start, before its list is recorded or submitted. It reads guest memory,
// so the heap must be mapped.
uint64_t tour_frames() {
    return state().frames;
}
// The total since the last setup, with setup's own failures included.
uint64_t tour_failures() {
    return state().failures;
}

} // namespace nx::tour
