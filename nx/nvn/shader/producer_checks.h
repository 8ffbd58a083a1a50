// A draw's raster state and depth decisions, from the replay state or from
// the producer packets the recorder attached to its lists, and the checks
// that packet-derived values equal what the replay state gives (each switch's
// mode 2, fatal on a difference).
#pragma once

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

struct VertexInputBlock;

struct RasterState {
    DepthStencilDynamic record; // stencil values, polygon offset, slack
    float blend_constants[4];
    float viewport[4]; // x, y, width, height: the height is negative
    float depth_range[2];
    int32_t scissor[4];
    uint8_t viewport_default;
    uint8_t scissor_default;
    uint8_t depth_or_stencil_write;
};
static_assert(offsetof(RasterState, blend_constants) == 40);
static_assert(offsetof(RasterState, viewport) == 56);
static_assert(offsetof(RasterState, scissor) == 80);

// The replay's current raster values from raster packets. `valid` holds the
// kinds applied in its low half (1 viewport, 2 scissor, 4 depth range, 8
// blend constants, 0x20 the depth-or-stencil-write flag) and the dynamic
// values present in its high half (bits 0-5 stencil, 6-8 polygon offset, 9
// slack).
struct ProducerRasterState {
    uint64_t valid;
    uint32_t values[10]; // the stencil/depth record's words
    float blend_constants[4];
    float viewport[6]; // x, y, width, height, min depth, max depth
    uint8_t viewport_set;
    int32_t scissor[4];
    uint8_t scissor_set;
    float depth_range[2];
    uint8_t depth_or_stencil_write;
};

// Packets applied and refused, per kind, as the command-list replay counts
// them.
struct ProducerPacketCounts {
    uint64_t raster_applied, raster_rejected;
    uint64_t vertex_applied, vertex_rejected;
    uint64_t fixed_applied, fixed_rejected;
};

// Where the current producer raster state and packet counts come from; the
// command-list replay installs its own. Unset: no raster value is valid and
// nothing was counted.
struct ProducerStateSource {
    const ProducerRasterState* (*raster)() = nullptr;
    ProducerPacketCounts (*counts)() = nullptr;
};
void set_producer_state_source(const ProducerStateSource& source);
const ProducerRasterState& current_producer_raster_state();
ProducerPacketCounts current_producer_packet_counts();

// The depth/stencil record the replay state holds.
DepthStencilRecord replay_depth_stencil_record(const ReplayState& state);

void raster_state_from_replay(RasterState& out, const ReplayState& state, uint32_t pass_width,
                              uint32_t pass_height);
void raster_state_for_draw(RasterState& out, const ReplayState& state, uint32_t pass_width,
                           uint32_t pass_height, const ProducerRasterState& producer);
void raster_state_for_draw(RasterState& out, const ReplayState& state, uint32_t pass_width,
                           uint32_t pass_height);

// Mode 2 of the producer pipeline switch: the block in use must equal the
// one the key gives.
void verify_producer_pipeline_input(const PipelineStateKey& key, const VertexInputBlock& block);
// Mode 2 of the producer fixed-pipeline switch.
void verify_producer_fixed_pipeline(const PipelineStateKey& key, const FixedFunctionState& state);

struct DrawDepthDecisions {
    uint32_t depth_test, depth_write, stencil_test, slack;
};
// `replay_own`: the state is the replay state's own depth/stencil state,
// which the producer packets shadow.
void draw_depth_decisions(DrawDepthDecisions& out, const DepthStencilRecord& state, bool replay_own,
                          const ProducerFixedState& producer);
void draw_depth_decisions(DrawDepthDecisions& out, const DepthStencilRecord& state,
                          bool replay_own = true);

// VORELIN_VULKAN_DRAW_DEPTH, 1 when unset.
int draw_depth_mode();

struct ProducerCheckCounters {
    uint64_t raster_verified, pipeline_input_verified, fixed_pipeline_verified;
    uint64_t depth_decisions_compared;
};
ProducerCheckCounters& producer_check_counters();

} // namespace nx::nvn
