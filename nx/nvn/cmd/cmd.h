// The recorded command, its op codes and the command list. Every recording
// entry turns a guest call into 128-byte records appended to the list its
// command buffer is recording; the replay walks ended lists without a lock,
// since nothing changes a list once a handle names it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {

enum class CmdOp : uint8_t {
    SetRenderTargets = 0,
    ClearColor = 1,
    ClearDepthStencil = 2,
    SetViewports = 3,
    SetScissors = 4,
    CallCommands = 5,
    SetDepthRanges = 6,
    BindProgram = 7,
    BindUniformBuffers = 8,
    BindStorageBuffers = 9,
    BindTextures = 10,
    BindVertexBuffers = 11,
    BindVertexAttribState = 12,
    BindVertexStreamState = 13,
    BindBlendState = 14,
    BindColorState = 15,
    BindChannelMaskState = 16,
    BindDepthStencilState = 17,
    BindPolygonState = 18,
    SetBlendColor = 19,
    UpdateUniformBuffer = 20,
    SetTexturePool = 21,
    SetSamplerPool = 22,
    DrawArrays = 23,
    DrawElements = 24,
    ReportCounter = 25,
    SetRasterizerDiscard = 26,
    SetRenderEnable = 27,
    CopyTextureToTexture = 28,
    BindImages = 29,
    DispatchCompute = 30,
    SetStencilRef = 31,
    SetStencilMask = 32,
    SetStencilValueMask = 33,
    SetPolygonOffsetClamp = 34,
    SetDepthBounds = 35,
    SetDepthClamp = 36,
    DeferredBinds = 37,
    BindMultisampleState = 38,
    CopyBufferToTexture = 39,
    ClearTexture = 40,
};
inline constexpr uint32_t kCmdOpCount = 41;

// One recorded command, little-endian, copied by value. Fields an op does not
// use are zero.
struct Cmd {
    uint8_t op;
    uint8_t reserved0[3];
    uint32_t n;
    uint32_t mask;
    uint32_t reserved1;
    uint64_t a0, a1, a2, a3, a4, a5, a6, a7, a8;
    float f[4];
    int32_t i[4];
    uint32_t payload_index;
    uint32_t reserved2;
};

static_assert(sizeof(Cmd) == 128);
static_assert(offsetof(Cmd, n) == 4);
static_assert(offsetof(Cmd, mask) == 8);
static_assert(offsetof(Cmd, a0) == 16);
static_assert(offsetof(Cmd, a8) == 80);
static_assert(offsetof(Cmd, f) == 88);
static_assert(offsetof(Cmd, i) == 104);
static_assert(offsetof(Cmd, payload_index) == 120);

// An 8-byte ASCII tag as the u64 whose bytes read its characters in order.
constexpr uint64_t cmd_tag(const char (&text)[9]) {
    uint64_t v = 0;
    for (int k = 7; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(text[k]);
    return v;
}

using CmdPayload = std::vector<uint8_t>;

struct CmdList {
    std::vector<Cmd> commands;
    std::vector<CmdPayload> payloads;
    uint64_t handle = 0;
    uint64_t mark = 0;
    uint32_t skinned_binds = 0;
    uint8_t has_calls_or_buffer_copies = 0;
    // The replay's scan cache.
    uint64_t scanned_count = ~uint64_t{0};
    uint32_t dispatch_count = 0;
    std::vector<uint64_t> called_handles;
};

using CmdListRef = std::shared_ptr<CmdList>;

} // namespace nx::nvn
