/*
 * Replays one recorded compute dispatch into a Vulkan command buffer. The group counts come from
 * the command itself, from guest memory, or from a block that earlier compute output wrote, and
 * counts the CPU can see are checked for zero and against the device's limits. The CPU skinning
 * code may then do the work itself; otherwise the pass is closed, textures and descriptor sets are
 * prepared, and the dispatch is recorded with a barrier after it. Optional hooks and relaxed
 * counters are process-wide state shared by all of this.
 */
#include "nx/nvn/draw/dispatch_replay.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/draw/draw_statistics.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/pass_switches.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/shader/compute_pipeline.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <atomic>
#include <cstring>
#include <string>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Three 32-bit group counts, x, y and z: 3 * 4 = 12 bytes, the same size as the `groups` array
// they are copied into.
constexpr uint64_t kIndirectBytes = 12;

// The table starts zeroed, so each hook is null until set and callers test it before the call.
// Being a function-local static, it is ready even for the static initializer below.
DispatchHooks& hooks() {
    static DispatchHooks h{};
    return h;
}
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_dispatch_hooks", "DispatchHooks", hooks(),
    {"flush_block_batches", "change_batching_epoch", "trace_compute", "nan_trace_note_writers",
     "append_perf_sequence", "gpu_profile_enabled", "profile_mark"});

// Independent tallies that order no other memory, so relaxed atomics are enough.
struct Counters {
    std::atomic<uint64_t> unmapped{0}, over_limit{0};
};
Counters& counters() {
    static Counters c;
    return c;
}

// The device's group-count limits; the device is made once per process.
const uint32_t* group_count_limits() {
    // The lambda runs on the first call only, so later dispatches compare against cached numbers
    // without asking the driver again.
    static const auto limits = [] {
        struct Limits {
            uint32_t v[3];
        } l{{0, 0, 0}};
        VkPhysicalDeviceProperties p{};
        vkGetPhysicalDeviceProperties(vk_physical_device(), &p);
        std::memcpy(l.v, p.limits.maxComputeWorkGroupCount, sizeof l.v);
        return l;
    }();
    return limits.v;
}

// The limits are inclusive and each axis is tested by itself: with an x limit of 65535, 65535
// passes and 65536 is refused. A refusal is counted, and that running count decides whether it is
// logged.
bool within_limits(const uint32_t groups[3]) {
    const uint32_t* limit = group_count_limits();
    if (groups[0] <= limit[0] && groups[1] <= limit[1] && groups[2] <= limit[2]) return true;
    const uint64_t n = counters().over_limit.fetch_add(1, std::memory_order_relaxed) + 1;
    if (first_or_every(n, 1000))
        render_log("nvn: dispatch of %u x %u x %u groups past the device's limit (%u x %u x %u) "
                   "skipped (%llu so far)",
                   groups[0], groups[1], groups[2], limit[0], limit[1], limit[2], ull(n));
    return false;
}

void mark(VkCommandBuffer cb, const char* label) {
    const DispatchHooks& h = hooks();
    if (h.profile_mark && h.gpu_profile_enabled && h.gpu_profile_enabled())
        h.profile_mark(cb, label);
}

void perf(char kind) {
    if (const auto f = hooks().append_perf_sequence) f(kind);
}

// The argument block of an indirect dispatch: null unless all of it lies in
// one pool, since the guest names only its start.
const void* indirect_arguments(uint64_t gpu_address) {
    const HostRange range = gpu_address_to_host_range(gpu_address);
    // A block that starts 8 bytes before the end of its pool is refused, as 8 < 12, because the
    // copy would run past the mapping.
    if (range.host != 0 && range.bytes_left >= kIndirectBytes)
        return reinterpret_cast<const void*>(range.host);
    const uint64_t n = counters().unmapped.fetch_add(1, std::memory_order_relaxed) + 1;
    if (first_or_every(n, 1000))
        render_log("nvn: indirect dispatch arguments at %llx not mapped in one pool: skipped (%llu "
                   "so far)",
                   ull(gpu_address), ull(n));
    return nullptr;
}

// Makes the shader's writes visible to whatever follows, be it draws, copies or further
// dispatches. It names no buffer or image, so it covers all memory the shader wrote.
void compute_barrier(VkCommandBuffer cb) {
    VkMemoryBarrier barrier{};
    barrier.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
    barrier.srcAccessMask = VK_ACCESS_SHADER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 1, &barrier, 0, nullptr, 0,
                         nullptr);
}

} // namespace

// switch NX_NO_COMPUTE [off]: Present: compute dispatches are skipped.
bool compute_disabled() {
    // Read once; changing the environment later has no effect.
    static const bool off = nx::env::present("NX_NO_COMPUTE");
    return off;
}

// Replaces the whole table: a hook left null in `h` is switched off, not kept from before.
void set_dispatch_hooks(const DispatchHooks& h) {
    hooks() = h;
}

DispatchCounters dispatch_counters() {
    return {counters().unmapped.load(std::memory_order_relaxed),
            counters().over_limit.load(std::memory_order_relaxed)};
}

void dispatch_compute(VkCommandBuffer cb, const Cmd& cmd) {
    const DispatchHooks& h = hooks();
    // A dispatch may read what batched draws wrote: they go out first.
    if (h.flush_block_batches) h.flush_block_batches(cb);
    // Runs, like the flush above, even when the dispatch is skipped by the returns below.
    if (h.change_batching_epoch) h.change_batching_epoch();
    const ShaderRecord* shader = replay_state().compute;
    if (compute_disabled() || !shader) return;

    const bool indirect = cmd.n == 1;
    uint32_t groups[3] = {static_cast<uint32_t>(cmd.i[0]), static_cast<uint32_t>(cmd.i[1]),
                          static_cast<uint32_t>(cmd.i[2])};
    const void* written_arguments = nullptr; // the block compute output wrote
    // Here the counts travel packed: a6 = 0x0000000200000008 with a7 = 1 gives 8 x 2 x 1 groups.
    if (cmd.n == 0 && cmd.a5 == kDispatchTag) {
        groups[0] = static_cast<uint32_t>(cmd.a6);
        groups[1] = static_cast<uint32_t>(cmd.a6 >> 32);
        groups[2] = static_cast<uint32_t>(cmd.a7);
    } else if (indirect) {
        const void* host = indirect_arguments(cmd.a0);
        if (!host) return;
        // The guest bytes are read when compute_separate_enabled() is on or when no compute write
        // touches the 12-byte block. Otherwise only the block's address is kept.
        if (!replay::cpu_skinning().compute_separate_enabled() &&
            replay::cpu_skinning().range_has_compute_writes(host, kIndirectBytes))
            written_arguments = host; // the host bytes are stale: never read them
        else
            std::memcpy(groups, host, sizeof groups);
    }
    // Counts written by compute output are unknown to the CPU, so neither test can apply to them.
    // An empty dispatch such as 0 x 4 x 1 ends here silently, before the limit test counts
    // anything.
    if (!written_arguments) {
        if (groups[0] == 0 || groups[1] == 0 || groups[2] == 0) return;
        if (!within_limits(groups)) return;
    }

    if (h.trace_compute) h.trace_compute(*shader, groups[0], groups[1], groups[2]);
    if (h.nan_trace_note_writers) h.nan_trace_note_writers(*shader);
    replay::cpu_skinning().begin_compute_dispatch();

    // The CPU paths need known counts and no open pass. Morphing is tried first, and skinning only
    // if it declines.
    if (!indirect && !pass_is_open()) {
        char kind = 0;
        if (replay::cpu_skinning().try_cpu_morph_dispatch(shader, groups[0], groups[1], groups[2]))
            kind = 'm';
        else if (replay::cpu_skinning().try_cpu_skin_dispatch(shader, groups[0], groups[1],
                                                              groups[2]))
            kind = 's';
        // The CPU has done the work, so no pipeline, descriptor set or barrier is recorded, yet it
        // still counts as a dispatch.
        if (kind) {
            perf(kind);
            replay::cpu_skinning().note_dispatch_outputs(shader, groups[0], false);
            close_pass(cb, pass_end::dispatch); // no pass is open: the resolve policy only
            bump(draw_statistics().dispatches);
            return;
        }
    }

    perf('c');
    const std::vector<const ShaderRecord*> stages = {shader};
    const DescriptorLayoutRecord* layout = get_pipeline_layout(stages);
    if (!layout) return;
    const VkPipeline pipeline = get_compute_pipeline(shader, *layout);
    if (!pipeline) return;

    // Vulkan forbids vkCmdDispatch inside a render pass. Closing comes after the layout and
    // pipeline checks, so a failure there leaves the open pass untouched.
    close_pass(cb, pass_end::dispatch);
    if (lazy_resolves_enabled()) flush_lazy_resolves(cb, lazy_flush::dispatch);

    gather_draw_textures(stages); // outside any pass, uploads and layout changes may follow
    LinkNativeMaterials(cb, stages, layout);
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
    // A failed set is logged there; the dispatch would read it unbound.
    if (!write_and_bind_material_sets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, layout)) return;

    // Tested here as well as in mark() so that the label string is built only while profiling is
    // on.
    if (h.gpu_profile_enabled && h.profile_mark && h.gpu_profile_enabled())
        mark(cb, ("compute " + shader->key).c_str());
    // The call on the right runs only for written arguments; when it returns true, it has taken
    // the place of the direct dispatch.
    if (!written_arguments ||
        !replay::cpu_skinning().dispatch_indirect_from_written_args(cb, written_arguments))
        vkCmdDispatch(cb, groups[0], groups[1], groups[2]);
    // Groups read from guest bytes are real; from compute output they are
    // not known here, so neither is the output's extent.
    replay::cpu_skinning().note_dispatch_outputs(shader, groups[0], written_arguments != nullptr);
    mark(cb, "outside passes (clears, uploads, copies)");
    compute_barrier(cb);
    bump(draw_statistics().dispatches);
}

} // namespace nx::nvn
