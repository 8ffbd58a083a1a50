// A copy of the bridge under another file name cannot find its own folder,
// so it refuses to open. Its own process: the real tweenbridge.dll must not be
// loaded beside the copy, or the name lookup would find that one.
#include "tests/tweenbridge/bridge_library.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace {

using tweenbridge_test::executable_folder;

TEST(RenamedBridge, OpenReturnsNull) {
    const std::wstring original = tweenbridge_test::stage_folder() + L"tweenbridge.dll";
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    const std::wstring copy = std::wstring(temp) + L"tweenbridge-renamed-" +
                              std::to_wstring(GetCurrentProcessId()) + L".dll";
    ASSERT_TRUE(CopyFileW(original.c_str(), copy.c_str(), FALSE)) << GetLastError();

    // The copy sits in another folder; tweenmill.dll still comes from the
    // executable's folder through the standard search order.
    HMODULE module = LoadLibraryW(copy.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(GetModuleHandleW(L"tweenbridge.dll"), nullptr);
    auto open = tweenbridge_test::bind_export<TweenbridgeOpenFn>(module, "tweenbridge_open");
    auto close = tweenbridge_test::bind_export<TweenbridgeCloseFn>(module, "tweenbridge_close");
    ASSERT_NE(open, nullptr);
    ASSERT_NE(close, nullptr);
    TweenbridgeHandle* handle = open();
    EXPECT_EQ(handle, nullptr);
    close(handle);

    // The original under its own name opens (the control for the above).
    const tweenbridge_test::BridgeLibrary& bridge = tweenbridge_test::bridge();
    ASSERT_TRUE(bridge.bound());
    TweenbridgeHandle* real = bridge.open();
    EXPECT_NE(real, nullptr);
    bridge.close(real);

    FreeLibrary(module);
    DeleteFileW(copy.c_str());
}

} // namespace
