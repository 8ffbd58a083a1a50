// The host side of a guest command buffer: its current list, its
// de-duplication cache, its command and control memory accounting and its
// copy strides, all under one spin lock. The guest's command memory is never
// written; the accounting only gives each ended list the range of command
// memory it stands for, so lists recorded over it can be retired.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <immintrin.h>

namespace nx::nvn {

class CommandBuffer : public Object {
public:
    CommandBuffer();
    ~CommandBuffer() override;

    std::atomic<uint32_t> lock{0};
    // Identity of the list the cache belongs to; only compared, and cleared
    // whenever the current list is replaced.
    const CmdList* dedup_list = nullptr;
    uint32_t dedup_index[64];
    CmdListRef list;
    uint64_t last_command_count = 0;
    uint64_t last_payload_count = 0;
    uint64_t command_memory_size = 0;
    uint64_t control_memory_size = 0;
    uint64_t command_memory_used = 0;
    uint64_t control_memory_used = 0;
    uint64_t command_memory_base = 0;
    uint64_t command_memory_pool = 0;
    uint64_t copy_row_stride = 0;
    uint64_t copy_image_stride = 0;
};

// Exchange with 1 until it returns 0; pause for the first 64 failed rounds,
// then give the processor away on every later one.
inline void spin_on_command_buffer(CommandBuffer& cb) {
    uint32_t rounds = 0;
    while (cb.lock.exchange(1, std::memory_order_acquire) != 0) {
        do {
            if (rounds < 64) {
                ++rounds;
                _mm_pause();
            } else {
                SwitchToThread();
            }
        } while (cb.lock.load(std::memory_order_relaxed) != 0);
    }
}

class CommandBufferLock {
public:
    explicit CommandBufferLock(CommandBuffer& cb)
        : cb_(&cb), held_(lock_order_acquire_held(LockClass::command_buffer)) {
        spin_on_command_buffer(cb);
    }
    ~CommandBufferLock() { unlock(); }
    void unlock() {
        if (!cb_) return;
        cb_->lock.store(0, std::memory_order_release);
        lock_order_release_held(held_, LockClass::command_buffer);
        cb_ = nullptr;
    }
    CommandBufferLock(const CommandBufferLock&) = delete;
    CommandBufferLock& operator=(const CommandBufferLock&) = delete;

private:
    CommandBuffer* cb_;
    uint32_t* held_;
};

// Inline: every recorded command starts here.
inline CommandBuffer* find_command_buffer(uint64_t guest_address) {
    return find_object<CommandBuffer, ObjectKind::command_buffer>(guest_address);
}

// Process-wide counters.
struct CommandCounters {
    std::atomic<uint64_t> lists_ended{0};
    std::atomic<uint64_t> commands_ended{0};
    std::atomic<uint64_t> calls{0}; // handles passed to CallCommands
    std::atomic<uint64_t> unknown_records{0};
    std::atomic<uint64_t> next_handle{1};
    // Skinning-list trace.
    std::atomic<uint64_t> skinned_lists{0};
    std::atomic<uint64_t> skinned_calls{0};
    std::atomic<uint64_t> skinned_replays{0};
};
CommandCounters& command_counters();

// The lifecycle behind the command-buffer entries. Entries on an address that
// names no command buffer do nothing; getters then answer 0.
void initialize_command_buffer(uint64_t cb);
void finalize_command_buffer(uint64_t cb);
void begin_recording(uint64_t cb);
// Ends the current list and returns its handle; `caller` is the guest's
// return address, for the list trace.
uint64_t end_recording(uint64_t cb, uint64_t caller);
void add_command_memory(uint64_t cb, uint64_t memory_pool, uint64_t offset, uint64_t size);
void add_control_memory(uint64_t cb, uint64_t size);
void set_copy_row_stride(uint64_t cb, uint64_t stride);
void set_copy_image_stride(uint64_t cb, uint64_t stride);
uint64_t copy_row_stride(uint64_t cb);
uint64_t copy_image_stride(uint64_t cb);
uint64_t command_memory_used(uint64_t cb);
uint64_t command_memory_size(uint64_t cb);
uint64_t command_memory_free(uint64_t cb);
uint64_t control_memory_used(uint64_t cb);
uint64_t control_memory_size(uint64_t cb);
uint64_t control_memory_free(uint64_t cb);

// The skinning-list trace of nvnCommandBufferCallCommands: counts and, for
// the first 40, prints each called handle whose list has skinned binds.
void trace_skinned_calls(uint64_t cb, const uint64_t* handles, size_t count);

// Reservations for the list after one of b commands and d payloads.
uint64_t reserved_commands(uint64_t b);
uint64_t reserved_payloads(uint64_t d);

// Hooks of the layers above recording. The native mirror drops what it knows
// of a command buffer when it is initialised, begins recording or is
// finalised.
void set_mirror_forget_hook(void (*forget)(uint64_t command_buffer));
// For the skinning-list trace: -1 unknown program, 0 not a skinning program,
// 1 a skinning program; `key` gets the first 8 characters of its last
// vertex-stage key, or "-".
void set_program_skinning_hook(int (*skinning)(uint64_t program, char key[9]));
// The hook's answer (-1 and "-" without one), for the replay's trace.
int program_skinning(uint64_t program, char key[9]);

} // namespace nx::nvn
