#include "nx/nvn/diag/submit_audit.h"

#include "nx/core/env_switch.h"
#include "nx/core/private_mapping.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <type_traits>

namespace nx::nvn {
namespace {

// switch VORELIN_SUBMIT_AUDIT [off]: 1...: running counters of submissions, replays and presents in
// the shared memory "Local\VorelinSubmitAudit29-<pid>" (current user only).
unsigned char* create_block() {
    const auto value = nx::env::value("VORELIN_SUBMIT_AUDIT");
    if (!value || value->empty() || (*value)[0] != '1') return nullptr;
    wchar_t name[128];
    if (format_wide(name, 128, L"Local\\VorelinSubmitAudit29-%lu",
                    static_cast<unsigned long>(GetCurrentProcessId())) < 0)
        return nullptr;
    const PrivateMapping m = create_private_mapping(name, kSubmitAuditBytes);
    if (m.view == nullptr) return nullptr;
    auto* block = static_cast<unsigned char*>(m.view);
    std::memset(block + 16, 0, kSubmitAuditBytes - 16);
    const uint32_t version = 1, pid = GetCurrentProcessId();
    std::memcpy(block + 8, &version, 4);
    std::memcpy(block + 12, &pid, 4);
    std::memcpy(block, "SAUDIT29", 8);
    return block;
}

thread_local uint64_t thread_copies = 0;
static_assert(std::is_trivially_destructible_v<decltype(thread_copies)>);
thread_local uint64_t thread_calls = 0;
static_assert(std::is_trivially_destructible_v<decltype(thread_calls)>);

} // namespace

int format_wide(wchar_t* buffer, size_t capacity, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vswprintf(buffer, capacity, format, args);
    va_end(args);
    // mingw answers the untruncated length where ISO C answers -1: a name cut
    // short would name another block, so it is an error either way.
    return n < 0 || static_cast<size_t>(n) >= capacity ? -1 : n;
}

unsigned char* open_submit_audit() {
    // The audited paths ask on every submit, present and counted command:
    // once decided, the answer is one load.
    static std::atomic<bool> decided{false};
    static unsigned char* block = nullptr;
    if (decided.load(std::memory_order_acquire)) return block;
    static std::once_flag once;
    std::call_once(once, [] {
        block = create_block();
        decided.store(true, std::memory_order_release);
    });
    return block;
}

void audit_add(AuditWord word, uint64_t value) {
    unsigned char* block = open_submit_audit();
    if (block == nullptr) return;
    auto* w = reinterpret_cast<uint64_t*>(block + static_cast<uint32_t>(word));
    std::atomic_ref<uint64_t>(*w).fetch_add(value, std::memory_order_relaxed);
}

void audit_replayed_submission(uint64_t replay_ns) {
    if (!submit_audit_on()) return;
    audit_add(AuditWord::ReplayedSubmissions, 1);
    audit_add(AuditWord::ReplayNs, replay_ns);
    audit_add(AuditWord::BufferToTextureCopies, thread_copies);
    audit_add(AuditWord::CallCommands, thread_calls);
    thread_copies = thread_calls = 0;
}

void audit_count_buffer_to_texture_copy() {
    if (submit_audit_on()) ++thread_copies;
}
void audit_count_call_commands() {
    if (submit_audit_on()) ++thread_calls;
}

} // namespace nx::nvn
