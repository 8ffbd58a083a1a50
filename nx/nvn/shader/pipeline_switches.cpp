#include "nx/nvn/shader/pipeline_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {
// switch NX_DYNAMIC_UBO [off]: 1...: set-0 uniform buffers take dynamic offsets (up to the device's
// limit).
bool dynamic_ubo_requested() {
    static const bool on = nx::env::on_when_leading_one("NX_DYNAMIC_UBO");
    return on;
}

bool draw_slow_set() {
    static const bool on = nx::env::present("NX_DRAW_SLOW");
    return on;
}

// switch NX_PIPELINE_CACHE [on]: 0...: the pipeline cache file is neither read nor written.
bool pipeline_cache_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_PIPELINE_CACHE");
    return on;
}

// switch NX_INT_ATTRIBS [on]: 0...: integer vertex inputs are not patched to their buffers'
// formats.
bool integer_vertex_inputs_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_INT_ATTRIBS");
    return on;
}

// switch NX_TRACE_PIPELINES [off]: Present: logs each pipeline creation.
bool trace_pipelines() {
    static const bool on = nx::env::present("NX_TRACE_PIPELINES");
    return on;
}

// switch NX_NO_ALPHA_TO_COVERAGE [off]: Present: pipelines never turn on alpha to coverage.
bool alpha_to_coverage_disabled() {
    static const bool on = nx::env::present("NX_NO_ALPHA_TO_COVERAGE");
    return on;
}

} // namespace nx::nvn
