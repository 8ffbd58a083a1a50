#include "nx/nvn/resources/resources_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

bool resolve_cache_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_RESOLVE_CACHE");
    return on;
}

int pool_publisher_mode() {
    static const int mode =
        static_cast<int>(nx::env::decimal("VORELIN_VULKAN_POOL_PUBLISHER", 1, 0, 2));
    return mode;
}

bool texture_race_old() {
    static const bool on = nx::env::on_when_leading_one("NX_TEXTURE_RACE_OLD");
    return on;
}

bool mark_at_submit() {
    static const bool on = nx::env::present("NX_MARK_AT_SUBMIT");
    return on;
}

bool mark_empty_old() {
    static const bool on = nx::env::present("NX_MARK_EMPTY_OLD");
    return on;
}

bool janitor_switch() {
    static const bool on = nx::env::on_unless_leading_zero("NX_JANITOR");
    return on;
}

bool parallel_flush_check() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL95");
    return on;
}

bool r11g11b10_raw() {
    static const bool on = nx::env::present("NX_R11G11B10_RAW");
    return on;
}

} // namespace nx::nvn
