#include "nx/nvn/diag/frame_dump_watcher.h"

#include <atomic>
#include <mutex>

namespace nx::nvn {

namespace {

std::atomic<unsigned> g_start_calls{0};

} // namespace

void start_frame_dump_request_watcher() {
    static std::once_flag once;
    std::call_once(once, [] { g_start_calls.fetch_add(1); });
}

unsigned frame_dump_watcher_start_calls() {
    return g_start_calls.load();
}

} // namespace nx::nvn
