// Calling a function the plugins registered, by name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tweenmill/core_record.h"
#include "tweenmill/prop_map.h"

namespace tweenmill {

inline constexpr const char* kFunctionNotLoaded = "the function is not in the loaded plugins";

// The result map, or (map null) the error: no plugin registered the name, or
// the plugin set an error on its result.
struct PluginCallResult {
    std::unique_ptr<PropMap> map;
    std::string error;
};

// The first registered function whose name equals `name` exactly, called
// with the arguments, a fresh result map, null user data, the core and the
// interface table. The arguments stay the caller's.
PluginCallResult call_plugin_function(CoreRecord& core, std::string_view name,
                                      const PropMap& arguments);

} // namespace tweenmill
