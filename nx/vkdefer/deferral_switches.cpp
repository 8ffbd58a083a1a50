#include "nx/vkdefer/deferral_switches.h"

#include "nx/core/env_switch.h"
#include "nx/vkdefer/ring_settings.h"

namespace nx::vkdefer {
namespace {

RingSwitchText ring_switch_text() {
    RingSwitchText text;
    // switch VORELIN_PARALLEL163 [16384 bytes]: Bytes, in units of 64, that publications of
    // deferred Vulkan calls gather before one wakes the sleeping recorder thread (a decimal
    // number; negative never wakes it). 0 wakes it at every publication, makes it spin 50,000
    // times before it sleeps, and keeps drains from running the calls themselves.
    text.wake_threshold = env::value("VORELIN_PARALLEL163");
    // switch VORELIN_PARALLEL163S [256]: Readings of the ring an idle recorder thread makes
    // before it sleeps (a decimal number; 0 or less sleeps at once). Ignored while
    // VORELIN_PARALLEL163 is 0.
    text.spin_count = env::value("VORELIN_PARALLEL163S");
    // switch VORELIN_PARALLEL164 [on]: 0...: a drain of the deferred Vulkan calls always waits
    // for the recorder thread instead of running the calls itself while the recorder sleeps.
    text.caller_executes = env::value("VORELIN_PARALLEL164");
    return text;
}

} // namespace

// Read once when the ring is made (or first asked), so that the deferring
// thread and the recorder can never act on two readings.
const RingSettings& ring_settings() {
    static const RingSettings settings = ring_settings_from(ring_switch_text());
    return settings;
}

} // namespace nx::vkdefer
