#include "nx/nvn/shader/pipeline_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {
namespace {

int exact_mode(const char* name) {
    const auto value = nx::env::value(name);
    if (!value) return 0;
    if (*value == "1") return 1;
    if (*value == "2") return 2;
    return 0;
}

} // namespace

bool dynamic_ubo_requested() {
    static const bool on = nx::env::on_when_leading_one("NX_DYNAMIC_UBO");
    return on;
}

int selective_dynamic_ubo_mode() {
    static const int mode = exact_mode("VORELIN_VULKAN_SELECTIVE_DYNAMIC_UBO");
    return mode;
}

int extended_descriptor_layouts_mode() {
    static const int mode = exact_mode("VORELIN_VULKAN_DESCRIPTOR_LAYOUTS");
    return mode;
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

bool r11g11b10_raw() {
    static const bool on = nx::env::present("NX_R11G11B10_RAW");
    return on;
}

} // namespace nx::nvn
