/*
 * Keeps a fixed table of purge functions and runs them for an image about to be reused or
 * destroyed.
 */
#include "nx/nvn/resources/image_purge.h"

#include "nx/core/console.h"
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nx::nvn {
namespace {

constexpr int max_purges = 16;

// Constant-initialised, so registrations from static initialisers in any
// order find it ready.
struct PurgeTable {
    std::array<std::atomic<ImagePurge>, max_purges> slots{};
    std::atomic<int> count{0};
};
constinit PurgeTable table;

} // namespace

void add_image_purge(ImagePurge purge) {
    if (purge == nullptr) return;
    int n = table.count.load(std::memory_order_acquire);
    for (int i = 0; i < n; ++i)
        if (table.slots[i].load(std::memory_order_relaxed) == purge) return;
    // The count rises before the slot is filled, so a reader may meet a null slot, which
    // forget_image skips. The sixteenth purge gets index 15; the next gets 16 and aborts.
    n = table.count.fetch_add(1, std::memory_order_acq_rel);
    if (n >= max_purges) {
        nx::print(stderr, "%s", "nvn: too many image purges registered\n");
        std::abort();
    }
    table.slots[n].store(purge, std::memory_order_release);
}

void forget_image(VkImage image, VkImageView default_view) {
    const int n = table.count.load(std::memory_order_acquire);
    // The second bound keeps the walk inside the table, as the count passes 16 just before an
    // abort.
    for (int i = 0; i < n && i < max_purges; ++i)
        if (ImagePurge p = table.slots[i].load(std::memory_order_acquire)) p(image, default_view);
}

} // namespace nx::nvn
