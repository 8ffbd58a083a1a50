// The renderer's log line and batches of render statistics. A batch groups
// the lines of one statistics report; a low-priority writer thread copies
// finished batches to standard error so that render threads never wait on
// the console.
#pragma once

#include <cstddef>
#include <cstdint>

#include <cstdio> // the printf format family of the C library in use

namespace nx::nvn {

struct RenderLogWriter;
struct RenderLogSlot;

// One open batch, on its caller's stack. Inert (no writer) when the writer is
// off or another batch of the thread is already open; without a slot when its
// lines are being lost.
struct RenderLogBatch {
    RenderLogWriter* writer = nullptr;
    RenderLogSlot* slot = nullptr;
};

inline constexpr size_t kRenderLogSlotChars = 8192;
inline constexpr uint32_t kRenderLogSlots = 32;

// Appends the line to the thread's open batch, or writes it and a newline to
// standard error when the thread has none.
void render_log(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// Starts the writer once per process (later calls do nothing). Leaves it off
// when NX_PERIODIC_RENDER_LOG_SYNC begins with "1" or it cannot be made.
void start_render_log_writer();

void begin_render_log_batch(RenderLogBatch& batch);
void render_log_batch_printf(RenderLogBatch& batch, const char* format, ...)
    __attribute__((format(__MINGW_PRINTF_FORMAT, 2, 3)));
void end_render_log_batch(RenderLogBatch& batch);

// A one-line report: into the thread's open batch, else into a batch of its
// own. Nothing is written when there is no writer.
void render_log_line(const char* format, ...) __attribute__((format(__MINGW_PRINTF_FORMAT, 1, 2)));

// Begins on construction, ends on destruction.
class ScopedRenderLogBatch {
public:
    ScopedRenderLogBatch() { begin_render_log_batch(batch_); }
    ~ScopedRenderLogBatch() { end_render_log_batch(batch_); }
    ScopedRenderLogBatch(const ScopedRenderLogBatch&) = delete;
    ScopedRenderLogBatch& operator=(const ScopedRenderLogBatch&) = delete;
    RenderLogBatch& batch() { return batch_; }

private:
    RenderLogBatch batch_;
};

// Where the writer thread sends its output: standard error unless replaced
// (tests capture it). Takes effect for the writer's next write.
using RenderLogSink = void (*)(const char* text, size_t size);
void set_render_log_sink(RenderLogSink sink);

// Diagnostics: whether the writer runs, how many times it has gone back to
// waiting for work, and how many times a batch has signalled it. A signal that
// arrives while the writer is busy costs it one more pass, so only the
// signals say exactly who woke it.
bool render_log_writer_running();
uint64_t render_log_writer_waits();
uint64_t render_log_writer_wakes();

} // namespace nx::nvn
