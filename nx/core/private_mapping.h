// Named shared memory that outside tools of the same user open by name: the
// bench pad, the performance capture and the submit audit blocks. Each grants
// access to the current user alone (the token's user SID), and a name that
// already exists is refused, since a block made before us carries someone
// else's security and contents.
#pragma once

#include <windows.h>

#include <cstddef>

namespace nx {

struct PrivateMapping {
    HANDLE mapping = nullptr;
    void* view = nullptr; // null when the block could not be made
};

// A page-file-backed read-write mapping of `bytes` under `name`, zero-filled,
// mapped whole. Any failure (no token SID, creation, an existing name, the
// view) answers an empty mapping and leaves nothing open.
PrivateMapping create_private_mapping(const wchar_t* name, size_t bytes);

} // namespace nx
