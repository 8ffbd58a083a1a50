// The table from command handles to ended lists. The guest never releases a
// handle, so lists are retired here: when another list is recorded over the
// same command memory, when the memory pool holding it is finalised, and by
// a safety net that caps the live handles. A history of drops says why a
// handle names no list.
#pragma once

#include "nx/nvn/cmd/cmd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::nvn {

// One drop of the history.
struct DropRecord {
    uint64_t handle;
    uint64_t reason; // 0 safety net, all ones pool finalised, else the handle recorded over it
    uint64_t range_start;
    uint64_t range_end;
    uint64_t pool;
    uint64_t command_buffer;
    uint64_t uses;
    uint64_t dropper_start; // pool drops: the pool's GPU range
    uint64_t dropper_end;
    uint64_t dropper_pool;
    uint64_t dropper_command_buffer;
    float recorded_at; // clock seconds
    float dropped_at;
};
static_assert(sizeof(DropRecord) == 96);
static_assert(offsetof(DropRecord, dropper_start) == 56);
static_assert(offsetof(DropRecord, dropper_command_buffer) == 80);
static_assert(offsetof(DropRecord, recorded_at) == 88);
static_assert(offsetof(DropRecord, dropped_at) == 92);

inline constexpr uint64_t kPoolDropReason = ~uint64_t{0};
inline constexpr uint64_t kDropRingSlots = 524288;

// Registers an ended list under its handle with its range of guest command
// memory [start, end); retires the lists it overlaps and runs the safety net.
// `lists_ended` is the ended-list count this list made, for the periodic line.
void register_cmd_list(uint64_t handle, CmdListRef list, uint64_t range_start, uint64_t range_end,
                       uint64_t pool, uint64_t command_buffer, uint64_t lists_ended);

// The list of a live handle, counting a use; empty otherwise.
CmdListRef find_cmd_list(uint64_t handle);
// The same without counting a use.
CmdListRef peek_cmd_list(uint64_t handle);
// What the table knows of a live handle.
struct HandleInfo {
    bool live;
    uint64_t range_start;
    uint64_t range_end;
    uint64_t pool;
    uint64_t command_buffer;
    uint64_t uses;
};
HandleInfo peek_handle_info(uint64_t handle);
// Retires the lists starting inside [gpu_address, gpu_address + size).
void drop_lists_in_pool(uint64_t gpu_address, uint64_t size);
// Why the handle names no list.
std::string describe_missing_handle(uint64_t handle);

struct HandleTableStats {
    size_t live;
    size_t queued;
    uint64_t overlap_drops;
    uint64_t pool_drops;
    uint64_t safety_drops;
    uint64_t safety_drops_used;
};
HandleTableStats handle_table_stats();

// Seconds since the clock's first reading.
double handle_clock_seconds();

} // namespace nx::nvn
