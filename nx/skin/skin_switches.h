// The switches of CPU skinning and its helper pool, read in one place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace nx::nvn::replay {

// How a switch's value is looked up: nullopt when unset, "" when set empty.
// The program reads the process environment; tests hand in a table.
using SwitchReader = std::optional<std::string> (*)(const char* name);

struct Parallel80Settings {
    int32_t helper_count = 0;
    int32_t spin = 0;
    bool prefer_performance_cores = false;
    int32_t priority = 0;
};

// The helper pool's settings for a machine of hardware_threads threads, each
// switch read at most once and in a fixed order; with the pool switched off
// nothing after the first switch is read.
Parallel80Settings read_parallel80_settings(int hardware_threads, SwitchReader read);

// Which kernels skin: 0 the standard ones, 1 the repeat-joint ones, 2 both,
// compared.
int32_t read_repeat_joints_mode(SwitchReader read);

// The runners' chunk size in vertices, 16 to 4096.
uint32_t read_skin_chunk_size(SwitchReader read);

} // namespace nx::nvn::replay
