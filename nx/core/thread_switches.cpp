#include "nx/core/thread_switches.h"

#include <cstdlib>
#include <cstring>

namespace nx {
namespace {

bool exactly_one(const char* name) {
    const char* value = std::getenv(name);
    return value && std::strcmp(value, "1") == 0;
}

} // namespace

bool precise_guest_sleep_enabled() {
    static const bool on = exactly_one("VORELIN_GUEST_PRECISE_SLEEP");
    return on;
}

uint32_t parse_spin_budget_us(const char* value) {
    constexpr uint32_t kDefault = 150;
    constexpr double kMax = 2000;
    if (!value || !*value) return kDefault;
    char* end = nullptr;
    const double us = std::strtod(value, &end);
    if (end == value) return kDefault;
    if (!(us > 0)) return 0;
    if (us > kMax) return static_cast<uint32_t>(kMax);
    return static_cast<uint32_t>(us);
}

uint32_t guest_wait_spin_budget_us() {
    static const uint32_t budget = parse_spin_budget_us(std::getenv("VORELIN_PARALLEL99_SPIN"));
    return budget;
}

bool native_model_queue_semaphores_enabled() {
    static const bool on = exactly_one("VORELIN_Q1_NATIVE_SEMAPHORES");
    return on;
}

} // namespace nx
