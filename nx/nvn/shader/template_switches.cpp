/*
 * Reads the shader template switches from the environment and keeps each answer, so later calls
 * skip the lookup. The template mode and the batch switch sit in atomics that start at -1, which
 * means not read yet; the others are function-local statics, fixed at their first call. The batch
 * switch also asks for the template mode and caches the combined result, so the testing reset has
 * to clear both atomics.
 */
#include "nx/nvn/shader/template_switches.h"

#include "nx/core/env_switch.h"

#include <atomic>

namespace nx::nvn {
namespace {

// A leading 0 or the presence of one blocker gives 0; otherwise "25" gives 2 and "10" gives 1,
// since only the first character counts.
int read_template_mode() {
    const char first = env::first_character("VORELIN_PARALLEL89");
    if (first == '0') return 0;
    for (const char* name : kTemplateModeBlockers)
        if (env::present(name)) return 0;
    return first == '2' ? 2 : 1;
}

bool read_batch91() {
    return env::on_unless_leading_zero("VORELIN_PARALLEL91") && template_mode() != 0;
}

std::atomic<int> mode_cache{-1};
std::atomic<int> batch91_cache{-1};

} // namespace

int template_mode() {
    // Racing first calls may each read the environment; no other data hangs on the value, so
    // relaxed order is enough.
    int mode = mode_cache.load(std::memory_order_relaxed);
    if (mode < 0) {
        mode = read_template_mode();
        mode_cache.store(mode, std::memory_order_relaxed);
    }
    return mode;
}

bool batch91_enabled() {
    int on = batch91_cache.load(std::memory_order_relaxed);
    if (on < 0) {
        on = read_batch91() ? 1 : 0;
        batch91_cache.store(on, std::memory_order_relaxed);
    }
    return on != 0;
}

bool batch91_adaptive() {
    static const bool on = env::on_unless_leading_zero("VORELIN_BATCH91_ADAPTIVE");
    return on;
}

uint32_t template_check_mask() {
    static const uint32_t mask =
        static_cast<uint32_t>(env::decimal("VORELIN_PARALLEL104", 6, 0, 0xFFFF));
    return mask;
}

int tower_packet_mode() {
    static const int mode = static_cast<int>(env::decimal("VORELIN_VULKAN_TOWER_PACKET", 1, 0, 2));
    return mode;
}

bool template_admission_enabled() {
    static const bool on =
        env::decimal("VORELIN_VULKAN_TEMPLATE_ADMISSION", 0, INT64_MIN, INT64_MAX) != 0;
    return on;
}

bool early_capture_checks() {
    static const bool on = env::on_unless_leading_zero("VORELIN_PARALLEL96");
    return on;
}

bool shader_scope_two_way() {
    static const bool on = env::on_when_exactly_one("NX_SHADER_SCOPE_TWO_WAY");
    return on;
}

namespace testing {
void reread_template_switches() {
    mode_cache.store(-1);
    batch91_cache.store(-1);
}
} // namespace testing

} // namespace nx::nvn
