#include "nx/core/thread_switches.h"

#include "nx/core/env_switch.h"

namespace nx {
namespace {

constexpr int64_t kDefaultSpinUs = 150;
constexpr int64_t kMaxSpinUs = 2000;

} // namespace

// switch VORELIN_GUEST_PRECISE_SLEEP [off]: "1": guest sleeps of up to 20 ms sleep to a precise
// deadline (timer, then a spin for the last 0.1 ms), except at a 30 Hz target and during story
// movies or busy interface screens.
bool precise_guest_sleep_enabled() {
    static const bool on = env::on_when_exactly_one("VORELIN_GUEST_PRECISE_SLEEP");
    return on;
}

uint32_t parse_spin_budget_us(const char* value) {
    return static_cast<uint32_t>(env::parse_decimal(value, kDefaultSpinUs, 0, kMaxSpinUs));
}

// switch VORELIN_PARALLEL99_SPIN [150]: Microseconds a guest wait spins before it blocks, 0 to
// 2000.
uint32_t guest_wait_spin_budget_us() {
    static const uint32_t budget = static_cast<uint32_t>(
        env::decimal("VORELIN_PARALLEL99_SPIN", kDefaultSpinUs, 0, kMaxSpinUs));
    return budget;
}

// switch VORELIN_Q1_NATIVE_SEMAPHORES [off]: "1": the game's model-load queue waits on native
// semaphores (only when its layout is the one this build knows).
bool native_model_queue_semaphores_enabled() {
    static const bool on = env::on_when_exactly_one("VORELIN_Q1_NATIVE_SEMAPHORES");
    return on;
}

} // namespace nx
