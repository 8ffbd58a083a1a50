// The transform snapshot a uniform-buffer bind carries when the guest-object
// mirror holds a consistent transform record for the bound range: the replay
// then uses the record as captured at bind time.
#pragma once

#include "nx/nvn/cmd/cmd.h"

#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kTransformSnapshotSize = 160;
inline constexpr uint32_t kTransformSnapshotTag = 0x43303352; // "R30C"

// For a bind of stage 0, slot 0 being recorded: fills the 160-byte payload
// with the mirror's record and tags the command (mask = "R30C"); 1 when it
// did, 0 otherwise (the payload is then zero).
int capture_transform_snapshot(uint64_t command_buffer, Cmd& record, uint8_t* payload);

// How the snapshot asks the mirror of the fast paths, which sets this before
// the program starts. Without it no record is found.
using TransformMirrorLookup = int (*)(uint64_t command_buffer, uint64_t address, uint64_t size,
                                      uint8_t* record);
void set_transform_mirror_lookup(TransformMirrorLookup lookup);

} // namespace nx::nvn
