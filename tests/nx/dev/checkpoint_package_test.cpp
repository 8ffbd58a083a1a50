/*
 * Checks how one checkpoint is taken out of dev-checkpoints.pak, tested against its SHA-256 digest
 * and written to a temporary file that the developer save can import. The Package fixture points
 * the package folder and TMP at scratch folders; a test places a ready or freshly written archive
 * there and calls prepare, which folds path and error text into one string to compare. The
 * prepared file is process-wide state: a new preparation or delete_isolated_checkpoint removes it,
 * and TearDown does so while the folders still exist.
 */
#include "nx/dev/checkpoint_package.h"

#include "nx/dev/dev_save.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch_folder.h"
#include "tools/packwriter/zip_writer.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace nx::dev;
using nx::test::ScratchFolder;

constexpr char kBadEntry[] = "Checkpoint ZIP entry, CRC, length or SHA256 validation failed.";

std::wstring fixture(const wchar_t* name) {
    return (nx::test::executable_folder() / L"checkpoint-fixtures" / name).wstring();
}

std::string bytes_of(const std::wstring& path) {
    return nx::test::read_file(path);
}

std::wstring wide(const std::string& utf8) {
    // With -1 as the length the count includes the terminating null, which the second call writes
    // into the string and pop_back then drops.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), n);
    out.pop_back();
    return out;
}

// Wine keeps only the hidden and system attributes of a file, so the
// temporary mark can be checked only where the file system keeps it.
bool keeps_temporary_attribute(const std::wstring& probe) {
    nx::test::write_file(probe, "x");
    // Setting the attribute can succeed without the mark being stored, so it is read back.
    const bool kept = SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_TEMPORARY) &&
                      (GetFileAttributesW(probe.c_str()) & FILE_ATTRIBUTE_TEMPORARY) != 0;
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(probe.c_str());
    return kept;
}

// The package folder and the temporary folder are scratch folders, so every
// "VDV*.tmp" made can be counted.
struct Package : ::testing::Test {
    ScratchFolder beside{L"dev-package"};
    ScratchFolder temp{L"dev-package-temp"};
    std::wstring old_tmp;
    // entry is built from digest, and members are initialised in the order they are declared, so
    // digest has to stay ahead of it.
    std::string digest = bytes_of(fixture(L"digest.txt"));
    std::string entry = "checkpoints/" + digest + ".dat";

    void SetUp() override {
        ASSERT_EQ(digest.size(), 64u) << "the fixtures are missing";
        wchar_t tmp[1024];
        const DWORD n = GetEnvironmentVariableW(L"TMP", tmp, 1024);
        // The call returns the length without the null when the value fits, and 0 when TMP is
        // unset. An empty old_tmp makes TearDown remove the variable again.
        old_tmp = n && n < 1024 ? std::wstring(tmp, n) : std::wstring();
        SetEnvironmentVariableW(L"TMP", temp.path().c_str());
        use_checkpoint_package_folder_for_test((beside.path() + L"\\").c_str());
    }
    void TearDown() override {
        // The temporary file goes first, while TMP and its scratch folder are still in place; the
        // members are destroyed only after TearDown has returned.
        delete_isolated_checkpoint();
        use_checkpoint_package_folder_for_test(nullptr);
        SetEnvironmentVariableW(L"TMP", old_tmp.empty() ? nullptr : old_tmp.c_str());
    }
    std::wstring package() const { return beside.file(L"dev-checkpoints.pak"); }
    void place(const wchar_t* name) {
        ASSERT_TRUE(CopyFileW(fixture(name).c_str(), package().c_str(), FALSE));
    }
    void place_written(const std::vector<nx::packwriter::ZipEntry>& entries) {
        std::vector<uint8_t> bytes;
        nx::packwriter::ZipWriter writer;
        ASSERT_TRUE(writer.open_memory(&bytes));
        for (const auto& e : entries) ASSERT_TRUE(writer.add(e)) << writer.error();
        // finish must come before the bytes are used, since a ZIP archive keeps its central
        // directory at the end.
        ASSERT_TRUE(writer.finish()) << writer.error();
        nx::test::write_file(package(), std::string(bytes.begin(), bytes.end()));
    }
    // Holds the fixture save under the name that prepare asks for, so a test can spoil one
    // property and know what caused the refusal.
    nx::packwriter::ZipEntry sound_entry() const {
        nx::packwriter::ZipEntry e;
        e.name = entry;
        const std::string save = bytes_of(fixture(L"save.bin"));
        e.data.assign(save.begin(), save.end());
        return e;
    }
    size_t temporaries() const {
        size_t n = 0;
        for (const std::wstring& name : temp.list()) n += name.starts_with(L"VDV");
        return n;
    }
    // The default size leaves three bytes for each of MAX_PATH UTF-16 units, the most that one
    // unit takes in UTF-8. The buffer has at least one byte even for an out_size of 0, while the
    // callee is told out_size as given.
    std::string prepare(const std::string& digest_text, size_t out_size = MAX_PATH * 3) {
        std::vector<char> out(std::max<size_t>(out_size, 1), '\0');
        if (prepare_isolated_checkpoint(entry.c_str(), digest_text.c_str(), nullptr, out.data(),
                                        out_size))
            return std::string("path:") + out.data();
        return checkpoint_error_text();
    }
};

TEST_F(Package, WritesTheCheckedEntryToATemporaryFile) {
    place(L"sound.pak");
    const std::string first = prepare(digest);
    ASSERT_TRUE(first.starts_with("path:")) << first;
    EXPECT_STREQ(checkpoint_error_text(), "");
    const std::wstring path = wide(first.substr(5));
    EXPECT_EQ(path.rfind(temp.file(L"VDV"), 0), 0u);
    EXPECT_TRUE(path.ends_with(L".tmp"));
    EXPECT_EQ(bytes_of(path), bytes_of(fixture(L"save.bin")));
    if (keeps_temporary_attribute(temp.file(L"probe.bin")))
        EXPECT_NE(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_TEMPORARY, 0u);
    else
        std::printf("note: this file system does not keep the temporary attribute\n");
    std::vector<uint8_t> save(kSaveFileSize);
    {
        const std::string b = bytes_of(path);
        std::copy(b.begin(), b.end(), save.begin());
    }
    char text[65];
    ASSERT_TRUE(sha256_text(save.data(), save.size(), text));
    EXPECT_EQ(std::string(text), digest) << "BCrypt against hashlib";

    // A second preparation deletes the first file before it starts.
    const std::string second = prepare(digest);
    ASSERT_TRUE(second.starts_with("path:")) << second;
    EXPECT_FALSE(nx::test::file_exists(path));
    EXPECT_EQ(temporaries(), 1u);
    delete_isolated_checkpoint();
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(Package, EachFaultHasItsText) {
    std::string lower = digest;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Each copy breaks one property and leaves name and data as they were, so the refusal can come
    // from that property alone.
    auto crc = sound_entry();
    crc.crc32 = 0x12345678;
    auto encrypted = sound_entry();
    // Bit 0 of a ZIP entry's general purpose flags marks it as encrypted.
    encrypted.extra_flags = 1;
    auto folder = sound_entry();
    folder.folder_attributes = true;
    // Stored, with sizes that differ: no directory record can be so.
    nx::packwriter::ZipEntry impossible;
    impossible.name = "checkpoints/impossible.dat";
    impossible.method = nx::packwriter::zip_stored;
    impossible.data.assign(10, 1);
    impossible.declared_size = 20;

    // The cases run in order over one package path, and some setups clear away what the case
    // before left: the folder case first deletes the oversized file, and the next removes the
    // folder so that a file can take its place. Moving a case means checking what its setup will
    // find there.
    struct Case {
        const char* name;
        std::function<void()> setup;
        std::string digest;
        std::string text;
    } cases[] = {
        {"missing archive", [&] { DeleteFileW(package().c_str()); }, digest,
         "Place dev-checkpoints.pak beside the executable."},
        {"empty archive", [&] { nx::test::write_file(package(), ""); }, digest,
         "Invalid or oversized checkpoint package."},
        {"16 MiB and a byte",
         [&] { nx::test::write_file(package(), std::string(kCheckpointPackageLimit + 1, 'z')); },
         digest, "Invalid or oversized checkpoint package."},
        {"a folder",
         [&] {
             DeleteFileW(package().c_str());
             ASSERT_TRUE(CreateDirectoryW(package().c_str(), nullptr));
         },
         digest, "Invalid or oversized checkpoint package."},
        {"not a ZIP",
         [&] {
             RemoveDirectoryW(package().c_str());
             nx::test::write_file(package(), "PK nothing");
         },
         digest, "Cannot read checkpoint ZIP package."},
        {"impossible record beside a sound entry",
         [&] {
             // The requested entry is sound here, yet one impossible record elsewhere in the
             // directory makes the whole package unreadable.
             place_written({sound_entry(), impossible});
         },
         digest, "Cannot read checkpoint ZIP package."},
        {"65 entries", [&] { place(L"crowded.pak"); }, digest, kBadEntry},
        {"stored", [&] { place(L"stored.pak"); }, digest, kBadEntry},
        {"860,159 bytes", [&] { place(L"short.pak"); }, digest, kBadEntry},
        {"CRC", [&] { place_written({crc}); }, digest, kBadEntry},
        {"encrypted flag", [&] { place_written({encrypted}); }, digest, kBadEntry},
        {"directory entry", [&] { place_written({folder}); }, digest, kBadEntry},
        {"lower-case digest", [&] { place(L"sound.pak"); }, lower, kBadEntry},
        {"another digest", [&] { place(L"sound.pak"); }, std::string(64, 'A'), kBadEntry},
    };
    for (const Case& c : cases) {
        c.setup();
        EXPECT_EQ(prepare(c.digest), c.text) << c.name;
        EXPECT_EQ(temporaries(), 0u) << c.name;
    }
    RemoveDirectoryW(package().c_str());

    // The request itself.
    place(L"sound.pak");
    char out[8];
    // A size of 1 has room for the null alone and is refused as a request. The 8 bytes used
    // further down pass that check and fail later, when the finished path doesn't fit, hence the
    // other text.
    EXPECT_FALSE(prepare_isolated_checkpoint(entry.c_str(), digest.c_str(), nullptr, out, 1));
    EXPECT_STREQ(checkpoint_error_text(), "Invalid checkpoint package request.");
    // The casts give all three tuples the same type, which the braced list needs for the loop to
    // deduce its own.
    for (auto [e, d, o] : {std::tuple{entry.c_str(), (const char*)nullptr, out},
                           {(const char*)nullptr, digest.c_str(), out},
                           {entry.c_str(), digest.c_str(), (char*)nullptr}}) {
        // Emptied before each call, so that the text left by the call before can't pass for this
        // one's.
        set_checkpoint_error("");
        EXPECT_FALSE(prepare_isolated_checkpoint(e, d, nullptr, o, sizeof out));
        EXPECT_STREQ(checkpoint_error_text(), "Invalid checkpoint package request.");
    }
    // An out buffer too small for the path leaves no file behind.
    EXPECT_EQ(prepare(digest, 8), "Temporary checkpoint path is too long.");
    EXPECT_EQ(temporaries(), 0u);
    set_checkpoint_error("set");
    EXPECT_STREQ(checkpoint_error_text(), "set");
}

TEST_F(Package, DigestsAreExactUpperCaseText) {
    const char kAbc[] = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_TRUE(sha256_matches("abc", 3, kAbc));
    std::string lower(kAbc);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    EXPECT_FALSE(sha256_matches("abc", 3, lower.c_str()));
    // Strings of 63 and 65 digits, both agreeing with the digest as far as it goes, show that the
    // length counts as well.
    EXPECT_FALSE(sha256_matches("abc", 3, std::string(kAbc).substr(0, 63).c_str()));
    EXPECT_FALSE(sha256_matches("abc", 3, (std::string(kAbc) + "0").c_str()));
    EXPECT_FALSE(sha256_matches("abc", 3, nullptr));
    EXPECT_FALSE(sha256_matches("abd", 3, kAbc));
}

// The extracted checkpoint is what the developer save imports.
TEST_F(Package, TheExtractedFileImportsWithItsBlock) {
    place(L"sound.pak");
    const std::string prepared = prepare(digest);
    ASSERT_TRUE(prepared.starts_with("path:")) << prepared;
    std::vector<uint8_t> block(kCheckpointBlockSize);
    // A block starts with its slot number, so block[0] tells that block 7 was the one copied out.
    // The save path then names a copy of the whole file and not just of that block.
    ASSERT_EQ(import_dev_save(prepared.substr(5).c_str(), 7, block.data()), 1);
    EXPECT_EQ(block[0], 7);
    EXPECT_EQ(bytes_of(current_save_path()), bytes_of(fixture(L"save.bin")));
}

} // namespace
