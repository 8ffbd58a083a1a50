#include "nx/core/thread_switches.h"

#include "nx/core/env_switch.h"

namespace nx {
namespace {

constexpr int64_t kDefaultSpinUs = 150;
constexpr int64_t kMaxSpinUs = 2000;

} // namespace

bool precise_guest_sleep_enabled() {
    static const bool on = env::on_when_exactly_one("VORELIN_GUEST_PRECISE_SLEEP");
    return on;
}

uint32_t parse_spin_budget_us(const char* value) {
    return static_cast<uint32_t>(env::parse_decimal(value, kDefaultSpinUs, 0, kMaxSpinUs));
}

uint32_t guest_wait_spin_budget_us() {
    static const uint32_t budget = static_cast<uint32_t>(
        env::decimal("VORELIN_PARALLEL99_SPIN", kDefaultSpinUs, 0, kMaxSpinUs));
    return budget;
}

bool native_model_queue_semaphores_enabled() {
    static const bool on = env::on_when_exactly_one("VORELIN_Q1_NATIVE_SEMAPHORES");
    return on;
}

} // namespace nx
