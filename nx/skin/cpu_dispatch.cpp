#include "nx/skin/cpu_dispatch.h"

#include "nx/skin/cpu_morph.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_output_memo.h"

namespace nx::nvn::replay {

namespace {
// Replay thread only, like the dispatches that read it.
CpuDispatchServices services{};
} // namespace

void set_cpu_dispatch_services(const CpuDispatchServices& s) {
    services = s;
}

void begin_compute_dispatch() {
    if (services.begin_compute_dispatch) return services.begin_compute_dispatch();
    begin_skin_dispatch();
    query_memo_for_dispatch();
}

bool try_cpu_morph_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z) {
    if (services.try_cpu_morph_dispatch) return services.try_cpu_morph_dispatch(shader, x, y, z);
    return try_cpu_morph(shader, x, y, z);
}

bool try_cpu_skin_dispatch(const ShaderRecord* shader, uint32_t x, uint32_t y, uint32_t z) {
    if (services.try_cpu_skin_dispatch) return services.try_cpu_skin_dispatch(shader, x, y, z);
    return try_cpu_skin(shader, x, y, z);
}

void note_dispatch_outputs(const ShaderRecord* shader, uint32_t x, bool indirect) {
    if (services.note_dispatch_outputs) return services.note_dispatch_outputs(shader, x, indirect);
    note_memo_dispatch_outputs(shader, x, indirect);
}

bool dispatch_indirect_from_written_args(VkCommandBuffer command_buffer, const void* arguments) {
    if (services.dispatch_indirect_from_written_args)
        return services.dispatch_indirect_from_written_args(command_buffer, arguments);
    return dispatch_indirect_from_written_args_in_ranges(command_buffer, arguments);
}

void print_cpu_skin_statistics() {
    print_zero_inplace_morph_statistics();
}

} // namespace nx::nvn::replay
