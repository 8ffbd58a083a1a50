// The plugin interface's function table as this library offers it: 110
// slots, the offered operations in their slots, every other slot a stub that
// ends the process at once.
#pragma once

#include <cstddef>
#include <span>

#include "tweenmill/plugin_records.h"

namespace tweenmill {

struct ApiTableEntry {
    size_t offset; // byte offset in the table: slot x 8
    void* operation;
};

// The offered operations, in slot order.
std::span<const ApiTableEntry> build_api_table();

// The table, built once on first use and never freed. Building it also
// installs it as the table every filter call receives.
const PluginApi* make_api_table();

// What every slot outside the offered list holds: ends the process with the
// fail-fast code for a fatal application exit.
[[noreturn]] void fail_fast_stub();

// The fail-fast code the stub raises.
inline constexpr unsigned kFailFastFatalAppExit = 7;

} // namespace tweenmill
