// fsp-srv (handle 16) as a domain session: the service object (1), the RomFS
// storage (2), the save-data file system (3) and the open save files
// (1000..1063), answered with the domain reply templates.
#pragma once

#include "nx/hle/ipc_service.h"

namespace nx::hle {

inline constexpr uint32_t kFsServiceObject = 1;
inline constexpr uint32_t kRomfsStorageObject = 2;
inline constexpr uint32_t kSaveDataFileSystemObject = 3;

IpcStatus serve_fsp(IpcCall& call);
// Domain close: frees the slot of an open save file.
void close_fsp_object(uint32_t service, uint32_t object);

// Puts fsp-srv (back) into the service table. The table starts with it; tests
// that replace an entry put it back this way.
void install_fs_service();

} // namespace nx::hle
