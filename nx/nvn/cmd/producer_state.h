// The replay's side of the producer packets: the current Vulkan-ready raster,
// vertex-input and fixed-pipeline values the packets of replayed commands
// set, with masks saying which pieces are valid. The draw path reads them;
// a piece a missing or malformed packet invalidated is derived by the draw
// path itself. The state carries over from list to list and submission to
// submission, and lives for the process (the replay may still run while the
// process ends). Replay thread only.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/cmd/producer_packets.h"

#include <cstdint>

namespace nx::nvn {

// `valid`: the raster kinds applied in the low half, the dynamic values
// (field bits) in the high half.
struct ProducerRasterState {
    uint64_t valid;
    uint32_t values[10]; // stencil words, depth bias, compare slack
    float blend_constants[4];
    float viewport[6];
    uint8_t viewport_set;
    int32_t scissor[4];
    uint8_t scissor_set;
    float depth_range[2];
    uint8_t depth_or_stencil_write;
};

// Starts with nothing valid.
ProducerRasterState& producer_raster_state();
// The vertex-input and fixed-pipeline parts: producer_fixed_state(), which
// starts with every piece valid.

// Which packets the replay looks for on a command of the op: bit 0 raster,
// bit 1 vertex input, bit 2 fixed pipeline. Most commands have none, and
// the replay then calls nothing.
inline constexpr uint8_t kShadowsRaster = 1, kShadowsVertexInput = 2, kShadowsFixedPipeline = 4;
constexpr uint8_t producer_packet_kinds(uint8_t op) {
    switch (static_cast<CmdOp>(op)) {
    case CmdOp::SetViewports:
    case CmdOp::SetScissors:
    case CmdOp::SetDepthRanges:
    case CmdOp::SetBlendColor:
    case CmdOp::SetStencilRef:
    case CmdOp::SetStencilMask:
    case CmdOp::SetStencilValueMask:
    case CmdOp::SetPolygonOffsetClamp:
        return kShadowsRaster;
    case CmdOp::BindDepthStencilState:
        return kShadowsRaster | kShadowsFixedPipeline;
    case CmdOp::BindVertexAttribState:
    case CmdOp::BindVertexStreamState:
        return kShadowsVertexInput;
    case CmdOp::BindBlendState:
    case CmdOp::BindColorState:
    case CmdOp::BindChannelMaskState:
    case CmdOp::BindPolygonState:
    case CmdOp::SetDepthClamp:
    case CmdOp::BindMultisampleState:
        return kShadowsFixedPipeline;
    default:
        return 0;
    }
}

// Each applies the command's packet of its kind when the command is one that
// kind shadows: a packet that is present and well formed is applied and
// counted; otherwise the pieces it would have set become invalid and the
// rejection is counted. Other commands change nothing.
void apply_raster_packet(const Cmd& cmd, const CmdList& list);
void apply_vertex_input_packet(const Cmd& cmd, const CmdList& list);
void apply_fixed_pipeline_packet(const Cmd& cmd, const CmdList& list);

// The clear packet of op 1 or 2 (40 bytes, the clear request), or null.
const uint8_t* find_clear_packet(const Cmd& cmd, const CmdList& list);
// The 176-byte target record of op 0; false when it has none.
bool read_target_record(const Cmd& cmd, const CmdList& list, TargetRecord& out);

struct ProducerReplayCounters {
    uint64_t raster_applied, raster_rejected;
    uint64_t vertex_applied, vertex_rejected;
    uint64_t fixed_applied, fixed_rejected;
    uint64_t clears_used, clears_verified;
    uint64_t targets_compared;
    uint64_t indexed_verified, arrays_verified, dispatches_verified;
    uint64_t unknown_calls;
    uint64_t trace_lines;
};
// Plain counters: only the replaying thread writes them.
ProducerReplayCounters& producer_replay_counters();

// Back to the start values (tests).
void reset_producer_replay_state();

} // namespace nx::nvn
