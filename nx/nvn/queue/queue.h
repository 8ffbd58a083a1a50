// The host side of the game's queues and syncs: one guest submit becomes one
// replay job, a fence becomes a job on the same queue, and every CPU wait of
// the game waits until the replay has reached the point it asked for (and,
// for syncs, until the GPU has finished the submit that carried it).
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/queue/subsystem_hooks.h"

#include <atomic>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

enum class CpuWaitKind : uint32_t {
    SyncWait = 0,
    QueueFinish = 1,
    PoolInvalidate = 2,
    PoolFinalize = 3
};
inline constexpr uint32_t kCpuWaitKinds = 4;

struct CpuWaitRecord {
    const char* label;
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> blocked{0};
    std::atomic<uint64_t> blocked_ns{0};
};
CpuWaitRecord& cpu_wait_record(CpuWaitKind kind);

// A fence object; all fields 0 is complete.
class Sync : public Object {
public:
    std::atomic<uint64_t> gpu_serial{0};     // newest submit serial when the fence job ran
    std::atomic<uint64_t> fence_ticket{0};   // the fence job's replay ticket
    std::atomic<uint64_t> fenced_submits{0}; // submits queued when the fence was inserted
};

Sync* find_sync(uint64_t guest_address);

// Submits queued by QueueSubmitCommands and replayed by their jobs.
uint64_t submits_queued();
uint64_t submits_replayed();
uint64_t handles_submitted();
uint64_t unknown_handles();
uint64_t blocked_cpu_waits();

// Blocks until that many submits were replayed, at most 2 s (then logs and
// gives up); NX_SYNC_LOOSE makes it return at once, uncounted.
void wait_until_replayed(uint64_t target, CpuWaitKind kind);
// Waits for every submit queued so far.
void wait_submits_replayed(CpuWaitKind kind);
// Every queued submit replayed, the replay queue idle and the device idle.
bool wait_gpu_idle();

// The stamps of the submission the calling thread replays now.
uint64_t replay_frame_number();
nx::pace::PacingWord replay_pacing_word();

// The host entries.
void SyncInitialize(CPU& cpu);
void SyncFinalize(CPU& cpu);
void SyncWait(CPU& cpu);
void QueueInitialize(CPU& cpu);
void QueueFinalize(CPU& cpu);
void QueueSubmitCommands(CPU& cpu);
void QueueFlush(CPU& cpu);
void QueueFinish(CPU& cpu);
void QueueFenceSync(CPU& cpu);
void QueueWaitSync(CPU& cpu);
// X0 queue, X1 window, X2 texture index: paced, counted and shown by a
// replay job (present_pacing.h).
void QueuePresentTexture(CPU& cpu);

} // namespace nx::nvn
