#include "nx/skin/skin_switches.h"

#include "nx/core/leading_integer.h"

namespace nx::nvn::replay {

namespace {

// The leading integer of a set, non-empty value, clamped; fallback otherwise.
int32_t read_number(SwitchReader read, const char* name, int32_t fallback, int32_t low,
                    int32_t high) {
    const std::optional<std::string> v = read(name);
    return static_cast<int32_t>(
        nx::env::leading_integer_or(v ? v->c_str() : nullptr, fallback, low, high));
}

// Fewer hardware threads than this and helpers would only steal time from
// the replay thread and the guest's own threads.
constexpr int kMinimumHardwareThreads = 6;

} // namespace

Parallel80Settings read_parallel80_settings(int hardware_threads, SwitchReader read) {
    Parallel80Settings settings;
    // switch VORELIN_PARALLEL80 [on]: A value beginning with "0" turns the
    // CPU skinning helper pool off: no "nvn parallel80" thread starts, every
    // chunked loop runs on its caller, and no other VORELIN_PARALLEL80_*
    // switch is read.
    const std::optional<std::string> pool = read("VORELIN_PARALLEL80");
    if (pool && !pool->empty() && (*pool)[0] == '0') return settings;

    if (hardware_threads >= kMinimumHardwareThreads) {
        // switch VORELIN_PARALLEL80_HELPERS [3]: How many "nvn parallel80"
        // helper threads to start, a leading integer clamped to 0..8. Not read
        // on machines with fewer than 6 hardware threads, which get none.
        settings.helper_count = read_number(read, "VORELIN_PARALLEL80_HELPERS", 3, 0, 8);
    }
    // switch VORELIN_PARALLEL80_SPIN [1000]: How many times an idle helper
    // polls for work before it sleeps, a leading integer clamped to
    // 0..100000; 0 sleeps at once.
    settings.spin = read_number(read, "VORELIN_PARALLEL80_SPIN", 1000, 0, 100000);
    // switch VORELIN_PARALLEL80_PRIORITY [-1]: The helpers' thread priority,
    // a leading integer clamped to -2 (lowest) .. 2 (highest); -1 is below
    // normal.
    settings.priority = read_number(read, "VORELIN_PARALLEL80_PRIORITY", -1, -2, 2);
    // switch VORELIN_PARALLEL80_PCORE [off]: A leading integer above 0 makes
    // each helper switch power throttling off and, on a machine with more
    // than one efficiency class, keep to the CPU sets of the highest class.
    const std::optional<std::string> pcore = read("VORELIN_PARALLEL80_PCORE");
    settings.prefer_performance_cores =
        pcore && !pcore->empty() && nx::env::parse_leading_integer(pcore->c_str()) > 0;
    return settings;
}

int32_t read_repeat_joints_mode(SwitchReader read) {
    // switch VORELIN_SKIN_REPEAT_JOINTS [0]: Exactly "1" skins with the
    // repeat-joint kernels, which reuse one transform when a vertex's last
    // three joints are equal; exactly "2" runs both kernels on every call and
    // ends the process when they differ; anything else uses the standard ones.
    const std::optional<std::string> v = read("VORELIN_SKIN_REPEAT_JOINTS");
    if (v && *v == "1") return 1;
    if (v && *v == "2") return 2;
    return 0;
}

uint32_t read_skin_chunk_size(SwitchReader read) {
    constexpr uint32_t kDefault = 256;
    // switch VORELIN_SKIN_CHUNK [256]: How many vertices each chunk of a
    // parallel CPU skin holds, a leading integer used when it is from 16 to
    // 4096; anything else gives 256.
    const std::optional<std::string> v = read("VORELIN_SKIN_CHUNK");
    if (!v || v->empty()) return kDefault;
    const int64_t size = nx::env::parse_leading_integer(v->c_str());
    return size >= 16 && size <= 4096 ? static_cast<uint32_t>(size) : kDefault;
}

} // namespace nx::nvn::replay
