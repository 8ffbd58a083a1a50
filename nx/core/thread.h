// Guest threads on Windows threads: the table of 64 guest thread records and
// the kernel calls that create, start, end, describe, wait on and cancel them.
// Guest priorities and core masks are recorded and reported back, never
// applied to the host threads.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx {

inline constexpr uint32_t kGuestThreadCount = 64;
inline constexpr uint32_t kFirstGuestThreadHandle = 200;
inline constexpr uint32_t kMainThreadHandle = 1;
inline constexpr uint32_t kCurrentThreadPseudoHandle = 0xFFFF8000;
// Guest handles 100..107 name host events the IPC stage creates.
inline constexpr uint32_t kFirstHostEventHandle = 100;
inline constexpr uint32_t kHostEventCount = 8;

// Ideal core and affinity mask, kept together.
struct CoreRecord {
    uint32_t ideal_core;
    uint32_t pad;
    uint64_t affinity_mask;
};

// One guest thread record; index i has guest handle 200 + i and slot 1 + i.
struct GuestThreadSlot {
    GuestContext context;
    void* thread;      // Windows thread handle; null when the record is free
    uint64_t tls_page; // 0x3100010000 + i * 0x10000 while the record is in use
    uint32_t closed;   // the guest closed the thread's handle
    uint32_t creating; // a CreateThread in progress holds the record
    uint64_t thread_id;
    uint32_t priority;
    uint32_t pad;
    CoreRecord core;
};
static_assert(offsetof(GuestThreadSlot, context) == 0);

// ---- kernel calls (registers as in the Horizon ABI) ----------------------
// Each returns false when the call, with these arguments, is not one this
// stage serves; the router then ends the process as an unhandled call.

// 0x08: X1 entry, X2 argument, X3 stack top, W4 priority, W5 ideal core
// -> X0 result, X1 handle.
bool svc_create_thread(GuestContext& ctx);
// 0x09: W0 handle -> X0 result. False for handles outside 200..263.
bool svc_start_thread(GuestContext& ctx);
// 0x0A: ends the calling guest thread; false (fatal) on the main thread.
bool svc_exit_thread(GuestContext& ctx);
// 0x0B: X0 nanoseconds (signed).
bool svc_sleep_thread(GuestContext& ctx);
// 0x0C: W1 handle -> X0 result, X1 priority.
bool svc_get_thread_priority(GuestContext& ctx);
// 0x0D: W0 handle, W1 priority -> X0 result.
bool svc_set_thread_priority(GuestContext& ctx);
// 0x0E: W2 handle -> X0 result, X1 ideal core, X2 mask.
bool svc_get_thread_core_mask(GuestContext& ctx);
// 0x0F: W0 handle, W1 ideal core, X2 mask -> X0 result.
bool svc_set_thread_core_mask(GuestContext& ctx);
// 0x10: -> X0 the calling thread's ideal core.
bool svc_get_current_processor_number(GuestContext& ctx);
// 0x16 for handles 200..263: W0 handle -> X0 result. False for other handles.
bool svc_close_thread_handle(GuestContext& ctx);
// 0x18: X1 address of u32 handles, W2 count, X3 timeout ns -> X0 result, X1 index.
bool svc_wait_synchronization(GuestContext& ctx);
// 0x19: W0 handle -> X0 result.
bool svc_cancel_synchronization(GuestContext& ctx);
// 0x25: W1 handle -> X0 result, X1 id.
bool svc_get_thread_id(GuestContext& ctx);

// Routes the thread calls above by number; false for any other number.
bool handle_thread_svc(GuestContext& ctx, uint32_t number);

// ---- host routines -------------------------------------------------------

// Record i of the table (0..63); the record's fields change only under the
// thread-table lock.
GuestThreadSlot& guest_thread_slot(uint32_t index);
// The record a context belongs to, or -1 for the main thread's context.
int guest_thread_index(const GuestContext& ctx);
// Highest slot number (1 + record index) ever in use; grows only.
uint32_t highest_guest_slot_in_use();

// With the thread-table lock held exclusive: the first reusable record, or -1.
int find_free_thread_slot();
// Releases the TLS page and the closed Windows handle of a record.
void release_thread_slot_resources(GuestThreadSlot& record);
// The Windows thread routine of a guest thread.
unsigned long __stdcall guest_thread_start(void* record);

void wait_synchronization(GuestContext& ctx);
// handle 1 (main), 0xFFFF8000 (the calling thread, slot `calling_slot`) or
// 200..263; returns the result code.
uint32_t cancel_synchronization(uint32_t handle, uint32_t calling_slot);
// call 0x0E or 0x0F; `current` is the calling thread's core record and `live`
// the live records' core records (null where a record is not live).
void handle_core_mask_svc(GuestContext& ctx, uint32_t call, CoreRecord* current,
                          CoreRecord* const* live, uint32_t count);

// The host event of guest handles 100..107, or null. The IPC stage registers
// its events with set_host_event_for_handle.
void* host_event_for_handle(uint32_t handle);
void set_host_event_for_handle(uint32_t handle, void* event);

// The main guest thread's real Windows handle (guest handle 1), set at boot;
// cancellation of handle 1 queues its wake there.
void set_main_guest_thread_handle(void* thread);

// An empty asynchronous procedure, queued only to interrupt alertable waits.
void __stdcall wake_apc(uintptr_t);

} // namespace nx
