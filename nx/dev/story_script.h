// The game's story scripts ("FLW0" images) as the puzzle checks see them:
// the header rule that says a script has the verified shape, and the 64-bit
// FNV-1a hash the verified profiles record of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::dev {

// The header fields a profile fixes: the size word (u32 at +4), the offset of
// the code area (+76), the u32 at +72, and how many bytes the hash covers.
struct ScriptShape {
    uint32_t size_word;
    uint32_t code_offset;
    uint32_t header72;
    uint32_t hashed_bytes;
};

// The shape a script's own header claims, the hash taken over `length` bytes.
ScriptShape shape_of_script(const uint8_t* script, size_t length);

// Null when the first `length` bytes of `script` agree with `shape`, and then
// the hash goes to *hash; otherwise why not, and *hash is untouched. The
// trailer's one 0/1 byte, when there is a trailer, is left out of the hash.
const char* hash_story_script(const uint8_t* script, size_t length, const ScriptShape& shape,
                              uint64_t* hash);

} // namespace nx::dev
