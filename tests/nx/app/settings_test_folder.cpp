/*
 * Gives each test an empty folder with a name of its own, and reads and writes whole fixture
 * files. The destructor empties the folder through list() before removing it, since Windows
 * removes only empty folders. Failed Windows calls raise nothing here; a file that cannot be
 * opened for reading yields a marker text.
 */
#include "settings_test_folder.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace nx::settings::testing {

TestFolder::TestFolder() {
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    // The process ID separates test programs running at once and the counter separates folders
    // within one: process 1234 gets names ending in -1234-0, then -1234-1.
    path_ = base + L"\\vorelin-settings-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(counter++);
    CreateDirectoryW(path_.c_str(), nullptr);
}

TestFolder::~TestFolder() {
    SetFileAttributesW(path_.c_str(), FILE_ATTRIBUTE_NORMAL);
    // list() has closed its search handle and returned plain names, so deleting entries does not
    // disturb the enumeration.
    for (const std::wstring& name : list()) {
        const std::wstring full = file(name.c_str());
        SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
        // DeleteFileW fails on a folder, which then falls to RemoveDirectoryW; that succeeds only
        // if the subfolder is empty.
        if (!DeleteFileW(full.c_str())) RemoveDirectoryW(full.c_str());
    }
    RemoveDirectoryW(path_.c_str());
}

std::vector<std::wstring> TestFolder::list() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // The search order depends on the file system, so sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

void write_bytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
}

std::string read_bytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Differs from an empty file, which gives an empty string.
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(file);
    return bytes;
}

} // namespace nx::settings::testing
