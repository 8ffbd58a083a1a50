/*
 * Collects log lines into the fixed-size text slots of a 32-slot ring and lets one background
 * thread print them. A batch claims the writer's owner word, formats its lines straight into the
 * slot at write_index, and on ending publishes it by advancing that index and signalling the
 * event. The writer thread prints from read_index until it has caught up. A batch that finds the
 * owner word taken or the ring full runs on without a slot, loses its lines and is counted. Begin
 * and end a batch on the same thread, because the open batch is tracked in a thread-local.
 */
#include "nx/nvn/entry/render_log.h"

#include "nx/nvn/entry/switches.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "nx/core/console.h"
#include <malloc.h>
#include <windows.h>

namespace nx::nvn {

// Filled only by the batch that owns the writer, and read by the writer thread once write_index
// has passed it. The length alone bounds the text; no terminating zero is kept.
struct RenderLogSlot {
    char text[kRenderLogSlotChars];
    uint64_t length;  // bytes used
    uint8_t overflow; // a line did not fit: the batch is dropped
};

// The ring between batch owners and the writer thread. The three hot words
// sit on lines of their own so producers and the writer do not share one.
struct alignas(64) RenderLogWriter {
    RenderLogSlot slots[kRenderLogSlots];
    alignas(64) std::atomic<uintptr_t> owner; // the batch holding the writer, 0 when free
    alignas(64) std::atomic<uint64_t> write_index;
    alignas(64) std::atomic<uint64_t> read_index;
    std::atomic<uint32_t> dropped; // batches lost since the last report
    HANDLE wake_event;             // auto-reset
    std::atomic<uint64_t> waits;
    std::atomic<uint64_t> wakes; // signals sent to the writer
};

namespace {

void write_to_stderr(const char* text, size_t size) {
    nx::write_text(stderr, text, size);
    std::fflush(stderr);
}

std::atomic<RenderLogSink>& sink_pointer() {
    static std::atomic<RenderLogSink> sink{write_to_stderr};
    return sink;
}

std::atomic<RenderLogWriter*>& writer_pointer() {
    static std::atomic<RenderLogWriter*> writer{nullptr};
    return writer;
}

// Set even when the open batch has no slot, so lines logged meanwhile are lost with it rather than
// printed directly.
thread_local RenderLogBatch* tls_open_batch = nullptr;
static_assert(std::is_trivially_destructible_v<decltype(tls_open_batch)>);

void emit(const char* text, size_t size) {
    sink_pointer().load(std::memory_order_acquire)(text, size);
}

DWORD WINAPI render_log_writer_main(void* parameter) {
    auto* writer = static_cast<RenderLogWriter*>(parameter);
    for (;;) {
        const uint64_t read = writer->read_index.load(std::memory_order_relaxed);
        // The acquire pairs with the release in end_render_log_batch: once the new index is seen,
        // the slot's text and length are too.
        if (read == writer->write_index.load(std::memory_order_acquire)) {
            // Losses are reported only when the ring is drained, and the exchange makes each
            // report cover just those since the previous one.
            const uint32_t dropped = writer->dropped.exchange(0, std::memory_order_acq_rel);
            if (dropped != 0) {
                char line[96];
                const int length = std::snprintf(
                    line, sizeof line, "nvn: renderer statistics dropped %u complete batches\n",
                    dropped);
                emit(line, static_cast<size_t>(length));
            }
            writer->waits.fetch_add(1, std::memory_order_release);
            // An event set between the index check and this wait stays signalled, so a batch
            // published in that gap still wakes the thread.
            if (WaitForSingleObject(writer->wake_event, INFINITE) != WAIT_OBJECT_0) return 0;
            continue;
        }
        // The mask needs a power-of-two slot count: read index 37 maps to slot 5.
        const RenderLogSlot& slot = writer->slots[read & (kRenderLogSlots - 1)];
        emit(slot.text, slot.length);
        // Advanced only after the sink has returned. From here a producer may overwrite the slot,
        // so a sink must not keep the pointer.
        writer->read_index.store(read + 1, std::memory_order_release);
    }
}

RenderLogWriter* make_writer() {
    if (render_log_sync_requested()) return nullptr;
    void* memory = _aligned_malloc(sizeof(RenderLogWriter), alignof(RenderLogWriter));
    if (!memory) return nullptr;
    std::memset(memory, 0, sizeof(RenderLogWriter));
    auto* writer = new (memory) RenderLogWriter;
    writer->wake_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!writer->wake_event) {
        _aligned_free(memory);
        return nullptr;
    }
    HANDLE thread =
        CreateThread(nullptr, 0, render_log_writer_main, writer, CREATE_SUSPENDED, nullptr);
    if (!thread) {
        CloseHandle(writer->wake_event);
        _aligned_free(memory);
        return nullptr;
    }
    // The thread was created suspended so that the lower priority holds from its first
    // instruction.
    SetThreadPriority(thread, THREAD_PRIORITY_BELOW_NORMAL);
    ResumeThread(thread);
    CloseHandle(thread);
    return writer;
}

void append_line(RenderLogBatch& batch, const char* format, va_list arguments) {
    RenderLogSlot* slot = batch.slot;
    if (!slot || slot->overflow) return;
    // With 8190 bytes used, room is 2: a one-character line fits and its newline fills the slot.
    // Room is then 0, and a further line sets overflow, which drops the whole batch.
    const size_t room = kRenderLogSlotChars - slot->length;
    const int written = std::vsnprintf(slot->text + slot->length, room, format, arguments);
    // The line must fit with its terminating zero, whose place takes the newline.
    if (written < 0 || static_cast<size_t>(written) >= room) {
        slot->overflow = 1;
        return;
    }
    slot->length += static_cast<uint64_t>(written);
    slot->text[slot->length++] = '\n';
}

// The batch a line of `batch` goes to: itself, or the thread's open batch
// when it is an inert nested one.
RenderLogBatch* line_target(RenderLogBatch& batch) {
    return batch.writer ? &batch : tls_open_batch;
}

} // namespace

void start_render_log_writer() {
    static const bool started = [] {
        RenderLogWriter* writer = make_writer();
        if (writer) writer_pointer().store(writer, std::memory_order_release);
        return writer != nullptr;
    }();
    (void)started;
}

void begin_render_log_batch(RenderLogBatch& batch) {
    batch = RenderLogBatch{};
    // The writer stays null in a nested batch, so line_target sends its lines to the outer one and
    // ending it does nothing.
    if (tls_open_batch) return;
    RenderLogWriter* writer = writer_pointer().load(std::memory_order_acquire);
    if (!writer) return;
    batch.writer = writer;
    tls_open_batch = &batch;
    uintptr_t expected = 0;
    if (!writer->owner.compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(&batch),
                                               std::memory_order_acq_rel))
        return; // another thread's batch holds the writer: this one is dropped
    const uint64_t write = writer->write_index.load(std::memory_order_relaxed);
    const uint64_t read = writer->read_index.load(std::memory_order_acquire);
    // With write index 40 and read index 8, all 32 slots are still to be printed and the batch
    // gets none; at 39 the last free one, slot 7, is handed out.
    if (write - read > kRenderLogSlots - 1) return; // ring full: dropped
    RenderLogSlot& slot = writer->slots[write & (kRenderLogSlots - 1)];
    slot.length = 0;
    slot.overflow = 0;
    batch.slot = &slot;
}

void render_log_batch_printf(RenderLogBatch& batch, const char* format, ...) {
    RenderLogBatch* target = line_target(batch);
    if (!target) return;
    va_list arguments;
    va_start(arguments, format);
    append_line(*target, format, arguments);
    va_end(arguments);
}

void end_render_log_batch(RenderLogBatch& batch) {
    RenderLogWriter* writer = batch.writer;
    if (!writer) return;
    tls_open_batch = nullptr;
    RenderLogSlot* slot = batch.slot;
    const bool usable = slot && !slot->overflow;
    const bool empty = usable && slot->length == 0;
    if (!usable) {
        writer->dropped.fetch_add(1, std::memory_order_acq_rel);
    } else if (!empty) {
        // The index moves before the owner word is released, so the next owner reads the new index
        // and cannot take the same slot. An empty batch leaves the index alone and its slot is
        // reused.
        writer->write_index.fetch_add(1, std::memory_order_release);
    }
    uintptr_t self = reinterpret_cast<uintptr_t>(&batch);
    // Succeeds only for the batch that won the claim; one that lost it leaves the other thread's
    // claim untouched.
    writer->owner.compare_exchange_strong(self, 0, std::memory_order_acq_rel);
    // A lost batch signals as well, so that the writer thread wakes and reports the dropped count.
    if (!empty) {
        writer->wakes.fetch_add(1, std::memory_order_relaxed);
        SetEvent(writer->wake_event);
    }
    batch = RenderLogBatch{};
}

void render_log(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    if (RenderLogBatch* open = tls_open_batch) {
        append_line(*open, format, arguments);
    } else {
        nx::vprint_line(stderr, format, arguments);
    }
    va_end(arguments);
}

void render_log_line(const char* format, ...) {
    RenderLogBatch own;
    begin_render_log_batch(own);
    RenderLogBatch* target = line_target(own);
    if (target) {
        va_list arguments;
        va_start(arguments, format);
        append_line(*target, format, arguments);
        va_end(arguments);
    }
    end_render_log_batch(own);
}

void set_render_log_sink(RenderLogSink sink) {
    sink_pointer().store(sink ? sink : write_to_stderr, std::memory_order_release);
}

bool render_log_writer_running() {
    return writer_pointer().load(std::memory_order_acquire) != nullptr;
}

uint64_t render_log_writer_waits() {
    RenderLogWriter* writer = writer_pointer().load(std::memory_order_acquire);
    return writer ? writer->waits.load(std::memory_order_acquire) : 0;
}

uint64_t render_log_writer_wakes() {
    RenderLogWriter* writer = writer_pointer().load(std::memory_order_acquire);
    return writer ? writer->wakes.load(std::memory_order_relaxed) : 0;
}

} // namespace nx::nvn
