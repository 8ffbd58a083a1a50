/*
 * Unpacks an embedded installer under LOCALAPPDATA and runs it, either to set up the assets or to
 * translate one shader. The functions that run it take the launcher lock, call extract_locked so
 * that tool_path is set, and then call run_tool_locked, which waits for the process to end. The
 * lock is not recursive, so functions ending in _locked expect it held and do not take it
 * themselves. Shader translation adds a named mutex against other processes and keeps its results
 * as files, which a later call with the same key reads back.
 */
#include "nx/assets/setup_tool.h"

#include "nx/assets/setup_switches.h"
#include "nx/core/os.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace nx::assets {
namespace {

constexpr DWORD kPathCapacity = 32768;
constexpr uint64_t kReadLimit = 64ull << 20;
constexpr size_t kControlSize = 2048;
constexpr size_t kCodeLimit = 16ull << 20;
constexpr DWORD kTranslationWaitMs = 120000;

// tool_path stays empty until an extraction succeeds, so a failed one is tried again at the next
// call.
struct Launcher {
    std::mutex lock; // one launch at a time within the process
    std::wstring tool_path;
};

Launcher& launcher() {
    static Launcher state;
    return state;
}

std::wstring folder_of(const std::wstring& path) {
    size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    explicit Handle(HANDLE value) : h(value) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    // Both values are tested because Windows calls differ in how they report failure: CreateFileW
    // gives INVALID_HANDLE_VALUE, many others null.
    bool ok() const { return h && h != INVALID_HANDLE_VALUE; }
};

// Compares the size first and then the content, so a cut or altered copy counts as different. A
// file that cannot be read counts as different too, which makes the caller write it anew.
bool file_matches(const std::wstring& path, const unsigned char* bytes, size_t size) {
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return false;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file.h, &length) || static_cast<uint64_t>(length.QuadPart) != size)
        return false;
    std::vector<unsigned char> have(size);
    size_t done = 0;
    while (done < size) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(size - done, 1u << 20));
        DWORD got = 0;
        if (!ReadFile(file.h, have.data() + done, chunk, &got, nullptr) || got == 0) return false;
        done += got;
    }
    return std::equal(have.begin(), have.end(), bytes);
}

bool write_file(const std::wstring& path, const void* bytes, size_t size) {
    Handle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return false;
    const auto* cursor = static_cast<const unsigned char*>(bytes);
    size_t left = size;
    while (left > 0) {
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 20));
        DWORD wrote = 0;
        if (!WriteFile(file.h, cursor, chunk, &wrote, nullptr) || wrote != chunk) return false;
        cursor += wrote;
        left -= wrote;
    }
    return true;
}

// Caller holds the launcher lock.
bool extract_locked() {
    Launcher& state = launcher();
    if (!state.tool_path.empty()) return true;
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(kSetupToolResource), RT_RCDATA);
    if (!found) {
        log_setup_error("Missing embedded installer");
        return false;
    }
    // Resource memory belongs to the loaded module, so there is nothing to free here.
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* bytes = loaded ? LockResource(loaded) : nullptr;
    DWORD size = SizeofResource(nullptr, found);
    if (!bytes || size == 0) return false;
    std::wstring path;
    if (!install_setup_tool(bytes, size, &path)) return false;
    state.tool_path = path;
    return true;
}

// The caller holds the launcher lock and tool_path is set. Returns the tool's exit code, or 1 when
// it could not be started or asked. The lock stays held until the tool ends, with no time limit.
int run_tool_locked(const std::wstring& arguments) {
    const std::wstring& tool = launcher().tool_path;
    // The program's own path comes first because by convention it is argument zero. The string
    // must be writable, since CreateProcessW may change the buffer it is given.
    std::wstring command = quote_argument(tool) + L" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(tool.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &process)) {
        log_setup_error("Could not start embedded installer");
        return 1;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 1;
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

// Owns the cross-process translation mutex; releases it on every path.
struct NamedMutexHold {
    HANDLE mutex = nullptr;
    bool held = false;
    NamedMutexHold(const NamedMutexHold&) = delete;
    NamedMutexHold& operator=(const NamedMutexHold&) = delete;
    NamedMutexHold() {
        mutex = CreateMutexW(nullptr, FALSE, L"Local\\VorelinAssetShaderTranslation");
        if (!mutex) return;
        DWORD waited = WaitForSingleObject(mutex, kTranslationWaitMs);
        // An abandoned mutex, whose last owner ended without releasing it, is owned after the wait
        // as well and must be released. A wait of two minutes without success leaves held false.
        held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
    }
    ~NamedMutexHold() {
        if (held) ReleaseMutex(mutex);
        if (mutex) CloseHandle(mutex);
    }
};

// Accepts exactly 16 lowercase hex digits, which keeps separators and dots out of the file names
// built from the key. The loop stops at the first wrong character, so a shorter string is not read
// past its terminator.
bool valid_shader_key(const char* key) {
    if (!key) return false;
    for (int i = 0; i < 16; ++i) {
        char c = key[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return key[16] == '\0';
}

// Delivers both outputs or neither: if the second file cannot be read, the first buffer is freed
// again. On success both are process-heap buffers that the caller owns.
bool read_outputs(const std::wstring& base, void** spirv, size_t* spirv_size, char** resources) {
    if (!read_whole_file(base + L".spv", spirv, spirv_size)) return false;
    void* text = nullptr;
    size_t text_size = 0;
    if (!read_whole_file(base + L".resources", &text, &text_size)) {
        HeapFree(GetProcessHeap(), 0, *spirv);
        *spirv = nullptr;
        return false;
    }
    *resources = static_cast<char*>(text);
    return true;
}

} // namespace

// Folds in one byte at a time by xor and multiply. install_setup_tool names the tool's folder
// after the result, so a change here moves the tool to another folder.
uint64_t setup_tool_hash(const void* bytes, size_t size) {
    uint64_t hash = 0x14650fb0739d0383ull;
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < size; ++i) {
        hash ^= p[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool install_setup_tool(const void* bytes, size_t size, std::wstring* tool_path) {
    std::vector<wchar_t> local(kPathCapacity);
    DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", local.data(), kPathCapacity);
    // 0 covers an unset variable; a value too long for the buffer returns the size needed, which
    // is above the capacity.
    if (n == 0 || n >= kPathCapacity) return false;
    wchar_t hash[20];
    swprintf(hash, 20, L"%llx", static_cast<unsigned long long>(setup_tool_hash(bytes, size)));
    // With the hash in the path, a program that embeds different tool bytes normally gets its own
    // folder and leaves this copy alone.
    std::wstring folder =
        std::wstring(local.data(), n) + L"\\Vorelin\\AssetTools\\" + std::wstring(hash);
    if (!nx::os::create_directories(nx::os::utf8_from_wide(folder))) return false;
    std::wstring tool = folder + L"\\VorelinAssetSetup.exe";
    if (file_matches(tool, static_cast<const unsigned char*>(bytes), size)) {
        *tool_path = tool;
        return true;
    }
    // Written under a name holding the process ID and then renamed, so a half-written file does
    // not appear under the tool's final name and two processes do not share one temporary file.
    std::wstring temporary =
        folder + L"\\setup-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    if (!write_file(temporary, bytes, size)) {
        log_setup_error("Could not extract installer");
        DeleteFileW(temporary.c_str()); // a partly written tool must not linger
        return false;
    }
    if (!MoveFileExW(temporary.c_str(), tool.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    *tool_path = tool;
    return true;
}

bool extract_setup_tool() {
    std::lock_guard hold(launcher().lock);
    return extract_locked();
}

int run_setup_tool(const std::wstring& arguments) {
    std::lock_guard hold(launcher().lock);
    if (!extract_locked()) return 1;
    return run_tool_locked(arguments);
}

std::wstring quote_argument(const std::wstring& text) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : text) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(2 * backslashes + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    // The closing quote follows, so trailing backslashes are doubled; single ones would escape it.
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring setup_tool_arguments(const std::wstring& root, const std::wstring& pack) {
    std::wstring arguments = L"--root " + quote_argument(root) + L" --pack " + quote_argument(pack);
    if (headless_setup_requested()) arguments += L" --headless";
    return arguments;
}

int run_asset_setup(const std::wstring& pack_path) {
    std::lock_guard hold(launcher().lock);
    if (!extract_locked()) return 1;
    std::vector<wchar_t> buffer(kPathCapacity);
    DWORD n = GetCurrentDirectoryW(kPathCapacity, buffer.data());
    if (n == 0 || n >= kPathCapacity) return 1;
    std::wstring root(buffer.data(), n);
    std::wstring pack;
    if (pack_path.empty()) {
        pack = root;
        // The root of a drive already ends in a separator, as in C:\, while other folders do not.
        if (pack.back() != L'\\' && pack.back() != L'/') pack += L'\\';
        pack += L"assets.pak";
    } else {
        // Overwrites the buffer that held the current directory, which root has already copied.
        DWORD m = GetFullPathNameW(pack_path.c_str(), kPathCapacity, buffer.data(), nullptr);
        if (m == 0 || m >= kPathCapacity) return 1;
        pack.assign(buffer.data(), m);
    }
    return run_tool_locked(setup_tool_arguments(root, pack));
}

// On success both outputs are process-heap buffers for the caller to free. `control` must point to
// at least kControlSize (2048) bytes, since that many are written whatever they hold.
bool translate_shader_at_runtime(const char* key, const void* code, size_t code_size,
                                 const void* control, void** spirv, size_t* spirv_size,
                                 char** resources) {
    if (!valid_shader_key(key) || code_size > kCodeLimit) return false;
    if (!spirv || !spirv_size || !resources || !control || (code_size && !code)) return false;
    // Both locks are scoped so that every early return releases them.
    std::lock_guard hold(launcher().lock);
    // Has to come before folder_of, which takes the folder from tool_path.
    if (!extract_locked()) return false;
    NamedMutexHold translation;
    if (!translation.held) return false;
    std::wstring work = folder_of(launcher().tool_path) + L"\\Shaders";
    if (!nx::os::create_directories(nx::os::utf8_from_wide(work))) return false;
    std::wstring base = work + L"\\" + std::wstring(key, key + 16);
    // Looked up with the mutex held, so a translation another process has just finished is used
    // instead of repeated. The key alone decides; the code is not compared with what produced the
    // files.
    if (read_outputs(base, spirv, spirv_size, resources)) return true;
    std::wstring code_path = base + L".code";
    std::wstring control_path = base + L".control";
    if (!write_file(code_path, code, code_size) || !write_file(control_path, control, kControlSize))
        return false;
    int status = run_tool_locked(L"--translate " + quote_argument(code_path) + L" " +
                                 quote_argument(control_path) + L" " + quote_argument(base));
    // The input files go whatever the status was; the output files stay for the next call with
    // this key.
    DeleteFileW(code_path.c_str());
    DeleteFileW(control_path.c_str());
    if (status != 0 || !read_outputs(base, spirv, spirv_size, resources)) {
        log_setup_error("Runtime shader translation failed");
        return false;
    }
    return true;
}

void log_setup_error(const char* text) {
    // Read first, because opening the log can itself change the thread's last error.
    DWORD error = GetLastError();
    FILE* log = _wfopen(L"assets-errors.log", L"ab");
    if (!log) return;
    std::fprintf(log, "Asset setup: %s (Windows error %lu)\n", text ? text : "",
                 static_cast<unsigned long>(error));
    std::fclose(log);
}

bool read_whole_file(const std::wstring& path, void** buffer, size_t* size) {
    if (!buffer || !size) return false;
    Handle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.ok()) return false;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(file.h, &length) || length.QuadPart < 0 ||
        static_cast<uint64_t>(length.QuadPart) > kReadLimit)
        return false;
    size_t total = static_cast<size_t>(length.QuadPart);
    auto* bytes = static_cast<unsigned char*>(HeapAlloc(GetProcessHeap(), 0, total + 1));
    if (!bytes) return false;
    size_t done = 0;
    while (done < total) {
        DWORD got = 0;
        DWORD chunk = static_cast<DWORD>(std::min<size_t>(total - done, 1u << 20));
        if (!ReadFile(file.h, bytes + done, chunk, &got, nullptr) || got == 0) {
            HeapFree(GetProcessHeap(), 0, bytes);
            return false;
        }
        done += got;
    }
    // A zero byte follows the content and is not counted in size, so read_outputs can hand the
    // resources text on as a C string. An empty file still gives a one-byte buffer.
    bytes[total] = 0;
    *buffer = bytes;
    *size = total;
    return true;
}

} // namespace nx::assets
