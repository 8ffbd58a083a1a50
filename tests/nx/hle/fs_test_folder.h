#pragma once
// A fresh folder under the temporary path for one test, removed with all it
// holds afterwards, and whole-file helpers for fixtures.

#include <string>

namespace nx::hle::testing {

class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

bool file_exists(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& bytes);
// The whole file, or "<missing>".
std::string read_file(const std::wstring& path);

} // namespace nx::hle::testing
