// The mirror's lookups by instance and by matrix address against plain
// walks of the slots, under random fills, purges, resets and pass captures:
// few instances and few blocks, so that slots share instances' history and
// blocks, several entries hold one address and the first in slot order
// decides; blocks at 0 and near the top of the address space as well.
#include "nx/fast/model_mirror.h"
#include "nx/fast/model_table.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
