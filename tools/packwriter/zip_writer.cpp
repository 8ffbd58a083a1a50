/*
 * Writes ZIP archives, with ZIP64 fields where sizes, offsets or counts need them, to a file or a
 * memory buffer. An open call creates a Sink, add() sends it a local header and payload and
 * remembers a Central record, and finish() turns those records into the directory, adds the end
 * records and commits. Offsets come from the sink's position, so output is strictly sequential.
 * The first failure drops the sink, and later calls repeat its error until an archive is opened
 * again.
 */
#include "tools/packwriter/zip_writer.h"

#include <windows.h>
#include <winioctl.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace nx::packwriter {
namespace {

constexpr uint32_t max32 = 0xFFFFFFFFu;
// The high byte names Unix as the host system, which tells readers to take the upper 16 attribute
// bits as a file mode. The low byte is format version 4.5, the one that brought ZIP64.
constexpr uint16_t made_by_unix = (3 << 8) | 45;
constexpr uint32_t file_attributes = 0100644u << 16;
// The mode goes in the upper half; 0x10 is the DOS directory bit for readers that ignore Unix
// modes.
constexpr uint32_t folder_attributes = (040755u << 16) | 0x10;
// Packed as year since 1980, month and day: 0x21 is month 1 (1 << 5) plus day 1. A fixed date
// keeps the time of the run out of the archive.
constexpr uint16_t dos_date_1980 = 0x21;

void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint32_t crc_of(const std::vector<uint8_t>& data) {
    uLong crc = crc32(0, nullptr, 0);
    size_t at = 0;
    while (at < data.size()) {
        // zlib takes a 32-bit length, so larger data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes three rounds.
        const size_t n = std::min<size_t>(data.size() - at, 1u << 30);
        crc = crc32(crc, data.data() + at, static_cast<uInt>(n));
        at += n;
    }
    return static_cast<uint32_t>(crc);
}

// Negative window bits select a raw deflate stream without zlib header or trailer, which is what
// ZIP stores. False means that zlib could not start or did not reach the end of the stream.
bool deflate_raw(const std::vector<uint8_t>& in, int level, std::vector<uint8_t>& out) {
    z_stream s{};
    if (deflateInit2(&s, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return false;
    out.clear();
    size_t in_at = 0;
    uint8_t buffer[1 << 16];
    int result = Z_OK;
    do {
        if (s.avail_in == 0 && in_at < in.size()) {
            const size_t n = std::min<size_t>(in.size() - in_at, 1u << 30);
            s.next_in = const_cast<Bytef*>(in.data() + in_at);
            s.avail_in = static_cast<uInt>(n);
            in_at += n;
        }
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        // Z_FINISH is given from the moment the last piece has been handed over and on every later
        // round, as zlib requires. Empty input gets it at once and still yields a valid, short
        // stream.
        result = deflate(&s, in_at == in.size() ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_STREAM_ERROR) break;
        out.insert(out.end(), buffer, buffer + (sizeof buffer - s.avail_out));
    } while (result != Z_STREAM_END);
    deflateEnd(&s);
    return result == Z_STREAM_END;
}

} // namespace

// Output target of the writer. position() has to count every byte accepted or skipped, because the
// archive's offsets are taken from it. Destroying a sink without commit() abandons the output.
struct ZipWriter::Sink {
    virtual ~Sink() = default;
    virtual bool write(const void* data, size_t size) = 0;
    virtual bool skip(uint64_t size) = 0;
    virtual uint64_t position() const = 0;
    virtual bool commit() = 0;
};

namespace {

// Appends to a vector owned by the caller, which must outlive the sink. Earlier contents are
// cleared at the start, and a gap becomes real zero bytes.
class MemorySink final : public ZipWriter::Sink {
public:
    explicit MemorySink(std::vector<uint8_t>* out) : out_(out) { out_->clear(); }
    bool write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        out_->insert(out_->end(), p, p + size);
        return true;
    }
    bool skip(uint64_t size) override {
        out_->resize(out_->size() + static_cast<size_t>(size), 0);
        return true;
    }
    uint64_t position() const override { return out_->size(); }
    bool commit() override { return true; }

private:
    std::vector<uint8_t>* out_;
};

// Collects small writes in a buffer of about 1 MiB and sends them to a temporary file, which takes
// the final name only in commit(). Until then a file already at that name stays as it was.
class FileSink final : public ZipWriter::Sink {
public:
    FileSink(std::wstring path, HANDLE file, std::wstring temp)
        : path_(std::move(path)), temp_(std::move(temp)), file_(file) {
        buffer_.reserve(1 << 20);
    }
    ~FileSink() override {
        // A handle still open here means commit() was not completed, so the partial file is
        // removed. It has to be closed first, as it was opened without sharing.
        if (file_ != INVALID_HANDLE_VALUE) {
            CloseHandle(file_);
            DeleteFileW(temp_.c_str());
        }
    }
    bool write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        // Counts bytes when they are accepted, not when they reach the disk, so offsets are right
        // while data is still buffered.
        position_ += size;
        // With 1,000,000 bytes waiting in a 1,048,576-byte buffer, 100,000 more force a flush
        // first. Data as large as the buffer bypasses it, so the buffer never has to grow.
        if (buffer_.size() + size > buffer_.capacity()) {
            if (!flush()) return false;
            if (size >= buffer_.capacity()) return write_direct(p, size);
        }
        buffer_.insert(buffer_.end(), p, p + size);
        return true;
    }
    bool skip(uint64_t size) override {
        // Buffered bytes belong before the gap and must be on disk before the file pointer moves.
        if (!flush()) return false;
        if (!sparse_) {
            // Only a hint: without it the gap is merely written out in full.
            DWORD ignored = 0;
            DeviceIoControl(file_, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
            sparse_ = true;
        }
        LARGE_INTEGER by;
        by.QuadPart = static_cast<LONGLONG>(size);
        if (!SetFilePointerEx(file_, by, nullptr, FILE_CURRENT)) return false;
        position_ += size;
        return true;
    }
    uint64_t position() const override { return position_; }
    bool commit() override {
        if (!flush()) return false;
        const bool closed = CloseHandle(file_) != 0;
        // Marks the handle as gone so that the destructor neither closes it again nor deletes the
        // temporary name.
        file_ = INVALID_HANDLE_VALUE;
        if (!closed || !MoveFileExW(temp_.c_str(), path_.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            DeleteFileW(temp_.c_str());
            return false;
        }
        return true;
    }

private:
    bool flush() {
        if (buffer_.empty()) return true;
        const bool ok = write_direct(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    bool write_direct(const uint8_t* p, size_t size) {
        while (size > 0) {
            // WriteFile takes a 32-bit count, so data goes out in pieces of up to 16 MiB: 40 MiB
            // becomes 16, 16 and 8.
            const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 24));
            DWORD done = 0;
            if (!WriteFile(file_, p, piece, &done, nullptr) || done != piece) return false;
            p += piece;
            size -= piece;
        }
        return true;
    }

    std::wstring path_;
    std::wstring temp_;
    HANDLE file_;
    std::vector<uint8_t> buffer_;
    uint64_t position_ = 0;
    bool sparse_ = false;
};

} // namespace

ZipWriter::ZipWriter(ZipOptions options) : options_(options) {}
ZipWriter::~ZipWriter() = default;

// Resetting the sink also deletes a file sink's partial output. The text is taken by value, so
// passing error_ itself back in works.
bool ZipWriter::fail(std::string text) {
    error_ = std::move(text);
    sink_.reset();
    return false;
}

bool ZipWriter::open_file(const std::wstring& path) {
    central_.clear();
    written_.clear();
    error_.clear();
    const std::wstring temp = path + L".partial";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return fail("cannot create the archive (Windows error " + std::to_string(GetLastError()) +
                    ")");
    sink_ = std::make_unique<FileSink>(path, file, temp);
    return true;
}

bool ZipWriter::open_memory(std::vector<uint8_t>* out) {
    central_.clear();
    written_.clear();
    error_.clear();
    if (!out) return fail("no output buffer");
    sink_ = std::make_unique<MemorySink>(out);
    return true;
}

bool ZipWriter::add(const ZipEntry& entry) {
    if (!sink_) return fail(error_.empty() ? "archive is not open" : error_);
    if (entry.name.size() > 0xFFFF) return fail("entry name too long: " + entry.name.substr(0, 64));

    std::vector<uint8_t> compressed;
    const std::vector<uint8_t>* payload = &entry.data;
    // A ready payload is written as it stands, with the method only recorded in the headers. Size
    // and CRC still come from data unless they are declared.
    if (entry.payload) {
        payload = &*entry.payload;
    } else if (entry.method == zip_deflated) {
        if (!deflate_raw(entry.data, options_.level, compressed))
            return fail("deflate failed for " + entry.name);
        payload = &compressed;
    }

    Central c;
    c.name = entry.name;
    c.crc32 = entry.crc32 ? *entry.crc32 : crc_of(entry.data);
    c.size = entry.declared_size ? *entry.declared_size : entry.data.size();
    c.compressed_size = payload->size();
    c.method = entry.method;
    c.flags = entry.extra_flags;
    c.external_attributes = entry.external_attributes ? *entry.external_attributes
                            : entry.folder_attributes ? folder_attributes
                                                      : file_attributes;
    // A size of exactly 0xFFFFFFFF needs ZIP64 too, since that value in a 32-bit field means look
    // in the extra field.
    c.zip64 = options_.force_zip64 || c.size >= max32 || c.compressed_size >= max32;

    if (entry.gap_before > 0 && !sink_->skip(entry.gap_before))
        return fail("cannot leave a gap before " + entry.name);
    // Read after the gap, so the directory points at the local header itself.
    c.offset = sink_->position();

    std::vector<uint8_t> header;
    put(header, 0x04034b50, 4);
    put(header, c.zip64 ? 45 : 20, 2);
    put(header, c.flags, 2);
    put(header, c.method, 2);
    put(header, 0, 2);
    put(header, dos_date_1980, 2);
    put(header, c.crc32, 4);
    put(header, c.zip64 ? max32 : c.compressed_size, 4);
    put(header, c.zip64 ? max32 : c.size, 4);
    put(header, c.name.size(), 2);
    // The 20 bytes are a 4-byte tag and length plus two 8-byte sizes. A local header carries both
    // sizes even when only one is large.
    put(header, c.zip64 ? 20 : 0, 2);
    header.insert(header.end(), c.name.begin(), c.name.end());
    if (c.zip64) {
        put(header, 0x0001, 2);
        put(header, 16, 2);
        put(header, c.size, 8);
        put(header, c.compressed_size, 8);
    }
    if (!sink_->write(header.data(), header.size()) ||
        !sink_->write(payload->data(), payload->size()))
        return fail("cannot write " + entry.name);

    written_.push_back({c.name, c.size, c.crc32, c.method});
    central_.push_back(std::move(c));
    return true;
}

bool ZipWriter::finish() {
    if (!sink_) return fail(error_.empty() ? "archive is not open" : error_);
    const uint64_t directory_offset = sink_->position();
    std::vector<uint8_t> out;
    for (const Central& c : central_) {
        const bool big_size = options_.force_zip64 || c.size >= max32;
        const bool big_compressed = options_.force_zip64 || c.compressed_size >= max32;
        const bool big_offset = options_.force_zip64 || c.offset >= max32;
        // Unlike the local header, the directory holds only the values that overflow. A 5 GiB
        // entry compressed to 1 GiB at a low offset needs just its size: 8 bytes, written as a
        // 12-byte extra field.
        const int extra = (big_size ? 8 : 0) + (big_compressed ? 8 : 0) + (big_offset ? 8 : 0);
        out.clear();
        put(out, 0x02014b50, 4);
        put(out, made_by_unix, 2);
        put(out, c.zip64 || big_offset ? 45 : 20, 2);
        put(out, c.flags, 2);
        put(out, c.method, 2);
        put(out, 0, 2);
        put(out, dos_date_1980, 2);
        put(out, c.crc32, 4);
        put(out, big_compressed ? max32 : c.compressed_size, 4);
        put(out, big_size ? max32 : c.size, 4);
        put(out, c.name.size(), 2);
        put(out, extra ? extra + 4 : 0, 2);
        put(out, 0, 2); // comment
        put(out, 0, 2); // disk
        put(out, 0, 2); // internal attributes
        put(out, c.external_attributes, 4);
        put(out, big_offset ? max32 : c.offset, 4);
        out.insert(out.end(), c.name.begin(), c.name.end());
        if (extra) {
            put(out, 0x0001, 2);
            put(out, extra, 2);
            if (big_size) put(out, c.size, 8);
            if (big_compressed) put(out, c.compressed_size, 8);
            if (big_offset) put(out, c.offset, 8);
        }
        if (!sink_->write(out.data(), out.size())) return fail("cannot write the directory");
    }
    const uint64_t directory_size = sink_->position() - directory_offset;
    const uint64_t count = central_.size();
    // A count of 0xFFFF is itself the ZIP64 marker, so 65535 entries already need the larger
    // record.
    const bool zip64 = options_.force_zip64 || count >= 0xFFFF || directory_offset >= max32 ||
                       directory_size >= max32;
    out.clear();
    if (zip64) {
        const uint64_t record_offset = sink_->position();
        put(out, 0x06064b50, 4);
        // The record's length without its first 12 bytes, the signature and this field: 2 + 2 + 4
        // + 4 + 4 * 8 = 44.
        put(out, 44, 8);
        put(out, made_by_unix, 2);
        put(out, 45, 2);
        put(out, 0, 4);
        put(out, 0, 4);
        put(out, count, 8);
        put(out, count, 8);
        put(out, directory_size, 8);
        put(out, directory_offset, 8);
        put(out, 0x07064b50, 4);
        put(out, 0, 4);
        // The locator points back at the ZIP64 record, whose offset was taken before anything was
        // added to out.
        put(out, record_offset, 8);
        put(out, 1, 4);
    }
    put(out, 0x06054b50, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, zip64 ? 0xFFFF : count, 2);
    put(out, zip64 ? 0xFFFF : count, 2);
    put(out, zip64 ? max32 : directory_size, 4);
    put(out, zip64 ? max32 : directory_offset, 4);
    put(out, 0, 2);
    // The end records go out in one write, and commit() must come last because it gives a file its
    // final name.
    if (!sink_->write(out.data(), out.size()) || !sink_->commit())
        return fail("cannot finish the archive");
    sink_.reset();
    return true;
}

} // namespace nx::packwriter
