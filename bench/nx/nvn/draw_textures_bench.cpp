// A warm sampled-view request, served by the 256-entry front cache, against
// the same request served by the view map the front cache stands before
// (two keys sharing one front entry, requested in turn, so that every
// request misses the front and finds its view in the map). The map holds a
// few thousand views, as a scene's worth of textures does. No device: the
// view creation slot is a stand-in.
#include "bench/bench_clock.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using namespace nx::nvn;

uint64_t g_views = 0x10000;
VKAPI_ATTR VkResult VKAPI_CALL fake_view(VkDevice, const VkImageViewCreateInfo*,
                                         const VkAllocationCallbacks*, VkImageView* out) {
    *out = reinterpret_cast<VkImageView>(g_views += 8);
    return VK_SUCCESS;
}

GpuImage image_numbered(uint64_t n) {
    GpuImage g;
    g.image = reinterpret_cast<VkImage>(0x100000 + n * 0x40);
    g.default_view = reinterpret_cast<VkImageView>(0x8000000 + n * 8);
    g.format = VK_FORMAT_R8G8B8A8_UNORM;
    g.nvn_format = 37;
    g.width = g.height = 256;
    g.level_count = 9;
    return g;
}

template <typename F> double best_ns_per(F&& f, uint32_t count) {
    double best = 1e30;
    for (int round = 0; round < 7; ++round) {
        const double start = nx::bench::now_ns();
        f();
        best = std::min(best, (nx::bench::now_ns() - start) / count);
    }
    return best;
}

} // namespace

int main() {
    vkCreateImageView = &fake_view;
    std::vector<GpuImage> scene;
    for (uint64_t n = 0; n < 2048; ++n) scene.push_back(image_numbered(n));
    const TextureViewRecord mips{1, 0, 0, 0, 0, 0};
    for (const GpuImage& g : scene) {
        image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &mips);
        const TextureViewRecord swizzled{0, 0, 0, 0, 0x05020302, 0};
        image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &swizzled);
    }
    const GpuImage& g = scene[77];
    // A second request whose key lands on the same front entry.
    const ViewImage shape = view_image_of(g);
    const uint32_t index = view_front_index(choose_view(shape, VK_IMAGE_VIEW_TYPE_2D, &mips).key);
    TextureViewRecord other{};
    for (uint32_t word = 0x01010101; word <= 0x05050505 && other.swizzle == 0; ++word) {
        bool selectors = true;
        for (int i = 0; i < 4; ++i) selectors = selectors && ((word >> (8 * i)) & 0xFF) <= 5;
        const TextureViewRecord r{1, 0, 0, 0, word, 0};
        if (selectors &&
            view_front_index(choose_view(shape, VK_IMAGE_VIEW_TYPE_2D, &r).key) == index)
            other = r;
    }
    if (other.swizzle == 0) {
        std::printf("sampled view, warm: no second key on the front entry found\n");
        return 0;
    }
    image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &other);
    constexpr uint32_t kRequests = 1 << 20;
    volatile uint64_t sink = 0;
    const double hit = best_ns_per(
        [&] {
            for (uint32_t k = 0; k < kRequests; ++k)
                sink = sink +
                       reinterpret_cast<uint64_t>(image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &mips));
        },
        kRequests);
    const double miss = best_ns_per(
        [&] {
            for (uint32_t k = 0; k < kRequests; k += 2) {
                sink = sink +
                       reinterpret_cast<uint64_t>(image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &mips));
                sink = sink +
                       reinterpret_cast<uint64_t>(image_view_for(g, VK_IMAGE_VIEW_TYPE_2D, &other));
            }
        },
        kRequests);
    std::printf("sampled view, warm: %.2fx the map lookup it fronts (%.2f ns against %.2f ns per "
                "request, %llu views; aim 0.5x or less)\n",
                hit / miss, hit, miss, (unsigned long long)view_cache_counts().views);
    return 0;
}
