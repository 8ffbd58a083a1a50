#pragma once
// One private folder for a whole test run that is both LOCALAPPDATA and the
// working folder, so per-user tool folders and logs written beside the
// working folder stay apart from the rest of the tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace nx::test {

class UserSandbox : public ::testing::Environment {
public:
    // "vorelin-<tag>-<process>" under the temporary folder.
    explicit UserSandbox(const std::string& tag);
    void SetUp() override;
    void TearDown() override;
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Registers a sandbox for the run: it is in place from the first test to the
// last.
const UserSandbox& add_user_sandbox(const std::string& tag);

} // namespace nx::test
