#include "nx/skin/uniform_substitution.h"

#include "nx/skin/skin_dispatch.h"

#include <atomic>

namespace nx::nvn::replay {

namespace {
std::atomic<uint64_t> noted{0};
}

void note_uniform_substitution() {
    note_uniform_substitution_mark();
    // One writer: a load and a store. A locked add would also wait for every
    // store before it to leave, a whole palette's just after a shift.
    noted.store(noted.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

uint64_t uniform_substitutions_noted() {
    return noted.load(std::memory_order_relaxed);
}

} // namespace nx::nvn::replay
