// Asynchronous submission: several submissions in flight, each recorded into
// a frame slot of its own (up to 8 parts, each with its fence), queued without
// waiting and retired later, when the CPU needs its results or the slot is
// needed again. Every queued submission gets the next serial; the game's CPU
// waits become waits for serials, on a timeline semaphore or by retiring.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace nx::nvn {

// The switches (each read once).
bool async_gpu_enabled();    // NX_ASYNC_GPU > 0, or pipelined mode
bool pipelined_submits();    // NX_PIPELINED > 0 while NX_ASYNC_GPU is not
uint32_t frames_in_flight(); // 2, 3 or 4
bool timeline_sync_wanted();
bool cpu_async_compute_enabled();
// Timeline SyncWait is active: wanted, created, and not disabled since.
bool timeline_sync_wait_enabled();
// VORELIN_PARALLEL118 (on unless it begins with "0"): a timeline sync wait
// on a serial that carries no pending write-back returns at once.
bool parallel_sync_waits();
// The highest serial below every in-flight slot holding write-back regions.
uint64_t write_back_free_serial();

// Device creation.
bool init_async_frames(VkCommandPool context_pool, uint32_t family, VkBuffer upload_buffer,
                       uint8_t* mapped, uint64_t size);
bool create_timeline_sync();

// Takes the next slot (retiring what it still holds) and begins part 0;
// null when the buffer cannot begin. The replay flag is set for submission
// replays, clear for presents.
VkCommandBuffer begin_async_frame(bool replay);
// The current slot's current part, or the argument when no slot is current.
VkCommandBuffer current_command_buffer(VkCommandBuffer fallback);
// Ends the current part, queues it and begins the next. Compute-written
// copies live in the ring: when the parts to come could take it round onto
// this submission's queued bytes, the pending write-backs are taken first,
// host-ready ones written at once, the others once the queued parts are
// done (none when a part never reached the GPU).
VkCommandBuffer begin_next_submit_part();
// With NX_SUBMIT_CHUNK_DRAWS = N: a part boundary once N draws were replayed
// since the part's first command (2N while a render pass is open), at most
// 6 parts. Returns the buffer to go on with.
VkCommandBuffer maybe_chunk_split(VkCommandBuffer cb, uint64_t draws, bool pass_open);
// The present's acquire semaphore: the next slot's, once that slot retired.
VkSemaphore async_acquire_semaphore();
// Pipelined mode: the index of the last list with compute dispatches (the
// submission splits right after its last dispatch, so that the write-backs
// can start while the rest still runs), or -1. Not `allowed` (GPU queries
// that must stay in one command buffer): -1, and no split after a dispatch.
int pipelined_split_point(const std::vector<CmdListRef>& lists, bool allowed);
// Dispatches of the list and the lists it calls, 8 levels deep.
uint32_t count_list_dispatches(const CmdList& list);
// After every replayed dispatch; splits at the last expected one.
VkCommandBuffer split_submit_after_commands(VkCommandBuffer cb);
VkCommandBuffer split_after_dispatches(VkCommandBuffer cb);
// Queues the current slot's last part; the regions are written back once
// its fences have signalled. With the wait flag, waits for it at once.
void async_submit(VkSemaphore wait, VkSemaphore signal, replay::WriteBackRegions regions,
                  bool wait_now);
// Retires the oldest submission in flight; false when none is.
bool retire_oldest();
// Retires everything in flight and waits for the slots' resets.
void drain_async_submits();
// Ring bytes the current part has taken (the submission's, and the ring's
// size, are nx/nvn/vulkan/device_hooks.h's async_upload_bytes and
// async_upload_capacity).
uint64_t async_part_upload_bytes();

// The game's sync wait: the timeline when it can answer, else fences. True
// when it had to wait.
bool wait_sync_serial(uint64_t serial);
// Fence-based: retires until the serial has completed. True when it waited.
bool wait_async_serial(uint64_t serial);
// The newest submission that carried write-back regions: what the CPU waits
// for before it reads what the GPU wrote. 0 outside asynchronous,
// non-pipelined mode.
uint64_t last_write_back_serial();

// Device-local scratch space of the current replay slot: 1 byte to 64 MiB,
// 256-byte aligned, reused from offset 0 at the slot's next begin. All zero
// when there is none.
struct ScratchAllocation {
    VkBuffer buffer = VK_NULL_HANDLE;
    uint64_t offset = 0;
};
ScratchAllocation async_upload_alloc(uint64_t size);

// The statistics lines over the frames, the pipelined line last.
void print_async_statistics(uint32_t frames);
// The dedicated staging buffers made, and their bytes, since the last call
// (the GPU images count them); the staging line reports them.
using StagingStatistics = void (*)(uint64_t& buffers, uint64_t& bytes);
void set_staging_statistics_source(StagingStatistics take);

} // namespace nx::nvn
