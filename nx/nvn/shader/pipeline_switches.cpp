#include "nx/nvn/shader/pipeline_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {
bool dynamic_ubo_requested() {
    static const bool on = nx::env::on_when_leading_one("NX_DYNAMIC_UBO");
    return on;
}

bool draw_slow_set() {
    static const bool on = nx::env::present("NX_DRAW_SLOW");
    return on;
}

bool pipeline_cache_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_PIPELINE_CACHE");
    return on;
}

bool integer_vertex_inputs_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_INT_ATTRIBS");
    return on;
}

bool trace_pipelines() {
    static const bool on = nx::env::present("NX_TRACE_PIPELINES");
    return on;
}

bool alpha_to_coverage_disabled() {
    static const bool on = nx::env::present("NX_NO_ALPHA_TO_COVERAGE");
    return on;
}

} // namespace nx::nvn
