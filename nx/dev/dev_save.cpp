#include "nx/dev/dev_save.h"

#include "nx/hle/fs_save.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace nx::dev {
namespace {

constexpr size_t kFolderNameLimit = 246; // a backslash and "save.dat" always fit
constexpr uint32_t kCheckpointTagOffset = 13'940;
constexpr uint32_t kCheckpointTag = 0x10300;
constexpr int kUtf16Limit = 32'768;

int negated(DWORD error) {
    return -static_cast<int>(error);
}

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// The active path is published, never rewritten in place: the save file
// system may hold the last one while a new import is being made, and it reads
// the pointer under its own lock, which nothing here takes. Each import adds
// one path for the life of the process; there are a handful at most.
struct DevSave {
    std::atomic<int> active{0};
    std::atomic<const wchar_t*> path{nullptr};
    std::atomic<uint32_t> folders{0}; // the first folder gets 1
    std::deque<std::wstring> paths;   // written before the game starts or under the save lock
};

DevSave& dev_save() {
    static DevSave s;
    return s;
}

void activate(const wchar_t* path) {
    DevSave& s = dev_save();
    s.path.store(s.paths.emplace_back(path).c_str(), std::memory_order_release);
    s.active.exchange(1, std::memory_order_seq_cst);
}

// Copies an open file (its first `size` bytes) into a new file at `to`, which
// must not exist; a failed copy leaves no file there.
DWORD copy_open_file(HANDLE from, uint32_t size, const wchar_t* to) {
    std::vector<uint8_t> bytes(size);
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return GetLastError();
    DWORD got = 0;
    if (!ReadFile(from, bytes.data(), size, &got, nullptr)) return GetLastError();
    if (got != size) return ERROR_HANDLE_EOF;
    HANDLE out =
        CreateFileW(to, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    DWORD put = 0;
    if (!WriteFile(out, bytes.data(), size, &put, nullptr))
        error = GetLastError();
    else if (put != size)
        error = ERROR_WRITE_FAULT;
    if (error == 0 && !FlushFileBuffers(out)) error = GetLastError();
    CloseHandle(out);
    if (error != 0) DeleteFileW(to);
    return error;
}

// The body of an import, under the save lock with no save file open.
int import_locked(const std::wstring& path, uint32_t slot, uint8_t* block) {
    // A folder opens too, so that it is refused as no save.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return negated(GetLastError());
    int result = 1;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file, &info)) {
        result = negated(GetLastError());
    } else if ((info.dwFileAttributes &
                (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
               info.nFileSizeHigh != 0 || info.nFileSizeLow != kSaveFileSize) {
        result = kNotASave;
    } else if (block) {
        result = check_checkpoint_block(file, slot, block);
    }
    if (result == 1) {
        wchar_t target[kDevSavePathCapacity];
        result = make_dev_save_folder(target);
        if (result == 1) {
            // From the handle that was checked, not the path again, so the file
            // copied is the file checked.
            if (const DWORD error = copy_open_file(file, kSaveFileSize, target))
                result = negated(error);
            else
                activate(target);
        }
    }
    CloseHandle(file);
    return result;
}

} // namespace

bool dev_save_active() {
    return dev_save().active.load(std::memory_order_acquire) != 0;
}

const wchar_t* current_save_path() {
    DevSave& s = dev_save();
    if (!s.active.load(std::memory_order_acquire)) return L"save.dat";
    return s.path.load(std::memory_order_acquire);
}

int make_dev_save_folder(wchar_t* out) {
    if (!out) return kBadArgument;
    // Wide throughout: a temporary folder named outside the ANSI code page
    // would otherwise turn into '?' and no developer launch could start.
    wchar_t temp[kDevSavePathCapacity];
    const DWORD n = GetTempPathW(kDevSavePathCapacity, temp);
    if (n == 0 || n >= kDevSavePathCapacity) return kTemporaryFolderUnusable;
    wchar_t folder[kDevSavePathCapacity + 64];
    const int length =
        std::swprintf(folder, sizeof folder / sizeof folder[0], L"%lsVorelinDev-%lu-%llu-%ld", temp,
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned long long>(GetTickCount64()),
                      static_cast<long>(dev_save().folders.fetch_add(1) + 1));
    if (length < 0 || static_cast<size_t>(length) > kFolderNameLimit)
        return kTemporaryFolderUnusable;
    if (!CreateDirectoryW(folder, nullptr)) return negated(GetLastError());
    std::swprintf(out, kDevSavePathCapacity, L"%ls\\save.dat", folder);
    return 1;
}

int prepare_dev_save_copy() {
    wchar_t target[kDevSavePathCapacity];
    if (const int made = make_dev_save_folder(target); made != 1) return made;
    for (const wchar_t* source : {L"save.dat", L"save\\system_dat"}) {
        if (CopyFileW(source, target, TRUE)) break;
        const DWORD error = GetLastError();
        // Neither save there: the game starts from an empty one.
        if (!missing(error)) return negated(error);
    }
    activate(target);
    return 1;
}

int ensure_dev_save_copy() {
    // Once active it stays so, so this answer needs no lock.
    if (dev_save_active()) return 1;
    int result = 0;
    hle::save_file_system().run_while_no_file_open(
        [&] { result = dev_save_active() ? 1 : prepare_dev_save_copy(); });
    return result;
}

int import_dev_save(const char* utf8_path, uint32_t slot, uint8_t* block) {
    if (!utf8_path || !*utf8_path || (block && slot >= kCheckpointSlots)) return kBadArgument;
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path, -1, nullptr, 0);
    if (n <= 0 || n > kUtf16Limit)
        return negated(n <= 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE);
    std::wstring path(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8_path, -1, path.data(), n) != n)
        return negated(GetLastError());
    path.resize(static_cast<size_t>(n - 1));
    int result = 0;
    hle::save_file_system().run_while_no_file_open(
        [&] { result = import_locked(path, slot, block); });
    return result;
}

int import_dev_save_file(const char* utf8_path) {
    return import_dev_save(utf8_path, 0, nullptr);
}

int check_checkpoint_block(HANDLE file, uint32_t slot, uint8_t* block) {
    if (!block || slot >= kCheckpointSlots) return kBadArgument;
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(slot) * kCheckpointBlockSize;
    if (!SetFilePointerEx(file, at, nullptr, FILE_BEGIN)) return negated(GetLastError());
    DWORD got = 0;
    if (!ReadFile(file, block, kCheckpointBlockSize, &got, nullptr)) return negated(GetLastError());
    if (got != kCheckpointBlockSize) return kNotASave;
    uint32_t tag = 0;
    std::memcpy(&tag, block + kCheckpointTagOffset, sizeof tag); // little-endian, as the host
    if (block[0] != slot || block[1] != 1 || tag != kCheckpointTag) return kNotASave;
    return 1;
}

} // namespace nx::dev
