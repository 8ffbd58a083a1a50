#include "nx/plat/audio_switches.h"

#include "nx/core/env_switch.h"

namespace nx::plat {

// switch NX_MUTE [off]: Present: the mastering voice plays at volume 0.
bool audio_mute_switch() {
    return env::present("NX_MUTE");
}

// switch VORELIN_TRACE_AUDIO [off]: Present: queue depth, starvation and submit gaps of the voice
// are counted and printed as "XAudio2 t=..." lines, at most every 2 s and 120 in all.
bool audio_trace_switch() {
    return env::present("VORELIN_TRACE_AUDIO");
}

} // namespace nx::plat
