#pragma once
// Reader of ZIP and ZIP64 archives over a caller's read function: the central
// directory, per-entry facts, and extraction of stored or deflated entries into
// memory with their CRC-32 checked. Every offset and size taken from the archive
// is checked against the archive's size before it is used, and a directory
// record that cannot be right fails the open.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace nx::assets {

// Reads `count` bytes at `offset` into `dest`; returns the number of bytes read.
// Anything short of `count` is a failed read.
using ZipReadFunction = size_t (*)(void* opaque, uint64_t offset, void* dest, size_t count);

enum class ZipError {
    None,
    NotOpen,
    InvalidParameter,
    InvalidIndex,
    ReadFailed,
    NotAnArchive,
    UnsupportedMultidisk,
    InvalidZip64Record,
    DirectoryOutOfRange,
    TooManyEntries,
    InvalidDirectoryHeader,
    EncryptedDirectory,
    ImpossibleSizes,
    InvalidExtraField,
    InvalidLocalHeader,
    DataOutOfRange,
    UnsupportedMethod,
    UnsupportedEncryption,
    BufferTooSmall,
    DecompressionFailed,
    SizeMismatch,
    CrcMismatch,
    AllocationFailed,
};

// The text of an error, for messages.
const char* zip_error_text(ZipError error);

struct ZipEntryStat {
    uint32_t index = 0;
    std::string_view name; // valid while the reader stays open
    uint64_t compressed_size = 0;
    uint64_t uncompressed_size = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
    uint16_t flags = 0; // general-purpose bit flags
    uint32_t external_attributes = 0;
    uint64_t local_header_offset = 0;
    bool is_directory = false;
    bool is_encrypted = false;
    bool is_supported = false; // stored or deflated, no encryption or patch data
};

class ZipReader {
public:
    ZipReader() = default;
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    // Reads and checks the central directory. The read function must stay
    // valid until end().
    bool open(ZipReadFunction read, void* opaque, uint64_t archive_size);
    void end();
    bool is_open() const { return open_; }

    uint32_t entry_count() const { return static_cast<uint32_t>(entries_.size()); }
    bool stat(uint32_t index, ZipEntryStat& out);
    // Empty on an index out of range (the error says so).
    std::string_view name(uint32_t index);

    // Writes the entry's bytes to `dest` (at least the uncompressed size) and
    // checks their CRC-32. On failure `dest` may hold part of the data.
    bool extract_to_memory(uint32_t index, void* dest, uint64_t dest_size);

    ZipError last_error() const { return error_; }
    const char* last_error_text() const { return zip_error_text(error_); }

private:
    struct Entry {
        uint64_t name_offset; // into directory_
        uint32_t name_size;
        uint32_t crc32;
        uint64_t compressed_size;
        uint64_t uncompressed_size;
        uint64_t local_header_offset;
        uint32_t external_attributes;
        uint16_t flags;
        uint16_t method;
    };

    bool fail(ZipError error);
    bool read_exact(uint64_t offset, void* dest, size_t count);
    bool parse_directory(uint64_t offset, uint64_t size, uint64_t count);
    bool inflate_entry(const Entry& entry, uint64_t data_offset, uint8_t* dest);

    ZipReadFunction read_ = nullptr;
    void* opaque_ = nullptr;
    uint64_t archive_size_ = 0;
    uint64_t directory_offset_ = 0; // entry data must end before it
    bool open_ = false;
    ZipError error_ = ZipError::None;
    std::vector<uint8_t> directory_;
    std::vector<Entry> entries_;
    std::vector<uint8_t> scratch_;
    void* inflater_ = nullptr; // z_stream, kept between extractions
};

} // namespace nx::assets
