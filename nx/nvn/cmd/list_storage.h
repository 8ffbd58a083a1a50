// Command lists and the park that recycles their large arrays: lists dropped
// on the replay side give their storage to the next lists that begin, instead
// of freeing and reallocating it every frame.
#pragma once

#include "nx/nvn/cmd/cmd.h"

#include <cstdint>

namespace nx::nvn {

// A new empty list. The parking form carries the deleter that parks its
// arrays (when parking is on); the plain form shares one allocation with its
// reference count.
CmdListRef new_cmd_list(bool parking_form);

// Under the park lock, gives the list a parked command array of at least
// `commands` records and a parked payload array of at least `payloads`
// entries where its own are smaller.
void take_parked_storage(CmdList& list, uint64_t commands, uint64_t payloads);

struct ListParkStats {
    uint64_t parked; // arrays parked since start
    uint64_t reused; // arrays taken back since start
    uint64_t bytes;  // bytes parked now
    uint64_t arrays; // arrays parked now
};
ListParkStats list_park_stats();

inline constexpr uint64_t kParkMinBytes = 16384;
inline constexpr uint64_t kParkMaxArrays = 511;
inline constexpr uint64_t kParkMaxBytes = 268435456;

} // namespace nx::nvn
