/*
 * Builds the packs and folders that the pack tests work on: sample_input assembles a pack's
 * contents in memory, write_sample puts them on disk, and ScratchFolder and WorkingFolder give a
 * test a place of its own and undo it afterwards. Cleanup in both destructors swallows errors,
 * while setup errors throw or fail the test.
 */
#include "tests/nx/assets/pack_test_support.h"

#include "nx/assets/asset_pack.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>

namespace nx::assets::test {

// The romfs_byte pattern shifts by one every 2048 bytes (byte 0 is 0, byte 2048 is 1), so data
// taken from a neighbouring block does not match.
std::vector<uint8_t> romfs_image(uint64_t size) {
    std::vector<uint8_t> image(static_cast<size_t>(size));
    for (uint64_t i = 0; i < size; ++i) image[static_cast<size_t>(i)] = romfs_byte(i);
    return image;
}

std::vector<uint8_t> bytes_of(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

std::filesystem::path executable_folder() {
    return nx::test::executable_folder();
}

ScratchFolder::ScratchFolder(const std::string& tag) {
    static int serial = 0;
    // The process id keeps parallel test processes apart and the serial keeps folders within one
    // process apart; a leftover from an earlier process with the same id is cleared below.
    path_ = executable_folder() / "pack-scratch" /
            (tag + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++serial));
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    std::filesystem::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

WorkingFolder::WorkingFolder(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
}

// Declare this after the ScratchFolder so that it is destroyed first: Windows does not delete a
// folder that is still a process's working folder.
WorkingFolder::~WorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
}

packwriter::PackInput sample_input(uint64_t romfs_size) {
    packwriter::PackInput input;
    input.romfs = romfs_image(romfs_size);
    auto add = [&](const std::string& name, const std::string& text, uint16_t method) {
        packwriter::ZipEntry e;
        e.name = name;
        e.data = bytes_of(text);
        e.method = method;
        input.files.push_back(std::move(e));
    };
    add("main.image", "main image bytes", packwriter::zip_deflated);
    add("subsdk0.image", "subsdk0 image bytes", packwriter::zip_stored);
    add("subsdk1.image", "subsdk1 image bytes", packwriter::zip_deflated);
    add("sdk.image", std::string(5000, 's'), packwriter::zip_deflated);
    add("spirv/results.tsv", "hash\tgroup\tstage\n", packwriter::zip_stored);
    add("spirv/0123456789abcdef.spv", "spirv words", packwriter::zip_deflated);
    add("spirv/empty.resources", "", packwriter::zip_deflated);
    return input;
}

void write_sample(const std::wstring& path, const packwriter::PackInput& input,
                  const packwriter::PackOptions& options) {
    std::string error;
    // ASSERT_TRUE returns from this function only; the caller runs on with the failure recorded.
    ASSERT_TRUE(packwriter::write_pack(path, input, options, &error)) << error;
}

std::string read_text_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pack_error_of(const std::function<void()>& body) {
    try {
        body();
    } catch (const PackError& e) {
        return e.what();
    }
    return "";
}

} // namespace nx::assets::test
