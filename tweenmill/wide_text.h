// Conversions between the UTF-8 texts of the exported interface and the
// UTF-16 paths Windows takes.
#pragma once

#include <string>
#include <string_view>

namespace tweenmill {

// Byte sequences that are not valid UTF-8 become U+FFFD.
std::wstring utf8_to_wide(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string wide_to_utf8(std::wstring_view text);

} // namespace tweenmill
