// The game's RomFS image as the file-system service reads it: from the asset
// pack when one is open, else from the loose "assets/romfs/romfs.bin" in the
// working directory (opened anew for every request). Failures come back as
// the line the caller prints before ending the process.
#pragma once

#include <cstdint>
#include <string>

namespace nx::hle {

inline constexpr const wchar_t* kLooseRomfsPath = L"assets\\romfs\\romfs.bin";

// 1 pack open, 0 no pack (loose image), -1 the pack failed: the pack's state.
int romfs_pack_state();

// The image's size; false with the fatal line.
bool romfs_image_size(int pack_state, uint64_t* size, std::string* fatal_line);

// Reads `length` bytes at `offset` into `buffer` (of `buffer_size` bytes),
// checking the range against the image; false with the fatal line.
bool romfs_image_read(int pack_state, void* buffer, uint64_t buffer_size, int64_t offset,
                      int64_t length, std::string* fatal_line);

} // namespace nx::hle
