// How the CPU paths read ranges an earlier CPU dispatch of the submit may
// have rewritten, and write their output into a shadow of the destination
// instead of guest memory. A refusal (null, false) sends the caller to the
// GPU; nothing here fails loudly.
#pragma once

#include "nx/skin/shadow_ranges.h"

#include <cstdint>

namespace nx::nvn::replay {

// The shadow entry a claim found, keyed at its start; null for none.
using ShadowRecord = ShadowRangeMap::Entries::value_type*;

// Bytes the CPU may read for [p, p + n): the guest's own without a shadow,
// the one covering shadow's unless the GPU reads it, else null.
const uint8_t* cpu_readable_bytes(const void* p, uint64_t n);
// The same unless a GPU may have written the bytes; null for null p or n 0.
const uint8_t* settled_range_bytes(const void* p, uint64_t n);
// Whether the CPU may write [p, p + n): true with no shadow there (record
// null) or one shadow starting at p, large enough and not read by the GPU
// (record it).
bool claim_destination_range(const void* p, uint64_t n, ShadowRecord& record);
// The shadow bytes of [p, p + n), a new shadow made when record is null;
// null when no upload memory could be had.
uint8_t* open_destination_shadow(const void* p, uint64_t n, ShadowRecord record);
// A shadow for [p, p + n) that is not in the map yet (copy.host null when no
// upload memory could be had).
ShadowRange make_destination_shadow(const void* p, uint64_t n);
// A kernel wrote the first `written` bytes of the value's copy: the rest is
// filled from the previous contents and the value goes into the map.
void install_destination_shadow(const void* p, uint64_t written, ShadowRange value);
// After a CPU write of the first `written` bytes: the derived state
// dropped, a device mirror asked for.
void mark_shadow_cpu_written(ShadowRange& value, uint64_t written);
// The entry starting exactly at p, or null.
ShadowRecord find_shadow_at(const void* p);
// n + 16, plus 64 KiB unless NX_CPU_LAZY_TAIL is exactly "1".
uint64_t shadow_capacity(uint64_t n);
// Whether the asynchronous upload ring has room for a shadow of n bytes
// besides what this submit took; never without that ring.
bool upload_room_for_shadow(uint64_t n);

} // namespace nx::nvn::replay
