// The ZIP/ZIP64 reader on archives in memory: honest ones from our writer and
// Python's, and damaged ones that must fail without reading out of bounds.

#include "nx/assets/zip_reader.h"
#include "tests/nx/assets/pack_test_support.h"
#include "tools/packwriter/zip_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

namespace nx::assets {
namespace {

using packwriter::ZipEntry;
using packwriter::ZipWriter;

// Holds an archive in memory and counts the requests that fall outside it. The tests hand it to a
// reader and then expect the count to be zero, so a reader that asks for too much is caught even
// when it copes with the failed read.
struct MemoryArchive {
    std::vector<uint8_t> bytes;
    size_t out_of_range = 0;

    static size_t read(void* opaque, uint64_t offset, void* dest, size_t count) {
        auto* a = static_cast<MemoryArchive*>(opaque);
        // The offset is compared first so that the subtraction cannot wrap. Adding offset and
        // count could: for an archive of 100 bytes, offset 2^64 - 4 and count 8 add up to 4, which
        // would look in range.
        if (offset > a->bytes.size() || count > a->bytes.size() - offset) {
            ++a->out_of_range;
            return 0;
        }
        std::memcpy(dest, a->bytes.data() + offset, count);
        return count;
    }
};

ZipEntry make(const std::string& name, std::vector<uint8_t> data, uint16_t method) {
    ZipEntry e;
    e.name = name;
    e.data = std::move(data);
    e.method = method;
    return e;
}

std::vector<uint8_t> text_bytes(const std::string& text) {
    return test::bytes_of(text);
}

// The 200 lines come to 3690 bytes, 16 fixed characters each plus 490 digits. The repetition keeps
// the deflated stream much shorter than the text, so a mix-up of compressed and uncompressed size
// would show.
std::vector<uint8_t> hello() {
    std::string text;
    for (int i = 0; i < 200; ++i) text += "hello, archive " + std::to_string(i) + "\n";
    return text_bytes(text);
}

// Holds each byte value once, so a reader that stops at a zero byte or alters values above 127
// fails the comparison.
std::vector<uint8_t> counting() {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<uint8_t>(i);
    return bytes;
}

// The order matters. The damage tests patch the first directory record and extract index 0, so the
// deflated text has to stay first, and one of them counts on its name being five characters long.
// With four entries, index 4 is the first invalid one.
std::vector<ZipEntry> sample_entries() {
    return {make("a.txt", hello(), packwriter::zip_deflated),
            make("b.bin", counting(), packwriter::zip_stored),
            make("empty", {}, packwriter::zip_stored),
            make("empty.z", {}, packwriter::zip_deflated)};
}

std::vector<uint8_t> archive_of(const std::vector<ZipEntry>& entries, bool zip64 = false) {
    std::vector<uint8_t> out;
    ZipWriter writer(packwriter::ZipOptions{zip64, 6});
    // These checks are the non-fatal kind because gtest's fatal ones return without a value and so
    // need a void function.
    EXPECT_TRUE(writer.open_memory(&out));
    for (const ZipEntry& e : entries) EXPECT_TRUE(writer.add(e)) << writer.error();
    EXPECT_TRUE(writer.finish()) << writer.error();
    return out;
}

uint32_t get32(const std::vector<uint8_t>& b, size_t at) {
    // The lower bytes promote to int without harm, but the top byte is cast first: shifted by 24
    // as an int, a value of 0x80 or more would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t get16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}
// Writes the lowest byte first, as ZIP stores its numbers. For value 60000 (0xEA60) and two bytes
// it writes 0x60, then 0xEA. Higher bytes of the value are dropped, and the caller must keep at +
// bytes within the vector.
void set(std::vector<uint8_t>& b, size_t at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Where the records of an archive without a comment lie.
struct Layout {
    size_t end_record;
    size_t directory;
    size_t locator = 0; // ZIP64 only
    size_t zip64_record = 0;
};

// Finds the records by walking back from the end, which works only for an undamaged archive of at
// least 22 bytes with no comment: the end record is then exactly the last 22 bytes.
Layout layout_of(const std::vector<uint8_t>& b) {
    Layout l{};
    l.end_record = b.size() - 22;
    // A ZIP64 locator is 20 bytes long and sits directly in front of the end record. The length
    // test comes first because the subtraction would otherwise wrap in a small archive and index
    // far outside the vector.
    if (l.end_record >= 20 && get32(b, l.end_record - 20) == 0x07064b50) {
        l.locator = l.end_record - 20;
        // Both ZIP64 offsets are 64 bits wide, but the low half is enough for archives as small as
        // these.
        l.zip64_record = static_cast<size_t>(get32(b, l.locator + 8));
        l.directory = static_cast<size_t>(get32(b, l.zip64_record + 48));
    } else {
        l.directory = get32(b, l.end_record + 16);
    }
    return l;
}

// Opens the archive and extracts every entry into exactly sized buffers
// fenced by guard bytes; checks that nothing reads or writes out of bounds.
// Returns whether the archive opened.
bool open_and_extract_everything(MemoryArchive& a) {
    ZipReader reader;
    if (!reader.open(&MemoryArchive::read, &a, a.bytes.size())) {
        // A refused open has to say why, and it has to get there without asking for bytes outside
        // the archive.
        EXPECT_NE(reader.last_error(), ZipError::None);
        EXPECT_EQ(a.out_of_range, 0u);
        return false;
    }
    for (uint32_t i = 0; i < reader.entry_count(); ++i) {
        ZipEntryStat stat;
        EXPECT_TRUE(reader.stat(i, stat));
        // A damaged directory can declare almost any size. Entries above 1 MiB are skipped so that
        // the test does not try to allocate gigabytes for a number that means nothing.
        if (stat.uncompressed_size > (1u << 20)) continue;
        const size_t size = static_cast<size_t>(stat.uncompressed_size);
        std::vector<uint8_t> buffer(size + 32, 0xA5);
        // The result is ignored on purpose, since a damaged entry may rightly fail. What counts is
        // that the 32 guard bytes after the declared size keep their value, and the reader is told
        // only the size without them.
        reader.extract_to_memory(i, buffer.data(), size);
        for (size_t k = size; k < buffer.size(); ++k) EXPECT_EQ(buffer[k], 0xA5) << "entry " << i;
    }
    EXPECT_EQ(a.out_of_range, 0u);
    return true;
}

// The parameter chooses whether the archive is written with ZIP64 records. The expectations are
// the same for both forms.
class ZipRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(ZipRoundTrip, EntriesComeBackWithTheirFacts) {
    const std::vector<ZipEntry> entries = sample_entries();
    MemoryArchive a{archive_of(entries, GetParam())};
    ZipReader reader;
    ASSERT_TRUE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << reader.last_error_text();
    ASSERT_EQ(reader.entry_count(), entries.size());
    for (uint32_t i = 0; i < entries.size(); ++i) {
        ZipEntryStat stat;
        ASSERT_TRUE(reader.stat(i, stat));
        EXPECT_EQ(stat.name, entries[i].name);
        EXPECT_EQ(reader.name(i), entries[i].name);
        EXPECT_EQ(stat.uncompressed_size, entries[i].data.size());
        EXPECT_EQ(stat.method, entries[i].method);
        EXPECT_TRUE(stat.is_supported);
        EXPECT_FALSE(stat.is_directory);
        EXPECT_FALSE(stat.is_encrypted);
        // The last eight bytes are a fence. The reader gets the exact data size, so the front part
        // must equal the original and the fence must still be 0xEE. For the empty entries the
        // whole buffer is fence.
        std::vector<uint8_t> out(entries[i].data.size() + 8, 0xEE);
        ASSERT_TRUE(reader.extract_to_memory(i, out.data(), entries[i].data.size()))
            << reader.last_error_text();
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end() - 8), entries[i].data);
        EXPECT_EQ(std::vector<uint8_t>(out.end() - 8, out.end()), std::vector<uint8_t>(8, 0xEE));
    }
    ZipEntryStat first;
    reader.stat(0, first);
    // Nothing precedes the first entry, so its local header starts at byte 0. The damage tests
    // rely on this when they patch local header fields at fixed positions.
    EXPECT_EQ(first.local_header_offset, 0u);
    EXPECT_EQ(a.out_of_range, 0u);

    std::vector<uint8_t> small(10);
    // Entry 0 needs 3690 bytes and gets 10. The reader must refuse with its own error and not hand
    // back a shortened text.
    EXPECT_FALSE(reader.extract_to_memory(0, small.data(), small.size()));
    EXPECT_EQ(reader.last_error(), ZipError::BufferTooSmall);
    EXPECT_FALSE(reader.extract_to_memory(99, small.data(), small.size()));
    EXPECT_EQ(reader.last_error(), ZipError::InvalidIndex);
    // An index past the end gives an empty name, so name() can be called without a check of the
    // index first.
    EXPECT_TRUE(reader.name(99).empty());
    ZipEntryStat none;
    EXPECT_FALSE(reader.stat(4, none));
}

INSTANTIATE_TEST_SUITE_P(PlainAndZip64, ZipRoundTrip, ::testing::Bool());

TEST(ZipReader, ReadsPythonsArchive) {
    MemoryArchive a;
    const std::string bytes =
        test::read_text_file(test::executable_folder() / "pack-fixtures" / "python-misc.zip");
    a.bytes.assign(bytes.begin(), bytes.end());
    ASSERT_FALSE(a.bytes.empty());
    ZipReader reader;
    ASSERT_TRUE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << reader.last_error_text();
    ASSERT_EQ(reader.entry_count(), 5u);
    ZipEntryStat stat;
    ASSERT_TRUE(reader.stat(0, stat));
    EXPECT_EQ(stat.name, "dir/");
    EXPECT_TRUE(stat.is_directory);
    std::string expected;
    for (int i = 0; i < 50; ++i) expected += "hello from python ";
    // The length of 256 is passed explicitly because the first byte is zero and would end a C
    // string at once. The temporary vector lives until the whole initializer is done, so its
    // pointer is still valid while the string copies from it.
    const std::pair<uint32_t, std::string> files[] = {
        {1, expected},
        {2, std::string(reinterpret_cast<const char*>(counting().data()), 256)},
        {3, ""},
        {4, "written with ZIP64 local sizes"}};
    for (const auto& [index, text] : files) {
        ASSERT_TRUE(reader.stat(index, stat));
        EXPECT_FALSE(stat.is_directory) << stat.name;
        // The buffer has exactly the expected length, so a larger entry cannot fit and a smaller
        // one leaves zero bytes that fail the comparison. Entry 3 covers extraction with a size of
        // zero.
        std::string out(text.size(), '\0');
        EXPECT_TRUE(reader.extract_to_memory(index, out.data(), out.size()))
            << stat.name << ": " << reader.last_error_text();
        EXPECT_EQ(out, text);
    }
}

// One way to spoil a sound archive, and the error it must lead to. The function patches the bytes
// in place, using positions measured before the damage.
struct Damage {
    const char* label;
    bool zip64;
    std::function<void(std::vector<uint8_t>&, const Layout&)> apply;
    ZipError open_error; // None: the open succeeds and extracting entry 0 fails
    // Compared only when open_error is None; the rows that fail the open leave it at its default.
    ZipError extract_error = ZipError::None;
};

// gtest finds this function by its name and argument type and prints the label for a failing row.
// Without it the parameter would appear as a dump of raw bytes.
void PrintTo(const Damage& d, std::ostream* os) {
    *os << d.label;
}

class ZipDamage : public ::testing::TestWithParam<Damage> {};

TEST_P(ZipDamage, FailsWithItsError) {
    const Damage& d = GetParam();
    MemoryArchive a{archive_of(sample_entries(), d.zip64)};
    // The layout has to be taken before the damage, because it is read from the very offsets and
    // signatures that many rows overwrite.
    const Layout l = layout_of(a.bytes);
    d.apply(a.bytes, l);
    ZipReader reader;
    const bool opened = reader.open(&MemoryArchive::read, &a, a.bytes.size());
    if (d.open_error != ZipError::None) {
        EXPECT_FALSE(opened);
        EXPECT_EQ(reader.last_error(), d.open_error) << reader.last_error_text();
    } else {
        ASSERT_TRUE(opened) << reader.last_error_text();
        ZipEntryStat stat;
        ASSERT_TRUE(reader.stat(0, stat));
        // The size comes from the damaged directory, not from the original data, so a row that
        // declares one byte too many also gets a buffer one byte larger. The 16 bytes behind it
        // must stay untouched even though extraction fails.
        const size_t size = static_cast<size_t>(stat.uncompressed_size);
        std::vector<uint8_t> out(size + 16, 0x5A);
        EXPECT_FALSE(reader.extract_to_memory(0, out.data(), size));
        EXPECT_EQ(reader.last_error(), d.extract_error) << reader.last_error_text();
        for (size_t k = size; k < out.size(); ++k) ASSERT_EQ(out[k], 0x5A);
    }
    EXPECT_EQ(a.out_of_range, 0u);
}

using B = std::vector<uint8_t>;

// These rows patch the end record or the first directory record and must fail the open itself.
// Several sit right at a limit: adding 1 to the directory size is enough to count as overlap. The
// 60000 entries go into both count fields so that the two agree; at 46 bytes or more per record
// they would need at least 2,760,000 bytes. A size of 0xFFFFFFFF tells a reader to look in the
// ZIP64 extra field, which this archive lacks.
INSTANTIATE_TEST_SUITE_P(
    Directory, ZipDamage,
    ::testing::Values(
        Damage{"no end record", false, [](B& b, const Layout& l) { b[l.end_record] = 0; },
               ZipError::NotAnArchive},
        Damage{"comment runs past the end", false,
               [](B& b, const Layout& l) { set(b, l.end_record + 20, 1, 2); },
               ZipError::NotAnArchive},
        Damage{"directory offset past the end", false,
               [](B& b, const Layout& l) { set(b, l.end_record + 16, b.size(), 4); },
               ZipError::DirectoryOutOfRange},
        Damage{"directory size overflows", false,
               [](B& b, const Layout& l) { set(b, l.end_record + 12, 0xFFFFFFF0u, 4); },
               ZipError::DirectoryOutOfRange},
        Damage{"directory overlaps the end record", false,
               [](B& b, const Layout& l) {
                   set(b, l.end_record + 12, get32(b, l.end_record + 12) + 1, 4);
               },
               ZipError::DirectoryOutOfRange},
        Damage{"more entries than the directory holds", false,
               [](B& b, const Layout& l) {
                   set(b, l.end_record + 8, 60000, 2);
                   set(b, l.end_record + 10, 60000, 2);
               },
               ZipError::TooManyEntries},
        Damage{"header signature", false, [](B& b, const Layout& l) { b[l.directory] = 0; },
               ZipError::InvalidDirectoryHeader},
        Damage{"name runs past the directory", false,
               [](B& b, const Layout& l) { set(b, l.directory + 28, 0xFFFF, 2); },
               ZipError::InvalidDirectoryHeader},
        Damage{"size at its maximum without a ZIP64 field", false,
               [](B& b, const Layout& l) { set(b, l.directory + 20, 0xFFFFFFFFu, 4); },
               ZipError::InvalidExtraField},
        Damage{"local header at the directory", false,
               [](B& b, const Layout& l) { set(b, l.directory + 42, l.directory, 4); },
               ZipError::DataOutOfRange},
        Damage{"data runs into the directory", false,
               [](B& b, const Layout& l) { set(b, l.directory + 20, l.directory, 4); },
               ZipError::DataOutOfRange},
        Damage{"end record on another disk", false,
               [](B& b, const Layout& l) { set(b, l.end_record + 4, 1, 2); },
               ZipError::UnsupportedMultidisk},
        Damage{"entry on another disk", false,
               [](B& b, const Layout& l) { set(b, l.directory + 34, 2, 2); },
               ZipError::UnsupportedMultidisk}));

// Values near UINT64_MAX make a plain sum of offset and length wrap round to a small number, so
// these rows pass only if the range checks avoid that sum. The extra field starts after the 46
// fixed bytes and the name: for "a.txt" at 51, with its length at 53 and, behind two 8-byte sizes,
// the local header offset at 71. A length of 8 leaves room for just one of those three values.
INSTANTIATE_TEST_SUITE_P(
    Zip64, ZipDamage,
    ::testing::Values(
        Damage{"record behind its locator", true,
               [](B& b, const Layout& l) { set(b, l.locator + 8, l.locator, 8); },
               ZipError::InvalidZip64Record},
        Damage{"record pointing at the end record", true,
               [](B& b, const Layout& l) { set(b, l.locator + 8, l.end_record, 8); },
               ZipError::InvalidZip64Record},
        Damage{"record offset overflows", true,
               [](B& b, const Layout& l) { set(b, l.locator + 8, UINT64_MAX - 4, 8); },
               ZipError::InvalidZip64Record},
        Damage{"record signature", true, [](B& b, const Layout& l) { b[l.zip64_record] = 0; },
               ZipError::InvalidZip64Record},
        Damage{"record size overflows", true,
               [](B& b, const Layout& l) { set(b, l.zip64_record + 4, UINT64_MAX, 8); },
               ZipError::InvalidZip64Record},
        Damage{"record on another disk", true,
               [](B& b, const Layout& l) { set(b, l.zip64_record + 16, 1, 4); },
               ZipError::UnsupportedMultidisk},
        Damage{"directory offset overflows", true,
               [](B& b, const Layout& l) { set(b, l.zip64_record + 48, UINT64_MAX - 7, 8); },
               ZipError::DirectoryOutOfRange},
        Damage{"directory runs into the record", true,
               [](B& b, const Layout& l) {
                   set(b, l.zip64_record + 40, l.zip64_record - l.directory + 1, 8);
               },
               ZipError::DirectoryOutOfRange},
        Damage{"entry count huge", true,
               [](B& b, const Layout& l) {
                   set(b, l.zip64_record + 24, 1ull << 62, 8);
                   set(b, l.zip64_record + 32, 1ull << 62, 8);
               },
               ZipError::TooManyEntries},
        Damage{"extra field too short", true,
               [](B& b, const Layout& l) {
                   set(b, l.directory + 46 + get16(b, l.directory + 28) + 2, 8, 2);
               },
               ZipError::InvalidExtraField},
        Damage{"extra field runs past its header", true,
               [](B& b, const Layout& l) {
                   set(b, l.directory + 46 + get16(b, l.directory + 28) + 2, 0xFFFF, 2);
               },
               ZipError::InvalidExtraField},
        Damage{"extra offset past the directory", true,
               [](B& b, const Layout& l) {
                   set(b, l.directory + 46 + get16(b, l.directory + 28) + 20, UINT64_MAX - 10, 8);
               },
               ZipError::DataOutOfRange}));

// Here the open succeeds and extracting entry 0 fails. The declared sizes 3689 and 3691 miss the
// true 3690 by one on either side. In the last row the data starts at byte 35, after the 30 fixed
// bytes of the local header and the five-letter name. The value 0xFF sets the two block type bits
// of the deflate stream to 3, which is reserved, so decoding must stop at the first block.
INSTANTIATE_TEST_SUITE_P(
    Extraction, ZipDamage,
    ::testing::Values(
        Damage{"local signature", false, [](B& b, const Layout&) { b[0] = 0; }, ZipError::None,
               ZipError::InvalidLocalHeader},
        Damage{"local name runs into the directory", false,
               [](B& b, const Layout&) { set(b, 26, 0xFFFF, 2); }, ZipError::None,
               ZipError::DataOutOfRange},
        Damage{"encrypted", false, [](B& b, const Layout& l) { set(b, l.directory + 8, 1, 2); },
               ZipError::None, ZipError::UnsupportedEncryption},
        Damage{"unknown method", false,
               [](B& b, const Layout& l) { set(b, l.directory + 10, 12, 2); }, ZipError::None,
               ZipError::UnsupportedMethod},
        Damage{"CRC-32", false, [](B& b, const Layout& l) { b[l.directory + 16] ^= 1; },
               ZipError::None, ZipError::CrcMismatch},
        Damage{"declared size short of the stream", false,
               [](B& b, const Layout& l) { set(b, l.directory + 24, hello().size() - 1, 4); },
               ZipError::None, ZipError::SizeMismatch},
        Damage{"declared size beyond the stream", false,
               [](B& b, const Layout& l) { set(b, l.directory + 24, hello().size() + 1, 4); },
               ZipError::None, ZipError::SizeMismatch},
        Damage{"stream cut short", false,
               [](B& b, const Layout& l) {
                   set(b, l.directory + 20, get32(b, l.directory + 20) / 2, 4);
               },
               ZipError::None, ZipError::DecompressionFailed},
        Damage{"stream corrupt", false,
               [](B& b, const Layout&) { b[30 + 5] = 0xFF; }, // first byte of the data
               ZipError::None, ZipError::DecompressionFailed}));

// Records that no writer produces are refused when the archive is opened, not
// when their entry is first read.
TEST(ZipReader, ImpossibleDirectoryRecordsFailTheOpen) {
    ZipEntry stored = make("s", counting(), packwriter::zip_stored);
    // The entry holds 256 bytes but declares 255. Stored data is not compressed, so its two sizes
    // have to be equal unless it is encrypted.
    stored.declared_size = 255;
    ZipEntry nothing = make("n", counting(), packwriter::zip_deflated);
    // An empty payload beside 256 bytes of data gives a compressed size of 0 for a non-empty
    // entry, which no deflate stream can satisfy.
    nothing.payload = std::vector<uint8_t>{};
    ZipEntry masked = make("m", counting(), packwriter::zip_deflated);
    masked.extra_flags = 0x2000;
    const struct {
        const char* label;
        ZipEntry entry;
        ZipError error;
    } cases[] = {
        {"stored with differing sizes", stored, ZipError::ImpossibleSizes},
        {"non-empty with compressed size 0", nothing, ZipError::ImpossibleSizes},
        {"central directory encrypted", masked, ZipError::EncryptedDirectory},
    };
    for (const auto& c : cases) {
        // Behind an honest entry, so that the first record passing is not enough.
        MemoryArchive a{archive_of({make("ok", counting(), packwriter::zip_stored), c.entry})};
        ZipReader reader;
        EXPECT_FALSE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << c.label;
        EXPECT_EQ(reader.last_error(), c.error) << c.label;
        // A failed open must not leave the reader half open with the honest first entry available.
        EXPECT_FALSE(reader.is_open());
    }
    // What may look odd but is sound: an empty stored entry, an empty deflated
    // one (its stream has bytes), and stored with the encryption header in front.
    ZipEntry encrypted = make("e", counting(), packwriter::zip_stored);
    // The payload is 12 bytes longer than the 256 bytes of data, the length of the traditional ZIP
    // encryption header. The sizes 268 and 256 are therefore no contradiction once flag bit 0
    // marks the entry as encrypted.
    encrypted.payload = std::vector<uint8_t>(256 + 12, 0x33);
    encrypted.extra_flags = 0x0001;
    MemoryArchive a{archive_of({make("empty", {}, packwriter::zip_stored),
                                make("empty.z", {}, packwriter::zip_deflated), encrypted})};
    ZipReader reader;
    ASSERT_TRUE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << reader.last_error_text();
    ZipEntryStat stat;
    ASSERT_TRUE(reader.stat(2, stat));
    EXPECT_TRUE(stat.is_encrypted);
    // The entry is listed and can be queried although it cannot be extracted, so one encrypted
    // file does not block the rest of the archive.
    EXPECT_FALSE(stat.is_supported);
}

// A folder is a name ending in "/" (while it holds nothing) or the DOS folder
// bit; a Unix folder mode alone leaves a file a file.
TEST(ZipReader, FoldersAreMarkedByNameOrDosBit) {
    // The upper 16 bits of the attributes carry the Unix mode and the low byte the DOS attributes.
    // The mode 040755 shifted up gives 0x41ED0000, whose DOS folder bit 0x10 is clear, so those
    // rows must come out as files.
    const struct {
        const char* name;
        std::vector<uint8_t> data;
        uint32_t attributes;
        bool folder;
    } cases[] = {
        {"dir/", {}, 0100644u << 16, true},
        {"dos", {}, 0x10, true},
        {"unix", text_bytes("file"), 040755u << 16, false},
        {"unix-empty", {}, 040755u << 16, false},
        {"plain", text_bytes("file"), 0100644u << 16, false},
    };
    std::vector<ZipEntry> entries;
    for (const auto& c : cases) {
        ZipEntry e = make(c.name, c.data, packwriter::zip_stored);
        e.external_attributes = c.attributes;
        entries.push_back(e);
    }
    MemoryArchive a{archive_of(entries)};
    ZipReader reader;
    ASSERT_TRUE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << reader.last_error_text();
    for (uint32_t i = 0; i < std::size(cases); ++i) {
        ZipEntryStat stat;
        ASSERT_TRUE(reader.stat(i, stat));
        EXPECT_EQ(stat.is_directory, cases[i].folder) << cases[i].name;
    }
    std::string out(4, '\0');
    // Index 2 is the file with the Unix folder mode; its content must still be readable.
    EXPECT_TRUE(reader.extract_to_memory(2, out.data(), out.size())) << reader.last_error_text();
    EXPECT_EQ(out, "file");
}

TEST(ZipReader, EveryTruncationFailsCleanly) {
    for (bool zip64 : {false, true}) {
        const std::vector<uint8_t> whole = archive_of(sample_entries(), zip64);
        // The loop stops one short of the full length, since the whole archive is valid. The end
        // record comes last, so each shorter length cuts into it or removes it.
        for (size_t length = 0; length < whole.size(); ++length) {
            MemoryArchive a{std::vector<uint8_t>(whole.begin(), whole.begin() + length)};
            ZipReader reader;
            EXPECT_FALSE(reader.open(&MemoryArchive::read, &a, a.bytes.size())) << length;
            EXPECT_EQ(a.out_of_range, 0u);
        }
    }
}

TEST(ZipReader, RandomDamageNeverReadsOrWritesOutOfBounds) {
    // The fixed seed repeats the same damage in each run, so a failure can be reproduced.
    std::mt19937 random(20261218);
    int opened = 0, refused = 0;
    for (bool zip64 : {false, true}) {
        const std::vector<uint8_t> whole = archive_of(sample_entries(), zip64);
        for (int round = 0; round < 1500; ++round) {
            MemoryArchive a{whole};
            const int flips = 1 + static_cast<int>(random() % 4);
            for (int f = 0; f < flips; ++f) {
                const size_t at = random() % a.bytes.size();
                // About one byte in three becomes 0xFF, which drives length and offset fields
                // towards their maximum more often than even chance would.
                a.bytes[at] = (random() % 3 == 0) ? 0xFF : static_cast<uint8_t>(random());
            }
            if (open_and_extract_everything(a)) {
                ++opened;
            } else {
                ++refused;
            }
            // Stops at the first failing round, so that one fault does not fill the log from up to
            // 3000 rounds.
            if (HasFailure()) return;
        }
    }
    // Both outcomes must have been exercised for the rounds to mean anything.
    EXPECT_GT(opened, 100);
    EXPECT_GT(refused, 100);
}

TEST(ZipReader, RefusesWhatIsNoArchive) {
    // The end record takes 22 bytes, so 21 is just too small and 22 just large enough to be
    // searched. A comment can add at most 65535 bytes, so 70000 is longer than the 65557 bytes in
    // which an end record can begin.
    for (size_t size : {0u, 21u, 22u, 100u, 70000u}) {
        MemoryArchive a{std::vector<uint8_t>(size, 0)};
        ZipReader reader;
        EXPECT_FALSE(reader.open(&MemoryArchive::read, &a, a.bytes.size()));
        EXPECT_EQ(reader.last_error(), ZipError::NotAnArchive);
        EXPECT_EQ(a.out_of_range, 0u);
    }
    MemoryArchive a{archive_of(sample_entries())};
    ZipReader reader;
    // An archive size larger than what the read function can serve.
    EXPECT_FALSE(reader.open(&MemoryArchive::read, &a, a.bytes.size() + 10));
    EXPECT_FALSE(reader.open(nullptr, &a, a.bytes.size()));
    EXPECT_EQ(reader.last_error(), ZipError::InvalidParameter);
    ZipEntryStat stat;
    // The failed opens leave the reader closed, so a query reports NotOpen and not an invalid
    // index.
    EXPECT_FALSE(reader.stat(0, stat));
    EXPECT_EQ(reader.last_error(), ZipError::NotOpen);
}

} // namespace
} // namespace nx::assets
