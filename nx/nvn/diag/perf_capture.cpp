/*
 * Publishes one fixed-size record per present in named shared memory, and separately prints a line
 * of letters for the draws and dispatches between two presents of a thread. The block is created
 * on first use and then filled front to back; each publishing store comes after the data it
 * announces, since the reader takes no lock. The letter trace shares nothing with the block: its
 * buffer and present count are thread-local.
 */
#include "nx/nvn/diag/perf_capture.h"

#include "nx/core/env_switch.h"
#include "nx/core/private_mapping.h"

#include <windows.h>

#include "nx/core/console.h"
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <type_traits>

namespace nx::nvn {
namespace {

struct Writer {
    PerfCaptureHeader* header = nullptr;
    // Next free index, kept here rather than read back from the shared header.
    uint32_t count = 0;
};

Writer& writer() {
    static Writer w;
    return w;
}

// switch VORELIN_PERF_CAPTURE [off]: "1": one record per windowed present in the shared memory
// "Local\VorelinPerfCapture-<pid>" (current user only).
PerfCaptureHeader* create_block() {
    if (nx::env::value("VORELIN_PERF_CAPTURE") != "1") return nullptr;
    wchar_t name[96];
    perf_capture_name(GetCurrentProcessId(), name, 96);
    const PrivateMapping m = create_private_mapping(name, kPerfCaptureBytes);
    if (m.view == nullptr) return nullptr;
    auto* header = static_cast<PerfCaptureHeader*>(m.view);
    LARGE_INTEGER frequency, now;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&now);
    header->version = 1;
    header->record_size = kPerfCaptureRecordSize;
    header->frequency = frequency.QuadPart;
    header->created = now.QuadPart;
    header->process_id = GetCurrentProcessId();
    header->capacity = kPerfCaptureRecords;
    // The magic tells a reader that the header is filled in, so the fields above must be visible
    // before it is stored.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t magic;
    std::memcpy(&magic, "VORCAPF1", 8);
    std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(header->magic)).exchange(magic);
    return header;
}

// VORELIN_TRACE_SEQ as a decimal number; 0 (off) when absent, not a number or
// out of range.
// switch VORELIN_TRACE_SEQ [0]: N: prints the draws and dispatches of the thread's N-th present and
// every 1,000th after.
uint64_t trace_seq_first() {
    static const uint64_t first = [] {
        const auto text = nx::env::value("VORELIN_TRACE_SEQ");
        if (!text || text->empty()) return uint64_t{0};
        const char* value = text->c_str();
        // strtoll reports overflow through errno, which it does not clear itself.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(value, &end, 10);
        if (errno != 0 || end == value || n < 1) return uint64_t{0};
        return static_cast<uint64_t>(n);
    }();
    return first;
}

// The letters since the thread's previous present; a frame with more than fit
// keeps its first ones.
struct SequenceText {
    char text[4096];
    uint32_t size;
};
thread_local SequenceText sequence_text{};
// With a trivial destructor the buffer needs no clean-up at thread exit.
static_assert(std::is_trivially_destructible_v<decltype(sequence_text)>);
thread_local uint64_t thread_presents = 0;
static_assert(std::is_trivially_destructible_v<decltype(thread_presents)>);

} // namespace

void perf_capture_name(unsigned long process_id, wchar_t* out, size_t capacity) {
    std::swprintf(out, capacity, L"Local\\VorelinPerfCapture-%lu", process_id);
}

PerfCaptureHeader* open_perf_capture() {
    static std::once_flag once;
    std::call_once(once, [] { writer().header = create_block(); });
    return writer().header;
}

void perf_capture_record(uint64_t present, int32_t result) {
    PerfCaptureHeader* header = open_perf_capture();
    Writer& w = writer();
    // A full block keeps its first 131,072 records; it does not wrap.
    if (header == nullptr || w.count >= kPerfCaptureRecords) return;
    const uint32_t i = w.count;
    // Records follow the 64-byte header, so record 2 starts at byte 64 + 2 * 32 = 128.
    auto* record = reinterpret_cast<PerfCaptureRecord*>(reinterpret_cast<char*>(header) + 64) + i;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    record->counter = now.QuadPart;
    record->present = present;
    record->result = result;
    record->thread_id = GetCurrentThreadId();
    // Stored after the other fields, and the header's count after it: a reader that sees either
    // value finds the record complete.
    std::atomic_ref<uint64_t>(record->sequence).exchange(uint64_t{i} + 1);
    w.count = i + 1;
    std::atomic_ref<uint64_t>(header->records).exchange(uint64_t{i} + 1);
}

void trace_perf22_sequence() {
    const uint64_t first = trace_seq_first();
    if (first == 0) return;
    const uint64_t c = ++thread_presents;
    SequenceText& t = sequence_text;
    // With N = 5 the thread's presents 5, 1005 and 2005 print, unless no letter was added.
    if (c >= first && (c - first) % 1000 == 0 && t.size > 0)
        nx::print(stderr, "perf22 seq: %.*s%c", static_cast<int>(t.size), t.text, '\n');
    // Cleared on presents that print nothing too, so a line never spans more than one interval.
    t.size = 0;
}

void trace_seq_append(char letter) {
    if (trace_seq_first() == 0) return;
    SequenceText& t = sequence_text;
    if (t.size < sizeof t.text) t.text[t.size++] = letter;
}

} // namespace nx::nvn
