// Translation smoothing's render side: the game has just written a palette or
// a rigid matrix computed at the character's newest tick position; shift it
// back to where the character is shown in this in-between frame.
#include "nx/pace/actor_smoother.h"

#include "nx/pace/actor_yaw.h"
#include "nx/pace/clock.h"
#include "nx/pace/fp_guard.h"
#include "nx/pace/guarded_access.h"
#include "nx/pace/instance_sequence.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <emmintrin.h>

namespace nx::pace {

namespace {

using namespace actor_layout;

constexpr uint32_t kSlots = 3;
// Sizes the stack buffers in palette_locked, 147 x 16 = 2352 floats each, so palette_size must not
// admit a count above it.
constexpr uint32_t kLargestPalette = 147;
// Byte offsets into guest objects: the three kMesh ones are added to a mesh address, kNodeWorld to
// the snapshot's node, where sixteen floats are read.
constexpr uint64_t kMeshFlags = 0x20;
constexpr uint64_t kMeshRigidTable = 0x1b8;
constexpr uint64_t kMeshParent = 0x1c0;
constexpr uint64_t kNodeWorld = 0x20;
constexpr float kZero3[3] = {0, 0, 0};

// Exact comparison without tolerance: a position off by the smallest step counts as elsewhere, and
// a NaN matches nothing, not even itself.
bool equal3(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// Besides telling a character's palettes by their matrix count, this bounds `count` before it
// sizes any copy into the fixed buffers.
bool palette_size(ActorSmoother::Instance instance, uint32_t count) {
    return instance == ActorSmoother::kC02 ? count == 74 || count == 89
                                           : count == 144 || count == 147;
}

// Whether two matrix copies agree, as 32-bit words, in every element but the
// translation's three. A matrix is four 16-byte rows; the translation is the
// last word of the first three rows (row-major) or the first three words of
// the last row (column-major). No early exit: a palette that differs is rare.
bool basis_kept(const float* a, const float* b, uint32_t count, MatrixLayout layout) {
    const __m128i all = _mm_set1_epi32(-1);
    // _mm_set_epi32 takes the highest word first, so the 0 here masks out word 3 of a row, and the
    // mask below keeps only word 3, which is element 15 of the matrix.
    const __m128i row_major_rows = _mm_set_epi32(0, -1, -1, -1);
    const __m128i column_major_last = _mm_set_epi32(-1, 0, 0, 0);
    const bool rows = layout == MatrixLayout::row_major;
    const __m128i first = rows ? row_major_rows : all;
    const __m128i last = rows ? all : column_major_last;
    __m128i differs = _mm_setzero_si128();
    for (uint32_t m = 0; m < count; ++m) {
        const auto* x = reinterpret_cast<const __m128i*>(a + 16 * m);
        const auto* y = reinterpret_cast<const __m128i*>(b + 16 * m);
        const __m128i r0 = _mm_xor_si128(_mm_loadu_si128(x), _mm_loadu_si128(y));
        const __m128i r1 = _mm_xor_si128(_mm_loadu_si128(x + 1), _mm_loadu_si128(y + 1));
        const __m128i r2 = _mm_xor_si128(_mm_loadu_si128(x + 2), _mm_loadu_si128(y + 2));
        const __m128i r3 = _mm_xor_si128(_mm_loadu_si128(x + 3), _mm_loadu_si128(y + 3));
        differs =
            _mm_or_si128(differs, _mm_and_si128(_mm_or_si128(_mm_or_si128(r0, r1), r2), first));
        differs = _mm_or_si128(differs, _mm_and_si128(r3, last));
    }
    // A word without differences compares to all ones, which gives four set bits in the byte mask;
    // a difference in word 3 alone gives 0x0FFF. Being an integer comparison, it tells -0 from +0
    // and accepts identical NaNs. A count of 0 answers true.
    return _mm_movemask_epi8(_mm_cmpeq_epi32(differs, _mm_setzero_si128())) == 0xFFFF;
}

} // namespace

// Call with lock_ held. A frame that is not to be smoothed drops the lifetime, its history and the
// rigid records at once, so nothing old is interpolated later. The companion then stays
// uncorrected until its publication side claims a new lifetime.
bool ActorSmoother::render_capture_locked(PacingWord raw, ActorSnapshot* out) {
    if (!smoothing_frame(raw)) {
        ++s_.counters.owner_reject;
        reset_locked();
        return false;
    }
    bool captured;
    if (instance_ == kC02) {
        captured = capture_player(out);
    } else {
        // The companion is recognised by its own update only; a render hook
        // can follow it solely from the actor its lifetime stored.
        captured = s_.lifetime.active && capture_companion(s_.lifetime.snapshot.actor, out);
    }
    if (!captured) ++s_.counters.owner_reject;
    return captured;
}

// Player 1 may start or replace its lifetime here, but claim_locked is told this is no
// publication, so a held model is refused. The companion's snapshot must match the lifetime
// already active. Calling this twice for one snapshot is harmless: the second call finds the
// lifetime in place.
bool ActorSmoother::render_lifetime_locked(const ActorSnapshot& snapshot, PacingWord raw) {
    if (instance_ == kC02) return claim_locked(snapshot, raw, false);
    return s_.lifetime.active && s_.lifetime.snapshot == snapshot &&
           snapshot.model != s_.held_model;
}

void ActorSmoother::forget_rigid_locked(uint64_t address, uint64_t size) {
    s_.counters.overlap_erased += rigid_.erase_overlapping(address, size);
}

// Adds the turn to a correction whose translation part is already filled. On either early return
// the yaw fields of `c` stay as they were, so the caller hands in a correction that has none.
void ActorSmoother::add_yaw_locked(const float world[16], const float pivot[3], PacingWord word,
                                   SlotCorrection* c) const {
    if (!facing_enabled()) return;
    // A tilted node (a character on a slope, climbing, falling) is not
    // turned: the turn about the vertical would not be the game's.
    double observed = 0;
    if (!upright_matrix_yaw(world, &observed)) return;
    const YawPart part = yaw_correction(s_.yaw, s_.lifetime.id, observed, word, pivot);
    c->yaw_delta = part.delta;
    std::memcpy(c->pivot, part.pivot, sizeof c->pivot);
    c->has_yaw = part.has_yaw;
}

// Works out which published state the node's matrix shows, then interpolates along the path as it
// stood at that publication. The result is kept per slot, so later matrices of the same frame get
// the same shift. `out` is written only when the answer is true.
bool ActorSmoother::correction_for_slot(const ActorSnapshot& snapshot, uint32_t slot,
                                        PacingWord word, SlotCorrection* out) {
    // The slot is checked first because it indexes s_.corrections and forms a guest address below.
    if (slot >= kSlots || !render_lifetime_locked(snapshot, word)) return false;
    uint64_t entry_value = 0;
    float world[16], position[3];
    // The slot entries begin 8 bytes into the table: slot 2 is read at bone_table + 24. The model
    // must also still stand where the last publication left it; otherwise the history does not
    // describe it.
    if (!guarded_guest_read(snapshot.bone_table + 8 + 8 * uint64_t{slot}, entry_value) ||
        !guarded_guest_read(snapshot.node + kNodeWorld, world, sizeof world) ||
        !guarded_guest_read(snapshot.model + kModelPosition, position, sizeof position) ||
        !equal3(position, s_.last_published_position))
        return false;
    // The node's matrix has its translation in elements 12 to 14, like the rigid matrices.
    const float represented[3] = {world[12], world[13], world[14]};

    const PublishedState* used = nullptr;
    bool resting = false;
    // commit_locked puts the newest state first, so when two entries hold the same position the
    // newer one that qualifies is taken.
    for (const PublishedState& entry : s_.history) {
        if (!entry.valid || !equal3(entry.position, represented)) continue;
        if (ticks_between(entry.word, word, 2.0)) {
            used = &entry;
            break;
        }
        // The entry's word failed the tick test, but matrix, model and last publication agree on
        // the position: the character is standing still. It gets a correction without a
        // translation delta instead of being rejected.
        if (equal3(represented, position) && equal3(entry.position, s_.last_published_position)) {
            used = &entry;
            resting = true;
            break;
        }
    }
    if (!used) {
        // The matrix shows the character somewhere no publication put it: the
        // game moved it by a road the smoothing does not follow. Nothing is
        // corrected until a new tick's position is published.
        s_.represented = 1;
        ++s_.counters.represented_reject;
        ++s_.counters.suppressed;
        qa_row("represented_reject", word, snapshot, s_.lifetime.id, slot, entry_value, 0,
               represented, kZero3, s_.last_published_word);
        return false;
    }
    // The flag holds back every slot until on_publication clears it for a new tick or a restart,
    // or a reset does. It is tested after the search, so mismatches are still counted meanwhile.
    if (s_.represented) return false;

    // A cached correction belongs to one pacing word and one table entry; a change in either makes
    // a new one. With both equal, the published state and the represented position must agree too.
    SlotCorrection& cached = s_.corrections[slot];
    if (cached.valid && cached.word == word && cached.table_entry == entry_value) {
        if (cached.history_sequence == used->sequence &&
            equal3(cached.represented_position, represented)) {
            ++s_.counters.cache_hit;
            *out = cached;
            return true;
        }
        // Within one frame the slot's matrices moved onto another published
        // state: one of the two corrections would be wrong, so neither is made.
        ++s_.counters.delta_mismatch;
        ++s_.counters.suppressed;
        s_.represented = 1;
        return false;
    }
    ++s_.counters.cache_miss;
    SlotCorrection c{};
    if (resting) {
        c.owner = s_.lifetime.id;
        std::memcpy(c.position, represented, sizeof represented);
    } else {
        // The entry's own tracker copy is used, not s_.tracker, because the matrix may still show
        // an earlier publication than the newest.
        c = interpolate_position(used->tracker, s_.lifetime.id, represented, word);
    }
    // These fields are set after the branch because interpolate_position replaces the whole
    // structure and fills only its own part.
    c.word = word;
    c.table_entry = entry_value;
    c.history_sequence = used->sequence;
    std::memcpy(c.represented_position, represented, sizeof represented);
    c.valid = 1;
    // Resting corrections get this as well, so a character turning on the spot can have a yaw part
    // without a translation delta.
    add_yaw_locked(world, represented, word, &c);
    cached = c;
    *out = c;
    return true;
}

// The pacing word is read once and handed down, so the lifetime, the cache and the log rows refer
// to the same one. The work sits in palette_locked so that its early returns still reach
// print_counters.
void ActorSmoother::on_palette(uint64_t parent, uint32_t slot, uint64_t address, uint32_t count) {
    if (!enabled()) return;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    std::lock_guard<std::mutex> hold(lock_);
    palette_locked(raw, parent, slot, address, count);
    print_counters();
}

void ActorSmoother::palette_locked(PacingWord raw, uint64_t parent, uint32_t slot, uint64_t address,
                                   uint32_t count) {
    ++s_.counters.palette;
    // Done before any check can return: the game has just written this range, so rigid records
    // overlapping it are out of date even if the palette is not corrected.
    forget_rigid_locked(address, uint64_t{64} * count);
    if (!palette_size(instance_, count)) return;
    // Another parent's palette is turned away before the guest chain is read, and the active
    // lifetime is left alone.
    if (s_.lifetime.active && s_.lifetime.snapshot.parent != parent) {
        ++s_.counters.owner_reject;
        return;
    }
    ActorSnapshot snapshot;
    if (!render_capture_locked(raw, &snapshot) || !render_lifetime_locked(snapshot, raw) ||
        snapshot.parent != parent || snapshot.bone_count != count)
        return;
    SlotCorrection c;
    if (!correction_for_slot(snapshot, slot, raw, &c)) return;

    alignas(16) float corrected[kLargestPalette * 16];
    const size_t bytes = size_t{64} * count;
    if (c.has_delta && !c.has_yaw) {
        // The common frame: the palette is shifted as it is read, and only the
        // shifted copy goes back.
        bool kept = false;
        // The order matters: `corrected` may hold anything unless the answer is `shifted`, so only
        // then is it written to the guest.
        if (shift_guest_matrices(c, s_.lifetime.id, address, corrected, bytes, count,
                                 MatrixLayout::row_major, &kept) != GuestShift::shifted ||
            !guarded_guest_write(address, corrected, bytes) || !kept)
            return;
        ++s_.counters.basis_unchanged;
    } else {
        alignas(16) float read[kLargestPalette * 16];
        if (!guarded_guest_read(address, read, bytes)) return;
        if (c.has_yaw) {
            // Turn and translation are applied together from an untouched copy, and a refusal
            // leaves the guest's palette as the game wrote it.
            if (!correct_matrices(c, s_.lifetime.id, read, corrected, bytes, count,
                                  MatrixLayout::row_major) ||
                !guarded_guest_write(address, corrected, bytes))
                return;
            const float turn[3] = {static_cast<float>(c.yaw_delta), 0, 0};
            qa_row("facing_palette", raw, snapshot, s_.lifetime.id, slot, c.table_entry, address,
                   c.represented_position, turn, 1);
        } else {
            // With neither shift nor turn the guest's palette is not written, yet it still counts
            // as owned below.
            std::memcpy(corrected, read, bytes);
            if (!basis_kept(read, corrected, count, MatrixLayout::row_major)) return;
            ++s_.counters.basis_unchanged;
        }
    }
    ++s_.counters.palette_owned;
    // The row shows where the matrices said the character was, and the shift.
    qa_row("palette", raw, snapshot, s_.lifetime.id, slot, c.table_entry, address,
           c.represented_position, c.delta, c.has_delta);
}

void ActorSmoother::on_rigid(uint64_t mesh, uint32_t slot, uint64_t address) {
    if (!enabled()) return;
    FloatingPointGuard fp;
    const PacingWord raw = pacing_word();
    if (!settle_after_smoothing(raw)) return;
    std::lock_guard<std::mutex> hold(lock_);
    rigid_locked(raw, mesh, slot, address);
    print_counters();
}

void ActorSmoother::rigid_locked(PacingWord raw, uint64_t mesh, uint32_t slot, uint64_t address) {
    ++s_.counters.rigid;
    // As with palettes, the old record goes before any check: the 64 bytes at `address` are new.
    forget_rigid_locked(address, 64);
    uint32_t flags = 0;
    uint64_t parent = 0;
    // Bit 0 marks a mesh the game draws by another road.
    if (slot >= kSlots || !guarded_guest_read(mesh + kMeshFlags, flags) || (flags & 1) != 0 ||
        !guarded_guest_read(mesh + kMeshParent, parent))
        return;
    if (s_.lifetime.active && s_.lifetime.snapshot.parent != parent) {
        ++s_.counters.owner_reject;
        return;
    }
    ActorSnapshot snapshot;
    uint64_t table = 0;
    if (!render_capture_locked(raw, &snapshot) || !render_lifetime_locked(snapshot, raw) ||
        snapshot.parent != parent || !guarded_guest_read(mesh + kMeshRigidTable, table))
        return;
    // The address must be this slot's own matrix in the mesh's table, for slot 2 the table + 128;
    // the first test rejects a sum that wraps. A full record map is refused here, before the
    // matrix is changed, because the record is stored last.
    const uint64_t offset = uint64_t{64} * slot;
    if (table + offset < table || address != table + offset ||
        rigid_.size() >= RigidRecordMap::kMaxRecords)
        return;
    SlotCorrection c;
    if (!correction_for_slot(snapshot, slot, raw, &c)) return;

    alignas(16) float corrected[16];
    if (c.has_delta && !c.has_yaw) {
        bool kept = false;
        if (shift_guest_matrices(c, s_.lifetime.id, address, corrected, sizeof corrected, 1,
                                 MatrixLayout::column_major, &kept) != GuestShift::shifted ||
            !guarded_guest_write(address, corrected, sizeof corrected) || !kept)
            return;
    } else {
        alignas(16) float read[16];
        if (!guarded_guest_read(address, read, sizeof read)) return;
        if (c.has_yaw) {
            if (!correct_matrices(c, s_.lifetime.id, read, corrected, sizeof read, 1,
                                  MatrixLayout::column_major) ||
                !guarded_guest_write(address, corrected, sizeof corrected))
                return;
            const float turn[3] = {static_cast<float>(c.yaw_delta), 0, 0};
            qa_row("facing_rigid", raw, snapshot, s_.lifetime.id, slot, c.table_entry, address,
                   c.represented_position, turn, 1);
        } else {
            // An unshifted matrix is not written back, but it is recorded below like a corrected
            // one.
            std::memcpy(corrected, read, sizeof read);
            if (!basis_kept(read, corrected, 1, MatrixLayout::column_major)) return;
        }
    }

    // The record keeps the matrix as it now stands in guest memory, found by its address. Its
    // sequence number comes from the counter that lifetimes and history entries also use, which
    // reset_locked carries over so that numbers do not start again.
    RigidRecord record;
    record.lifetime = s_.lifetime.id;
    record.sequence = next_sequence(s_.sequence);
    record.word = raw;
    std::memcpy(record.matrix, corrected, sizeof corrected);
    rigid_.store(address, record);
    ++s_.counters.rigid_owned;
    qa_row("rigid", raw, snapshot, s_.lifetime.id, slot, c.table_entry, address,
           c.represented_position, c.delta, c.has_delta);
}

// Copies the record out under the lock, since a later palette or rigid write may erase it. `out`
// is left untouched when nothing is found.
bool ActorSmoother::rigid_record(uint64_t address, RigidRecord* out) const {
    std::lock_guard<std::mutex> hold(lock_);
    const RigidRecord* found = rigid_.find(address);
    if (found) *out = *found;
    return found != nullptr;
}

size_t ActorSmoother::rigid_record_count() const {
    std::lock_guard<std::mutex> hold(lock_);
    return rigid_.size();
}

} // namespace nx::pace
