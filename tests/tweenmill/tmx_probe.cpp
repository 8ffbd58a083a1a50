// A child process for the loading tests: plugins load once per process, so
// each loading case runs in a fresh one. It drives tweenmill through its
// exported interface and prints what it saw, one "key=value" line each:
//   tmx_probe create FOLDER [SECOND]   a folder "-" stands for null
//   tmx_probe create-bad FOLDER        FOLDER with bytes that are not UTF-8
//   tmx_probe misuse FOLDER            a plugin call that leaves the table
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

#include <shellapi.h>

#include "tests/tweenmill/interface_support.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"
#include "tweenmill/tmx.h"

namespace {

std::string module_path(const wchar_t* name) {
    HMODULE module = GetModuleHandleW(name);
    if (!module) return "-";
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(module, path.data(), DWORD(path.size())));
    return tmx_test::to_utf8(path);
}

// The folder argument as the caller of tmx_create would pass it.
std::string folder_arg(const std::wstring& arg, bool* is_null) {
    *is_null = arg == L"-";
    return tmx_test::to_utf8(arg);
}

void print_create(const char* key, const char* folder) {
    TmxCore* core = tmx_create(folder);
    if (core) {
        std::printf("%s=ok\n", key);
        tmx_destroy(core);
    } else {
        std::printf("%s=fail:%s\n", key, tmx_error());
    }
}

// A smoothed in-between frame of a two-frame source, checked against the
// plugins' blend.
void print_frame() {
    TmxCore* core = tmx_create(nullptr);
    if (!core) return;
    tmx_test::PatternSource source(0, 64, 64, 2);
    TmxClip* input = source.make(core);
    TmxClip* smoothed = tmx_smooth_fps(core, input, nullptr, nullptr, "{rate:{num:2,den:1}}", 1);
    tmx_clip_free(input);
    TmxFrame* frame = smoothed ? tmx_get_frame(smoothed, 1) : nullptr;
    if (!frame) {
        std::printf("frame=fail:%s\n", tmx_error());
    } else {
        const uint32_t want = svp_test::blend_sample(tmx_test::pattern(0, 0, 0, 8, 8),
                                                     tmx_test::pattern(0, 1, 0, 8, 8), 1, 2);
        std::printf("frame=%s\n", tmx_test::sample_at(frame, 0, 0, 8, 8) == want ? "ok" : "wrong");
        tmx_frame_free(frame);
    }
    tmx_clip_free(smoothed);
    tmx_set_threads(2);
    tmx_destroy(core);
}

int create(const std::vector<std::wstring>& args) {
    bool first_null = false;
    const std::string first = folder_arg(args[0], &first_null);
    print_create("first", first_null ? nullptr : first.c_str());
    if (args.size() > 1) {
        bool second_null = false;
        std::string second = folder_arg(args[1], &second_null);
        print_create("second", second_null ? nullptr : second.c_str());
    }
    std::printf("svpflow1=%s\n", module_path(L"svpflow1_vs.dll").c_str());
    std::printf("svpflow2=%s\n", module_path(L"svpflow2_vs.dll").c_str());
    print_frame();
    for (const std::string& line : svp_test::read_log()) std::printf("log:%s\n", line.c_str());
    return 0;
}

int create_bad(const std::vector<std::wstring>& args) {
    // Bytes that are not UTF-8 in the middle of the folder.
    const std::string folder = tmx_test::to_utf8(args[0]) + "\\bad\xff";
    print_create("first", folder.c_str());
    return 0;
}

int misuse(const std::vector<std::wstring>& args) {
    const std::string folder = tmx_test::to_utf8(args[0]);
    TmxCore* core = tmx_create(folder.c_str());
    if (!core) {
        std::printf("first=fail:%s\n", tmx_error());
        return 1;
    }
    tmx_test::PatternSource source;
    TmxClip* input = source.make(core);
    std::fflush(stdout);
    TmxClip* clip = tmx_smooth_fps(core, input, nullptr, nullptr, "{misuse:1}", 0);
    std::printf("returned=%s\n", clip ? "clip" : tmx_error());
    return 0;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::wstring> args(argv + (argc > 2 ? 2 : argc), argv + argc);
    const std::wstring scenario = argc > 1 ? argv[1] : L"";
    int status = 64;
    if (scenario == L"create" && !args.empty())
        status = create(args);
    else if (scenario == L"create-bad" && !args.empty())
        status = create_bad(args);
    else if (scenario == L"misuse" && !args.empty())
        status = misuse(args);
    else
        std::fprintf(stderr, "usage: tmx_probe create|create-bad|misuse FOLDER [SECOND]\n");
    std::fflush(stdout);
    return status;
}
