/*
 * Builds the pack as a list of ZIP entries in memory, then writes it in one pass through
 * ZipWriter. write_pack() starts with the caller's files, adds the image blocks and extra entries,
 * and only then makes the manifest, because its count and checksum describe the entries gathered
 * so far. The faults act at the stage they concern: on blocks, on manifest fields or, for the cut
 * tail, on the finished file.
 */
#include "tools/packwriter/pack_writer.h"

#include <windows.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>

namespace nx::packwriter {
namespace {

// Appends the low bytes of value, least significant first: 0x1234 in 2 bytes becomes 34 12. Higher
// bytes are dropped.
void put(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Predicts the record ZipWriter::add() will keep for this entry, so size and CRC must be chosen by
// the same rules there and here: a declared value wins, otherwise it comes from the uncompressed
// data.
ZipWrittenEntry recorded(const ZipEntry& e) {
    ZipWrittenEntry w;
    w.name = e.name;
    w.size = e.declared_size ? *e.declared_size : e.data.size();
    if (e.crc32) {
        w.crc32 = *e.crc32;
    } else {
        uLong crc = crc32(0, nullptr, 0);
        size_t at = 0;
        while (at < e.data.size()) {
            const size_t n = std::min<size_t>(e.data.size() - at, 1u << 30);
            crc = crc32(crc, e.data.data() + at, static_cast<uInt>(n));
            at += n;
        }
        w.crc32 = static_cast<uint32_t>(crc);
    }
    w.method = e.method;
    return w;
}

bool cut_tail(const std::wstring& path, uint64_t bytes, std::string* error) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        if (error) *error = "cannot reopen the pack to shorten it";
        return false;
    }
    LARGE_INTEGER size;
    bool ok = GetFileSizeEx(file, &size) != 0;
    if (ok) {
        LARGE_INTEGER to;
        // The cut is limited to the file's length, so cutting 1000 bytes from a 100-byte file
        // leaves it empty instead of seeking to a negative offset.
        to.QuadPart =
            size.QuadPart -
            static_cast<LONGLONG>(std::min<uint64_t>(bytes, static_cast<uint64_t>(size.QuadPart)));
        ok = SetFilePointerEx(file, to, nullptr, FILE_BEGIN) && SetEndOfFile(file);
    }
    CloseHandle(file);
    if (!ok && error) *error = "cannot shorten the pack";
    return ok;
}

} // namespace

// Six digits are a minimum width: index 7 gives romfs/blocks/000007.bin. The padding makes name
// order equal block order up to 999999.
std::string pack_block_name(uint64_t index) {
    char name[64];
    std::snprintf(name, sizeof name, "romfs/blocks/%06llu.bin",
                  static_cast<unsigned long long>(index));
    return name;
}

uint32_t pack_directory_crc(const std::vector<ZipWrittenEntry>& entries) {
    std::vector<const ZipWrittenEntry*> sorted;
    for (const ZipWrittenEntry& e : entries) {
        if (e.name != pack_manifest_name) sorted.push_back(&e);
    }
    // Sorting makes the checksum independent of where entries with distinct names sit in the
    // archive; the stable sort keeps equal names in their given order.
    std::stable_sort(
        sorted.begin(), sorted.end(),
        [](const ZipWrittenEntry* a, const ZipWrittenEntry* b) { return a->name < b->name; });
    std::vector<uint8_t> records;
    for (const ZipWrittenEntry* e : sorted) {
        // A record takes 16 bytes plus the name, so a block with a 23-character name adds 39.
        put(records, e->name.size(), 2);
        records.insert(records.end(), e->name.begin(), e->name.end());
        put(records, e->size, 8);
        put(records, e->crc32, 4);
        put(records, e->method, 2);
    }
    return static_cast<uint32_t>(
        crc32(crc32(0, nullptr, 0), records.data(), static_cast<uInt>(records.size())));
}

std::string pack_manifest_text(uint64_t romfs_size, uint64_t block_size, uint64_t entry_count,
                               uint32_t directory_crc) {
    char text[256];
    std::snprintf(text, sizeof text,
                  "VORELIN_PAK 1\nROMFS_SIZE %llu\nBLOCK_SIZE %llu\nENTRY_COUNT %llu\n"
                  "DIRECTORY_CRC32 %x\n",
                  static_cast<unsigned long long>(romfs_size),
                  static_cast<unsigned long long>(block_size),
                  static_cast<unsigned long long>(entry_count), directory_crc);
    return text;
}

bool write_pack(const std::wstring& path, const PackInput& input, const PackOptions& options,
                std::string* error) {
    const PackFaults& faults = options.faults;
    std::vector<ZipEntry> entries = input.files;

    const uint64_t romfs = input.romfs.size();
    // Rounds up so that a partial last block counts: 600000 bytes give 3 blocks, the last holding
    // 75712. An empty image gives none.
    const uint64_t blocks = (romfs + pack_block_size - 1) / pack_block_size;
    bool first_block = true;
    for (uint64_t i = 0; i < blocks; ++i) {
        if (std::find(faults.omit_blocks.begin(), faults.omit_blocks.end(), i) !=
            faults.omit_blocks.end())
            continue;
        const uint64_t begin = i * pack_block_size;
        uint64_t end = std::min(romfs, begin + pack_block_size);
        // The cut stops at the block's start, so a large one leaves an empty entry that still
        // counts.
        if (const auto cut = faults.shorten_blocks.find(i); cut != faults.shorten_blocks.end())
            end -= std::min(cut->second, end - begin);
        ZipEntry block;
        block.name = pack_block_name(i);
        block.method = options.block_method;
        block.data.assign(input.romfs.begin() + static_cast<ptrdiff_t>(begin),
                          input.romfs.begin() + static_cast<ptrdiff_t>(end));
        // The gap goes to the first block actually written, which is not block 0 when that one is
        // omitted.
        if (first_block) block.gap_before = options.gap_before_blocks;
        first_block = false;
        entries.push_back(std::move(block));
    }
    entries.insert(entries.end(), faults.extra_entries.begin(), faults.extra_entries.end());

    if (!faults.omit_manifest) {
        std::vector<ZipWrittenEntry> records;
        records.reserve(entries.size());
        // Taken before the manifest joins the list, so neither the checksum nor the entry count
        // includes it.
        for (const ZipEntry& e : entries) records.push_back(recorded(e));
        std::string text =
            faults.manifest_text
                ? *faults.manifest_text
                : pack_manifest_text(faults.romfs_size.value_or(romfs),
                                     faults.block_size.value_or(pack_block_size),
                                     faults.entry_count.value_or(entries.size()),
                                     faults.directory_crc.value_or(pack_directory_crc(records)));
        // Padding only lengthens the text; a smaller manifest_size changes nothing.
        if (faults.manifest_size && *faults.manifest_size > text.size())
            text.append(*faults.manifest_size - text.size(), '\n');
        ZipEntry manifest;
        manifest.name = pack_manifest_name;
        manifest.method = zip_deflated;
        manifest.data.assign(text.begin(), text.end());
        // The manifest goes first, and so ends up last when the order is reversed below.
        entries.insert(entries.begin(), std::move(manifest));
    }
    if (options.reverse_order) std::reverse(entries.begin(), entries.end());

    ZipWriter writer(ZipOptions{options.force_zip64, options.level});
    bool ok = writer.open_file(path);
    for (size_t i = 0; ok && i < entries.size(); ++i) ok = writer.add(entries[i]);
    ok = ok && writer.finish();
    if (!ok) {
        if (error) *error = writer.error();
        return false;
    }
    // Must follow finish(), since the file carries its final name only from then on.
    if (faults.truncate_tail > 0) return cut_tail(path, faults.truncate_tail, error);
    return true;
}

} // namespace nx::packwriter
