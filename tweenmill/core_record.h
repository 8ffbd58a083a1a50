// The core record behind every core handle: the plugins' shared function list
// and the core information they are shown. Nodes keep their core alive.
#pragma once

#include <atomic>
#include <cstddef>
#include <type_traits>

#include "tweenmill/plugin_records.h"
#include "tweenmill/ref.h"

namespace tweenmill {

// Standard layout with the plugin-facing field first, so a plugin's core
// pointer converts back to its record.
struct CoreRecord {
    PluginCore plugin{}; // the address plugins get as their core pointer
    CoreInfo info{};
    mutable std::atomic<int64_t> refs{1};
};
static_assert(std::is_standard_layout_v<CoreRecord> && offsetof(CoreRecord, plugin) == 0);
void ref_acquire(const CoreRecord* core) noexcept;
void ref_release(const CoreRecord* core) noexcept;

// A record over the given function list (which the loader owns for the life of
// the process) with the core information filled for the current thread count.
Ref<CoreRecord> make_core_record(const FunctionList* functions);

// Thread count shown to plugins: the thread setting when not 0 (1 when it does
// not fit in 31 bits), else the processor count.
int32_t core_info_thread_count();

inline PluginCore* plugin_core(CoreRecord* core) {
    return core ? &core->plugin : nullptr;
}
inline CoreRecord* core_from_plugin(PluginCore* plugin) {
    return reinterpret_cast<CoreRecord*>(plugin);
}

// The interface table handed to every plugin call the scheduler makes. The
// plugin layer installs it once; until then plugin calls get null.
void set_plugin_api(const PluginApi* api);
const PluginApi* plugin_api();

} // namespace tweenmill
