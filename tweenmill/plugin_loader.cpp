#include "tweenmill/plugin_loader.h"

#include <mutex>

#include <windows.h>

#include "tweenmill/byte_lock.h"
#include "tweenmill/wide_text.h"
#include "tweenmill/worker_pool.h"

namespace tweenmill {
namespace {

using ThreadsHook = void (*)(uintptr_t setting);
using StopHook = void (*)();

struct HookPair {
    ThreadsHook threads;
    StopHook stop;
};

struct Hooks {
    ByteLock lock;
    std::vector<HookPair> pairs;
};

Hooks& hooks() {
    static Hooks h;
    return h;
}

void config_plugin(const char*, const char*, const char*, int32_t, int32_t,
                   PluginRecord*) noexcept {}

// Runs inside the plugin's init: nothing may unwind through plugin code, so
// running out of memory here ends the process.
void register_function(const char* name, const char*, PublicFunctionFn function, void*,
                       PluginRecord* plugin) noexcept {
    if (!name || !plugin || !plugin->functions) return;
    plugin->functions->entries.push_back({name, function});
}

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_bare_drive(std::wstring_view folder) {
    return folder.size() == 2 && folder[1] == L':' &&
           ((folder[0] >= L'A' && folder[0] <= L'Z') || (folder[0] >= L'a' && folder[0] <= L'z'));
}

// The system's message when it gave a code, else the fallback that says so.
std::string failure_text(const char* operation, DWORD code) {
    std::string text = operation;
    text += code == 0 ? " failed, but system did not report the error" : " failed";
    return text;
}

template <class Fn> Fn find_export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

} // namespace

std::wstring plugin_path(const std::optional<std::wstring>& folder, std::wstring_view file_name) {
    if (!folder) return std::wstring(file_name);
    std::wstring path = *folder;
    if (path.starts_with(LR"(\\?\)")) {
        // In the verbatim form only a backslash separates, and the name is
        // one more component of its own.
        while (path.size() > 4 && path.back() == L'\\') path.pop_back();
        path += L'\\';
    } else if (!path.empty() && !is_separator(path.back()) && !is_bare_drive(path)) {
        path += L'\\';
    }
    path += file_name;
    return path;
}

LoadOutcome load_plugins(const std::optional<std::wstring>& folder) {
    // Both live for the process: the plugins keep registered functions in
    // the list, every core record shares it, and a plugin may keep the
    // plugin pointer it was given.
    auto* functions = new FunctionList;
    auto* record = new PluginRecord{functions};
    for (const wchar_t* file_name : kPluginFileNames) {
        const std::wstring path = plugin_path(folder, file_name);

        // A missing plugin must fail the call, never raise a system dialog.
        DWORD previous_mode = 0;
        const bool mode_set = SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode) != 0;
        HMODULE module = LoadLibraryExW(path.c_str(), nullptr, 0);
        const DWORD load_error = GetLastError();
        if (mode_set && previous_mode != SEM_FAILCRITICALERRORS)
            SetThreadErrorMode(previous_mode, nullptr);
        if (!module)
            return {nullptr, "cannot load " + wide_to_utf8(path) + ": " +
                                 failure_text("LoadLibraryExW", load_error)};

        auto init = find_export<PluginInitFn>(module, "VapourSynthPluginInit");
        if (!init) {
            const DWORD lookup_error = GetLastError();
            FreeLibrary(module);
            return {nullptr,
                    wide_to_utf8(path) + ": " + failure_text("GetProcAddress", lookup_error)};
        }
        init(&config_plugin, &register_function, record);

        HookPair pair{find_export<ThreadsHook>(module, "tmx_plugin_threads"),
                      find_export<StopHook>(module, "tmx_plugin_stop")};
        if (pair.threads) pair.threads(uintptr_t(thread_setting()));
        Hooks& h = hooks();
        std::lock_guard guard(h.lock);
        h.pairs.push_back(pair);
    }
    return {functions, {}};
}

const LoadOutcome& plugins_once(const std::optional<std::wstring>& folder) {
    static const LoadOutcome outcome = load_plugins(folder);
    return outcome;
}

void call_thread_hooks(uint64_t setting) {
    Hooks& h = hooks();
    std::lock_guard guard(h.lock);
    for (const HookPair& pair : h.pairs)
        if (pair.threads) pair.threads(uintptr_t(setting));
}

void call_stop_hooks() {
    Hooks& h = hooks();
    std::lock_guard guard(h.lock);
    for (const HookPair& pair : h.pairs)
        if (pair.stop) pair.stop();
}

} // namespace tweenmill
