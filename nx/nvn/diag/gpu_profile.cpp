/*
 * Measures a replayed command buffer with Vulkan queries: timestamps between labelled points for
 * the time profile, and an occlusion query per draw for the zero-draw count. Both halves take the
 * same path: the begin-submit call resets the pool and clears the labels, marks or queries are
 * recorded in label order, collect reads the results once the GPU has finished, and report prints
 * the sums and empties the table. A query's index is its label's position, so the two must grow
 * together. Collect has to run before the next begin-submit, which forgets the labels.
 */
#include "nx/nvn/diag/gpu_profile.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace nx::nvn {
namespace {

constexpr uint32_t kProfileQueries = 1024;
constexpr uint32_t kZeroQueries = 8192;

// The labels belong to the submission being recorded, while the table sums over submissions until
// a report clears it. tried stays set after a failed pool creation, so creation is not attempted
// again on each submission.
struct Profile {
    VkQueryPool pool = VK_NULL_HANDLE;
    bool tried = false;
    double period = 0;
    std::vector<std::string> labels;
    std::map<std::string, std::pair<double, uint64_t>> table; // ms, intervals
};

struct ZeroDraws {
    VkQueryPool pool = VK_NULL_HANDLE;
    bool tried = false;
    std::vector<std::string> labels;
    std::map<std::string, std::pair<uint64_t, uint64_t>> table; // draws, samples
};

// Replaying thread only; kept for the process (a replay may run at exit).
Profile& profile() {
    static Profile* const p = new Profile;
    return *p;
}
ZeroDraws& zero() {
    static ZeroDraws* const z = new ZeroDraws;
    return *z;
}

VkQueryPool make_pool(VkQueryType type, uint32_t count) {
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.queryType = type;
    info.queryCount = count;
    VkQueryPool pool = VK_NULL_HANDLE;
    if (vkCreateQueryPool(vulkan_context().device, &info, nullptr, &pool) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return pool;
}

// Every result of queries 0 .. n - 1, or false when any is unavailable.
bool read_results(VkQueryPool pool, uint32_t n, std::vector<uint64_t>& out) {
    // No wait flag is passed: a query still pending makes the call return VK_NOT_READY, which
    // counts as failure and lets the caller drop the whole submission instead of blocking.
    out.assign(n, 0);
    return vkGetQueryPoolResults(vulkan_context().device, pool, 0, n, n * sizeof(uint64_t),
                                 out.data(), sizeof(uint64_t),
                                 VK_QUERY_RESULT_64_BIT) == VK_SUCCESS;
}

} // namespace

// switch NX_GPU_PROFILE [off]: 1: GPU time between labelled points, printed every 60 presents; 3:
// GPU busy time of asynchronous parts. Present at all: no block-draw batching.
bool gpu_profile_enabled() {
    static const bool on = [] {
        const auto v = nx::env::value("NX_GPU_PROFILE");
        if (!v) return false;
        char* end = nullptr;
        const long n = std::strtol(v->c_str(), &end, 10);
        return end != v->c_str() && n == 1;
    }();
    return on;
}

void gpu_profile_begin_submit(VkCommandBuffer cb) {
    if (!gpu_profile_enabled()) return;
    Profile& p = profile();
    if (!p.tried) {
        p.tried = true;
        p.pool = make_pool(VK_QUERY_TYPE_TIMESTAMP, kProfileQueries);
        p.period = vulkan_context().properties.limits.timestampPeriod;
    }
    p.labels.clear();
    // Queries must be reset before they are written again, and the reset is not allowed inside a
    // render pass, so this call belongs ahead of the first one.
    if (p.pool) vkCmdResetQueryPool(cb, p.pool, 0, kProfileQueries);
}

void gpu_profile_mark(VkCommandBuffer cb, const char* label) {
    if (!gpu_profile_enabled()) return;
    Profile& p = profile();
    if (!p.pool || p.labels.size() >= kProfileQueries) return;
    // Bottom of pipe makes the stamp wait until the earlier commands have completed, so the gap
    // between two stamps covers the work recorded between them.
    vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, p.pool,
                        static_cast<uint32_t>(p.labels.size()));
    p.labels.emplace_back(label);
}

void gpu_profile_collect() {
    if (!gpu_profile_enabled()) return;
    Profile& p = profile();
    const uint32_t n = static_cast<uint32_t>(p.labels.size());
    if (!p.pool || n < 2) return;
    std::vector<uint64_t> stamps;
    if (!read_results(p.pool, n, stamps)) return;
    // The time from mark i to mark i + 1 goes to label i, so the last mark just closes the
    // interval before it. Stamps 1000 and 3000 with a period of 1 ns give 2000 ns, added as 0.002
    // ms.
    for (uint32_t i = 0; i + 1 < n; ++i) {
        auto& entry = p.table[p.labels[i]];
        entry.first += static_cast<double>(stamps[i + 1] - stamps[i]) * p.period / 1e6;
        entry.second += 1;
    }
}

void gpu_profile_report(uint32_t frames) {
    if (!gpu_profile_enabled() || frames == 0) return;
    Profile& p = profile();
    std::vector<std::tuple<double, std::string, uint64_t>> entries;
    double sum = 0;
    for (const auto& [label, value] : p.table) {
        entries.emplace_back(value.first, label, value.second);
        sum += value.first;
    }
    // Largest time first; equal times fall back to the label, in descending order.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return std::tie(std::get<0>(a), std::get<1>(a)) > std::tie(std::get<0>(b), std::get<1>(b));
    });
    ScopedRenderLogBatch batch;
    render_log("gpu profile: %8.2f ms/frame in all, %zu labels", sum / frames, entries.size());
    for (size_t i = 0; i < entries.size() && i < 10; ++i)
        render_log("gpu profile: %8.2f ms/frame  %s (%llu passes)",
                   std::get<0>(entries[i]) / frames, std::get<1>(entries[i]).c_str(),
                   static_cast<unsigned long long>(std::get<2>(entries[i])));
    p.table.clear();
}

// switch NX_ZERO_DRAWS [off]: Present: shader pairs whose draws never drew a sample, printed every
// 300 presents.
bool zero_draws_enabled() {
    static const bool on = nx::env::present("NX_ZERO_DRAWS");
    return on;
}

void zero_draws_begin_submit(VkCommandBuffer cb) {
    if (!zero_draws_enabled()) return;
    ZeroDraws& z = zero();
    if (!z.tried) {
        z.tried = true;
        z.pool = make_pool(VK_QUERY_TYPE_OCCLUSION, kZeroQueries);
    }
    z.labels.clear();
    if (z.pool) vkCmdResetQueryPool(cb, z.pool, 0, kZeroQueries);
}

bool zero_draws_begin_query(VkCommandBuffer cb, const char* label) {
    if (!zero_draws_enabled()) return false;
    ZeroDraws& z = zero();
    if (!z.pool || z.labels.size() >= kZeroQueries) return false;
    // Flags 0 ask for no exact count: Vulkan then promises no more than zero or non-zero, which is
    // what the report tests.
    vkCmdBeginQuery(cb, z.pool, static_cast<uint32_t>(z.labels.size()), 0);
    z.labels.emplace_back(label);
    return true;
}

// Call it only when zero_draws_begin_query returned true: it ends the query of the newest label,
// and after a refused begin that one has already been ended.
void zero_draws_end_query(VkCommandBuffer cb) {
    ZeroDraws& z = zero();
    if (!z.pool || z.labels.empty()) return;
    vkCmdEndQuery(cb, z.pool, static_cast<uint32_t>(z.labels.size() - 1));
}

void zero_draws_collect() {
    if (!zero_draws_enabled()) return;
    ZeroDraws& z = zero();
    const uint32_t n = static_cast<uint32_t>(z.labels.size());
    if (!z.pool || n == 0) return;
    std::vector<uint64_t> samples;
    if (!read_results(z.pool, n, samples)) return;
    // A label repeated in a submission adds up: two draws with 0 and 12 samples give the entry 2
    // draws, 12 samples, which the report then leaves out.
    for (uint32_t i = 0; i < n; ++i) {
        auto& entry = z.table[z.labels[i]];
        entry.first += 1;
        entry.second += samples[i];
    }
}

void zero_draws_report() {
    if (!zero_draws_enabled()) return;
    ZeroDraws& z = zero();
    std::vector<std::pair<uint64_t, std::string>> none;
    for (const auto& [label, value] : z.table)
        if (value.second == 0) none.emplace_back(value.first, label);
    std::sort(none.begin(), none.end(), std::greater<>());
    ScopedRenderLogBatch batch;
    render_log("zero draws: %zu of %zu shader pairs produced no pixel", none.size(),
               z.table.size());
    for (size_t i = 0; i < none.size() && i < 25; ++i)
        render_log("zero draws: %6llu x %s", static_cast<unsigned long long>(none[i].first),
                   none[i].second.c_str());
    z.table.clear();
}

} // namespace nx::nvn
