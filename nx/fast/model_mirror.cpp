#include "nx/fast/model_mirror.h"

#include "nx/core/bytes_equal.h"
#include "nx/core/env_switch.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/guarded_reads.h"
#include "nx/fast/model_attachment.h"

#include <emmintrin.h>
#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace nx::fast {

namespace {

// The system read copies from reserved, released and no-access pages alike
// under Wine, so each page of the range is looked at first.
bool pages_readable(uint64_t start, uint64_t end) {
    constexpr DWORD kUnreadable = PAGE_NOACCESS | PAGE_GUARD;
    uint64_t at = start;
    while (at < end) {
        MEMORY_BASIC_INFORMATION region{};
        if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &region,
                         sizeof region) == 0)
            return false;
        if (region.State != MEM_COMMIT || (region.Protect & kUnreadable) ||
            region.Protect == PAGE_EXECUTE || region.Protect == 0)
            return false;
        const auto base = reinterpret_cast<uintptr_t>(region.BaseAddress);
        if (region.RegionSize > UINT64_MAX - base) return false;
        const uint64_t region_end = base + region.RegionSize;
        if (region_end <= at) return false;
        at = region_end;
    }
    return true;
}

uint64_t draw() {
    return take_generation(character_model_mirror().generation);
}

bool read_word(GuestReadFunction read, uint64_t address, uint64_t& out) {
    out = 0;
    return address != 0 && read(address, &out, sizeof out);
}

bool read_u32(GuestReadFunction read, uint64_t address, uint32_t& out) {
    out = 0;
    return address != 0 && read(address, &out, sizeof out);
}

template <typename T> T field(const uint8_t* object, size_t offset) {
    T value;
    std::memcpy(&value, object + offset, sizeof value);
    return value;
}

bool blocks_overlap(uint64_t a, uint64_t b) {
    constexpr uint64_t kBlock = 192;
    return a < b + kBlock && b < a + kBlock;
}

// A node's place in the table, through the sorted copy. Only the first
// `count` entries are ever written or read, so the rest stays unset: most
// captures find their bytes unchanged and never build the index.
struct NodeIndex {
    struct Entry {
        uint64_t first;
        uint16_t second;
        bool operator<(const Entry& other) const {
            return first != other.first ? first < other.first : second < other.second;
        }
    };
    Entry sorted[kMirrorMostNodes];
    size_t count = 0;
    int find(uint64_t node) const {
        const Entry* end = sorted + count;
        const Entry* at = std::lower_bound(sorted, end, Entry{node, 0});
        return at != end && at->first == node ? at->second : -1;
    }
};

} // namespace

bool read_guest_direct(uint64_t address, void* destination, uint64_t size) {
    if (address == 0 || size > UINT64_MAX - address) return false;
    // A capture's mesh-table walk makes a few hundred reads of words and
    // short fields: each of those lengths is copied in place, the rest by
    // the general copy.
    switch (size) {
    case 4:
        return guarded_instance_read(address, destination, 4);
    case 8:
        return guarded_instance_read(address, destination, 8);
    case 16:
        return guarded_instance_read(address, destination, 16);
    case 28:
        return guarded_instance_read(address, destination, 28);
    case 64:
        return guarded_instance_read(address, destination, 64);
    default:
        return guarded_instance_read(address, destination, size);
    }
}

bool read_guest_through_system(uint64_t address, void* destination, uint64_t size) {
    if (address == 0 || size > UINT64_MAX - address) return false;
    if (size == 0) return true;
    if (!pages_readable(address, address + size)) return false;
    SIZE_T done = 0;
    return ReadProcessMemory(GetCurrentProcess(),
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                             destination, size, &done) &&
           done == size;
}

bool mirror_read_detail::read_system_read_switch() {
    // switch VORELIN_C03_SYSCALL_READ [off]: 1...: the character-model mirror
    // reads guest memory through the system's read of the process's own memory instead of the
    // guarded copy.
    static const bool on = env::on_when_leading_one("VORELIN_C03_SYSCALL_READ");
    system_read_choice.store(on ? 1 : 0, std::memory_order_relaxed);
    return on;
}

MirrorSlot* find_slot(uint64_t instance) {
    if (instance == 0) return nullptr;
    CharacterModelMirror& mirror = character_model_mirror();
    SlotIndex& index = mirror.slot_index;
    if (MirrorSlot* known = index.known_slot(instance)) return known;
    for (uint32_t slots = index.slots_of(instance); slots != 0; slots &= slots - 1) {
        MirrorSlot& slot = mirror.slots[std::countr_zero(slots)];
        if (slot.valid == 1 && slot.key.identity.instance == instance) {
            index.keep_known(instance, &slot);
            return &slot;
        }
    }
    return nullptr;
}

const PassRecord* find_matrix_record(uint64_t address) {
    // A pass record's address is its mesh's block plus 64 per pass, so the
    // mesh entries say where to look, not the 87 records; the index names
    // the places whose matrix starts in the address's granule, in slot and
    // entry order; those starting elsewhere in it are passed over.
    const CharacterModelMirror& mirror = character_model_mirror();
    const SlotIndex& index = mirror.slot_index;
    for (SlotIndex::Place at = index.first_in(address >> 6); at != SlotIndex::kNoPlace;
         at = index.next(at)) {
        const MirrorSlot& slot = mirror.slots[SlotIndex::slot_of(at)];
        const size_t m = SlotIndex::mesh_of(at), pass = SlotIndex::pass_of(at);
        const uint64_t block = slot.meshes[m].transform_block;
        if (slot.valid != 1 || m >= slot.mesh_count || address < block ||
            address - block != 64 * pass)
            continue;
        const PassRecord& record = slot.passes[m * 3 + pass];
        if (record.valid && record.address == address) return &record;
    }
    return nullptr;
}

PurgedInstances purge_instance(uint64_t instance) {
    PurgedInstances purged;
    if (instance == 0) return purged;
    CharacterModelMirror& mirror = character_model_mirror();
    for (uint32_t slots = mirror.slot_index.slots_of(instance); slots != 0; slots &= slots - 1) {
        const size_t at = static_cast<size_t>(std::countr_zero(slots));
        MirrorSlot& slot = mirror.slots[at];
        if (slot.valid == 1 && slot.key.identity.instance == instance) {
            ++mirror.currency_changes;
            mirror.slot_index.drop(at, instance, slot.meshes.data(), slot.mesh_count);
            std::memset(&slot, 0, sizeof slot);
            if (!purged.contains(instance)) purged.push(instance);
        }
    }
    mirror.constants_links.erase_instance(instance);
    mirror.pending_draws.for_each([&](uint64_t, PendingDraw& draw) {
        if (draw.record.instance == instance) std::memset(&draw, 0, sizeof draw);
    });
    return purged;
}

namespace {

// The node table as a sorted copy, for the walk to the root and the meshes'
// parents: false when a node is 0 or repeats.
bool index_nodes(const uint64_t* nodes, uint16_t count, NodeIndex& index) {
    index.count = 0;
    for (uint16_t i = 0; i < count; ++i) {
        if (nodes[i] == 0) return false;
        index.sorted[index.count++] = {nodes[i], i};
    }
    std::sort(index.sorted, index.sorted + index.count);
    for (size_t i = 1; i < index.count; ++i)
        if (index.sorted[i].first == index.sorted[i - 1].first) return false;
    return true;
}

// Every node must hang from the root: a chain of distinct parents is shorter
// than the table, so a longer one is a loop. Nodes already seen to reach the
// root end a walk early.
bool nodes_reach_root(const NodeIndex& index, const uint64_t* parents, uint16_t count) {
    bool reaches_root[kMirrorMostNodes] = {true};
    for (uint16_t i = 1; i < count; ++i) {
        int at = i;
        for (size_t steps = 0; !reaches_root[at]; ++steps) {
            if (steps >= count) return false;
            at = index.find(parents[at]);
            if (at < 0) return false;
        }
        for (int mark = i; !reaches_root[mark]; mark = index.find(parents[mark]))
            reaches_root[mark] = true;
    }
    return true;
}

// The parts of a mesh object the read looks at: its parent at 8 and flags at
// 32, its transform block at 440 and resource at 448. Two reads reach the
// same pages as the four fields do.
constexpr uint64_t kMeshFrontAt = 8, kMeshFrontBytes = 28;
constexpr uint64_t kMeshBackAt = 440, kMeshBackBytes = 16;

// A range shorter than a page lies in the pages of its first and last
// bytes, so loads at its two ends fault exactly when a copy of all of it
// would, and a guard page is met in the same order. The guarded road loads
// only the fields it keeps, and only the ends of a transform block.
bool load_mesh_fields(const pace::GuardedLoads& loads, uint64_t mesh, MeshTableMemo::Mesh& f) {
    const uint64_t front = mesh + kMeshFrontAt, back = mesh + kMeshBackAt;
    if (front == 0 || front > UINT64_MAX - kMeshFrontBytes || back == 0 ||
        back > UINT64_MAX - kMeshBackBytes)
        return false; // refused as the two reads refuse them
    // The block and the resource are loaded as two words: taking them out of
    // one vector load went through memory and waited on the store each mesh.
    uint64_t parent = 0, flags_word = 0, block = 0, resource = 0;
    if (!loads.load_8(front, &parent) || !loads.load_8(front + kMeshFrontBytes - 8, &flags_word) ||
        !loads.load_8(back, &block) || !loads.load_8(back + 8, &resource))
        return false;
    f.parent = parent;
    f.hidden = static_cast<uint32_t>(flags_word >> 32) & 1; // the word at 32 ends the front read
    f.block = block;
    f.resource = resource;
    return true;
}

bool block_readable(const pace::GuardedLoads& loads, uint64_t block) {
    uint64_t first = 0, last = 0;
    return loads.load_8(block, &first) && loads.load_8(block + 192 - 8, &last);
}

enum class HeldWords : uint8_t { refused, same, differ };

// The guest's words at `at` against the ones a capture kept, loaded and
// compared in one pass instead of copied out first. Every byte a copy would
// read is loaded before the answer is same, so a fault is met exactly where
// the copy meets it; a difference stops early, and the caller then reads
// everything afresh.
HeldWords compare_held_words(const pace::GuardedLoads& loads, uint64_t at, const uint64_t* held,
                             size_t count) {
    if (count == 0) return HeldWords::same;
    if (at == 0 || count * 8 > UINT64_MAX - at) return HeldWords::refused;
    // The differences gather in registers and are looked at once every
    // eight words; four loads a step keep the loop's own instructions few
    // next to the loads' markers.
    const auto kept = [held](size_t word) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(held + word));
    };
    const auto zero = [](__m128i d) {
        return _mm_movemask_epi8(_mm_cmpeq_epi8(d, _mm_setzero_si128())) == 0xFFFF;
    };
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i w0, w1, w2, w3;
        if (!loads.load_16(at + 8 * i, &w0) || !loads.load_16(at + 8 * i + 16, &w1) ||
            !loads.load_16(at + 8 * i + 32, &w2) || !loads.load_16(at + 8 * i + 48, &w3))
            return HeldWords::refused;
        const __m128i d = _mm_or_si128(
            _mm_or_si128(_mm_xor_si128(w0, kept(i)), _mm_xor_si128(w1, kept(i + 2))),
            _mm_or_si128(_mm_xor_si128(w2, kept(i + 4)), _mm_xor_si128(w3, kept(i + 6))));
        if (!zero(d)) return HeldWords::differ;
    }
    for (; i + 2 <= count; i += 2) {
        __m128i w;
        if (!loads.load_16(at + 8 * i, &w)) return HeldWords::refused;
        if (!zero(_mm_xor_si128(w, kept(i)))) return HeldWords::differ;
    }
    if (i < count) {
        uint64_t word = 0;
        if (!loads.load_8(at + 8 * i, &word)) return HeldWords::refused;
        if (word != held[i]) return HeldWords::differ;
    }
    return HeldWords::same;
}

// Each node's parent, at 8 in the node, against the parents kept with it.
// The kept nodes passed every check of a full read, so none is 0 and none
// ends past the top of the address space: only the loads remain. Out of
// line, so that the loop keeps its pointers in registers.
[[gnu::noinline]] HeldWords compare_held_parents(const pace::GuardedLoads& loads,
                                                 const uint64_t* nodes, const uint64_t* parents,
                                                 uint16_t count) {
    uint64_t differs = 0;
    uint16_t i = 0;
    for (; i + 4 <= count; i += 4) {
        uint64_t p0, p1, p2, p3;
        if (!loads.load_8(nodes[i] + 8, &p0) || !loads.load_8(nodes[i + 1] + 8, &p1) ||
            !loads.load_8(nodes[i + 2] + 8, &p2) || !loads.load_8(nodes[i + 3] + 8, &p3))
            return HeldWords::refused;
        differs |= ((p0 ^ parents[i]) | (p1 ^ parents[i + 1])) |
                   ((p2 ^ parents[i + 2]) | (p3 ^ parents[i + 3]));
    }
    for (; i < count; ++i) {
        uint64_t parent = 0;
        if (!loads.load_8(nodes[i] + 8, &parent)) return HeldWords::refused;
        differs |= parent ^ parents[i];
    }
    return differs == 0 ? HeldWords::same : HeldWords::differ;
}

// The kept meshes' fields against the guest's, each mesh's loads as a full
// read makes them, and the drawn ones entered in `out` as it enters them.
// Kept meshes, blocks and counts passed that read's checks, so while every
// field matches only the loads and the block probes can still fail.
[[gnu::noinline]] HeldWords compare_held_meshes(const pace::GuardedLoads& loads,
                                                const uint64_t* meshes,
                                                const MeshTableMemo::Mesh* kept, uint16_t count,
                                                uint16_t most_drawn, MeshBlock& out, size_t& drawn,
                                                size_t& hidden) {
    for (uint16_t m = 0; m < count; ++m) {
        const uint64_t mesh = meshes[m];
        const uint64_t front = mesh + kMeshFrontAt, back = mesh + kMeshBackAt;
        uint64_t parent = 0, flags_word = 0, block = 0, resource = 0;
        if (!loads.load_8(front, &parent) ||
            !loads.load_8(front + kMeshFrontBytes - 8, &flags_word) ||
            !loads.load_8(back, &block) || !loads.load_8(back + 8, &resource))
            return HeldWords::refused;
        const uint64_t is_hidden = (flags_word >> 32) & 1;
        const MeshTableMemo::Mesh& before = kept[m];
        if (((parent ^ before.parent) | (block ^ before.block) | (resource ^ before.resource) |
             (is_hidden ^ before.hidden)) != 0)
            return HeldWords::differ;
        if (is_hidden) {
            ++hidden;
            continue;
        }
        if (drawn >= most_drawn) return HeldWords::differ;
        if (!block_readable(loads, block)) return HeldWords::refused;
        out[drawn++] = MeshEntry{mesh, parent, block, resource};
    }
    return HeldWords::same;
}

} // namespace

bool read_mesh_tables(GuestReadFunction read, const ModelIdentity& identity,
                      const KnownModelFile& row, MeshBlock& out, size_t& drawn, bool palette_check,
                      const MeshTableMemo* seen, MeshTableMemo* saw) {
    out = MeshBlock{};
    drawn = 0;
    if (saw) saw->valid = 0;
    if (row.nodes > kMirrorMostNodes || row.meshes > kMirrorMostMeshes ||
        row.drawn > kMirrorMeshes || row.nodes == 0)
        return false;
    uint64_t header = 0, meshes_at = 0, nodes_at = 0;
    uint32_t count = 0;
    if (!read_word(read, identity.resource + 56, header) || !read_u32(read, header + 8, count) ||
        count != row.meshes || !read_word(read, header + 16, meshes_at) || meshes_at == 0)
        return false;
    if (!read_word(read, identity.resource + 48, header) || !read_u32(read, header + 8, count) ||
        count != row.nodes || !read_word(read, header + 16, nodes_at) || nodes_at == 0)
        return false;
    // Only the row's counts of each are read, compared and kept.
    uint64_t mesh_copy[kMirrorMostMeshes];
    uint64_t node_copy[kMirrorMostNodes];
    uint64_t parent_copy[kMirrorMostNodes];
    const uint64_t* meshes = mesh_copy;
    const uint64_t* nodes = node_copy;
    const uint64_t* parents = parent_copy;
    const size_t mesh_bytes = size_t{8} * row.meshes, node_bytes = size_t{8} * row.nodes;
    // The guarded road's word reads are copied in place here, not through
    // the pointer: a model has up to 218 nodes.
    const bool in_place = read == &read_guest_direct ||
                          (read == &read_guest && !mirror_read_detail::system_read_chosen());
    const bool guarded_loads = in_place && guarded_read_detail::guarded_copy_chosen();
    const bool held =
        seen && seen->valid && seen->row == &row && seen->resource == identity.resource &&
        seen->root_node == identity.root_node && seen->root_parent == identity.root_parent &&
        seen->palette_check == palette_check;
    bool same = false;
    if (guarded_loads && held) {
        // Most captures find the tables as they were kept: the guest's arrays
        // and parents are compared where they lie, and the kept copies serve
        // the rest of the walk.
        const pace::GuardedLoads loads;
        HeldWords found = compare_held_words(loads, meshes_at, seen->meshes, row.meshes);
        if (found == HeldWords::same)
            found = compare_held_words(loads, nodes_at, seen->nodes, row.nodes);
        if (found == HeldWords::same)
            found = compare_held_parents(loads, seen->nodes, seen->parents, row.nodes);
        if (found == HeldWords::refused) return false;
        if (found == HeldWords::same) {
            meshes = seen->meshes;
            nodes = seen->nodes;
            parents = seen->parents;
            same = true;
        }
    }
    if (!same) {
        if (row.meshes != 0 && !read(meshes_at, mesh_copy, mesh_bytes)) return false;
        if (!read(nodes_at, node_copy, node_bytes)) return false;
        if (nodes[0] != identity.root_node) return false;
        if (guarded_loads) {
            // The guarded copy's loads themselves, its fault filter checked
            // once for the walk instead of once a node. A failed load returns
            // at once, so nothing is written ahead of it: the loop is a few
            // instructions a node, and the markers of the loads take most of
            // them.
            const pace::GuardedLoads loads;
            for (uint16_t i = 0; i < row.nodes; ++i) {
                const uint64_t at = nodes[i] + 8;
                if (at == 0 || at > UINT64_MAX - 8 || !loads.load_8(at, &parent_copy[i]))
                    return false;
            }
        } else {
            for (uint16_t i = 0; i < row.nodes; ++i) {
                const uint64_t at = nodes[i] + 8;
                parent_copy[i] = 0;
                if (at == 0 || !(in_place ? guarded_instance_read(at, &parent_copy[i], 8)
                                          : read(at, &parent_copy[i], 8)))
                    return false;
            }
        }
        if (parents[0] != identity.root_parent) return false;
        same = held && bytes_equal(seen->nodes, nodes, node_bytes) &&
               bytes_equal(seen->parents, parents, node_bytes) &&
               bytes_equal(seen->meshes, meshes, mesh_bytes);
    }
    NodeIndex index;
    bool indexed = false;
    if (!same) {
        if (!index_nodes(nodes, row.nodes, index) || !nodes_reach_root(index, parents, row.nodes))
            return false;
        indexed = true;
    }

    if (palette_check && row.number != 3) {
        uint64_t palette = 0;
        uint32_t palette_count = 0;
        if (!read_word(read, identity.resource + 312, palette) || palette == 0 ||
            !read_u32(read, palette, palette_count) || palette_count != row.palette_count)
            return false;
    }

    MeshTableMemo::Mesh fields[kMirrorMostMeshes];
    const pace::GuardedLoads guarded_loader;
    size_t hidden = 0;
    HeldWords kept_meshes = HeldWords::differ;
    if (same && guarded_loads) {
        kept_meshes = compare_held_meshes(guarded_loader, meshes, seen->mesh_fields, row.meshes,
                                          row.drawn, out, drawn, hidden);
        if (kept_meshes == HeldWords::refused) return false;
        if (kept_meshes == HeldWords::differ) {
            out = MeshBlock{};
            drawn = 0;
            hidden = 0;
        }
    }
    for (uint16_t m = 0; kept_meshes != HeldWords::same && m < row.meshes; ++m) {
        const uint64_t mesh = meshes[m];
        if (mesh == 0) return false;
        MeshTableMemo::Mesh& f = fields[m];
        if (guarded_loads) {
            if (!load_mesh_fields(guarded_loader, mesh, f)) return false;
        } else {
            uint8_t front[kMeshFrontBytes], back[kMeshBackBytes];
            const bool fields_read =
                in_place ? guarded_instance_read(mesh + kMeshFrontAt, front, sizeof front) &&
                               guarded_instance_read(mesh + kMeshBackAt, back, sizeof back)
                         : read(mesh + kMeshFrontAt, front, sizeof front) &&
                               read(mesh + kMeshBackAt, back, sizeof back);
            if (!fields_read) return false;
            f.parent = field<uint64_t>(front, 8 - kMeshFrontAt);
            f.hidden = field<uint32_t>(front, 32 - kMeshFrontAt) & 1;
            f.block = field<uint64_t>(back, 440 - kMeshBackAt);
            f.resource = field<uint64_t>(back, 448 - kMeshBackAt);
        }
        if (same) {
            const MeshTableMemo::Mesh& before = seen->mesh_fields[m];
            same = before.parent == f.parent && before.hidden == f.hidden &&
                   before.block == f.block && before.resource == f.resource;
        }
        if (!same) {
            if (!indexed) {
                // Every node fact was already checked on these very bytes;
                // only the meshes' parents still need the index.
                index_nodes(nodes, row.nodes, index);
                indexed = true;
            }
            for (uint16_t earlier = 0; earlier < m; ++earlier)
                if (meshes[earlier] == mesh) return false;
            if (f.resource != identity.resource || index.find(f.parent) < 0) return false;
        }
        if (f.hidden) {
            ++hidden;
            continue;
        }
        if (drawn >= row.drawn) return false;
        if (f.block == 0 || f.block > UINT64_MAX - 192) return false;
        // The block's three matrices must be readable: on the guarded road a
        // load at each end of it, elsewhere reads over all 192 bytes.
        if (guarded_loads) {
            if (!block_readable(guarded_loader, f.block)) return false;
        } else {
            uint8_t matrices[192];
            const bool block_read =
                in_place ? guarded_instance_read(f.block, matrices, 64) &&
                               guarded_instance_read(f.block + 64, matrices + 64, 64) &&
                               guarded_instance_read(f.block + 128, matrices + 128, 64)
                         : read(f.block, matrices, sizeof matrices);
            if (!block_read) return false;
        }
        if (!same)
            for (size_t earlier = 0; earlier < drawn; ++earlier)
                if (blocks_overlap(out[earlier].transform_block, f.block)) return false;
        out[drawn++] = MeshEntry{mesh, f.parent, f.block, f.resource};
    }
    if (drawn != row.drawn || hidden != row.hidden) return false;
    if (saw && !same) {
        saw->row = &row;
        saw->resource = identity.resource;
        saw->root_node = identity.root_node;
        saw->root_parent = identity.root_parent;
        std::memcpy(saw->nodes, nodes, node_bytes);
        std::memcpy(saw->parents, parents, node_bytes);
        std::memcpy(saw->meshes, meshes, mesh_bytes);
        std::memcpy(saw->mesh_fields, fields, sizeof(MeshTableMemo::Mesh) * row.meshes);
        saw->palette_check = palette_check;
        saw->valid = 1;
    }
    return true;
}

namespace {

bool same_key(const CaptureKey& a, const CaptureKey& b) {
    return a.identity.instance == b.identity.instance && a.identity.owner == b.identity.owner &&
           a.identity.resource == b.identity.resource &&
           a.record_claim_stamp == b.record_claim_stamp &&
           a.binding_claim_stamp == b.binding_claim_stamp &&
           a.binding_data_stamp == b.binding_data_stamp && a.identity_stamp == b.identity_stamp &&
           a.change_stamp == b.change_stamp;
}

} // namespace

bool fill_slot(const CaptureKey& key, const KnownModelFile& row, const MeshBlock& meshes,
               uint16_t mesh_count, const AttachmentArea* attachment, const MeshTableMemo* memo) {
    const uint64_t instance = key.identity.instance;
    if (MirrorSlot* slot = find_slot(instance)) {
        const bool same_attachment =
            attachment ? slot->attachment == *attachment : !slot->attachment.present;
        if (slot->file == &row && same_key(slot->key, key) && same_attachment &&
            bytes_equal(&slot->meshes, &meshes, sizeof meshes)) {
            if (memo && memo->valid) slot->memo = *memo;
            return true;
        }
    }
    purge_instance(instance);
    CharacterModelMirror& mirror = character_model_mirror();
    for (MirrorSlot& slot : mirror.slots) {
        if (slot.valid == 1) continue;
        std::memset(&slot, 0, sizeof slot);
        slot.slot_stamp = draw();
        if (slot.slot_stamp == 0) return false;
        slot.key = key;
        slot.file = &row;
        slot.mesh_count = mesh_count;
        slot.pass_count = static_cast<uint16_t>(3 * mesh_count);
        if (attachment) slot.attachment = *attachment;
        slot.meshes = meshes;
        if (memo && memo->valid) slot.memo = *memo;
        slot.valid = 1;
        mirror.slot_index.add(static_cast<size_t>(&slot - mirror.slots.data()), instance,
                              slot.meshes.data(), mesh_count);
        return true;
    }
    return false; // a full mirror evicts nothing
}

bool capture_model(const CaptureKey& key, GuestReadFunction read) {
    const uint64_t instance = key.identity.instance;
    const int kind = identity_kind(key.identity);
    const MirrorSlot* held = find_slot(instance);
    const KnownModelFile* row =
        kind == 0
            ? nullptr
            : find_known_model_file(key.identity.number, key.identity.variant, key.identity.form,
                                    static_cast<uint8_t>(kind), held ? held->file : nullptr);
    if (!row) {
        purge_instance(instance);
        return false;
    }
    if (const AttachmentDescriptor* descriptor = matching_attachment_descriptor(key, *row))
        return capture_with_attachment(read, key, *row, *descriptor);
    MeshBlock meshes;
    size_t drawn = 0;
    // Several kilobytes: left unset, the read marks it valid only once it has
    // filled it.
    MeshTableMemo saw;
    if (row->nodes > kMirrorMostNodes || row->meshes > kMirrorMostMeshes ||
        row->drawn > kMirrorMeshes || row->pass_records > kMirrorPassRecords ||
        !read_mesh_tables(read, key.identity, *row, meshes, drawn, true,
                          held ? &held->memo : nullptr, &saw)) {
        purge_instance(instance);
        return false;
    }
    return fill_slot(key, *row, meshes, row->drawn, nullptr, &saw);
}

bool capture_model(const CaptureKey& key) {
    return capture_model(key, &read_guest);
}

bool slot_current(const CaptureKey& key) {
    const MirrorSlot* slot = find_slot(key.identity.instance);
    if (!slot || !slot->file) return false;
    if (identity_file_row(key.identity) != slot->file) return false;
    if (!same_key(slot->key, key)) return false;
    if (slot->attachment.present && !registry_confirms(*slot)) return false;
    for (uint16_t i = 0; i < slot->pass_count; ++i)
        if (!slot->passes[i].valid) return false;
    return true;
}

bool confirm_slot(const CaptureKey& key) {
    if (!slot_current(key)) return false;
    find_slot(key.identity.instance)->confirmed = 1;
    return true;
}

namespace {

// The slot a current record names, with the index of the mesh entry it
// matched; null when the record is not current.
MirrorSlot* current_slot(const PassRecord& record, uint16_t& mesh_index) {
    if (!record.valid) return nullptr;
    CharacterModelMirror& mirror = character_model_mirror();
    CurrentRecordNote& note = mirror.current_note;
    if (note_answers(mirror, record)) {
        mesh_index = note.mesh;
        return note.slot;
    }
    const auto noted = [&](MirrorSlot* slot, uint16_t m) {
        if (!slot->attachment.present) {
            std::memcpy(note.head, &record, sizeof note.head);
            note.slot_stamp = record.slot_stamp;
            note.changes = mirror.currency_changes;
            note.slot = slot;
            note.mesh = m;
        }
        mesh_index = m;
        return slot;
    };
    MirrorSlot* slot = find_slot(record.instance);
    if (!slot || !slot->confirmed) return nullptr;
    if (slot->slot_stamp != record.slot_stamp ||
        slot->key.identity_stamp != record.identity_stamp ||
        slot->key.change_stamp != record.change_stamp || slot->key.identity.owner != record.owner)
        return nullptr;
    if (slot->attachment.present && !registry_confirms(*slot)) return nullptr;
    const auto names = [&](uint16_t m) {
        const MeshEntry& entry = slot->meshes[m];
        return entry.mesh == record.mesh && entry.parent == record.parent &&
               entry.resource == record.resource;
    };
    // The answer is whether any entry matches, so the entry that matched
    // last is asked first; a later mesh's record otherwise walks the entries
    // before it on every check.
    if (slot->matched_mesh < slot->mesh_count && names(slot->matched_mesh))
        return noted(slot, slot->matched_mesh);
    for (uint16_t m = 0; m < slot->mesh_count; ++m)
        if (names(m)) {
            slot->matched_mesh = m;
            return noted(slot, m);
        }
    return nullptr;
}

} // namespace

bool record_current_unnoted(const PassRecord& record) {
    uint16_t mesh_index;
    return current_slot(record, mesh_index) != nullptr;
}

bool record_current_kept(const PassRecord& record, uint64_t& kept) {
    uint16_t mesh_index;
    const MirrorSlot* slot = current_slot(record, mesh_index);
    kept = slot ? CurrencyKept::of(*slot) : 0;
    return slot != nullptr;
}

bool record_current_as(const PassRecord& record, const PassRecord& current) {
    const bool same = record.valid == current.valid && record.instance == current.instance &&
                      record.owner == current.owner && record.slot_stamp == current.slot_stamp &&
                      record.identity_stamp == current.identity_stamp &&
                      record.change_stamp == current.change_stamp && record.mesh == current.mesh &&
                      record.parent == current.parent && record.resource == current.resource;
    return same || record_current(record);
}

MirrorSlot* find_pass_record(const PassRecord& record) {
    uint16_t mesh_index = 0;
    MirrorSlot* slot = current_slot(record, mesh_index);
    if (!slot) return nullptr;
    const auto holds = [&](const PassRecord& held) {
        return held.valid && held.mesh == record.mesh && held.pass == record.pass &&
               held.pass_stamp == record.pass_stamp;
    };
    // A rigid capture keeps a mesh's pass at its entry's index times three
    // plus the pass, so that record is asked first: a model's later meshes
    // would otherwise walk most of the 87 records, a cache line each. The
    // walk stays for a record held anywhere else.
    if (record.pass >= 0 && record.pass < 3) {
        const size_t at = size_t{3} * mesh_index + static_cast<size_t>(record.pass);
        if (at < slot->pass_count && holds(slot->passes[at])) return slot;
    }
    for (uint16_t i = 0; i < slot->pass_count; ++i)
        if (holds(slot->passes[i])) return slot;
    return nullptr;
}

void reset_mirror() {
    CharacterModelMirror& mirror = character_model_mirror();
    ++mirror.currency_changes;
    for (MirrorSlot& slot : mirror.slots) std::memset(&slot, 0, sizeof slot);
    mirror.slot_index.clear();
    mirror.constants_links.clear();
    mirror.buffer_bases.clear();
    mirror.pending_draws.clear();
    mirror.lookup_hits.clear();
    reset_angle_smoother();
}

bool slot_status(uint64_t instance, SlotStatus& out) {
    std::lock_guard<MirrorLock> lock(mirror_lock());
    out = SlotStatus{};
    const MirrorSlot* slot = find_slot(instance);
    if (!slot) return false;
    out.identity_stamp = slot->key.identity_stamp;
    out.change_stamp = slot->key.change_stamp;
    out.constants_links = character_model_mirror().constants_links.size();
    out.one = 1;
    for (uint16_t i = 0; i < slot->pass_count; ++i)
        out.captured_pass_records += slot->passes[i].valid;
    out.confirmed = slot->confirmed;
    out.first_smoothed_word = slot->first_smoothed_word;
    out.last_word = slot->last_word;
    out.smoothed_steps = slot->smoothed_steps;
    out.outcome = slot->outcome;
    out.angle_before = slot->angle_before;
    out.angle_after = slot->angle_after;
    return true;
}

} // namespace nx::fast
