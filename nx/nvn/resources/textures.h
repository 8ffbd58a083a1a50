// The life of guest textures: initialisation from a builder, finalisation,
// the textures a pool slot still names (kept textures), cube-map slot copies
// borrowing their source's image, and queued CPU texel writes. All state here
// is guarded by the object registry's lock.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace nx {
struct CPU;
}

namespace nx::nvn {

class Texture;

inline constexpr uint64_t kKeptTextureKeys = 0xF000'0000'0000'0000ull;
inline constexpr uint64_t kSlotCopyKeys = 0xE000'0000'0000'0000ull;
// A write whose packed texels pass this is dropped.
inline constexpr uint64_t kMaxTexelWriteBytes = 0x1000'0000;

// X0 texture object, X1 builder.
void initialize_texture(CPU& cpu, uint64_t texture, uint64_t builder);
void finalize_texture(uint64_t texture);
// X0 texture, X1 view, X2 region {x, y, z, width, height, depth}, X3 data;
// strides 0 read as packed.
void write_texels(CPU& cpu, uint64_t texture, uint64_t view, uint64_t region, uint64_t data,
                  uint64_t row_stride, uint64_t image_stride);

// Both under the registry lock held exclusively.
uint64_t keep_textures_for_slots(uint64_t texture_key);
void share_image_with_slot_copies(uint64_t texture_key);

// NX_TRACE_TEXTURES set: on from the presented frame its value names.
bool trace_textures();

// The textures-by-pool index (lock held).
std::map<uint64_t, std::set<uint64_t>>& textures_by_pool();

struct PoolSlot {
    uint64_t pool;
    uint32_t slot;
};
// Bookkeeping the texture pools write (lock held exclusively): a texture
// registered into a pool slot, and a slot copy made from a texture.
void add_texture_registration(uint64_t texture_key, uint64_t pool, uint32_t slot);
std::vector<PoolSlot> texture_registrations(uint64_t texture_key);
// More than 15 copies: the ones gone from the registry are dropped first.
void add_slot_copy(uint64_t texture_key, uint64_t copy_key);
// A kept texture no slot names any more: its bookkeeping goes, the object is
// retired and counted as released.
void release_kept_texture(uint64_t kept_key);

struct TextureCounts {
    uint64_t kept;
    uint64_t released;
};
TextureCounts texture_counts();

// With NX_REINIT_WAITS_REPLAY set, initialisation and finalisation hold the
// Vulkan mutex throughout; the Vulkan context installs how it is taken
// (true) and released (false). Without one there is no replay to overlap.
using VulkanMutexHook = void (*)(bool lock);
void set_texture_vulkan_mutex(VulkanMutexHook hook);

// Monotonic nanoseconds for the kept and hand-off queues; tests replace it.
using TextureClock = uint64_t (*)();
void set_texture_clock(TextureClock clock);

} // namespace nx::nvn
