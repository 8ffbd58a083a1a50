// The hid shared memory (handle 301) as the game reads it: two controller
// entries, each with a ring of 17 states, and the kernel call that maps it.
#pragma once

#include "nx/core/guest_context.h"

#include <cstddef>
#include <cstdint>

namespace nx::hle {

inline constexpr uint32_t kInputSharedMemoryHandle = 301;
inline constexpr uint64_t kInputSharedMemorySize = 0x40000;
inline constexpr uint64_t kPlayer1EntryOffset = 0x9A00;
inline constexpr uint64_t kPlayer2EntryOffset = 0xEA00;
inline constexpr uint64_t kControllerRingSize = 17;

// One controller state. Readers take it as complete when `sample` equals
// `sample_again`; `sample` is written last.
struct ControllerState {
    uint64_t sample;
    uint64_t sample_again;
    uint64_t buttons;
    int32_t sticks[4];   // left x, left y, right x, right y
    uint32_t attributes; // 1 connected
    uint32_t reserved;
};
static_assert(sizeof(ControllerState) == 48);
static_assert(offsetof(ControllerState, sample_again) == 8);
static_assert(offsetof(ControllerState, buttons) == 16);
static_assert(offsetof(ControllerState, sticks) == 24);
static_assert(offsetof(ControllerState, attributes) == 40);

struct ControllerEntry {
    uint32_t connected;
    uint8_t unused[0x2C];
    uint64_t capacity;
    uint64_t newest;
    uint64_t count;
    ControllerState ring[kControllerRingSize];
};
static_assert(offsetof(ControllerEntry, capacity) == 0x30);
static_assert(offsetof(ControllerEntry, newest) == 0x38);
static_assert(offsetof(ControllerEntry, count) == 0x40);
static_assert(offsetof(ControllerEntry, ring) == 0x48);
static_assert(kPlayer1EntryOffset + sizeof(ControllerEntry) <= kPlayer2EntryOffset);
static_assert(kPlayer2EntryOffset + sizeof(ControllerEntry) <= kInputSharedMemorySize);

inline ControllerEntry* controller_entry(void* shared_memory, uint32_t player) {
    return reinterpret_cast<ControllerEntry*>(
        static_cast<unsigned char*>(shared_memory) +
        (player == 0 ? kPlayer1EntryOffset : kPlayer2EntryOffset));
}

// Both entries as at mapping: player 1 connected, player 2 not, each ring
// holding one state (sample 1 at index 0).
void init_controller_entries(void* shared_memory);

// 0x13 MapSharedMemory of handle 301: X1 a page-aligned address, X2 0x40000,
// X3 1 (read); false for anything else or when the host fails. Memory already
// committed anywhere in the range is answered 0xD401 and left as it is. The
// first mapping starts the feeder; a later one (at another, free address)
// gets fresh entries and the feeder moves there.
bool svc_map_input_shared_memory(GuestContext& ctx);

// The shared memory the feeder writes, null before the first mapping.
void* input_shared_memory();

} // namespace nx::hle
