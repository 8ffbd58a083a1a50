// The host entries of NVN memory pools and buffers, the textures-by-pool
// index that CPU flushes consult, and the hooks by which higher layers wait
// for the GPU and hear of buffers going away.
#pragma once

#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

void MemoryPoolInitialize(CPU& cpu);
void MemoryPoolFinalize(CPU& cpu);
void MemoryPoolMap(CPU& cpu);
void MemoryPoolMapVirtual(CPU& cpu);
void MemoryPoolGetBufferAddress(CPU& cpu);
void MemoryPoolGetSize(CPU& cpu);
void MemoryPoolGetFlags(CPU& cpu);
void MemoryPoolFlushMappedRange(CPU& cpu);
void MemoryPoolInvalidateMappedRange(CPU& cpu);
void BufferInitialize(CPU& cpu);
void BufferFinalize(CPU& cpu);
void BufferMap(CPU& cpu);
void BufferGetAddress(CPU& cpu);
void BufferGetSize(CPU& cpu);
void BufferGetMemoryPool(CPU& cpu);
void BufferGetMemoryOffset(CPU& cpu);
void BufferFlushMappedRange(CPU& cpu);
void BufferInvalidateMappedRange(CPU& cpu);

// The pools whose GPU writes the CPU is about to see: finalising waits so the
// GPU stops using the storage, invalidating so the bytes are there.
enum class PoolWaitKind : uint32_t { finalize, invalidate };
// Waits until every queued submit is replayed, the replay thread is idle and
// the newest write-back submit is complete. Without a hook nothing waits.
using PoolGpuWait = void (*)(PoolWaitKind kind);
void set_pool_gpu_wait_hook(PoolGpuWait wait);
// Drops the recorded lists whose command memory starts inside the range.
using PoolListDrop = void (*)(uint64_t gpu_address, uint64_t size);
void set_pool_list_drop_hook(PoolListDrop drop);
// The guest-object mirror forgets a buffer (before initialise and finalise).
using BufferForget = void (*)(uint64_t buffer);
void set_buffer_forget_hook(BufferForget forget);
PoolGpuWait pool_gpu_wait_hook();
PoolListDrop pool_list_drop_hook();
BufferForget buffer_forget_hook();

// Half-open ranges [a, a + a_size) and [b, b + b_size) share a byte; the ends
// saturate instead of wrapping.
bool ranges_overlap(uint64_t a, uint64_t a_size, uint64_t b, uint64_t b_size);

// Flushes that found the pool without textures before taking the lock
// exclusively (diagnostics).
uint64_t flushes_without_textures();
void count_flush_without_textures();

} // namespace nx::nvn
