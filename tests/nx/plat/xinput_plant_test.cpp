// A library named like XInput's, planted beside the program, is never loaded.
// A test executable of its own: it starts child processes, which this suite
// keeps apart from the tests that must crash loudly when they fail.
#include "nx/plat/xinput_pads.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace nx::plat {
namespace {

// Child scenarios, run from a copy of this executable in a folder that also
// holds a planted xinput1_4.dll.
bool beside_this_program(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    if (!module || GetModuleFileNameW(module, path, MAX_PATH) == 0) return false;
    return std::filesystem::path(path).parent_path() == test::executable_folder();
}

TEST(XInputLibraryChild, DISABLED_LoadsTheSystemLibrary) {
    ASSERT_NE(xinput_module(), nullptr);
    EXPECT_FALSE(beside_this_program(xinput_module()));
    EXPECT_FALSE(beside_this_program(GetModuleHandleW(L"xinput1_4.dll")));
    XINPUT_STATE state{};
    EXPECT_EQ(xinput_get_state_proc()(0, &state), DWORD{ERROR_DEVICE_NOT_CONNECTED});
}

TEST(XInputLibraryChild, DISABLED_LoadByNameTakesThePlant) {
    EXPECT_TRUE(beside_this_program(LoadLibraryW(L"xinput1_4.dll")));
}

TEST(XInputLibrary, APlantedLibraryBesideTheProgramIsNotLoaded) {
    test::ScratchFolder folder(L"xinput-plant");
    const std::filesystem::path plant = test::executable_folder() / "nx_plat_xinput_plant.dll";
    ASSERT_TRUE(std::filesystem::exists(plant));
    const std::wstring copy = folder.file(L"controllers.exe");
    ASSERT_TRUE(CopyFileW(test::executable_path().c_str(), copy.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(plant.wstring().c_str(), folder.file(L"xinput1_4.dll").c_str(), FALSE));

    test::ChildOptions options;
    options.folder = folder.path();
    options.output = test::ChildOutput::capture;
    // The plant is really in the way of a load by name: else this proves nothing.
    const test::ChildResult control = test::run_child(
        copy, test::gtest_child_arguments(L"XInputLibraryChild.DISABLED_LoadByNameTakesThePlant"),
        options);
    EXPECT_EQ(control.exit_code, 0u) << control.output;

    const test::ChildResult result = test::run_child(
        copy, test::gtest_child_arguments(L"XInputLibraryChild.DISABLED_LoadsTheSystemLibrary"),
        options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
}

} // namespace
} // namespace nx::plat
