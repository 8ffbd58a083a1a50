// The bridge hands tweenmill its own folder, whatever that folder is called:
// names beyond ASCII and paths longer than MAX_PATH. (A name that is not valid
// UTF-16 cannot be made on this file system; folder_utf8_test covers its
// refusal.) tweenmill loads the plugins once per process from the first
// folder it is given, so every folder runs in a child process of its own:
// this executable again, told the folder through the environment.
#include "tests/support/child_process.h"
#include "tests/tweenbridge/bridge_library.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr wchar_t folder_variable[] = L"TWEENBRIDGE_TEST_FOLDER";
constexpr const wchar_t* shipped_files[] = {L"tweenbridge.dll", L"tweenmill.dll",
                                            L"svpflow1_vs.dll", L"svpflow2_vs.dll"};

using nx::test::environment_variable;

// ---- the child: loads the bridge from the folder it is given ----

TEST(BridgeFolderChild, OpensFromItsFolder) {
    const std::wstring folder = environment_variable(folder_variable);
    if (folder.empty()) GTEST_SKIP() << "runs only as the child of BridgeFolder";

    const tweenbridge_test::BridgeLibrary bridge =
        tweenbridge_test::load_bridge(folder + L"\\tweenbridge.dll");
    ASSERT_TRUE(bridge.bound()) << "cannot load the bridge: " << GetLastError();
    TweenbridgeHandle* handle = bridge.open();
    ASSERT_NE(handle, nullptr);
    // The plugins that answer are the copies in this folder (the system may
    // report the path without its verbatim prefix).
    wchar_t plugin[32768];
    const DWORD length =
        GetModuleFileNameW(GetModuleHandleW(L"svpflow1_vs.dll"), plugin, DWORD(std::size(plugin)));
    const std::wstring expected = folder + L"\\svpflow1_vs.dll";
    const std::wstring reported(plugin, length);
    EXPECT_TRUE(reported == expected || L"\\\\?\\" + reported == expected);

    constexpr uint32_t width = 64, height = 64, factor = 3;
    std::vector<uint8_t> a(size_t{width} * height * 3 / 2), b(a.size()), out(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<uint8_t>(i * 7);
        b[i] = static_cast<uint8_t>(i * 11 + 5);
    }
    ASSERT_EQ(bridge.begin(handle, a.data(), b.data(), width, height, factor), 1);
    ASSERT_EQ(bridge.frame(handle, 1, out.data()), 1);
    for (size_t i = 0; i < a.size(); ++i)
        ASSERT_EQ(out[i], svp_test::blend_sample(a[i], b[i], 1, factor)) << i;
    bridge.close(handle);
}

// ---- the parent: makes each folder and runs the child in it ----

// Exit code of this executable run as the child for the folder.
DWORD run_child(const std::wstring& folder) {
    nx::test::ChildOptions options;
    options.environment = {{folder_variable, folder}};
    return nx::test::run_this_test(L"BridgeFolderChild.*", options).exit_code;
}

// A folder tree under the temporary folder holding the shipped files, removed
// again at the end.
class ShippedFolder {
public:
    // Made through verbatim paths, so the long case needs no long-path
    // opt-in; a folder short enough is loaded by its ordinary path, as the
    // program loads the bridge.
    explicit ShippedFolder(const std::vector<std::wstring>& components) {
        wchar_t temp[MAX_PATH + 1];
        const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
        std::wstring path = L"\\\\?\\" + std::wstring(temp, length) + L"tweenbridge-folder-" +
                            std::to_wstring(GetCurrentProcessId());
        for (const std::wstring& component : components) {
            if (!CreateDirectoryW(path.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return;
            made_.push_back(path);
            path += L"\\" + component;
        }
        if (!CreateDirectoryW(path.c_str(), nullptr)) return;
        made_.push_back(path);
        const std::wstring stage = tweenbridge_test::stage_folder();
        for (const wchar_t* file : shipped_files)
            if (!CopyFileW((stage + file).c_str(), (path + L"\\" + file).c_str(), FALSE)) return;
        path_ = path.size() - 4 < MAX_PATH ? path.substr(4) : path;
    }
    ~ShippedFolder() {
        if (!made_.empty())
            for (const wchar_t* file : shipped_files)
                DeleteFileW((made_.back() + L"\\" + file).c_str());
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) RemoveDirectoryW(it->c_str());
    }
    // Empty when the folder could not be made.
    const std::wstring& path() const { return path_; }

private:
    std::vector<std::wstring> made_;
    std::wstring path_;
};

struct FolderCase {
    const char* what;
    std::vector<std::wstring> components;
};

TEST(BridgeFolder, FindsThePluginsBesideItself) {
    const std::wstring long_component(80, L'\u00e9');
    const FolderCase cases[] = {
        {"plain", {L"plain"}},
        {"beyond ASCII", {L"Vorelin \u00c5ngstr\u00f6m \u65e5\u672c \U0001F3AC"}},
        {"longer than MAX_PATH", {long_component, long_component, long_component, long_component}},
    };
    for (const FolderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const ShippedFolder folder(c.components);
        ASSERT_FALSE(folder.path().empty()) << "cannot make the folder: " << GetLastError();
        if (c.components.size() > 1) {
            EXPECT_GT(folder.path().size(), size_t{MAX_PATH});
        }
        EXPECT_EQ(run_child(folder.path()), 0u);
    }
}

} // namespace
