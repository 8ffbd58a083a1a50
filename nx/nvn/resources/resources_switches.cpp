#include "nx/nvn/resources/resources_switches.h"

#include "nx/core/env_switch.h"

namespace nx::nvn {

// switch NX_RESOLVE_CACHE [on]: 0...: replay lookups skip the replay cache.
bool resolve_cache_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_RESOLVE_CACHE");
    return on;
}

// switch VORELIN_VULKAN_POOL_PUBLISHER [1]: Texture-pool lookups: 0 the pools' own history, 1 the
// pool publisher, 2 both, compared (a difference ends the process).
int pool_publisher_mode() {
    static const int mode =
        static_cast<int>(nx::env::decimal("VORELIN_VULKAN_POOL_PUBLISHER", 1, 0, 2));
    return mode;
}

// switch NX_TEXTURE_RACE_OLD [off]: 1...: no object history is kept: replay sees the objects as
// they are now.
bool texture_race_old() {
    static const bool on = nx::env::on_when_leading_one("NX_TEXTURE_RACE_OLD");
    return on;
}

// switch NX_MARK_AT_SUBMIT [off]: Present: a replay runs at the mark current when it begins, not at
// its submission's mark.
bool mark_at_submit() {
    static const bool on = nx::env::present("NX_MARK_AT_SUBMIT");
    return on;
}

// switch NX_MARK_EMPTY_OLD [off]: Present: something empty at the replay mark resolves to nothing
// rather than to what is there now.
bool mark_empty_old() {
    static const bool on = nx::env::present("NX_MARK_EMPTY_OLD");
    return on;
}

// switch NX_JANITOR [on]: 0...: janitor jobs run inline in their poster instead of on the janitor
// thread.
bool janitor_switch() {
    static const bool on = nx::env::on_unless_leading_zero("NX_JANITOR");
    return on;
}

// switch VORELIN_PARALLEL95 [on]: 0...: a mapped-range flush no longer first checks, under the
// shared lock, whether the pool holds textures.
bool parallel_flush_check() {
    static const bool on = nx::env::on_unless_leading_zero("VORELIN_PARALLEL95");
    return on;
}

// switch NX_R11G11B10_RAW [off]: Present: packed-float targets blend with their stored alpha and
// sampled views keep their alpha selectors.
bool r11g11b10_raw() {
    static const bool on = nx::env::present("NX_R11G11B10_RAW");
    return on;
}

} // namespace nx::nvn
