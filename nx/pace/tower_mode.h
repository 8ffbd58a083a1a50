// Node smoothing of the tower mode, where up to two climbers are animated
// bone by bone at 30 Hz. Every node of a recognised climber keeps its last
// two key matrices and is shown, in the frames between ticks, interpolated
// from one to the other by the time since the change. Nodes are smoothed in
// the climber's own space and recombined with the climber's smoothed world
// matrix, so body and limbs move independently.
//
// The game's palette function asks `zikkar_node_tracked` once per parent and
// then reads each bone's matrix from `zikkar_node_lookup`; its rigid function
// calls `zikkar_interpolate_nodes` after the rigid fan-out. The state lives
// for the process: guest threads call in while static destructors run.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/core/transform_math.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace nx::pace {

namespace tower_layout {
inline constexpr uint64_t kNodeMatrix = 0x20;       // a node's own 4x4, column-major
inline constexpr uint64_t kModelWorldFlags = 0x18c; // bit 7: nodes already in world space
inline constexpr uint64_t kMeshNode = 8;
inline constexpr uint64_t kMeshFlags = 0x20;
inline constexpr uint32_t kMeshFlagsRefused = 0xF01;
inline constexpr uint64_t kMeshRigidTable = 0x1b8;
inline constexpr uint64_t kMeshParent = 0x1c0;
inline constexpr size_t kNodeMapLimit = 2048;
inline constexpr size_t kRigidRecordLimit = 65536;
} // namespace tower_layout

// What identifies one climber; equal snapshots keep the histories.
struct TowerSnapshot {
    uint64_t actor, model, parent, bone_table, node;
    int32_t kind[4];
    uint32_t bone_count;
    bool operator==(const TowerSnapshot&) const = default;
};

// Whether (kind, variant) with this bone count is one of the game's climbers.
bool tower_climber_model(int32_t kind, int32_t variant, uint32_t bone_count);

// One node's key matrices and clock, row-major with the translation in
// entries 3, 7 and 11.
struct NodeHistory {
    nx::fast::ModelTransform previous, current, observed, output;
    uint64_t last_frame;
    uint32_t last_tick;
    double time;
    double change_time;
    float last_fraction;
    uint8_t valid, has_change, too_frequent;
};

// Feeds one observation and answers the matrix to show; `passed` tells
// whether that is the observation itself.
const nx::fast::ModelTransform& update_node_history(NodeHistory& h,
                                                    const nx::fast::ModelTransform& m,
                                                    uint64_t frame, PacingWord word, bool& passed);

// 1 when the parent belongs to one of the two tracked climbers.
int zikkar_node_tracked(uint64_t parent);
// The guest address to read the node's matrix from: its own at +0x20, or the
// calling thread's output matrix, valid until the thread's next call.
uint64_t zikkar_node_lookup(uint64_t parent, uint64_t node);
uint64_t zikkar_interpolate_node(uint64_t parent, uint64_t node);
// May rewrite the rigid matrix of one slot of a mesh hanging off a climber.
void zikkar_interpolate_nodes(uint64_t mesh, uint32_t slot, uint64_t address);
// Recognises the climbers, at most once per frame counter.
void zikkar_refresh_players(uint64_t frame_counter);

namespace detail {
// What the graphics layer's question reads of the tower mode on every recorded
// bind, outside the lock: the owned-bind flag and the parents of the two
// tracked climbers. Constant-initialised, so it is there before any static
// object asks.
struct TowerWords {
    std::atomic<uint8_t> owned_bind{0};
    std::atomic<uint64_t> tracked[2]{0, 0};
};
extern TowerWords tower_words;
} // namespace detail

// True while the tower mode has nothing to answer or clear: no climber is
// tracked and no bind is marked owned, so its query would answer 0 and
// change nothing. The graphics layer asks on every recorded bind, almost
// always with no tower running: this spares it the call.
inline bool tower_quiet() {
    const detail::TowerWords& w = detail::tower_words;
    return w.owned_bind.load(std::memory_order_relaxed) == 0 &&
           w.tracked[0].load(std::memory_order_acquire) == 0 &&
           w.tracked[1].load(std::memory_order_acquire) == 0;
}

// The tower mode's own following of the rigid matrices it rewrote, through
// the game's load, constant upload and bind, to the graphics layer's question
// (owner: the generation of a tracked climber). Player 1's upload steps run
// these first and OR in the answers.
void tower_on_model(uint64_t address);
void tower_on_constants(uint64_t source, uint64_t key, uint64_t offset);
void tower_on_draw(uint64_t key, uint64_t base);
int tower_query_owned_bind(uint64_t address, uint64_t size);
int tower_rebind_needed();

// One record of the node trace; matrices row-major. Called under the lock of
// the interpolation that produced it.
void trace_zikkar_node(uint64_t frame_counter, PacingWord word, const TowerSnapshot& slot,
                       uint64_t node, const float current[16], const float output[16]);
inline constexpr size_t kTowerTraceRecordSize = 184;
inline constexpr uint64_t kTowerTraceRecordLimit = 100000;

// What the tests and the probe look at.
struct TowerView {
    uint64_t tracked_parents[2];
    uint64_t generations[2];
    uint8_t world_space[2];
    size_t node_histories[2];
    size_t rigid_records;
};
TowerView tower_view();

} // namespace nx::pace
