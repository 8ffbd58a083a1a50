#pragma once
// Reader of the settings file's INI text: sections of keys, both matched
// without regard to ASCII case.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace nx::settings {

class IniDocument {
public:
    // Bytes of the whole file: UTF-8, or UTF-16 little-endian after FF FE.
    static IniDocument parse(std::string_view bytes);

    // The value, or an empty one when the section or key is missing.
    std::string_view value(std::string_view section, std::string_view key) const;

private:
    std::map<std::string, std::map<std::string, std::string>> sections_;
};

// UTF-16 little-endian bytes (a trailing odd byte dropped) to UTF-8; unpaired
// surrogates become U+FFFD.
std::string utf16le_to_utf8(std::string_view bytes);

std::string ascii_lower(std::string_view text);

// An optional "-" and one or more decimal digits, within the signed 32-bit range.
std::optional<std::int32_t> parse_int(std::string_view text);

// "true"/"1" and "false"/"0", in any case.
std::optional<bool> parse_bool(std::string_view text);

} // namespace nx::settings
