// Environment switches of layouts, the pipeline cache and pipeline creation.
// Each is read once, on first use.
#pragma once

#include <cstdint>

namespace nx::nvn {

// NX_DYNAMIC_UBO begins with "1": set-0 uniform buffers may take dynamic
// offsets.
bool dynamic_ubo_requested();

// NX_DRAW_SLOW is set (any value): no descriptor buffers at all.
bool draw_slow_set();

// NX_PIPELINE_CACHE is unset or does not begin with "0".
bool pipeline_cache_enabled();

// NX_INT_ATTRIBS does not begin with "0": integer vertex inputs are patched.
bool integer_vertex_inputs_enabled();

// NX_TRACE_PIPELINES is set (any value).
bool trace_pipelines();

// NX_NO_ALPHA_TO_COVERAGE is set (any value).
bool alpha_to_coverage_disabled();

// NX_R11G11B10_RAW (packed-float targets blend with their stored alpha) has
// its one reader with the draw-time texture switches.

} // namespace nx::nvn
