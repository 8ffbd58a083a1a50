// Cost of graphics calls through the bridge, each against a baseline measured
// in the same run: a stub call to a direct variant against the same dispatch
// to a plain guest function; a converted call against the direct call plus
// the copying the conversion does (two register files, 1,664 bytes); a
// non-graphics branch with the bridge in front of the dispatcher against one
// without it; and a plain host call of the entry's body, for scale.
#include "bench/bench_clock.h"
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// Enough calls that the two clock reads around a round add next to nothing to each.
constexpr uint64_t kCalls = 10'000'000;
constexpr uint64_t kPlainGuest = 0x7000001000;
constexpr uint32_t kModuleTargets = 256;

// The four bodies do the same addition, so differences in time come from the way each is reached.
// Keeping them out of line leaves a real call in each.
__attribute__((noinline)) void plain_guest(nx::GuestContext* ctx) {
    ctx->x[0] += ctx->x[1];
}
__attribute__((noinline)) void direct_add(nx::GuestContext* ctx) {
    ctx->x[0] += ctx->x[1];
}
__attribute__((noinline)) void host_add(nx::CPU& cpu) {
    cpu.x[0] += cpu.x[1];
}
__attribute__((noinline)) void converted_add(nx::CPU& cpu) {
    cpu.x[0] += cpu.x[1];
}

// Registered during static initialisation, so both names are known before main asks for their
// addresses. Only the first has a variant taking the guest context directly; the second has to go
// through the conversion.
const nx::nvn::GraphicsEntryRegistration bench_entries{
    {"nvnBenchDirect", &host_add, &direct_add},
    {"nvnBenchConverted", &converted_add},
};

using nx::bench::now_ns;

// The body must make exactly kCalls calls, because the time is divided by that number: a round of
// 50 ms comes out as 5 ns a call.
template <typename Body> double best_ns_per_call(Body body) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / kCalls);
    }
    return best;
}

void report(const char* what, double measured, const char* against, double baseline) {
    std::printf("%s: %.2fx %s (%.2f ns vs %.2f ns per call)\n", what, measured / baseline, against,
                measured, baseline);
}

} // namespace

int main() {
    std::vector<nx::fixture::GuestFunctionDefinition> definitions{{kPlainGuest, &plain_guest}};
    std::vector<uint64_t> module_targets;
    for (uint32_t i = 0; i < kModuleTargets; ++i) {
        // The targets lie 0x40 apart, from 0x7000100000 to 0x7000103FC0, and all lead to the same
        // function, so only the lookup varies from call to call.
        module_targets.push_back(0x7000100000 + uint64_t{i} * 0x40);
        definitions.push_back({module_targets.back(), &plain_guest});
    }
    nx::fixture::GuestFunctions functions(definitions);

    const uint64_t direct_stub = nx::nvn::graphics_proc_address("nvnBenchDirect");
    const uint64_t converted_stub = nx::nvn::graphics_proc_address("nvnBenchConverted");
    nx::nvn::install_graphics_bridge();

    nx::GuestContext ctx{};
    // With x1 at 1 every call raises x0 by one, which the exit code relies on.
    ctx.x[1] = 1;
    auto dispatch_to = [&](uint64_t target) {
        return [&ctx, target] {
            for (uint64_t i = 0; i < kCalls; ++i) {
                // The dispatcher takes its target from pc, so it is set anew before each call.
                ctx.pc = target;
                nx::dispatch(&ctx);
            }
        };
    };
    const double direct = best_ns_per_call(dispatch_to(direct_stub));
    const double plain_dispatch = best_ns_per_call(dispatch_to(kPlainGuest));
    const double converted = best_ns_per_call(dispatch_to(converted_stub));

    alignas(64) static unsigned char from[2 * sizeof(nx::CPU)], to[2 * sizeof(nx::CPU)];
    const double direct_and_copy = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i) {
            ctx.pc = direct_stub;
            nx::dispatch(&ctx);
            std::memcpy(to, from, sizeof to);
            // Tells the compiler that both buffers are used and memory may have changed, so it can
            // neither drop the copy nor move it out of the loop.
            asm volatile("" : : "r"(to), "r"(from) : "memory");
        }
    });

    auto module_branches = [&] {
        for (uint64_t i = 0; i < kCalls; ++i) {
            ctx.pc = module_targets[i % kModuleTargets];
            nx::dispatch(&ctx);
        }
    };
    const double with_bridge = best_ns_per_call(module_branches);
    // Taking the bridge out has to come last among the dispatch runs, since the stub calls above
    // need it.
    nx::set_graphics_dispatch(nullptr);
    const double without_bridge = best_ns_per_call(module_branches);

    nx::CPU cpu{};
    cpu.x[1] = 1;
    // The volatile pointer is loaded again for each call, so the compiler cannot inline the body
    // or fold the loop.
    void (*volatile body)(nx::CPU&) = &host_add;
    const double host_call = best_ns_per_call([&] {
        for (uint64_t i = 0; i < kCalls; ++i) body(cpu);
    });

    report("stub call, direct variant", direct, "dispatch to a plain guest function",
           plain_dispatch);
    report("stub call, converted", converted, "direct stub call plus a 1664-byte copy",
           direct_and_copy);
    report("non-graphics branch, bridge in front", with_bridge, "the same branch without it",
           without_bridge);
    std::printf("plain host call of the body: %.2f ns per call\n", host_call);
    std::printf("(%llu calls per run, best of 5; aims: 1.5x, 1.2x, 1.05x)\n",
                static_cast<unsigned long long>(kCalls));
    // A zero x0 would mean that the additions did not take place and the times are worthless, so
    // the run then fails.
    return ctx.x[0] == 0 || cpu.x[0] == 0 ? 1 : 0;
}
