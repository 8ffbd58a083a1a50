/*
 * Finds a registered function by name, calls it and turns what it left in its result map into
 * either that map or an error text.
 */
#include "tweenmill/plugin_call.h"

#include "tweenmill/api_table.h"
#include "tweenmill/plugin_loader.h"

namespace tweenmill {

PluginCallResult call_plugin_function(CoreRecord& core, std::string_view name,
                                      const PropMap& arguments) {
    const FunctionList* functions = core.plugin.functions;
    const FunctionEntry* found = nullptr;
    if (functions) {
        for (const FunctionEntry& entry : functions->entries) {
            if (entry.name == name) {
                found = &entry;
                break;
            }
        }
    }
    // An entry with a null function counts as not loaded, even if a later entry has the same name.
    if (!found || !found->function) return {nullptr, kFunctionNotLoaded};

    auto result = std::make_unique<PropMap>();
    found->function(&arguments, result.get(), nullptr, plugin_core(&core), make_api_table());
    // The text is copied into the outcome before the result map it was read from is destroyed.
    if (const char* error = result->error()) return {nullptr, error};
    return {std::move(result), {}};
}

} // namespace tweenmill
