#include "nx/pace/skin_palette.h"

#include <atomic>

namespace nx::nvn {

namespace {
std::atomic<SkinPaletteObserver> observer{nullptr};
}

const void* smooth_skin_palette(const void* palette, uint64_t size, uint64_t, uint64_t second_key) {
    if (const SkinPaletteObserver o = observer.load(std::memory_order_acquire))
        o(palette, size, second_key);
    return palette;
}

void set_skin_palette_observer(SkinPaletteObserver o) {
    observer.store(o, std::memory_order_release);
}

} // namespace nx::nvn
