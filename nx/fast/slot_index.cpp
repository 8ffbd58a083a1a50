#include "nx/fast/model_mirror.h"

namespace nx::fast {

namespace {

// A list of places or entries through `next`, headed in `firsts` by key and
// kept in ascending order, so a walk of it meets them as a walk of the
// slots would.
template <typename Key, typename At, size_t N>
void insert_ordered(FlatTable<Key, At>& firsts, std::array<At, N>& next, const Key& key, At at,
                    At none) {
    bool made = false;
    At& first = firsts.get(key, &made);
    if (made || at < first) {
        next[at] = made ? none : first;
        first = at;
        return;
    }
    At before = first;
    while (next[before] != none && next[before] < at) before = next[before];
    next[at] = next[before];
    next[before] = at;
}

template <typename Key, typename At, size_t N>
void erase_ordered(FlatTable<Key, At>& firsts, std::array<At, N>& next, const Key& key, At at,
                   At none) {
    At* first = firsts.find(key);
    if (!first) return;
    if (*first == at) {
        if (next[at] == none)
            firsts.erase(key);
        else
            *first = next[at];
        return;
    }
    for (At before = *first; next[before] != none; before = next[before])
        if (next[before] == at) {
            next[before] = next[at];
            return;
        }
}

} // namespace

void SlotIndex::add(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count) {
    forget_known();
    if (instance != 0) {
        const size_t i = instance_cell(instance);
        instances_[i].instance = instance;
        instances_[i].slots |= uint32_t{1} << slot;
    }
    for (uint16_t m = 0; m < count && m < kMirrorMeshes; ++m) {
        insert_ordered(by_mesh_, next_of_mesh_, meshes[m].mesh, entry(slot, m), kNoEntry);
        for (size_t pass = 0; pass < 3; ++pass) {
            const uint64_t start = meshes[m].transform_block + 64 * pass;
            insert_ordered(by_granule_, next_, start >> 6, place(slot, m, pass), kNoPlace);
            unaligned_ += (start & 63) != 0;
        }
    }
}

void SlotIndex::drop(size_t slot, uint64_t instance, const MeshEntry* meshes, uint16_t count) {
    forget_known();
    if (instance != 0) {
        if (const size_t i = instance_cell(instance); instances_[i].instance == instance) {
            instances_[i].slots &= ~(uint32_t{1} << slot);
            if (instances_[i].slots == 0) erase_instance_cell(i);
        }
    }
    for (uint16_t m = 0; m < count && m < kMirrorMeshes; ++m) {
        erase_ordered(by_mesh_, next_of_mesh_, meshes[m].mesh, entry(slot, m), kNoEntry);
        for (size_t pass = 0; pass < 3; ++pass) {
            const uint64_t start = meshes[m].transform_block + 64 * pass;
            erase_ordered(by_granule_, next_, start >> 6, place(slot, m, pass), kNoPlace);
            unaligned_ -= (start & 63) != 0;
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
    by_granule_.clear();
    unaligned_ = 0;
    by_mesh_.clear();
}

} // namespace nx::fast
