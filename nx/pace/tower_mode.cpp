// Tower-mode node smoothing: climber recognition, per-node key histories and
// the rewrite of the rigid matrices of meshes that hang off a climber.
#include "nx/pace/tower_mode.h"

#include "nx/core/env_switch.h"
#include "nx/pace/actor_snapshot.h"
#include "nx/pace/clock.h"
#include "nx/pace/fp_guard.h"
#include "nx/pace/guarded_access.h"
#include "nx/pace/instance_sequence.h"
#include "nx/pace/thread_state.h"
#include "nx/pace/upload_records.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace nx::pace {

namespace detail {
// Constant-initialised, so a bind asked during static initialisation already reads valid words.
// `TowerState` holds references to them, not copies.
constinit TowerWords tower_words;
} // namespace detail

using nx::fast::ModelTransform;
using namespace tower_layout;

namespace {

bool tower_enabled() {
    // switch VORELIN_ZIKKAR_NODE_INTERPOLATION [on]: the climbers' bones and
    // attached parts of the tower mode are smoothed between ticks; any value
    // but exactly "1" turns it off.
    static const bool on = env::on_when_absent_or_exactly_one("VORELIN_ZIKKAR_NODE_INTERPOLATION");
    return on;
}

struct Climber {
    int32_t variant, kind;
    uint32_t bones;
};
// Rows are variant, kind, bones, while `tower_climber_model` takes the kind first: {30, 2, 91}
// accepts kind 2, variant 30 with exactly 91 bones.
constexpr Climber kClimbers[] = {
    {30, 2, 91},   {30, 3, 167},  {30, 4, 131}, {30, 5, 249},  {30, 6, 114},
    {30, 7, 80},   {30, 8, 174},  {30, 9, 107}, {30, 14, 126}, {30, 15, 126},
    {30, 19, 186}, {30, 20, 221}, {31, 2, 74},
};

struct RigidMatrixRecord {
    uint8_t matrix[64];
    uint64_t owner; // the generation of the slot that wrote it
    uint64_t frame;
};

// What is kept for one player index. The generation is renewed whenever the snapshot changes, so
// rigid records and uploads that carry an older number stop counting as owned without being
// searched for.
struct TowerSlot {
    TowerSnapshot snapshot{};
    uint64_t generation = 0;
    uint8_t world_space = 0;
    NodeHistory character{};
    std::unordered_map<uint64_t, NodeHistory> nodes;

    bool empty() const { return snapshot.parent == 0; }
    // Leaves the snapshot and the generation alone: a restart makes the smoothing begin again but
    // does not disown matrices already recorded for the same climber.
    void restart() {
        nodes.clear();
        character = NodeHistory{};
    }
};

// The lock guards everything here but the two atomic references at the end. Slot generations and
// upload sequence numbers are drawn from the same `sequence`.
struct TowerState {
    std::mutex lock;
    TowerSlot slots[2];
    uint64_t sequence = 0;
    uint64_t refreshed_frame = 0;
    bool refreshed = false;
    std::unordered_map<uint64_t, RigidMatrixRecord> rigid;
    UploadMaps uploads;
    // Read by the flush question on other threads than the querying one, and
    // with the tracked parents by the bind question before it calls in.
    std::atomic<uint8_t>& owned_bind = detail::tower_words.owned_bind;
    // Read without the lock by every palette and rigid call.
    std::atomic<uint64_t> (&tracked)[2] = detail::tower_words.tracked;
};

TowerState& tower() {
    // Never destroyed, so that threads still running while the process exits find a live mutex.
    static TowerState* const state = new TowerState;
    return *state;
}

bool read_u64(uint64_t address, uint64_t& out) {
    return guarded_guest_read(address, &out, sizeof out);
}

bool read_link(uint64_t address, uint64_t& out) {
    return read_u64(address, out) && out != 0;
}

// Follows the pointers from the player table to the actor, its model, parent, bone table and node.
// The `||` chain matters: a read uses an address that an earlier one has just proved readable and
// non-null. On failure `s` may be half filled, and the caller has to discard it.
bool capture_pass(uint32_t index, TowerSnapshot& s) {
    using namespace actor_layout;
    s = TowerSnapshot{};
    uint64_t table = 0, actor_class = 0, model_class = 0;
    if (!read_link(kPlayerTable, table) || !read_link(table + 8 * uint64_t{index}, s.actor) ||
        !read_u64(s.actor, actor_class) || actor_class != kPlayerClass ||
        !read_link(s.actor + kActorModel, s.model) || !read_u64(s.model, model_class) ||
        model_class != kModelClass || !guarded_guest_read(s.model + kModelKind, s.kind) ||
        !read_link(s.model + kModelParent, s.parent) ||
        !read_link(s.parent + kParentBones, s.bone_table) ||
        !guarded_guest_read(s.bone_table, s.bone_count) || s.bone_count == 0 ||
        !read_link(s.model + kModelNode, s.node))
        return false;
    const int32_t* k = s.kind;
    return (k[1] == 30 || k[1] == 31) && k[2] == 1 && k[3] == 0 &&
           tower_climber_model(k[0], k[1], s.bone_count);
}

// Read twice and compared, so a character being torn down or rebuilt while
// we look is not taken.
TowerSnapshot capture_climber(uint32_t index) {
    TowerSnapshot a{}, b{};
    if (!capture_pass(index, a) || !capture_pass(index, b) || !(a == b)) return TowerSnapshot{};
    return a;
}

uint64_t frame_counter_now() {
    return last_frame_record() >> 32;
}

// The caller holds the lock. The guest is walked at most once per frame counter, so the many
// queries of one frame see the same climbers; `empty_slots_locked` clears `refreshed` to force a
// new walk.
void refresh_locked(TowerState& t, uint64_t frame_counter) {
    if (t.refreshed && t.refreshed_frame == frame_counter) return;
    t.refreshed = true;
    t.refreshed_frame = frame_counter;
    for (uint32_t i = 0; i < 2; ++i) {
        TowerSlot& slot = t.slots[i];
        const TowerSnapshot now = capture_climber(i);
        // Another climber, a rebuilt one or none at all: the old keys describe a different
        // skeleton and must not be blended with the new ones.
        if (!(now == slot.snapshot)) {
            slot.snapshot = now;
            slot.restart();
            slot.generation = next_sequence(t.sequence);
        }
        uint8_t byte = 0, flag = 0;
        // Only bit 7 counts: 0x80 gives 1, 0x7F gives 0. An empty slot or a failed read also gives
        // 0.
        if (!slot.empty() && guarded_guest_read(slot.snapshot.model + kModelWorldFlags, byte))
            flag = (byte >> 7) & 1;
        // Keys are stored relative to the character in one mode and as read in the other, so they
        // cannot be compared across a change of the flag.
        if (flag != slot.world_space) {
            slot.world_space = flag;
            slot.restart();
        }
    }
    for (uint32_t i = 0; i < 2; ++i)
        t.tracked[i].store(t.slots[i].snapshot.parent, std::memory_order_release);
}

// The rigid records and generations stay. An empty slot owns nothing, and the next capture differs
// from the empty snapshot and so takes a fresh generation, which leaves the old records without an
// owner.
void empty_slots_locked(TowerState& t) {
    for (TowerSlot& slot : t.slots) {
        slot.snapshot = TowerSnapshot{};
        slot.world_space = 0;
        slot.restart();
    }
    t.refreshed = false;
    t.uploads.clear();
    for (auto& p : t.tracked) p.store(0, std::memory_order_release);
}

// Parent 0 is refused because it is also what an empty slot holds.
int slot_of_locked(const TowerState& t, uint64_t parent) {
    for (int i = 0; i < 2; ++i)
        if (parent != 0 && t.slots[i].snapshot.parent == parent) return i;
    return -1;
}

bool all_finite(const float* m, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!std::isfinite(m[i])) return false;
    return true;
}

// Converts between the guest's column-major layout and the row-major one of `ModelTransform`, in
// either direction. The two arrays must not overlap.
void transpose(const float in[16], float out[16]) {
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) out[4 * r + c] = in[4 * c + r];
}

bool read_node_matrix(uint64_t node, ModelTransform& out) {
    float column_major[16];
    if (!guarded_guest_read(node + kNodeMatrix, column_major, sizeof column_major)) return false;
    transpose(column_major, out.m);
    return true;
}

// Compares bits, so 0 and -0 differ; it answers whether a matrix is untouched, where `key_differs`
// answers whether it moved.
bool same_matrix(const ModelTransform& a, const ModelTransform& b) {
    return std::memcmp(a.m, b.m, sizeof a.m) == 0;
}

// A key changes when any basis entry moves by more than 1e-5 or any
// translation entry by more than 0.002: below that it is the game's rounding.
bool key_differs(const ModelTransform& a, const ModelTransform& b) {
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const float limit = c == 3 ? 0.002f : 0.00001f;
            if (std::fabs(a.m[4 * r + c] - b.m[4 * r + c]) > limit) return true;
        }
    return false;
}

// All four matrices become the sample and `has_change` is cleared, so the input is shown as it is
// until a second key arrives to blend from.
const ModelTransform& restart_history(NodeHistory& h, const ModelTransform& m, uint64_t frame,
                                      PacingWord word, bool& passed) {
    h.previous = h.current = h.observed = h.output = m;
    h.last_frame = frame;
    h.last_tick = pacing_tick(word);
    h.last_fraction = pacing_fraction(word);
    h.time = h.change_time = 0;
    h.valid = 1;
    h.has_change = 0;
    h.too_frequent = 0;
    passed = true;
    return m;
}

} // namespace

bool tower_climber_model(int32_t kind, int32_t variant, uint32_t bone_count) {
    for (const Climber& c : kClimbers)
        if (c.kind == kind && c.variant == variant) return c.bones == bone_count;
    return false;
}

// Feeds one sample per frame into the history and answers the matrix to show, which trails the
// game by up to one tick because it blends from the previous key to the current one. `passed` says
// that the answer is bit for bit `m`, so that callers can keep the game's own matrix. The
// reference points to `h.output` or to `m` and lives no longer than they do.
const ModelTransform& update_node_history(NodeHistory& h, const ModelTransform& m, uint64_t frame,
                                          PacingWord word, bool& passed) {
    passed = true;
    if (!pacing_short_frame(word) || !all_finite(m.m, 16) || !pacing_fraction_usable(word)) {
        // Marking the history invalid makes the next short frame start afresh instead of blending
        // across the gap.
        h.valid = 0;
        h.output = m;
        return m;
    }
    // Unsigned on purpose: a tick that went backwards wraps to a huge difference and restarts the
    // history just as a skipped tick does.
    const uint32_t ticks = pacing_tick(word) - h.last_tick;
    if (!h.valid || frame < h.last_frame || frame - h.last_frame >= 9 || ticks >= 2)
        return restart_history(h, m, frame, word, passed);
    // A node asked for again in the same frame must get the same answer without moving time on. If
    // its matrix has been rewritten since, the new one passes through and the history is left as
    // it was.
    if (frame == h.last_frame) {
        if (!same_matrix(m, h.observed)) return m;
        passed = same_matrix(h.output, m);
        return h.output;
    }
    double jump = 0;
    // Entries 3, 7 and 11 are the translation. The sum is a squared distance, so the limit of
    // 40000 below is 200 units: a jump of 201 (40401) is taken as a relocation and not smoothed.
    for (int i : {3, 7, 11}) {
        const double d = double(m.m[i]) - double(h.current.m[i]);
        jump += d * d;
    }
    // Time is counted in ticks. From fraction 0.6 to fraction 0.1 of the following tick gives 0.1
    // + 1 - 0.6 = 0.5. The small negative allowance covers rounding, and such a step adds no time.
    const double dt = double(pacing_fraction(word)) + double(ticks) - double(h.last_fraction);
    if (jump > 40000.0 || dt < -0.00001 || dt > 1.2)
        return restart_history(h, m, frame, word, passed);
    h.time += dt > 0 ? dt : 0;
    h.last_tick = pacing_tick(word);
    h.last_fraction = pacing_fraction(word);
    // A node that changes once a tick has `since` near 1 and is blended. One that changes again
    // within 0.75 of a tick is already moving between ticks, so it passes through until a later
    // change comes at a slower pace.
    if (key_differs(m, h.current)) {
        const double since = h.time - h.change_time;
        h.too_frequent = h.has_change && since > 0.001 && since < 0.75;
        h.previous = h.current;
        h.current = m;
        h.change_time = h.time;
        h.has_change = 1;
    }
    h.last_frame = frame;
    h.observed = m;
    if (h.has_change && !h.too_frequent && !same_matrix(h.previous, h.current)) {
        // With a change at time 4.0, the frame at 4.0 shows the previous key, the one at 4.5 the
        // midpoint, and from 5.0 on the clamp holds the current key, so a node that stops does not
        // overshoot.
        double t = h.time - h.change_time;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        nx::fast::interpolate_rigid_transform(h.previous, h.current, static_cast<float>(t),
                                              h.output);
        passed = same_matrix(h.output, m);
        return h.output;
    }
    h.output = m;
    return m;
}

void zikkar_refresh_players(uint64_t frame_counter) {
    TowerState& t = tower();
    std::lock_guard<std::mutex> hold(t.lock);
    refresh_locked(t, frame_counter);
}

// More than a question: on a short frame it refreshes the slots, and on an ordinary frame it
// empties them. Callers that read `tracked` afterwards rely on that.
int zikkar_node_tracked(uint64_t parent) {
    if (!tower_enabled() || parent == 0) return 0;
    TowerState& t = tower();
    if (pacing_short_frame(pacing_word())) {
        zikkar_refresh_players(frame_counter_now());
        return parent == t.tracked[0].load(std::memory_order_acquire) ||
                       parent == t.tracked[1].load(std::memory_order_acquire)
                   ? 1
                   : 0;
    }
    // The atomics are tested first so that ordinary frames take the lock only when there is
    // something left to empty.
    if (t.tracked[0].load(std::memory_order_acquire) != 0 ||
        t.tracked[1].load(std::memory_order_acquire) != 0) {
        std::lock_guard<std::mutex> hold(t.lock);
        empty_slots_locked(t);
    }
    return 0;
}

// Answers the address to read the node's matrix from: the guest's own, or a host buffer of the
// calling thread, which holds good until that thread's next smoothed node. A failure on the way
// gives the guest's own.
uint64_t zikkar_interpolate_node(uint64_t parent, uint64_t node) {
    const uint64_t own = node + kNodeMatrix;
    if (node == 0 || !zikkar_node_tracked(parent)) return own;
    const PacingWord word = pacing_word();
    const uint64_t frame = frame_counter_now();
    if (!pacing_short_frame(word) || frame == 0) return own;
    FloatingPointGuard fp;
    ModelTransform m;
    if (!read_node_matrix(node, m) || !all_finite(m.m, 16)) return own;

    TowerState& t = tower();
    std::lock_guard<std::mutex> hold(t.lock);
    // The lock was free since the tracked test, and another thread may have refreshed or emptied
    // the slots, so both the refresh and the slot lookup are repeated under it.
    refresh_locked(t, frame);
    const int index = slot_of_locked(t, parent);
    if (index < 0) return own;
    TowerSlot& slot = t.slots[index];

    ModelTransform world{}, local = m;
    // Here the character's motion is divided out: local = inverse(world) x m. Node and character
    // are smoothed separately and multiplied together again below, so a limb's swing and the
    // body's travel do not distort each other.
    if (slot.world_space == 0) {
        ModelTransform inverse;
        if (!read_node_matrix(slot.snapshot.node, world) || !all_finite(world.m, 16) ||
            !nx::fast::invert_affine_3x4(world, inverse) ||
            !nx::fast::compose_affine_3x4(inverse, m, local) || !all_finite(local.m, 16))
            return own;
    }

    // Clearing costs little: the nodes start new histories and show the game's matrices until
    // their next keys.
    if (slot.nodes.size() > kNodeMapLimit) slot.nodes.clear();
    const auto [entry, created] = slot.nodes.try_emplace(node, NodeHistory{});
    NodeHistory& h = entry->second;
    // Has to be worked out before `update_node_history`, which sets `last_frame`; it limits the
    // trace to a node's first query in a frame.
    const bool first_this_frame = created || !h.valid || h.last_frame != frame;
    bool node_passed = true, character_passed = true;
    const ModelTransform& node_out = update_node_history(h, local, frame, word, node_passed);
    ModelTransform result = node_out;
    if (slot.world_space == 0) {
        // The character's history is shared by all nodes of the slot. Later nodes of the frame
        // bring the same `world` and get the stored answer, so its clock advances once.
        const ModelTransform& character_out =
            update_node_history(slot.character, world, frame, word, character_passed);
        if (!nx::fast::compose_affine_3x4(character_out, node_out, result)) return own;
    }
    // If neither history altered its input, the product would differ from `m` by rounding alone,
    // so the game's matrix is used.
    if (node_passed && character_passed) return own;
    if (!all_finite(result.m, 16) || same_matrix(result, m)) return own;

    if (first_this_frame) trace_zikkar_node(frame, word, slot.snapshot, node, m.m, result.m);
    transpose(result.m, pace_thread_state().tower_output);
    return reinterpret_cast<uint64_t>(pace_thread_state().tower_output);
}

uint64_t zikkar_node_lookup(uint64_t parent, uint64_t node) {
    return zikkar_interpolate_node(parent, node);
}

// Smooths one matrix of a mesh's rigid table in place and records the bytes now at `address`, by
// which `tower_on_model` recognises the later load.
void zikkar_interpolate_nodes(uint64_t mesh, uint32_t slot, uint64_t address) {
    if (slot > 2 || !tower_enabled()) return;
    TowerState& t = tower();
    uint64_t parent = 0;
    if (!read_u64(mesh + kMeshParent, parent)) parent = 0;
    // Must come before the test of `tracked`, since this call is what brings those words up to
    // date.
    const int tracked = zikkar_node_tracked(parent);
    if (t.tracked[0].load(std::memory_order_acquire) == 0 &&
        t.tracked[1].load(std::memory_order_acquire) == 0) {
        std::lock_guard<std::mutex> hold(t.lock);
        // No climber is left, so the address may hold another mesh's matrix from now on.
        t.rigid.erase(address);
        return;
    }
    if (!tracked) return;
    uint64_t node = 0, table = 0;
    uint32_t flags = 0;
    // The address must be exactly that of the table's entry: slot 2 is expected at table + 128.
    if (!read_link(mesh + kMeshNode, node) || !guarded_guest_read(mesh + kMeshFlags, flags) ||
        (flags & kMeshFlagsRefused) != 0 || !read_u64(mesh + kMeshRigidTable, table) ||
        address != table + 64 * uint64_t{slot})
        return;
    const uint64_t answer = zikkar_interpolate_node(parent, node);
    if (answer != node + kNodeMatrix &&
        !guarded_guest_write(address, reinterpret_cast<const void*>(answer), 64))
        return;

    // Locked only now because `zikkar_interpolate_node` takes the same mutex, which is not
    // recursive. The slot is looked up again as it may have changed meanwhile.
    std::lock_guard<std::mutex> hold(t.lock);
    const uint64_t frame = frame_counter_now();
    refresh_locked(t, frame);
    const int index = slot_of_locked(t, parent);
    if (index < 0) return;
    RigidMatrixRecord record{};
    // Read back even when nothing was written, so that a matrix left as the game made it is
    // recorded as the climber's too.
    if (!guarded_guest_read(address, record.matrix, sizeof record.matrix)) return;
    record.owner = t.slots[index].generation;
    record.frame = frame;
    if (t.rigid.size() > kRigidRecordLimit) t.rigid.clear();
    t.rigid[address] = record;
}

namespace {

// Bound bases above this leave no room for a 64-byte constant.
constexpr uint64_t kHighestConstant = 0xFFFFFFFFFFFFFFBFull;

bool owner_tracked_locked(const TowerState& t, uint64_t owner) {
    // 0 is the generation of a slot that has not been filled yet, so it must not pass for an
    // owner.
    if (owner == 0 || !pacing_short_frame(pacing_word())) return false;
    for (const TowerSlot& slot : t.slots)
        if (!slot.empty() && slot.generation == owner) return true;
    return false;
}

bool still_holds(uint64_t address, const uint8_t bytes[64]) {
    uint8_t now[64];
    return guarded_guest_read(address, now, sizeof now) && std::memcmp(now, bytes, 64) == 0;
}

// The constant the game builds from a loaded matrix is its transpose.
bool is_transpose(const uint8_t content[64], const float matrix[16]) {
    // Element 1 of the content must equal element 4 of the matrix, bit for bit, so NaNs and signed
    // zeros need no special case.
    for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
            if (std::memcmp(content + 4 * (4 * r + k), &matrix[4 * k + r], 4) != 0) return false;
    return true;
}

void forget_thread_uploads(UploadThreadRecords& mine) {
    mine.loaded_valid = 0;
    mine.upload_owned = 0;
    mine.draw_armed = 0;
    mine.draw_key = 0;
    mine.draw_base = 0;
}

bool anything_tracked(const TowerState& t) {
    return t.tracked[0].load(std::memory_order_acquire) != 0 ||
           t.tracked[1].load(std::memory_order_acquire) != 0;
}

} // namespace

// First of four steps that follow a matrix to the GPU: the load is noted here,
// `tower_on_constants` ties it to an upload, `tower_on_draw` turns the upload's offset into an
// address, and `tower_query_owned_bind` recognises that address.
void tower_on_model(uint64_t address) {
    UploadThreadRecords& mine = pace_thread_state().tower_uploads;
    // Cleared before the early returns, so a load that is not a climber's cannot leave the
    // previous matrix claimed.
    mine.loaded_valid = 0;
    mine.upload_owned = 0;
    TowerState& t = tower();
    if (!tower_enabled() || !anything_tracked(t)) return;
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = t.rigid.find(address);
    if (found == t.rigid.end() || !owner_tracked_locked(t, found->second.owner) ||
        !still_holds(address, found->second.matrix))
        return;
    mine.loaded = RigidRecord{};
    // `lifetime` carries the slot's generation here.
    mine.loaded.lifetime = found->second.owner;
    std::memcpy(mine.loaded.matrix, found->second.matrix, sizeof mine.loaded.matrix);
    mine.loaded_valid = 1;
}

void tower_on_constants(uint64_t source, uint64_t key, uint64_t offset) {
    UploadThreadRecords& mine = pace_thread_state().tower_uploads;
    mine.upload_owned = 0;
    TowerState& t = tower();
    if (!tower_enabled()) return;
    std::lock_guard<std::mutex> hold(t.lock);
    if (source == 0 || key == 0) {
        // A block the game fills by another road: nothing kept describes it.
        t.uploads.clear();
        forget_thread_uploads(mine);
        return;
    }
    UploadRecord upload{};
    upload.source = source;
    upload.key = key;
    upload.offset = offset;
    upload.sequence = next_sequence(t.sequence);
    // The upload is owned only if its source holds the transpose of the matrix this thread loaded
    // last and that climber is still tracked.
    if (mine.loaded_valid && owner_tracked_locked(t, mine.loaded.lifetime) &&
        guarded_guest_read(source, upload.content, sizeof upload.content) &&
        is_transpose(upload.content, mine.loaded.matrix)) {
        upload.owner = mine.loaded.lifetime;
        upload.owned = 1;
    }
    mine.upload_owned = upload.owned;
    // Uploads that are not owned matter too, as they may overwrite an owned constant. With both
    // maps empty there is nothing to overwrite, so they are skipped.
    if (!upload.owned && t.uploads.destinations.empty() && t.uploads.resolved.empty()) return;
    auto& destinations = t.uploads.destinations;
    // Draws empty a key's list but keep the key, so a full map gives up one of those. If every key
    // has uploads waiting, this one cannot be followed, and the resolved addresses are dropped
    // because it might land on one.
    if (destinations.size() >= UploadMaps::kMaxKeys && destinations.count(key) == 0) {
        auto empty = destinations.begin();
        while (empty != destinations.end() && !empty->second.empty()) ++empty;
        if (empty == destinations.end()) {
            t.uploads.resolved.clear();
            return;
        }
        destinations.erase(empty);
    }
    std::vector<UploadRecord>& records = destinations[key];
    if (records.size() > UploadMaps::kMaxRecordsPerKey) {
        records.clear();
        t.uploads.resolved.clear();
        return;
    }
    records.push_back(upload);
}

// Gives the uploads waiting under `key` their final addresses, now that the base is known, and
// then uses them up.
void tower_on_draw(uint64_t key, uint64_t base) {
    UploadThreadRecords& mine = pace_thread_state().tower_uploads;
    mine.draw_key = key;
    mine.draw_base = base;
    mine.draw_armed = key != 0 && base != 0;
    TowerState& t = tower();
    if (!tower_enabled()) return;
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = t.uploads.destinations.find(key);
    if (found == t.uploads.destinations.end()) return;
    // Upload order matters: with base 0x1000, an owned upload at offset 0x40 resolves to 0x1040,
    // and a later one at 0x60 overlaps those 64 bytes and removes the entry.
    for (const UploadRecord& record : found->second) {
        if (base == 0 || base + record.offset < base || base + record.offset > kHighestConstant) {
            // Without a usable address there is no telling which entries this upload replaced, so
            // none is kept.
            t.uploads.resolved.clear();
            continue;
        }
        const uint64_t address = base + record.offset;
        t.uploads.erase_resolved_overlapping(address, 64);
        if (record.owned && t.uploads.resolved.size() < UploadMaps::kMaxResolved &&
            still_holds(record.source, record.content))
            t.uploads.resolved[address] = ResolvedUpload{record, address, base};
    }
    found->second.clear();
}

namespace {

// Kept out of the question's common case, so that its frame stays small.
[[gnu::noinline]] int query_tracked_bind(TowerState& t, uint64_t address, uint64_t size) {
    // An address match is not enough: the entry must come from the key and base of this thread's
    // current draw, and its source must still hold the uploaded bytes.
    const UploadThreadRecords& mine = pace_thread_state().tower_uploads;
    if (size != 64 || !mine.draw_armed) return 0;
    std::lock_guard<std::mutex> hold(t.lock);
    const auto found = t.uploads.resolved.find(address);
    if (found == t.uploads.resolved.end()) return 0;
    const ResolvedUpload& entry = found->second;
    if (!owner_tracked_locked(t, entry.upload.owner) || entry.upload.key != mine.draw_key ||
        entry.base != mine.draw_base || !still_holds(entry.upload.source, entry.upload.content))
        return 0;
    t.owned_bind.store(1, std::memory_order_release);
    return 1;
}

} // namespace

int tower_query_owned_bind(uint64_t address, uint64_t size) {
    // Switched off, nothing ever marks the bind owned. Both looked up once:
    // the graphics layer asks on every recorded bind.
    static TowerState* const state = tower_enabled() ? &tower() : nullptr;
    if (!state) return 0;
    TowerState& t = *state;
    // Asked on every recorded bind by any thread: the plain load keeps the
    // common case from writing a line the others read.
    if (t.owned_bind.load(std::memory_order_relaxed) != 0)
        t.owned_bind.store(0, std::memory_order_release);
    // The mark is cleared before this point, so a negative answer leaves it at 0 and
    // `tower_rebind_needed` sees the last bind as not owned.
    if (!anything_tracked(t)) return 0;
    return query_tracked_bind(t, address, size);
}

int tower_rebind_needed() {
    if (!tower_enabled()) return 0;
    // The game believes its binding unchanged, but the graphics layer marked
    // the last one by whether it was owned: bind again when that flips.
    return pace_thread_state().tower_uploads.upload_owned !=
                   tower().owned_bind.load(std::memory_order_acquire)
               ? 1
               : 0;
}

TowerView tower_view() {
    TowerState& t = tower();
    // One lock for the whole copy, so that the counts and generations belong to the same moment.
    std::lock_guard<std::mutex> hold(t.lock);
    TowerView v{};
    for (int i = 0; i < 2; ++i) {
        v.tracked_parents[i] = t.tracked[i].load(std::memory_order_acquire);
        v.generations[i] = t.slots[i].generation;
        v.world_space[i] = t.slots[i].world_space;
        v.node_histories[i] = t.slots[i].nodes.size();
    }
    v.rigid_records = t.rigid.size();
    return v;
}

} // namespace nx::pace
