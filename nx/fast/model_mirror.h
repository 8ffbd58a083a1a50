// Host copies of up to 32 character models while the game draws them: each
// model's capture key, its drawn meshes with the guest blocks that hold their
// per-pass matrices, and the last matrix the draw path saw for each mesh and
// pass. Everything kept here is checked against guest memory again before it
// is used; any mismatch drops the model (a purge), and the hooks rebuild it.
#pragma once

#include "nx/core/bytes_equal.h"
#include "nx/core/recursive_lock.h"
#include "nx/fast/flat_table.h"
#include "nx/fast/guarded_reads.h"
#include "nx/fast/model_table.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

namespace nx::fast {

inline constexpr size_t kMirrorSlots = 32;
inline constexpr size_t kMirrorMeshes = 29;
inline constexpr size_t kMirrorPassRecords = 87;
inline constexpr uint16_t kMirrorMostNodes = 218;
inline constexpr uint16_t kMirrorMostMeshes = 47;
inline constexpr size_t kAttachmentMembers = 227;
inline constexpr size_t kPurgedInstances = 32;

struct MeshEntry {
    uint64_t mesh;
    uint64_t parent;
    uint64_t transform_block; // three 64-byte matrices, one per pass
    uint64_t resource;
};
using MeshBlock = std::array<MeshEntry, kMirrorMeshes>;
static_assert(sizeof(MeshBlock) == 928);

struct PassRecord {
    uint64_t instance;
    uint64_t instance_inner;
    uint64_t owner;
    uint64_t resource;
    uint64_t mesh;
    uint64_t parent;
    uint64_t identity_stamp;
    uint64_t change_stamp;
    uint64_t pass_stamp;
    uint64_t address;
    uint64_t size;
    int32_t pass;
    int32_t one;
    uint8_t matrix[64];
    uint64_t pass_stamp_again;
    uint64_t slot_stamp;
    uint8_t valid;
};
static_assert(offsetof(PassRecord, pass) == 88 && offsetof(PassRecord, matrix) == 96);
static_assert(offsetof(PassRecord, pass_stamp_again) == 160 && offsetof(PassRecord, valid) == 176);

// What the transform lookup hands the command recording: a pass record's
// first fields, with the address the caller asked about.
struct TransformOwnerRecord {
    uint64_t instance;
    uint64_t instance_inner;
    uint64_t owner;
    uint64_t resource;
    uint64_t mesh;
    uint64_t parent;
    uint64_t identity_stamp;
    uint64_t change_stamp;
    uint64_t pass_stamp;
    uint64_t address;
    uint64_t size;
    int32_t pass;
    int32_t one;
    uint8_t matrix[64];
};
static_assert(sizeof(TransformOwnerRecord) == 160);

// The attached model of the one character drawn with one, and every guest
// object of the chain that hangs it on the main model.
struct AttachmentArea {
    uint64_t root_object; // also its key in the registry
    uint64_t link_object;
    uint64_t resource;
    uint64_t root_node;
    uint64_t root_parent;
    uint64_t anchor;
    uint64_t anchor_target;
    uint64_t link;
    uint64_t link_target;
    uint64_t stamps[2];
    uint64_t members[kAttachmentMembers];
    uint16_t member_count;
    uint8_t present;
    bool operator==(const AttachmentArea&) const = default;
};

// What the last full read of a slot's mesh tables saw of the fields its
// answer rests on. The answer is a function of those bytes alone, so a read
// that finds every one of them again skips the node walk and the mesh checks;
// it still makes every read, and any read that fails still fails it.
struct MeshTableMemo {
    struct Mesh {
        uint64_t parent;
        uint64_t block;
        uint64_t resource;
        uint32_t hidden;
    };
    const KnownModelFile* row;
    uint64_t resource;
    uint64_t root_node;
    uint64_t root_parent;
    uint64_t nodes[kMirrorMostNodes];
    uint64_t parents[kMirrorMostNodes];
    uint64_t meshes[kMirrorMostMeshes];
    Mesh mesh_fields[kMirrorMostMeshes];
    uint8_t palette_check;
    uint8_t valid;
};

struct MirrorSlot {
    CaptureKey key;
    const KnownModelFile* file;
    uint16_t mesh_count;
    uint16_t pass_count;
    AttachmentArea attachment;
    MeshBlock meshes;
    std::array<PassRecord, kMirrorPassRecords> passes;
    uint64_t slot_stamp;
    uint8_t valid;
    uint8_t confirmed;
    // Written by the angle smoothing.
    uint64_t first_smoothed_word;
    uint64_t last_word;
    uint64_t smoothed_steps;
    int32_t outcome;
    uint32_t angle_before;
    uint32_t angle_after;
    // The host's own: cleared with the slot.
    MeshTableMemo memo;
    // The mesh entry the last current record named: the handlers of one
    // upload check the same record several times.
    uint16_t matched_mesh;
};

// The per-draw tables the draw sites fill.
struct ConstantsLink {
    PassRecord record;
    uint64_t address;
    uint64_t buffer;
    uint64_t offset;
    uint64_t kept_current; // see CurrencyKept
    uint64_t made_from;    // see MadeFrom (mirror_draw.cpp)
};
// A constants address with the key of the link written there.
struct LinkAddress {
    uint64_t address;
    uint64_t buffer;
    uint64_t offset;
};

// The constants links by (buffer object, offset), with their index by
// constants address. A constants write first drops every link whose 64 bytes
// overlap its own, by address and by offset in its buffer, so no two links
// ever overlap either way: each 64-byte granule of addresses, and of each
// buffer's offsets, holds at most one link's start. The tables are keyed by
// those granules, and an overlap search looks at the two or three granules a
// 64-byte range can share with others.
class ConstantsLinks {
public:
    // The link at exactly (buffer, offset).
    ConstantsLink* find(uint64_t buffer, uint64_t offset) {
        ConstantsLink* link = by_offset_.find({buffer, offset >> 6});
        return link && link->offset == offset ? link : nullptr;
    }
    // The link whose constants address is exactly `address`.
    const LinkAddress* at_address(uint64_t address) const {
        const LinkAddress* at = by_address_.find(address >> 6);
        return at && at->address == address ? at : nullptr;
    }
    bool holds_buffer(uint64_t buffer) const { return per_buffer_.find(buffer) != nullptr; }
    // Whether every link's address and offset is a multiple of 64. Two such
    // ranges overlap only when they start together, so an overlap search
    // from a multiple of 64 then looks at its own granule alone.
    bool all_aligned() const { return unaligned_ == 0; }

    // The link at (buffer, offset) with constants address `address`, made
    // when absent (then every field but the three is the caller's to set).
    // Links sharing a granule with either are dropped first, which the
    // draw sites' own drops have always done already.
    ConstantsLink& put(uint64_t buffer, uint64_t offset, uint64_t address);
    // Invalidates every pointer into the links.
    void erase(ConstantsLink& link);

    // Drops every link whose constants address range overlaps [address,
    // address + 64), unless `keep(link)`.
    template <typename Keep> void erase_overlapping_address(uint64_t address, Keep&& keep) {
        const bool one = all_aligned() && (address & 63) == 0;
        const uint64_t last = one ? address >> 6 : granule_above(address);
        for (uint64_t g = one ? address >> 6 : granule_below(address); g <= last; ++g) {
            const LinkAddress* at = by_address_.find(g);
            if (!at || !overlap(at->address, address)) continue;
            ConstantsLink* link = find(at->buffer, at->offset);
            if (link && keep(*link)) continue;
            if (link)
                erase(*link);
            else
                by_address_.erase(g); // an address entry without its link
        }
    }
    // Drops every link of the buffer whose offset range overlaps [offset,
    // offset + 64), unless `keep(link)`.
    template <typename Keep>
    void erase_overlapping_offset(uint64_t buffer, uint64_t offset, Keep&& keep) {
        if (!holds_buffer(buffer)) return;
        const bool one = all_aligned() && (offset & 63) == 0;
        const uint64_t last = one ? offset >> 6 : granule_above(offset);
        for (uint64_t g = one ? offset >> 6 : granule_below(offset); g <= last; ++g) {
            ConstantsLink* link = by_offset_.find({buffer, g});
            if (link && overlap(link->offset, offset) && !keep(*link)) erase(*link);
        }
    }
    void erase_buffer(uint64_t buffer);
    void erase_instance(uint64_t instance);

    size_t size() const { return by_offset_.size(); }
    bool empty() const { return by_offset_.empty(); }
    void clear();

private:
    // The address and per-buffer entries and the alignment count of a link
    // about to leave the offset table.
    void forget_indexes(const ConstantsLink& link);
    // [a, a + 64) against [b, b + 64), without wrapping at the top.
    static bool overlap(uint64_t a, uint64_t b) {
        const unsigned __int128 wide_a = a, wide_b = b;
        return wide_a < wide_b + 64 && wide_b < wide_a + 64;
    }
    // The granules of the starts that can overlap [at, at + 64).
    static uint64_t granule_below(uint64_t at) { return at < 63 ? 0 : (at - 63) >> 6; }
    static uint64_t granule_above(uint64_t at) {
        return at > UINT64_MAX - 63 ? UINT64_MAX >> 6 : (at + 63) >> 6;
    }

    FlatTable<std::pair<uint64_t, uint64_t>, ConstantsLink> by_offset_; // (buffer, offset / 64)
    FlatTable<uint64_t, LinkAddress> by_address_;                       // address / 64
    FlatTable<uint64_t, uint32_t> per_buffer_;                          // links of each buffer
    size_t unaligned_ = 0; // links whose address or offset is no multiple of 64
};
// Where the valid slots are, by instance, by matrix address and by mesh
// object, kept with the slots under the mirror lock: a late slot's model is
// then found without walking the slots in front of it and their mesh
// entries. The index names candidates in slot order and the caller checks
// each against the slot, so what it must never miss is a valid slot; the
// slots' own writers keep it (a slot is added once valid and dropped before
// it is cleared).
class SlotIndex {
public:
    // A place of a matrix: slot, mesh entry and pass, in the order a walk
    // of the slots and their entries meets them.
    using Place = uint16_t;
    static constexpr Place kNoPlace = 0xFFFF;
    static constexpr Place place(size_t slot, size_t mesh, size_t pass) {
        return static_cast<Place>(slot * kMirrorPassRecords + mesh * 3 + pass);
    }
    static constexpr size_t slot_of(Place at) { return at / kMirrorPassRecords; }
    static constexpr size_t mesh_of(Place at) { return at % kMirrorPassRecords / 3; }
    static constexpr size_t pass_of(Place at) { return at % 3; }
    // A mesh entry: slot and entry, in the same order.
    using Entry = uint16_t;
    static constexpr Entry kNoEntry = 0xFFFF;
    static constexpr Entry entry(size_t slot, size_t mesh) {
        return static_cast<Entry>(slot * kMirrorMeshes + mesh);
    }
    static constexpr size_t entry_slot(Entry at) { return at / kMirrorMeshes; }
    static constexpr size_t entry_mesh(Entry at) { return at % kMirrorMeshes; }

    // The slot just made valid with these entries, or about to be cleared.
    void add(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count);
    void drop(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count);
    void clear();

    // The slots keyed by the instance, a bit each; none for instance 0.
    uint32_t slots_of(uint64_t instance) const { return instances_[instance_cell(instance)].slots; }
    // The answer of the last instance's lookup, until the index changes:
    // the handlers of one upload check records of one instance again and
    // again.
    MirrorSlot* known_slot(uint64_t instance) const {
        return instance == known_instance_ ? known_slot_ : nullptr;
    }
    void keep_known(uint64_t instance, MirrorSlot* slot) {
        known_instance_ = instance;
        known_slot_ = slot;
    }
    // The places whose matrix starts in a 64-byte granule of addresses (the
    // start is the block plus 64 per pass, wrapping past the top as that
    // sum does): the first, then each one's next, in slot and entry order.
    // A search for an exact start or for the starts overlapping a range
    // looks at the one, two or three granules they can lie in.
    Place first_in(uint64_t granule) const {
        const Place* first = by_granule_.find(granule);
        return first ? *first : kNoPlace;
    }
    Place next(Place at) const { return next_[at]; }
    // Whether every place's start is a multiple of 64: two such ranges of 64
    // bytes then overlap only when they start together.
    bool all_aligned() const { return unaligned_ == 0; }
    // The mesh entries naming a mesh object, in slot and entry order.
    Entry first_of_mesh(uint64_t mesh) const {
        const Entry* first = by_mesh_.find(mesh);
        return first ? *first : kNoEntry;
    }
    Entry next_of_mesh(Entry at) const { return next_of_mesh_[at]; }

private:
    // Every record check asks for its instance's slot, several times an
    // upload: a table of its own, a cell (instance, slots) in one line and
    // no indirection. Only a valid slot's instance has a cell, so at most 32
    // of the 64 are used and a probe always meets a free one (instance 0).
    struct InstanceCell {
        uint64_t instance;
        uint32_t slots;
    };
    static constexpr size_t kInstanceCells = 2 * kMirrorSlots;
    static size_t instance_home(uint64_t instance) {
        return static_cast<size_t>((instance * 0x9E3779B97F4A7C15ull) >>
                                   (64 - std::countr_zero(kInstanceCells)));
    }
    // The cell holding the instance, or the free one where it would go.
    size_t instance_cell(uint64_t instance) const {
        size_t i = instance_home(instance);
        while (instances_[i].instance != 0 && instances_[i].instance != instance)
            i = (i + 1) % kInstanceCells;
        return i;
    }
    void erase_instance_cell(size_t gap);
    void forget_known() { known_instance_ = 0; }
    std::array<InstanceCell, kInstanceCells> instances_{};
    uint64_t known_instance_ = 0;
    MirrorSlot* known_slot_ = nullptr;
    // Each granule's places and each mesh object's entries as a list
    // through the next arrays, kept in order.
    FlatTable<uint64_t, Place> by_granule_;
    std::array<Place, kMirrorSlots * kMirrorPassRecords> next_{};
    size_t unaligned_ = 0; // places whose start is no multiple of 64
    FlatTable<uint64_t, Entry> by_mesh_;
    std::array<Entry, kMirrorSlots * kMirrorMeshes> next_of_mesh_{};
};
static_assert(kMirrorSlots * kMirrorPassRecords < SlotIndex::kNoPlace && kMirrorSlots <= 32 &&
              std::has_single_bit(kMirrorSlots) && kMirrorPassRecords == 3 * kMirrorMeshes);

struct PendingDraw {
    PassRecord record;
    uint64_t buffer;
    uint64_t offset;
    uint64_t kept_current; // see CurrencyKept
    uint64_t made_from;    // see MadeFrom (mirror_draw.cpp)
    uint8_t pending;
    uint8_t from_pass_record;
};

// What one thread's draw path last saw: the pass record of the model matrix
// about to be used, then the constants written from it. Lives in the
// thread's fast-path block; the handlers consume it.
struct MirrorCapture {
    // The pass record where its slot holds it, with the pass stamp it had
    // when taken: it stands for a copy of the record while the slot's record
    // still holds that stamp (the draw sites say why). Null: none.
    const PassRecord* current;
    uint64_t current_stamp;
    PassRecord constants;
    uint64_t constants_address;
    uint64_t constants_buffer;
    uint64_t constants_offset;
    uint64_t constants_kept_current; // see CurrencyKept
    uint64_t constants_made_from;    // see MadeFrom (mirror_draw.cpp)
    uint8_t constants_valid;
};

struct AttachmentEntry {
    uint64_t stamp_a;
    uint64_t stamp_b;
    uint64_t bound_model;
    uint8_t registered;
    uint8_t active;
    uint8_t suspended;
};
inline constexpr size_t kAttachmentRegistryEntries = 4096;
struct AttachmentRegistry {
    std::map<uint64_t, AttachmentEntry> entries;
    uint64_t generation = 1;
};

// The last record found current, as far as the check reads it (its first
// eight words and its slot stamp), with the slot and mesh entry it named.
// Every record the handlers of one upload check names the same slot and
// mesh, and most are copies of one another: a record equal to the note in
// those words has the note's answer until something a check reads changes,
// which `currency_changes` counts. Only a slot without an attachment is
// noted, so the registry's changes need no count.
struct CurrentRecordNote {
    uint8_t head[64];
    uint64_t slot_stamp;
    uint64_t changes; // 0: no note
    MirrorSlot* slot;
    uint16_t mesh;
};

struct CharacterModelMirror {
    std::array<MirrorSlot, kMirrorSlots> slots{};
    // Rises whenever a valid slot is cleared, by a purge or a reset: with no
    // attachment, the one change that ends a record's currency (a slot's
    // key, stamp, confirmation and mesh entries are set only while it is
    // filled, and a fill takes a free slot, after the instance's purge).
    uint64_t currency_changes = 1;
    CurrentRecordNote current_note{};
    SlotIndex slot_index;
    // The links and their index by address.
    ConstantsLinks constants_links;
    FlatTable<uint64_t, uint64_t> buffer_bases;
    FlatTable<uint64_t, PendingDraw> pending_draws;
    FlatTable<uint64_t, uint8_t> lookup_hits;
    uint64_t generation = 1;
    AttachmentRegistry registry;
};

// The one mirror, kept for the life of the process like the object table.
// Inline: every record check of every handler reaches it first.
[[gnu::always_inline]] inline CharacterModelMirror& character_model_mirror() {
    // Never destroyed: guest threads keep capturing through the C runtime's
    // exit, after static destructors would have run.
    static CharacterModelMirror* const mirror = new CharacterModelMirror;
    return *mirror;
}
// The one recursive lock over the object table, the mirror, its tables, the
// registry and the angle smoother: the hooks run on guest threads, and each
// handler of an upload takes it once.
using MirrorLock = nx::RecursiveLock;
namespace mirror_lock_detail {
// Built before any code runs and never torn down, so guest threads that
// keep hooking through the C runtime's exit still find it; inline, so each
// handler reaches it without a call.
inline constinit MirrorLock lock;
static_assert(std::is_trivially_destructible_v<MirrorLock>);
} // namespace mirror_lock_detail
[[gnu::always_inline]] inline MirrorLock& mirror_lock() {
    return mirror_lock_detail::lock;
}

using PurgedInstances = GuestAddressList<kPurgedInstances>;

// The two roads of the mirror's read of guest memory, which a switch picks
// between: the guarded copy, and the operating system's read of the
// process's own memory after a look at the pages.
bool read_guest_direct(uint64_t address, void* destination, uint64_t size);
bool read_guest_through_system(uint64_t address, void* destination, uint64_t size);

namespace mirror_read_detail {
// The switch as read: -1 until the first read asks, then 1 for the system's
// read, 0 for the guarded copy.
inline std::atomic<int8_t> system_read_choice{-1};
bool read_system_read_switch();
[[gnu::always_inline]] inline bool system_read_chosen() {
    const int8_t choice = system_read_choice.load(std::memory_order_relaxed);
    if (choice >= 0) [[likely]]
        return choice != 0;
    return read_system_read_switch();
}
} // namespace mirror_read_detail

// The mirror's and the object table's only read of guest memory; false
// instead of a fault on an address no readable page backs. Inlined, so that
// the draw sites' 64-byte compares copy in place on the guarded road.
[[gnu::always_inline]] inline bool read_guest(uint64_t address, void* destination, uint64_t size) {
    if (mirror_read_detail::system_read_chosen())
        return read_guest_through_system(address, destination, size);
    if (!__builtin_constant_p(size)) return read_guest_direct(address, destination, size);
    if (address == 0 || size > UINT64_MAX - address) return false;
    return guarded_instance_read(address, destination, size);
}

MirrorSlot* find_slot(uint64_t instance);
// The first valid pass record, in slot and mesh-entry order, whose matrix
// starts at the address; a mesh entry's block holds its three passes'.
const PassRecord* find_matrix_record(uint64_t address);
bool capture_model(const CaptureKey& key);
bool capture_model(const CaptureKey& key, GuestReadFunction read);
PurgedInstances purge_instance(uint64_t instance);
bool slot_current(const CaptureKey& key);
bool confirm_slot(const CaptureKey& key);
// Whether the record's slot still holds it as captured, past the note's
// answer, which record_current gives inline first. Of an upload's record
// checks, those of the records the draw handlers made are answered by the
// count those keep (CurrencyKept), and those of a slot's record taken by
// the model begin by the note: what reaches here is a first check after a
// slot changed.
bool record_current_unnoted(const PassRecord& record);
// Whether the note answers for a valid record: equal to it in the words a
// check reads, under the same count of slot changes.
[[gnu::always_inline]] inline bool note_answers(const CharacterModelMirror& mirror,
                                                const PassRecord& record) {
    const CurrentRecordNote& note = mirror.current_note;
    static_assert(offsetof(PassRecord, change_stamp) + 8 == sizeof note.head);
    return note.changes == mirror.currency_changes && note.slot_stamp == record.slot_stamp &&
           bytes_equal_64(note.head, &record);
}
[[gnu::always_inline]] inline bool record_current(const PassRecord& record) {
    if (record.valid && note_answers(character_model_mirror(), record)) return true;
    return record_current_unnoted(record);
}
// A record the draw handlers made themselves from one found current keeps
// that answer with it: the count of slot changes it was found under, when
// its slot has no attachment (else 0). While the count is unchanged and the
// record's checked words are the ones it was found with (the handlers write
// those words only when they write its count again), it is still current,
// for the note's reason, and one compare answers instead of the note's.
struct CurrencyKept {
    [[gnu::always_inline]] static bool holds(uint64_t kept) {
        return kept != 0 && kept == character_model_mirror().currency_changes;
    }
    [[gnu::always_inline]] static uint64_t of(const MirrorSlot& slot) {
        return slot.attachment.present ? 0 : character_model_mirror().currency_changes;
    }
};
// record_current(record), with the count to keep when it holds.
bool record_current_kept(const PassRecord& record, uint64_t& kept);
[[gnu::always_inline]] inline bool record_current_keeping(const PassRecord& record,
                                                          uint64_t& kept) {
    if (record.valid && note_answers(character_model_mirror(), record)) {
        kept = character_model_mirror().currency_changes; // only slots without one are noted
        return true;
    }
    return record_current_kept(record, kept);
}
// record_current(record), where `current` was found current under the same
// hold of the lock: the check reads only a record's valid byte, instance,
// owner, stamps and mesh fields, so a record equal to it in all of those has
// its answer without the slot's.
bool record_current_as(const PassRecord& record, const PassRecord& current);
MirrorSlot* find_pass_record(const PassRecord& record);
// Clears the slots, the per-draw tables and the angle smoother; the registry
// and the counters stay.
void reset_mirror();

struct SlotStatus {
    uint64_t identity_stamp;
    uint64_t change_stamp;
    uint64_t constants_links;
    uint64_t one;
    uint64_t captured_pass_records;
    uint64_t confirmed;
    uint64_t first_smoothed_word;
    uint64_t last_word;
    uint64_t smoothed_steps;
    int32_t outcome;
    uint32_t angle_before;
    uint32_t angle_after;
};
// A diagnostic query; takes the lock itself.
bool slot_status(uint64_t instance, SlotStatus& out);

// The mesh-table read a capture makes: every drawn mesh of the model, with
// the shape the row gives, into a zeroed block. The palette check is off for
// the attached model.
// With `seen`, what an earlier full read saw, the checks are skipped when the
// same bytes are read again; `saw` (when given) is filled by a full read that
// succeeds, and left invalid otherwise.
bool read_mesh_tables(GuestReadFunction read, const ModelIdentity& identity,
                      const KnownModelFile& row, MeshBlock& out, size_t& drawn, bool palette_check,
                      const MeshTableMemo* seen = nullptr, MeshTableMemo* saw = nullptr);
// The ordinary capture's end, shared with the capture that carries an
// attachment: keep an unchanged slot, else purge and fill a free one. A valid
// `memo` is kept with the slot.
bool fill_slot(const CaptureKey& key, const KnownModelFile& row, const MeshBlock& meshes,
               uint16_t mesh_count, const AttachmentArea* attachment,
               const MeshTableMemo* memo = nullptr);

} // namespace nx::fast
