/*
 * Opens a ZIP archive, checks it against its own manifest, then serves whole entries and byte
 * ranges of a RomFS image stored as blocks. open runs the checks once and settles state_. Entry
 * and RomFS reads call require_open and then take lock_, because they share one file handle, one
 * ZipReader and the block cache. Bytes flow from read_archive through the reader into read_into,
 * and read_romfs keeps inflated blocks for reuse. Failures go through raise_pack_error, which logs
 * and throws; open turns the throw into state -1 and a kept text.
 */
#include "nx/assets/asset_pack.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

namespace nx::assets {
namespace {

constexpr uint64_t max_entry_size = 536870912;
constexpr uint64_t max_entry_count = 1000000;
constexpr uint64_t max_manifest_size = 512;
constexpr size_t max_name_size = 511;
// The reader's name buffer, terminator included.
constexpr size_t max_name_buffer = 512;
// A ZIP file ends with a directory record of at least 22 bytes, so a shorter file cannot be one.
constexpr uint64_t min_archive_size = 22;
constexpr DWORD max_read_piece = 1u << 20;
constexpr const char* romfs_block_prefix = "romfs/blocks/";
constexpr const char* required_entries[] = {"main.image", "subsdk0.image", "subsdk1.image",
                                            "sdk.image", "spirv/results.tsv"};

// What the manifest claims, before open_checked compares it with the archive; entry_count leaves
// out the manifest itself.
struct ManifestValues {
    unsigned long long romfs_size = 0;
    unsigned long long block_size = 0;
    unsigned long long entry_count = 0;
    unsigned int directory_crc = 0;
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Reads the manifest the way the format string
//   "VORELIN_PAK 1\nROMFS_SIZE %llu\nBLOCK_SIZE %llu\nENTRY_COUNT %llu\nDIRECTORY_CRC32 %x\n%n"
// reads it: white space in the format matches any run of white space, each
// number skips white space and takes an optional sign. Values that overflow
// their type do not convert. Returns the characters consumed, or -1 when a
// conversion fails.
class ManifestScanner {
public:
    explicit ManifestScanner(std::string_view text) : text_(text) {}

    // White space in the format also matches none at all in the text; any other character must
    // match exactly. After a mismatch pos_ stays at the failing place, so a false result has to
    // end the scan.
    bool literal(std::string_view format) {
        for (char f : format) {
            if (is_space(f)) {
                while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
            } else {
                if (pos_ >= text_.size() || text_[pos_] != f) return false;
                ++pos_;
            }
        }
        return true;
    }

    // `limit` must consist of one bits only, because the negation at the end uses it as a mask. On
    // failure `out` is untouched but pos_ has moved.
    bool number(unsigned long long& out, unsigned base, unsigned long long limit) {
        while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
        bool negative = false;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) {
            negative = text_[pos_] == '-';
            ++pos_;
        }
        // A "0x" is skipped only when a hex digit follows it; in "0xg" the number is the 0 and
        // scanning stops at the x.
        if (base == 16 && pos_ + 1 < text_.size() && text_[pos_] == '0' &&
            (text_[pos_ + 1] == 'x' || text_[pos_ + 1] == 'X') && pos_ + 2 < text_.size() &&
            digit(text_[pos_ + 2], base) >= 0)
            pos_ += 2;
        unsigned long long value = 0;
        size_t digits = 0;
        for (int d; pos_ < text_.size() && (d = digit(text_[pos_], base)) >= 0; ++pos_, ++digits) {
            // Tested before multiplying, so value cannot pass the limit: with the limit
            // 0xFFFFFFFF, a value of 0x10000000 is already above 0x0FFFFFFF and fails at one more
            // hex digit.
            if (value > (limit - static_cast<unsigned>(d)) / base) return false;
            value = value * base + static_cast<unsigned>(d);
        }
        if (digits == 0) return false;
        // A minus sign wraps within the limit: for 0xFFFFFFFF, "-1" becomes 0xFFFFFFFF and "-0"
        // becomes 0.
        out = negative ? (limit - value + 1) & limit : value;
        return true;
    }

    size_t consumed() const { return pos_; }

private:
    static int digit(char c, unsigned base) {
        if (c >= '0' && c <= '9') return c - '0';
        if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    std::string_view text_;
    size_t pos_ = 0;
};

bool parse_manifest(std::string_view text, ManifestValues& values) {
    ManifestScanner scan(text);
    unsigned long long crc = 0;
    if (!scan.literal("VORELIN_PAK 1\nROMFS_SIZE ") ||
        !scan.number(values.romfs_size, 10, ULLONG_MAX) || !scan.literal("\nBLOCK_SIZE ") ||
        !scan.number(values.block_size, 10, ULLONG_MAX) || !scan.literal("\nENTRY_COUNT ") ||
        !scan.number(values.entry_count, 10, ULLONG_MAX) || !scan.literal("\nDIRECTORY_CRC32 ") ||
        !scan.number(crc, 16, 0xFFFFFFFFull) || !scan.literal("\n"))
        return false;
    values.directory_crc = static_cast<unsigned int>(crc);
    // Anything left after the last number and its white space makes the manifest invalid, even
    // though all the numbers converted.
    return scan.consumed() == text.size();
}

void put_le(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Chains one CRC-32 over a little-endian record per entry: name length (2 bytes), name, size (8),
// CRC (4) and method (2), so "main.image" adds 26 bytes. The map's sorted order makes the result
// independent of the order in the archive. The manifest is left out because it stores this very
// checksum.
uint32_t directory_checksum(const std::map<std::string, PackEntry>& entries) {
    uLong crc = crc32(0, nullptr, 0);
    std::vector<uint8_t> record;
    for (const auto& [name, entry] : entries) {
        if (name == manifest_name) continue;
        record.clear();
        put_le(record, name.size(), 2);
        record.insert(record.end(), name.begin(), name.end());
        put_le(record, entry.size, 8);
        put_le(record, entry.crc32, 4);
        put_le(record, entry.method, 2);
        crc = crc32(crc, record.data(), static_cast<uInt>(record.size()));
    }
    return static_cast<uint32_t>(crc);
}

std::wstring default_pack_path() {
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), 32768);
    // GetModuleFileNameW returns the buffer size when it had to cut the path, so 32768 means a
    // truncated path, not a full one.
    if (n == 0 || n >= 32768) raise_pack_error("Cannot locate executable for assets.pak");
    std::wstring path(buffer.data(), n);
    const size_t cut = path.find_last_of(L"\\/");
    if (cut == std::wstring::npos) raise_pack_error("Cannot locate executable folder");
    path.resize(cut + 1);
    path += L"assets.pak";
    return path;
}

} // namespace

void raise_pack_error(const std::string& text) {
    if (FILE* log = _wfopen(L"assets-errors.log", L"ab")) {
        std::fprintf(log, "assets.pak: %s\n", text.c_str());
        std::fclose(log);
    }
    throw PackError(text);
}

bool is_valid_entry_name(std::string_view name) {
    if (name.empty() || name.size() > max_name_size) return false;
    if (name.front() == '/' || name.back() == '/') return false;
    for (char c : name) {
        // Bytes from 0x80 up fail whether char is signed or not: they are either negative, so
        // below 0x20, or above 0x7E.
        if (c < 0x20 || c > 0x7E || c == ':' || c == '\\') return false;
    }
    // Takes the parts between slashes in turn: "a/../b" passes "a" and fails at "..". After the
    // last part start is size + 1, which ends the loop.
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string romfs_block_name(uint64_t index) {
    char name[64];
    std::snprintf(name, sizeof name, "romfs/blocks/%06llu.bin",
                  static_cast<unsigned long long>(index));
    return name;
}

AssetPack::AssetPack() : file_(INVALID_HANDLE_VALUE) {}

AssetPack::~AssetPack() {
    // The reader gets its bytes through file_, so it is ended before the handle is closed.
    reader_.end();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

// The reader's callback; a short count or 0 tells it that the read failed. Seeking and reading are
// two steps on one shared handle, so the calls that lead here hold lock_. The range is tested by
// subtraction because offset + count could wrap.
size_t AssetPack::read_archive(void* opaque, uint64_t offset, void* dest, size_t count) {
    auto* pack = static_cast<AssetPack*>(opaque);
    if (offset > pack->archive_size_ || count > pack->archive_size_ - offset) return 0;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(pack->file_, to, nullptr, FILE_BEGIN)) return 0;
    auto* out = static_cast<uint8_t*>(dest);
    size_t done = 0;
    while (done < count) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(count - done, max_read_piece));
        DWORD got = 0;
        if (!ReadFile(pack->file_, out + done, piece, &got, nullptr) || got == 0) break;
        done += got;
    }
    return done;
}

int AssetPack::open(const wchar_t* path) {
    std::lock_guard<std::mutex> guard(lock_);
    if (opened_once_) return state_;
    // Set before the attempt, so a failed open is final too and later calls return its state
    // without looking at their path.
    opened_once_ = true;
    try {
        open_checked(path);
    } catch (const std::exception& e) {
        state_ = -1;
        close_after_failure();
        // The open runs inside the once-only initialisation, which nothing may
        // leave by an exception; keeping the text must not throw either.
        try {
            error_ = e.what();
            // A PackError was logged when raised, but another exception, such as a failed
            // allocation, was not; this call writes its log line, and the new throw is swallowed
            // below.
            if (!dynamic_cast<const PackError*>(&e)) raise_pack_error(error_);
        } catch (...) {
        }
    }
    return state_;
}

// Empties what a partial open left. Resetting file_ keeps the destructor from closing the handle a
// second time; state_ and error_ are for open to set.
void AssetPack::close_after_failure() {
    reader_.end();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    entries_.clear();
    archive_size_ = 0;
    romfs_size_ = 0;
}

// Returns normally only with state_ 1 or 0; other outcomes throw and open cleans up. The checks go
// from the outside in: file size, ZIP directory, entries, manifest, checksum, then the contents
// the manifest promises.
void AssetPack::open_checked(const wchar_t* path) {
    const bool given = path != nullptr;
    const std::wstring where = given ? std::wstring(path) : default_pack_path();

    file_ = CreateFileW(where.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL | FILE_FLAG_RANDOM_ACCESS, nullptr);
    if (file_ == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        // Only a missing default pack is an ordinary outcome. A path the caller named must exist,
        // and other errors, such as denied access, throw in both cases.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            if (given) raise_pack_error("The specified assets.pak does not exist");
            state_ = 0;
            return;
        }
        raise_pack_error("Cannot open assets.pak (Windows error " + std::to_string(error) + ")");
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(file_, &size) || static_cast<uint64_t>(size.QuadPart) < min_archive_size)
        raise_pack_error("Package is truncated");
    archive_size_ = static_cast<uint64_t>(size.QuadPart);

    if (!reader_.open(&AssetPack::read_archive, this, archive_size_))
        raise_pack_error("Invalid ZIP/ZIP64 package directory");
    const uint32_t count = reader_.entry_count();
    if (count < 1 || count > max_entry_count) raise_pack_error("Invalid package entry count");

    for (uint32_t i = 0; i < count; ++i) {
        ZipEntryStat stat;
        // Of the ZIP methods only 0 (stored) and 8 (deflate) are accepted. The size cap applies
        // here, before a buffer is sized from an entry.
        if (!reader_.stat(i, stat) || !stat.is_supported || stat.is_encrypted ||
            stat.is_directory || stat.uncompressed_size > max_entry_size ||
            (stat.method != 0 && stat.method != 8) || stat.name.size() + 1 > max_name_buffer)
            raise_pack_error("Unsupported package entry");
        if (!is_valid_entry_name(stat.name)) raise_pack_error("Invalid package entry path");
        const auto [it, inserted] = entries_.emplace(
            std::string(stat.name), PackEntry{i, stat.uncompressed_size, stat.crc32, stat.method});
        if (!inserted) raise_pack_error("Duplicate package entry");
    }

    const PackEntry& manifest = find_entry(manifest_name);
    if (manifest.size > max_manifest_size) raise_pack_error("Package manifest is oversized");
    std::string text(static_cast<size_t>(manifest.size), '\0');
    read_into(manifest, text.data(), manifest.size);

    ManifestValues values;
    // The archive's count includes the manifest, so an ENTRY_COUNT of 7 fits an archive of 8
    // entries. The largest 64-bit value wraps to 0, which fails because count is at least 1.
    if (!parse_manifest(text, values) || values.romfs_size == 0 ||
        values.block_size != romfs_block_size || values.entry_count + 1 != count)
        raise_pack_error("Package manifest/directory mismatch");
    if (directory_checksum(entries_) != values.directory_crc)
        raise_pack_error("Package manifest/directory mismatch");

    // check_blocks works from romfs_size_, so it is set first. state_ becomes 1 only after the
    // last check, so a throw on the way cannot leave the pack marked open.
    romfs_size_ = values.romfs_size;
    check_blocks();
    for (const char* name : required_entries) {
        if (find_entry(name).size == 0)
            raise_pack_error(std::string("Empty required package entry: ") + name);
    }
    state_ = 1;
}

void AssetPack::check_blocks() {
    // Rounds up without an addition that could wrap: 600000 bytes give 2 whole blocks and 75712
    // left over, so 3 blocks, the last exactly 75712 bytes long.
    const uint64_t blocks =
        romfs_size_ / romfs_block_size + (romfs_size_ % romfs_block_size != 0 ? 1 : 0);
    // Bounds the loop by the entries really present, since the manifest's size alone could ask for
    // trillions of blocks.
    if (blocks > entries_.size()) raise_pack_error("Package ROMFS chunk count is invalid");
    for (uint64_t i = 0; i < blocks; ++i) {
        const PackEntry& block = find_entry(romfs_block_name(i).c_str());
        if (block.size != std::min(romfs_size_ - i * romfs_block_size, romfs_block_size))
            raise_pack_error("Package ROMFS chunk length mismatch");
    }
    const size_t prefix = std::strlen(romfs_block_prefix);
    uint64_t found = 0;
    // Sorted names keep those with the prefix side by side. The expected blocks were all found
    // above, so an equal count means there are no extra ones.
    for (auto it = entries_.lower_bound(romfs_block_prefix);
         it != entries_.end() && it->first.compare(0, prefix, romfs_block_prefix) == 0; ++it)
        ++found;
    if (found != blocks) raise_pack_error("Unexpected package ROMFS chunks");
}

// Does not open the pack itself. After a failed open its text is raised afresh, so each refused
// call adds another log line.
void AssetPack::require_open() const {
    if (state_ == 1) return;
    if (state_ == -1) raise_pack_error(error_);
    raise_pack_error("assets.pak is absent");
}

const PackEntry& AssetPack::find_entry(const char* name) const {
    const auto it = entries_.find(name ? name : "");
    if (it == entries_.end())
        raise_pack_error(std::string("Package entry missing: ") + (name ? name : "(null)"));
    return it->second;
}

// The caller holds lock_. Partial reads are refused: size must equal the entry's size. An empty
// entry is extracted into a one-byte scratch instead, so a null buffer is accepted with size 0.
void AssetPack::read_into(const PackEntry& entry, void* buffer, uint64_t size) {
    if (size != entry.size || (!buffer && size != 0))
        raise_pack_error("Package output size mismatch");
    uint8_t scratch = 0;
    void* dest = entry.size == 0 ? &scratch : buffer;
    if (!reader_.extract_to_memory(entry.index, dest, entry.size == 0 ? 1 : entry.size))
        raise_pack_error(std::string("Package inflate/CRC failure: ") + reader_.last_error_text());
}

bool AssetPack::has_entry(const char* name) {
    require_open();
    if (!name) return false;
    std::lock_guard<std::mutex> guard(lock_);
    return entries_.count(name) != 0;
}

void AssetPack::read_entry(const char* name, void* buffer, uint64_t size) {
    require_open();
    std::lock_guard<std::mutex> guard(lock_);
    read_into(find_entry(name), buffer, size);
}

// When the read fails the buffer is freed before the exception passes on, and `size` keeps its old
// value.
uint8_t* AssetPack::read_entry_alloc(const char* name, uint64_t& size) {
    require_open();
    std::lock_guard<std::mutex> guard(lock_);
    const PackEntry& entry = find_entry(name);
    const uint64_t bytes = entry.size == 0 ? 1 : entry.size;
    void* buffer =
        bytes <= SIZE_MAX ? HeapAlloc(GetProcessHeap(), 0, static_cast<SIZE_T>(bytes)) : nullptr;
    if (!buffer) raise_pack_error("Out of memory reading package entry");
    try {
        read_into(entry, buffer, entry.size);
    } catch (...) {
        HeapFree(GetProcessHeap(), 0, buffer);
        throw;
    }
    size = entry.size;
    return static_cast<uint8_t*>(buffer);
}

uint64_t AssetPack::romfs_size() {
    require_open();
    return romfs_size_;
}

// Copies the range block by block: 100000 bytes from offset 200000 come as 62144 from the end of
// block 0 and 37856 from the start of block 1. A zero length within the image copies nothing and
// allows a null buffer.
void AssetPack::read_romfs(void* buffer, uint64_t offset, uint64_t length) {
    require_open();
    if (offset > romfs_size_ || length > romfs_size_ - offset || (!buffer && length != 0))
        raise_pack_error("ROMFS read outside package image");
    std::lock_guard<std::mutex> guard(lock_);
    auto* out = static_cast<uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < length) {
        const uint64_t position = offset + done;
        // Shift and mask agree only while the block size is 2 to the power of romfs_block_shift:
        // position 300000 gives block 1 and offset 37856 within it.
        const int64_t block = static_cast<int64_t>(position >> romfs_block_shift);
        const uint64_t within = position & (romfs_block_size - 1);

        RomfsBlockSlot* slot = nullptr;
        for (RomfsBlockSlot& s : blocks_.slots) {
            if (s.block == block) {
                slot = &s;
                break;
            }
        }
        if (!slot) {
            // Picks the least recently used slot. Empty slots have last_use 0, so they are filled
            // before a loaded block is evicted.
            slot = &blocks_.slots[0];
            for (RomfsBlockSlot& s : blocks_.slots) {
                if (s.last_use < slot->last_use) slot = &s;
            }
            // Marks the slot empty before its bytes change, so a failed load cannot leave the old
            // block number over other data. With last_use 0 the slot is also among the first to be
            // reused.
            slot->block = -1;
            slot->last_use = 0;
            const PackEntry& entry = find_entry(romfs_block_name(block).c_str());
            try {
                slot->bytes.resize(static_cast<size_t>(entry.size));
            } catch (const std::bad_alloc&) {
                raise_pack_error("Out of memory reading package entry");
            }
            read_into(entry, slot->bytes.data(), entry.size);
            slot->block = block;
        }
        // Incremented before use, so a loaded slot holds at least 1 and stays distinct from the 0
        // of an empty one.
        slot->last_use = ++use_counter_;
        // A block shorter than its place in the image promises would stall the
        // copy; the open's length checks rule that out, this keeps it so.
        if (within >= slot->bytes.size()) raise_pack_error("ROMFS read outside package image");
        const uint64_t n = std::min<uint64_t>(slot->bytes.size() - within, length - done);
        std::memcpy(out + done, slot->bytes.data() + within, static_cast<size_t>(n));
        done += n;
    }
}

std::array<RomfsSlotState, romfs_cache_slots> AssetPack::cache_state() {
    std::lock_guard<std::mutex> guard(lock_);
    std::array<RomfsSlotState, romfs_cache_slots> out{};
    for (size_t i = 0; i < romfs_cache_slots; ++i)
        out[i] = {blocks_.slots[i].block, blocks_.slots[i].last_use};
    return out;
}

uint64_t AssetPack::use_counter() {
    std::lock_guard<std::mutex> guard(lock_);
    return use_counter_;
}

} // namespace nx::assets
