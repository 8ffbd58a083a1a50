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
    if (instance != 0) by_instance_[instance] |= uint32_t{1} << slot;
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
    if (uint32_t* slots = by_instance_.find(instance)) {
        *slots &= ~(uint32_t{1} << slot);
        if (*slots == 0) by_instance_.erase(instance);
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

void SlotIndex::clear() {
    by_instance_.clear();
    by_address_.clear();
}

} // namespace nx::fast
