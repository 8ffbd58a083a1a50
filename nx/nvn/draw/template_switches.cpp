#include "nx/nvn/draw/template_switches.h"

#include "nx/core/env_switch.h"

#include <atomic>

namespace nx::nvn {
namespace {

// switch VORELIN_PARALLEL89 [1]: Pipeline templates: 0... off, 2... checked, else on; off also
// while any of the diagnostics that need every draw as it came is set.
int read_template_mode() {
    const char first = env::first_character("VORELIN_PARALLEL89");
    if (first == '0') return 0;
    for (const char* name : kTemplateModeBlockers)
        if (env::present(name)) return 0;
    return first == '2' ? 2 : 1;
}

// switch VORELIN_PARALLEL91 [on]: 0...: block-draw batching is off (it is off too while pipeline
// templates are).
bool read_batch91() {
    return env::on_unless_leading_zero("VORELIN_PARALLEL91") && template_mode() != 0;
}

std::atomic<int> mode_cache{-1};
std::atomic<int> batch91_cache{-1};

} // namespace

int template_mode() {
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

// switch VORELIN_BATCH91_ADAPTIVE [on]: 0...: batching keeps trying even after 60 submits without a
// batched draw.
bool batch91_adaptive() {
    static const bool on = env::on_unless_leading_zero("VORELIN_BATCH91_ADAPTIVE");
    return on;
}

// switch VORELIN_PARALLEL104 [6]: Bits: 1 skips the uniform comparison of a template, 2 the vertex
// one, 4 the index one; 8 verifies everything and counts changes.
uint32_t template_check_mask() {
    static const uint32_t mask =
        static_cast<uint32_t>(env::decimal("VORELIN_PARALLEL104", 6, 0, 0xFFFF));
    return mask;
}

// switch VORELIN_VULKAN_TOWER_PACKET [1]: Where a batch flush takes its state: 0 the replay state,
// 1 the template, 2 both, compared (a difference ends the process).
int tower_packet_mode() {
    static const int mode = static_cast<int>(env::decimal("VORELIN_VULKAN_TOWER_PACKET", 1, 0, 2));
    return mode;
}

// switch VORELIN_VULKAN_TEMPLATE_ADMISSION [off]: A non-zero number: a template is captured only at
// its key's second sighting in a pass.
bool template_admission_enabled() {
    static const bool on =
        env::decimal("VORELIN_VULKAN_TEMPLATE_ADMISSION", 0, INT64_MIN, INT64_MAX) != 0;
    return on;
}

// switch VORELIN_PARALLEL96 [on]: 0...: template captures skip their early checks.
bool early_capture_checks() {
    static const bool on = env::on_unless_leading_zero("VORELIN_PARALLEL96");
    return on;
}

// switch NX_SHADER_SCOPE_TWO_WAY [off]: "1": the shader-scope cache looks both ways.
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
