// Loading the vendor's two interpolation plugins, once per process: their
// registered functions, collected into one list, and their optional hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tweenmill/plugin_records.h"

namespace tweenmill {

struct FunctionEntry {
    std::string name; // as registered; compared by length and bytes
    PublicFunctionFn function;
};

// Both plugins' functions in registration order. Complete when the load
// finishes, then only read, without a lock.
struct FunctionList {
    std::vector<FunctionEntry> entries;
};

// The plugin pointer a plugin's init receives designates the list its
// registrations go to.
struct PluginRecord {
    FunctionList* functions;
};

// The plugins, in load order.
inline constexpr const wchar_t* kPluginFileNames[] = {L"svpflow1_vs.dll", L"svpflow2_vs.dll"};

// The file's path under `folder` by the platform's joining rules; without a
// folder the bare file name, so the system's library search order applies.
std::wstring plugin_path(const std::optional<std::wstring>& folder, std::wstring_view file_name);

// Either the function list or the text of the first failure.
struct LoadOutcome {
    const FunctionList* functions = nullptr;
    std::string error;
};

// Loads both plugins from `folder` (stopping at the first failure) and
// records their hooks. The loaded libraries stay for the life of the process.
LoadOutcome load_plugins(const std::optional<std::wstring>& folder);

// The process's one load: the first call loads from its folder, every later
// call returns that same outcome whatever folder it passes.
const LoadOutcome& plugins_once(const std::optional<std::wstring>& folder);

// The loaded plugins' optional hooks, called in load order under the
// plugin-hook lock.
void call_thread_hooks(uint64_t setting);
void call_stop_hooks();

} // namespace tweenmill
