/*
 * Checks the developer save, a private copy in its own VorelinDev folder to which the game's save
 * file system is redirected. A launch copies the player's save if there is one; an import copies a
 * checkpoint file after checking it and can hand back one slot's block. A result of 1 means done,
 * 0 means that an open save file has to be closed first, and other codes are refusals. The active
 * path is process-wide and outlives a test, so the first test has to run first and later ones
 * compare with the path they find.
 */
#include "nx/dev/dev_save.h"

#include "nx/hle/fs_save.h"
#include "tests/support/scratch_folder.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace nx::dev;
using nx::test::ScratchFolder;

// Builds a whole save whose blocks carry what an import checks: the slot number in byte 0, a 1 in
// byte 1 and the tag 0x10300 at 13940. Byte 100 also differs from slot to slot, 0x45 in slot 5 for
// one, and the remaining bytes hold fill, which tells one save from another.
std::string save_bytes(uint8_t fill) {
    std::string bytes(kSaveFileSize, static_cast<char>(fill));
    for (uint32_t slot = 0; slot < kCheckpointSlots; ++slot) {
        char* block = bytes.data() + slot * kCheckpointBlockSize;
        block[0] = static_cast<char>(slot);
        block[1] = 1;
        const uint32_t tag = 0x10300;
        std::memcpy(block + 13940, &tag, sizeof tag);
        block[100] = static_cast<char>(0x40 + slot);
    }
    return bytes;
}

std::string utf8(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

// The counter that ends a developer folder's name.
long counter_of(const std::wstring& save) {
    // For a save in the folder VorelinDev-1234-7, the first cut drops the file name and the second
    // leaves the text 7.
    const std::wstring folder = save.substr(0, save.rfind(L'\\'));
    return std::stol(folder.substr(folder.rfind(L'-') + 1));
}

// The hook through which the save file system learns its path. False means that no developer save
// is active and the redirect doesn't apply; a null path asks for that answer alone.
bool developer_save_path(std::wstring* path) {
    if (!dev_save_active()) return false;
    if (path) *path = current_save_path();
    return true;
}

// A scratch folder as the working folder and the temporary folder, so the
// program's relative "save.dat" and every developer folder land inside it.
struct DevSave : ::testing::Test {
    ScratchFolder scratch{L"dev-save"};
    wchar_t old_folder[MAX_PATH + 1] = {};
    std::wstring old_tmp;

    void SetUp() override {
        GetCurrentDirectoryW(MAX_PATH + 1, old_folder);
        ASSERT_TRUE(SetCurrentDirectoryW(scratch.path().c_str()));
        wchar_t tmp[1024];
        const DWORD n = GetEnvironmentVariableW(L"TMP", tmp, 1024);
        old_tmp = n && n < 1024 ? std::wstring(tmp, n) : std::wstring();
        use_temp(scratch.file(L"temp"));
        nx::hle::set_save_redirect(&developer_save_path);
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"TMP", old_tmp.empty() ? nullptr : old_tmp.c_str());
        // Windows doesn't remove a folder that is a process's working folder, so the old one is
        // restored before scratch is destroyed.
        SetCurrentDirectoryW(old_folder);
    }
    static void use_temp(const std::wstring& folder) {
        CreateDirectoryW(folder.c_str(), nullptr);
        SetEnvironmentVariableW(L"TMP", folder.c_str());
    }
};

// First in its process, while no developer save is active yet: a start that
// needs one while the game has a save file open waits for it to close.
TEST_F(DevSave, EnsureWaitsForOpenSaveFilesThenCopiesOnce) {
    ASSERT_FALSE(dev_save_active()) << "runs first in its process";
    EXPECT_STREQ(current_save_path(), L"save.dat");
    nx::test::write_file(L"save.dat", "before the start");
    nx::hle::SaveFileSystem& fs = nx::hle::save_file_system();
    ASSERT_EQ(fs.mount(), 0u);
    uint32_t object = 0;
    ASSERT_EQ(fs.open_file(nx::hle::kSaveModeRead, &object), 0u);
    // 0 means not yet: nothing is switched while the handle is open, and the caller has to ask
    // again after the close.
    EXPECT_EQ(ensure_dev_save_copy(), 0);
    EXPECT_FALSE(dev_save_active());
    fs.close(object);

    ASSERT_EQ(ensure_dev_save_copy(), 1);
    ASSERT_TRUE(dev_save_active());
    const std::wstring copy = current_save_path();
    EXPECT_EQ(nx::test::read_file(copy), "before the start");
    // The file system follows through developer_save_path, without a new mount.
    EXPECT_EQ(fs.save_path(), copy);
    EXPECT_EQ(ensure_dev_save_copy(), 1);
    EXPECT_EQ(std::wstring(current_save_path()), copy) << "no second copy";
}

TEST_F(DevSave, ALaunchCopiesSaveDatElseTheOlderSaveElseNothing) {
    struct Case {
        const char* name;
        bool save_dat, older;
        const char* copied; // null: no file
    } cases[] = {
        {"neither", false, false, nullptr},
        {"save.dat", true, true, "current"},
        {"only the older", false, true, "older"},
    };
    for (const Case& c : cases) {
        DeleteFileW(L"save.dat");
        DeleteFileW(L"save\\system_dat");
        RemoveDirectoryW(L"save");
        if (c.save_dat) nx::test::write_file(L"save.dat", "current");
        if (c.older) {
            CreateDirectoryW(L"save", nullptr);
            nx::test::write_file(L"save\\system_dat", "older");
        }
        // With neither save the launch still succeeds and a path becomes active, but no file
        // stands behind it.
        ASSERT_EQ(prepare_dev_save_copy(), 1) << c.name;
        ASSERT_TRUE(dev_save_active());
        const std::wstring copy = current_save_path();
        EXPECT_EQ(copy.rfind(scratch.file(L"temp\\VorelinDev-") +
                                 std::to_wstring(GetCurrentProcessId()) + L"-",
                             0),
                  0u)
            << utf8(copy);
        EXPECT_TRUE(copy.ends_with(L"\\save.dat"));
        if (c.copied) {
            EXPECT_EQ(nx::test::read_file(copy), c.copied) << c.name;
        } else {
            EXPECT_FALSE(nx::test::file_exists(copy)) << c.name;
        }
        EXPECT_EQ(nx::test::read_file(L"save.dat"), c.save_dat ? "current" : "<missing>")
            << "the player's save is left as it was";
    }
}

// The folder keeps within the path the file system is given: more than 246
// characters, or a temporary folder of 256 or more, and nothing is made.
TEST_F(DevSave, ATemporaryFolderTooLongMakesNoFolder) {
    const std::wstring before = current_save_path();
    std::wstring deep = scratch.path();
    // Ends with deep at 232 to 234 characters if the scratch path is shorter than that. From 180
    // the step adds a backslash and 53 letters, making 234; from 231 it still adds two letters, so
    // no name is empty. Even at 232, a backslash, VorelinDev- and the shortest process id, hyphen
    // and counter come to 247, one over the limit.
    while (deep.size() < 232) {
        deep += L"\\" + std::wstring(std::min<size_t>(60, 233 - deep.size()), L'd');
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << utf8(deep);
    }
    // The second path is 41 characters longer, at least 273, and so breaks the limit on the
    // temporary folder itself. It is only named, never created.
    for (const std::wstring& temp : {deep, deep + L"\\" + std::wstring(40, L'x')}) {
        SetEnvironmentVariableW(L"TMP", temp.c_str());
        wchar_t out[kDevSavePathCapacity] = L"unchanged";
        EXPECT_EQ(make_dev_save_folder(out), kTemporaryFolderUnusable) << temp.size();
        EXPECT_EQ(prepare_dev_save_copy(), kTemporaryFolderUnusable);
        EXPECT_STREQ(out, L"unchanged");
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((deep + L"\\VorelinDev-*").c_str(), &found);
    EXPECT_EQ(search, INVALID_HANDLE_VALUE) << "a folder was made";
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    EXPECT_EQ(std::wstring(current_save_path()), before);
}

// A temporary folder named outside the ANSI code page still works.
TEST_F(DevSave, ATemporaryFolderOutsideTheCodePageWorks) {
    use_temp(scratch.file(L"temp-\u03a9"));
    nx::test::write_file(L"save.dat", "omega");
    ASSERT_EQ(prepare_dev_save_copy(), 1);
    const std::wstring copy = current_save_path();
    EXPECT_NE(copy.find(L"temp-\u03a9\\VorelinDev-"), std::wstring::npos) << utf8(copy);
    EXPECT_EQ(nx::test::read_file(copy), "omega");
}

TEST_F(DevSave, ImportRefusesWhatIsNoWholeSaveAndLeavesThePath) {
    ASSERT_EQ(prepare_dev_save_copy(), 1);
    const std::wstring before = current_save_path();
    const std::string good = save_bytes(0x11);
    std::string wrong_slot = good, wrong_one = good, wrong_tag = good;
    // Each string breaks one field of block 2. The tag is stored little-endian as 00 03 01 00, so
    // byte 13941 holds the 03 that is cleared.
    wrong_slot[2 * kCheckpointBlockSize] = 3;
    wrong_one[2 * kCheckpointBlockSize + 1] = 2;
    wrong_tag[2 * kCheckpointBlockSize + 13941] = 0; // 0x10300 becomes 0x10000
    // The size is checked with or without a block. The last case asks for slot 1 of the save whose
    // block 2 is broken, and succeeds because only the requested block is examined. It must stay
    // last: success moves the save path, and a refused case after it would no longer match before.
    struct Case {
        const char* name;
        std::string bytes;
        bool with_block;
        uint32_t slot;
        int code;
    } cases[] = {
        {"one byte more", good + "x", false, 0, kNotASave},
        {"one byte less", good.substr(1), true, 0, kNotASave},
        {"slot number", wrong_slot, true, 2, kNotASave},
        {"not 1", wrong_one, true, 2, kNotASave},
        {"record tag", wrong_tag, true, 2, kNotASave},
        {"the tag of another slot", wrong_tag, true, 1, 1},
    };
    for (const Case& c : cases) {
        const std::wstring file = scratch.file(L"import.bin");
        nx::test::write_file(file, c.bytes);
        std::vector<uint8_t> block(kCheckpointBlockSize);
        EXPECT_EQ(
            import_dev_save(utf8(file).c_str(), c.slot, c.with_block ? block.data() : nullptr),
            c.code)
            << c.name;
        if (c.code != 1) {
            EXPECT_EQ(std::wstring(current_save_path()), before) << c.name;
        }
    }
    // Arguments are refused before any file is opened.
    std::vector<uint8_t> block(kCheckpointBlockSize);
    // none.bin is never written, so a call that tried to open it would answer with a file error
    // instead.
    EXPECT_EQ(import_dev_save(utf8(scratch.file(L"none.bin")).c_str(), 20, block.data()),
              kBadArgument);
    EXPECT_EQ(import_dev_save("", 0, nullptr), kBadArgument);
    EXPECT_EQ(import_dev_save(nullptr, 0, nullptr), kBadArgument);
    // Windows errors come back negated. These bytes aren't valid UTF-8, and the missing file below
    // gives -2, as ERROR_FILE_NOT_FOUND is 2.
    EXPECT_EQ(import_dev_save("\xff\xfe", 0, nullptr),
              -static_cast<int>(ERROR_NO_UNICODE_TRANSLATION));
    EXPECT_EQ(import_dev_save_file(utf8(scratch.file(L"none.bin")).c_str()),
              -static_cast<int>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(import_dev_save_file(utf8(scratch.path()).c_str()), kNotASave) << "a folder";
}

// The path never moves under an open save file: the import waits for it to
// close, and the save file system then serves the imported copy.
TEST_F(DevSave, ImportWaitsForOpenSaveFilesThenTheFileSystemOpensTheCopy) {
    nx::test::write_file(L"save.dat", save_bytes(0x22));
    ASSERT_EQ(prepare_dev_save_copy(), 1);
    nx::hle::SaveFileSystem& fs = nx::hle::save_file_system();
    ASSERT_EQ(fs.mount(), 0u);
    uint32_t object = 0;
    ASSERT_EQ(fs.open_file(nx::hle::kSaveModeRead, &object), 0u);
    const std::wstring before = current_save_path();
    const std::wstring file = scratch.file(L"checkpoint.bin");
    const std::string imported = save_bytes(0x33);
    nx::test::write_file(file, imported);
    std::vector<uint8_t> block(kCheckpointBlockSize, 0);
    // A block copied from slot 5 would begin with 5, so a first byte still at 0 shows that the
    // buffer wasn't filled.
    EXPECT_EQ(import_dev_save(utf8(file).c_str(), 5, block.data()), 0);
    EXPECT_EQ(std::wstring(current_save_path()), before);
    EXPECT_EQ(block[0], 0) << "nothing read while the file was open";
    // This call only needs a developer save to be active, so it answers 1 even with the file open,
    // unlike the import, which has to move the path.
    EXPECT_EQ(ensure_dev_save_copy(), 1) << "already active";
    fs.close(object);

    ASSERT_EQ(import_dev_save(utf8(file).c_str(), 5, block.data()), 1);
    EXPECT_EQ(0, std::memcmp(block.data(), imported.data() + 5 * kCheckpointBlockSize,
                             kCheckpointBlockSize));
    const std::wstring first = current_save_path();
    ASSERT_EQ(import_dev_save_file(utf8(file).c_str()), 1);
    const std::wstring second = current_save_path();
    EXPECT_NE(first, before);
    // An import doesn't write over the copy before it: each success gets a new folder with the
    // next counter.
    EXPECT_EQ(counter_of(second), counter_of(first) + 1);
    EXPECT_EQ(nx::test::read_file(second), imported);

    EXPECT_EQ(fs.save_path(), second);
    ASSERT_EQ(fs.open_file(nx::hle::kSaveModeRead, &object), 0u);
    std::vector<char> head(16);
    // The 16 bytes are slot 0's number, the 1 and then 14 bytes of fill, 0x33 from the import
    // where the launch copy had 0x22.
    nx::hle::SaveIo io;
    io.size = head.size();
    io.buffer = head.data();
    io.buffer_size = head.size();
    io.has_buffer = true;
    uint64_t count = 0;
    EXPECT_EQ(fs.read(object, io, &count), 0u);
    EXPECT_EQ(count, head.size());
    EXPECT_EQ(std::string(head.data(), head.size()), imported.substr(0, head.size()));
    fs.close(object);
}

} // namespace
