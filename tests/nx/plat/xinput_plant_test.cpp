// XInput comes only from the system folder: a library named like it, planted
// beside the program, is never loaded, and the program imports none.
// A test executable of its own: it starts child processes, which this suite
// keeps apart from the tests that must crash loudly when they fail.
#include "nx/plat/xinput_pads.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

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

// The DLL names an image imports, read from its import directory.
std::vector<std::string> imported_dlls(const std::byte* base) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    std::vector<std::string> names;
    if (dir.VirtualAddress == 0) return names;
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress);
         d->Name != 0; ++d) {
        std::string name = reinterpret_cast<const char*>(base + d->Name);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        names.push_back(name);
    }
    return names;
}

// The program reaches XInput only through the library it loads itself.
TEST(XInputLibrary, TheProgramImportsNoXInputLibrary) {
    const std::wstring program = (test::executable_folder() / "Vorelin.exe").wstring();
    const HMODULE image = LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(image, nullptr) << GetLastError();
    const auto* base =
        reinterpret_cast<const std::byte*>(reinterpret_cast<uintptr_t>(image) & ~uintptr_t{3});
    const std::vector<std::string> names = imported_dlls(base);
    EXPECT_NE(std::find(names.begin(), names.end(), "kernel32.dll"), names.end());
    for (const std::string& name : names) EXPECT_EQ(name.find("xinput"), std::string::npos) << name;
    FreeLibrary(image);
}

} // namespace
} // namespace nx::plat
