#include "nx/fast/model_mirror.h"

namespace nx::fast {

namespace {

// The matrix of a block's pass, false when it would start past the top.
bool matrix_at(uint64_t block, size_t pass, uint64_t& address) {
    if (block > UINT64_MAX - 64 * pass) return false;
    address = block + 64 * pass;
    return true;
}

} // namespace

void SlotIndex::add(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count) {
    forget_known();
    if (instance != 0) {
        size_t i = instance_home(instance);
        while (instances_[i].instance != 0 && instances_[i].instance != instance)
            i = (i + 1) % kInstanceCells;
        instances_[i].instance = instance;
        instances_[i].slots |= uint32_t{1} << slot;
    }
    for (uint16_t m = 0; m < count && m < kMirrorMeshes; ++m)
        for (size_t pass = 0; pass < 3; ++pass) {
            uint64_t address = 0;
            if (!matrix_at(meshes[m].transform_block, pass, address)) continue;
            const Place at = place(slot, m, pass);
            bool made = false;
            Place& first = by_address_.get(address, &made);
            if (made || at < first) {
                next_[at] = made ? kNoPlace : first;
                first = at;
                continue;
            }
            Place before = first;
            while (next_[before] != kNoPlace && next_[before] < at) before = next_[before];
            next_[at] = next_[before];
            next_[before] = at;
        }
}

void SlotIndex::drop(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count) {
    forget_known();
    if (instance != 0) {
        size_t i = instance_home(instance);
        while (instances_[i].instance != 0 && instances_[i].instance != instance)
            i = (i + 1) % kInstanceCells;
        if (instances_[i].instance == instance) {
            instances_[i].slots &= ~(uint32_t{1} << slot);
            if (instances_[i].slots == 0) erase_instance_cell(i);
        }
    }
    for (uint16_t m = 0; m < count && m < kMirrorMeshes; ++m)
        for (size_t pass = 0; pass < 3; ++pass) {
            uint64_t address = 0;
            if (!matrix_at(meshes[m].transform_block, pass, address)) continue;
            const Place at = place(slot, m, pass);
            Place* first = by_address_.find(address);
            if (!first) continue;
            if (*first == at) {
                if (next_[at] == kNoPlace)
                    by_address_.erase(address);
                else
                    *first = next_[at];
                continue;
            }
            for (Place before = *first; next_[before] != kNoPlace; before = next_[before])
                if (next_[before] == at) {
                    next_[before] = next_[at];
                    break;
                }
        }
}

// Closes the gap: each later cell of the run whose home is not in (gap, i]
// moves back into it, so a probe still ends at the first free cell.
void SlotIndex::erase_instance_cell(size_t gap) {
    for (size_t i = (gap + 1) % kInstanceCells; instances_[i].instance != 0;
         i = (i + 1) % kInstanceCells) {
        const size_t want = instance_home(instances_[i].instance);
        const bool stays = gap <= i ? (gap < want && want <= i) : (gap < want || want <= i);
        if (stays) continue;
        instances_[gap] = instances_[i];
        gap = i;
    }
    instances_[gap] = InstanceCell{};
}

void SlotIndex::clear() {
    forget_known();
    instances_.fill(InstanceCell{});
    by_address_.clear();
}

} // namespace nx::fast
