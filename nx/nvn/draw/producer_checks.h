// A draw's raster state and depth decisions, from the replay state or from
// the producer packets the recorder attached to its lists, and the checks
// that packet-derived values equal what the replay state gives (each switch's
// mode 2, fatal on a difference).
#pragma once

#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/cmd/producer_state.h"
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
