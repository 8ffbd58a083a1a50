// tweenbridge.dll loaded and bound the way the main program does it: by full
// path from the executable's folder, the four exports looked up by name.
#pragma once

#include "tweenbridge/tweenbridge.h"

#include <windows.h>

#include <string>

namespace tweenbridge_test {

inline std::wstring executable_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), 32768);
    path.resize(length);
    return path.substr(0, path.rfind(L'\\') + 1);
}

struct BridgeLibrary {
    HMODULE module = nullptr;
    TweenbridgeOpenFn open = nullptr;
    TweenbridgeBeginNv12Fn begin = nullptr;
    TweenbridgeFrameNv12Fn frame = nullptr;
    TweenbridgeCloseFn close = nullptr;

    bool bound() const { return open && begin && frame && close; }
};

template <typename Fn> Fn bind_export(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// Search limited to the library's own folder and the system folder, as the
// program loads it.
inline BridgeLibrary load_bridge(const std::wstring& path) {
    BridgeLibrary library;
    library.module = LoadLibraryExW(
        path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (library.module == nullptr) return library;
    library.open = bind_export<TweenbridgeOpenFn>(library.module, "tweenbridge_open");
    library.begin = bind_export<TweenbridgeBeginNv12Fn>(library.module, "tweenbridge_begin_nv12");
    library.frame = bind_export<TweenbridgeFrameNv12Fn>(library.module, "tweenbridge_frame_nv12");
    library.close = bind_export<TweenbridgeCloseFn>(library.module, "tweenbridge_close");
    return library;
}

// The bridge beside tweenmill and the plugins, as the program ships them.
inline std::wstring stage_folder() {
    return executable_folder() + L"tweenbridge_stage\\";
}

// The same layout with the blend-only test plugins, for the benchmark.
inline std::wstring bench_stage_folder() {
    return executable_folder() + L"tweenbridge_bench_stage\\";
}

// Loaded once per process and never unloaded: tweenmill's workers and the
// plugins stay for the life of the process, as they do in the program.
inline const BridgeLibrary& bridge() {
    static const BridgeLibrary library = load_bridge(stage_folder() + L"tweenbridge.dll");
    return library;
}

} // namespace tweenbridge_test
