/*
 * Keeps two process-wide atomic pointers, one to the function table and one to the gate reader,
 * both starting on the real ones. The setters store with release and the getters load with
 * acquire, so a reader sees a swapped-in table as it was filled before the swap.
 */
#include "nx/options/services.h"

#include "nx/nvn/queue/present_pacing.h"
#include "nx/pace/clock.h"
#include "nx/pace/gates.h"
#include "nx/plat/display_options.h"
#include "nx/plat/host_control.h"
#include "nx/plat/prompt_input.h"
#include "nx/plat/window.h"

#include <atomic>

namespace nx::options {
namespace {

// Positional: the order must follow the fields of Services.
const Services kReal{
    &nx::plat::input_query,      &nx::plat::host_control,          &nx::plat::device_choice_name,
    &nx::plat::binding_key_name, &nx::plat::two_players_connected, &nx::plat::request_quit,
    &nx::plat::display_tick_ms,
};

std::atomic<const Services*> g_services{&kReal};

GateInputs real_gate_inputs() {
    return {nx::nvn::is_high_frame_rate_presentation(), nx::pace::tick_due(),
            nx::pace::game_paused()};
}

std::atomic<GateInputs (*)()> g_gate{&real_gate_inputs};

} // namespace

const Services& services() {
    return *g_services.load(std::memory_order_acquire);
}

const Services& real_services() {
    return kReal;
}

// Only the pointer is kept, so the table must outlive its use here.
void set_services_for_testing(const Services* table) {
    g_services.store(table ? table : &kReal, std::memory_order_release);
}

GateInputs gate_inputs() {
    return g_gate.load(std::memory_order_acquire)();
}

void set_gate_inputs_for_testing(GateInputs (*source)()) {
    g_gate.store(source ? source : &real_gate_inputs, std::memory_order_release);
}

// Decides from one snapshot: high_rate 1, unpaused and tick 0 hold the step; tick 1 lets it run.
bool gated_step_held() {
    const GateInputs g = gate_inputs();
    return g.high_rate == 1 && !g.paused && g.tick == 0;
}

} // namespace nx::options
