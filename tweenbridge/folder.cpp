/*
 * Turns the path of the loaded library into its folder as UTF-8. own_folder_utf8 asks Windows for
 * the full path and hands it to folder_utf8, which cuts it at the last backslash; a failed step
 * gives an empty optional, not a partial path.
 */
#include "tweenbridge/folder.h"

#include <windows.h>

namespace tweenbridge {
namespace {

constexpr wchar_t library_file_name[] = L"tweenbridge.dll";
constexpr DWORD path_buffer_units = 32768;

} // namespace

std::optional<std::string> folder_utf8(std::wstring_view module_path) {
    const size_t slash = module_path.rfind(L'\\');
    if (slash == std::wstring_view::npos || slash == 0) return std::nullopt;
    const int units = static_cast<int>(slash);
    // This call only measures. With an explicit length no terminator is counted: four units "C:\é"
    // need 5 bytes.
    const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, module_path.data(), units,
                                          nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::nullopt;
    std::string folder(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, module_path.data(), units, folder.data(),
                            bytes, nullptr, nullptr) != bytes)
        return std::nullopt;
    return folder;
}

// Found by our own file name, so a renamed copy finds nothing.
std::optional<std::string> own_folder_utf8() {
    HMODULE self = GetModuleHandleW(library_file_name);
    if (self == nullptr) return std::nullopt;
    std::wstring path(path_buffer_units, L'\0');
    const DWORD length = GetModuleFileNameW(self, path.data(), path_buffer_units);
    // A path too long for the buffer is cut and reported with the buffer's size.
    if (length == 0 || length >= path_buffer_units) return std::nullopt;
    path.resize(length);
    return folder_utf8(path);
}

} // namespace tweenbridge
