// The interpolation backend: pairs of decoded NV12 movie pictures go to
// tweenbridge on a thread of its own, and the in-between pictures come back
// converted to the movie texture's BGRA, kept per pair until the present
// side takes them. Only the newest pair matters: a newer pair replaces one
// still waiting, and results that arrive after their pair was replaced are
// thrown away. tweenbridge.dll is loaded once, from the program's own
// folder; when it is missing or unusable, movies play without it.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

struct TweenbridgeHandle; // the library's own, opaque

namespace nx::movie {

struct InterpolationJob {
    uint64_t generation;
    uint64_t right_frame_number;
    uint64_t deadline; // movie clock; 0 = none
    uint32_t width, height, phase_count;
    std::unique_ptr<uint8_t[]> left, right; // NV12 copies, width x height x 3 / 2 bytes
};

inline constexpr uint32_t kMaxPhases = 16;
inline constexpr uint32_t kPairSlots = 6;

struct InterpolationPhase {
    uint64_t byte_size;
    std::unique_ptr<uint8_t[]> picture; // BGRA, or null
};

struct InterpolationPairSlot {
    uint64_t pair_id; // the right frame number; 0 = empty
    uint32_t phase_count;
    InterpolationPhase phases[kMaxPhases]; // by phase; entry 0 stays empty
};

// One per process, never freed.
struct InterpolationWorker {
    std::atomic<uint8_t> started{0};
    std::atomic<uint8_t> ready{0};
    SRWLOCK lock = SRWLOCK_INIT; // guards everything below
    CONDITION_VARIABLE job_signal = CONDITION_VARIABLE_INIT;
    std::unique_ptr<InterpolationJob> pending_job;
    uint64_t current_generation = 0; // 0 = none
    uint64_t current_pair = 0;
    InterpolationPairSlot pair_slots[kPairSlots] = {};
};

InterpolationWorker& interpolation_worker();

void start_interpolation_backend();
int interpolation_backend_ready();
// 1 queued, 0 dropped (sizes, phase count, backend not ready, a pair not
// newer than the last one of the generation, memory).
int interpolation_submit_pair(uint64_t generation, uint64_t right_frame_number, uint32_t width,
                              uint32_t height, const uint8_t* left, const uint8_t* right,
                              uint32_t phase_count, uint64_t deadline);
int interpolation_frame_ready(uint64_t generation, uint64_t pair, uint32_t phase_count,
                              uint32_t phase);
// Moves the picture into `destination` when `byte_size` is its size; a
// picture can be taken once.
int interpolation_take_frame(uint64_t generation, uint64_t pair, uint32_t phase_count,
                             uint32_t phase, void* destination, uint64_t byte_size);
void interpolation_forget_generation(uint64_t generation);

// The backend thread: loads tweenbridge and then runs jobs forever. Returns
// 0 when loading fails.
DWORD WINAPI load_interpolation_backend(void* worker);

// tweenbridge's four exports as the backend binds them by name. The library
// sits above every runtime folder, so its header is not included here; the
// movie tests hold these to its declarations.
using BridgeOpenFn = ::TweenbridgeHandle* (*)();
using BridgeBeginFn = int32_t (*)(::TweenbridgeHandle*, const uint8_t*, const uint8_t*, uint32_t,
                                  uint32_t, uint32_t);
using BridgeFrameFn = int32_t (*)(::TweenbridgeHandle*, uint32_t, uint8_t*);
using BridgeCloseFn = void (*)(::TweenbridgeHandle*);

// What the backend thread calls of tweenbridge.
struct TweenbridgeCalls {
    ::TweenbridgeHandle* handle;
    BridgeBeginFn begin;
    BridgeFrameFn frame;
};
// The backend thread's two steps: wait for the pending job and take it; run
// it through the bridge, storing each in-between picture while its pair is
// still the newest. Under no lock while the bridge runs.
std::unique_ptr<InterpolationJob> wait_for_interpolation_job(InterpolationWorker& worker);
void run_interpolation_job(InterpolationWorker& worker, const TweenbridgeCalls& bridge,
                           const InterpolationJob& job);

} // namespace nx::movie
