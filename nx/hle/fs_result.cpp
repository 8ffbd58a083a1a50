#include "nx/hle/fs_result.h"

namespace nx {

uint32_t win32_error_to_fs_result(uint32_t error) {
    switch (error) {
    case 2: // file not found
    case 3: // path not found
        return kFsResultNotFound;
    case 5:  // access denied
    case 32: // sharing violation
        return kFsResultInvalid;
    case 39:  // handle disk full
    case 112: // disk full
        return kFsResultDiskFull;
    case 80:  // file exists
    case 183: // already exists
        return kFsResultAlreadyExists;
    default:
        return kFsResultHostFailure;
    }
}

} // namespace nx
