// The window's size rules, and the real window driven in child processes.
#include "nx/pace/pace.h"
#include "nx/plat/window_internal.h"
#include "nx/plat/window_switches.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace nx::plat {
namespace {

TEST(WindowSize, StartupClientSizeFollowsTheScreenAndTheAspect) {
    struct Case {
        int32_t screen_height;
        const char* resolution;
        uint32_t width, height;
    };
    const Case cases[] = {
        {1080, nullptr, 1536, 864}, {600, nullptr, 960, 540}, // the 540-line floor
        {1080, "4x3", 1152, 864},   {900, nullptr, 1280, 720}, {900, "4x3", 960, 720},
        {2160, "21x9", 4032, 1728}, {900, "16x0", 11520, 720}, // a height of 0 counts as 1
        {900, "wide", 1280, 720},                              // unreadable: 16:9
    };
    for (const Case& c : cases) {
        const AspectRatio aspect = parse_resolution_aspect(c.resolution);
        const ClientSize size = startup_client_size(c.screen_height, aspect.width, aspect.height);
        EXPECT_EQ(size.width, c.width)
            << c.screen_height << " " << (c.resolution ? c.resolution : "");
        EXPECT_EQ(size.height, c.height) << c.screen_height;
    }
}

// The window class loads icon 101 of the program; the build draws it.
TEST(WindowIcon, TheProgramCarriesIconResource101) {
    const std::wstring program = (nx::test::executable_folder() / L"Vorelin.exe").wstring();
    const HMODULE module = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    for (int size : {16, 32, 48, 256}) {
        const HANDLE icon = LoadImageW(module, MAKEINTRESOURCEW(101), IMAGE_ICON, size, size, 0);
        EXPECT_NE(icon, nullptr) << size;
        if (icon) DestroyIcon(static_cast<HICON>(icon));
    }
    FreeLibrary(module);
}

// A copy of this executable in a folder of its own, so that what the child
// saves does not land beside the build's executables.
struct ChildRun {
    nx::test::ScratchFolder folder{L"plat-window"};
    nx::test::ChildResult result;
    std::string settings_file() const {
        return nx::test::read_file(folder.file(L"vorelin-settings.ini"));
    }
};

void run_window_child(ChildRun& run, const wchar_t* scenario,
                      std::vector<std::pair<std::wstring, std::wstring>> environment = {}) {
    const std::wstring copy = run.folder.file(L"window_child.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = run.folder.path();
    options.output = nx::test::ChildOutput::capture;
    // The test's own aspect switch must not leak into a child that sets none.
    bool sets_resolution = false;
    for (const auto& [name, value] : environment) sets_resolution |= name == L"NX_RESOLUTION";
    if (!sets_resolution) environment.emplace_back(L"NX_RESOLUTION", L"");
    options.environment = std::move(environment);
    options.timeout_ms = 60000;
    run.result = nx::test::run_child(
        copy, nx::test::gtest_child_arguments(std::wstring(L"RealWindow.DISABLED_") + scenario),
        options);
}

TEST(RealWindow, KeysModesAndSizes) {
    ChildRun run;
    run_window_child(run, L"KeysModesAndSizes");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
    EXPECT_EQ(run.result.output.find("Raw Input registration failed"), std::string::npos)
        << run.result.output;
    // Only for the record of what this display does.
    const size_t foreground = run.result.output.find("foreground:");
    if (foreground != std::string::npos)
        std::printf("%s\n",
                    run.result.output
                        .substr(foreground, run.result.output.find('\n', foreground) - foreground)
                        .c_str());
}

TEST(RealWindow, FourByThreeOnTheTestScreen) {
    ChildRun run;
    run_window_child(run, L"FourByThree", {{L"NX_RESOLUTION", L"4x3"}});
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
}

TEST(RealWindow, CloseAndQuitEndTheProcessWithStatusZero) {
    for (const wchar_t* scenario : {L"CloseMessage", L"RequestQuit"}) {
        ChildRun run;
        run_window_child(run, scenario);
        EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
        EXPECT_NE(run.result.output.find("window closed"), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("still running"), std::string::npos) << run.result.output;
    }
}

TEST(RealWindow, FailedCreationReturnsNull) {
    ChildRun run;
    run_window_child(run, L"CreationFailure");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
}

TEST(RealWindow, StressOfCopiesStartsAndQueriesDuringPolls) {
    ChildRun run;
    run_window_child(run, L"Stress");
    EXPECT_EQ(run.result.exit_code, 0u) << run.result.output;
}

} // namespace
} // namespace nx::plat

namespace nx::plat {
namespace {

// The render height the window asks live resolution for: one request per
// change, and a new height while a request is still open is asked at once.
TEST(RenderHeightRequest, OneRequestPerChangeAndNoneForTheCurrentHeight) {
    WindowState& s = window_state();
    const uint32_t current = nx::pace::live_resolution_current_height();
    request_render_height(static_cast<int32_t>(current), false);
    EXPECT_EQ(s.outstanding_generation, 0) << "the live height already";
    const int32_t other = current == 1080 ? 1440 : 1080;
    request_render_height(other, false);
    const int64_t first = s.outstanding_generation;
    EXPECT_GT(first, 0);
    EXPECT_EQ(nx::pace::live_resolution_status(), nx::pace::kLiveResolutionRequested);
    request_render_height(other, false);
    EXPECT_EQ(s.outstanding_generation, first) << "the same height again";
    request_render_height(other, true);
    EXPECT_EQ(s.outstanding_generation, first) << "forced asks again only after a rejection";
    request_render_height(2160, false);
    EXPECT_EQ(s.outstanding_generation, first + 1) << "still open: asked at once";
    EXPECT_EQ(s.requested_render_height, 2160);
}

} // namespace
} // namespace nx::plat
