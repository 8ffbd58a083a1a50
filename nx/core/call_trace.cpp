/*
 * Records each traced function entry in the calling thread's slot and, when the boot trace is on,
 * prints selected boot and movie calls to stderr. trace_guest_call stores the record first and
 * then matches the entry address against the constants below to choose what to print. Some
 * printers limit themselves through counts or last-seen values, held per host thread or, for boot
 * calls, process-wide.
 */
#include "nx/core/call_trace.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/quiet_read.h"

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>

namespace nx {

uint32_t entry_trace_enabled = 0;
uint32_t boot_trace_enabled = 0;
std::atomic<uint32_t> boot_logo_seen{0};

CallTrace& call_trace() {
    // Zeroed static storage, so a slot nobody has written reads as zeros.
    static CallTrace trace{};
    return trace;
}

void clear_call_trace_slot(uint32_t slot) {
    if (slot >= kTraceSlots) return;
    CallTrace& trace = call_trace();
    trace.entry[slot].store(0, std::memory_order_relaxed);
    trace.caller_lr[slot].store(0, std::memory_order_relaxed);
    trace.x0[slot].store(0, std::memory_order_relaxed);
}

namespace {

// Guest functions of the game's boot path that the boot trace reports.
constexpr uint64_t kStoryMovieUpdate = 0x70000f6360;
constexpr uint64_t kStoryMovieUpdateCaller = 0x70002361fc;
constexpr uint64_t kStoryMovieId = 0x7000d06380;
constexpr uint64_t kStoryMovieState = 0x7000d0637c;
constexpr uint64_t kMovieConverter = 0x7000344e10;
constexpr uint64_t kMovieConverterCaller = 0x7000344b00;
constexpr uint32_t kMovieConverterPrints = 4;
constexpr uint64_t kBootCalls[] = {0x700009ec60, 0x70002f0460};
constexpr uint64_t kBootCallPrints = 200;
constexpr size_t kBootCallText = 100;
constexpr uint64_t kMovieCalls[] = {0x70000f5780, 0x700034cef0, 0x700033c550, 0x7000290b60};
constexpr uint64_t kBootLogoRoutines[] = {0x700028ff40, 0x7000296ba0};

struct BootTask {
    uint64_t entry;
    const char* name;
};
// A task's position here also indexes boot_task_pair in HostThreadState, so that array must have
// at least as many elements.
constexpr BootTask kBootTasks[] = {{0x70000733a0, "init read task"},
                                   {0x7000073c60, "introduced task"}};

// Reads guest memory at the same host address with no check, so the address must be mapped; memcpy
// also allows unaligned ones.
template <typename T> T load(uint64_t address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

template <size_t N> bool one_of(uint64_t value, const uint64_t (&set)[N]) {
    for (uint64_t item : set)
        if (item == value) return true;
    return false;
}

// Packs two words so that one comparison notices a change in either: pair(3, 5) is 0x300000005.
uint64_t pair(uint32_t high, uint32_t low) {
    return (uint64_t{high} << 32) | low;
}

void trace_story_movie(HostThreadState& state) {
    const uint32_t movie = load<uint32_t>(kStoryMovieId);
    const uint32_t movie_state = load<uint32_t>(kStoryMovieState);
    const uint64_t seen = pair(movie, movie_state);
    // Prints only on a change. The last pair is kept per host thread, so two threads can each
    // report the same one.
    if (seen == state.story_movie_pair) return;
    state.story_movie_pair = seen;
    nx::print(stderr, "Story movie %u state %u\n", movie, movie_state);
}

void trace_movie_converter(HostThreadState& state, uint64_t x0) {
    // The count stops once the limit is reached, so it can never wrap back.
    if (state.movie_converter_prints >= kMovieConverterPrints) return;
    ++state.movie_converter_prints;
    // x0 points into the middle of a larger block: the source planes are read from 8 bytes after
    // it onwards, the destination from 144 to 128 bytes before it.
    nx::print(stderr,
              "Movie converter %ux%u Y=%#llx stride=%u UV=%#llx stride=%u to %#llx %ux%u "
              "stride=%u\n",
              load<uint32_t>(x0 + 16), load<uint32_t>(x0 + 20),
              static_cast<unsigned long long>(load<uint64_t>(x0 + 8)), load<uint32_t>(x0 + 24),
              static_cast<unsigned long long>(load<uint64_t>(x0 + 32)), load<uint32_t>(x0 + 48),
              static_cast<unsigned long long>(load<uint64_t>(x0 - 144)), load<uint32_t>(x0 - 136),
              load<uint32_t>(x0 - 132), load<uint32_t>(x0 - 128));
}

void trace_boot_call(uint64_t entry, uint64_t caller_lr, uint64_t x0) {
    static std::atomic<uint64_t> printed{0};
    // fetch_add returns the old value, so calls 1 to 200 pass, counted over all threads; calls
    // whose text is unreadable use up the count too.
    const uint64_t count = printed.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count > kBootCallPrints) return;
    const size_t readable = readable_guest_bytes(x0, kBootCallText);
    if (readable == 0) return;
    const char* text = reinterpret_cast<const char*>(x0);
    // The text may lack a terminator within the readable bytes, so its length is bounded here and
    // passed to the format.
    const size_t length = strnlen(text, readable);
    nx::print(stderr, "Boot call %#llx from %#llx: %.*s\n", static_cast<unsigned long long>(entry),
              static_cast<unsigned long long>(caller_lr), static_cast<int>(length), text);
}

void trace_boot_task(HostThreadState& state, size_t task, uint64_t x0) {
    uint64_t p = 0, q = 0;
    uint32_t phase = 0, step = 0;
    // Follows x0 + 8 to p and p + 16 to q, then reads both words from q. The test stops at the
    // first failed read, so p and q are used only once they have been read.
    if (!read_guest_quietly(x0 + 8, p) || !read_guest_quietly(p + 16, q) ||
        !read_guest_quietly(q + 8, phase) || !read_guest_quietly(q + 12, step))
        return;
    const uint64_t seen = pair(phase, step);
    if (seen == state.boot_task_pair[task]) return;
    state.boot_task_pair[task] = seen;
    nx::print(stderr, "Boot %s phase %u step %u\n", kBootTasks[task].name, phase, step);
}

} // namespace

void trace_guest_call(uint64_t entry, uint64_t caller_lr, uint64_t x0) {
    HostThreadState& state = host_thread_state();
    // Kept even when the slot is out of range, so the fault filter can still name the function.
    state.last_guest_function = entry;
    if (state.slot < kTraceSlots) {
        CallTrace& trace = call_trace();
        trace.entry[state.slot].store(entry, std::memory_order_relaxed);
        trace.caller_lr[state.slot].store(caller_lr, std::memory_order_relaxed);
        trace.x0[state.slot].store(x0, std::memory_order_relaxed);
    }
    if (boot_trace_enabled == 0) return;

    // Both the function and its return address must match; calls to it from elsewhere print
    // nothing.
    if (entry == kStoryMovieUpdate && caller_lr == kStoryMovieUpdateCaller) {
        trace_story_movie(state);
    } else if (entry == kMovieConverter && caller_lr == kMovieConverterCaller) {
        trace_movie_converter(state, x0);
    } else if (one_of(entry, kBootCalls)) {
        trace_boot_call(entry, caller_lr, x0);
    } else if (one_of(entry, kMovieCalls)) {
        nx::print(stderr, "Movie call %#llx from %#llx x0=%#llx\n",
                  static_cast<unsigned long long>(entry),
                  static_cast<unsigned long long>(caller_lr), static_cast<unsigned long long>(x0));
    } else if (one_of(entry, kBootLogoRoutines)) {
        boot_logo_seen.exchange(1);
        nx::print(stderr, "Boot logo routine %#llx from %#llx\n",
                  static_cast<unsigned long long>(entry),
                  static_cast<unsigned long long>(caller_lr));
    } else {
        for (size_t task = 0; task < std::size(kBootTasks); ++task)
            if (entry == kBootTasks[task].entry) trace_boot_task(state, task, x0);
    }
}

} // namespace nx
