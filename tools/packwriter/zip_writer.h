#pragma once
// Writes ZIP archives, switching to ZIP64 records where counts, sizes or
// offsets need them. Each entry can carry a deliberate fault so that readers
// can be shown archives that break one rule at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nx::packwriter {

inline constexpr uint16_t zip_stored = 0;
inline constexpr uint16_t zip_deflated = 8;

struct ZipEntry {
    std::string name;
    std::vector<uint8_t> data; // the entry's uncompressed bytes
    // 0 stored, 8 deflated; any other method writes `data` as it is under that number.
    uint16_t method = zip_deflated;

    // Faults and layout choices; the defaults write an honest entry.
    std::optional<uint32_t> crc32;               // recorded in place of the data's CRC-32
    std::optional<uint64_t> declared_size;       // recorded in place of the data's size
    std::optional<std::vector<uint8_t>> payload; // written in place of the compressed bytes
    uint16_t extra_flags = 0;                    // OR'ed into the general-purpose flags
    bool folder_attributes = false;              // marked a folder in its attributes
    std::optional<uint32_t> external_attributes; // recorded in place of the usual ones
    uint64_t gap_before = 0;                     // unwritten (sparse) bytes before its header
};

struct ZipOptions {
    bool force_zip64 = false; // ZIP64 records even where plain ones would do
    int level = 6;            // deflate level
};

// What a writer recorded for one entry.
struct ZipWrittenEntry {
    std::string name;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
};

class ZipWriter {
public:
    explicit ZipWriter(ZipOptions options = {});
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    // The archive appears at `path` only when finish() succeeds (written to a
    // temporary file beside it, then moved over).
    bool open_file(const std::wstring& path);
    // The archive is written to `out`; gaps become zero bytes.
    bool open_memory(std::vector<uint8_t>* out);

    bool add(const ZipEntry& entry);
    bool finish();

    const std::vector<ZipWrittenEntry>& written() const { return written_; }
    const std::string& error() const { return error_; }

    struct Sink; // where the bytes go: a file or memory

private:
    struct Central {
        std::string name;
        uint32_t crc32;
        uint64_t compressed_size;
        uint64_t size;
        uint64_t offset;
        uint16_t method;
        uint16_t flags;
        uint32_t external_attributes;
        bool zip64;
    };

    bool fail(std::string text);

    ZipOptions options_;
    std::unique_ptr<Sink> sink_;
    std::vector<Central> central_;
    std::vector<ZipWrittenEntry> written_;
    std::string error_;
};

} // namespace nx::packwriter
