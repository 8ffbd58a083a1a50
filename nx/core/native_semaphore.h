// Host semaphores for the game's model-load queue: inside the game's queue
// functions, the SDK semaphore wait, release and count query on one
// registered queue become host atomics and address waits. Every other
// semaphore keeps going through the SDK's own functions.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>

namespace nx {

// Guest addresses of this game's model-load queue code.
inline constexpr uint64_t kModelQueueConstructor = 0x70002fd400;
inline constexpr uint64_t kModelQueueConstructorCaller = 0x70002fd3c0;
inline constexpr uint64_t kModelQueuePost = 0x70002fd590;
inline constexpr uint64_t kModelQueuePostLive = 0x70002fd650;
inline constexpr uint64_t kModelQueueTake = 0x70002fd6e0;
inline constexpr uint64_t kModelQueueWorkerLoop = 0x70002fd780;
inline constexpr uint64_t kModelQueueSend = 0x70002fd840;
inline constexpr uint64_t kModelQueueTable = 0x70031ce310;
// The main module's import stubs of the SDK semaphore functions.
inline constexpr uint64_t kSdkSemaphoreWaitStub = 0x70005c88c0;
inline constexpr uint64_t kSdkSemaphoreReleaseStub = 0x70005c88d0;
inline constexpr uint64_t kSdkSemaphoreCountStub = 0x70005c88f0;

inline constexpr uint32_t kModelQueueCapacity = 10240;

// Offsets into the guest queue object.
namespace model_queue {
inline constexpr uint64_t kFilled = 0;   // filled-slots semaphore base
inline constexpr uint64_t kFree = 40;    // free-slots semaphore base
inline constexpr uint64_t kCount = 20;   // from a semaphore base
inline constexpr uint64_t kMaximum = 24; // from a semaphore base
inline constexpr uint64_t kMutex = 96;
inline constexpr uint64_t kState = 128;
inline constexpr uint64_t kRing = 136;
inline constexpr uint64_t kCapacity = 144;
inline constexpr uint64_t kReadIndex = 148;
inline constexpr uint64_t kWriteIndex = 152;
} // namespace model_queue

// Woven at the end of the queue constructor: registers `queue` when the
// constructor was called from the game's model-queue set-up (caller
// 0x70002fd3c0, X1 = 10240, X2 = 2), the switch is on and the fresh queue
// has the layout this build expects. Returns 1 when this call registered it.
int model_queue_constructed(uint64_t queue, uint64_t caller, uint64_t x1, uint64_t x2);

// The registered queue's guest address, or 0.
uint64_t registered_model_queue();

// In place of the SDK's semaphore wait: X0 = semaphore base.
void model_queue_semaphore_wait(GuestContext& ctx);
// In place of the SDK's semaphore release: X0 = semaphore base, X1 = count.
void model_queue_semaphore_release(GuestContext& ctx);
// In place of the SDK's semaphore count query in the send callback: X0 =
// semaphore base; the answer goes to X0.
void model_queue_semaphore_count(GuestContext& ctx);

// Around the post into queue number W0: host producers of queue 2 are
// serialised with each other.
void model_queue_post_begin(uint32_t queue_number);
void model_queue_post_end(uint32_t queue_number);

} // namespace nx
