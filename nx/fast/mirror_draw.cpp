#include "nx/fast/mirror_draw.h"

#include "nx/core/bytes_equal.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/mirror.h"
#include "nx/fast/model_mirror.h"

#include <emmintrin.h>

#include <cstddef>
#include <cstring>
#include <iterator>
#include <mutex>
#include <type_traits>

namespace nx::fast {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;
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
void copy_record(PassRecord& to, const PassRecord& from) {
    copy_fixed<sizeof(PassRecord)>(&to, &from);
}

void purge_with_smoother(uint64_t instance) {
    const PurgedInstances purged = purge_instance(instance);
    for (size_t i = 0; i < purged.count; ++i) drop_smoother_entries(purged.items[i]);
}

MirrorCapture& thread_capture() {
    return front_end_thread_state().mirror_capture;
}

// Clears the thread's capture as every reader of it sees it: each reader
// tests a record's valid byte (and the constants' flag) before anything
// else, so the 400 bytes are not zeroed on every upload.
void clear_capture(MirrorCapture& capture) {
    capture.current.valid = 0;
    capture.constants.valid = 0;
    capture.constants_valid = 0;
    capture.constants_address = 0;
    capture.constants_buffer = 0;
    capture.constants_offset = 0;
}

void restamp(PassRecord& record, uint64_t stamp, const uint8_t* matrix) {
    record.pass_stamp = stamp;
    record.pass_stamp_again = stamp;
    copy_fixed<64>(record.matrix, matrix);
}

// Every upload of a mirrored model removes its link and pending draw and
// makes them again under the same keys: the map nodes go back and forth
// through these few spares instead of the heap. Kept for the life of the
// process, like the mirror, and used under its lock.
template <typename Map> class NodeSpares {
public:
    void keep(typename Map::node_type node) {
        if (count_ < kKept) nodes_[count_++] = std::move(node);
    }
    void erase(Map& map, typename Map::iterator at) { keep(map.extract(at)); }
    typename Map::iterator erase_next(Map& map, typename Map::iterator at) {
        const auto next = std::next(at);
        keep(map.extract(at));
        return next;
    }
    void erase(Map& map, const typename Map::key_type& key) {
        if (const auto at = map.find(key); at != map.end()) erase(map, at);
    }
    // The key's value, made when absent and then holding whatever a spare
    // node held: the caller sets every field.
    typename Map::mapped_type& value_at(Map& map, const typename Map::key_type& key) {
        if (const auto at = map.find(key); at != map.end()) return at->second;
        if (count_ == 0) return map.try_emplace(key).first->second;
        typename Map::node_type node = std::move(nodes_[--count_]);
        node.key() = key;
        return map.insert(std::move(node)).position->second;
    }
    // Sets the key's value, as map[key] = value would.
    typename Map::mapped_type& put(Map& map, const typename Map::key_type& key,
                                   const typename Map::mapped_type& value) {
        if (const auto at = map.find(key); at != map.end()) return at->second = value;
        if (count_ == 0) return map.emplace(key, value).first->second;
        typename Map::node_type node = std::move(nodes_[--count_]);
        node.key() = key;
        node.mapped() = value;
        return map.insert(std::move(node)).position->second;
    }

private:
    static constexpr size_t kKept = 4;
    typename Map::node_type nodes_[kKept];
    size_t count_ = 0;
};

using LinkMap = decltype(CharacterModelMirror::constants_links);
using AddressMap = decltype(CharacterModelMirror::constants_by_address);
using PendingMap = decltype(CharacterModelMirror::pending_draws);
struct Spares {
    NodeSpares<LinkMap> links;
    NodeSpares<AddressMap> addresses;
    NodeSpares<PendingMap> pending;
};
Spares& spares() {
    static Spares* kept = new Spares;
    return *kept;
}

void erase_link(CharacterModelMirror& mirror, LinkMap::iterator& link) {
    spares().addresses.erase(mirror.constants_by_address, link->second.address);
    link = spares().links.erase_next(mirror.constants_links, link);
}

void forget_buffer_locked(uint64_t buffer) {
    CharacterModelMirror& mirror = character_model_mirror();
    for (auto link = mirror.constants_links.lower_bound({buffer, 0});
         link != mirror.constants_links.end() && link->first.first == buffer;)
        erase_link(mirror, link);
    mirror.buffer_bases.erase(buffer);
    for (auto& [command_buffer, draw] : mirror.pending_draws)
        if (draw.buffer == buffer) std::memset(&draw, 0, sizeof draw);
}

void set_pending(CharacterModelMirror& mirror, uint64_t command_buffer, const PassRecord& record,
                 uint64_t buffer, uint64_t offset, uint8_t from_pass_record) {
    PendingDraw& draw = spares().pending.value_at(mirror.pending_draws, command_buffer);
    copy_record(draw.record, record);
    draw.buffer = buffer;
    draw.offset = offset;
    draw.pending = 1;
    draw.from_pass_record = from_pass_record;
}

void clear_hit(uint64_t command_buffer) {
    auto& hits = character_model_mirror().lookup_hits;
    if (auto hit = hits.find(command_buffer); hit != hits.end()) hit->second = 0;
}

} // namespace

void mirror_rigid(uint64_t mesh, uint64_t pass, uint64_t address) {
    if (pass >= 3 || !usable(address)) return;
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    // A write over a kept matrix that is not that matrix's own pass write
    // means the block was reused: the model is no longer what was captured.
    for (MirrorSlot& slot : mirror.slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m) {
            const MeshEntry& entry = slot.meshes[m];
            for (uint64_t q = 0; q < 3; ++q) {
                const uint64_t start = entry.transform_block + 64 * q;
                if (!ranges_overlap(start, address)) continue;
                if (q == pass && entry.mesh == mesh && start == address) {
                    std::memset(&slot.passes[m * 3 + q], 0, sizeof(PassRecord));
                    continue;
                }
                purge_with_smoother(slot.key.identity.instance);
                return;
            }
        }
    }
    for (MirrorSlot& slot : mirror.slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m) {
            const MeshEntry entry = slot.meshes[m];
            if (entry.mesh != mesh) continue;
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
}

void mirror_model_begin(uint64_t address) {
    Lock lock(mirror_lock());
    MirrorCapture& capture = thread_capture();
    clear_capture(capture);
    if (!usable(address)) return;
    // A pass record's address is its mesh's block plus 64 per pass, so the
    // slot's few mesh entries say where to look, not its 87 records.
    for (const MirrorSlot& slot : character_model_mirror().slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m) {
            const uint64_t block = slot.meshes[m].transform_block;
            if (address < block || address - block >= 192 || (address - block) % 64 != 0) continue;
            const PassRecord& record = slot.passes[m * 3 + (address - block) / 64];
            if (!record.valid || record.address != address) continue;
            if (guest_equals(address, record.matrix)) copy_record(capture.current, record);
            return;
        }
    }
}

void mirror_constants(uint64_t destination, uint64_t buffer, uint64_t offset, uint64_t flag) {
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    MirrorCapture& capture = thread_capture();
    // The current pass record R is consumed here. Whether the write links its
    // constants is decided from R first, before the capture is cleared:
    // nothing below depends on the maps. The link the write replaces under
    // the same key and address (every upload of a model's matrix makes one)
    // then keeps its nodes and takes the new value, instead of going and
    // coming back.
    const PassRecord& drawn = capture.current;
    Matrix bytes;
    uint64_t stamp = 0;
    if (usable(destination) && flag == 1 && offset <= kLastUsable && buffer != 0 &&
        find_pass_record(drawn)) {
        Matrix expected;
        transpose(drawn.matrix, expected);
        if (read_guest(destination, bytes, sizeof bytes) && matrices_equal(bytes, expected))
            stamp = take_generation(mirror.generation);
    }
    // Clearing R touches only its valid byte, so the rest of it still holds
    // R for the link below, which a stamp says was valid.
    capture.current.valid = 0;
    capture.constants.valid = 0;
    capture.constants_valid = 0;
    capture.constants_address = destination;
    capture.constants_buffer = buffer;
    capture.constants_offset = offset;
    const std::pair<uint64_t, uint64_t> key{buffer, offset};
    const auto replaced = [&](uint64_t address, const std::pair<uint64_t, uint64_t>& at) {
        return stamp != 0 && address == destination && at == key;
    };

    if (usable(destination)) {
        auto at = mirror.constants_by_address.lower_bound(destination);
        if (at != mirror.constants_by_address.begin() &&
            ranges_overlap(std::prev(at)->first, destination))
            --at;
        while (at != mirror.constants_by_address.end() && ranges_overlap(at->first, destination)) {
            if (replaced(at->first, at->second)) {
                ++at;
                continue;
            }
            spares().links.erase(mirror.constants_links, at->second);
            at = spares().addresses.erase_next(mirror.constants_by_address, at);
        }
    }
    if (offset > kLastUsable || buffer == 0) return;
    for (auto link = mirror.constants_links.lower_bound({buffer, 0});
         link != mirror.constants_links.end() && link->first.first == buffer;) {
        if (ranges_overlap(link->first.second, offset) &&
            !replaced(link->second.address, link->first))
            erase_link(mirror, link);
        else
            ++link;
    }
    if (stamp == 0) return;
    ConstantsLink& link = spares().links.value_at(mirror.constants_links, key);
    // Both copies are made from R rather than one from the other: a copy
    // read straight after the stamps were stored waits for those stores.
    for (PassRecord* made : {&link.record, &capture.constants}) {
        copy_record(*made, drawn);
        made->valid = 1;
        restamp(*made, stamp, bytes);
    }
    link.address = destination;
    link.buffer = buffer;
    link.offset = offset;
    spares().addresses.put(mirror.constants_by_address, destination, key);
    capture.constants_valid = 1;
}

bool mirror_draw_query(uint64_t command_buffer) {
    if (command_buffer == 0) return false;
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    MirrorCapture& capture = thread_capture();
    if (capture.constants_valid && record_current(capture.constants)) {
        set_pending(mirror, command_buffer, capture.constants, capture.constants_buffer,
                    capture.constants_offset, 0);
        return true;
    }
    PassRecord drawn;
    copy_record(drawn, capture.current);
    capture.current.valid = 0;
    if (find_pass_record(drawn)) {
        set_pending(mirror, command_buffer, drawn, 0, 0, 1);
        return true;
    }
    spares().pending.erase(mirror.pending_draws, command_buffer);
    const auto hit = mirror.lookup_hits.find(command_buffer);
    return hit != mirror.lookup_hits.end() && hit->second;
}

void mirror_draw(uint64_t command_buffer, uint64_t buffer, uint64_t base, uint64_t offset) {
    if (command_buffer == 0 || buffer == 0) return;
    Lock lock(mirror_lock());
    if (base == 0) {
        forget_buffer_locked(buffer);
        return;
    }
    CharacterModelMirror& mirror = character_model_mirror();
    const auto first_link = mirror.constants_links.lower_bound({buffer, 0});
    const bool linked =
        first_link != mirror.constants_links.end() && first_link->first.first == buffer;
    const auto pending = mirror.pending_draws.find(command_buffer);
    const bool waiting = pending != mirror.pending_draws.end() && pending->second.pending == 1;
    if (!linked && !waiting) return;
    if (const auto known = mirror.buffer_bases.find(buffer); known == mirror.buffer_bases.end()) {
        mirror.buffer_bases.emplace(buffer, base);
    } else if (known->second != base) {
        // The buffer moved: every offset kept for it now names other bytes.
        forget_buffer_locked(buffer);
        return;
    }
    if (!waiting) return;

    PendingDraw& draw = pending->second;
    const auto link = mirror.constants_links.find({buffer, offset});
    if (link == mirror.constants_links.end() || !record_current(link->second.record) ||
        !record_current(draw.record) || link->second.record.instance != draw.record.instance ||
        link->second.record.slot_stamp != draw.record.slot_stamp) {
        spares().pending.erase(mirror.pending_draws, pending);
        return;
    }
    Matrix expected;
    if (draw.from_pass_record) {
        if (!find_pass_record(draw.record)) {
            spares().pending.erase(mirror.pending_draws, pending);
            return;
        }
        transpose(draw.record.matrix, expected);
    } else {
        copy_fixed<64>(expected, draw.record.matrix);
    }
    if (!matrices_equal(expected, link->second.record.matrix) ||
        !guest_equals(link->second.address, expected)) {
        spares().pending.erase(mirror.pending_draws, pending);
        return;
    }
    const uint64_t stamp = take_generation(mirror.generation);
    if (stamp == 0) return;
    restamp(draw.record, stamp, expected);
    draw.buffer = buffer;
    draw.offset = offset;
    draw.pending = 1;
    draw.from_pass_record = 0;
    copy_record(link->second.record, draw.record);
    MirrorCapture& capture = thread_capture();
    copy_record(capture.constants, draw.record);
    capture.constants_address = link->second.address;
    capture.constants_buffer = buffer;
    capture.constants_offset = offset;
    capture.constants_valid = 1;
}

int mirror_lookup_transform(uint64_t command_buffer, uint64_t address, uint64_t size,
                            uint8_t* out) {
    Lock lock(mirror_lock());
    CharacterModelMirror& mirror = character_model_mirror();
    // One bind answers one pending draw, whatever the answer. The draw is
    // read where it lies and marked answered, which every reader of the map
    // takes as no draw at all; its node stays for the command buffer's next
    // draw instead of leaving the map and coming back on every upload.
    const auto found = command_buffer != 0 ? mirror.pending_draws.find(command_buffer)
                                           : mirror.pending_draws.end();
    const PendingDraw* taken = nullptr;
    if (found != mirror.pending_draws.end() && found->second.pending == 1) {
        found->second.pending = 0;
        taken = &found->second;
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
    if (!record_current(draw.record)) return fail();
    const auto base = mirror.buffer_bases.find(draw.buffer);
    if (base == mirror.buffer_bases.end() || base->second > address ||
        address - base->second != draw.offset)
        return fail();
    const auto link = mirror.constants_links.find({draw.buffer, draw.offset});
    if (link == mirror.constants_links.end()) return fail();
    const PassRecord& held = link->second.record;
    if (!record_current(held) || held.instance != draw.record.instance ||
        held.mesh != draw.record.mesh || held.pass != draw.record.pass ||
        !matrices_equal(held.matrix, draw.record.matrix) ||
        !guest_equals(link->second.address, held.matrix) || !out)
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
