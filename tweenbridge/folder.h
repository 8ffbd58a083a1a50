// Where the bridge lives: the plugins are loaded from the folder of
// tweenbridge.dll, handed to tweenmill as UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tweenbridge {

// The text before the last backslash of a module path, as UTF-8. Empty when
// there is no backslash, the folder text is empty or the path is not valid
// UTF-16 (a lone surrogate has no UTF-8 form tweenmill could turn back).
std::optional<std::string> folder_utf8(std::wstring_view module_path);

// The folder of the loaded module named tweenbridge.dll; empty when no
// module of that name is loaded or its path cannot be read whole.
std::optional<std::string> own_folder_utf8();

} // namespace tweenbridge
