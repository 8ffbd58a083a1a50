/*
 * Keeps one process-wide flag, set with release order by set-up and read with acquire.
 */
#include "nx/vkdefer/setup.h"

#include <atomic>

namespace nx::vkdefer {
namespace {
std::atomic<bool> done{false};
}

void setup_on_first_submit() {
    done.store(true, std::memory_order_release);
}

bool setup_done() {
    return done.load(std::memory_order_acquire);
}

} // namespace nx::vkdefer
