/*
 * Answers size and read requests for the RomFS image from the asset pack or the loose file, as the
 * caller's pack_state decides. Every read first asks romfs_image_size, so a failed pack (negative
 * state) ends there and only states 0 and above reach the data.
 */
#include "nx/hle/fs_romfs.h"

#include "nx/assets/pack.h"

#include <windows.h>

#include <cstdio>

namespace nx::hle {
namespace {

std::string pack_failure(const char* format) {
    char line[768];
    std::snprintf(line, sizeof line, format, nx::assets::last_error());
    return line;
}

HANDLE open_loose() {
    return CreateFileW(kLooseRomfsPath, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool loose_size(uint64_t* size) {
    HANDLE file = open_loose();
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length{};
    const bool ok = GetFileSizeEx(file, &length) != 0;
    CloseHandle(file);
    if (ok) *size = static_cast<uint64_t>(length.QuadPart);
    return ok;
}

bool loose_read(void* buffer, uint64_t offset, uint64_t length) {
    HANDLE file = open_loose();
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    bool ok = SetFilePointerEx(file, to, nullptr, FILE_BEGIN) != 0;
    uint64_t done = 0;
    // Reads at most 1 MiB a turn, so the count fits a DWORD; 2.5 MiB takes three turns. A turn
    // that gives 0 bytes means the file ended early and counts as failure.
    while (ok && done < length) {
        const DWORD piece = static_cast<DWORD>(std::min<uint64_t>(length - done, 1u << 20));
        DWORD got = 0;
        ok = ReadFile(file, static_cast<char*>(buffer) + done, piece, &got, nullptr) && got > 0;
        done += got;
    }
    CloseHandle(file);
    return ok && done == length;
}

} // namespace

int romfs_pack_state() {
    return nx::assets::open_default_pack();
}

bool romfs_image_size(int pack_state, uint64_t* size, std::string* fatal_line) {
    if (pack_state < 0) {
        *fatal_line = pack_failure("assets.pak: %s\n");
        return false;
    }
    if (pack_state > 0) {
        *size = nx::assets::romfs_size();
        // An empty image in an open pack counts as a failure, while an empty loose file does not.
        if (*size != 0) return true;
        *fatal_line = pack_failure("assets.pak: %s\n");
        return false;
    }
    if (loose_size(size)) return true;
    *fatal_line = "RomFS image assets/romfs/romfs.bin cannot be read\n";
    return false;
}

bool romfs_image_read(int pack_state, void* buffer, uint64_t buffer_size, int64_t offset,
                      int64_t length, std::string* fatal_line) {
    uint64_t size = 0;
    if (!romfs_image_size(pack_state, &size, fatal_line)) return false;
    // Subtracting avoids overflow in offset + length: with size 100 and offset 90, a length of 10
    // passes and 20 is refused. The offset <= size test must come first, or the subtraction would
    // wrap. Length 0 at offset 100 succeeds without touching the buffer.
    const bool inside = offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) <= size &&
                        size - static_cast<uint64_t>(offset) >= static_cast<uint64_t>(length) &&
                        buffer_size >= static_cast<uint64_t>(length);
    bool ok = inside;
    if (ok && length > 0) {
        ok = pack_state > 0
                 ? nx::assets::read_romfs(buffer, static_cast<uint64_t>(offset),
                                          static_cast<uint64_t>(length)) != 0
                 : loose_read(buffer, static_cast<uint64_t>(offset), static_cast<uint64_t>(length));
    }
    if (ok) return true;
    char line[768];
    if (pack_state > 0)
        std::snprintf(line, sizeof line, "RomFS read failed%s%s\n", ": ", nx::assets::last_error());
    else
        std::snprintf(line, sizeof line, "RomFS read failed%s%s\n", "", "");
    *fatal_line = line;
    return false;
}

} // namespace nx::hle
