// Environment switches of command recording and command handles; each is
// read once.
#pragma once

#include <cstdint>

namespace nx::nvn {

// VORELIN_PARALLEL93 does not begin with "0": payloads are de-duplicated.
bool payload_dedup_enabled();
// VORELIN_PARALLEL161 does not begin with "0": list storage is parked.
bool list_parking_enabled();
// VORELIN_NVN_LIST_RESERVE unset or exactly "1": lists are reserved ahead.
bool list_reserve_enabled();
// NX_CMD_REGION_OLD set: command memory is placed by guest pool address.
bool command_region_old();
// NX_TRACE_SKINLISTS set.
bool trace_skinning_lists();
// NX_NVN_LISTS set.
bool trace_ended_lists();
// NX_KEEP_HANDLES in C notation; 262,144 when unset or not a number.
uint64_t keep_handles();
// Parses the text as NX_KEEP_HANDLES does.
uint64_t parse_keep_handles(const char* text);
// NX_HANDLES_OLD set: no queue compaction, the net counts queued pairs.
bool handles_old();
// NX_CMD_DROPS set: every drop goes to the drop ring.
bool drop_ring_enabled();
// NX_CMD_POOL_DROP does not begin with "0".
bool pool_drop_enabled();

} // namespace nx::nvn
