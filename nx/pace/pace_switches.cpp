#include "nx/pace/pace_switches.h"

#include "nx/core/env_switch.h"

namespace nx::pace {

// switch NX_RESOLUTION_TRACE [off]: beginning with 1: traces live resolution changes.
bool live_resolution_trace_enabled() {
    static const bool on = env::on_when_leading_one("NX_RESOLUTION_TRACE");
    return on;
}

} // namespace nx::pace
