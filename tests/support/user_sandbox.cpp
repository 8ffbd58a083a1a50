/*
 * Points the process at a private folder before the tests and deletes it afterwards, through
 * gtest's global environment hooks.
 */
#include "tests/support/user_sandbox.h"

#include <windows.h>

namespace nx::test {

namespace fs = std::filesystem;

UserSandbox::UserSandbox(const std::string& tag)
    : folder_(fs::temp_directory_path() /
              ("vorelin-" + tag + "-" + std::to_string(GetCurrentProcessId()))) {}

void UserSandbox::SetUp() {
    std::error_code ignored;
    // Clears what an earlier process with the same number left; the error code overload keeps a
    // failed removal from throwing.
    fs::remove_all(folder_, ignored);
    fs::create_directories(folder_);
    // Child processes started later inherit this value by default.
    SetEnvironmentVariableW(L"LOCALAPPDATA", folder_.c_str());
    SetCurrentDirectoryW(folder_.c_str());
}

void UserSandbox::TearDown() {
    // The working folder cannot be removed while it is in use.
    SetCurrentDirectoryW(fs::temp_directory_path().c_str());
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
}

const UserSandbox& add_user_sandbox(const std::string& tag) {
    auto* sandbox = new UserSandbox(tag); // gtest owns it
    ::testing::AddGlobalTestEnvironment(sandbox);
    return *sandbox;
}

} // namespace nx::test
