// Opening, checking and reading packs through the pack object that the
// process-wide interface wraps; each test opens its own packs.

#include "nx/assets/asset_pack.h"
#include "tests/nx/assets/pack_test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <functional>

namespace nx::assets {
namespace {

using packwriter::PackInput;
using packwriter::PackOptions;
using packwriter::ZipEntry;
using test::ScratchFolder;
using test::WorkingFolder;
using Change = std::function<void(PackInput&, PackOptions&)>;

// The one-byte default text makes the entry non-empty, so the cases built on it fail for the
// property they change and not for being empty.
ZipEntry entry(const std::string& name, const std::string& text = "x") {
    ZipEntry e;
    e.name = name;
    e.data = test::bytes_of(text);
    return e;
}

// Erases by exact name. A name that matches nothing leaves the input as it was, unlike file_named,
// which throws.
void remove_file(PackInput& input, const std::string& name) {
    std::erase_if(input.files, [&](const ZipEntry& e) { return e.name == name; });
}

// Returns a reference into input.files so that callers can damage the entry in place. Adding or
// erasing files may invalidate it, so use it at once.
ZipEntry& file_named(PackInput& input, const std::string& name) {
    for (ZipEntry& e : input.files) {
        if (e.name == name) return e;
    }
    // Throwing stops a case whose entry has gone from the sample. Otherwise the case would go on
    // to test an undamaged pack.
    throw std::logic_error("no sample entry " + name);
}

// The entry is captured by value because the returned change runs much later, when a test calls
// write, long after the caller's temporary is gone. It goes in through the faults and not through
// input.files, so the writer's own entries stay as they are.
Change add_entry(ZipEntry e) {
    return [e](PackInput&, PackOptions& o) { o.faults.extra_entries.push_back(e); };
}

Change add_named(const std::string& name) {
    return add_entry(entry(name));
}

// Members are built in declaration order, so scratch_ must stay above working_, which takes its
// path. Destruction runs the other way round, and working_ ends before the folder it refers to.
class AssetPackTest : public ::testing::Test {
protected:
    AssetPackTest() : scratch_("asset-pack"), working_(scratch_.path()) {}

    // Builds a sample input, lets the change alter both input and options, and only then writes,
    // so one change can combine faults. The counter is raised before use: the first pack is
    // case-1.pak and the second case-2.pak, which lets one test hold several packs at once.
    std::wstring write(const Change& change, uint64_t romfs_size = 300000) {
        PackInput input = test::sample_input(romfs_size);
        PackOptions options;
        change(input, options);
        const std::wstring path = scratch_.file("case-" + std::to_string(++cases_) + ".pak");
        test::write_sample(path, input, options);
        return path;
    }

    ScratchFolder scratch_;
    WorkingFolder working_;
    int cases_ = 0;
};

// Left as an aggregate so that the lists below can leave out the last value. An omitted romfs_size
// means 300000 bytes, which is one full block of 262144 and a last block of 37856.
struct PackCase {
    const char* label;
    Change change;
    const char* error; // "" when the pack must open
    uint64_t romfs_size = 300000;
};

// GoogleTest finds this by argument-dependent lookup and prints the label for a failing case
// instead of the raw bytes of the struct. It must stay in the same namespace as PackCase.
void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.label;
}

// Joins the scratch folder fixture to the case parameter, so that one test body serves all the
// suites instantiated below.
class PackCaseTest : public AssetPackTest, public ::testing::WithParamInterface<PackCase> {};

// Runs one case: write the altered pack, open it, and compare state and text. The text is compared
// whole, so rewording an error in the pack object means changing the cases here too.
TEST_P(PackCaseTest, OpensOrFailsWithItsText) {
    const PackCase& c = GetParam();
    const std::wstring path = write(c.change, c.romfs_size);
    AssetPack pack;
    const int state = pack.open(path.c_str());
    // An empty expected text marks a pack that must open. In that case the reported image size
    // must also equal the size the pack was written with.
    if (*c.error == 0) {
        EXPECT_EQ(state, 1) << pack.error();
        EXPECT_EQ(pack.romfs_size(), c.romfs_size);
    } else {
        // A failed open returns -1, and the pack object stays usable enough to give its error
        // text.
        EXPECT_EQ(state, -1);
        EXPECT_EQ(pack.error(), c.error);
        // A failed open keeps nothing: every later read reports the open's text.
        EXPECT_EQ(test::pack_error_of([&] { pack.romfs_size(); }), c.error);
        // main.image exists in most of these packs, yet the query must report the open's failure
        // and not answer true or false.
        EXPECT_EQ(test::pack_error_of([&] { pack.has_entry("main.image"); }), c.error);
    }
}

// The prefix spirv/ is 6 bytes, so 505 more give 511 and 506 give 512. The pair sits on either
// side of the longest accepted name.
const std::string long_name = "spirv/" + std::string(505, 'n');   // 511 bytes
const std::string longer_name = "spirv/" + std::string(506, 'n'); // 512 bytes

// Path rules apply to whole components: "." and ".." are refused, while ".b" and "..a" merely
// start with dots and pass. A name that is too long is reported as unsupported, not as an invalid
// path. The duplicate cases repeat one ordinary file and one block that the writer generates from
// the image.
INSTANTIATE_TEST_SUITE_P(
    Names, PackCaseTest,
    ::testing::Values(PackCase{"double slash", add_named("a//b"), "Invalid package entry path"},
                      PackCase{"dot component", add_named("./a"), "Invalid package entry path"},
                      PackCase{"dot dot component", add_named("a/../b"),
                               "Invalid package entry path"},
                      PackCase{"leading slash", add_named("/a"), "Invalid package entry path"},
                      PackCase{"trailing slash", add_named("a/"), "Invalid package entry path"},
                      PackCase{"backslash", add_named("a\\b"), "Invalid package entry path"},
                      PackCase{"colon", add_named("C:x"), "Invalid package entry path"},
                      PackCase{"control byte", add_named("a\tb"), "Invalid package entry path"},
                      PackCase{"high byte", add_named("caf\xC3\xA9"), "Invalid package entry path"},
                      PackCase{"dot only", add_named("."), "Invalid package entry path"},
                      PackCase{"dot file accepted", add_named("a/.b"), ""},
                      PackCase{"dot dot prefix accepted", add_named("..a"), ""},
                      PackCase{"511 bytes accepted", add_named(long_name), ""},
                      PackCase{"512 bytes", add_named(longer_name), "Unsupported package entry"},
                      PackCase{"duplicate", add_named("main.image"), "Duplicate package entry"},
                      PackCase{"duplicate block", add_named("romfs/blocks/000000.bin"),
                               "Duplicate package entry"}));

// Sets extra general purpose flags on an otherwise ordinary entry. The cases use bit 0 for
// encryption, bits 0 and 6 together (0x0041) for strong encryption, bit 13 for central directory
// encryption and bit 3 for a data descriptor.
ZipEntry flagged(uint16_t flags) {
    ZipEntry e = entry("spirv/flagged.spv");
    e.extra_flags = flags;
    return e;
}

// Gives the entry another compression method number, which the opening check must judge from the
// directory, without trying to unpack the data.
ZipEntry with_method(uint16_t method) {
    ZipEntry e = entry("spirv/method.spv");
    e.method = method;
    return e;
}

// The name has no trailing slash, since that would fail the path rule first. The attributes alone
// mark this entry as a folder.
ZipEntry folder() {
    ZipEntry e = entry("spirv/folder");
    e.folder_attributes = true;
    return e;
}

// The data stays one byte long while the directory claims another size. This lets a case declare
// 512 MiB without writing it, and shows that opening does not unpack such an entry.
ZipEntry declared(uint64_t size) {
    ZipEntry e = entry("spirv/declared.spv");
    e.declared_size = size;
    return e;
}

// A stored entry has equal compressed and uncompressed sizes. With one byte of data and a declared
// size of 2 the two differ, and the directory is refused as invalid.
ZipEntry stored_declared(uint64_t size) {
    ZipEntry e = declared(size);
    e.method = packwriter::zip_stored;
    return e;
}

// The payload takes the place of the compressed bytes, while the data is still the one byte "x".
// An empty payload therefore gives a non-empty entry with compressed size 0.
ZipEntry with_payload(std::vector<uint8_t> payload) {
    ZipEntry e = entry("spirv/payload.spv");
    e.payload = std::move(payload);
    return e;
}

// A file whose attributes carry only a Unix folder mode, as some archivers
// write for what was a folder on their side.
ZipEntry unix_folder_mode(const std::string& name, const std::string& text) {
    ZipEntry e = entry(name, text);
    // ZIP keeps the Unix mode in the upper 16 bits of the external attributes. Octal 040755 is
    // 0x41ED, so the field becomes 0x41ED0000 and the DOS folder bit in the low byte stays clear.
    e.external_attributes = 040755u << 16;
    return e;
}

// Two error texts share this list. Features the reader does not take, such as encryption, other
// methods, folders and sizes above 512 MiB, are unsupported; sizes that contradict each other and
// central directory encryption make the directory itself invalid. The size limit is inclusive:
// 536870912 bytes open and 536870913 do not.
INSTANTIATE_TEST_SUITE_P(
    Entries, PackCaseTest,
    ::testing::Values(
        PackCase{"encrypted", add_entry(flagged(0x0001)), "Unsupported package entry"},
        PackCase{"strong encryption", add_entry(flagged(0x0041)), "Unsupported package entry"},
        PackCase{"bzip2 method", add_entry(with_method(12)), "Unsupported package entry"},
        PackCase{"folder", add_entry(folder()), "Unsupported package entry"},
        PackCase{"stored with differing sizes", add_entry(stored_declared(2)),
                 "Invalid ZIP/ZIP64 package directory"},
        PackCase{"non-empty with compressed size 0", add_entry(with_payload({})),
                 "Invalid ZIP/ZIP64 package directory"},
        PackCase{"central directory encryption", add_entry(flagged(0x2000)),
                 "Invalid ZIP/ZIP64 package directory"},
        PackCase{"Unix folder mode on a file accepted",
                 add_entry(unix_folder_mode("spirv/unix.spv", "x")), ""},
        PackCase{"above 512 MiB", add_entry(declared(536870913)), "Unsupported package entry"},
        PackCase{"512 MiB accepted", add_entry(declared(536870912)), ""},
        PackCase{"data descriptor accepted", add_entry(flagged(0x0008)), ""},
        PackCase{"stored blocks accepted",
                 [](PackInput&, PackOptions& o) { o.block_method = packwriter::zip_stored; }, ""},
        PackCase{"forced ZIP64 records accepted",
                 [](PackInput&, PackOptions& o) { o.force_zip64 = true; }, ""}));

// Replaces the manifest's whole text, whatever the entries in the pack are. The string is captured
// by value because the change outlives this call.
Change manifest(const std::string& text) {
    return [text](PackInput&, PackOptions& o) { o.faults.manifest_text = text; };
}

// A manifest with the given values, its lines ended by `eol`, hex in upper case.
std::string honest_manifest(uint64_t romfs_size, uint64_t entries, uint32_t crc, const char* eol) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "VORELIN_PAK 1%sROMFS_SIZE %llu%sBLOCK_SIZE 262144%sENTRY_COUNT %llu%s"
                  "DIRECTORY_CRC32 %X%s",
                  eol, static_cast<unsigned long long>(romfs_size), eol, eol,
                  static_cast<unsigned long long>(entries), eol, crc, eol);
    return text;
}

// The sample has nine entries besides the manifest, seven files and two blocks, so both 10 and 8
// must be refused. The nine-digit hex value 100000000 is 2 to the power 32, one more than a 32-bit
// checksum can hold. An image of 20 full blocks gets past the manifest comparison but cannot fit
// in nine entries, so it fails with the chunk count text.
INSTANTIATE_TEST_SUITE_P(
    Manifest, PackCaseTest,
    ::testing::Values(
        PackCase{"missing", [](PackInput&, PackOptions& o) { o.faults.omit_manifest = true; },
                 "Package entry missing: vorelin-pak.manifest"},
        PackCase{"513 bytes", [](PackInput&, PackOptions& o) { o.faults.manifest_size = 513; },
                 "Package manifest is oversized"},
        PackCase{"512 bytes accepted",
                 [](PackInput&, PackOptions& o) { o.faults.manifest_size = 512; }, ""},
        PackCase{"wrong magic", manifest("VORELIN_PAK 2\n"), "Package manifest/directory mismatch"},
        PackCase{"entry count counts the manifest",
                 [](PackInput&, PackOptions& o) { o.faults.entry_count = 10; },
                 "Package manifest/directory mismatch"},
        PackCase{"entry count one short",
                 [](PackInput&, PackOptions& o) { o.faults.entry_count = 8; },
                 "Package manifest/directory mismatch"},
        PackCase{"block size", [](PackInput&, PackOptions& o) { o.faults.block_size = 65536; },
                 "Package manifest/directory mismatch"},
        PackCase{"romfs size zero", [](PackInput&, PackOptions& o) { o.faults.romfs_size = 0; },
                 "Package manifest/directory mismatch"},
        PackCase{"directory checksum",
                 [](PackInput&, PackOptions& o) { o.faults.directory_crc = 0x1234abcd; },
                 "Package manifest/directory mismatch"},
        PackCase{"checksum over 32 bits",
                 manifest("VORELIN_PAK 1\nROMFS_SIZE 300000\nBLOCK_SIZE 262144\nENTRY_COUNT "
                          "9\nDIRECTORY_CRC32 100000000\n"),
                 "Package manifest/directory mismatch"},
        PackCase{"text after the values",
                 manifest("VORELIN_PAK 1\nROMFS_SIZE 300000\nBLOCK_SIZE 262144\nENTRY_COUNT "
                          "9\nDIRECTORY_CRC32 0\nextra\n"),
                 "Package manifest/directory mismatch"},
        PackCase{"romfs size too large for the blocks",
                 [](PackInput&, PackOptions& o) { o.faults.romfs_size = 262144ull * 20; },
                 "Package ROMFS chunk count is invalid"}));

// The image size decides which blocks must exist and how long they are. 262144 bytes need one
// block and 262145 need a second that holds a single byte. With 300001 declared over a 300000 byte
// image the count is still two, but the last block should hold 37857 bytes and has 37856, hence
// the length error. Names under romfs/blocks/ beyond the expected set are refused, while
// romfs/blocks.txt lies outside that folder.
INSTANTIATE_TEST_SUITE_P(
    Blocks, PackCaseTest,
    ::testing::Values(
        PackCase{"one full block", [](PackInput&, PackOptions&) {}, "", 262144},
        PackCase{"one byte into a second block", [](PackInput&, PackOptions&) {}, "", 262145},
        PackCase{"second block of 262145 missing",
                 [](PackInput&, PackOptions& o) { o.faults.omit_blocks = {1}; },
                 "Package entry missing: romfs/blocks/000001.bin", 262145},
        PackCase{"missing first block",
                 [](PackInput&, PackOptions& o) { o.faults.omit_blocks = {0}; },
                 "Package entry missing: romfs/blocks/000000.bin"},
        PackCase{"short full block",
                 [](PackInput&, PackOptions& o) {
                     // Names block 0, which must be full because another block follows it.
                     o.faults.shorten_blocks = {{0, 1}};
                 },
                 "Package ROMFS chunk length mismatch"},
        PackCase{"short last block",
                 [](PackInput&, PackOptions& o) {
                     // Names block 1, the last one, whose expected length is what remains of the
                     // image and not the full block size.
                     o.faults.shorten_blocks = {{1, 1}};
                 },
                 "Package ROMFS chunk length mismatch"},
        PackCase{"image larger than its blocks",
                 [](PackInput&, PackOptions& o) { o.faults.romfs_size = 300001; },
                 "Package ROMFS chunk length mismatch"},
        PackCase{"stray entry among the blocks", add_named("romfs/blocks/notes.txt"),
                 "Unexpected package ROMFS chunks"},
        PackCase{"block past the image", add_named("romfs/blocks/000002.bin"),
                 "Unexpected package ROMFS chunks"},
        PackCase{"block folder name without slash accepted", add_named("romfs/blocks.txt"), ""}));

// Keeps just the pointer, which is enough for the string literals passed below. A name built at
// run time would have to be captured as a string.
Change without(const char* name) {
    return [name](PackInput& i, PackOptions&) { remove_file(i, name); };
}
// Clears the data but keeps the entry, so the name is still found and the failure is about
// emptiness, not absence.
Change emptied(const char* name) {
    return [name](PackInput& i, PackOptions&) { file_named(i, name).data.clear(); };
}

// All five required entries are tried both missing and empty, because the two states have separate
// texts. Other entries may be empty: the sample itself carries spirv/empty.resources.
INSTANTIATE_TEST_SUITE_P(
    Required, PackCaseTest,
    ::testing::Values(
        PackCase{"main missing", without("main.image"), "Package entry missing: main.image"},
        PackCase{"subsdk0 missing", without("subsdk0.image"),
                 "Package entry missing: subsdk0.image"},
        PackCase{"subsdk1 missing", without("subsdk1.image"),
                 "Package entry missing: subsdk1.image"},
        PackCase{"sdk missing", without("sdk.image"), "Package entry missing: sdk.image"},
        PackCase{"results missing", without("spirv/results.tsv"),
                 "Package entry missing: spirv/results.tsv"},
        PackCase{"main empty", emptied("main.image"), "Empty required package entry: main.image"},
        PackCase{"subsdk0 empty", emptied("subsdk0.image"),
                 "Empty required package entry: subsdk0.image"},
        PackCase{"subsdk1 empty", emptied("subsdk1.image"),
                 "Empty required package entry: subsdk1.image"},
        PackCase{"sdk empty", emptied("sdk.image"), "Empty required package entry: sdk.image"},
        PackCase{"results empty", emptied("spirv/results.tsv"),
                 "Empty required package entry: spirv/results.tsv"},
        PackCase{"main checked before subsdk0",
                 [](PackInput& i, PackOptions&) {
                     // Two faults are planted at once, and the reported text shows which check
                     // runs first. If subsdk0 were looked at before main, the error would speak of
                     // an empty entry.
                     file_named(i, "subsdk0.image").data.clear();
                     remove_file(i, "main.image");
                 },
                 "Package entry missing: main.image"}));

// Covers damage to the archive's own structure and to the manifest's data. The manifest is
// unpacked during open, so its corruption fails there, whereas damage to other entries shows up
// when they are read.
INSTANTIATE_TEST_SUITE_P(
    Archive, PackCaseTest,
    ::testing::Values(PackCase{"truncated end record",
                               [](PackInput&, PackOptions& o) { o.faults.truncate_tail = 5; },
                               "Invalid ZIP/ZIP64 package directory"},
                      PackCase{"truncated directory",
                               [](PackInput&, PackOptions& o) { o.faults.truncate_tail = 300; },
                               "Invalid ZIP/ZIP64 package directory"},
                      PackCase{"manifest deflate stream corrupt",
                               [](PackInput&, PackOptions& o) {
                                   // The writer's own manifest has to go first. With both present
                                   // the pack would fail as having a duplicate entry before any
                                   // data was unpacked.
                                   o.faults.omit_manifest = true;
                                   ZipEntry m = entry(nx::assets::manifest_name, "VORELIN_PAK 1\n");
                                   // These bytes are written as the compressed stream, so the
                                   // manifest text given above is never recovered from the
                                   // archive.
                                   m.payload = std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF};
                                   o.faults.extra_entries.push_back(m);
                               },
                               "Package inflate/CRC failure: deflate stream is corrupt"},
                      PackCase{"manifest CRC mismatch",
                               [](PackInput&, PackOptions& o) {
                                   o.faults.omit_manifest = true;
                                   ZipEntry m = entry(nx::assets::manifest_name, "VORELIN_PAK 1\n");
                                   // Here the stream unpacks properly and the recorded checksum is
                                   // wrong, which reaches the check that follows inflation.
                                   m.crc32 = 0xDEADBEEF;
                                   o.faults.extra_entries.push_back(m);
                               },
                               "Package inflate/CRC failure: CRC-32 check failed"}));

// The Entries suite shows that such a pack opens. This goes further and reads the data back, so
// the entry is not merely tolerated and then hidden.
TEST_F(AssetPackTest, AFileWithAUnixFolderModeIsReadAsAFile) {
    const std::wstring path = write(add_entry(unix_folder_mode("spirv/unix.spv", "file bytes")));
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    EXPECT_TRUE(pack.has_entry("spirv/unix.spv"));
    // The buffer must match the entry exactly, and "file bytes" is 10 bytes long.
    std::string out(10, '\0');
    pack.read_entry("spirv/unix.spv", out.data(), out.size());
    EXPECT_EQ(out, "file bytes");
}

// Covers the lower bound. An archive finished with no entries is a valid ZIP with a count of zero,
// and the count is refused before a missing manifest is reported.
TEST_F(AssetPackTest, EntryCountOutsideOneToAMillionFails) {
    const std::wstring path = scratch_.file("empty.zip");
    packwriter::ZipWriter writer;
    ASSERT_TRUE(writer.open_file(path));
    ASSERT_TRUE(writer.finish());
    AssetPack pack;
    EXPECT_EQ(pack.open(path.c_str()), -1);
    EXPECT_EQ(pack.error(), "Invalid package entry count");
}

// Covers the upper bound with 1000001 entries, one more than the limit. The archive has no
// manifest either, so the expected text also shows that the count is checked first.
TEST_F(AssetPackTest, MoreThanAMillionEntriesFail) {
    const std::wstring path = scratch_.file("million.zip");
    {
        // The inner scope ends the writer before the pack is opened.
        packwriter::ZipWriter writer;
        ASSERT_TRUE(writer.open_file(path));
        ZipEntry e = entry("", "x");
        // Stored entries spare a deflate run for each of the million one-byte files.
        e.method = packwriter::zip_stored;
        char name[16];
        for (int i = 0; i < 1000001; ++i) {
            // The last index, 1000000, still has seven digits, so all names are distinct and nine
            // characters long. They fit the 16 byte buffer with its terminator.
            std::snprintf(name, sizeof name, "s/%07d", i);
            e.name = name;
            ASSERT_TRUE(writer.add(e)) << writer.error();
        }
        ASSERT_TRUE(writer.finish()) << writer.error();
    }
    {
        // This scope ends the pack before the delete below, since Windows can refuse to delete a
        // file that is still held open.
        AssetPack pack;
        EXPECT_EQ(pack.open(path.c_str()), -1);
        EXPECT_EQ(pack.error(), "Invalid package entry count");
    }
    DeleteFileW(path.c_str());
}

// A ZIP end record is at least 22 bytes long. Files of 0 and 21 bytes are therefore truncated,
// while 22 bytes pass the size check and then fail because no end record is found in them.
TEST_F(AssetPackTest, FilesTooSmallOrNotZipFail) {
    struct Case {
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        {"", "Package is truncated"},
        {std::string(21, 'P'), "Package is truncated"},
        {std::string(22, 'P'), "Invalid ZIP/ZIP64 package directory"},
        {std::string(4096, '\0'), "Invalid ZIP/ZIP64 package directory"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::wstring path = scratch_.file("raw-" + std::to_string(++n) + ".pak");
        // The share mode is 0, so the handle must be closed before the pack tries to open the same
        // path.
        HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD done = 0;
        // For the first case this writes zero bytes, and CREATE_ALWAYS has already left an empty
        // file behind.
        WriteFile(f, c.bytes.data(), static_cast<DWORD>(c.bytes.size()), &done, nullptr);
        CloseHandle(f);
        AssetPack pack;
        EXPECT_EQ(pack.open(path.c_str()), -1);
        EXPECT_EQ(pack.error(), c.error) << c.bytes.size() << " bytes";
    }
}

// A missing file and a missing parent folder are different Windows errors but must give the same
// text. Any other failure carries the Windows error number.
TEST_F(AssetPackTest, PathsThatCannotBeOpened) {
    {
        AssetPack pack;
        EXPECT_EQ(pack.open(scratch_.file("nowhere.pak").c_str()), -1);
        EXPECT_EQ(pack.error(), "The specified assets.pak does not exist");
    }
    {
        AssetPack pack;
        EXPECT_EQ(pack.open(scratch_.file("no-folder\\assets.pak").c_str()), -1);
        EXPECT_EQ(pack.error(), "The specified assets.pak does not exist");
    }
    {
        AssetPack pack;
        // The scratch folder itself is given as the pack. It exists, so the text must not claim
        // otherwise; the error number is left out of the comparison.
        EXPECT_EQ(pack.open(scratch_.path().wstring().c_str()), -1);
        EXPECT_THAT(pack.error(), ::testing::StartsWith("Cannot open assets.pak (Windows error "));
    }
}

// The log is expected in the scratch folder, which is also the folder working_ is built on. One
// line comes from the failed open and one from the read that repeats its text.
TEST_F(AssetPackTest, FailuresAreAppendedToTheErrorLog) {
    const std::wstring bad = write(add_named("a//b"));
    AssetPack pack;
    ASSERT_EQ(pack.open(bad.c_str()), -1);
    // On an open pack a read of zero bytes at offset 0 succeeds even with a null buffer, so this
    // failure can come only from the earlier open.
    EXPECT_EQ(test::pack_error_of([&] { pack.read_romfs(nullptr, 0, 0); }),
              "Invalid package entry path");
    EXPECT_EQ(test::read_text_file(scratch_.path() / "assets-errors.log"),
              "assets.pak: Invalid package entry path\n"
              "assets.pak: Invalid package entry path\n");
}

// The second path is a good pack, yet the call must return the first result and keep the first
// text. To try another path, make a new AssetPack.
TEST_F(AssetPackTest, OnlyTheFirstOpenOfAPackCounts) {
    const std::wstring bad = write(add_named("./a"));
    const std::wstring good = write([](PackInput&, PackOptions&) {});
    AssetPack pack;
    EXPECT_EQ(pack.open(bad.c_str()), -1);
    EXPECT_EQ(pack.open(good.c_str()), -1);
    EXPECT_EQ(pack.error(), "Invalid package entry path");
}

// The manifest of a pack as the writer made it.
std::string manifest_of(const std::wstring& path) {
    AssetPack pack;
    EXPECT_EQ(pack.open(path.c_str()), 1) << pack.error();
    uint64_t size = 0;
    uint8_t* bytes = pack.read_entry_alloc(manifest_name, size);
    std::string text(reinterpret_cast<char*>(bytes), size);
    HeapFree(GetProcessHeap(), 0, bytes);
    return text;
}

// The first pack's manifest is put unchanged into packs whose entries are arranged differently.
// They open only if the checksum is worked out in an order that does not depend on the archive.
TEST_F(AssetPackTest, DirectoryChecksumFollowsNameOrderNotArchiveOrder) {
    PackInput input = test::sample_input();
    const std::wstring forwards = scratch_.file("forwards.pak");
    test::write_sample(forwards, input);

    // The same entries in other orders inside the archive, under the first manifest.
    PackOptions backwards;
    backwards.reverse_order = true;
    backwards.faults.manifest_text = manifest_of(forwards);
    const std::wstring reversed = scratch_.file("backwards.pak");
    test::write_sample(reversed, input, backwards);
    AssetPack pack;
    EXPECT_EQ(pack.open(reversed.c_str()), 1) << pack.error();

    // Moves the first three files to the end, so A B C D E F G becomes D E F G A B C. Unlike a
    // plain reversal, this catches a checksum that merely copes with both directions.
    std::rotate(input.files.begin(), input.files.begin() + 3, input.files.end());
    PackOptions rotated;
    rotated.faults.manifest_text = backwards.faults.manifest_text;
    const std::wstring moved = scratch_.file("rotated.pak");
    test::write_sample(moved, input, rotated);
    AssetPack other;
    EXPECT_EQ(other.open(moved.c_str()), 1) << other.error();
}

TEST_F(AssetPackTest, ManifestLayoutFollowsScanfWhiteSpace) {
    // Line endings are white space to the manifest's reader; hex may be upper case.
    PackInput input = test::sample_input();
    const std::wstring honest = scratch_.file("honest.pak");
    test::write_sample(honest, input);
    const std::string text = manifest_of(honest);
    unsigned crc = 0;
    // The tag with its trailing space is 16 characters long, so the scan starts at the first hex
    // digit.
    ASSERT_EQ(std::sscanf(text.c_str() + text.find("DIRECTORY_CRC32 ") + 16, "%x", &crc), 1);

    // A single space puts the whole manifest on one line, which must read the same as separate
    // lines.
    for (const char* eol : {"\r\n", "\n\n", " ", "\n"}) {
        PackOptions options;
        // The checksum taken from the first pack still holds, because the input is the same and
        // rewriting the manifest does not alter it.
        options.faults.manifest_text = honest_manifest(300000, 9, crc, eol);
        const std::wstring path = scratch_.file("layout.pak");
        test::write_sample(path, input, options);
        // Declared inside the loop so that it is gone before the next turn writes layout.pak
        // again.
        AssetPack pack;
        EXPECT_EQ(pack.open(path.c_str()), 1) << pack.error() << " with line end '" << eol << "'";
    }
    // Without a final line end the last value still converts and nothing follows.
    std::string unterminated = honest_manifest(300000, 9, crc, "\n");
    // The line end used here is a single character, so one pop removes all of it.
    unterminated.pop_back();
    PackOptions options;
    options.faults.manifest_text = unterminated;
    const std::wstring path = scratch_.file("unterminated.pak");
    test::write_sample(path, input, options);
    AssetPack pack;
    EXPECT_EQ(pack.open(path.c_str()), 1) << pack.error();
}

// Gives each test an undamaged, open pack together with the image it should contain. The tests
// compare against image_, so it and the pack must be built from the same romfs_size_.
class OpenPackTest : public AssetPackTest {
protected:
    void SetUp() override {
        image_ = test::romfs_image(romfs_size_);
        path_ = write([](PackInput&, PackOptions&) {}, romfs_size_);
        // A fatal failure in SetUp keeps the test body from running against a pack that is not
        // open.
        ASSERT_EQ(pack_.open(path_.c_str()), 1) << pack_.error();
    }
    uint64_t romfs_size_ = 300000;
    std::vector<uint8_t> image_;
    std::wstring path_;
    AssetPack pack_;
};

// Names must match whole, so "main" does not find main.image. Reads ask for the exact size:
// main.image holds 16 bytes, and both 15 and 17 are refused.
TEST_F(OpenPackTest, EntriesReadWholeAndExact) {
    EXPECT_TRUE(pack_.has_entry("main.image"));
    EXPECT_TRUE(pack_.has_entry("romfs/blocks/000001.bin"));
    EXPECT_FALSE(pack_.has_entry("main"));
    EXPECT_FALSE(pack_.has_entry(nullptr));

    std::string sdk(5000, '?');
    pack_.read_entry("sdk.image", sdk.data(), sdk.size());
    EXPECT_EQ(sdk, std::string(5000, 's'));

    std::vector<char> buffer(64, '#');
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry("main.image", buffer.data(), 17); }),
              "Package output size mismatch");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry("main.image", buffer.data(), 15); }),
              "Package output size mismatch");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry("main.image", nullptr, 16); }),
              "Package output size mismatch");
    // The refused reads must not have touched the buffer, not even with the part that would have
    // fitted.
    EXPECT_EQ(buffer, std::vector<char>(64, '#'));
    // A null buffer is accepted when the entry and the requested size are both zero.
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry("spirv/empty.resources", nullptr, 0); }),
              "");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry("nope", buffer.data(), 1); }),
              "Package entry missing: nope");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_entry(nullptr, buffer.data(), 1); }),
              "Package entry missing: (null)");

    // Starts at a wrong value so that the zero below must have been set by the call.
    uint64_t size = 99;
    uint8_t* empty = pack_.read_entry_alloc("spirv/empty.resources", size);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(size, 0u);
    // An empty entry still yields a real heap block of at least one byte, so callers can tell
    // success from null and free the result as usual.
    EXPECT_GE(HeapSize(GetProcessHeap(), 0, empty), 1u);
    HeapFree(GetProcessHeap(), 0, empty);
    uint8_t* main = pack_.read_entry_alloc("main.image", size);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(main), size), "main image bytes");
    HeapFree(GetProcessHeap(), 0, main);
}

// The read starts 50 bytes before the block boundary and takes 50 bytes from each side, loading
// two blocks. Each block touched takes the next counter value: 1 and 2 here, then 3 and 4 when the
// whole image is read from the cache.
TEST_F(OpenPackTest, RomfsReadsAcrossBlocksAndStampsBothSlots) {
    std::vector<uint8_t> out(100);
    pack_.read_romfs(out.data(), 262144 - 50, 100);
    EXPECT_EQ(out,
              std::vector<uint8_t>(image_.begin() + 262144 - 50, image_.begin() + 262144 + 50));
    const auto slots = pack_.cache_state();
    EXPECT_EQ(slots[0].block, 0);
    EXPECT_EQ(slots[0].last_use, 1u);
    EXPECT_EQ(slots[1].block, 1);
    EXPECT_EQ(slots[1].last_use, 2u);
    EXPECT_EQ(slots[2].block, -1);

    std::vector<uint8_t> whole(romfs_size_);
    pack_.read_romfs(whole.data(), 0, romfs_size_);
    EXPECT_EQ(whole, image_);
    EXPECT_EQ(pack_.use_counter(), 4u);
}

// A zero-length read may start exactly at the end of the image, but not one byte beyond it. A null
// buffer is fine for zero bytes and refused for one.
TEST_F(OpenPackTest, RomfsReadsOutsideTheImageFail) {
    uint8_t byte = 0;
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(&byte, romfs_size_, 0); }), "");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(nullptr, 5, 0); }), "");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(&byte, romfs_size_ + 1, 0); }),
              "ROMFS read outside package image");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(&byte, romfs_size_ - 1, 2); }),
              "ROMFS read outside package image");
    // Offset 1 plus this length wraps round to 0 in 64 bits, so a bounds check that simply added
    // them would let the read through.
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(&byte, 1, UINT64_MAX); }),
              "ROMFS read outside package image");
    EXPECT_EQ(test::pack_error_of([&] { pack_.read_romfs(nullptr, 0, 1); }),
              "ROMFS read outside package image");
    pack_.read_romfs(&byte, romfs_size_ - 1, 1);
    EXPECT_EQ(byte, image_.back());
}

// The cache has 128 slots, and an image of 130 blocks leaves two to force replacements. The slot
// is chosen by the lowest last_use, so the expected numbers depend on the exact order of the
// reads.
TEST_F(AssetPackTest, BlockCacheReplacesTheLeastRecentlyUsedBlock) {
    const uint64_t size = 130 * romfs_block_size;
    const std::vector<uint8_t> image = test::romfs_image(size);
    const std::wstring path =
        write([](PackInput&, PackOptions& o) { o.block_method = packwriter::zip_stored; }, size);
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    // Reads three bytes well inside one block, so each call touches one slot and raises the
    // counter by one.
    auto read_block = [&](uint64_t block) {
        uint8_t bytes[3];
        const uint64_t at = block * romfs_block_size + 1000;
        pack.read_romfs(bytes, at, 3);
        EXPECT_EQ(std::memcmp(bytes, &image[at], 3), 0) << "block " << block;
    };
    // Fills all the slots: block b lands in slot b with stamp b + 1, ending with stamp 128.
    for (uint64_t b = 0; b < 128; ++b) read_block(b);
    auto slots = pack.cache_state();
    for (size_t i = 0; i < 128; ++i) {
        ASSERT_EQ(slots[i].block, static_cast<int64_t>(i)) << "empty slots fill in slot order";
        ASSERT_EQ(slots[i].last_use, i + 1);
    }
    read_block(128); // replaces block 0, read first
    slots = pack.cache_state();
    EXPECT_EQ(slots[0].block, 128);
    EXPECT_EQ(slots[0].last_use, 129u);
    read_block(1);   // a hit keeps block 1 and makes it recent
    // Slot 0 has stamp 129 and slot 1 now has 130, which leaves slot 2 with stamp 3 as the oldest.
    read_block(129); // so block 2 goes
    slots = pack.cache_state();
    EXPECT_EQ(slots[1].block, 1);
    EXPECT_EQ(slots[1].last_use, 130u);
    EXPECT_EQ(slots[2].block, 129);
    EXPECT_EQ(slots[2].last_use, 131u);
    read_block(0); // back from the archive into the oldest slot (block 3's)
    EXPECT_EQ(pack.cache_state()[3].block, 0);
}

// Opening trusts the recorded sizes and checksums of these entries and does not unpack them, so it
// succeeds. The damage comes out at the first read, through both ways of reading an entry.
TEST_F(AssetPackTest, DamagedEntriesFailWhenRead) {
    const std::wstring path = write([](PackInput& input, PackOptions& o) {
        // Only the recorded checksum is wrong; the data itself is whole.
        file_named(input, "main.image").crc32 = 0x01020304;
        file_named(input, "sdk.image").payload = std::vector<uint8_t>{0xFF, 0x00, 0x01};
        o.level = 9;
    });
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    std::vector<uint8_t> buffer(5000);
    EXPECT_EQ(test::pack_error_of([&] { pack.read_entry("main.image", buffer.data(), 16); }),
              "Package inflate/CRC failure: CRC-32 check failed");
    EXPECT_EQ(test::pack_error_of([&] { pack.read_entry("sdk.image", buffer.data(), 5000); }),
              "Package inflate/CRC failure: deflate stream is corrupt");
    uint64_t size = 7;
    EXPECT_EQ(test::pack_error_of([&] { pack.read_entry_alloc("main.image", size); }),
              "Package inflate/CRC failure: CRC-32 check failed");
}

// A failed load must not leave a slot that claims to hold the block, or the next read would be
// served bad data from the cache.
TEST_F(AssetPackTest, AFailedBlockLoadLeavesItsSlotEmpty) {
    // Block 1's recorded CRC-32 is wrong; the honest directory checksum covers it.
    PackInput input = test::sample_input(300000);
    // Copied before writing, to give the reads below something to compare with.
    const std::vector<uint8_t> image = input.romfs;
    PackOptions options;
    const std::wstring path = scratch_.file("bad-block.pak");
    {
        // The writer's own block 1 is left out and a damaged one put in its place.
        options.faults.omit_blocks = {1};
        ZipEntry block1;
        block1.name = "romfs/blocks/000001.bin";
        // The bytes are the right 37856 from the image, so the length check at open passes and the
        // checksum is the one thing wrong.
        block1.data.assign(image.begin() + 262144, image.end());
        block1.crc32 = 0x0BADC0DE;
        options.faults.extra_entries.push_back(block1);
    }
    test::write_sample(path, input, options);
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    std::vector<uint8_t> out(10);
    pack.read_romfs(out.data(), 0, 10);
    // Starts 4 bytes before the boundary, so block 0 is served from the cache and the remaining 6
    // bytes need the damaged block 1.
    EXPECT_EQ(test::pack_error_of([&] { pack.read_romfs(out.data(), 262140, 10); }),
              "Package inflate/CRC failure: CRC-32 check failed");
    const auto slots = pack.cache_state();
    EXPECT_EQ(slots[0].block, 0);
    EXPECT_EQ(slots[1].block, -1);
    // The stamp is back at zero as well, as for a slot that was never used.
    EXPECT_EQ(slots[1].last_use, 0u);
    // Block 0 must still be readable after the failure next to it.
    pack.read_romfs(out.data(), 5, 10);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()),
              std::vector<uint8_t>(image.begin() + 5, image.begin() + 15));
}

// The classic end record counts entries in 16 bits, at most 65535. With 70000 added files the
// count has to come from the ZIP64 records.
TEST_F(AssetPackTest, Zip64PackWithMoreThan65535EntriesOpens) {
    const std::wstring path = write([](PackInput& input, PackOptions&) {
        for (int i = 0; i < 70000; ++i) {
            // Counting from 100000 keeps the names equally long. The last index, 69999, gives
            // spirv/169999.spv with the text "69999".
            ZipEntry e = entry("spirv/" + std::to_string(100000 + i) + ".spv", std::to_string(i));
            e.method = packwriter::zip_stored;
            input.files.push_back(std::move(e));
        }
    });
    AssetPack pack;
    ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
    // Zeroed and longer than the 5 bytes read, so the text is terminated for the string
    // comparison.
    char text[8] = {};
    pack.read_entry("spirv/169999.spv", text, 5);
    EXPECT_STREQ(text, "69999");
    std::vector<uint8_t> out(300000);
    pack.read_romfs(out.data(), 0, out.size());
    EXPECT_EQ(out, test::romfs_image(300000));
}

TEST_F(AssetPackTest, Zip64PackWithBlocksPastFourGibibytesOpens) {
    const std::wstring path = scratch_.file("sparse.pak");
    {
        PackOptions options;
        // 4 GiB is 4294967296, one more than a 32-bit offset can express, so the blocks behind the
        // gap need ZIP64 offsets.
        options.gap_before_blocks = 4ull << 30;
        test::write_sample(path, test::sample_input(), options);
    }
    WIN32_FILE_ATTRIBUTE_DATA facts{};
    ASSERT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &facts));
    // Confirms that the file really passed 4 GiB. Without this the test could pass on an ordinary
    // small pack.
    EXPECT_GT((static_cast<uint64_t>(facts.nFileSizeHigh) << 32) | facts.nFileSizeLow, 4ull << 30);
    {
        // The scope ends the pack so that the file is no longer in use when it is deleted.
        AssetPack pack;
        ASSERT_EQ(pack.open(path.c_str()), 1) << pack.error();
        std::vector<uint8_t> out(300000);
        pack.read_romfs(out.data(), 0, out.size());
        EXPECT_EQ(out, test::romfs_image(300000));
    }
    // The gap is a hole in the file; do not leave 4 GiB lying about.
    DeleteFileW(path.c_str());
}

// The unaltered sample must open. This is the baseline for the other suites: what fails there is
// due to the change a case makes.
INSTANTIATE_TEST_SUITE_P(Sample, PackCaseTest,
                         ::testing::Values(PackCase{"as written", [](PackInput&, PackOptions&) {},
                                                    ""}));

} // namespace
} // namespace nx::assets
