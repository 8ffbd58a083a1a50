// Cost of one indirect guest branch through nx::dispatch, with the per-thread
// lookup cache hitting and with the cache off (binary searches over tables of
// the game's sizes), against a plain indirect host call measured in the same
// run.
#include "bench/bench_clock.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_lookup_cache.h"
#include "nx/core/module_function_table.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

__attribute__((noinline)) void leaf(nx::GuestContext* ctx) {
    ctx->x[0] += 1;
}

constexpr uint32_t kTargets = 512;
constexpr uint64_t kBranches = 20'000'000;

using nx::bench::now_ns;

template <typename Body> double best_ns_per_branch(Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / kBranches);
    }
    return best;
}

} // namespace

int main() {
    // Tables with the entry counts of the game's four modules.
    const struct {
        uint64_t base;
        uint32_t entries;
    } modules[] = {{nx::kMainModuleBase, 25'370},
                   {nx::kSubsdk0ModuleBase, 13'229},
                   {nx::kSubsdk1ModuleBase, 13'594},
                   {nx::kSdkModuleBase, 34'982}};
    std::vector<nx::fixture::GuestFunctionDefinition> definitions;
    for (const auto& module : modules)
        for (uint32_t i = 0; i < module.entries; ++i)
            definitions.push_back({module.base + 0x100 + uint64_t{i} * 0x40, &leaf});
    nx::fixture::GuestFunctions functions(definitions);

    // Targets spread over all modules, one per cache index so that hits stay hits.
    std::vector<uint64_t> targets;
    std::vector<bool> index_used(nx::GuestLookupCache::kEntries);
    for (size_t i = 0; targets.size() < kTargets && i < definitions.size(); i += 97) {
        const uint64_t address = definitions[i].address;
        const uint32_t index = nx::GuestLookupCache::index_of(address);
        if (index_used[index]) continue;
        index_used[index] = true;
        targets.push_back(address);
    }
    std::vector<nx::GuestFunction> pointers(targets.size(), &leaf);
    nx::GuestFunction* volatile pointer_table = pointers.data();
    const size_t count = targets.size();

    nx::GuestContext ctx{};
    const double plain = best_ns_per_branch([&] {
        nx::GuestFunction* table = pointer_table;
        for (uint64_t i = 0; i < kBranches; ++i) table[i % count](&ctx);
    });
    auto through_dispatch = [&] {
        for (uint64_t i = 0; i < kBranches; ++i) {
            ctx.pc = targets[i % count];
            nx::dispatch(&ctx);
        }
    };
    nx::lookup_cache_enabled = 1;
    const double cached = best_ns_per_branch(through_dispatch);
    // The switch is meant to be set once, before any guest code runs: the
    // cache-off figure comes from a thread whose cache is still empty.
    nx::lookup_cache_enabled = 0;
    double uncached = 0;
    std::thread([&] { uncached = best_ns_per_branch(through_dispatch); }).join();

    std::printf("dispatch, cache hit: %.2fx plain indirect call (%.2f ns vs %.2f ns per branch)\n",
                cached / plain, cached, plain);
    std::printf("dispatch, cache off: %.2fx plain indirect call (%.2f ns vs %.2f ns per branch)\n",
                uncached / plain, uncached, plain);
    std::printf("(%zu targets over %zu guest functions in four modules, %llu branches per run, "
                "best of 5)\n",
                count, definitions.size(), static_cast<unsigned long long>(kBranches));
    return ctx.x[0] == 0 ? 1 : 0;
}
