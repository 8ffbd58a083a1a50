/*
 * Counts references to core records, builds new ones, and keeps the process-wide plugin table
 * pointer in an atomic that one thread may install while others read it.
 */
#include "tweenmill/core_record.h"

#include <atomic>

#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

std::atomic<const PluginApi*> g_plugin_api{nullptr};

} // namespace

void ref_acquire(const CoreRecord* core) noexcept {
    core->refs.fetch_add(1, std::memory_order_relaxed);
}

void ref_release(const CoreRecord* core) noexcept {
    if (core->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete core;
}

int32_t core_info_thread_count() {
    uint64_t setting = thread_setting();
    if (setting == 0)
        return int32_t(processor_count() >= (uint64_t{1} << 31) ? 1 : processor_count());
    // A setting of 2^31 would turn negative as an int32_t, so it is shown as 1, while 2^31 - 1
    // still passes unchanged.
    return setting >= (uint64_t{1} << 31) ? 1 : int32_t(setting);
}

Ref<CoreRecord> make_core_record(const FunctionList* functions) {
    auto core = Ref<CoreRecord>::adopt(new CoreRecord);
    core->plugin.functions = functions;
    core->info.version_string = "tweenmill";
    core->info.core_version = 0;
    core->info.api_version = kPluginApiVersion;
    core->info.num_threads = core_info_thread_count();
    return core;
}

void set_plugin_api(const PluginApi* api) {
    // Pairs with the acquire load in plugin_api(): a reader that sees the pointer also sees the
    // table contents written before it was stored.
    g_plugin_api.store(api, std::memory_order_release);
}
const PluginApi* plugin_api() {
    return g_plugin_api.load(std::memory_order_acquire);
}

} // namespace tweenmill
