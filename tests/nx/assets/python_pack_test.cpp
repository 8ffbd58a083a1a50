// Packs written by Python's zipfile (tests/nx/assets/make_python_packs.py).

#include "nx/assets/asset_pack.h"
#include "tests/nx/assets/pack_test_support.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace nx::assets {
namespace {

// The parameter is a file name inside pack-fixtures, so one test body covers the packs in the list
// below.
class PythonPackTest : public ::testing::TestWithParam<const char*> {};

TEST_P(PythonPackTest, OpensAndServesEntriesAndTheImage) {
    test::ScratchFolder scratch("python-pack");
    test::WorkingFolder working(scratch.path());
    const std::wstring path = (test::executable_folder() / "pack-fixtures" / GetParam()).wstring();
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    ASSERT_EQ(pack.romfs_size(), 600000u);
    std::vector<uint8_t> image(600000);
    pack.read_romfs(image.data(), 0, image.size());
    EXPECT_EQ(image, test::romfs_image(600000));

    uint64_t size = 0;
    // The returned buffer belongs to the caller and comes from the process heap, hence the
    // HeapFree calls; size receives the entry's length, here 100 * 14 = 1400 bytes.
    uint8_t* bytes = pack.read_entry_alloc("subsdk1.image", size);
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "python subsdk1";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), size), expected);
    HeapFree(GetProcessHeap(), 0, bytes);
    bytes = pack.read_entry_alloc("spirv/empty.spv", size);
    EXPECT_EQ(size, 0u);
    HeapFree(GetProcessHeap(), 0, bytes);
    char sdk[10];
    // The buffer matches the entry's 10 bytes exactly, with no room for a terminator, so the
    // string below is built from an explicit length.
    pack.read_entry("sdk.image", sdk, sizeof sdk);
    EXPECT_EQ(std::string(sdk, sizeof sdk), "python sdk");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, PythonPackTest,
                         ::testing::Values("python.pak", "python-streamed.pak",
                                           "python-zip64.pak"));

// The classic zip end record counts entries in 16 bits, so at most 65535; finding and reading
// number 69999 shows that the directory is read past that limit.
TEST(PythonZip64Pack, HoldsMoreThan65535Entries) {
    test::ScratchFolder scratch("python-zip64");
    test::WorkingFolder working(scratch.path());
    const std::wstring path =
        (test::executable_folder() / "pack-fixtures" / "python-zip64.pak").wstring();
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    EXPECT_TRUE(pack.has_entry("spirv/p069999.spv"));
    char text[5];
    pack.read_entry("spirv/p069999.spv", text, sizeof text);
    EXPECT_EQ(std::string(text, sizeof text), "69999");
}

} // namespace
} // namespace nx::assets
