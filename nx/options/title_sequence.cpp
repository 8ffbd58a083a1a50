#include "nx/options/title_sequence.h"

#include <atomic>

namespace nx::options {
namespace {
// The scene manager's thread raises the request and reads the running flag;
// the title menu's thread writes both.
std::atomic<uint32_t> return_request{0};
std::atomic<uint32_t> active{0};
std::atomic<uint32_t> start_hold{0};
} // namespace

void title_return_request_set() {
    return_request.store(1, std::memory_order_release);
}

uint32_t title_return_request_take() {
    return return_request.exchange(0, std::memory_order_acq_rel);
}

uint32_t developer_start_hold(GuestContext*) {
    return start_hold.load(std::memory_order_acquire);
}

uint32_t title_sequence_active() {
    return active.load(std::memory_order_acquire);
}

void mark_title_sequence_running(bool on) {
    active.store(on ? 1 : 0, std::memory_order_release);
}

} // namespace nx::options
