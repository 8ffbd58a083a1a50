// Round trip of a cheap kernel call (GetInfo of the core mask) through the
// kernel-call entry as the program wires it (the services' stages first),
// beside a plain out-of-line call that does the same work on the context: the
// difference is the routing cost.
#include "nx/core/guest_context.h"
#include "nx/core/svc.h"
#include "nx/core/svc_numbers.h"
#include "nx/hle/ipc.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

[[gnu::noinline]] void plain_get_info(nx::GuestContext* ctx) {
    if (static_cast<uint32_t>(ctx->x[1]) == 0) {
        ctx->x[0] = 0;
        ctx->x[1] = 7;
    }
}

template <typename Call> double ns_per_call(Call call, nx::GuestContext& ctx, long iterations) {
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < iterations; ++i) {
        ctx.x[1] = 0; // the info type; the call overwrites it with the value
        call(&ctx);
        asm volatile("" : : "r"(&ctx) : "memory");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return std::chrono::duration<double, std::nano>(elapsed).count() / double(iterations);
}

} // namespace

int main() {
    nx::set_svc_stage_hooks(nx::hle::svc_stages());
    alignas(16) static nx::GuestContext ctx;
    std::memset(&ctx, 0, sizeof ctx);
    const auto svc = [](nx::GuestContext* c) {
        nx::handle_svc(c, nx::svc::kGetInfo, 0x7000001000);
    };
    constexpr long kIterations = 20'000'000;
    // Warm both paths before measuring; take the best of three runs each so a
    // busy machine shows the cost rather than its noise.
    ns_per_call(svc, ctx, kIterations / 10);
    ns_per_call(plain_get_info, ctx, kIterations / 10);
    double svc_ns = 1e30, plain_ns = 1e30;
    for (int run = 0; run < 3; ++run) {
        svc_ns = std::min(svc_ns, ns_per_call(svc, ctx, kIterations));
        plain_ns = std::min(plain_ns, ns_per_call(plain_get_info, ctx, kIterations));
    }
    if (ctx.x[1] != 7) {
        std::fprintf(stderr, "GetInfo answered %#llx\n", static_cast<unsigned long long>(ctx.x[1]));
        return 1;
    }
    std::printf("svc round trip: %.2fx plain call (svc %.2f ns, plain call %.2f ns per call)\n",
                svc_ns / plain_ns, svc_ns, plain_ns);
    return 0;
}
