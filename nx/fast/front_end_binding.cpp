#include "nx/fast/front_end_binding.h"

#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"

#include "nx/core/console.h"
#include <cstdio>

namespace nx::fast {

namespace {

struct Bindings {
    FrontEndTranslation translations[kFrontEndFunctionCount];
    GuestFunction helpers[kFrontEndHelperCount];
};

Bindings& bindings() {
    static Bindings all{};
    return all;
}

// The dispatcher's own words for a target no host function serves.
[[noreturn]] void missing(uint64_t address, const GuestContext* ctx) {
    nx::print(stderr, "Missing dispatch %#llx from %#llx LR %#llx\n",
              static_cast<unsigned long long>(address),
              static_cast<unsigned long long>(host_thread_state().last_guest_function),
              static_cast<unsigned long long>(ctx->x[30]));
    std::fflush(stderr);
    end_process(kExitMissingTarget);
}

} // namespace

void bind_front_end_translation(FrontEndFunction f, GuestFunction function,
                                const GuestFrame* frame) {
    bindings().translations[static_cast<uint32_t>(f)] = {function, frame};
}

void bind_front_end_helper(FrontEndHelper h, GuestFunction function) {
    bindings().helpers[static_cast<uint32_t>(h)] = function;
}

const FrontEndTranslation& front_end_translation(FrontEndFunction f, const GuestContext* ctx) {
    const FrontEndTranslation& t = bindings().translations[static_cast<uint32_t>(f)];
    if (!t.function || !t.frame) [[unlikely]]
        missing(front_end_address(f), ctx);
    return t;
}

GuestFunction front_end_helper(FrontEndHelper h, const GuestContext* ctx) {
    const GuestFunction g = bindings().helpers[static_cast<uint32_t>(h)];
    if (!g) [[unlikely]]
        missing(kFrontEndHelperAddresses[static_cast<uint32_t>(h)], ctx);
    return g;
}

} // namespace nx::fast
