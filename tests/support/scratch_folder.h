#pragma once
// A fresh folder under the temporary path for one test, removed with all it
// holds afterwards (read-only attributes included), and whole-file helpers
// for fixtures.

#include <string>
#include <vector>

namespace nx::test {

class ScratchFolder {
public:
    // Named "vorelin-<tag>-<process>-<counter>".
    explicit ScratchFolder(const std::wstring& tag);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::wstring& path() const { return path_; }
    std::wstring file(const std::wstring& name) const { return path_ + L"\\" + name; }
    // Names of what the folder holds, sorted.
    std::vector<std::wstring> list() const;

private:
    std::wstring path_;
};

// The temporary folder, without its closing backslash.
std::wstring temp_folder();
// Removes a folder and all it holds; read-only files too.
void remove_tree(const std::wstring& path);

bool file_exists(const std::wstring& path);
void write_file(const std::wstring& path, const std::string& bytes);
// The whole file, or "<missing>" when it cannot be opened. (A path converts
// to the wide string by itself.)
std::string read_file(const std::wstring& path);

} // namespace nx::test
