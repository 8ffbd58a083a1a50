// What corrected-transform upload tracking keeps: the constants the game
// uploaded from a corrected rigid matrix, by the constant block they went to,
// then by the address they were bound at; and, per thread, the matrix the
// game is loading and the draw it is binding for. The load, upload, bind and
// query of one draw run on one thread, as the game's render functions do.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/pace/rigid_records.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

namespace nx::pace {

struct UploadRecord {
    uint64_t source; // guest address the constant was written to
    uint64_t key;    // the constant block the game names
    uint64_t offset; // within the block
    uint64_t sequence;
    uint64_t owner; // lifetime id of the corrected matrix; 0 when not owned
    uint8_t content[64];
    uint8_t owned;
};
static_assert(sizeof(UploadRecord) == 112);

struct ResolvedUpload {
    UploadRecord upload;
    uint64_t address; // where the constant was bound
    uint64_t base;    // the bound block's base
};

// An instance's uploads, under its lock.
struct UploadMaps {
    static constexpr size_t kMaxKeys = 4096;
    static constexpr size_t kMaxRecordsPerKey = 4095;
    static constexpr size_t kMaxResolved = 65536;

    std::map<uint64_t, std::vector<UploadRecord>> destinations;
    std::map<uint64_t, ResolvedUpload> resolved;

    // Erases the resolved uploads whose 64 bytes overlap [address, address +
    // size), everything when the address is 0 or the range wraps; answers
    // how many went.
    uint64_t erase_resolved_overlapping(uint64_t address, uint64_t size);
    void clear() {
        destinations.clear();
        resolved.clear();
    }
};

// Per thread and instance.
struct UploadThreadRecords {
    RigidRecord loaded;
    uint8_t loaded_valid;
    uint8_t upload_owned; // the thread's last upload was owned
    uint8_t draw_armed;   // key and base both non-zero
    uint64_t draw_key;
    uint64_t draw_base;
};

} // namespace nx::pace
