// The performance capture block: one record per present in named shared
// memory that an outside tool polls while the game runs, written without
// locks in an order that lets the reader tell complete records. Also the
// perf22 trace, one line per present of the draws and dispatches replayed
// since the previous one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::nvn {

inline constexpr uint32_t kPerfCaptureRecords = 131072;
inline constexpr uint32_t kPerfCaptureRecordSize = 32;
inline constexpr size_t kPerfCaptureBytes =
    64 + size_t{kPerfCaptureRecords} * kPerfCaptureRecordSize;

struct PerfCaptureHeader {
    char magic[8]; // "VORCAPF1", written last
    uint32_t version;
    uint32_t record_size;
    int64_t frequency;
    int64_t created;
    uint32_t process_id;
    uint32_t capacity;
    uint64_t records; // written after each record
    uint8_t reserved[16];
};
static_assert(sizeof(PerfCaptureHeader) == 64);
static_assert(offsetof(PerfCaptureHeader, version) == 8);
static_assert(offsetof(PerfCaptureHeader, frequency) == 16);
static_assert(offsetof(PerfCaptureHeader, created) == 24);
static_assert(offsetof(PerfCaptureHeader, process_id) == 32);
static_assert(offsetof(PerfCaptureHeader, capacity) == 36);
static_assert(offsetof(PerfCaptureHeader, records) == 40);

struct PerfCaptureRecord {
    uint64_t sequence; // index + 1, written last
    int64_t counter;
    uint64_t present;
    int32_t result;
    uint32_t thread_id;
};
static_assert(sizeof(PerfCaptureRecord) == kPerfCaptureRecordSize);
static_assert(offsetof(PerfCaptureRecord, counter) == 8);
static_assert(offsetof(PerfCaptureRecord, present) == 16);
static_assert(offsetof(PerfCaptureRecord, result) == 24);
static_assert(offsetof(PerfCaptureRecord, thread_id) == 28);

// "Local\VorelinPerfCapture-<pid>".
void perf_capture_name(unsigned long process_id, wchar_t* out, size_t capacity);

// Creates the block when VORELIN_PERF_CAPTURE is exactly "1"; once per
// process (later calls answer the first result). Null when absent.
PerfCaptureHeader* open_perf_capture();

// After each vkQueuePresentKHR: appends one record, or nothing when the block
// is absent or full. Presents are serialised by the present path.
void perf_capture_record(uint64_t present, int32_t result);

// At the start of each present: the perf22 line of VORELIN_TRACE_SEQ.
void trace_perf22_sequence();
// One letter per replayed draw ("D") or dispatch ("m", "s", "c") for the
// calling thread's next perf22 line; nothing while the trace is off.
void trace_seq_append(char letter);

} // namespace nx::nvn
