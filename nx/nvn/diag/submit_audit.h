// The submit audit block: running counters of submissions, replays and
// presents in named shared memory, for an outside tool watching how long the
// game waits on the replay. Written only by this process, never read by it;
// every update is one atomic add.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr size_t kSubmitAuditBytes = 320;

// Word offsets within the block.
enum class AuditWord : uint32_t {
    Submits = 64,
    SyncSubmits = 72,
    SyncWaitNs = 80,
    ReplayedSubmissions = 88,
    ReplayNs = 96,
    BufferToTextureCopies = 104,
    CallCommands = 112,
    PreQueueNs = 120,
    Presents = 128,
    PresentWaitNs = 136,
    QueueLatencyNs = 144,
};

// "Local\VorelinSubmitAudit29-<pid>"; the length or -1.
int format_wide(wchar_t* buffer, size_t capacity, const wchar_t* format, ...);

// The block when VORELIN_SUBMIT_AUDIT begins with '1', else null; decided once
// per process by whichever audited path runs first.
unsigned char* open_submit_audit();
inline bool submit_audit_on() {
    return open_submit_audit() != nullptr;
}

// Adds to one word; nothing while auditing is off.
void audit_add(AuditWord word, uint64_t value);

// After each replayed submission: one more replay, its time, and the calling
// thread's buffer-to-texture copy and CallCommands counts since the last one.
void audit_replayed_submission(uint64_t replay_ns);
// The replay counts those two commands here as it replays them.
void audit_count_buffer_to_texture_copy();
void audit_count_call_commands();

} // namespace nx::nvn
