/*
 * Maps the input shared memory at the address the guest chose, sets up both controller entries and
 * starts the feeder thread once. A mapping runs in a fixed order: check the request, survey the
 * range, reserve, commit, fill the entries, publish the pointer. The feeder picks up that pointer
 * on each pass without taking the lock, so the entries must be complete before it is stored. A
 * false return means the call was not served; true means x0 holds the kernel result.
 */
#include "nx/hle/hid_memory.h"

#include "nx/core/svc_memory.h"
#include "nx/core/svc_result.h"
#include "nx/hle/hid_feeder.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::hle {

namespace {

constexpr uint64_t kPageSize = 0x1000;
// Windows places reservations on 64 KB boundaries, while committing works by page.
constexpr uint64_t kGranule = 0x10000;
constexpr uint64_t kPermissionRead = 1;

// The lock also guards `feeder_started`; `mapped` is atomic because the feeder reads it outside
// the lock.
struct InputMemoryState {
    std::mutex lock; // one mapping at a time
    std::atomic<void*> mapped{nullptr};
    bool feeder_started = false;
};

InputMemoryState& input_memory() {
    static InputMemoryState state;
    return state;
}

void* host_pointer(uint64_t address) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

// Whether any page of the range is committed, and whether its first page is
// free; false when the host cannot be asked.
bool survey_range(uint64_t address, uint64_t size, bool& any_committed, bool& first_free) {
    any_committed = false;
    first_free = false;
    uint64_t cursor = address;
    const uint64_t end = address + size;
    while (cursor < end) {
        MEMORY_BASIC_INFORMATION info{};
        if (VirtualQuery(host_pointer(cursor), &info, sizeof info) != sizeof info) return false;
        if (cursor == address) first_free = info.State == MEM_FREE;
        if (info.State == MEM_COMMIT) any_committed = true;
        // Each query describes a run of pages in the same state, so the cursor jumps to the end of
        // that run, which may lie beyond the range.
        cursor = reinterpret_cast<uint64_t>(info.BaseAddress) + info.RegionSize;
    }
    return true;
}

} // namespace

void init_controller_entries(void* shared_memory) {
    for (uint32_t player = 0; player < 2; ++player) {
        ControllerEntry* entry = controller_entry(shared_memory, player);
        // Zeroing comes first, since the fields not set below must read as 0. Equal sample numbers
        // mark state 0 as complete, and the feeder goes on from there with sample 2 at index 1.
        std::memset(entry, 0, sizeof *entry);
        const uint32_t connected = player == 0 ? 1 : 0;
        entry->connected = connected;
        entry->capacity = kControllerRingSize;
        entry->newest = 0;
        entry->count = 1;
        entry->ring[0].sample = 1;
        entry->ring[0].sample_again = 1;
        entry->ring[0].attributes = connected;
    }
}

void* input_shared_memory() {
    return input_memory().mapped.load(std::memory_order_acquire);
}

bool svc_map_input_shared_memory(GuestContext& ctx) {
    // The last test rejects a range that wraps past the top of the address space, which would make
    // the survey's end smaller than its start.
    const uint64_t address = ctx.x[1];
    if (static_cast<uint32_t>(ctx.x[0]) != kInputSharedMemoryHandle ||
        ctx.x[2] != kInputSharedMemorySize || ctx.x[3] != kPermissionRead ||
        (address & (kPageSize - 1)) != 0 || address == 0 ||
        address + kInputSharedMemorySize < address)
        return false;
    InputMemoryState& state = input_memory();
    std::lock_guard<std::mutex> guard(state.lock);
    bool any_committed = false, first_free = false;
    if (!survey_range(address, kInputSharedMemorySize, any_committed, first_free)) return false;
    // Committing again would succeed over memory in use, guest's or host's,
    // and the entries would overwrite it: the guest gets the kernel's answer
    // for memory that is not free instead.
    if (any_committed) {
        ctx.x[0] = kResultInvalidMemory;
        return true;
    }
    if (first_free) {
        // The reservation covers whole granules around the range: for address 0x20001000 it runs
        // from 0x20000000 to 0x20050000, though only 0x40000 bytes are committed. If the first
        // page is already reserved, this step is skipped and the commit uses that reservation.
        const uint64_t base = address & ~(kGranule - 1);
        const uint64_t end = (address + kInputSharedMemorySize + kGranule - 1) & ~(kGranule - 1);
        if (VirtualAlloc(host_pointer(base), end - base, MEM_RESERVE, PAGE_NOACCESS) !=
            host_pointer(base))
            return false;
    }
    if (VirtualAlloc(host_pointer(address), kInputSharedMemorySize, MEM_COMMIT, PAGE_READWRITE) !=
        host_pointer(address))
        return false;
    void* memory = host_pointer(address);
    init_controller_entries(memory);
    // The release store pairs with the acquire load in input_shared_memory, so a thread that sees
    // the pointer also sees the filled entries.
    state.mapped.store(memory, std::memory_order_release);
    nx::note_input_shared_memory(memory, kInputSharedMemorySize);
    if (!state.feeder_started) {
        // The thread gets player 1's entry and subtracts its offset to find the start of the
        // block.
        HANDLE thread = CreateThread(nullptr, 0, &nx::hid_feeder_thread,
                                     controller_entry(memory, 0), 0, nullptr);
        if (thread == nullptr) {
            nx::print(stderr, "Input feeder thread could not start (Windows error %lu)\n",
                      GetLastError());
            return false;
        }
        // Closing the handle does not end the thread. The flag is set only after a successful
        // start, so a later mapping can try again after a failure.
        CloseHandle(thread);
        state.feeder_started = true;
    }
    ctx.x[0] = kResultSuccess;
    nx::print(stdout, "%s", "Mapped player 1 and player 2 controller state\n");
    std::fflush(stdout);
    return true;
}

} // namespace nx::hle
