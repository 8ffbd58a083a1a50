/*
 * Keeps corrected matrices in a map ordered by address, beside a bounded pool of detached map
 * nodes. Erasing and clearing both go through `recycle`, which moves a node into the pool, and
 * `store` refills a pooled node before it turns to the allocator. No lock is taken, so calls on
 * one map must not overlap.
 */
#include "nx/pace/rigid_records.h"

namespace nx::pace {

namespace {
// Enough for every rigid matrix of both characters several times over.
constexpr size_t kSpareNodes = 256;
} // namespace

RigidRecordMap::RigidRecordMap() {
    spare_.reserve(kSpareNodes);
}

const RigidRecord* RigidRecordMap::find(uint64_t address) const {
    const auto it = map_.find(address);
    return it == map_.end() ? nullptr : &it->second;
}

void RigidRecordMap::store(uint64_t address, const RigidRecord& record) {
    const auto it = map_.find(address);
    if (it != map_.end()) {
        it->second = record;
        return;
    }
    if (spare_.empty()) {
        map_.emplace(address, record);
        return;
    }
    // A node's key may be changed only while it is detached from the map, so key and record are
    // filled before the insert.
    Map::node_type node = std::move(spare_.back());
    spare_.pop_back();
    node.key() = address;
    node.mapped() = record;
    map_.insert(std::move(node));
}

void RigidRecordMap::recycle(Map::iterator it) {
    Map::node_type node = map_.extract(it);
    if (spare_.size() < kSpareNodes) spare_.push_back(std::move(node));
}

uint64_t RigidRecordMap::erase_overlapping(uint64_t address, uint64_t size) {
    if (address == 0 || address + size < address) return clear();
    const uint64_t end = address + size;
    uint64_t erased = 0;
    // The record that starts before the range but reaches into it.
    auto it = map_.lower_bound(address);
    if (it != map_.begin()) {
        const auto before = std::prev(it);
        // A record at 0x1000 covers 0x1000 to 0x103F: a range from 0x1030 takes it (48 < 64), one
        // from 0x1040 does not.
        if (address - before->first < 64) {
            recycle(before);
            ++erased;
        }
    }
    while (it != map_.end() && it->first < end) {
        // Extracting the node invalidates `it` as a position in the map, so the successor is taken
        // first.
        const auto next = std::next(it);
        recycle(it);
        ++erased;
        it = next;
    }
    return erased;
}

uint64_t RigidRecordMap::clear() {
    uint64_t erased = 0;
    while (!map_.empty()) {
        recycle(map_.begin());
        ++erased;
    }
    return erased;
}

} // namespace nx::pace
