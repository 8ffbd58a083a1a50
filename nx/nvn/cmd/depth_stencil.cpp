/*
 * Turns the guest's stencil, depth bias, depth bounds and depth clamp calls into recorded
 * commands, and at replay folds them into state that is sent to a Vulkan command buffer. The
 * recording entries read guest registers into a Cmd; apply_depth_stencil_command later stores its
 * values in a DepthStencilReplayState, dynamic_depth_stencil_record widens that state, and
 * set_dynamic_depth_stencil issues the Vulkan calls. Those calls sit in shared atomics that a
 * device hook fills, so until the hook has run they are null and nothing is sent. The environment
 * switches are read once, at first use, and keep that value for the life of the process.
 */
#include "nx/nvn/cmd/depth_stencil.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/cmd/state_binds.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <atomic>
#include <cstdlib>

namespace nx::nvn {

namespace {

// Stored with release by set_depth_stencil_device_calls and loaded with acquire at each use. Null
// means the device has not supplied the call.
std::atomic<PFN_vkCmdSetStencilReference> reference_call{nullptr};
std::atomic<PFN_vkCmdSetStencilCompareMask> compare_call{nullptr};
std::atomic<PFN_vkCmdSetStencilWriteMask> write_call{nullptr};
std::atomic<PFN_vkCmdSetDepthBias> bias_call{nullptr};
std::atomic<bool> bias_clamp_feature{false};
std::atomic<bool> bounds_reported{false};

// X1 holds the faces and X2 the value. Only the two low face bits and the low byte of the value
// are kept, so X1 = 3 with X2 = 0x1FF records mask 3 and n 0xFF.
void record_stencil_value(CPU& cpu, CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    c.n = static_cast<uint32_t>(cpu.x[2]) & 0xFF;
    c.mask = static_cast<uint32_t>(cpu.x[1]) & 3;
    record_command(cpu.x[0], c, nullptr, 0);
}

// Bit 0 writes pair[0], the front face, and bit 1 writes pair[1], the back. A face whose bit is
// clear keeps its earlier value: mask 2 with n 0x80 turns {0, 0} into {0, 0x80}.
void store_faces(uint8_t (&pair)[2], const Cmd& c) {
    const auto v = static_cast<uint8_t>(c.n);
    if (c.mask & 1) pair[0] = v;
    if (c.mask & 2) pair[1] = v;
}

// An unset variable gives the fallback, but text that does not start with a number gives 0 from
// strtof; for NX_EQUAL_SLACK that turns the slack off.
float decimal_float(const char* name, float fallback) {
    const auto v = nx::env::value(name);
    return v ? std::strtof(v->c_str(), nullptr) : fallback;
}

template <typename Call>
void per_face(VkCommandBuffer cb, Call call, uint32_t front, uint32_t back) {
    if (!call) return;
    // Equal faces go out as one call covering both, which leaves the same state as two separate
    // calls.
    if (front == back) {
        call(cb, VK_STENCIL_FACE_FRONT_AND_BACK, front);
    } else {
        call(cb, VK_STENCIL_FACE_FRONT_BIT, front);
        call(cb, VK_STENCIL_FACE_BACK_BIT, back);
    }
}

} // namespace

void CommandBufferSetStencilRef(CPU& cpu) {
    record_stencil_value(cpu, CmdOp::SetStencilRef);
}
void CommandBufferSetStencilMask(CPU& cpu) {
    record_stencil_value(cpu, CmdOp::SetStencilMask);
}
void CommandBufferSetStencilValueMask(CPU& cpu) {
    record_stencil_value(cpu, CmdOp::SetStencilValueMask);
}

void CommandBufferSetPolygonOffsetClamp(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::SetPolygonOffsetClamp);
    // S0, S1 and S2 are factor, units and clamp; the replay reads f[0] to f[2] in this same order.
    c.f[0] = s_register(cpu, 0);
    c.f[1] = s_register(cpu, 1);
    c.f[2] = s_register(cpu, 2);
    record_command(cpu.x[0], c, nullptr, 0);
}

void CommandBufferSetDepthBounds(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::SetDepthBounds);
    c.n = static_cast<uint32_t>(cpu.x[1]) & 1;
    c.f[0] = s_register(cpu, 0);
    c.f[1] = s_register(cpu, 1);
    record_command(cpu.x[0], c, nullptr, 0);
}

void CommandBufferSetDepthClamp(CPU& cpu) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::SetDepthClamp);
    c.n = static_cast<uint32_t>(cpu.x[1]) & 1;
    record_command(cpu.x[0], c, nullptr, 0);
}

// A false return leaves the state untouched, so the caller can tell that the op was not one of
// these. Each case overwrites only its own fields, and the rest carry over to later draws.
bool apply_depth_stencil_command(const Cmd& c, DepthStencilReplayState& s) {
    switch (static_cast<CmdOp>(c.op)) {
    case CmdOp::SetStencilRef:
        store_faces(s.stencil_reference, c);
        return true;
    case CmdOp::SetStencilMask:
        store_faces(s.stencil_write_mask, c);
        return true;
    case CmdOp::SetStencilValueMask:
        store_faces(s.stencil_compare_mask, c);
        return true;
    case CmdOp::SetPolygonOffsetClamp:
        s.polygon_offset_factor = c.f[0];
        s.polygon_offset_units = c.f[1];
        s.polygon_offset_clamp = c.f[2];
        return true;
    case CmdOp::SetDepthBounds:
        s.depth_bounds_enable = c.n != 0;
        s.depth_bounds_min = c.f[0];
        s.depth_bounds_max = c.f[1];
        // The exchange returns false to a single caller, so the line appears once per process
        // however many lists enable the test.
        if (c.n != 0 && !bounds_reported.exchange(true))
            render_log("nvn: depth bounds test enabled (%g..%g), not applied", c.f[0], c.f[1]);
        return true;
    case CmdOp::SetDepthClamp:
        s.depth_clamp_enable = c.n != 0;
        return true;
    default:
        return false;
    }
}

void set_depth_stencil_device_calls(const DepthStencilDeviceCalls& calls) {
    reference_call.store(calls.set_stencil_reference, std::memory_order_release);
    compare_call.store(calls.set_stencil_compare_mask, std::memory_order_release);
    write_call.store(calls.set_stencil_write_mask, std::memory_order_release);
    bias_call.store(calls.set_depth_bias, std::memory_order_release);
    bias_clamp_feature.store(calls.depth_bias_clamp, std::memory_order_release);
}

DepthStencilDeviceCalls depth_stencil_device_calls() {
    return {reference_call.load(std::memory_order_acquire),
            compare_call.load(std::memory_order_acquire),
            write_call.load(std::memory_order_acquire), bias_call.load(std::memory_order_acquire),
            bias_clamp_feature.load(std::memory_order_acquire)};
}

void set_dynamic_depth_stencil(VkCommandBuffer cb, const DepthStencilDynamic& d) {
    DepthStencilDynamic s = d;
    // The old way replaces the guest's stencil values on the local copy with reference 0 and masks
    // 0xFF for both faces. The three stencil calls are still made, and the depth bias below still
    // follows the guest.
    if (old_stencil()) {
        s.front_reference = s.back_reference = 0;
        s.front_compare_mask = s.back_compare_mask = 0xFF;
        s.front_write_mask = s.back_write_mask = 0xFF;
    }
    per_face(cb, reference_call.load(std::memory_order_acquire), s.front_reference,
             s.back_reference);
    per_face(cb, compare_call.load(std::memory_order_acquire), s.front_compare_mask,
             s.back_compare_mask);
    per_face(cb, write_call.load(std::memory_order_acquire), s.front_write_mask, s.back_write_mask);
    const PFN_vkCmdSetDepthBias bias = bias_call.load(std::memory_order_acquire);
    if (!bias) return;
    // The scale applies to the guest's units alone; the slack is subtracted afterwards, unscaled.
    // Units 3 at scale 2 with slack 4 give 6 - 4 = 2.
    const float units = s.units * depth_bias_units_scale();
    if (s.slack) {
        // Vulkan takes the constant factor, the clamp and the slope factor in that order. With
        // slack 4 and no guest bias this sends -4, 0 and -1. A clamp of 0 means no clamping, so
        // the guest's clamp does not limit the slack.
        const float slack = equal_slack();
        bias(cb, units - slack, 0.0f, s.factor - 0.25f * slack);
    } else {
        // Vulkan accepts a non-zero clamp only with the depthBiasClamp feature enabled; without it
        // the bias goes out unclamped.
        const float clamp = bias_clamp_feature.load(std::memory_order_acquire) ? s.clamp : 0.0f;
        bias(cb, units, clamp, s.factor);
    }
}

DepthStencilDynamic dynamic_depth_stencil_record(const DepthStencilReplayState& r, bool slack) {
    // The initialiser is positional and must follow the member order of DepthStencilDynamic. The
    // depth bounds and depth clamp flags are not part of that record.
    return {r.stencil_reference[0],    r.stencil_reference[1],
            r.stencil_compare_mask[0], r.stencil_compare_mask[1],
            r.stencil_write_mask[0],   r.stencil_write_mask[1],
            r.polygon_offset_factor,   r.polygon_offset_units,
            r.polygon_offset_clamp,    slack ? 1u : 0u};
}

bool needs_depth_compare_slack(const DepthStencilRecord& r) {
    // A state that writes depth never gets the slack, and neither does any state when the slack is
    // 0. Past this test, function 3 always qualifies and function 5 only under NX_GREATER_SLACK.
    if (r.depth_write || equal_slack() == 0.0f) return false;
    if (r.depth_func == 3) return true; // equal
    return r.depth_func == 5 && greater_slack();
}

// switch NX_EQUAL_SLACK [4]: The slack, in depth-bias units, given to EQUAL depth tests (and
// GREATER ones under NX_GREATER_SLACK).
float equal_slack() {
    static const float slack = decimal_float("NX_EQUAL_SLACK", 4.0f);
    return slack;
}

// switch NX_GREATER_SLACK [off]: 1...: GREATER depth tests get the same slack as EQUAL ones.
bool greater_slack() {
    static const bool on = nx::env::first_character("NX_GREATER_SLACK") == '1';
    return on;
}

// switch NX_OLD_STENCIL [off]: Present: stencil state is set the older way, without the per-face
// dynamic state table.
bool old_stencil() {
    static const bool on = nx::env::present("NX_OLD_STENCIL");
    return on;
}

// switch NX_DEPTH_BIAS_UNITS [1]: Factor applied to the guest's depth-bias units.
float depth_bias_units_scale() {
    static const float scale = decimal_float("NX_DEPTH_BIAS_UNITS", 1.0f);
    return scale;
}

namespace {
// The device hands its calls over once it exists.
const bool device_calls_hook_added =
    (add_device_fact_hooks({nullptr, nullptr, &set_depth_stencil_device_calls}), true);
// The strings repeat the names of the setter, its type and its members, and the compiler does not
// check them, so a rename has to be carried over here by hand. The atomics are
// constant-initialised and therefore ready when this runs during static initialisation.
const bool hooks_counted = [] {
    const char* const folder = "nx/nvn/cmd";
    const char* const setter = "set_depth_stencil_device_calls";
    const char* const type = "DepthStencilDeviceCalls";
    namespace c = nx::census;
    c::member(folder, setter, type, "set_stencil_reference", reference_call);
    c::member(folder, setter, type, "set_stencil_compare_mask", compare_call);
    c::member(folder, setter, type, "set_stencil_write_mask", write_call);
    return c::member(folder, setter, type, "set_depth_bias", bias_call);
}();
} // namespace

} // namespace nx::nvn
