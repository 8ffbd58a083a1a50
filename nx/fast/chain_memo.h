// The chain palette memo. One skinned model uploads its 103-bone palette
// several times a frame, from several uploading objects and passes; every
// upload of one model instance in one frame must show the same interpolated
// palette, or the passes disagree on screen. The memo keeps one record per
// model instance from frame to frame and answers each upload with that
// record's output. Rigid objects drawn next to the model (held in its hand,
// hung on it) are moved with the record's bone 19, so they do not lag the
// interpolated model by a tick.
//
// Replay thread only, under the Vulkan lock: no lock of its own. The memo is
// built once and kept for the life of the process, since the replay thread
// may still draw while the process ends.
#pragma once

#include "nx/core/motion_tables.h"
#include "nx/core/pacing_word.h"
#include "nx/core/transform_math.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>
#include <vector>

namespace nx::fast {

inline constexpr uint64_t kChainPaletteBytes = sizeof(ModelPalette);
inline constexpr size_t kChainFollowBone = 19;

struct ChainOwner {
    uint64_t owner;
    uint64_t last_frame;
};

// One model instance.
struct ChainRecord {
    uint64_t id;    // its history identity
    uint64_t frame; // of the last update; kNoFrame when new
    uint64_t owner; // of the last update
    ModelPalette input;
    ModelPalette output;         // what every upload of this frame is given
    ModelTransform bone_delta;   // output bone 19 x inverse input bone 19
    ModelTransform inverse_bone; // inverse input bone 19
    std::vector<ChainOwner> owners;
    bool valid;      // the inverse exists
    bool conflicted; // an upload this frame disagreed with the record
};
static_assert(sizeof(ChainRecord) == 13368);

// A rigid mesh placed against a record's bone 19.
struct ChainAttachment {
    ModelTransform relative; // the object in input bone 19's frame
    uint64_t frame = kNoFrame;
    uint32_t settle_count = 0;
    bool settled = false;
};

struct ChainPaletteMemo {
    std::unordered_map<uint64_t, ChainAttachment, Fnv1aU64Hash> attachments;
    std::vector<std::unique_ptr<ChainRecord>> records;
    // A deque, since the frame's earlier follow results are still being drawn
    // from when a later follow needs a new slot.
    std::deque<ModelTransform> result_slots;
    uint64_t next_record_id = 1;
    uint64_t slot_frame = kNoFrame;
    uint64_t last_attachment_purge_frame = 0;
    uint64_t slots_used = 0;
    bool enabled = false; // fast frames are delivering chain palettes
    MotionHistoryMap history;
};

// The process's memo, built on first use and never destroyed.
ChainPaletteMemo& chain_palette_memo();

// Constructs an empty memo in raw storage.
void init_chain_uniform_memo(ChainPaletteMemo* storage);

// The palette to draw for `palette` of `size` bytes: the one given or a
// record's output, valid until that record is next updated or deleted.
// `owner` names the uploading object (0: none).
const void* chain_uniform_memo_lookup(ChainPaletteMemo* memo, const void* palette, uint64_t size,
                                      uint64_t frame, nx::pace::PacingWord word, uint64_t owner);

// The transform to draw for the rigid transform `m` of geometry `key` when it
// sits by a chain model, else null. The result stays valid until its slot is
// reused in a later frame.
const ModelTransform* chain_follow_transform(ChainPaletteMemo* memo, const ModelTransform* m,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t key);

// The palette entry's hooks: the process's memo and the lookup on it.
void* make_chain_uniform_memo();
const void* chain_uniform_memo_lookup_erased(void* memo, const void* palette, uint64_t size,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t owner);

} // namespace nx::fast
