// The hooks the program leaves empty on purpose, each with the subsystem
// that will set it. The hook census fails on an empty hook that is not here,
// and on a line here whose hook is set or gone: keep it to what still waits.
#include "nx/app/hook_census_report.h"

namespace nx {
namespace {

constexpr WaitingHook kWaiting[] = {
    // The control codes reach the window thread through nx::plat::host_control,
    // whose callers are the generated islands of the pacing, the option pages
    // and the developer start: its unit, which installs both, comes with them.
    {"set_window_control", 13, "host_control's callers, with subsystems 12 and 17"},
    {"set_host_control", 13, "host_control's callers, with subsystems 12 and 17"},
    // Set by work that is being merged; these lines go with it.
};

} // namespace

std::span<const WaitingHook> waiting_hooks() {
    return kWaiting;
}

} // namespace nx
