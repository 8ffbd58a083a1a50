// The environment switches every start sets to their default value unless the
// user already set them.
#pragma once

#include <array>

namespace nx {

struct DefaultSwitch {
    const char* name;
    const char* value;
};

// What a switch does is said beside its reader; these have no reader in this
// build but the table.
// switch DISABLE_VULKAN_OBS_CAPTURE [unset]: Not the program's own: start-up sets it so that an
// outside screen-capture Vulkan layer stays out of the process.
// switch NX_DEFERRED_SNAPSHOT [off]: Set at start-up for a submit-time snapshot of the deferred
// bind arrays, which this build does not take: nothing reads it (see NX_DEFERRED_BINDS).
//
// Applied in this order.
inline constexpr std::array<DefaultSwitch, 47> kDefaultSwitches = {{
    {"VORELIN_Q1_NATIVE_SEMAPHORES", "1"},
    {"VORELIN_FAST_NVN_DRIVER", "1"},
    {"VORELIN_NVN_ATTACHMENT_BARRIERS", "1"},
    {"VORELIN_GUEST_PRECISE_SLEEP", "1"},
    {"VORELIN_NVN_LIST_RESERVE", "1"},
    {"NX_PASS_PIPELINE_ATTACHMENTS", "1"},
    {"NX_SHADER_SCOPE_TWO_WAY", "1"},
    {"NX_WATCHED_GEOMETRY", "2"},
    {"NX_WATCHED_GEOMETRY_RECYCLE", "1"},
    {"NX_WRITTEN_PAGE_PREFILTER", "1"},
    {"NX_DEDUP_FLAT", "1"},
    {"NX_ASYNC_GPU", "2"},
    {"NX_REPLAY_THREAD", "1"},
    {"NX_DEFERRED_SNAPSHOT", "1"},
    {"NX_GPU_TIMELINE_SYNC", "1"},
    {"NX_CPU_ASYNC", "1"},
    {"NX_CPU_MORPH", "1"},
    {"NX_CPU_SKIN", "1"},
    {"NX_CPU_SKIN_FUSE_VALIDATION", "1"},
    {"NX_CPU_SKIN_NAN_TANGENTS", "1"},
    {"NX_CPU_SKIN_NAN_POSITIONS", "1"},
    {"NX_SHADOW_SNAPSHOT_CACHE", "1"},
    {"NX_CPU_LAZY_TAIL", "1"},
    {"NX_CPU_SIMD_WRITEBACK", "1"},
    {"NX_DESCRIPTOR_BUFFER", "1"},
    {"NX_COMPACT_DESCRIPTOR_VALUES", "1"},
    {"NX_UNIFORM_STATIC_EXTENT", "1"},
    {"VORELIN_SKIN_DEVICE_MIRROR", "1"},
    {"VORELIN_VULKAN_TEMPLATE_ADMISSION", "1"},
    {"VORELIN_ASYNC_CPU_SKIN", "0"},
    {"VORELIN_ZERO_INPLACE_MORPH", "1"},
    {"VORELIN_VULKAN_DESCRIPTOR_LAYOUTS", "1"},
    {"VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE", "0"},
    {"VORELIN_SKIN_REPEAT_JOINTS", "0"},
    {"VORELIN_VULKAN_PREPARED_IMAGE", "1"},
    {"VORELIN_INACTIVE_C3", "1"},
    {"VORELIN_MATERIAL_PLAN_LOOKUP", "1"},
    {"VORELIN_VULKAN_PIPELINE_STATE_BUCKETS", "1"},
    {"VORELIN_VULKAN_NATIVE_PIPELINE_MEMO", "1"},
    {"VORELIN_MORPH_FINITE_SCAN", "1"},
    {"VORELIN_NATIVE_VERTEX_RANGE", "1"},
    {"VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO", "1"},
    {"NX_DYNAMIC_UBO", "0"},
    {"VORELIN_VULKAN_IMAGE_MATERIALS", "0"},
    {"VORELIN_VULKAN_TEXTURE_BINDINGS", "0"},
    {"VORELIN_VULKAN_SUBMIT_RESOURCES", "0"},
    // Tells an outside screen-capture Vulkan layer to stay out of the process.
    {"DISABLE_VULKAN_OBS_CAPTURE", "1"},
}};

// True when the variable exists in the process environment or the C
// runtime's copy of it, whatever its value (an empty one included).
bool environment_switch_present(const char* name);

// Builds the settings store, then sets every default switch that is unset;
// NX_WATCHED_GEOMETRY of exactly "1" or "2" also turns on the write-watched
// guest heap unless NX_LINEAR_HEAP_WRITE_WATCH is set.
void apply_default_switches();

} // namespace nx
