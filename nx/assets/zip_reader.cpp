/*
 * Reads ZIP archives, ZIP64 included, through a caller-supplied read function and unpacks stored
 * or deflated entries into the caller's memory. Opening finds the end record from the back of the
 * archive, loads the central directory into memory and turns its headers into an entry table;
 * listing then works from that table, while extraction goes back to the archive for the local
 * header and data. Both are refused until opening has succeeded. Failures leave an error code in
 * the reader and return false or an empty name. The loaded directory, the zlib state and the input
 * buffer are shared between calls and released on closing.
 */
#include "nx/assets/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

namespace nx::assets {
namespace {

// Values as get32 reads them, lowest byte first: 0x06054b50 is stored as the bytes 50 4B 05 06.
constexpr uint32_t end_record_signature = 0x06054b50;
constexpr uint32_t zip64_end_record_signature = 0x06064b50;
constexpr uint32_t zip64_locator_signature = 0x07064b50;
constexpr uint32_t directory_header_signature = 0x02014b50;
constexpr uint32_t local_header_signature = 0x04034b50;

// Sizes of the fixed parts only. Names, extra fields and comments follow them, and their lengths
// must be added before stepping on.
constexpr size_t end_record_size = 22;
constexpr size_t max_comment_size = 0xFFFF;
constexpr size_t zip64_locator_size = 20;
constexpr size_t zip64_end_record_size = 56;
constexpr size_t directory_header_size = 46;
constexpr size_t local_header_size = 30;

// Encrypted and patched entries are still listed and fail only when extracted; a masked directory
// makes open() refuse the whole archive.
constexpr uint16_t flag_encrypted = 0x0001;
constexpr uint16_t flag_patch_data = 0x0020;
constexpr uint16_t flag_strong_encryption = 0x0040;
constexpr uint16_t flag_masked_directory = 0x2000;

constexpr uint16_t method_stored = 0;
constexpr uint16_t method_deflated = 8;

// Compressed bytes are read in pieces of at most this size while inflating.
constexpr size_t inflate_input_piece = 1u << 20;
// zlib counts in 32-bit units; larger buffers are handed over in parts.
constexpr uint64_t zlib_piece = 1u << 30;

// ZIP numbers are little-endian and may sit at odd addresses, so they are put together byte by
// byte: 50 4B gives 0x4B50.
uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p) {
    // Each byte is widened before the shift, because a byte of 0x80 or more moved up by 24 would
    // overflow a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t get64(const uint8_t* p) {
    return get32(p) | (static_cast<uint64_t>(get32(p + 4)) << 32);
}

// True when [offset, offset + size) lies inside [0, limit).
bool fits(uint64_t offset, uint64_t size, uint64_t limit) {
    // Written with a subtraction because offset + size could wrap around for values taken from a
    // damaged archive. For offset 100, size 50 and limit 120, 50 is compared with 20 and refused.
    return offset <= limit && size <= limit - offset;
}

// For size 0 the data pointer is not touched and the result is 0, so an empty entry passes its
// check only if its recorded CRC is 0.
uint32_t crc_of(const uint8_t* data, uint64_t size) {
    uLong crc = crc32(0, nullptr, 0);
    while (size > 0) {
        const uint64_t piece = std::min(size, zlib_piece);
        crc = crc32(crc, data, static_cast<uInt>(piece));
        data += piece;
        size -= piece;
    }
    return static_cast<uint32_t>(crc);
}

} // namespace

// Returns string literals, which the caller must not free. The switch has no default label, so
// compilers can warn about a new ZipError without a text; values outside the enumeration reach the
// last return.
const char* zip_error_text(ZipError error) {
    switch (error) {
    case ZipError::None:
        return "no error";
    case ZipError::NotOpen:
        return "archive is not open";
    case ZipError::InvalidParameter:
        return "invalid parameter";
    case ZipError::InvalidIndex:
        return "entry index out of range";
    case ZipError::ReadFailed:
        return "archive read failed";
    case ZipError::NotAnArchive:
        return "end of central directory not found";
    case ZipError::UnsupportedMultidisk:
        return "multi-disk archives are not supported";
    case ZipError::InvalidZip64Record:
        return "invalid ZIP64 end of central directory";
    case ZipError::DirectoryOutOfRange:
        return "central directory lies outside the archive";
    case ZipError::TooManyEntries:
        return "entry count does not fit the central directory";
    case ZipError::InvalidDirectoryHeader:
        return "invalid central directory header";
    case ZipError::EncryptedDirectory:
        return "central directory is encrypted";
    case ZipError::ImpossibleSizes:
        return "entry sizes in the central directory cannot be right";
    case ZipError::InvalidExtraField:
        return "invalid ZIP64 extra field";
    case ZipError::InvalidLocalHeader:
        return "invalid local file header";
    case ZipError::DataOutOfRange:
        return "entry data lies outside the archive";
    case ZipError::UnsupportedMethod:
        return "unsupported compression method";
    case ZipError::UnsupportedEncryption:
        return "encrypted entries are not supported";
    case ZipError::BufferTooSmall:
        return "output buffer too small";
    case ZipError::DecompressionFailed:
        return "deflate stream is corrupt";
    case ZipError::SizeMismatch:
        return "entry size differs from the central directory";
    case ZipError::CrcMismatch:
        return "CRC-32 check failed";
    case ZipError::AllocationFailed:
        return "out of memory";
    }
    return "unknown error";
}

ZipReader::~ZipReader() {
    end();
}

// Lets a caller record the error and return in one statement. A later successful call on the open
// archive does not clear the code; open() resets it at its start.
bool ZipReader::fail(ZipError error) {
    error_ = error;
    return false;
}

// Reads all of count or fails: a short read counts as an error. The range test uses archive_size_,
// which open() must therefore set before the first read. A count of 0 succeeds without calling the
// read function, so dest may then be null.
bool ZipReader::read_exact(uint64_t offset, void* dest, size_t count) {
    if (count == 0) return true;
    if (!fits(offset, count, archive_size_)) return fail(ZipError::ReadFailed);
    if (read_(opaque_, offset, dest, count) != count) return fail(ZipError::ReadFailed);
    return true;
}

// Brings the reader back to its unopened state and may be called repeatedly. Names handed out by
// stat() and name() point into directory_ and become invalid here. error_ is left alone, so the
// reason for a failed open() outlasts the cleanup.
void ZipReader::end() {
    if (inflater_) {
        auto* stream = static_cast<z_stream*>(inflater_);
        // zlib's own allocations must be released before the struct that refers to them is
        // deleted.
        inflateEnd(stream);
        delete stream;
        inflater_ = nullptr;
    }
    // Swapping with an empty vector gives the memory back, where clear() would keep the capacity.
    std::vector<uint8_t>().swap(directory_);
    std::vector<Entry>().swap(entries_);
    std::vector<uint8_t>().swap(scratch_);
    read_ = nullptr;
    opaque_ = nullptr;
    archive_size_ = 0;
    directory_offset_ = 0;
    open_ = false;
}

// Any archive opened earlier is closed first, even if this call then fails. The read function and
// opaque are kept for later extraction, so whatever they refer to must stay usable until end().
// Each failure path empties the reader again, leaving no half-opened state.
bool ZipReader::open(ZipReadFunction read, void* opaque, uint64_t archive_size) {
    end();
    error_ = ZipError::None;
    if (!read) return fail(ZipError::InvalidParameter);
    read_ = read;
    opaque_ = opaque;
    archive_size_ = archive_size;
    if (archive_size < end_record_size) {
        end();
        return fail(ZipError::NotAnArchive);
    }

    // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
    const size_t tail_size =
        static_cast<size_t>(std::min<uint64_t>(archive_size, end_record_size + max_comment_size));
    // Cannot go below zero, as tail_size is at most archive_size. A large archive has its last
    // 65557 bytes searched, 22 + 65535.
    const uint64_t tail_offset = archive_size - tail_size;
    std::vector<uint8_t> tail;
    try {
        tail.resize(tail_size);
    } catch (const std::bad_alloc&) {
        end();
        return fail(ZipError::AllocationFailed);
    }
    if (!read_exact(tail_offset, tail.data(), tail_size)) {
        const ZipError error = error_;
        end();
        return fail(error);
    }
    // Nearest the end wins; a record whose comment runs past the end is no record.
    size_t found = SIZE_MAX;
    // Starting one too high and decrementing in the condition lets an unsigned counter reach 0.
    // With a tail of 22 bytes, pos starts at 1 and the body runs once, with pos 0.
    for (size_t pos = tail_size - end_record_size + 1; pos-- > 0;) {
        if (get32(&tail[pos]) != end_record_signature) continue;
        const uint16_t comment = get16(&tail[pos + 20]);
        // The comment may end before the archive does, so stray bytes after it are tolerated.
        if (pos + end_record_size + comment <= tail_size) {
            found = pos;
            break;
        }
    }
    if (found == SIZE_MAX) {
        end();
        return fail(ZipError::NotAnArchive);
    }
    const uint8_t* record = &tail[found];
    const uint64_t end_record_offset = tail_offset + found;

    // These are the classic 16-bit and 32-bit values; a ZIP64 record found below replaces all of
    // them, the limit and the multi-disk verdict included.
    uint64_t count = get16(record + 10);
    uint64_t directory_size = get32(record + 12);
    uint64_t directory_offset = get32(record + 16);
    uint64_t directory_limit = end_record_offset;
    // Only computed here and judged after the ZIP64 lookup, since a ZIP64 archive may fill these
    // fields with their maximum, which would look like many disks.
    bool multidisk =
        get16(record + 4) != 0 || get16(record + 6) != 0 || get16(record + 8) != get16(record + 10);

    uint8_t locator[zip64_locator_size];
    bool have_locator = false;
    // The locator, if present, lies directly before the end record. It is looked for whether or
    // not the classic fields are at their maximum; without 20 bytes of room there is none.
    if (end_record_offset >= zip64_locator_size) {
        const uint64_t locator_offset = end_record_offset - zip64_locator_size;
        if (!read_exact(locator_offset, locator, sizeof locator)) {
            const ZipError error = error_;
            end();
            return fail(error);
        }
        have_locator = get32(locator) == zip64_locator_signature;
        if (have_locator) {
            const uint64_t zip64_offset = get64(locator + 8);
            // The ZIP64 record must end before its locator begins.
            uint8_t zip64[zip64_end_record_size];
            // The first field is the disk holding the ZIP64 record, the second the number of
            // disks, where both 0 and 1 pass as a single one.
            if (get32(locator + 4) != 0 || get32(locator + 16) > 1) {
                end();
                return fail(ZipError::UnsupportedMultidisk);
            }
            // The range is tested before the read and the read before the signature, as zip64 is
            // uninitialised until then. A failed read is reported as an invalid record too.
            if (!fits(zip64_offset, zip64_end_record_size, locator_offset) ||
                !read_exact(zip64_offset, zip64, sizeof zip64) ||
                get32(zip64) != zip64_end_record_signature) {
                end();
                return fail(ZipError::InvalidZip64Record);
            }
            const uint64_t record_size = get64(zip64 + 4);
            // The stored size leaves out the signature and the size field itself, 12 bytes, so a
            // 56-byte record must state at least 44. Larger records pass if they still end before
            // the locator.
            if (record_size < zip64_end_record_size - 12 ||
                !fits(zip64_offset + 12, record_size, locator_offset)) {
                end();
                return fail(ZipError::InvalidZip64Record);
            }
            multidisk = get32(zip64 + 16) != 0 || get32(zip64 + 20) != 0 ||
                        get64(zip64 + 24) != get64(zip64 + 32);
            count = get64(zip64 + 32);
            directory_size = get64(zip64 + 40);
            directory_offset = get64(zip64 + 48);
            directory_limit = zip64_offset;
        }
    }
    if (multidisk) {
        end();
        return fail(ZipError::UnsupportedMultidisk);
    }
    // Offsets count from the first byte of the archive. The directory may end before the limit but
    // must not reach into the end records.
    if (!fits(directory_offset, directory_size, directory_limit)) {
        end();
        return fail(ZipError::DirectoryOutOfRange);
    }
    // Every header takes at least 46 bytes, so a 100-byte directory can hold 2 entries at most.
    // This bounds the memory reserved for a false count, and the second test keeps every index
    // within 32 bits.
    if (count > directory_size / directory_header_size || count > UINT32_MAX) {
        end();
        return fail(ZipError::TooManyEntries);
    }
    if (!parse_directory(directory_offset, directory_size, count)) {
        const ZipError error = error_;
        end();
        return fail(error);
    }
    // Set last, so that stat(), name() and extraction stay refused until the whole directory has
    // been checked.
    open_ = true;
    return true;
}

// Loads the directory in one read and walks its headers one after another, checking each entry
// before it is stored. Expects the empty tables that end() leaves. On failure they may be partly
// filled, and open() clears them.
bool ZipReader::parse_directory(uint64_t offset, uint64_t size, uint64_t count) {
    try {
        directory_.resize(static_cast<size_t>(size));
        entries_.reserve(static_cast<size_t>(count));
    } catch (const std::bad_alloc&) {
        return fail(ZipError::AllocationFailed);
    } catch (const std::length_error&) {
        return fail(ZipError::AllocationFailed);
    }
    if (!read_exact(offset, directory_.data(), directory_.size())) return false;
    // Kept for extraction, where it is the upper limit for entry data.
    directory_offset_ = offset;

    uint64_t pos = 0;
    for (uint64_t i = 0; i < count; ++i) {
        // The fixed 46 bytes must fit before any field is read; the variable parts get their own
        // check once their lengths are known.
        if (!fits(pos, directory_header_size, size)) return fail(ZipError::InvalidDirectoryHeader);
        const uint8_t* h = &directory_[pos];
        if (get32(h) != directory_header_signature) return fail(ZipError::InvalidDirectoryHeader);
        const uint32_t name_size = get16(h + 28);
        const uint32_t extra_size = get16(h + 30);
        const uint32_t comment_size = get16(h + 32);
        const uint64_t total = directory_header_size + name_size + extra_size + comment_size;
        if (!fits(pos, total, size)) return fail(ZipError::InvalidDirectoryHeader);

        Entry e{};
        e.flags = get16(h + 8);
        e.method = get16(h + 10);
        e.crc32 = get32(h + 16);
        e.compressed_size = get32(h + 20);
        e.uncompressed_size = get32(h + 24);
        // Held in 32 bits although the header has 16, because the ZIP64 field can replace it with
        // a 32-bit number.
        uint32_t disk = get16(h + 34);
        e.external_attributes = get32(h + 38);
        e.local_header_offset = get32(h + 42);
        // The name stays in directory_ and only its position is kept. It has no terminating zero,
        // so name_size must go with it.
        e.name_offset = pos + directory_header_size;
        e.name_size = name_size;

        // Fields at their maximum live in the ZIP64 extra field, in this order.
        bool need_uncompressed = e.uncompressed_size == 0xFFFFFFFFu;
        bool need_compressed = e.compressed_size == 0xFFFFFFFFu;
        bool need_offset = e.local_header_offset == 0xFFFFFFFFu;
        bool need_disk = disk == 0xFFFFu;
        const uint8_t* extra = h + directory_header_size + name_size;
        uint32_t at = 0;
        // at never exceeds extra_size, which keeps this unsigned subtraction from wrapping; the
        // field_size test below maintains that. One to three leftover bytes are ignored.
        while (extra_size - at >= 4) {
            const uint16_t id = get16(extra + at);
            const uint32_t field_size = get16(extra + at + 2);
            at += 4;
            if (field_size > extra_size - at) return fail(ZipError::InvalidExtraField);
            if (id == 0x0001) {
                const uint8_t* f = extra + at;
                uint32_t left = field_size;
                auto take64 = [&](uint64_t& value) {
                    if (left < 8) return false;
                    value = get64(f);
                    f += 8;
                    left -= 8;
                    return true;
                };
                // Only values that were at their maximum are present, packed without gaps. If the
                // uncompressed size and the offset are at 0xFFFFFFFF but the compressed size is
                // 1000, bytes 0 to 7 are the uncompressed size and bytes 8 to 15 the offset.
                if (need_uncompressed && !take64(e.uncompressed_size))
                    return fail(ZipError::InvalidExtraField);
                if (need_compressed && !take64(e.compressed_size))
                    return fail(ZipError::InvalidExtraField);
                if (need_offset && !take64(e.local_header_offset))
                    return fail(ZipError::InvalidExtraField);
                if (need_disk) {
                    if (left < 4) return fail(ZipError::InvalidExtraField);
                    disk = get32(f);
                }
                // Everything wanted has been taken, so a second field with this id changes
                // nothing. The loop still runs on to check the lengths of the remaining fields.
                need_uncompressed = need_compressed = need_offset = need_disk = false;
            }
            at += field_size;
        }
        // A maximum without its ZIP64 value is refused, since 0xFFFFFFFF is a marker and not taken
        // as a size.
        if (need_uncompressed || need_compressed || need_offset || need_disk)
            return fail(ZipError::InvalidExtraField);
        if (disk != 0) return fail(ZipError::UnsupportedMultidisk);
        // With the directory encrypted, what was read above is no record at all.
        if (e.flags & flag_masked_directory) return fail(ZipError::EncryptedDirectory);
        // Sizes no writer can produce: a stored entry is its own bytes (an
        // encrypted one has its encryption header in front), and no method
        // makes something out of nothing. Refused here so that a damaged
        // archive is refused whole, not at the first read of that entry.
        const bool encrypted = (e.flags & (flag_encrypted | flag_strong_encryption)) != 0;
        if ((e.method == method_stored && !encrypted && e.compressed_size != e.uncompressed_size) ||
            (e.uncompressed_size != 0 && e.compressed_size == 0))
            return fail(ZipError::ImpossibleSizes);
        // Local header and data come before the directory.
        if (!fits(e.local_header_offset, local_header_size, offset) ||
            !fits(e.local_header_offset + local_header_size, e.compressed_size, offset))
            return fail(ZipError::DataOutOfRange);

        entries_.push_back(e);
        // With a 5-byte name and nothing else, the next header starts 51 bytes on. Directory bytes
        // after the last counted entry are not examined.
        pos += total;
    }
    return true;
}

// Answers from the loaded table without reading the archive. out.name is a view into directory_,
// valid until the reader is closed or opened again. On failure out is left unchanged.
bool ZipReader::stat(uint32_t index, ZipEntryStat& out) {
    if (!open_) return fail(ZipError::NotOpen);
    if (index >= entries_.size()) return fail(ZipError::InvalidIndex);
    const Entry& e = entries_[index];
    out = ZipEntryStat{};
    out.index = index;
    out.name =
        std::string_view(reinterpret_cast<const char*>(&directory_[e.name_offset]), e.name_size);
    out.compressed_size = e.compressed_size;
    out.uncompressed_size = e.uncompressed_size;
    out.crc32 = e.crc32;
    out.method = e.method;
    out.flags = e.flags;
    out.external_attributes = e.external_attributes;
    out.local_header_offset = e.local_header_offset;
    out.is_encrypted = (e.flags & (flag_encrypted | flag_strong_encryption)) != 0;
    // Matches the method and flag tests in extract_to_memory(); a change to one belongs in the
    // other as well.
    out.is_supported = !out.is_encrypted && (e.flags & flag_patch_data) == 0 &&
                       (e.method == method_stored || e.method == method_deflated);
    // A name ending in "/" marks a folder only while it holds nothing; the DOS
    // folder bit marks one in any case. The Unix mode in the upper half of the
    // attributes is the archiver's note on the file's origin and makes no
    // folder: a file with a file's name stays a file.
    const bool slash_name = e.name_size > 0 && out.name.back() == '/';
    const bool dos_folder = (e.external_attributes & 0x10) != 0;
    // An entry "maps/" with 12 bytes of content and no DOS bit therefore counts as a file.
    out.is_directory = (slash_name && e.uncompressed_size == 0) || dos_folder;
    return true;
}

// An entry with an empty name gives an empty view too, so the result alone does not prove a
// failure.
std::string_view ZipReader::name(uint32_t index) {
    if (!open_) {
        fail(ZipError::NotOpen);
        return {};
    }
    if (index >= entries_.size()) {
        fail(ZipError::InvalidIndex);
        return {};
    }
    const Entry& e = entries_[index];
    return std::string_view(reinterpret_cast<const char*>(&directory_[e.name_offset]), e.name_size);
}

// Writes exactly the entry's uncompressed size; a larger buffer keeps its remaining bytes. The
// requests that can be refused from the table are refused before any reading. After a later
// failure, CRC mismatch included, dest may already hold some or all of the data.
bool ZipReader::extract_to_memory(uint32_t index, void* dest, uint64_t dest_size) {
    if (!open_) return fail(ZipError::NotOpen);
    if (index >= entries_.size()) return fail(ZipError::InvalidIndex);
    const Entry& e = entries_[index];
    if (e.flags & (flag_encrypted | flag_strong_encryption))
        return fail(ZipError::UnsupportedEncryption);
    if ((e.flags & flag_patch_data) != 0 ||
        (e.method != method_stored && e.method != method_deflated))
        return fail(ZipError::UnsupportedMethod);
    if (dest_size < e.uncompressed_size) return fail(ZipError::BufferTooSmall);
    // A null dest is accepted for an empty entry, where nothing is written.
    if (!dest && e.uncompressed_size > 0) return fail(ZipError::InvalidParameter);

    uint8_t local[local_header_size];
    if (!read_exact(e.local_header_offset, local, sizeof local)) return false;
    if (get32(local) != local_header_signature) return fail(ZipError::InvalidLocalHeader);
    // The local name and extra lengths can differ from those in the directory, so the data start
    // is known only from this header. At offset 100 with a 9-byte name and 28 extra bytes, data
    // begins at 167. Sizes, method and CRC come from the directory.
    const uint64_t data_offset =
        e.local_header_offset + local_header_size + get16(local + 26) + get16(local + 28);
    // Parsing could only allow for the fixed 30 bytes of the local header; its name and extra
    // field may push the data past the limit.
    if (!fits(data_offset, e.compressed_size, directory_offset_))
        return fail(ZipError::DataOutOfRange);

    auto* out = static_cast<uint8_t*>(dest);
    if (e.method == method_stored) {
        // The range check above used the compressed size while the read below uses the
        // uncompressed one, so the two must be equal.
        if (e.compressed_size != e.uncompressed_size) return fail(ZipError::SizeMismatch);
        // Where size_t has 32 bits, the cast below would otherwise cut a larger size short.
        if (e.uncompressed_size > SIZE_MAX) return fail(ZipError::AllocationFailed);
        if (!read_exact(data_offset, out, static_cast<size_t>(e.uncompressed_size))) return false;
    } else if (!inflate_entry(e, data_offset, out)) {
        return false;
    }
    if (crc_of(out, e.uncompressed_size) != e.crc32) return fail(ZipError::CrcMismatch);
    return true;
}

// Inflates one entry piece by piece, so the compressed data is never held whole. The caller must
// have checked the data range and the size of dest, and checks the CRC afterwards. The zlib state
// is created on first use and reset for later entries.
bool ZipReader::inflate_entry(const Entry& e, uint64_t data_offset, uint8_t* dest) {
    auto* stream = static_cast<z_stream*>(inflater_);
    if (!stream) {
        stream = new (std::nothrow) z_stream{};
        if (!stream) return fail(ZipError::AllocationFailed);
        // Negative window bits select raw deflate, as ZIP data carries no zlib header or checksum.
        if (inflateInit2(stream, -MAX_WBITS) != Z_OK) {
            delete stream;
            return fail(ZipError::AllocationFailed);
        }
        // Stored only after successful initialisation, because end() calls inflateEnd on any
        // non-null inflater_.
        inflater_ = stream;
    } else if (inflateReset(stream) != Z_OK) {
        return fail(ZipError::DecompressionFailed);
    }
    const size_t piece =
        static_cast<size_t>(std::min<uint64_t>(e.compressed_size, inflate_input_piece));
    try {
        // The buffer grows to the largest piece needed so far, at most 1 MiB, and is kept for
        // later entries.
        if (scratch_.size() < piece) scratch_.resize(piece);
    } catch (const std::bad_alloc&) {
        return fail(ZipError::AllocationFailed);
    }

    // An empty entry still needs somewhere for zlib to point at.
    uint8_t spare = 0;
    // input_left counts bytes not yet read from the archive and output_left those not yet offered
    // to zlib; what zlib currently holds is in avail_in and avail_out.
    uint64_t input_left = e.compressed_size;
    uint64_t input_at = data_offset;
    uint64_t output_left = e.uncompressed_size;
    stream->next_in = nullptr;
    stream->avail_in = 0;
    stream->next_out = e.uncompressed_size ? dest : &spare;
    stream->avail_out = 0;
    for (;;) {
        // Refilled only once zlib has used everything, since the read overwrites the buffer from
        // its start.
        if (stream->avail_in == 0 && input_left > 0) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(input_left, scratch_.size()));
            if (!read_exact(input_at, scratch_.data(), n)) return false;
            input_at += n;
            input_left -= n;
            stream->next_in = scratch_.data();
            stream->avail_in = static_cast<uInt>(n);
        }
        if (stream->avail_out == 0 && output_left > 0) {
            // next_out is not set again, because zlib has advanced it to the end of the previous
            // part. An output of 2.5 GiB is offered as 1, 1 and 0.5 GiB.
            const uint64_t n = std::min(output_left, zlib_piece);
            output_left -= n;
            stream->avail_out = static_cast<uInt>(n);
        }
        const int result = inflate(stream, Z_NO_FLUSH);
        if (result == Z_STREAM_END) break;
        // Z_OK means that some input was used or output produced, so the loop cannot spin in
        // place; a call without progress gives Z_BUF_ERROR.
        if (result == Z_OK) continue;
        // Zlib is stuck although input remains, and all declared output space is used up. Stuck
        // for lack of input, as with a truncated stream, falls through to the corrupt-stream
        // error.
        if (result == Z_BUF_ERROR && stream->avail_out == 0 && output_left == 0 &&
            (stream->avail_in > 0 || input_left > 0))
            return fail(ZipError::SizeMismatch); // the stream holds more than declared
        return fail(ZipError::DecompressionFailed);
    }
    // The stream ended early: with 100 bytes declared and 80 produced, avail_out is still 20.
    if (output_left != 0 || stream->avail_out != 0) return fail(ZipError::SizeMismatch);
    return true;
}

} // namespace nx::assets
