// The hooks the program leaves empty on purpose, each with the subsystem
// that will set it. The hook census fails on an empty hook that is not here,
// and on a line here whose hook is set or gone: keep it to what still waits.
#include "nx/app/hook_census_report.h"

#include <array>

namespace nx {
namespace {

// Every hook is set today; a subsystem that declares one for a later one to
// set adds its line here (a std::array of them).
constexpr std::array<WaitingHook, 0> kWaiting{};

} // namespace

std::span<const WaitingHook> waiting_hooks() {
    return kWaiting;
}

} // namespace nx
