#pragma once
// The settings file on disk: its text as written, the path beside the
// executable, and the whole-file rewrite that never leaves a half-written file.

#include "nx/settings/settings_record.h"

#include <optional>
#include <string>
#include <string_view>

namespace nx::settings {

inline constexpr const wchar_t* kSettingsFileName = L"vorelin-settings.ini";

// The whole file text, sections in their fixed order, lines ending in "\n".
std::string format_settings(const Settings& settings, bool devmenu, const GameOptions& options,
                            const IntroFlags& intro);

// module_path cut after its last "\" plus the settings file name; empty when
// the path has no "\".
std::wstring settings_path_beside(const std::wstring& module_path);

// The settings path beside the running executable; empty when its path
// cannot be read.
std::wstring executable_settings_path();

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> read_file_bytes(const std::wstring& path);

// Writes the text to "<path>.<pid>.tmp" in one write, flushes it and moves it
// over path (replace-existing, write-through). On failure the old file is
// untouched, the temporary file is removed, and last_error() says why.
bool replace_file(const std::wstring& path, std::string_view text);

// Text of the calling thread's last failed replace_file.
const char* last_error();

} // namespace nx::settings
