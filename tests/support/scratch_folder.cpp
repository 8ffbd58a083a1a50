/*
 * Gives tests a private temporary folder and small Win32 file helpers. The constructor builds a
 * path from temp_folder(), clears it with remove_tree and creates it; the destructor runs
 * remove_tree again, so files must be closed before the object goes. Deletion and writing report
 * no failure, so a test sees one only through file_exists, list or read_file.
 */
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace nx::test {

std::wstring temp_folder() {
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring base(temp, n);
    if (!base.empty() && base.back() == L'\\') base.pop_back();
    return base;
}

void remove_tree(const std::wstring& path) {
    // A missing path makes the search fail, and the two closing calls then fail without effect, so
    // a folder need not exist.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = path + L"\\" + name;
            // DeleteFileW refuses a read-only file, so the attribute goes first; the directory
            // test below uses the attributes the search already read.
            SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                remove_tree(full);
            else
                DeleteFileW(full.c_str());
        } while (FindNextFileW(search, &found));
        // The open search holds the folder, so it is closed before RemoveDirectoryW.
        FindClose(search);
    }
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    RemoveDirectoryW(path.c_str());
}

ScratchFolder::ScratchFolder(const std::wstring& tag) {
    static std::atomic<int> counter{0};
    // With tag "io" in process 1234, the first two folders end in "vorelin-io-1234-0" and
    // "vorelin-io-1234-1".
    path_ = temp_folder() + L"\\vorelin-" + tag + L"-" + std::to_wstring(GetCurrentProcessId()) +
            L"-" + std::to_wstring(counter++);
    // What an earlier process of the same number left behind.
    remove_tree(path_);
    CreateDirectoryW(path_.c_str(), nullptr);
}

ScratchFolder::~ScratchFolder() {
    remove_tree(path_);
}

std::vector<std::wstring> ScratchFolder::list() const {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path_ + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        const std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    // The search order depends on the file system; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

bool file_exists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

void write_file(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD put = 0;
    WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr);
    CloseHandle(file);
}

std::string read_file(const std::wstring& path) {
    // Sharing write access allows reading a file that another handle still has open for writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string out;
    std::vector<char> chunk(1 << 16);
    DWORD got = 0;
    while (ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr) && got)
        out.append(chunk.data(), got);
    CloseHandle(file);
    return out;
}

} // namespace nx::test
