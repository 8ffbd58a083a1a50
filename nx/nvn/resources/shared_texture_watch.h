// Textures the game's CPU code writes straight into guest memory, with no
// graphics call telling the host: before a draw binds such a texture its
// storage is hashed (throttled, and for large linear textures in the guest
// heap replaced by the heap's write watch while that says "unwritten"); a
// changed hash sets the texture's "written by the CPU" flag so that the
// readiness test uploads it again. Replay thread, under the Vulkan mutex.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

class Texture;

// The word hash: the first length / 8 little-endian 64-bit words, four lanes
// over 32-byte chunks; trailing bytes are ignored. 0 counts as no hash.
uint64_t hash_words(const void* words, size_t length);

void shared_texture_watch(Texture& texture);

struct SharedTextureWatchCounters {
    uint64_t checks, unsupported, dirty, hashes_avoided, exact_verified, hashes;
    bool shortcut_disabled;
};
SharedTextureWatchCounters shared_texture_watch_counters();

} // namespace nx::nvn
