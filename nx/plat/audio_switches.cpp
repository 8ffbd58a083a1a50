#include "nx/plat/audio_switches.h"

#include "nx/core/env_switch.h"

namespace nx::plat {

bool audio_mute_switch() {
    return env::present("NX_MUTE");
}

bool audio_trace_switch() {
    return env::present("VORELIN_TRACE_AUDIO");
}

} // namespace nx::plat
