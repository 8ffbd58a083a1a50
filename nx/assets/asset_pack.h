#pragma once
// One opened asset pack: the checked directory of its entries, whole-entry
// reads and RomFS reads through a cache of inflated blocks. The process's pack
// (nx/assets/pack.h) is one of these behind a once-only open; tests make their
// own. Member functions other than open() raise PackError.

#include "nx/assets/zip_reader.h"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nx::assets {

inline constexpr uint64_t romfs_block_size = 262144;
inline constexpr unsigned romfs_block_shift = 18;
inline constexpr size_t romfs_cache_slots = 128;
inline constexpr const char* manifest_name = "vorelin-pak.manifest";

struct PackError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Appends "assets.pak: <text>" to "assets-errors.log" in the working folder and
// throws PackError with the text.
[[noreturn]] void raise_pack_error(const std::string& text);

struct PackEntry {
    uint32_t index = 0;
    uint64_t size = 0;
    uint32_t crc32 = 0;
    uint16_t method = 0;
};

struct RomfsBlockSlot {
    int64_t block = -1;
    uint64_t last_use = 0;
    std::vector<uint8_t> bytes;
};

struct RomfsBlockCache {
    std::array<RomfsBlockSlot, romfs_cache_slots> slots;
};

// Block number and last-use tick of one cache slot, for inspection.
struct RomfsSlotState {
    int64_t block;
    uint64_t last_use;
};

class AssetPack {
public:
    AssetPack();
    ~AssetPack();
    AssetPack(const AssetPack&) = delete;
    AssetPack& operator=(const AssetPack&) = delete;

    // Opens and checks the pack at `path`, or "assets.pak" beside the
    // executable when `path` is null. Returns 1 open, 0 no default pack, -1
    // failed (error() holds the text). Only the first call opens.
    int open(const wchar_t* path);
    int state() const { return state_; }
    const std::string& error() const { return error_; }

    bool has_entry(const char* name);
    void read_entry(const char* name, void* buffer, uint64_t size);
    // Returns a process-heap buffer of at least one byte; `size` gets the entry's size.
    uint8_t* read_entry_alloc(const char* name, uint64_t& size);
    uint64_t romfs_size();
    void read_romfs(void* buffer, uint64_t offset, uint64_t length);

    std::array<RomfsSlotState, romfs_cache_slots> cache_state();
    uint64_t use_counter();

private:
    void open_checked(const wchar_t* path);
    void close_after_failure();
    void require_open() const;
    const PackEntry& find_entry(const char* name) const;
    void read_into(const PackEntry& entry, void* buffer, uint64_t size);
    void check_blocks();
    static size_t read_archive(void* opaque, uint64_t offset, void* dest, size_t count);

    std::mutex lock_;
    void* file_;
    uint64_t archive_size_ = 0;
    uint64_t romfs_size_ = 0;
    uint64_t use_counter_ = 0;
    ZipReader reader_;
    bool opened_once_ = false;
    int state_ = 0;
    std::string error_;
    std::map<std::string, PackEntry> entries_;
    RomfsBlockCache blocks_;
};

// Name rules of pack entries: 1 to 511 printable ASCII bytes without ":" or
// "\", "/"-separated components that are neither empty, "." nor "..".
bool is_valid_entry_name(std::string_view name);

// The RomFS block entry's name for block `index`.
std::string romfs_block_name(uint64_t index);

} // namespace nx::assets
