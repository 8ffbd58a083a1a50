// The palettes and uniform blocks of a few of the game's models, replaced on
// frames between 30 Hz ticks so that the models move on every presented
// frame: the 192-byte palette of one recognised skin, and the 960-byte
// palettes of the captured puzzle objects, shifted by their smoothed motion.
// Each path hands back its input, or a block of its own cache that stays
// valid until the path's next call. Whatever does not match exactly keeps the
// game's own data. Replay thread only, unlocked.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"

#include "nx/nvn/draw/replay_state.h"
#include "nx/skin/source_watch.h"

#include <cstdint>
#include <vector>

namespace nx::nvn {
struct ShaderRecord;
}

namespace nx::nvn::replay {

// The game's recognised sources, by digest (FNV-1a 64 over every byte). The
// program ships the game's values; tests put digests of their own sources in.
struct KnownSourceDigests {
    uint64_t skin_192 = 0x5e0a180534306ee0ull;
    // The kind-12 puzzle models 0 to 3 (captured_model_index).
    uint64_t captured_models[4] = {0x8ba57b98c1a550c3ull, 0xee72829ef2b96aaeull,
                                   0xea98fb25079832a8ull, 0xdceaa966a7fcffd2ull};
    // The kind-9 objects' 1,600-byte sources, one cache slot each.
    uint64_t paced_sources[3] = {0xa400bfe9a5379e31ull, 0xebe60274ebc41946ull,
                                 0x87b133ec4a7a4767ull};
    // The two 1,280-byte models whose captured objects follow a trajectory.
    uint64_t trajectory_models[2] = {0x0aef33036766a217ull, 0x4a71a10d4a67b03eull};
};
KnownSourceDigests& known_source_digests();

inline constexpr uint64_t kFnvBasis = 0xcbf29ce484222325ull;
uint64_t fnv1a64(const void* bytes, uint64_t size, uint64_t h = kFnvBasis);

// The frame number and pacing word of the submission being replayed (0 when
// the renderer has not said).
uint64_t replayed_frame_number();
nx::pace::PacingWord replayed_pacing_word();

// The entries of the draw path's storage build.
const void* substitute_known_uniforms_192_block(const void* block, uint64_t size,
                                                const ShaderRecord* program);
const void* substitute_known_uniforms_1280_960_block(const void* block, uint64_t size,
                                                     const ShaderRecord* program);

// The steps of the skin dispatch's palette chain.
const void* smooth_skin_palette_192(const void* palette, uint64_t size, const void* src,
                                    uint64_t bytes, uint32_t n, uint32_t stride);
const void* shift_captured_palette_960(const void* palette, const void* src, uint64_t bytes,
                                       uint32_t n, uint32_t stride);
const void* shift_captured_palette_960_paced(const void* palette, const void* src, uint64_t bytes,
                                             uint32_t n, uint32_t stride);

// The second captured-object record, the rigid object's, as its palette's
// storage bind carried it into the replay.
struct CapturedRigidObject {
    bool active = false;
    uint64_t address = 0, size = 0; // the captured palette binding
    bool reference = false;         // the object is known
    uint32_t kind = 0;
    float position[3] = {};
    nx::fast::MotionKey key{};
};
CapturedRigidObject second_captured_object();
// The GPU binding at the dispatch's storage slot (empty when none is bound).
BufferRange bound_storage_slot(uint32_t slot);

// A cached source equal to src, or a digest of src equal to `digest` (then
// cached): compared first, digested only on a change.
bool source_recognised(std::vector<uint8_t>& cache, const void* src, uint64_t bytes,
                       uint64_t digest);
// The same with the write watch's pre-check before the compare; `watch`
// belongs to `cache` alone. Inline for the write-watch query's sake (see
// source_watch.h).
inline bool source_recognised(std::vector<uint8_t>& cache, SourceWatch& watch, const void* src,
                              uint64_t bytes, uint64_t digest) {
    const bool unchanged = source_unchanged_since_match(watch, src, bytes);
    if (unchanged && cache.size() == bytes) {
        note_source_match(watch);
        return true;
    }
    if (!source_recognised(cache, src, bytes, digest)) return false;
    note_source_match(watch);
    return true;
}

// The captured object's 960 bytes at `address` are `block`'s.
bool captured_palette_matches(uint64_t address, const void* block, uint64_t size);
// 0 to 3: the kind-12 model of that source shape; 4: none.
uint32_t captured_model_index(uint32_t n, uint32_t stride, uint64_t bytes);
// The source is one of the kind-9 objects' (a changed one is digested).
bool recognise_1600_byte_source(const void* src, uint64_t bytes, uint32_t n, uint32_t stride);
// The kind-12 model's source is the recognised one (a changed one is
// digested).
bool recognise_captured_model_source(uint32_t model, const void* src, uint64_t bytes);

// The palette moved by the key's smoothed position minus `position`: the
// palette itself, or the entry's 960-byte output block.
const void* shift_palette_by_motion(nx::fast::MotionTable& table, const nx::fast::MotionKey& key,
                                    const float position[3], const void* palette, uint64_t size,
                                    const void* src, uint64_t bytes, uint32_t n, uint32_t stride,
                                    uint64_t frame, nx::pace::PacingWord word);
const void* shift_palette_by_paced_motion(nx::fast::MotionTable& table,
                                          const nx::fast::MotionKey& key, const float position[3],
                                          const void* palette, uint64_t size, const void* src,
                                          uint64_t bytes, uint32_t n, uint32_t stride,
                                          uint64_t frame, nx::pace::PacingWord word);

} // namespace nx::nvn::replay
