// Snapshot versions of published pools that replays may still read. The
// pool publisher prunes and counts them through its hooks, which the
// program's wiring sets to the two functions below.
#pragma once

#include "nx/nvn/resources/pool_publication.h"

#include <cstdint>

namespace nx::nvn {

// Drops, from every slot of the map, the versions whose mark is at or below
// `mark`, releasing their references; emptied slots go.
void prune_snapshot_versions(uint64_t mark, SnapshotVersionMap& versions);
// Versions added with `note_snapshot_versions_added` and not pruned since.
uint64_t live_snapshot_versions();
void note_snapshot_versions_added(uint64_t count);

} // namespace nx::nvn
