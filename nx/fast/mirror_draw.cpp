#include "nx/fast/mirror_draw.h"

#include "nx/core/bytes_equal.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/mirror.h"
#include "nx/fast/model_mirror.h"

#include <emmintrin.h>

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace nx::fast {

namespace {

// A hold for a handler's whole body. Its release is inlined where the
// standard guard's destructor was left a call in the larger handlers.
class Lock {
public:
    [[gnu::always_inline]] explicit Lock(MirrorLock& lock) : lock_(lock) { lock_.lock(); }
    [[gnu::always_inline]] ~Lock() { lock_.unlock(); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    MirrorLock& lock_;
};
using Matrix = uint8_t[64];

constexpr uint64_t kLastUsable = ~uint64_t{0} - 64;

// 64 bytes fit below 2^64.
bool usable(uint64_t address) {
    return address != 0 && address <= kLastUsable;
}

// [a, a + 64) against [b, b + 64), without wrapping at the top.
bool ranges_overlap(uint64_t a, uint64_t b) {
    const unsigned __int128 wide_a = a, wide_b = b;
    return wide_a < wide_b + 64 && wide_b < wide_a + 64;
}

// The 32-bit words move as integers, so every bit pattern (a NaN's too)
// arrives as it left.
void transpose(const uint8_t* in, uint8_t* out) {
    const auto row = [&](int r) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16 * r));
    };
    const __m128i r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const __m128i a = _mm_unpacklo_epi32(r0, r1); // 00 10 01 11
    const __m128i b = _mm_unpacklo_epi32(r2, r3); // 20 30 21 31
    const __m128i c = _mm_unpackhi_epi32(r0, r1); // 02 12 03 13
    const __m128i d = _mm_unpackhi_epi32(r2, r3); // 22 32 23 33
    const auto put = [&](int r, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * r), v);
    };
    put(0, _mm_unpacklo_epi64(a, b));
    put(1, _mm_unpackhi_epi64(a, b));
    put(2, _mm_unpacklo_epi64(c, d));
    put(3, _mm_unpackhi_epi64(c, d));
}

bool matrices_equal(const uint8_t* a, const uint8_t* b) {
    return bytes_equal(a, b, 64);
}

// Records that hold one pass stamp hold one matrix: a stamp is drawn for
// one record (a slot's pass record, or a link and the records made with it)
// and each is given it with the same matrix, records are copied whole, and
// none takes another matrix without a new stamp. Valid records (a cleared
// one holds stamp 0, which no record is given) with one stamp therefore need
// no compare of their matrices.
bool same_matrices(const PassRecord& a, const PassRecord& b) {
    return a.pass_stamp == b.pass_stamp || matrices_equal(a.matrix, b.matrix);
}

bool guest_equals(uint64_t address, const uint8_t* expected) {
    Matrix bytes;
    return read_guest(address, bytes, sizeof bytes) && matrices_equal(bytes, expected);
}

// A record moves between the capture, the links and the pending draws
// several times an upload. The compiler copies the struct with a string move
// whose start-up alone costs more than these few 16-byte moves.
template <size_t N> void copy_fixed(void* to, const void* from) {
    static_assert(N % 8 == 0);
    auto* out = static_cast<uint8_t*>(to);
    const auto* in = static_cast<const uint8_t*>(from);
#pragma GCC unroll 16
    for (size_t at = 0; at + 16 <= N; at += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + at)));
    if constexpr (N % 16 != 0) std::memcpy(out + N - 8, in + N - 8, 8);
}
static_assert(std::is_trivially_copyable_v<PassRecord>);

void purge_with_smoother(uint64_t instance) {
    const PurgedInstances purged = purge_instance(instance);
    for (size_t i = 0; i < purged.count; ++i) drop_smoother_entries(purged.items[i]);
}

MirrorCapture& thread_capture() {
    return front_end_thread_state().mirror_capture;
}

// Clears the thread's capture as every reader of it sees it: each reader
// tests the current record's pointer, or the constants record's valid byte
// and the constants' flag, before anything else, so the constants record is
// not zeroed on every upload.
void clear_capture(MirrorCapture& capture) {
    capture.current = nullptr;
    capture.constants.valid = 0;
    capture.constants_valid = 0;
    capture.constants_kept_current = 0;
    capture.constants_address = 0;
    capture.constants_buffer = 0;
    capture.constants_offset = 0;
}

void restamp(PassRecord& record, uint64_t stamp, const uint8_t* matrix) {
    record.pass_stamp = stamp;
    record.pass_stamp_again = stamp;
    copy_fixed<64>(record.matrix, matrix);
}

// `to` becomes `from`, valid, with a new pass stamp and, unless it is null,
// the matrix given: each byte is stored once, the matrix straight from where
// it is wanted. The draw sites make two or three records an upload, and
// their stores, not their loads, are what each such copy waits on.
void remake(PassRecord& to, const PassRecord& from, uint64_t stamp, const uint8_t* matrix) {
    static_assert(offsetof(PassRecord, pass_stamp) == 64 && offsetof(PassRecord, address) == 72 &&
                  offsetof(PassRecord, slot_stamp) == 168);
    auto* out = reinterpret_cast<uint8_t*>(&to);
    const auto* in = reinterpret_cast<const uint8_t*>(&from);
    copy_fixed<64>(out, in); // instance to change stamp
    to.pass_stamp = stamp;
    copy_fixed<24>(out + 72, in + 72); // address, size, pass and one
    if (matrix) copy_fixed<64>(to.matrix, matrix);
    to.pass_stamp_again = stamp;
    to.slot_stamp = from.slot_stamp;
    to.valid = 1;
}

// The thread's current pass record as the model begin took it, or null once
// its slot no longer holds it. It is kept where the slot holds it, with the
// pass stamp it had: only a rigid capture writes a slot's record, each time
// with a stamp never drawn before, and a cleared record holds none, so a
// record that still holds that stamp is byte for byte the one taken, and
// once it does not, no record anywhere holds that stamp and the checks of
// the record taken (the look for it in its slot) fail as they would for a
// copy of it.
const PassRecord* taken_current(const MirrorCapture& capture) {
    const PassRecord* record = capture.current;
    return record && record->valid && record->pass_stamp == capture.current_stamp ? record
                                                                                  : nullptr;
}

// find_pass_record for the record taken_current answers, which lies where
// its slot holds it. When the note answers for it, the note's slot is the
// one slot of its instance; a record lying among that slot's records is
// then the record itself, valid with its own mesh, pass and stamp, and
// nothing is left to look for.
const MirrorSlot* slot_holding_taken(const PassRecord& taken) {
    const CharacterModelMirror& mirror = character_model_mirror();
    if (note_answers(mirror, taken)) {
        const MirrorSlot* slot = mirror.current_note.slot;
        const auto at = reinterpret_cast<uintptr_t>(&taken);
        const auto first = reinterpret_cast<uintptr_t>(slot->passes.data());
        if (at >= first && at < first + slot->pass_count * sizeof(PassRecord)) return slot;
    }
    return find_pass_record(taken);
}

void forget_buffer_locked(uint64_t buffer) {
    CharacterModelMirror& mirror = character_model_mirror();
    mirror.constants_links.erase_buffer(buffer);
    mirror.buffer_bases.erase(buffer);
    mirror.pending_draws.for_each([&](uint64_t, PendingDraw& draw) {
        if (draw.buffer == buffer) std::memset(&draw, 0, sizeof draw);
    });
}

// MadeFrom: the pass stamp of the slot's pass record R that a record made by
// the handlers was made from, 0 when unknown. Such a record holds R's fields
// but for the stamps and the matrix (every copy and remake writes those
// fields from R or from another record made from R), and R holds its stamp
// only while it is unchanged. A record that names R and already holds the
// matrix it is to take then differs from the one to be made in its stamps
// alone, and a model's uploads remake their records from one R again and
// again: those records take the new stamps in place of a whole remake.
// `record` becomes R's record with `stamp` and `matrix`, byte for byte what
// remake(record, R, stamp, matrix) makes; `made_from` is its note. With
// `kTransposed`, `matrix` is R's matrix transposed, which every link and
// thread record made from R holds: the constants write makes them from the
// bytes it found to be that transpose, and the refresh from the ones it
// found equal to the link's.
template <bool kTransposed = false>
void remake_from(PassRecord& record, uint64_t& made_from, const PassRecord& drawn,
                 uint64_t drawn_from, uint64_t stamp, const uint8_t* matrix) {
    if (made_from == drawn_from && drawn_from != 0 &&
        (kTransposed || matrices_equal(record.matrix, matrix))) {
        record.pass_stamp = record.pass_stamp_again = stamp;
        record.valid = 1;
    } else {
        remake(record, drawn, stamp, matrix);
        made_from = drawn_from;
    }
}

void set_pending(CharacterModelMirror& mirror, uint64_t command_buffer, const PassRecord& record,
                 uint64_t kept_current, uint64_t made_from, uint64_t buffer, uint64_t offset,
                 uint8_t from_pass_record) {
    PendingDraw& draw = mirror.pending_draws[command_buffer];
    // A pending draw whose record was cleared holds no note (0).
    remake_from(draw.record, draw.made_from, record, made_from, record.pass_stamp, record.matrix);
    draw.kept_current = kept_current;
    draw.buffer = buffer;
    draw.offset = offset;
    draw.pending = 1;
    draw.from_pass_record = from_pass_record;
}

// The link and the thread's constants record both become R with the new
// stamp and the constants' bytes. Both copies are made from R rather than one
// from the other: a copy read straight after the stamps were stored waits for
// those stores.
void link_constants(MirrorCapture& capture, ConstantsLink& link, const PassRecord& drawn,
                    uint64_t kept_current, uint64_t stamp, const uint8_t* bytes) {
    constexpr bool kTransposed = true; // `bytes` were found to be R's matrix transposed
    remake_from<kTransposed>(link.record, link.made_from, drawn, drawn.pass_stamp, stamp, bytes);
    remake_from<kTransposed>(capture.constants, capture.constants_made_from, drawn,
                             drawn.pass_stamp, stamp, bytes);
    link.kept_current = capture.constants_kept_current = kept_current;
    capture.constants_valid = 1;
}

void clear_hit(uint64_t command_buffer) {
    if (uint8_t* hit = character_model_mirror().lookup_hits.find(command_buffer)) *hit = 0;
}

} // namespace

void mirror_rigid(uint64_t mesh, uint64_t pass, uint64_t address) {
    if (pass >= 3 || !usable(address)) return;
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    const SlotIndex& index = mirror.slot_index;
    using Place = SlotIndex::Place;
    // A write over a kept matrix that is not that matrix's own pass write
    // means the block was reused: the model is no longer what was captured.
    // Taken in slot and entry order, each kept matrix the write overlaps
    // loses its record when the write is its own, and the first that is not
    // purges its instance and ends the call, so the records after it keep
    // theirs. The matrices overlapping the write start less than 64 bytes
    // either side of it: in its own granule alone when it and every start
    // are multiples of 64, else in two or three. The first other overlap
    // over those granules is found before any record is cleared.
    Place other = SlotIndex::kNoPlace;
    std::array<Place, kMirrorSlots * kMirrorMeshes> own; // one pass of each entry at most
    size_t owns = 0;
    const bool one = index.all_aligned() && (address & 63) == 0;
    const uint64_t last = one ? address >> 6 : (address + 63) >> 6;
    for (uint64_t g = one || address < 63 ? address >> 6 : (address - 63) >> 6; g <= last; ++g)
        // Each granule's places ascend, and none after `other` matters.
        for (Place at = index.first_in(g); at < other; at = index.next(at)) {
            const MirrorSlot& slot = mirror.slots[SlotIndex::slot_of(at)];
            const size_t m = SlotIndex::mesh_of(at), q = SlotIndex::pass_of(at);
            if (slot.valid != 1 || m >= slot.mesh_count) continue;
            const MeshEntry& entry = slot.meshes[m];
            const uint64_t start = entry.transform_block + 64 * q;
            if (start >> 6 != g || !ranges_overlap(start, address)) continue;
            if (q == pass && entry.mesh == mesh && start == address)
                own[owns++] = at;
            else
                other = at;
        }
    for (size_t i = 0; i < owns; ++i)
        if (own[i] < other)
            std::memset(
                &mirror.slots[SlotIndex::slot_of(own[i])].passes[own[i] % kMirrorPassRecords], 0,
                sizeof(PassRecord));
    if (other != SlotIndex::kNoPlace) {
        purge_with_smoother(mirror.slots[SlotIndex::slot_of(other)].key.identity.instance);
        return;
    }
    // The first entry of the mesh, in slot and entry order, takes the write.
    for (SlotIndex::Entry at = index.first_of_mesh(mesh); at != SlotIndex::kNoEntry;
         at = index.next_of_mesh(at)) {
        MirrorSlot& slot = mirror.slots[SlotIndex::entry_slot(at)];
        const size_t m = SlotIndex::entry_mesh(at);
        if (slot.valid != 1 || m >= slot.mesh_count || slot.meshes[m].mesh != mesh) continue;
        const MeshEntry entry = slot.meshes[m];
        const uint64_t instance = slot.key.identity.instance;
        uint64_t resource = 0, parent = 0, block = 0;
        uint32_t flags = 1;
        Matrix bytes;
        const bool ok = address == entry.transform_block + 64 * pass &&
                        read_guest(mesh + 448, &resource, 8) && resource == entry.resource &&
                        read_guest(mesh + 8, &parent, 8) && parent == entry.parent &&
                        read_guest(mesh + 440, &block, 8) && block == entry.transform_block &&
                        read_guest(mesh + 32, &flags, 4) && (flags & 1) == 0;
        const uint64_t stamp = ok ? take_generation(mirror.generation) : 0;
        if (stamp == 0 || !read_guest(address, bytes, sizeof bytes)) {
            purge_with_smoother(instance);
            return;
        }
        PassRecord& record = slot.passes[m * 3 + pass];
        record = PassRecord{};
        record.instance = instance;
        record.instance_inner = instance + 16;
        record.owner = slot.key.identity.owner;
        record.resource = resource;
        record.mesh = mesh;
        record.parent = parent;
        record.identity_stamp = slot.key.identity_stamp;
        record.change_stamp = slot.key.change_stamp;
        record.address = address;
        record.size = 64;
        record.pass = static_cast<int32_t>(pass);
        record.one = 1;
        restamp(record, stamp, bytes);
        record.slot_stamp = slot.slot_stamp;
        record.valid = 1;
        return;
    }
}

// The thread's capture is found (and here cleared) before the lock is
// taken: no other thread reads it, and the hold is what they wait on.
void mirror_model_begin(uint64_t address) {
    MirrorCapture& capture = thread_capture();
    clear_capture(capture);
    Lock lock(mirror_lock());
    if (!usable(address)) return;
    const PassRecord* record = find_matrix_record(address);
    if (record && guest_equals(address, record->matrix)) {
        capture.current = record;
        capture.current_stamp = record->pass_stamp;
    }
}

void mirror_constants(uint64_t destination, uint64_t buffer, uint64_t offset, uint64_t flag) {
    MirrorCapture& capture = thread_capture();
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    // The current pass record R is consumed here. Whether the write links its
    // constants is decided from R first, before the capture is cleared:
    // nothing below depends on the links.
    const PassRecord* const drawn = taken_current(capture);
    Matrix bytes;
    uint64_t stamp = 0, kept = 0;
    if (usable(destination) && flag == 1 && offset <= kLastUsable && buffer != 0 && drawn)
        if (const MirrorSlot* slot = slot_holding_taken(*drawn)) {
            kept = CurrencyKept::of(*slot);
            Matrix expected;
            transpose(drawn->matrix, expected);
            if (read_guest(destination, bytes, sizeof bytes) && matrices_equal(bytes, expected))
                stamp = take_generation(mirror.generation);
        }
    // R stays where its slot holds it, for the link below, which a stamp
    // says was found there.
    capture.current = nullptr;
    capture.constants.valid = 0;
    capture.constants_valid = 0;
    capture.constants_kept_current = 0;
    capture.constants_address = destination;
    capture.constants_buffer = buffer;
    capture.constants_offset = offset;
    // No two links overlap, by address or by offset in a buffer: every write
    // first drops what it overlaps. A link already at this key and address
    // (a model's matrix uploaded again into the same place) is then the only
    // one the write overlaps, and it takes the new value where it lies.
    ConstantsLinks& links = mirror.constants_links;
    if (stamp != 0)
        if (ConstantsLink* held = links.find(buffer, offset); held && held->address == destination)
            return link_constants(capture, *held, *drawn, kept, stamp, bytes);
    const auto replaced = [&](const ConstantsLink& link) {
        return stamp != 0 && link.address == destination && link.buffer == buffer &&
               link.offset == offset;
    };
    if (usable(destination)) links.erase_overlapping_address(destination, replaced);
    if (offset > kLastUsable || buffer == 0) return;
    links.erase_overlapping_offset(buffer, offset, replaced);
    if (stamp == 0) return;
    link_constants(capture, links.put(buffer, offset, destination), *drawn, kept, stamp, bytes);
}

bool mirror_draw_query(uint64_t command_buffer) {
    if (command_buffer == 0) return false;
    MirrorCapture& capture = thread_capture();
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    uint64_t kept = capture.constants_kept_current;
    if (capture.constants_valid &&
        (CurrencyKept::holds(kept) || record_current_keeping(capture.constants, kept))) {
        set_pending(mirror, command_buffer, capture.constants, kept, capture.constants_made_from,
                    capture.constants_buffer, capture.constants_offset, 0);
        return true;
    }
    const PassRecord* const drawn = taken_current(capture);
    capture.current = nullptr;
    if (drawn)
        if (const MirrorSlot* slot = slot_holding_taken(*drawn)) {
            set_pending(mirror, command_buffer, *drawn, CurrencyKept::of(*slot), drawn->pass_stamp,
                        0, 0, 1);
            return true;
        }
    mirror.pending_draws.erase(command_buffer);
    const uint8_t* hit = mirror.lookup_hits.find(command_buffer);
    return hit && *hit;
}

void mirror_draw(uint64_t command_buffer, uint64_t buffer, uint64_t base, uint64_t offset) {
    if (command_buffer == 0 || buffer == 0) return;
    MirrorCapture& capture = thread_capture();
    Lock lock(mirror_lock());
    if (base == 0) {
        forget_buffer_locked(buffer);
        return;
    }
    CharacterModelMirror& mirror = character_model_mirror();
    PendingDraw* const pending = mirror.pending_draws.find(command_buffer);
    const bool waiting = pending && pending->pending == 1;
    if (!waiting && !mirror.constants_links.holds_buffer(buffer)) return;
    if (const uint64_t* known = mirror.buffer_bases.find(buffer); !known) {
        mirror.buffer_bases[buffer] = base;
    } else if (*known != base) {
        // The buffer moved: every offset kept for it now names other bytes.
        forget_buffer_locked(buffer);
        return;
    }
    if (!waiting) return;

    PendingDraw& draw = *pending;
    ConstantsLink* const link = mirror.constants_links.find(buffer, offset);
    // Both records name one instance and slot stamp, so one slot: the link's
    // kept count holds for every record made below.
    uint64_t kept = link ? link->kept_current : 0;
    if (!link || !(CurrencyKept::holds(kept) || record_current_keeping(link->record, kept)) ||
        !(CurrencyKept::holds(draw.kept_current) || record_current_as(draw.record, link->record)) ||
        link->record.instance != draw.record.instance ||
        link->record.slot_stamp != draw.record.slot_stamp) {
        mirror.pending_draws.erase_entry(pending);
        return;
    }
    Matrix transposed;
    const uint8_t* expected = draw.record.matrix;
    if (draw.from_pass_record) {
        if (!find_pass_record(draw.record)) {
            mirror.pending_draws.erase_entry(pending);
            return;
        }
        transpose(draw.record.matrix, transposed);
        expected = transposed;
    }
    const bool linked_as_expected = draw.from_pass_record
                                        ? matrices_equal(expected, link->record.matrix)
                                        : same_matrices(draw.record, link->record);
    if (!linked_as_expected || !guest_equals(link->address, expected)) {
        mirror.pending_draws.erase_entry(pending);
        return;
    }
    const uint64_t stamp = take_generation(mirror.generation);
    if (stamp == 0) return;
    // All three become G with the new stamp and E. A valid record that
    // holds G's stamp already is G in every field (one record is given each
    // stamp, and every copy of it is made whole), so only its stamps change:
    // after a constants write, L and the thread's record both are. Any other
    // is made from G before G is restamped: a copy read straight after the
    // stamps were stored waits for those stores, twice over. L's matrix is E
    // already, and so is G's unless it came from a pass record.
    const uint64_t drawn_stamp = draw.record.pass_stamp;
    const auto make = [&](PassRecord& made, uint64_t& made_from, const uint8_t* matrix) {
        if (!draw.from_pass_record && made.valid && made.pass_stamp == drawn_stamp)
            made.pass_stamp = made.pass_stamp_again = stamp;
        else
            remake(made, draw.record, stamp, matrix);
        made_from = draw.made_from;
    };
    make(link->record, link->made_from, nullptr);
    make(capture.constants, capture.constants_made_from, expected);
    if (draw.from_pass_record)
        restamp(draw.record, stamp, expected);
    else
        draw.record.pass_stamp = draw.record.pass_stamp_again = stamp;
    link->kept_current = draw.kept_current = capture.constants_kept_current = kept;
    draw.buffer = buffer;
    draw.offset = offset;
    draw.pending = 1;
    draw.from_pass_record = 0;
    capture.constants_address = link->address;
    capture.constants_buffer = buffer;
    capture.constants_offset = offset;
    capture.constants_valid = 1;
}

int mirror_lookup_transform(uint64_t command_buffer, uint64_t address, uint64_t size,
                            uint8_t* out) {
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    // One bind answers one pending draw, whatever the answer. The draw is
    // read where it lies and marked answered, which every reader of the
    // table takes as no draw at all; its entry stays for the command buffer's
    // next draw instead of leaving the table and coming back on every upload.
    PendingDraw* const found =
        command_buffer != 0 ? mirror.pending_draws.find(command_buffer) : nullptr;
    const PendingDraw* taken = nullptr;
    if (found && found->pending == 1) {
        found->pending = 0;
        taken = found;
    }
    // The output is all zeros unless the upload is owned; only a success
    // writes it whole.
    const auto fail = [&] {
        if (out) std::memset(out, 0, kTransformRecordSize);
        if (command_buffer != 0) clear_hit(command_buffer);
        return 0;
    };
    if (command_buffer == 0) return fail();
    if (size != 64 || !usable(address) || !taken) return fail();
    const PendingDraw& draw = *taken;
    if (!CurrencyKept::holds(draw.kept_current) && !record_current(draw.record)) return fail();
    const uint64_t* const base = mirror.buffer_bases.find(draw.buffer);
    if (!base || *base > address || address - *base != draw.offset) return fail();
    const ConstantsLink* const link = mirror.constants_links.find(draw.buffer, draw.offset);
    if (!link) return fail();
    const PassRecord& held = link->record;
    if (!(CurrencyKept::holds(link->kept_current) || record_current_as(held, draw.record)) ||
        held.instance != draw.record.instance || held.mesh != draw.record.mesh ||
        held.pass != draw.record.pass || !same_matrices(held, draw.record) ||
        !guest_equals(link->address, held.matrix) || !out)
        return fail();
    static_assert(sizeof(TransformOwnerRecord) == kTransformRecordSize);
    static_assert(offsetof(TransformOwnerRecord, address) == offsetof(PassRecord, address) &&
                  offsetof(TransformOwnerRecord, size) == offsetof(PassRecord, size) &&
                  offsetof(TransformOwnerRecord, matrix) == offsetof(PassRecord, matrix));
    const uint64_t size_64 = 64;
    copy_fixed<kTransformRecordSize>(out, &held);
    std::memcpy(out + offsetof(TransformOwnerRecord, address), &address, 8);
    std::memcpy(out + offsetof(TransformOwnerRecord, size), &size_64, 8);
    mirror.lookup_hits[command_buffer] = 1;
    return 1;
}

void mirror_forget_buffer(uint64_t buffer) {
    Lock lock(mirror_lock());
    forget_buffer_locked(buffer);
}

void mirror_forget_command_buffer(uint64_t command_buffer) {
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    mirror.pending_draws.erase(command_buffer);
    mirror.lookup_hits.erase(command_buffer);
}

} // namespace nx::fast
