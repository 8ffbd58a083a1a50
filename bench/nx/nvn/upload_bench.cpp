// What a texture upload costs the replay thread: a 2048 x 2048 block-linear
// RGBA8 texture untiled, staged (through the ring and through a dedicated
// buffer) and recorded, against a memcpy of its bytes; and a hit in the
// Vulkan sampler cache against an unordered_map lookup of the same key. On
// whatever Vulkan device the machine has.
#include "bench/bench_clock.h"
#include "guest/guest_driver.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/sampler.h"
#include "nx/nvn/resources/sampler_cache.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/resources/host_storage_pool.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

constexpr int kRounds = 3;

// Best time of a round divided by the items it handled. With many items in a round, the cost of
// reading the clock all but vanishes from the result.
template <typename F> double best_ns_per(F&& body, double items) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / items);
    }
    return best;
}

void upload_figures() {
    constexpr uint32_t kSide = 2048;
    std::vector<uint8_t> storage(size_t{kSide} * kSide * 4 + (1 << 16));
    // A fixed seed gives the same texture bytes on every run, and filling the buffer touches its
    // pages before anything is timed.
    std::mt19937 random(5);
    for (uint8_t& b : storage) b = static_cast<uint8_t>(random());
    Texture texture;
    texture.target = 1;
    texture.format = 37;
    texture.width = texture.height = kSide;
    texture.depth = texture.levels = 1;
    // The texture points straight at storage rather than owning a copy, so storage must outlive
    // it; being declared first, it is destroyed after the texture.
    texture.host_address = reinterpret_cast<uintptr_t>(storage.data());
    texture.storage_size = storage.size();
    nx::test::place_in_host_pool(texture);
    const std::shared_ptr<GpuImage> image = image_for_texture(0, texture);
    if (!image) {
        std::printf("2048x2048 upload: the device cannot make the image\n");
        return;
    }
    VulkanContext& c = vulkan_context();
    const double bytes = double{kSide} * kSide * 4;
    // One complete recording of the upload. The command buffer is reset first, as it still holds
    // the previous round's commands, and it is never submitted, so the time is the CPU's share
    // alone and excludes any copying by the GPU.
    auto record = [&] {
        vkResetCommandBuffer(c.command_buffer, 0);
        auto begin =
            vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        vkBeginCommandBuffer(c.command_buffer, &begin);
        reset_upload_bump();
        upload_texture(c.command_buffer, texture, *image);
        vkEndCommandBuffer(c.command_buffer);
        age_reusable_images(~uint64_t{0}); // nothing was submitted: staging goes at once
    };
    std::vector<uint8_t> copy(storage.size());
    auto time_one = [](auto&& body) {
        const double start = now_ns();
        body();
        return now_ns() - start;
    };
    // Best of alternating runs: the machine's load falls on all three alike.
    double ring = 1e30, dedicated = 1e30, plain = 1e30;
    // Nine rounds, each timing the ring, the dedicated buffer and the plain memcpy once.
    for (int round = 0; round < 3 * kRounds; ++round) {
        // The variable is set for the ring run and removed again, by passing null, for the
        // dedicated one. Both calls sit outside time_one and so are not timed.
        SetEnvironmentVariableA("NX_STAGING_RING", "1");
        ring = std::min(ring, time_one(record));
        SetEnvironmentVariableA("NX_STAGING_RING", nullptr);
        dedicated = std::min(dedicated, time_one(record));
        plain = std::min(plain, time_one([&] {
                             std::memcpy(copy.data(), storage.data(), static_cast<size_t>(bytes));
                         }));
    }
    // Dividing memcpy's time by the upload's gives a ratio of rates, so higher is better: 2 ms
    // against 5 ms prints 0.40x, just at the aim.
    std::printf("2048x2048 block-linear RGBA8 upload through the ring: %.2fx the rate of memcpy "
                "(%.2f ms against %.2f ms; aim 0.4x or more)\n",
                plain / ring, ring / 1e6, plain / 1e6);
    std::printf("the same through a dedicated staging buffer: %.2fx the rate of memcpy (%.2f ms)\n",
                plain / dedicated, dedicated / 1e6);
    // Printing a copied byte makes the memcpy's result observable, so the compiler cannot discard
    // it.
    std::printf("(check %u %u)\n", copy[12345], image->uploaded);
    texture.image.reset();
}

struct KeyHash {
    // Hashes the key's raw bytes. Two keys with the same hash are still told apart, because the
    // map compares the keys themselves.
    size_t operator()(const native_pools::SamplerKey& key) const {
        return std::hash<std::string_view>{}(
            std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
    }
};

void sampler_figures() {
    SamplerValues values;
    values.min_filter = 5;
    values.mag_filter = 1;
    const auto plan = native_pools::make_sampler_plan(values);
    // This untimed call makes the sampler, so the timed loop below measures hits and not creation.
    // It also ends the test early when the device gives no sampler.
    if (!sampler_plan_vk_sampler(*plan, 0)) {
        std::printf("sampler cache hit: no sampler could be made\n");
        return;
    }
    // The baseline holds as many samplers as a game's scene uses.
    std::unordered_map<native_pools::SamplerKey, VkSampler, KeyHash> plain;
    // Sixty-four variants that differ in lod_bias, 0 to 63, go into both the sampler cache and the
    // plain map. The map's handles can be null because the timed loop looks up a different entry,
    // plan->cache_key[0].
    for (uint32_t k = 0; k < 64; ++k) {
        SamplerValues other = values;
        other.lod_bias = static_cast<float>(k);
        sampler_plan_vk_sampler(*native_pools::make_sampler_plan(other), 0);
        plain.emplace(sampler_key(other, 0), VK_NULL_HANDLE);
    }
    // The timed loop dereferences find's result without comparing it to end(), so this key must be
    // in the map before it runs.
    plain.emplace(plan->cache_key[0], sampler_plan_vk_sampler(*plan, 0));
    constexpr uint32_t kLookups = 1 << 20;
    // Summing the handles and printing a bit of the total at the end keeps both loops from being
    // optimised away.
    uintptr_t sink = 0;
    auto ours_loop = [&] {
        for (uint32_t k = 0; k < kLookups; ++k)
            sink += reinterpret_cast<uintptr_t>(sampler_plan_vk_sampler(*plan, 0));
    };
    auto plain_loop = [&] {
        for (uint32_t k = 0; k < kLookups; ++k)
            sink += reinterpret_cast<uintptr_t>(plain.find(plan->cache_key[0])->second);
    };
    double ours = 1e30, baseline = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        // best_ns_per already takes the best of three, so each figure is the fastest of nine
        // loops, with the two sides taking turns.
        ours = std::min(ours, best_ns_per(ours_loop, kLookups));
        baseline = std::min(baseline, best_ns_per(plain_loop, kLookups));
    }
    // This is a ratio of times, unlike the upload figures, so lower is better: 6 ns against 4 ns
    // prints 1.50x, the limit of the aim.
    std::printf("sampler cache hit: %.2fx an unordered_map lookup of the same key (%.2f ns "
                "against %.2f ns; aim 1.5x or less)\n",
                ours / baseline, ours, baseline);
    std::printf("(check %llu)\n", static_cast<unsigned long long>(sink & 1));
}

} // namespace

int main() {
    nx::fixture::install_guest_format_table();
    set_window_handle_source(nullptr);
    // Held until main returns, so device creation and both measurements run under one lock and no
    // locking cost enters the timings.
    VulkanLock lock;
    // A machine without a Vulkan device is reported and still exits with 0, so it does not count
    // as a failed run.
    if (!create_vulkan_device()) {
        std::printf("nvn_upload_bench: no Vulkan device\n");
        return 0;
    }
    upload_figures();
    sampler_figures();
    return 0;
}
