/*
 * Decides for each present whether its frame is dumped, from a fixed period or from a window of
 * frames opened by a request file. Every 60 presents frame_dump_due signals the watcher thread,
 * which reads and deletes the file and publishes its two numbers in a shared record; a later
 * present takes them and opens the window. When no watcher was started, the present path reads the
 * file itself at the same interval. The window belongs to the presenting thread, so only the
 * record needs atomics.
 */
#include "nx/nvn/diag/frame_dump_watcher.h"

#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/nvn/entry/render_log.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

namespace nx::nvn {
namespace {

// Raised inside the call_once body, so it stays at 1 however often the start function is called.
std::atomic<unsigned> g_start_calls{0};

// The watcher's record. F and E are stored before the pending flag is set
// (release) and read after it is seen (acquire); the watcher never touches
// them while a request is pending, so a taken pair is always one file's.
struct FrameDumpRequest {
    std::string path;
    HANDLE event = nullptr;
    std::atomic<uint64_t> frames{0}, period{0};
    std::atomic<bool> pending{false};
    // Set by the exit path before it signals the event; the watcher answers by setting the ended
    // flag as its last act.
    std::atomic<bool> stopping{false};
    std::atomic<bool> ended{false};
};

// Null until a watcher thread exists. Once published, the record is not freed, since the thread
// and the exit path may both still use it.
std::atomic<FrameDumpRequest*> g_request{nullptr};

struct Window {
    uint64_t frames_left = 0;
    uint64_t period = 0;
    // The first present number at which the request file is looked for again.
    uint64_t next_check = 0;
};
Window g_window; // the presenting thread's alone

std::string request_path() {
    return nx::os::data_root() + "/dump_frames";
}

// Reads and deletes the request file; false when there is none.
bool read_request(const std::string& path, uint64_t& frames, uint64_t& period) {
    std::FILE* f = nx::os::open_file_utf8(path, "r");
    if (f == nullptr) return false;
    // Defaults for numbers that are missing or zero: a file with just "10" asks for 10 frames with
    // period 2, an empty file for 40 with period 2. The period handed on is therefore not zero.
    unsigned long long first = 40, second = 2;
    const int n = std::fscanf(f, "%llu %llu", &first, &second);
    std::fclose(f);
    std::error_code ignored;
    // Removing the file makes a request count once. It is closed first because Windows normally
    // refuses to delete a file that is still open.
    std::filesystem::remove(std::filesystem::u8path(path), ignored);
    frames = n >= 1 && first != 0 ? first : 40;
    period = n >= 2 && second != 0 ? second : 2;
    return true;
}

DWORD WINAPI watcher_main(void* argument) {
    auto* request = static_cast<FrameDumpRequest*>(argument);
    for (;;) {
        if (WaitForSingleObject(request->event, INFINITE) != WAIT_OBJECT_0) return 0;
        // Tested before the pending flag, so a request nobody has taken yet cannot keep the thread
        // from ending.
        if (request->stopping.load()) {
            request->ended.store(true, std::memory_order_release);
            return 0;
        }
        // The earlier request has not been taken yet: the new file stays on disk and is read after
        // a later signal.
        if (request->pending.load(std::memory_order_acquire)) continue;
        uint64_t frames = 0, period = 0;
        if (!read_request(request->path, frames, period)) continue;
        request->frames.store(frames, std::memory_order_relaxed);
        request->period.store(period, std::memory_order_relaxed);
        request->pending.store(true, std::memory_order_release);
    }
}

// A new request replaces a window that is still open; the frames left are not added up.
void start_window(uint64_t frames, uint64_t period, uint64_t present) {
    g_window.frames_left = frames;
    g_window.period = period;
    ScopedRenderLogBatch batch;
    render_log("dump_frames: the next %llu frames, every %llu (from present %llu)",
               static_cast<unsigned long long>(frames), static_cast<unsigned long long>(period),
               static_cast<unsigned long long>(present));
}

void take_pending(FrameDumpRequest& request, uint64_t present) {
    if (!request.pending.load(std::memory_order_acquire)) return;
    // Both numbers are copied before the flag is cleared, because clearing it allows the watcher
    // to overwrite them.
    const uint64_t frames = request.frames.load(std::memory_order_relaxed);
    const uint64_t period = request.period.load(std::memory_order_relaxed);
    request.pending.store(false, std::memory_order_release);
    start_window(frames, period, present);
}

uint64_t unsigned_switch(const char* name) {
    const auto v = nx::env::value(name);
    return v ? std::strtoull(v->c_str(), nullptr, 10) : 0;
}

} // namespace

// switch NX_FRAME_DUMP_REQUEST_SYNC [off]: 1...: no watcher thread: the present path looks for the
// dump_frames request every 60 presents.
void start_frame_dump_request_watcher() {
    static std::once_flag once;
    std::call_once(once, [] {
        g_start_calls.fetch_add(1);
        const auto sync = nx::env::value("NX_FRAME_DUMP_REQUEST_SYNC");
        if (sync && sync->starts_with("1")) return;
        auto* request = new FrameDumpRequest;
        request->path = request_path();
        // An auto-reset event that starts unsignalled: each signal releases one wait, and signals
        // sent while the watcher is busy merge into one.
        request->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        const HANDLE thread =
            request->event ? CreateThread(nullptr, 0, &watcher_main, request, 0, nullptr) : nullptr;
        if (thread == nullptr) {
            if (request->event) CloseHandle(request->event);
            delete request;
            return;
        }
        // Closing the handle does not end the thread. Its end is observed through the ended flag
        // instead.
        CloseHandle(thread);
        // Published only after the thread was created. If creation fails the pointer stays null,
        // and frame_dump_due falls back to reading the file itself.
        g_request.store(request, std::memory_order_release);
    });
}

bool stop_frame_dump_watcher_for_exit() {
    FrameDumpRequest* request = g_request.load(std::memory_order_acquire);
    if (request == nullptr) return true;
    // The flag is set before the signal, so the woken thread is sure to see it. Without a watcher
    // there is nothing to wait for, and the result is true.
    request->stopping.store(true);
    SetEvent(request->event);
    return nx::wait_before_exit(
        [request] { return request->ended.load(std::memory_order_acquire); });
}

unsigned frame_dump_watcher_start_calls() {
    return g_start_calls.load();
}

bool frame_dump_watcher_running() {
    return g_request.load(std::memory_order_acquire) != nullptr;
}

// switch NX_DUMP_FRAMES [0]: N: every N-th present dumps frames/NNNNN.ppm and the textures of
// NX_DUMP_TEXTURES.
uint32_t dump_frames_period() {
    static const uint32_t n = static_cast<uint32_t>(unsigned_switch("NX_DUMP_FRAMES"));
    return n;
}

// switch NX_DUMP_TARGET_EVERY [NX_DUMP_FRAMES]: N: the submissions that draw into NX_DUMP_ON_TARGET
// dump at every N-th count.
uint64_t dump_target_period() {
    static const uint64_t n = nx::env::value("NX_DUMP_TARGET_EVERY")
                                  ? unsigned_switch("NX_DUMP_TARGET_EVERY")
                                  : dump_frames_period();
    return n;
}

bool frame_dump_due(uint64_t present) {
    FrameDumpRequest* request = g_request.load(std::memory_order_acquire);
    // Between checks a present only tests the pending flag. The first call finds next_check at 0,
    // so present 1 checks at once and the next check falls on present 61.
    if (present < g_window.next_check) {
        if (request) take_pending(*request, present);
    } else {
        g_window.next_check = present + 60;
        if (request) {
            take_pending(*request, present);
            SetEvent(request->event);
        } else {
            uint64_t frames = 0, period = 0;
            if (read_request(request_path(), frames, period)) start_window(frames, period, present);
        }
    }
    // The count drops only on presents that match the period, so 40 frames with period 2 give 40
    // dumps spread over about 80 presents.
    if (g_window.frames_left > 0 && g_window.period != 0 && present % g_window.period == 0) {
        --g_window.frames_left;
        return true;
    }
    // The fixed period also applies while a window is open, for presents the window did not pick.
    const uint32_t n = dump_frames_period();
    return n != 0 && present % n == 0;
}

} // namespace nx::nvn
