#include "nx/pace/pace_switches.h"

#include "nx/core/env_switch.h"

namespace nx::pace {

// switch NX_RESOLUTION_TRACE [off]: "1": traces live resolution changes.
bool resolution_trace_enabled() {
    static const bool on = env::on_when_exactly_one("NX_RESOLUTION_TRACE");
    return on;
}

} // namespace nx::pace
