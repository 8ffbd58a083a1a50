// The rigid matrices translation smoothing corrected in guest memory, by the
// guest address it wrote them to, so that the game's later load and upload of
// each can be recognised. Erased nodes are kept for the next insert: the map
// sees the same few addresses erased and written again every frame, and a
// frame should allocate nothing once the map has its working size.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nx::pace {

struct RigidRecord {
    uint64_t lifetime;
    uint64_t sequence;
    PacingWord word;
    float matrix[16]; // as written back, column-major
};

class RigidRecordMap {
public:
    static constexpr size_t kMaxRecords = 65535;

    RigidRecordMap();

    size_t size() const { return map_.size(); }
    const RigidRecord* find(uint64_t address) const;
    void store(uint64_t address, const RigidRecord& record);
    // Erases every record whose 64 bytes overlap [address, address + size),
    // in key order; everything when the address is 0 or the range wraps.
    // Answers how many went.
    uint64_t erase_overlapping(uint64_t address, uint64_t size);
    uint64_t clear();

private:
    using Map = std::map<uint64_t, RigidRecord>;
    void recycle(Map::iterator it);

    Map map_;
    std::vector<Map::node_type> spare_;
};

} // namespace nx::pace
