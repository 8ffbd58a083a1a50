// Cost of the uniform block reads, ratio first, each against a baseline of
// the same run: a vertex-c3 read that substitutes a described background
// instance against the motion history update alone on the same transform;
// staging 64 of a binding's own bytes against an upload allocation and a
// 64-byte copy, once at one address (no host write is noted, so from the
// second staging of a round on the identical-upload reuse serves the first
// upload) and once at a new address each time (the reuse misses, copies and
// records the upload); and the heap allocations per draw in a steady state.
// The stagings run in the upload reuse's mode the program starts in (the
// flat cache, NX_DEDUP_FLAT=1, unless the environment says otherwise), and
// the new-address staging once more in the address map's mode, which the
// program reaches when the flat cache turns itself off for a generation. A
// last line times the least a new address needs with the flat cache's own
// table, written out in the bench: the allocation and the copy, the slot's
// hash, one probe that finds the slot free, the entry's store and the insert
// count; what the staging takes above it is the road's, the rest the table's.
#include "bench/bench_clock.h"
#include "nx/core/env_switch.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_registry.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/fast/uniform_reads.h"
#include "nx/fast/uniform_staging.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/shader/shader_record.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/support/heap_count.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>

namespace {

using namespace nx::fast;

constexpr std::string_view kBenchKey = "be4c000000000002";
constexpr uint64_t kBlock = 0x1000, kVertices = 0x2000;

alignas(4096) uint8_t g_memory[1 << 14];
uint64_t g_frame = 1;
nx::pace::PacingWord g_word = 0;
void stamps(uint64_t& frame, nx::pace::PacingWord& word) {
    frame = g_frame;
    word = g_word;
}

volatile uintptr_t sink;

// Own blocks at a new address for each staging of a round.
constexpr int kStagings = 4096;
alignas(256) uint8_t g_blocks[kStagings * 64];
// One more than the flat cache's inserts in a generation: staged first, they
// turn it off, so that the stagings after them are the address map's.
constexpr int kFlatFill = 6145;
alignas(256) uint8_t g_fill[kFlatFill * 64];

// The flat cache's table as the upload reuse keeps it: 8,192 entries of one
// cache line each, free when of another generation.
struct LeastEntry {
    uint64_t address, size, padded;
    VkBuffer buffer;
    uint64_t offset;
    uint8_t* host;
    uint64_t generation;
    uint32_t log_position;
    uint8_t valid, arena, reserved[2];
};
static_assert(sizeof(LeastEntry) == 64);
struct LeastTable {
    alignas(64) LeastEntry entries[8192];
    uint64_t generation = 1;
    uint32_t inserted = 0, log_count = 0;
};
LeastTable g_least;

// Out of line, as the staging's own entry is.
[[gnu::noinline]] nx::nvn::UploadAllocation least_new_address_staging(const uint8_t* source) {
    const nx::nvn::UploadAllocation a = nx::nvn::upload_alloc(64, 256);
    if (!a.host) return a;
    std::memcpy(a.host, source, 64);
    const uint64_t address = reinterpret_cast<uintptr_t>(source);
    LeastEntry& e = g_least.entries[((address >> 4) ^ (address >> 17) ^ (address >> 31)) & 8191];
    if (e.generation != g_least.generation && g_least.inserted < 6144) {
        ++g_least.inserted;
        e = {address,           64, 64, a.buffer, a.offset, a.host, g_least.generation,
             g_least.log_count, 1,  0,  {}};
    }
    return a;
}

} // namespace

int main() {
    // The program's own default (nx/app/default_switches.h), before anything
    // reads the switch.
    if (!nx::env::present("NX_DEDUP_FLAT")) SetEnvironmentVariableA("NX_DEDUP_FLAT", "1");
    const bool flat_mode =
        !nx::env::present("NX_NO_DEDUP") && nx::env::on_when_exactly_one("NX_DEDUP_FLAT");
    const char* const mode = nx::env::present("NX_NO_DEDUP") ? "no reuse"
                             : flat_mode                     ? "flat cache"
                                                             : "address map";
    nx::nvn::set_window_handle_source(nullptr);
    std::lock_guard hold(nx::nvn::vulkan_mutex());
    if (!nx::nvn::create_vulkan_device()) {
        std::printf("uniform reads: no Vulkan device\n");
        return 0;
    }
    const uint64_t gpu = nx::test::install_host_pool(0x7300000000, g_memory);
    const std::string_view keys[] = {kBenchKey};
    add_rigid_shader_keys(keys);
    set_replay_stamps_for_testing(&stamps);

    nx::nvn::ShaderRecord shader;
    shader.key = std::string(kBenchKey);
    shader.stage = nx::nvn::ShaderStage::vertex;
    nx::nvn::ShaderBinding binding;
    binding.role = nx::nvn::BindingKind::uniform_block;
    binding.cbuf = 3;
    binding.slot = 0;

    const float m[16] = {1, 0, 0, 5, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1};
    std::memcpy(g_memory + kBlock, m, 64);
    for (int i = 0; i < 1024; ++i) g_memory[kVertices + i] = uint8_t(i * 13);
    nx::nvn::ReplayState& state = nx::nvn::replay_state();
    state.uniform[0][0] = {gpu + kBlock, 64};
    state.vertex_buffers[0] = {gpu + kVertices, 1024};
    const uint32_t attribute[3] = {37, 0, 0};
    const uint32_t stream[2] = {32, 0};
    state.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attribute),
                                   reinterpret_cast<const uint8_t*>(attribute) + sizeof attribute);
    state.vertex_streams.assign(reinterpret_cast<const uint8_t*>(stream),
                                reinterpret_cast<const uint8_t*>(stream) + sizeof stream);

    const uint64_t outside = begin_replay_pass();
    InstanceDescription d{};
    d.identity.id = 77;
    d.identity.guest_object = 0x4000;
    d.bound_address = gpu + kBlock;
    d.bound_size = 64;
    std::memcpy(d.matrix, m, 64);
    nx::nvn::InstanceCapture& copy = nx::nvn::fast_path_captures().instance;
    copy.pass = current_replay_pass();
    copy.valid = 1;

    const int reps = 20000;
    uint32_t tick = 1;
    auto publish = [&] {
        ++g_frame;
        if (g_frame % 2 == 0) ++tick;
        g_word = nx::pace::make_pacing_word(tick, 0x3f000000, true);
        d.identity.pacing_word = g_word;
        std::memcpy(copy.description, &d, sizeof d);
    };
    uint8_t out[64];
    MotionHistoryMap history;
    // Alternating rounds: the two see the same load on a shared machine.
    const nx::bench::BaselinePair reading = nx::bench::best_of_alternating(
        15, reps,
        [&] {
            publish();
            sink = uintptr_t(
                update_rigid_motion_history(history, 77, m, 64, g_frame, g_word, true, 1));
        },
        [&] {
            publish();
            sink = read_uniform_block_for_draw(&shader, binding, 0, out);
        });
    const double read = reading.subject_ns, update = reading.baseline_ns;

    const int stagings = kStagings;
    const double staged = nx::bench::best_ns(stagings, [&] {
        nx::nvn::reset_upload_bump();
        nx::nvn::forget_upload_reuse();
        for (int r = 0; r < stagings; ++r) {
            // New bytes, but no write noted: the reuse serves the first upload.
            g_memory[kBlock] = uint8_t(r);
            sink = uintptr_t(
                stage_uniform_bytes(VK_NULL_HANDLE, g_memory + kBlock, 64, 16, false, true).host);
        }
    });
    // Each own block of the round staged once, at its own address.
    const auto stage_new_blocks = [&](uint8_t* blocks, int count) {
        for (int r = 0; r < count; ++r) {
            blocks[r * 64] = uint8_t(r);
            sink = uintptr_t(
                stage_uniform_bytes(VK_NULL_HANDLE, blocks + r * 64, 64, 16, false, true).host);
        }
    };
    const double staged_new = nx::bench::best_ns(stagings, [&] {
        nx::nvn::reset_upload_bump();
        nx::nvn::forget_upload_reuse();
        stage_new_blocks(g_blocks, stagings);
    });
    // The address map's mode: the fill, untimed, turns the flat cache off.
    double staged_map = 1e300;
    bool map_reached = true;
    for (int round = 0; flat_mode && round < 15; ++round) {
        nx::nvn::reset_upload_bump();
        nx::nvn::forget_upload_reuse();
        stage_new_blocks(g_fill, kFlatFill);
        if (nx::nvn::upload_reuse_counters().flat_active) map_reached = false;
        const double start = nx::bench::now_ns();
        stage_new_blocks(g_blocks, stagings);
        staged_map = std::min(staged_map, (nx::bench::now_ns() - start) / stagings);
    }
    const double least_new = nx::bench::best_ns(stagings, [&] {
        nx::nvn::reset_upload_bump();
        ++g_least.generation;
        g_least.inserted = 0;
        for (int r = 0; r < stagings; ++r) {
            g_blocks[r * 64] = uint8_t(r);
            sink = uintptr_t(least_new_address_staging(g_blocks + r * 64).host);
        }
    });
    const double alloc_copy_new = nx::bench::best_ns(stagings, [&] {
        nx::nvn::reset_upload_bump();
        for (int r = 0; r < stagings; ++r) {
            g_blocks[r * 64] = uint8_t(r);
            const nx::nvn::UploadAllocation a = nx::nvn::upload_alloc(64, 256);
            if (a.host) std::memcpy(a.host, g_blocks + r * 64, 64);
            sink = uintptr_t(a.host);
        }
    });
    const double alloc_copy = nx::bench::best_ns(stagings, [&] {
        nx::nvn::reset_upload_bump();
        for (int r = 0; r < stagings; ++r) {
            g_memory[kBlock] = uint8_t(r);
            const nx::nvn::UploadAllocation a = nx::nvn::upload_alloc(64, 256);
            if (a.host) std::memcpy(a.host, g_memory + kBlock, 64);
            sink = uintptr_t(a.host);
        }
    });
    std::memcpy(g_memory + kBlock, m, 64);

    // Steady state: a described instance read and its block staged per draw.
    auto steady = [&](int draws) {
        nx::nvn::reset_upload_bump();
        for (int r = 0; r < draws; ++r) {
            publish();
            sink = read_uniform_block_for_draw(&shader, binding, 0, out);
            sink = uintptr_t(stage_uniform_bytes(VK_NULL_HANDLE, out, 64, 16, false, false).host);
        }
    };
    steady(500);
    const uint64_t before = nx::test::heap_allocations();
    steady(2000);
    const double per_draw = double(nx::test::heap_allocations() - before) / 2000.0;
    restore_replay_pass(outside);

    std::printf("vertex-c3 read substituting a described instance: %.2fx the history update "
                "alone (%.1f ns vs %.1f ns)\n",
                read / update, read, update);
    std::printf("staging 64 own bytes (%s): %.2fx upload_alloc and a 64-byte copy (%.1f ns vs "
                "%.1f ns)\n",
                mode, staged / alloc_copy, staged, alloc_copy);
    std::printf("staging 64 own bytes at a new address each time (%s): %.2fx upload_alloc and a "
                "64-byte copy (%.1f ns vs %.1f ns)\n",
                mode, staged_new / alloc_copy_new, staged_new, alloc_copy_new);
    if (flat_mode && map_reached)
        std::printf("staging 64 own bytes at a new address each time (address map, the flat "
                    "cache off for the generation): %.2fx upload_alloc and a 64-byte copy (%.1f "
                    "ns vs %.1f ns)\n",
                    staged_map / alloc_copy_new, staged_map, alloc_copy_new);
    else if (flat_mode)
        std::printf("staging in the address map's mode: the flat cache stayed on\n");
    std::printf("heap allocations per draw in a steady state: %.3f\n", per_draw);
    std::printf("the least a new address needs with the flat cache's table (one probe, the "
                "entry stored): %.2fx upload_alloc and a 64-byte copy (%.1f ns vs %.1f ns)\n",
                least_new / alloc_copy_new, least_new, alloc_copy_new);
    return 0;
}
