// The millisecond tick count the developer start's deadlines are measured in.
#pragma once

#include <cstdint>

namespace nx::dev {

// The system tick count in milliseconds, or the test's clock.
uint64_t dev_now_ms();

// Test seam: the clock to read instead (null: the system's again).
void set_dev_clock_for_test(uint64_t (*now_ms)());

} // namespace nx::dev
