#pragma once
// Shared pieces of the pack tests: scratch folders in the build tree, a small
// valid pack's contents, and the RomFS byte pattern the fixtures use.

#include "tools/packwriter/pack_writer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace nx::assets::test {

// The byte at `offset` of every fixture's RomFS image (the Python fixture
// script computes the same).
inline uint8_t romfs_byte(uint64_t offset) {
    return static_cast<uint8_t>((offset * 131 + (offset >> 11)) & 0xFF);
}
std::vector<uint8_t> romfs_image(uint64_t size);

std::vector<uint8_t> bytes_of(const std::string& text);

// The folder of the running test executable.
std::filesystem::path executable_folder();

// A fresh folder under the executable's folder, removed again on destruction.
class ScratchFolder {
public:
    explicit ScratchFolder(const std::string& tag);
    ~ScratchFolder();
    const std::filesystem::path& path() const { return path_; }
    std::wstring file(const std::string& name) const { return (path_ / name).wstring(); }

private:
    std::filesystem::path path_;
};

// Makes the scratch folder the working folder for the object's lifetime, so
// that "assets-errors.log" lands there.
class WorkingFolder {
public:
    explicit WorkingFolder(const std::filesystem::path& folder);
    ~WorkingFolder();

private:
    std::filesystem::path previous_;
};

// The required entries and two SPIR-V files, one of them empty.
packwriter::PackInput sample_input(uint64_t romfs_size = 300000);

// Writes the pack or fails the test.
void write_sample(const std::wstring& path, const packwriter::PackInput& input,
                  const packwriter::PackOptions& options = {});

std::string read_text_file(const std::filesystem::path& path);

// The text of the PackError `body` raises, or "" when it raises nothing.
std::string pack_error_of(const std::function<void()>& body);

} // namespace nx::assets::test
