// The guest's display layer is the host window: asking for the native window
// starts it (before or after the layer is created), every call answers the
// same window, and a window that cannot be made ends the process.
#include "guest/guest_functions.h"
#include "nx/nvn/entry/sdk_functions.h"
#include "nx/plat/window_internal.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint64_t kOpenDefaultDisplay = 0x70053b64d0;
constexpr uint64_t kCreateLayer = 0x70053b9830;
constexpr uint64_t kGetNativeWindow = 0x70053b9d10;
constexpr uint64_t kReturn = 0x7000050004;

// Arguments go in guest registers x0 and x1 and the result code comes back in x0, with 0 for
// success, while the answer itself is written through out. The default second argument, 1, equals
// the display id that kOpenDefaultDisplay hands out.
uint64_t call(uint64_t target, uint64_t* out, uint64_t second = 1) {
    alignas(16) nx::GuestContext ctx{};
    ctx.x[0] = reinterpret_cast<uintptr_t>(out);
    ctx.x[1] = second;
    nx::fixture::call_indirect(&ctx, target, kReturn);
    return ctx.x[0];
}

HWND native_window() {
    uint64_t window = 0;
    EXPECT_EQ(call(kGetNativeWindow, &window), 0u);
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
}

// The DISABLED_ tests are skipped in an ordinary run and started by run() in processes of their
// own, since which call comes first can be tried just once per process.
TEST(DisplayChild, DISABLED_NativeWindowFirst) {
    const HWND first = native_window();
    ASSERT_TRUE(IsWindow(first));
    uint64_t display = 0, layer = 0;
    EXPECT_EQ(call(kOpenDefaultDisplay, &display), 0u);
    EXPECT_EQ(call(kCreateLayer, &layer, display), 0u);
    EXPECT_EQ(display, 1u);
    EXPECT_EQ(layer, 1u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(native_window(), first);
}

TEST(DisplayChild, DISABLED_LayerFirst) {
    uint64_t layer = 0;
    EXPECT_EQ(call(kCreateLayer, &layer), 0u);
    EXPECT_EQ(layer, 1u);
    const HWND window = native_window();
    EXPECT_TRUE(IsWindow(window));
    EXPECT_EQ(native_window(), window);
}

TEST(DisplayChild, DISABLED_WindowCannotBeMade) {
    nx::plat::force_window_creation_failure_for_testing();
    uint64_t layer = 0;
    call(kCreateLayer, &layer);
    // Reached only if the call came back; the parent test searches the output for this text.
    std::printf("not ended\n");
}

// The scenario is the child test's name without its DISABLED_ prefix, so renaming one means
// changing the other. The scratch folder lasts until the child's result is in, because it is
// destroyed when this function returns.
nx::test::ChildResult run(const wchar_t* scenario) {
    nx::test::ScratchFolder folder{L"display-window"};
    const std::wstring copy = folder.file(L"display_child.exe");
    EXPECT_TRUE(CopyFileW(nx::test::executable_path().c_str(), copy.c_str(), FALSE));
    nx::test::ChildOptions options;
    options.folder = folder.path();
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"NX_HEADLESS", L"1"}};
    return nx::test::run_child(
        copy, nx::test::gtest_child_arguments(std::wstring(L"DisplayChild.DISABLED_") + scenario),
        options);
}

TEST(DisplayWindow, NativeWindowIsTheHostWindow) {
    for (const wchar_t* scenario : {L"NativeWindowFirst", L"LayerFirst"}) {
        const nx::test::ChildResult r = run(scenario);
        EXPECT_EQ(r.exit_code, 0u) << r.output;
    }
}

TEST(DisplayWindow, AWindowThatCannotBeMadeEndsTheProcess) {
    const nx::test::ChildResult r = run(L"WindowCannotBeMade");
    // Exit code 4 tells the intended end apart from gtest's own codes, 0 for a pass and 1 for a
    // failure.
    EXPECT_EQ(r.exit_code, 4u) << r.output;
    EXPECT_NE(r.output.find("Unable to create graphics window\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("not ended"), std::string::npos);
}

} // namespace
