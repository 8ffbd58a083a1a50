#pragma once
// The process's asset pack "assets.pak": opened and checked once, then read by
// entry name or as RomFS bytes. No function throws; failures return 0 or -1
// and leave a text in the calling thread's last error (see last_error).

#include <cstdint>

namespace nx::assets {

// 1 open, 0 no pack beside the executable, -1 failed. The first call of either
// opener decides for the whole process; later calls return the same result.
int open_default_pack();
// As open_default_pack, from a given path (a path naming no file, the empty
// one included, gives -1). A null path opens the default pack.
int open_pack_at(const wchar_t* path);

// The calling thread's last failure text; valid until its next failing call.
const char* last_error();

// 1 when the pack holds the entry; 0 when not, for a null name, or on failure.
int has_entry(const char* name);
// 1 when exactly `size` bytes (the entry's whole size) were written.
int read_entry(const char* name, void* buffer, uint64_t size);
// 1 with a new process-heap buffer of at least one byte holding the entry and
// its size; 0 on failure with both outputs cleared. Release with free_buffer.
int read_entry_alloc(const char* name, uint8_t** buffer, uint64_t* size);
void free_buffer(void* buffer);

// The RomFS image's size, or 0 on failure.
uint64_t romfs_size();
// 1 when `length` bytes from `offset` of the RomFS image were copied.
int read_romfs(void* buffer, uint64_t offset, uint64_t length);

} // namespace nx::assets
