#include "nx/app/default_switches.h"

#include "nx/core/env_switch.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include <cstdlib>
#include <string>

namespace nx {
namespace {

// Setting goes through _putenv as well, so that both getenv and
// GetEnvironmentVariable readers see it.
void set_switch(const char* name, const char* value) {
    std::string entry = std::string(name) + "=" + value;
    _putenv(entry.c_str());
    SetEnvironmentVariableA(name, value);
}

} // namespace

// The C runtime keeps its own copy of the environment; a switch counts as set
// when either copy has it.
bool environment_switch_present(const char* name) {
    return env::present(name);
}

void apply_default_switches() {
    (void)settings::effective_window_height();
    for (const DefaultSwitch& entry : kDefaultSwitches)
        if (!environment_switch_present(entry.name)) set_switch(entry.name, entry.value);
    const std::optional<std::string> geometry = env::value("NX_WATCHED_GEOMETRY");
    const bool watched = geometry && (*geometry == "1" || *geometry == "2");
    if (watched && !environment_switch_present("NX_LINEAR_HEAP_WRITE_WATCH"))
        set_switch("NX_LINEAR_HEAP_WRITE_WATCH", "1");
}

} // namespace nx
