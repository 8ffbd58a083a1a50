// Environment switches of guest threads and synchronisation, each read once.
#pragma once

#include <cstdint>

namespace nx {

// VORELIN_GUEST_PRECISE_SLEEP: on only when exactly "1".
bool precise_guest_sleep_enabled();

// VORELIN_PARALLEL99_SPIN: microseconds a guest wait spins before it blocks;
// 150 when unset, clamped to 0..2000.
uint32_t guest_wait_spin_budget_us();
uint32_t parse_spin_budget_us(const char* value);

// VORELIN_Q1_NATIVE_SEMAPHORES: on only when exactly "1".
bool native_model_queue_semaphores_enabled();

} // namespace nx
