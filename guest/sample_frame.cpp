// The sample's frame: the NVN entries resolved through the bootstrap loader
// and the device's proc lookup, then one command list recorded with the
// window texture as target, the full-window viewport and scissor, a clear,
// the frame's binds and state objects and a six-vertex draw, and ended; then
// submitted to a queue, fenced and finished, as the game ends a frame (the
// sample does not present: that comes with the window).
#include "guest/guest_functions.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using nx::GuestContext;

constexpr uint64_t kFrameEntry = 0x7000000E00;
constexpr uint64_t kBootstrapLoader = 0x7005454d90; // in the SDK module

// Scratch memory in the 4 MiB heap, clear of the other samples'.
constexpr uint64_t kHeap = 0x1000000000;
constexpr uint64_t kNames = kHeap + 0x280000;
constexpr uint64_t kCommandBuffer = kHeap + 0x281000; // the guest's command-buffer object
constexpr uint64_t kData = kHeap + 0x282000;
// The address the sample gives its window texture.
constexpr uint64_t kWindowTexture = kHeap + 0x290000;
constexpr uint64_t kVertices = kHeap + 0x2A0000, kUniforms = kHeap + 0x2B0000;
constexpr uint64_t kProgram = kHeap + 0x2C0000;
constexpr uint64_t kQueue = kHeap + 0x2D0000, kSync = kHeap + 0x2D1000;
constexpr uint64_t kHandleArray = kHeap + 0x2D2000;
// The program's shader code in a memory pool of its own, and the two control
// sections beside it.
constexpr uint64_t kPool = kHeap + 0x2D3000, kPoolBuilder = kHeap + 0x2D4000;
constexpr uint64_t kShaderMemory = kHeap + 0x2E0000;
constexpr uint64_t kShaderMemorySize = 0x1000;
constexpr uint64_t kControls = kHeap + 0x2E1000; // 0x1000 apart
constexpr uint64_t kStageRecords = kHeap + 0x2E3000;

template <typename T> T& at(uint64_t address) {
    return *reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

uint64_t return_address(uint64_t step) {
    return kFrameEntry + 0x10 + 4 * step;
}

// The guest-visible copy of a name, for the loaders.
uint64_t name_at(const char* name) {
    static uint64_t next = kNames;
    const uint64_t address = next;
    std::memcpy(&at<char>(address), name, std::strlen(name) + 1);
    next += (std::strlen(name) + 16) & ~size_t{15};
    return address;
}

struct Caller {
    GuestContext* ctx;
    uint64_t get_proc;
    uint64_t step = 0;

    uint64_t proc(const char* name) {
        ctx->x[0] = 0; // the device: the sample has none of its own
        ctx->x[1] = name_at(name);
        nx::fixture::call_indirect(ctx, get_proc, return_address(step++));
        return ctx->x[0];
    }
    // Calls the entry with X0 = the command buffer and integer arguments.
    uint64_t call(const char* name, std::initializer_list<uint64_t> x) {
        return call_on(kCommandBuffer, name, x);
    }
    // Calls the entry with X0 = the object and integer arguments.
    uint64_t call_on(uint64_t object, const char* name, std::initializer_list<uint64_t> x) {
        const uint64_t entry = proc(name);
        if (!entry) return ~uint64_t{0};
        ctx->x[0] = object;
        unsigned k = 1;
        for (uint64_t v : x) ctx->x[k++] = v;
        nx::fixture::call_indirect(ctx, entry, return_address(step++));
        return ctx->x[0];
    }
};

// The made-up code of one of the sample's shaders, as the asset script writes
// it (its SPIR-V is filed under this code's key), and its control section:
// 0x100 bytes, a marker naming the shader, the last 16 bytes constant data.
constexpr uint32_t kCodeSize = 0x100, kConstantData = 16;
void write_shader(uint64_t code, uint64_t control, const char* shader) {
    std::memset(&at<uint8_t>(code), 0, kCodeSize);
    const std::string marker = std::string("VORELIN SAMPLE SHADER ") + shader;
    std::memcpy(&at<char>(code), marker.data(), marker.size());
    for (uint32_t i = 0; i < kConstantData; ++i)
        at<uint8_t>(code + kCodeSize - kConstantData + i) = uint8_t(i);
    std::memset(&at<uint8_t>(control), 0, 2176);
    at<uint32_t>(control) = 0x98761234;
    at<uint32_t>(control + 0x6FC) = kConstantData;
    at<uint32_t>(control + 0x700) = kCodeSize - kConstantData;
    at<uint32_t>(control + 0x704) = kCodeSize;
}

// The frame's program: both shaders' code in a pool, the program made and
// given its two stages through the real entries. X0 of SetShaders.
uint64_t make_program(Caller& c) {
    write_shader(kShaderMemory, kControls, "picture.vert");
    write_shader(kShaderMemory + kCodeSize, kControls + 0x1000, "picture.frag");
    std::memset(&at<uint8_t>(kPoolBuilder), 0, 64);
    at<uint64_t>(kPoolBuilder + 16) = kShaderMemory;
    at<uint64_t>(kPoolBuilder + 24) = kShaderMemorySize;
    at<uint32_t>(kPoolBuilder + 32) = 0x9; // CPU uncached, GPU cached
    if (c.call_on(kPool, "nvnMemoryPoolInitialize", {kPoolBuilder}) != 1) return 0;
    const uint64_t gpu = c.call_on(kPool, "nvnMemoryPoolGetBufferAddress", {});
    if (c.call_on(kProgram, "nvnProgramInitialize", {0}) != 1) return 0;
    at<uint64_t>(kStageRecords) = gpu;
    at<uint64_t>(kStageRecords + 8) = kControls;
    at<uint64_t>(kStageRecords + 16) = gpu + kCodeSize;
    at<uint64_t>(kStageRecords + 24) = kControls + 0x1000;
    return c.call_on(kProgram, "nvnProgramSetShaders", {2, kStageRecords});
}

// X0 = 0 when the frame was recorded and ended.
void frame_entry(GuestContext* ctx) {
    const uint64_t saved_lr = ctx->x[30];
    uint64_t failures = 0;
    ctx->x[0] = name_at("nvnDeviceGetProcAddress");
    nx::fixture::call_indirect(ctx, kBootstrapLoader, return_address(0));
    Caller c{ctx, ctx->x[0], 1};
    if (!c.get_proc) {
        ctx->x[30] = saved_lr;
        ctx->x[0] = 1;
        return;
    }

    if (c.call("nvnCommandBufferInitialize", {0}) != 1) ++failures;
    c.call("nvnCommandBufferBeginRecording", {});

    at<uint64_t>(kData) = kWindowTexture;
    c.call("nvnCommandBufferSetRenderTargets", {1, kData, 0, 0, 0});
    c.call("nvnCommandBufferSetViewport", {0, 0, 1280, 720});
    c.call("nvnCommandBufferSetScissor", {0, 0, 1280, 720});
    const float clear[4] = {64 / 255.0f, 128 / 255.0f, 192 / 255.0f, 1.0f};
    std::memcpy(&at<float>(kData + 0x10), clear, sizeof clear);
    c.call("nvnCommandBufferClearColor", {0, kData + 0x10, 0xF});

    // The frame's program, buffers and state objects (driver layout, all
    // defaults but a blend enable on target 0 and the colour channels).
    const uint64_t shaders_set = make_program(c);
    if (shaders_set != 1) ++failures;
    std::printf("Sample program: shaders set %llu\n", static_cast<unsigned long long>(shaders_set));
    c.call("nvnCommandBufferBindProgram", {kProgram, 0x1F});
    c.call("nvnCommandBufferBindVertexBuffer", {0, kVertices, 6 * 16});
    c.call("nvnCommandBufferBindUniformBuffer", {0, 1, kUniforms, 256});
    at<uint32_t>(kData + 0x40) = (37u << 21); // attribute 0: format 37, stream 0
    at<uint32_t>(kData + 0x48) = 16;          // stream 0: stride 16
    at<uint32_t>(kData + 0x50) = 1u << 8;     // colour: blend on target 0
    at<uint32_t>(kData + 0x58) = 0xF;         // channel mask of target 0
    at<uint64_t>(kData + 0x60) = 0;           // blend, depth/stencil, polygon
    at<uint64_t>(kData + 0x68) = 0;
    at<uint64_t>(kData + 0x70) = 0;
    c.call("nvnCommandBufferBindVertexAttribState", {1, kData + 0x40});
    c.call("nvnCommandBufferBindVertexStreamState", {1, kData + 0x48});
    c.call("nvnCommandBufferBindColorState", {kData + 0x50});
    c.call("nvnCommandBufferBindChannelMaskState", {kData + 0x58});
    c.call("nvnCommandBufferBindBlendState", {kData + 0x60});
    c.call("nvnCommandBufferBindDepthStencilState", {kData + 0x68});
    c.call("nvnCommandBufferBindPolygonState", {kData + 0x70});
    c.call("nvnCommandBufferDrawArrays", {4, 0, 6}); // triangles
    const uint64_t list = c.call("nvnCommandBufferEndRecording", {});
    if (list == 0 || list == ~uint64_t{0}) ++failures;

    // The frame's end: the list to the queue, a fence behind it, and the
    // queue finished before the sync is waited for (it must be signalled).
    if (c.call_on(kQueue, "nvnQueueInitialize", {0}) != 1) ++failures;
    if (c.call_on(kSync, "nvnSyncInitialize", {0}) != 1) ++failures;
    at<uint64_t>(kHandleArray) = list;
    c.call_on(kQueue, "nvnQueueSubmitCommands", {1, kHandleArray});
    c.call_on(kQueue, "nvnQueueFenceSync", {kSync, 0, 0});
    c.call_on(kQueue, "nvnQueueFlush", {});
    c.call_on(kQueue, "nvnQueueFinish", {});
    const uint64_t wait = c.call_on(kSync, "nvnSyncWait", {~uint64_t{0}});
    if (wait != 0) ++failures;
    std::printf("Sample frame: list %llu submitted, queue finished, sync wait %llu\n",
                static_cast<unsigned long long>(list), static_cast<unsigned long long>(wait));
    std::fflush(stdout);

    ctx->x[30] = saved_lr;
    ctx->x[0] = failures;
}

const nx::fixture::GuestFunctions frame_functions{
    {kFrameEntry, &frame_entry},
};

} // namespace
