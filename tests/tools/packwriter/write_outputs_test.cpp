// Writes packs into "packwriter-outputs" beside the executable for the
// Python check that runs after this test (check_with_python.py).

#include "tools/packwriter/pack_writer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <filesystem>

namespace nx::packwriter {
namespace {

// Writes three packs with pack_writer into a folder beside the executable and leaves them there
// for the later Python check; the tests themselves assert just that writing succeeds. Each builds
// its contents with `input`, picks options and hands both to `write`, which creates the folder
// first.
std::filesystem::path output_folder() {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), 32768);
    return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path() /
           "packwriter-outputs";
}

PackInput input(uint64_t romfs_size) {
    PackInput in;
    in.romfs.resize(romfs_size);
    // The shifted term changes the pattern every 2048 bytes, so blocks differ: byte 0 is 0, byte
    // 2048 is 1. Without it the data would repeat every 256 bytes.
    for (uint64_t i = 0; i < romfs_size; ++i)
        in.romfs[i] = static_cast<uint8_t>((i * 131 + (i >> 11)) & 0xFF);
    for (const char* name :
         {"main.image", "subsdk0.image", "subsdk1.image", "sdk.image", "spirv/results.tsv"}) {
        ZipEntry e;
        e.name = name;
        e.data.assign(name, name + std::strlen(name));
        in.files.push_back(std::move(e));
    }
    // An entry without data, so that each pack also holds a file of zero length.
    ZipEntry empty;
    empty.name = "spirv/empty.spv";
    in.files.push_back(empty);
    return in;
}

void write(const char* name, const PackInput& in, const PackOptions& options) {
    std::filesystem::create_directories(output_folder());
    std::string error;
    ASSERT_TRUE(write_pack((output_folder() / name).wstring(), in, options, &error)) << error;
}

TEST(PackWriterOutputs, Plain) {
    write("plain.pak", input(600000), {});
}

TEST(PackWriterOutputs, ForcedZip64StoredBlocks) {
    PackOptions options;
    options.force_zip64 = true;
    options.block_method = zip_stored;
    write("zip64.pak", input(262144), options);
}

TEST(PackWriterOutputs, ManyEntries) {
    PackInput in = input(300000);
    // With the 6 files from `input` this makes 66006, more than the 65535 a classic ZIP's 16-bit
    // entry count can hold.
    for (int i = 0; i < 66000; ++i) {
        ZipEntry e;
        e.name = "spirv/" + std::to_string(i) + ".spv";
        e.data.assign(e.name.begin(), e.name.end());
        e.method = zip_stored;
        in.files.push_back(std::move(e));
    }
    PackOptions options;
    options.reverse_order = true;
    write("many.pak", in, options);
}

} // namespace
} // namespace nx::packwriter
