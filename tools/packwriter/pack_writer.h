#pragma once
// Writes "assets.pak": the given entries, the RomFS image cut into 256 KiB
// block entries, and the manifest with the directory checksum. PackFaults
// breaks one rule of the format at a time, for readers' tests.

#include "tools/packwriter/zip_writer.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nx::packwriter {

inline constexpr uint64_t pack_block_size = 262144;
inline constexpr const char* pack_manifest_name = "vorelin-pak.manifest";

struct PackInput {
    std::vector<uint8_t> romfs;
    // The module images, "spirv/results.tsv", the SPIR-V files and any others.
    std::vector<ZipEntry> files;
};

struct PackFaults {
    std::optional<std::string> manifest_text; // the whole manifest, in place of the built one
    std::optional<uint64_t> romfs_size;       // ROMFS_SIZE written
    std::optional<uint64_t> block_size;       // BLOCK_SIZE written
    std::optional<uint64_t> entry_count;      // ENTRY_COUNT written
    std::optional<uint32_t> directory_crc;    // DIRECTORY_CRC32 written
    std::optional<size_t> manifest_size;      // manifest padded with line feeds to this size
    bool omit_manifest = false;
    std::vector<uint64_t> omit_blocks;
    std::map<uint64_t, uint64_t> shorten_blocks; // block number -> bytes cut from its end
    std::vector<ZipEntry> extra_entries;         // written after the blocks, counted as entries
    uint64_t truncate_tail = 0;                  // bytes cut from the end of the finished file
};

struct PackOptions {
    int level = 6;
    bool force_zip64 = false;
    uint16_t block_method = zip_deflated;
    bool reverse_order = false;     // entries in the opposite order inside the archive
    uint64_t gap_before_blocks = 0; // sparse gap before the first block entry
    PackFaults faults;
};

// Block i of the image: bytes i * 256 KiB up to the next 256 KiB or the end.
std::string pack_block_name(uint64_t index);

// The checksum over one record per entry (manifest excluded), in byte-wise
// name order: u16 name length, name, u64 size, u32 CRC-32, u16 method.
uint32_t pack_directory_crc(const std::vector<ZipWrittenEntry>& entries);

std::string pack_manifest_text(uint64_t romfs_size, uint64_t block_size, uint64_t entry_count,
                               uint32_t directory_crc);

// Writes the pack to `path` (replacing it whole). False with `error` set on failure.
bool write_pack(const std::wstring& path, const PackInput& input, const PackOptions& options,
                std::string* error);

} // namespace nx::packwriter
