#pragma once
// A fresh folder under the temporary path for one test, removed afterwards
// (read-only attributes included).

#include <string>
#include <vector>

namespace nx::settings::testing {

class TestFolder {
public:
    TestFolder();
    ~TestFolder();
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const wchar_t* name) const { return path_ + L"\\" + name; }
    // Names of the files in the folder, sorted.
    std::vector<std::wstring> list() const;

private:
    std::wstring path_;
};

// Whole-file helpers for fixtures.
void write_bytes(const std::wstring& path, const std::string& bytes);
std::string read_bytes(const std::wstring& path);

} // namespace nx::settings::testing
