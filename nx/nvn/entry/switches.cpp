#include "nx/nvn/entry/switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool render_log_sync_requested() {
    static const bool requested = env::on_when_leading_one("NX_PERIODIC_RENDER_LOG_SYNC");
    return requested;
}

bool render_thread_boost_enabled() {
    static const bool enabled = env::on_unless_leading_zero("VORELIN_PARALLEL134");
    return enabled;
}

} // namespace nx::nvn
