// What the driver tests share: host code run as the graphics bridge runs an
// entry (with a bridged context), guest calls through the dispatcher, and
// child runs of this executable with captured output.
#pragma once

#include "guest/guest_functions.h"
#include "nx/core/guest_context.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "tests/support/child_process.h"

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace nx::test::driver {

inline constexpr uint64_t kReturn = 0x7000040004;

// The calling thread serves a converted call meanwhile: host code may call
// guest code on `ctx` through `cpu`.
class BridgedScope {
public:
    BridgedScope() {
        nvn::GraphicsThreadState& state = nvn::graphics_thread_state();
        outer_ = state.bridged_context;
        state.bridged_context = &ctx;
        nvn::guest_context_to_cpu(&ctx, cpu);
    }
    ~BridgedScope() { nvn::graphics_thread_state().bridged_context = outer_; }
    BridgedScope(const BridgedScope&) = delete;
    BridgedScope& operator=(const BridgedScope&) = delete;

    alignas(16) GuestContext ctx{};
    CPU cpu{};

private:
    GuestContext* outer_;
};

// Calls the guest target through the dispatcher, as a BLR does.
inline GuestContext call_guest(uint64_t target, std::initializer_list<uint64_t> arguments) {
    alignas(16) GuestContext ctx{};
    uint32_t i = 0;
    for (uint64_t argument : arguments) ctx.x[i++] = argument;
    fixture::call_indirect(&ctx, target, kReturn);
    return ctx;
}

inline ChildResult run_scenario(const std::wstring& test,
                                std::vector<std::pair<std::wstring, std::wstring>> env = {}) {
    ChildOptions options;
    options.output = ChildOutput::capture;
    options.environment = std::move(env);
    options.report_problems = false;
    // Wine now and then refuses a process start right after a child ended.
    for (int attempt = 1;; ++attempt) {
        ChildResult r = run_this_test(test, options);
        if (r.started || attempt == 5) return r;
        Sleep(100);
    }
}

inline size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

} // namespace nx::test::driver
