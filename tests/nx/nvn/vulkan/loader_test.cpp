// The platform's Vulkan loader: the system's vulkan-1.dll, never one planted
// beside the program; and the Win32 surface extension name.
#include <windows.h>

#include <string>

#include <gtest/gtest.h>

#include "nx/nvn/vulkan/vulkan_platform.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"

namespace {

// Accepts an address anywhere inside a loaded module, such as that of a function. The reference
// count is left unchanged, so no FreeLibrary is owed; an address outside every module gives an
// empty string.
std::wstring module_path_of(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return L"";
    wchar_t path[MAX_PATH * 4];
    // The count leaves out the terminator, and is 0 on failure, which gives an empty path.
    const DWORD n = GetModuleFileNameW(module, path, static_cast<DWORD>(std::size(path)));
    return std::wstring(path, n);
}

// Run as a child from the copied program in the next test, where its own folder holds the planted
// library.
TEST(VulkanLoader, DISABLED_ChildReportsWhereItsLoaderCameFrom) {
    const PFN_vkGetInstanceProcAddr proc = nx::plat::vulkan_loader_proc();
    ASSERT_NE(proc, nullptr);
    // vkCreateInstance resolves without an instance in a real loader, while the planted library
    // returns null for every name.
    EXPECT_NE(proc(nullptr, "vkCreateInstance"), nullptr);
    const std::wstring path = module_path_of(reinterpret_cast<const void*>(proc));
    const std::wstring own_folder = nx::test::executable_folder().wstring();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the path begins with the program's folder.
    EXPECT_NE(path.rfind(own_folder, 0), 0u) << "loaded from the program's folder";
    std::printf("loader module: %ls\n", path.c_str());
}

// The test program is copied next to the planted library and run from there, so that the child
// does the checking in the folder where a planted library would be found.
TEST(VulkanLoader, AVulkanLibraryBesideTheProgramIsNotLoaded) {
    nx::test::ScratchFolder folder(L"planted-vulkan");
    const std::filesystem::path bin = nx::test::executable_folder();
    const std::wstring exe = folder.file(L"loader_test.exe");
    ASSERT_TRUE(CopyFileW(nx::test::executable_path().c_str(), exe.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW((bin / L"planted_vulkan" / L"vulkan-1.dll").c_str(),
                          folder.file(L"vulkan-1.dll").c_str(), FALSE));
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.folder = folder.path();
    const nx::test::ChildResult result = nx::test::run_child(
        exe, nx::test::gtest_child_arguments(L"VulkanLoader.DISABLED_ChildReports*"), options);
    EXPECT_EQ(result.exit_code, 0u) << result.output;
    // The exit code alone is not enough: a filter that matches no test can also end with 0. This
    // line shows that the child test ran to its end.
    EXPECT_NE(result.output.find("loader module: "), std::string::npos) << result.output;
}

TEST(VulkanLoader, TheSurfaceExtensionIsWin32s) {
    EXPECT_STREQ(nx::plat::vulkan_surface_extension(), "VK_KHR_win32_surface");
}

} // namespace
