// Files and folders named by UTF-8 paths, and the data root.
#include "nx/core/os.h"

#include <cstdio>
#include <string>

#include <windows.h>

namespace nx::os {
namespace {

std::wstring widen_utf8(const std::string& text) {
    if (text.empty()) return {};
    const int units =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

std::string narrow_utf8(const wchar_t* text, size_t units) {
    if (units == 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0,
                                          nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), narrow.data(), bytes, nullptr,
                        nullptr);
    return narrow;
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_directory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates `path` after its missing parents. `path` has no trailing separator.
bool create_directory_chain(const std::wstring& path, int depth) {
    if (path.empty() || depth > 512) return false;
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) return is_directory(path);
    if (error != ERROR_PATH_NOT_FOUND) return is_directory(path); // a root or share answers so
    size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    while (end > 0 && is_separator(path[end - 1])) --end;
    if (end == 0) return false;
    const std::wstring parent = path.substr(0, end);
    if (parent.back() == L':') return false; // the drive itself is missing
    if (!create_directory_chain(parent, depth + 1)) return false;
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && is_directory(path);
}

} // namespace

std::FILE* open_file_utf8(const std::string& path, const char* mode) {
    const std::wstring wide_path = widen_utf8(path);
    if (wide_path.empty() || !mode) return nullptr;
    std::wstring wide_mode;
    for (const char* c = mode; *c; ++c) wide_mode.push_back(static_cast<unsigned char>(*c));
    return _wfopen(wide_path.c_str(), wide_mode.c_str());
}

int64_t tell64(std::FILE* stream) {
    return _ftelli64(stream);
}

int seek64(std::FILE* stream, int64_t offset, int origin) {
    return _fseeki64(stream, offset, origin);
}

uint64_t read_at(std::FILE* stream, uint64_t offset, void* buffer, uint64_t size) {
    if (!stream || size == 0 || offset > static_cast<uint64_t>(INT64_MAX)) return 0;
    // The stream lock is recursive, so the locked seek and read inside keep
    // the pair atomic against other readers of the same stream.
    _lock_file(stream);
    uint64_t done = 0;
    if (_fseeki64(stream, static_cast<int64_t>(offset), SEEK_SET) == 0)
        done = std::fread(buffer, 1, size, stream);
    _unlock_file(stream);
    return done;
}

std::string utf8_from_wide(const std::wstring& text) {
    return narrow_utf8(text.data(), text.size());
}

bool create_directories(const std::string& path) {
    std::wstring wide = widen_utf8(path);
    while (wide.size() > 1 && is_separator(wide.back())) wide.pop_back();
    if (wide.empty()) return false;
    if (wide.size() == 1 && is_separator(wide[0])) return is_directory(wide);
    if (wide.back() == L':') return is_directory(wide + L"\\");
    return create_directory_chain(wide, 0);
}

// switch NX_DATA_ROOT [run folder]: The folder of diagnostic files and caches: nvn_trace.txt, the
// pipeline cache, frames/, dump_frames, shader_misses/ and the loose shader records under
// assets/spirv/. Read at every use; unset or empty, the working folder (the executable's).
std::string data_root() {
    wchar_t small[MAX_PATH];
    SetLastError(ERROR_SUCCESS);
    DWORD units = GetEnvironmentVariableW(L"NX_DATA_ROOT", small, MAX_PATH);
    // Empty counts as unset: "" + "/frames" would be the drive's root folder.
    if (units == 0) return ".";
    if (units < MAX_PATH) return narrow_utf8(small, units);
    std::wstring large(units, L'\0');
    units = GetEnvironmentVariableW(L"NX_DATA_ROOT", large.data(), units);
    if (units == 0 || units >= large.size()) return ".";
    return narrow_utf8(large.data(), units);
}

} // namespace nx::os
