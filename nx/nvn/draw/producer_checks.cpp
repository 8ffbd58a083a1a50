/*
 * Builds a draw's raster state and depth decisions from two sources, the replay state and the
 * producer packets, and checks one against the other. In raster_state_for_draw the packet wins for
 * the kinds it carries and the replay state fills the rest, while draw_depth_decisions takes one
 * source's answer as a whole. For both, switch value 0 means the replay state, and 2 adds a
 * comparison that ends in a fatal error on a difference. The two verify functions work in mode 2
 * alone. Comparisons that agree are counted in one shared struct and logged at intervals.
 */
#include "nx/nvn/draw/producer_checks.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"

#include <cstring>

namespace nx::nvn {

namespace {

// The low half of a raster packet's `valid` has one bit for each kind it carries. The high half
// has one bit for each of the ten 32-bit words of the record, hence the ten ones of
// kAllRecordWords.
constexpr uint64_t kViewportKind = 1, kScissorKind = 2, kDepthRangeKind = 4, kBlendKind = 8;
constexpr uint64_t kDepthStencilWriteKind = 0x20;
constexpr uint32_t kAllRecordWords = 0x3FF;

// Flips the viewport with a negative height and moves y to the opposite edge, so the same
// rectangle stays covered: {0, 0, 1280, 720} becomes {0, 720, 1280, -720}. A packet's viewport is
// copied as it is, so it must already have this form.
void replay_viewport(float out[4], const ReplayState& s) {
    const float x = static_cast<float>(s.viewport[0]);
    const float y = static_cast<float>(s.viewport[1]);
    const float w = static_cast<float>(s.viewport[2]);
    const float h = static_cast<float>(s.viewport[3]);
    out[0] = x;
    out[1] = y + h;
    out[2] = w;
    out[3] = -h;
}

// Each of the four values is clamped on its own, since Vulkan does not accept a negative scissor
// offset: {-8, 0, 64, 64} becomes {0, 0, 64, 64}.
void replay_scissor(int32_t out[4], const ReplayState& s) {
    for (int k = 0; k < 4; ++k) out[k] = s.scissor[k] < 0 ? 0 : s.scissor[k];
}

// Stands in for a viewport that is not set: the whole pass, flipped the way replay_viewport does
// it, with the full depth range.
void default_viewport(RasterState& out, uint32_t width, uint32_t height) {
    out.viewport[0] = 0.0f;
    out.viewport[1] = static_cast<float>(height);
    out.viewport[2] = static_cast<float>(width);
    out.viewport[3] = -static_cast<float>(height);
    out.depth_range[0] = 0.0f;
    out.depth_range[1] = 1.0f;
}

void default_scissor(RasterState& out, uint32_t width, uint32_t height) {
    out.scissor[0] = 0;
    out.scissor[1] = 0;
    out.scissor[2] = static_cast<int32_t>(width);
    out.scissor[3] = static_cast<int32_t>(height);
}

// The first memcmp covers the record and the blend constants, the 56 bytes before `viewport`. The
// rest goes field by field, which leaves out the padding after the three flag bytes. Floats are
// compared as bits, so 0.0 and -0.0 count as different.
bool raster_states_agree(const RasterState& a, const RasterState& b) {
    return std::memcmp(&a, &b, offsetof(RasterState, viewport)) == 0 &&
           std::memcmp(a.viewport, b.viewport, sizeof a.viewport) == 0 &&
           std::memcmp(a.depth_range, b.depth_range, sizeof a.depth_range) == 0 &&
           std::memcmp(a.scissor, b.scissor, sizeof a.scissor) == 0 &&
           a.depth_or_stencil_write == b.depth_or_stencil_write &&
           a.viewport_default == b.viewport_default && a.scissor_default == b.scissor_default;
}

} // namespace

ProducerCheckCounters& producer_check_counters() {
    static ProducerCheckCounters counters{};
    return counters;
}

// switch VORELIN_VULKAN_DRAW_DEPTH [1]: Draw depth decisions from the producer's fixed state: 0
// from the replay state, 1 from the producer, 2 both, compared.
int draw_depth_mode() {
    // Read once, at the first call. draw_depth_decisions tests for 0 and 2, so another value in
    // the range, such as 5 or -1, acts as 1.
    static const int mode =
        static_cast<int>(env::decimal("VORELIN_VULKAN_DRAW_DEPTH", 1, -1000000, 1000000));
    return mode;
}

// The replay state holds the record in two pieces, 32 bytes and then 8, which are joined here into
// one 40-byte record.
DepthStencilRecord replay_depth_stencil_record(const ReplayState& s) {
    DepthStencilRecord r;
    std::memcpy(&r, s.depth_stencil, 32);
    std::memcpy(reinterpret_cast<uint8_t*>(&r) + 32, &s.depth_stencil_extra, 8);
    return r;
}

void raster_state_from_replay(RasterState& out, const ReplayState& s, uint32_t width,
                              uint32_t height) {
    std::memset(&out, 0, sizeof out);
    const DepthStencilRecord ds = replay_depth_stencil_record(s);
    // Slack is asked for only when the depth test runs. draw_depth_decisions derives its slack by
    // the same condition, so the two have to change together.
    out.record = dynamic_depth_stencil_record(s.depth_stencil_values,
                                              ds.depth_test && needs_depth_compare_slack(ds));
    std::memcpy(out.blend_constants, s.blend_color, sizeof out.blend_constants);
    if (s.viewport_set) {
        replay_viewport(out.viewport, s);
        out.depth_range[0] = s.depth_near;
        out.depth_range[1] = s.depth_far;
    } else {
        default_viewport(out, width, height);
    }
    if (s.scissor_set)
        replay_scissor(out.scissor, s);
    else
        default_scissor(out, width, height);
    out.viewport_default = s.viewport_set ? 0 : 1;
    out.scissor_default = s.scissor_set ? 0 : 1;
    // A stencil test that runs counts as a write even when depth writes are off.
    out.depth_or_stencil_write = ds.depth_write || ds.stencil_test ? 1 : 0;
}

// Fills `out` from the packet kind by kind, then takes what the packet lacks from a state derived
// wholly from the replay. The width and height matter only for a viewport or scissor that is not
// set.
void raster_state_for_draw(RasterState& out, const ReplayState& s, uint32_t width, uint32_t height,
                           const ProducerRasterState& p) {
    const int mode = producer_raster_mode();
    if (mode == 0) {
        raster_state_from_replay(out, s, width, height);
        return;
    }
    // For example, a `valid` of 0x000003FF00000003 gives words 0x3FF, the complete record, and
    // kinds 3, viewport and scissor; depth range and blend constants then come from the replay
    // state.
    const uint64_t kinds = p.valid & 0xFFFFFFFFu;
    const uint32_t words = static_cast<uint32_t>(p.valid >> 32) & kAllRecordWords;
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out.record, p.values, sizeof out.record);
    // The packet also decides whether a viewport is set at all: one that carries the kind but says
    // unset leads to the default, even if the replay state has a viewport.
    const bool viewport_set = kinds & kViewportKind ? p.viewport_set != 0 : s.viewport_set;
    const bool scissor_set = kinds & kScissorKind ? p.scissor_set != 0 : s.scissor_set;
    if (viewport_set) {
        if (kinds & kViewportKind)
            std::memcpy(out.viewport, p.viewport, sizeof out.viewport);
        else
            replay_viewport(out.viewport, s);
        // The depth range is a kind of its own, so a packet viewport can be paired with the
        // replay's range and the other way round.
        if (kinds & kDepthRangeKind) {
            out.depth_range[0] = p.depth_range[0];
            out.depth_range[1] = p.depth_range[1];
        } else {
            out.depth_range[0] = s.depth_near;
            out.depth_range[1] = s.depth_far;
        }
    } else {
        default_viewport(out, width, height);
    }
    if (!scissor_set)
        default_scissor(out, width, height);
    else if (kinds & kScissorKind)
        std::memcpy(out.scissor, p.scissor, sizeof out.scissor);
    else
        replay_scissor(out.scissor, s);
    if (kinds & kBlendKind)
        std::memcpy(out.blend_constants, p.blend_constants, sizeof out.blend_constants);
    else
        std::memcpy(out.blend_constants, s.blend_color, sizeof out.blend_constants);
    // Needed in mode 1 as well as 2: the missing record words and possibly the write flag are
    // taken from it below.
    RasterState replay;
    raster_state_from_replay(replay, s, width, height);
    // Patches the record word by word. With words 0x3FD, bit 1 is clear, so only word 1 is
    // replaced by the replay's.
    if (words != kAllRecordWords) {
        uint32_t mine[10];
        uint32_t theirs[10];
        std::memcpy(mine, &out.record, sizeof mine);
        std::memcpy(theirs, &replay.record, sizeof theirs);
        for (int k = 0; k < 10; ++k)
            if (!(words & (1u << k))) mine[k] = theirs[k];
        std::memcpy(&out.record, mine, sizeof mine);
    }
    out.depth_or_stencil_write = kinds & kDepthStencilWriteKind ? (p.depth_or_stencil_write != 0)
                                                                : replay.depth_or_stencil_write;
    out.viewport_default = viewport_set ? 0 : 1;
    out.scissor_default = scissor_set ? 0 : 1;
    if (mode != 2) return;
    if (!raster_states_agree(out, replay))
        fatal_graphics_error("Producer Vulkan raster packet disagrees with compatibility state");
    const uint64_t n = ++producer_check_counters().raster_verified;
    if (first_or_every(n, 10000)) {
        const ProducerReplayCounters& c = producer_replay_counters();
        render_log("Producer Vulkan raster verified: %llu draws, %llu packet applications, %llu "
                   "unsupported",
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(c.raster_applied),
                   static_cast<unsigned long long>(c.raster_rejected));
    }
}

void raster_state_for_draw(RasterState& out, const ReplayState& s, uint32_t width,
                           uint32_t height) {
    raster_state_for_draw(out, s, width, height, producer_raster_state());
}

// Rebuilds the block from the key and compares the whole struct as bytes, so the two must match in
// every byte, not just in the entries a draw uses.
void verify_producer_pipeline_input(const PipelineStateKey& key, const VertexInputBlock& block) {
    if (producer_pipeline_mode() != 2) return;
    VertexInputBlock expected;
    vertex_input_from_key(expected, key);
    if (std::memcmp(&expected, &block, sizeof expected) != 0)
        fatal_graphics_error(
            "Producer Vulkan vertex/topology inputs disagree with compatibility key");
    const uint64_t n = ++producer_check_counters().pipeline_input_verified;
    if (first_or_every(n, 10000)) {
        const ProducerReplayCounters& c = producer_replay_counters();
        render_log("Producer Vulkan pipeline input verified: %llu requests, %llu packet "
                   "applications, %llu unsupported",
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(c.vertex_applied),
                   static_cast<unsigned long long>(c.vertex_rejected));
    }
}

// Same scheme as verify_producer_pipeline_input, for the fixed-function state that
// fill_fixed_function_state derives from the key.
void verify_producer_fixed_pipeline(const PipelineStateKey& key, const FixedFunctionState& state) {
    if (producer_fixed_pipeline_mode() != 2) return;
    FixedFunctionState expected;
    fill_fixed_function_state(expected, key);
    if (std::memcmp(&expected, &state, sizeof expected) != 0)
        fatal_graphics_error(
            "Producer Vulkan fixed pipeline input disagrees with compatibility key");
    const uint64_t n = ++producer_check_counters().fixed_pipeline_verified;
    if (first_or_every(n, 10000)) {
        const ProducerReplayCounters& c = producer_replay_counters();
        render_log("Producer Vulkan fixed pipeline verified: %llu requests, %llu packet "
                   "applications, %llu unsupported",
                   static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(c.fixed_applied),
                   static_cast<unsigned long long>(c.fixed_rejected));
    }
}

// Derives the decisions from `state` first, since they serve both as the fallback and as the
// reference in mode 2.
void draw_depth_decisions(DrawDepthDecisions& out, const DepthStencilRecord& state, bool replay_own,
                          const ProducerFixedState& producer) {
    DrawDepthDecisions derived;
    derived.depth_test = state.depth_test != 0;
    derived.depth_write = state.depth_write != 0;
    derived.stencil_test = state.stencil_test != 0;
    // The slack only ever applies to a depth test that runs.
    derived.slack = state.depth_test && needs_depth_compare_slack(state) ? 1 : 0;
    const int mode = draw_depth_mode();
    // The packet counts only if both switches are on, the state is the replay's own, and the
    // packet marks this part valid; otherwise it might describe a different depth state than the
    // one passed in.
    if (mode == 0 || producer_fixed_pipeline_mode() == 0 || !replay_own ||
        !(producer.valid_mask & 0x400)) {
        out = derived;
        return;
    }
    const DepthStencilBlock& p = producer.fixed.depth_stencil;
    // The packet keeps the slack its pipeline state would carry; a decision
    // holds it only for a depth test that runs, so that is what is compared.
    out = {p.depth_test, p.depth_write, p.stencil_test, p.depth_test && p.slack ? 1u : 0u};
    if (mode != 2) return;
    // Four uint32_t fields leave no padding, so this memcmp sees nothing but the decisions.
    if (std::memcmp(&out, &derived, sizeof out) != 0)
        fatal_graphics_error("Native draw depth decisions differ");
    const uint64_t n = ++producer_check_counters().depth_decisions_compared;
    if (first_or_every(n, 100000))
        render_log("Native draw depth decisions: %llu compared",
                   static_cast<unsigned long long>(n));
}

void draw_depth_decisions(DrawDepthDecisions& out, const DepthStencilRecord& state,
                          bool replay_own) {
    draw_depth_decisions(out, state, replay_own, producer_fixed_state());
}

} // namespace nx::nvn
