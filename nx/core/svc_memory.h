// Memory kernel calls over the fixed guest address space: the heap size, the
// stack alias window, the layout query, the alias region, the time service's
// shared page and transfer memory. Each returns false when the call is not
// served (including a host failure inside it); the router then ends the
// process through nx::unhandled_svc. Guest-correctable errors are served: they
// put their result code in X0.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx {

// QueryMemory answers addresses from here on before the synchronisation stage.
inline constexpr uint64_t kModuleSpaceBegin = 0x7000000000;

// The record QueryMemory writes at X0.
struct MemoryInfo {
    uint64_t base;
    uint64_t size;
    uint32_t type;
    uint32_t attribute;
    uint32_t permission;
    uint32_t ipc_refcount;
    uint32_t device_refcount;
    uint32_t padding;
};
static_assert(sizeof(MemoryInfo) == 40);
static_assert(offsetof(MemoryInfo, base) == 0);
static_assert(offsetof(MemoryInfo, size) == 8);
static_assert(offsetof(MemoryInfo, type) == 16);
static_assert(offsetof(MemoryInfo, attribute) == 20);
static_assert(offsetof(MemoryInfo, permission) == 24);
static_assert(offsetof(MemoryInfo, ipc_refcount) == 28);
static_assert(offsetof(MemoryInfo, device_refcount) == 32);

inline constexpr uint32_t kMemoryTypeFree = 0;
inline constexpr uint32_t kMemoryTypeImage = 4;
inline constexpr uint32_t kMemoryTypeHeap = 5;
inline constexpr uint32_t kMemoryTypeShared = 6;
inline constexpr uint32_t kMemoryTypeStack = 0xB;
inline constexpr uint32_t kMemoryTypeThreadLocal = 0xC;
inline constexpr uint32_t kMemoryTypeInaccessible = 0x10;

inline constexpr uint32_t kPermissionNone = 0;
inline constexpr uint32_t kPermissionRead = 1;
inline constexpr uint32_t kPermissionReadWrite = 3;

// The time service's shared memory and the first transfer-memory handle.
inline constexpr uint32_t kTimeSharedMemoryHandle = 300;
inline constexpr uint32_t kFirstTransferMemoryHandle = 400;
inline constexpr uint32_t kTransferMemoryHandleCount = 32;

// 0x01: X1 size -> X0 result, X1 heap base.
bool svc_set_heap_size(GuestContext& ctx);
// 0x04: X0 destination in the stack alias window, X1 source, X2 size.
bool svc_map_memory(GuestContext& ctx);
// 0x05: X0 destination, X1 source, X2 size.
bool svc_unmap_memory(GuestContext& ctx);
// 0x06: X0 address of a MemoryInfo, X2 queried address -> X0 result, X1 page info.
bool svc_query_memory(GuestContext& ctx);
// The answer QueryMemory gives for one address; false when a host query fails.
bool query_guest_memory(uint64_t address, MemoryInfo& info);
// 0x2C / 0x2D: X0 address in the alias region, X1 size.
bool svc_map_physical_memory(GuestContext& ctx);
bool svc_unmap_physical_memory(GuestContext& ctx);
// 0x13 of handle 300: X1 address, X2 0x1000, X3 1 (read). False for anything else.
bool svc_map_time_shared_memory(GuestContext& ctx);
// 0x15: X1 address, X2 size -> X0 result, X1 handle.
bool svc_create_transfer_memory(GuestContext& ctx);
// 0x16 of a transfer-memory handle: W0 handle. False for other handles.
bool svc_close_transfer_memory(GuestContext& ctx);

// The input shared memory (handle 301) where its service last mapped it, for
// QueryMemory: the service records each mapping here. Null before the first.
void note_input_shared_memory(const void* base, uint64_t size);

// Fills a time shared memory page: the base time at its four slots.
void fill_time_page(void* page, uint64_t unix_seconds, uint64_t system_tick);

} // namespace nx
