/*
 * Puts role 1's main target on the real renderer and lets a test draw into it and check the
 * result. install_target_road builds the device, pools, program and queue, then registers
 * callbacks through which the fixture sizes a block and makes role 1's texture in it, so it has to
 * run before reset_renderer. NVN calls go through EntryCall, which loads integer registers and
 * counts failures in the shared Road. draw_role1_target records and submits a list using the one
 * static Objects block, read_role1_target copies the image back, and half_split_problem and
 * write_ppm work on that copy alone.
 */
#include "live_resolution_target.h"

#include "guest/guest_driver.h"
#include "live_resolution_fixture.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/shader/program.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

namespace nx::test {
namespace {

using nx::fixture::kFormatRgba8;

// The renderer's own objects beside the game's, in memory the guest can
// address (the process is identity-mapped): its pools, command buffer,
// program and queue, the vertices and the command memory.
constexpr uint64_t kObjectBytes = 0x100;
// Zeroed once by objects() and never freed, so the addresses handed to NVN entries stay valid
// until the process ends. The builder and argument areas are scratch shared by the helpers below:
// each use overwrites the one before.
struct alignas(4096) Objects {
    uint8_t heap_pool[kObjectBytes];
    uint8_t data_pool[kObjectBytes];
    uint8_t command_buffer[kObjectBytes];
    uint8_t program[kObjectBytes];
    uint8_t queue[kObjectBytes];
    alignas(8) uint8_t builder[104];
    alignas(16) uint8_t arguments[0x200];
    alignas(4096) uint8_t data[0x10000]; // vertices at 0, command memory after
    alignas(4096) uint8_t control[0x4000];
};
// The vertex data must stay below 0x1000, where command memory starts. Four 32-byte vertices and
// six 16-bit indices take 128 + 12 = 140 bytes, and 0xF000 bytes remain for commands.
constexpr uint64_t kVerticesAt = 0, kCommandMemoryAt = 0x1000;
constexpr uint64_t kCommandMemorySize = sizeof(Objects::data) - kCommandMemoryAt;
// The render heap's first 512 MiB: room for the targets of every height
// beside those of another.
constexpr uint64_t kHeapPoolBytes = 0x20000000;
constexpr uint32_t kPoolFlags = 0x9; // CPU uncached, GPU cached
constexpr uint32_t kTarget2d = 1, kTriangles = 4, kIndexUint16 = 1;
constexpr uint32_t kRgba32f = 46;

Objects& objects() {
    static Objects* const o = new Objects{};
    return *o;
}
// Takes the object itself, not a pointer to it: given a pointer, it would return the address of
// the pointer variable. Hence at(*pool) and at(*b) where only a pointer is at hand.
template <typename T> uint64_t at(const T& object) {
    return reinterpret_cast<uint64_t>(&object);
}

// Filled by install_target_road and read by the callbacks afterwards. The failures count only
// grows, so a caller interested in its own calls compares it with an earlier value.
struct Road {
    uint64_t heap_base = 0;
    uint64_t data_gpu = 0;
    uint64_t alignment = 0;
    uint32_t failures = 0;
    nvn::ProgramShaders shaders;
};
Road& road() {
    static Road r;
    return r;
}

// An entry called as the graphics bridge calls it: guest code the host
// entry calls (the driver's builder getters) runs on this context.
class EntryCall {
public:
    // Remembers the context that was bridged before, so calls can nest as long as the inner object
    // dies first.
    EntryCall() {
        nvn::GraphicsThreadState& state = nvn::graphics_thread_state();
        outer_ = state.bridged_context;
        state.bridged_context = &ctx_;
    }
    // ctx_ dies with this object, so leaving it in the thread state would leave a dangling pointer
    // there.
    ~EntryCall() { nvn::graphics_thread_state().bridged_context = outer_; }
    EntryCall(const EntryCall&) = delete;
    EntryCall& operator=(const EntryCall&) = delete;

    // Arguments land in x0, x1 and so on in list order, and the answer is x0. Floating-point
    // registers are not filled, so float values have to be passed through memory. A missing entry
    // answers all ones, which callers can tell from both 1 and a usable handle.
    uint64_t operator()(const char* name, std::initializer_list<uint64_t> x) {
        const nvn::HostEntryFunction f = nvn::registered_host_function(name);
        if (!f) {
            std::fprintf(stderr, "target road: no entry %s\n", name);
            ++road().failures;
            return ~uint64_t{0};
        }
        // The context is copied first and the arguments written over it; the other way round the
        // copy could wipe them.
        nvn::guest_context_to_cpu(&ctx_, cpu_);
        uint32_t k = 0;
        for (uint64_t v : x) cpu_.x[k++] = v;
        f(cpu_);
        return cpu_.x[0];
    }
    // For entries that answer 1 on success. A missing entry is counted twice, once by the call and
    // once here, which does no harm because the count is only tested for change or for zero.
    void expect_one(const char* name, std::initializer_list<uint64_t> x) {
        if ((*this)(name, x) == 1) return;
        std::fprintf(stderr, "target road: %s did not answer 1\n", name);
        ++road().failures;
    }

private:
    alignas(16) GuestContext ctx_{};
    CPU cpu_{};
    GuestContext* outer_ = nullptr;
};

// The stand-in driver's texture builder of a 2D RGBA8 target.
uint64_t texture_builder(uint64_t pool, uint64_t offset, uint32_t width, uint32_t height) {
    // One builder serves every texture and pool, so the returned address describes this texture
    // only until the next use. Clearing it first keeps fields of an earlier pool or texture from
    // leaking in.
    uint8_t* b = objects().builder;
    std::memset(b, 0, sizeof objects().builder);
    auto put32 = [b](uint32_t offset, uint32_t v) { std::memcpy(b + offset, &v, 4); };
    std::memcpy(b + 16, &pool, 8);
    std::memcpy(b + 24, &offset, 8);
    put32(36, kTarget2d);
    put32(40, width);
    put32(44, height);
    put32(48, 1); // depth
    put32(52, 1); // levels
    put32(56, kFormatRgba8);
    put32(60, 1);                                              // samples
    for (uint32_t i = 0; i < 4; ++i) put32(64 + 4 * i, 2 + i); // RGBA
    return at(*b);
}

// What the game's size function answers for a main target: its texture's
// storage as the driver lays it out.
uint64_t block_size(uint32_t width, uint32_t height) {
    EntryCall call;
    // Pool and offset are 0 because only the storage size is asked for and nothing is placed yet.
    return call("nvnTextureBuilderGetStorageSize", {texture_builder(0, 0, width, height)});
}

// The game makes role 1's texture in its fresh block, aligned as the
// driver asks (the block holds the alignment's slack).
void place_target(uint32_t role, uint64_t texture, uint64_t block, uint32_t width,
                  uint32_t height) {
    if (role != 1) return;
    const Road& r = road();
    // Rounds up to the next multiple, which works only for a power of two; install_target_road
    // checks that. With an alignment of 0x200, block 0x12345 becomes 0x12544 and then 0x12400. The
    // heap pool starts at heap_base, so subtracting it gives the offset within the pool.
    const uint64_t aligned = (block + r.alignment - 1) & ~(r.alignment - 1);
    EntryCall call;
    call.expect_one(
        "nvnTextureInitialize",
        {texture, texture_builder(at(objects().heap_pool), aligned - r.heap_base, width, height)});
}

// Looks shaders up by the guest program's address. Only the fixture's own program is known here;
// another address gets null.
const nvn::ProgramShaders* program_shaders(uint64_t address) {
    return address == at(objects().program) ? &road().shaders : nullptr;
}

struct Vertex {
    float position[4];
    float colour[4];
};

// Texel bytes of 0 and 255 become exactly 0.0 and 1.0, so the colours used here come back from an
// RGBA8 target unchanged and can be compared byte for byte.
void colour_of(const uint8_t texel[4], float out[4]) {
    for (int k = 0; k < 4; ++k) out[k] = texel[k] / 255.0f;
}

// The left half of clip space in the drawn colour, two triangles.
void write_vertices() {
    // Clip-space x = 0 falls on the middle column boundary. At width 1280 that is 640: the centre
    // of column 639 is covered and that of column 640 is not, the same split half_split_problem
    // expects.
    const float corners[4][2] = {{-1, -1}, {0, -1}, {-1, 1}, {0, 1}};
    auto* v = reinterpret_cast<Vertex*>(objects().data + kVerticesAt);
    for (int k = 0; k < 4; ++k) {
        v[k] = Vertex{{corners[k][0], corners[k][1], 0, 1}, {}};
        colour_of(kDrawnTexel, v[k].colour);
    }
    // Both triangles share the edge between corners 1 and 2 and wind the same way.
    const uint16_t indices[6] = {0, 1, 2, 2, 1, 3};
    std::memcpy(objects().data + kVerticesAt + sizeof(Vertex) * 4, indices, sizeof indices);
}

} // namespace

bool install_target_road() {
    Road& r = road();
    if (!images::make_context()) {
        std::fprintf(stderr, "target road: no Vulkan device\n");
        return false;
    }
    nvn::ShaderRecord* vertex = nvn::test::fixture_shader(
        "pipeline_inputs_vert", nvn::ShaderStage::vertex, "6363636363636361");
    nvn::ShaderRecord* fragment = nvn::test::fixture_shader(
        "pipeline_color_frag", nvn::ShaderStage::fragment, "6363636363636362");
    if (!vertex || !fragment) {
        std::fprintf(stderr, "target road: the shader fixtures are missing\n");
        return false;
    }
    r.shaders = {vertex, fragment};
    nvn::set_program_shaders_source(&program_shaders);

    // The heap's pages the pool covers are the game's memory: committed.
    r.heap_base = *reinterpret_cast<const uint64_t*>(render_heap());
    if (!VirtualAlloc(reinterpret_cast<void*>(r.heap_base), kHeapPoolBytes, MEM_COMMIT,
                      PAGE_READWRITE)) {
        std::fprintf(stderr, "target road: the render heap cannot be committed\n");
        return false;
    }
    Objects& o = objects();
    write_vertices();
    EntryCall call;
    // Writes memory, size and flags into the shared builder, initialises the pool and returns its
    // GPU address. That address is kept only for the data pool, whose vertices and indices are
    // bound by address; the heap pool is used through texture offsets.
    auto make_pool = [&](const uint8_t* pool, uint64_t memory, uint64_t size) {
        uint8_t* b = o.builder;
        std::memset(b, 0, sizeof o.builder);
        std::memcpy(b + 16, &memory, 8);
        std::memcpy(b + 24, &size, 8);
        std::memcpy(b + 32, &kPoolFlags, 4);
        call.expect_one("nvnMemoryPoolInitialize", {at(*pool), at(*b)});
        return call("nvnMemoryPoolGetBufferAddress", {at(*pool)});
    };
    make_pool(o.heap_pool, r.heap_base, kHeapPoolBytes);
    r.data_gpu = make_pool(o.data_pool, at(o.data), sizeof o.data);
    // Measured at one size and then used for the blocks of every height.
    r.alignment = call("nvnTextureBuilderGetStorageAlignment", {texture_builder(0, 0, 1280, 720)});
    // Zero needs its own test, since it would pass the bit test. The all-ones answer of a missing
    // entry fails the bit test and is refused too.
    if (r.alignment == 0 || (r.alignment & (r.alignment - 1)) != 0) {
        std::fprintf(stderr, "target road: storage alignment %llu\n",
                     static_cast<unsigned long long>(r.alignment));
        return false;
    }
    call.expect_one("nvnProgramInitialize", {at(o.program), 0});
    call.expect_one("nvnCommandBufferInitialize", {at(o.command_buffer), 0});
    call.expect_one("nvnQueueInitialize", {at(o.queue), 0});

    TargetRoad target;
    target.block_size = &block_size;
    target.block_alignment = r.alignment;
    target.place_target = &place_target;
    // Registered last, because the callbacks rely on the pool, heap base and alignment set above.
    set_target_road(target);
    // A failed expect_one above does not stop the setup; it shows up here.
    return r.failures == 0;
}

uint64_t role1_texture() {
    return target_texture(1);
}
uint64_t render_heap_pool() {
    return at(objects().heap_pool);
}

bool draw_role1_target() {
    Road& r = road();
    // Snapshot, so that failures counted before this draw do not make it fail.
    const uint32_t failures = r.failures;
    Objects& o = objects();
    const uint64_t cb = at(o.command_buffer);
    const uint64_t args = at(o.arguments);
    auto arg64 = [&](uint64_t offset, uint64_t v) { std::memcpy(o.arguments + offset, &v, 8); };
    auto arg32 = [&](uint64_t offset, uint32_t v) { std::memcpy(o.arguments + offset, &v, 4); };
    const int32_t w = static_cast<int32_t>(renderer_width());
    const int32_t h = static_cast<int32_t>(renderer_height());
    EntryCall call;
    // Each draw hands over the same command and control memory again. That works because the
    // previous draw waited in nvnQueueFinish, so the GPU no longer reads the old list.
    call("nvnCommandBufferAddCommandMemory",
         {cb, at(o.data_pool), kCommandMemoryAt, kCommandMemorySize});
    call("nvnCommandBufferAddControlMemory", {cb, at(o.control), sizeof o.control});
    call("nvnCommandBufferBeginRecording", {cb});
    // The argument area is split by offset so that no structure overwrites another within one
    // list: the target at 0, clear colour at 0x10, attributes at 0x40, stream at 0x50, fixed state
    // from 0x60 and the list handle at 0x100.
    arg64(0, role1_texture());
    call("nvnCommandBufferSetRenderTargets", {cb, 1, args, 0, 0, 0});
    call("nvnCommandBufferSetViewport",
         {cb, 0, 0, static_cast<uint64_t>(w), static_cast<uint64_t>(h)});
    call("nvnCommandBufferSetScissor",
         {cb, 0, 0, static_cast<uint64_t>(w), static_cast<uint64_t>(h)});
    float clear[4];
    colour_of(kClearTexel, clear);
    std::memcpy(o.arguments + 0x10, clear, sizeof clear);
    call("nvnCommandBufferClearColor", {cb, 0, args + 0x10, 0xF});

    call("nvnCommandBufferBindProgram", {cb, at(o.program), 0x1F});
    // Position and colour, both RGBA32F, from stream 0 (stride 32).
    arg32(0x40, kRgba32f << 21);
    // The second attribute starts 16 bytes into the vertex, where Vertex::colour lies. Changing
    // Vertex means changing this offset; the stride below follows sizeof.
    arg32(0x44, kRgba32f << 21 | 16u << 7);
    arg32(0x50, sizeof(Vertex));
    arg32(0x54, 0);
    call("nvnCommandBufferBindVertexAttribState", {cb, 2, args + 0x40});
    call("nvnCommandBufferBindVertexStreamState", {cb, 1, args + 0x50});
    call("nvnCommandBufferBindVertexBuffer", {cb, 0, r.data_gpu + kVerticesAt, sizeof(Vertex) * 4});
    // No blending, every channel written, no depth or stencil test, no
    // culling, filled polygons.
    arg64(0x60, 0);
    arg64(0x68, 0xF);
    arg64(0x70, 0);
    arg64(0x78, 0);
    arg64(0x80, 2u << 3);
    call("nvnCommandBufferBindColorState", {cb, args + 0x60});
    call("nvnCommandBufferBindChannelMaskState", {cb, args + 0x68});
    call("nvnCommandBufferBindBlendState", {cb, args + 0x70});
    call("nvnCommandBufferBindDepthStencilState", {cb, args + 0x78});
    call("nvnCommandBufferBindPolygonState", {cb, args + 0x80});
    call("nvnCommandBufferDrawElements",
         {cb, kTriangles, kIndexUint16, 6, r.data_gpu + kVerticesAt + sizeof(Vertex) * 4});
    const uint64_t list = call("nvnCommandBufferEndRecording", {cb});
    // Zero is no list, and all ones is what EntryCall answers for a missing entry. Nothing is
    // submitted in either case.
    if (list == 0 || list == ~uint64_t{0}) {
        std::fprintf(stderr, "target road: the list was not recorded\n");
        ++r.failures;
        return false;
    }
    arg64(0x100, list);
    call("nvnQueueSubmitCommands", {at(o.queue), 1, args + 0x100});
    call("nvnQueueFinish", {at(o.queue)});
    return r.failures == failures;
}

TargetPicture read_role1_target() {
    TargetPicture picture;
    // Held from the lookup to the end of the read-back. The shared pointer also keeps the image
    // alive meanwhile.
    nvn::VulkanLock lock;
    const std::shared_ptr<nvn::GpuImage> image = nvn::texture_image_uncached(role1_texture());
    // An undefined layout means there are no contents to read, so the picture stays empty with a
    // width of 0.
    if (!image || !image->image || image->layout == VK_IMAGE_LAYOUT_UNDEFINED) return picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.rgba = images::read_back(*image, 0, 4);
    return picture;
}

std::string half_split_problem(const TargetPicture& p) {
    // Checked before any texel is read, so the index below stays inside the buffer. Widening to
    // size_t first keeps the product from wrapping at 32 bits.
    if (p.width == 0 || p.rgba.size() != size_t{p.width} * p.height * 4)
        return "no picture of " + std::to_string(p.width) + "x" + std::to_string(p.height);
    for (uint32_t y = 0; y < p.height; ++y)
        for (uint32_t x = 0; x < p.width; ++x) {
            const uint8_t* t = &p.rgba[(size_t{y} * p.width + x) * 4];
            // At width 1280, columns 0 to 639 must hold the drawn texel and 640 to 1279 the clear.
            // Rows are scanned from the top, so the first mismatch reported is the topmost one.
            const uint8_t* want = x < p.width / 2 ? kDrawnTexel : kClearTexel;
            if (std::memcmp(t, want, 4) == 0) continue;
            char text[96];
            std::snprintf(text, sizeof text, "(%u, %u) is (%u, %u, %u, %u), not (%u, %u, %u, %u)",
                          x, y, t[0], t[1], t[2], t[3], want[0], want[1], want[2], want[3]);
            return text;
        }
    return {};
}

bool write_ppm(const TargetPicture& p, const std::string& path) {
    if (p.rgba.size() != size_t{p.width} * p.height * 4 || p.width == 0) return false;
    // Written beside the name and moved over it: a failed write leaves no
    // half picture.
    const std::string part = path + ".part";
    FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return false;
    bool ok = std::fprintf(f, "P6\n%u %u\n255\n", p.width, p.height) > 0;
    // PPM has no alpha, so three of each texel's four bytes are copied and a row is width * 3
    // bytes.
    std::vector<uint8_t> row(size_t{p.width} * 3);
    for (uint32_t y = 0; ok && y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x)
            std::memcpy(&row[size_t{x} * 3], &p.rgba[(size_t{y} * p.width + x) * 4], 3);
        ok = std::fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    // fclose stands first so that it runs even after a failed write. It also flushes, so a full
    // disk may only show here, and the file must be closed before it is moved.
    ok = std::fclose(f) == 0 && ok;
    if (ok)
        ok = MoveFileExA(part.c_str(), path.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok) std::remove(part.c_str());
    return ok;
}

} // namespace nx::test
