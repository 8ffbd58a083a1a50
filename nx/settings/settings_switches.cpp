#include "nx/settings/settings_switches.h"

#include "nx/core/env_switch.h"

namespace nx::settings {

std::optional<std::string> read_environment(const char* name) {
    return env::value(name);
}

// switch NX_NO_FRAME_LIMIT [off]: Present: no frame cap (target rate 0, unlimited) until a settings
// change alters or forces the frame rate; wins over VORELIN_REFRESH_RATE.
const std::optional<std::string>& no_frame_limit_switch() {
    static const std::optional<std::string> value = env::value("NX_NO_FRAME_LIMIT");
    return value;
}

// switch VORELIN_REFRESH_RATE [off]: A fixed target frame rate of 31 to 360 (digits only); any
// other value, an empty one included, gives 30. Lasts until the frame rate is changed in the game
// or with F9/F10.
const std::optional<std::string>& refresh_rate_switch() {
    static const std::optional<std::string> value = env::value("VORELIN_REFRESH_RATE");
    return value;
}

} // namespace nx::settings
