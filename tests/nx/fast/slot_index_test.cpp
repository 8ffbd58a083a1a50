// The mirror's lookups by instance and by matrix address against plain
// walks of the slots, under random fills, purges, resets and pass captures:
// few instances and few blocks, so that slots share instances' history and
// blocks, several entries hold one address and the first in slot order
// decides; blocks at 0 and near the top of the address space as well.
// Then the rigid capture against a plain walk of the slots' mesh entries,
// over mesh objects and blocks in memory the test writes.
#include "nx/fast/mirror_draw.h"
#include "nx/fast/model_mirror.h"
#include "nx/fast/model_table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace nx::fast;

MirrorSlot* walk_for_instance(uint64_t instance) {
    if (instance == 0) return nullptr;
    for (MirrorSlot& slot : character_model_mirror().slots)
        if (slot.valid == 1 && slot.key.identity.instance == instance) return &slot;
    return nullptr;
}

const PassRecord* walk_for_address(uint64_t address) {
    for (const MirrorSlot& slot : character_model_mirror().slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m) {
            const uint64_t block = slot.meshes[m].transform_block;
            if (address < block || address - block >= 192 || (address - block) % 64 != 0) continue;
            const PassRecord& record = slot.passes[m * 3 + (address - block) / 64];
            if (record.valid && record.address == address) return &record;
        }
    }
    return nullptr;
}

TEST(SlotIndex, AnswersAsTheWalksOfTheSlots) {
    reset_mirror();
    std::mt19937_64 random(11);
    std::vector<uint64_t> instances = {0};
    // Scattered, so that instances share cells of the index's own table.
    for (uint64_t i = 1; i < 48; ++i) instances.push_back(0x7100000000 + 16 * (random() % 65536));
    // Blocks 64 apart, so one block's passes are its neighbours' too.
    std::vector<uint64_t> blocks = {0, UINT64_MAX - 127, UINT64_MAX - 191, 64};
    for (uint64_t i = 0; i < 24; ++i) blocks.push_back(0x7200000000 + 64 * i);
    std::vector<uint64_t> addresses;
    for (uint64_t block : blocks)
        for (uint64_t delta :
             {uint64_t{0}, uint64_t{32}, uint64_t{64}, uint64_t{128}, uint64_t{192}})
            addresses.push_back(block + delta);
    const KnownModelFile& row = known_model_files[0];
    size_t found_by_address = 0, shared_addresses = 0;
    uint64_t last_found = 0;

    for (int step = 0; step < 6000; ++step) {
        CharacterModelMirror& mirror = character_model_mirror();
        // Half the steps change the slot of the last instance found.
        const uint64_t instance =
            random() % 2 ? last_found : instances[random() % instances.size()];
        const unsigned what = random() % 16;
        if (what < 7) {
            CaptureKey key{};
            key.identity.instance = instance;
            key.identity_stamp = random() % 3; // now and then the same key again
            MeshBlock meshes{};
            const uint16_t count = static_cast<uint16_t>(random() % (kMirrorMeshes + 1));
            for (uint16_t m = 0; m < count; ++m)
                meshes[m] = {uint64_t{0x7300000000} + m, 0, blocks[random() % blocks.size()], 0};
            fill_slot(key, row, meshes, count, nullptr);
        } else if (what < 10) {
            purge_instance(instance);
        } else if (what == 10 && random() % 20 == 0) {
            reset_mirror();
        } else {
            // Pass records as the rigid capture keeps them, and now and then
            // one whose address is not its place's.
            MirrorSlot& slot = mirror.slots[random() % kMirrorSlots];
            for (int n = 0; n < 8 && slot.valid == 1 && slot.mesh_count != 0; ++n) {
                const uint16_t m = static_cast<uint16_t>(random() % slot.mesh_count);
                const uint64_t pass = random() % 3;
                PassRecord& record = slot.passes[m * 3 + pass];
                record.valid = random() % 4 != 0;
                record.address =
                    slot.meshes[m].transform_block + 64 * pass + (random() % 10 == 0 ? 64 : 0);
            }
        }

        // The instance the step changed first: a lookup keeps its last
        // answer, which the step must have made stale.
        ASSERT_EQ(find_slot(instance), walk_for_instance(instance)) << "step " << step;
        for (uint64_t probe : instances) {
            ASSERT_EQ(find_slot(probe), walk_for_instance(probe))
                << "step " << step << ", instance " << std::hex << probe;
            if (walk_for_instance(probe)) last_found = probe;
        }
        for (uint64_t address : addresses) {
            const PassRecord* expected = walk_for_address(address);
            ASSERT_EQ(find_matrix_record(address), expected)
                << "step " << step << ", address " << std::hex << address;
            found_by_address += expected != nullptr;
        }
        // How often two valid slots hold the same address: the order then
        // decides, and the test must have met it.
        for (uint64_t address : addresses) {
            int holders = 0;
            for (const MirrorSlot& slot : mirror.slots)
                for (uint16_t m = 0; slot.valid == 1 && m < slot.mesh_count; ++m)
                    holders += slot.passes[m * 3].valid &&
                               slot.meshes[m].transform_block == address &&
                               slot.passes[m * 3].address == address;
            shared_addresses += holders > 1;
        }
    }
    EXPECT_GT(found_by_address, 1000u);
    EXPECT_GT(shared_addresses, 1000u);
    reset_mirror();
}

using Slots = std::array<MirrorSlot, kMirrorSlots>;

// What a purge does to the slots.
void purge_in(Slots& slots, uint64_t instance) {
    if (instance == 0) return;
    for (MirrorSlot& slot : slots)
        if (slot.valid == 1 && slot.key.identity.instance == instance)
            std::memset(&slot, 0, sizeof slot);
}

template <typename T> bool read_word(uint64_t address, T& out) {
    return read_guest(address, &out, sizeof out);
}

// The rigid capture as two walks of every valid slot's mesh entries: the
// overlaps first, then the first entry of the mesh.
struct WalkOutcome {
    bool cleared_then_purged = false; // own records cleared in front of a purge
    bool purged = false, captured = false;
};
WalkOutcome walk_rigid(Slots& slots, uint64_t& generation, uint64_t mesh, uint64_t pass,
                       uint64_t address) {
    WalkOutcome outcome;
    if (pass >= 3 || address == 0 || address > UINT64_MAX - 64) return outcome;
    bool cleared = false;
    for (MirrorSlot& slot : slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m)
            for (uint64_t q = 0; q < 3; ++q) {
                const uint64_t start = slot.meshes[m].transform_block + 64 * q;
                const unsigned __int128 a = start, b = address;
                if (!(a < b + 64 && b < a + 64)) continue;
                if (q == pass && slot.meshes[m].mesh == mesh && start == address) {
                    std::memset(&slot.passes[m * 3 + q], 0, sizeof(PassRecord));
                    cleared = true;
                    continue;
                }
                outcome.cleared_then_purged = cleared;
                outcome.purged = true;
                purge_in(slots, slot.key.identity.instance);
                return outcome;
            }
    }
    for (MirrorSlot& slot : slots) {
        if (slot.valid != 1) continue;
        for (uint16_t m = 0; m < slot.mesh_count; ++m) {
            const MeshEntry entry = slot.meshes[m];
            if (entry.mesh != mesh) continue;
            uint64_t resource = 0, parent = 0, block = 0;
            uint32_t flags = 1;
            uint8_t bytes[64];
            const bool ok = address == entry.transform_block + 64 * pass &&
                            read_word(mesh + 448, resource) && resource == entry.resource &&
                            read_word(mesh + 8, parent) && parent == entry.parent &&
                            read_word(mesh + 440, block) && block == entry.transform_block &&
                            read_word(mesh + 32, flags) && (flags & 1) == 0;
            const uint64_t stamp = ok ? take_generation(generation) : 0;
            if (stamp == 0 || !read_guest(address, bytes, sizeof bytes)) {
                outcome.purged = true;
                purge_in(slots, slot.key.identity.instance);
                return outcome;
            }
            PassRecord& record = slot.passes[m * 3 + pass];
            record = PassRecord{};
            record.instance = slot.key.identity.instance;
            record.instance_inner = record.instance + 16;
            record.owner = slot.key.identity.owner;
            record.resource = resource;
            record.mesh = mesh;
            record.parent = parent;
            record.identity_stamp = slot.key.identity_stamp;
            record.change_stamp = slot.key.change_stamp;
            record.pass_stamp = stamp;
            record.address = address;
            record.size = 64;
            record.pass = static_cast<int32_t>(pass);
            record.one = 1;
            std::memcpy(record.matrix, bytes, sizeof bytes);
            record.pass_stamp_again = stamp;
            record.slot_stamp = slot.slot_stamp;
            record.valid = 1;
            outcome.captured = true;
            return outcome;
        }
    }
    return outcome;
}

// Memory the test writes for the capture's reads: mesh objects (block at
// 440, resource at 448, parent at 8, the hidden bit at 32) and transform
// blocks.
struct RigidWorld {
    static constexpr size_t kMeshes = 6, kOwnBlocks = 12, kBlocks = kOwnBlocks + 4;
    alignas(64) uint8_t bytes[kMeshes * 512 + kOwnBlocks * 192 + 4096];
    uint64_t at(size_t offset) const { return reinterpret_cast<uint64_t>(bytes) + offset; }
    uint64_t mesh(size_t i) const { return at(512 * i); }
    // Blocks of their own, 192 bytes apart; then two overlapping them at
    // another pass, and two 16 bytes off the granules.
    uint64_t block(size_t i) const {
        constexpr uint64_t kShift[] = {64, 128, 16, 80};
        return i < kOwnBlocks ? at(kMeshes * 512 + 192 * i)
                              : at(kMeshes * 512 + 192 * (i - kOwnBlocks) + kShift[i - kOwnBlocks]);
    }
    template <typename T> void put(uint64_t address, T value) {
        std::memcpy(reinterpret_cast<void*>(address), &value, sizeof value);
    }
    template <typename T> T get(uint64_t address) const {
        T value;
        std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
        return value;
    }
};

TEST(SlotIndex, RigidCaptureAnswersAsTheWalkOfTheSlots) {
    reset_mirror();
    std::mt19937_64 random(23);
    auto world = std::make_unique<RigidWorld>();
    for (size_t i = 0; i < sizeof world->bytes; ++i)
        world->bytes[i] = static_cast<uint8_t>(random());
    // Each mesh object as a capture read it, its block one of the world's.
    for (size_t i = 0; i < RigidWorld::kMeshes; ++i) {
        world->put<uint64_t>(world->mesh(i) + 440, world->block(i));
        world->put<uint64_t>(world->mesh(i) + 448, 0x7400000000 + i);
        world->put<uint64_t>(world->mesh(i) + 8, 0x7500000000 + i);
        world->put<uint32_t>(world->mesh(i) + 32, 0);
    }
    std::vector<uint64_t> meshes;
    for (size_t i = 0; i < RigidWorld::kMeshes; ++i) meshes.push_back(world->mesh(i));
    meshes.push_back(0x7300000000); // no memory behind it
    // Blocks of the world, and some no read reaches: at 0 and near the top.
    std::vector<uint64_t> blocks;
    for (size_t i = 0; i < RigidWorld::kBlocks; ++i) blocks.push_back(world->block(i));
    const std::vector<uint64_t> unreadable = {0, 64, UINT64_MAX - 127, UINT64_MAX - 191};
    std::vector<uint64_t> instances;
    for (uint64_t i = 0; i < 40; ++i) instances.push_back(0x7100000000 + 16 * i);
    instances.push_back(0);
    const KnownModelFile& row = known_model_files[0];
    const auto owns_then_other = std::make_unique<Slots>();
    size_t calls = 0, captured = 0, purged = 0, cleared_then_purged = 0, shared_meshes = 0;
    size_t aligned_calls = 0, unaligned_calls = 0;

    for (int step = 0; step < 4000; ++step) {
        CharacterModelMirror& mirror = character_model_mirror();
        // Every other thousand steps the blocks are multiples of 64 alone;
        // in the others the last two meshes' own blocks are 16 bytes off
        // the granules, across two matrices of another mesh's block, so an
        // overlap in the granule above can come first in slot order.
        const bool aligned_only = step / 1000 % 2 == 0;
        if (step % 1000 == 0) reset_mirror();
        if (step % 100 == 0)
            for (size_t i = 0; i < RigidWorld::kMeshes; ++i) {
                const size_t home = aligned_only || i + 2 < RigidWorld::kMeshes
                                        ? i
                                        : RigidWorld::kBlocks - RigidWorld::kMeshes + i;
                world->put<uint64_t>(world->mesh(i) + 440, world->block(home));
                world->put<uint32_t>(world->mesh(i) + 32, 0);
            }
        const size_t usable_blocks = aligned_only ? RigidWorld::kBlocks - 2 : RigidWorld::kBlocks;
        const unsigned what = random() % 32;
        if (what < 12) {
            CaptureKey key{};
            key.identity.instance = instances[random() % instances.size()];
            key.identity.owner = 0x7600000000;
            key.identity_stamp = random() % 3;
            key.change_stamp = 7;
            MeshBlock entries{};
            const uint16_t count = static_cast<uint16_t>(random() % 6);
            for (uint16_t m = 0; m < count; ++m) {
                // Mostly the mesh object's own fields, so captures succeed;
                // now and then another block or a field that fails a read.
                const uint64_t mesh = meshes[random() % meshes.size()];
                MeshEntry& entry = entries[m];
                entry.mesh = mesh;
                const bool readable = mesh != meshes.back();
                const unsigned odd = random() % 32;
                entry.transform_block = readable && odd > 1 ? world->get<uint64_t>(mesh + 440)
                                        : odd == 0 || !readable
                                            ? unreadable[random() % unreadable.size()]
                                            : blocks[random() % usable_blocks];
                entry.resource = readable ? world->get<uint64_t>(mesh + 448) : 1;
                entry.parent = readable && random() % 16 != 0 ? world->get<uint64_t>(mesh + 8) : 2;
            }
            if (aligned_only)
                for (uint16_t m = 0; m < count; ++m)
                    if (entries[m].transform_block % 64 != 0) entries[m].transform_block &= ~63ull;
            fill_slot(key, row, entries, count, nullptr);
        } else if (what < 15) {
            purge_instance(instances[random() % instances.size()]);
        } else if (what == 15) {
            // A mesh object moved to another block, hidden or shown, until
            // the next hundred steps put it back.
            const uint64_t mesh = meshes[random() % (meshes.size() - 1)];
            if (random() % 2)
                world->put<uint64_t>(mesh + 440, blocks[random() % usable_blocks]);
            else
                world->put<uint32_t>(mesh + 32, random() % 4 == 0);
        } else if (what < 20) {
            // Records held where captures seldom reach, in later slots of a
            // mesh: a clear of one the scan must not reach shows.
            MirrorSlot& slot = mirror.slots[random() % kMirrorSlots];
            for (uint16_t p = 0; slot.valid == 1 && p < slot.pass_count; ++p)
                if (random() % 2) {
                    slot.passes[p].valid = 1;
                    slot.passes[p].pass_stamp = random();
                }
        }

        // Rigid captures: mostly a mesh's own pass write, else a write
        // anywhere near the blocks, a fourth pass, or an unusable address.
        for (int call = 0; call < 3; ++call) {
            const uint64_t mesh = meshes[random() % meshes.size()];
            uint64_t pass = random() % 3;
            uint64_t address = 0;
            const unsigned where = random() % 8;
            if (where < 6 && mesh != meshes.back())
                address = world->get<uint64_t>(mesh + 440) + 64 * pass;
            else if (where < 7 || mesh == meshes.back())
                address = blocks[random() % usable_blocks] + 16 * (random() % 14);
            else if (random() % 2)
                pass = 3 + random() % 2;
            else
                address = random() % 2 ? UINT64_MAX - 63 : 32;

            Slots& expected = *owns_then_other;
            expected = mirror.slots;
            uint64_t generation = mirror.generation;
            const WalkOutcome walked = walk_rigid(expected, generation, mesh, pass, address);
            int holders = 0;
            for (const MirrorSlot& slot : mirror.slots)
                for (uint16_t m = 0; slot.valid == 1 && m < slot.mesh_count; ++m)
                    holders += slot.meshes[m].mesh == mesh;
            const bool aligned = mirror.slot_index.all_aligned() && address % 64 == 0;

            mirror_rigid(mesh, pass, address);
            ++calls;
            for (size_t i = 0; i < kMirrorSlots; ++i)
                ASSERT_EQ(std::memcmp(&mirror.slots[i], &expected[i], sizeof(MirrorSlot)), 0)
                    << "step " << step << ", call " << call << ", slot " << i << ", mesh "
                    << std::hex << mesh << ", pass " << pass << ", address " << address;
            ASSERT_EQ(mirror.generation, generation) << "step " << step;
            captured += walked.captured;
            purged += walked.purged;
            cleared_then_purged += walked.cleared_then_purged;
            shared_meshes += holders > 1 && (walked.captured || walked.purged);
            (aligned ? aligned_calls : unaligned_calls) += walked.captured || walked.purged;
        }
    }
    // The cases where the order decides, and both roads of the overlap
    // search, must have been met.
    EXPECT_GT(captured, 1500u) << calls << " calls, " << purged << " purged, "
                               << cleared_then_purged << " cleared then purged, " << shared_meshes
                               << " shared, " << aligned_calls << " aligned, " << unaligned_calls
                               << " unaligned";
    EXPECT_GT(purged, 2500u);
    EXPECT_GT(cleared_then_purged, 100u);
    EXPECT_GT(shared_meshes, 3000u);
    EXPECT_GT(aligned_calls, 3000u);
    EXPECT_GT(unaligned_calls, 1000u);
    reset_mirror();
}

} // namespace
