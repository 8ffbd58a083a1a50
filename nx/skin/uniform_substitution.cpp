#include "nx/skin/uniform_substitution.h"

#include "nx/skin/skin_dispatch.h"

#include <atomic>

namespace nx::nvn::replay {

namespace {
std::atomic<uint64_t> noted{0};
}

void note_uniform_substitution() {
    note_uniform_substitution_mark();
    noted.fetch_add(1, std::memory_order_relaxed);
}

uint64_t uniform_substitutions_noted() {
    return noted.load(std::memory_order_relaxed);
}

} // namespace nx::nvn::replay
