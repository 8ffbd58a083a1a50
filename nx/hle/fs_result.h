// Result codes of the file-system service (module 2 of the console's
// encoding) and how host failures map onto them.
#pragma once

#include <cstdint>

namespace nx {

inline constexpr uint32_t kFsResultNotFound = 0x202;
inline constexpr uint32_t kFsResultAlreadyExists = 0x402;
inline constexpr uint32_t kFsResultDiskFull = 0xE02;
inline constexpr uint32_t kFsResultHostFailure = 0x271002;  // also: no free slot, short write
inline constexpr uint32_t kFsResultNotPlainFile = 0x2EE402; // directory, reparse point, hard link
inline constexpr uint32_t kFsResultInvalid = 0x307002;      // access, sharing, argument, command
inline constexpr uint32_t kFsResultPastEnd = 0x307202;      // write past the end without append

// A Windows error code as the guest sees it.
uint32_t win32_error_to_fs_result(uint32_t error);

} // namespace nx
