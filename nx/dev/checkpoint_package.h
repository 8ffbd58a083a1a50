// Isolated checkpoints: a checkpoint destination starts from a save packaged
// in "dev-checkpoints.pak" beside the executable, a ZIP archive of whole
// saves named by their SHA-256. The record's entry is found, checked (method,
// size, CRC-32, digest) and written to a temporary file "VDV*.tmp" that the
// developer save then imports. The file name and the last error are
// process-wide; the start-request state serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::dev {

inline constexpr uint64_t kCheckpointPackageLimit = 16u << 20;
inline constexpr uint32_t kCheckpointPackageEntryLimit = 64;

// True when the file is ready and its UTF-8 path is in out_path (out_size
// bytes, with its zero); false with the reason in checkpoint_error_text().
// The authoring source is accepted and not used.
bool prepare_isolated_checkpoint(const char* entry_name, const char* digest,
                                 const char* authoring_source, char* out_path, size_t out_size);
// The last error ("" after a success); never null.
const char* checkpoint_error_text();
void set_checkpoint_error(const char* text);
// Deletes the last prepared file, if any, and forgets it.
void delete_isolated_checkpoint();
// True when the SHA-256 of the bytes, as 64 upper-case hexadecimal digits, is
// exactly `expected`.
bool sha256_matches(const void* bytes, size_t size, const char* expected);
// The SHA-256 of the bytes as 64 upper-case hexadecimal digits and a zero;
// false when the system's hash fails.
bool sha256_text(const void* bytes, size_t size, char out[65]);

// Test seam: the folder searched for the package instead of the executable's
// (empty: the executable's), with its closing backslash.
void use_checkpoint_package_folder_for_test(const wchar_t* folder);

} // namespace nx::dev
