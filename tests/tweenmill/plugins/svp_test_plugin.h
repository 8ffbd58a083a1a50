// What the test interpolation plugins (svpflow1_vs.dll and svpflow2_vs.dll,
// built from svp_test_plugin.cpp) compute and record, for tests that check
// frames or call sequences through tweenmill.
//
// Smoothed clips (SmoothFps and SmoothFpsBlend):
// - factor F: from the smoothing options "rate:{num:N,den:D}" as N / D (integer
//   division) when D > 0 and N / D >= 1, else 2;
// - frame count (input frames - 1) x F + 1; rate = input numerator x F over the
//   input denominator (SmoothFpsBlend: "fpsnum" / "fpsden" when both are > 0);
//   size and format as the input "clip";
// - output frame k, with i = k / F and j = k % F: j == 0 gives input frame i
//   itself; otherwise every sample of every plane is blend_sample(a, b, j, F)
//   of the samples a (input frame i) and b (input frame i + 1) at the same
//   plane, row and column. 8-bit formats blend bytes, 16-bit formats blend
//   little-endian 16-bit samples.
// Every other function (Halve aside, which keeps every second sample of every
// second row) passes its "clip" through unchanged.
//
// Options the plugins read (keys inside the option texts, "key:value"):
// - Super: "gpu:G" puts G in bits 48..55 of its "data" (data = G << 48 | 0x101);
//   "nodata:1" leaves "data" out; "fail:1" fails with kSuperRefused. While
//   bit G of the mask given to refuse_super is set, a Super whose options
//   carry gpu:G (no gpu key counts as 0) fails with kProcessorRefused, as on
//   a machine where that path does not work.
// - Analyse: "data" = sdata + 1. DoubleVectors: "data" = vdata x 2.
// - SmoothFps / SmoothFpsBlend: "initerror:1" makes the filter's init refuse
//   (kInitRefused); "misuse:1" calls an operation outside the host's table;
//   "framefail:K" fails output frame K (kFrameFailedPrefix + K); "noframe:K"
//   returns no frame for K; "unrequested:K" reads a frame it never requested
//   for K.
// svpflow2_vs also registers a "Super" of its own that always fails with
// kSecondSuperReached: a host that calls by name reaches svpflow1_vs's first.
//
// The call log: one line per event, in order, shared by both plugins:
// - "P:Name(key=value,...) => clip" or "=> no clip" for each call of a
//   registered function, P the plugin (1 or 2); node values are written
//   WxHxFRAMES, floats with %g, several elements of a key as [a,b,c];
// - "P:free(Name)" when a filter of that function is freed;
// - "P:threads(N)" for tmx_plugin_threads, "P:stop(running=R)" for
//   tmx_plugin_stop, R = pool threads that ran plugin code and had not exited
//   (only the build that exports the hooks).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace svp_test {

inline constexpr const char* kSuperRefused = "Super refused its options";
inline constexpr const char* kInitRefused = "the test filter refused to start";
inline constexpr const char* kProcessorRefused =
    "Super cannot run on the processor it was asked for";
inline constexpr const char* kSecondSuperReached = "the second plugin's Super was reached";
inline constexpr const char* kFrameFailedPrefix = "the test blend failed at frame ";

inline uint32_t blend_sample(uint32_t a, uint32_t b, uint32_t j, uint32_t factor) {
    return (a * (factor - j) + b * j + factor / 2) / factor;
}

// Exports of svpflow1_vs.dll for reading and clearing the log.
using LogReadFn = int32_t (*)(char* buffer, int32_t capacity); // full length, NUL-terminated
using LogClearFn = void (*)();
inline constexpr const char* kLogReadExport = "svp_test_log";
inline constexpr const char* kLogClearExport = "svp_test_log_clear";
using RefuseSuperFn = void (*)(int32_t gpu_mask);
inline constexpr const char* kRefuseSuperExport = "svp_test_refuse_super";

// The log lines of the loaded svpflow1_vs.dll (empty when it is not loaded).
inline std::vector<std::string> read_log() {
    HMODULE module = GetModuleHandleW(L"svpflow1_vs.dll");
    if (!module) return {};
    auto read = reinterpret_cast<LogReadFn>(
        reinterpret_cast<void*>(GetProcAddress(module, kLogReadExport)));
    if (!read) return {};
    std::string text(size_t(read(nullptr, 0)) + 1, '\0');
    read(text.data(), int32_t(text.size()));
    text.resize(text.size() - 1);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

inline void clear_log() {
    HMODULE module = GetModuleHandleW(L"svpflow1_vs.dll");
    if (!module) return;
    auto clear = reinterpret_cast<LogClearFn>(
        reinterpret_cast<void*>(GetProcAddress(module, kLogClearExport)));
    if (clear) clear();
}

// Makes svpflow1_vs's Super refuse the gpu values whose bits are set in the
// mask (0 accepts all again). False when the plugin is not loaded.
inline bool refuse_super(int32_t gpu_mask) {
    HMODULE module = GetModuleHandleW(L"svpflow1_vs.dll");
    if (!module) return false;
    auto refuse = reinterpret_cast<RefuseSuperFn>(
        reinterpret_cast<void*>(GetProcAddress(module, kRefuseSuperExport)));
    if (!refuse) return false;
    refuse(gpu_mask);
    return true;
}

} // namespace svp_test
