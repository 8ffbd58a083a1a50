// Helpers for tests that drive tweenmill through its exported interface, the
// way its callers do: where the test plugins are, and a source clip whose
// frames are a known pattern.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>

#include "tweenmill/tmx.h"

namespace tmx_test {

inline std::wstring exe_folder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), DWORD(path.size()));
    path.resize(length);
    return path.substr(0, path.find_last_of(L'\\'));
}

inline std::string to_utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0,
                                      nullptr, nullptr);
    std::string out(size_t(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// A folder of test plugins beside the test executable: "hooks", "plain",
// "only2" or "noinit".
inline std::wstring plugin_folder_w(const wchar_t* variant) {
    return exe_folder() + L"\\tmx_plugins\\" + variant;
}
inline std::string plugin_folder(const wchar_t* variant) {
    return to_utf8(plugin_folder_w(variant));
}

struct FormatShape {
    int32_t bytes;        // per sample
    int32_t sub_w, sub_h; // of planes 1 and 2
};
inline FormatShape format_shape(uint32_t code) {
    switch (code) {
    case 0:
        return {1, 1, 1};
    case 1:
        return {1, 0, 0};
    case 2:
    case 3:
        return {2, 1, 1};
    default:
        return {2, 0, 0};
    }
}

// Sample of source frame n at plane p, row y, column x.
inline uint32_t pattern(uint32_t code, int32_t n, int32_t p, int32_t x, int32_t y) {
    if (format_shape(code).bytes == 1) return uint32_t(n * 40 + x + y * 3 + p * 7) & 0xFF;
    const uint32_t max = code == 2 ? 0x3FF : 0xFFFF;
    return uint32_t(n * 1000 + x * 5 + y * 11 + p * 3) & max;
}

inline uint32_t sample_at(const TmxFrame* frame, uint32_t code, int32_t p, int32_t x, int32_t y) {
    const uint8_t* row = tmx_frame_data(frame, p) + tmx_frame_stride(frame, p) * y;
    if (format_shape(code).bytes == 1) return row[x];
    uint16_t v;
    std::memcpy(&v, row + 2 * x, 2);
    return v;
}

// A source of the pattern; records each frame it was asked for and can be
// told to fail one.
struct PatternSource {
    explicit PatternSource(uint32_t code = 0, int32_t width = 64, int32_t height = 32,
                           int32_t frames = 2)
        : info{code, width, height, 0, 30, 1, frames, 0} {}

    TmxClipInfo info;
    std::atomic<int32_t> fail_frame{-1};
    std::atomic<int32_t> freed{0};
    std::mutex lock;
    std::vector<int32_t> calls;
    std::vector<HANDLE> threads; // every thread a callback ran on

    TmxClip* make(TmxCore* core) { return tmx_source(core, &info, &fill, &release, this); }

    ~PatternSource() {
        for (HANDLE h : threads) CloseHandle(h);
    }

    int32_t calls_for(int32_t n) {
        std::lock_guard guard(lock);
        int32_t count = 0;
        for (int32_t c : calls) count += c == n;
        return count;
    }
    std::vector<int32_t> all_calls() {
        std::lock_guard guard(lock);
        return calls;
    }

    static int32_t fill(void* user, int32_t n, uint8_t** planes, int64_t* strides) {
        auto* self = static_cast<PatternSource*>(user);
        {
            std::lock_guard guard(self->lock);
            self->calls.push_back(n);
            HANDLE h = nullptr;
            if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &h,
                                SYNCHRONIZE, FALSE, 0))
                self->threads.push_back(h);
        }
        if (n == self->fail_frame.load()) return 1;
        const uint32_t code = self->info.format;
        const FormatShape shape = format_shape(code);
        for (int32_t p = 0; p < 3; ++p) {
            const int32_t w = p ? self->info.width >> shape.sub_w : self->info.width;
            const int32_t h = p ? self->info.height >> shape.sub_h : self->info.height;
            for (int32_t y = 0; y < h; ++y) {
                uint8_t* row = planes[p] + strides[p] * y;
                for (int32_t x = 0; x < w; ++x) {
                    const uint32_t v = pattern(code, n, p, x, y);
                    if (shape.bytes == 1)
                        row[x] = uint8_t(v);
                    else {
                        const uint16_t s = uint16_t(v);
                        std::memcpy(row + 2 * x, &s, 2);
                    }
                }
            }
        }
        return 0;
    }
    static void release(void* user) { static_cast<PatternSource*>(user)->freed += 1; }
};

} // namespace tmx_test
