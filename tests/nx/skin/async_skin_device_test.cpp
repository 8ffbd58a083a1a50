// Asynchronous skin jobs on the software driver with the gate open (lavapipe
// dressed as the reference GPU): one submission of 20 skins of 128 to 20,000
// vertices in both layouts, each then read by a GPU pass (half at once, while
// its job may still run, half after every skin, and one pass over two
// adjacent destinations composed from both), then settled reads and the
// write-back. The submission runs with the asynchronous path off and on, in
// the same process: the GPU's reads and the guest bytes must be the same, and
// the reference arithmetic's. The workers take 0 to 2 ms more per job at
// random. The worker count and the snapshot mode are read once: each is a run
// of its own. Validation errors fail the tests.
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/nvn/vulkan/host_buffer.h"
#include "tests/nx/skin/device_fixture.h"
#include "tests/nx/skin/readback_pass.h"
#include "tests/nx/skin/reference_device.h"
#include "tests/nx/skin/skin_fixture_program.h"
#include "tests/nx/skin/skin_tables.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn::replay {
namespace {

using nx::test::images::OneShot;
using nx::test::skin::copy_bound_storage;
using nx::test::skin::direct_dispatch;
using nx::test::skin::readback_program;

constexpr size_t kPoolBytes = 32 << 20;
alignas(4096) uint8_t g_memory[kPoolBytes];
constexpr uint32_t kComputeStage = 5;
constexpr uint32_t kCounts[20] = {128,  129,  191,  256,  300,  512,  640,  1000,  1024,  1500,
                                  2000, 2500, 3000, 4000, 5000, 6000, 8000, 10000, 15000, 20000};

uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7330000000, g_memory);
    return gpu;
}

// 0 to 2 ms, so that readers meet jobs still running.
void delay_worker(const AsyncSkinJob&) {
    static std::atomic<uint32_t> counter{0};
    const uint32_t k = counter.fetch_add(1, std::memory_order_relaxed) * 2654435761u;
    Sleep((k >> 16) % 3);
}

struct Skin {
    nx::test::SkinTable table;
    std::vector<uint8_t> expected;
    uint64_t args = 0, palette = 0, source = 0, destination = 0, readback = 0;
};

// What one run of the submission left: the GPU's reads, the settled reads
// and the guest bytes after the write-back.
struct Outcome {
    std::vector<std::vector<uint8_t>> read, settled, guest;
    std::vector<uint8_t> composed;
};

class AsyncSkinOnTheDevice : public nx::test::skin::DeviceTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(take_device());
        ASSERT_FALSE(readback_program()->words.empty());
        pool_base();
        fresh_replay();
        set_skin_dispatch_hooks(nx::test::skin::replay_dispatch_hooks());
        tangent = nx::test::skin_fixture_program("00000000000000a1");
        plain = nx::test::skin_fixture_program("00000000000000b2");
        const uint64_t digest = spirv_word_digest(tangent->words.data(), tangent->words.size());
        rows[0] = {"00000000000000a1", digest, true, "NX_CPU_SKIN_NAN_TANGENTS", {}};
        rows[1] = {"00000000000000b2", digest, false, "NX_CPU_SKIN_NAN_POSITIONS", {}};
        set_recognised_skin_programs_for_testing(rows);
        lay_out();
    }
    void TearDown() override {
        set_async_skin_worker_seam(nullptr);
        set_async_cpu_skin_for_testing(false);
        set_recognised_skin_programs_for_testing({});
        set_skin_dispatch_hooks({});
        reset_compute_ranges();
        release_device();
    }

    // Arguments and palettes first, then sources, then the destinations back
    // to back (skins 0 and 1 adjacent for the composed read), then readbacks.
    void lay_out() {
        uint64_t at = 0x10000;
        for (uint32_t k = 0; k < 20; ++k) {
            Skin s;
            s.table = nx::test::make_skin_table(k % 2 == 0, kCounts[k], 8, 40 + k, true);
            s.expected = nx::test::reference_output(s.table, 0);
            s.args = 16 * k;
            s.palette = 0x1000 + 512 * k;
            s.source = at;
            at += (s.table.src.size() + 255) / 256 * 256;
            skins.push_back(std::move(s));
        }
        for (Skin& s : skins) {
            s.destination = at;
            at += s.table.prior.size();
        }
        at = (at + 255) / 256 * 256;
        for (Skin& s : skins) {
            s.readback = at;
            at += (s.table.prior.size() + 255) / 256 * 256;
        }
        composed_readback = at;
        at += 2 * 48 * 129 + 256;
        ASSERT_LE(at, kPoolBytes);
    }

    void place_inputs() {
        std::memset(g_memory, 0, sizeof g_memory);
        for (const Skin& s : skins) {
            const nx::test::SkinTable& t = s.table;
            std::memcpy(g_memory + s.args, &t.n, 4);
            std::memcpy(g_memory + s.palette, t.palette.data(), t.palette.size() * 64);
            std::memcpy(g_memory + s.source, t.src.data(), t.src.size());
            std::memcpy(g_memory + s.destination, t.prior.data(), t.prior.size());
        }
    }

    void skin(const Skin& s) {
        const uint64_t base = pool_base();
        const nx::test::SkinTable& t = s.table;
        ReplayState& r = replay_state();
        r = ReplayState{};
        r.compute = t.tangents ? tangent : plain;
        r.uniform[kComputeStage][0] = {base + s.args, 16};
        r.storage[kComputeStage][0] = {base + s.palette, t.palette.size() * 64};
        r.storage[kComputeStage][1] = {base + s.source, t.src.size()};
        r.storage[kComputeStage][2] = {base + s.destination, t.prior.size()};
        dispatch_compute(shot->cb(), direct_dispatch((t.n + 63) / 64));
    }

    // The GPU copies [from, +bytes) into the readback buffer at `at`.
    void read_on_gpu(uint64_t from, uint64_t bytes, uint64_t to, nx::test::HostBuffer& readback,
                     uint64_t at) {
        const uint64_t base = pool_base();
        ReplayState& r = replay_state();
        r = ReplayState{};
        r.compute = readback_program();
        r.storage[kComputeStage][0] = {base + from, bytes};
        r.storage[kComputeStage][1] = {base + to, bytes};
        dispatch_compute(shot->cb(), direct_dispatch(static_cast<uint32_t>((bytes / 4 + 63) / 64)));
        EXPECT_TRUE(copy_bound_storage(shot->cb(), 1, readback.buffer, at, bytes));
    }

    Outcome run_submission() {
        Outcome out;
        place_inputs();
        nx::test::skin::start_submission();
        // Each run starts the ring at 0: the earlier run's right bytes must
        // not stand in for a copy not yet written.
        const UploadBufferState& upload = vulkan_context().upload;
        std::memset(upload.mapped, 0xCD, upload.size);
        uint64_t total = 0;
        for (const Skin& s : skins) total += s.table.prior.size();
        const uint64_t composed_bytes = skins[0].table.prior.size() + skins[1].table.prior.size();
        nx::test::HostBuffer readback(total + composed_bytes, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
        std::memset(readback.mapped, 0xEE, total + composed_bytes);
        OneShot one;
        shot = &one;
        std::vector<uint64_t> offsets;
        uint64_t at = 0;
        out.settled.resize(skins.size());
        auto settle = [&](uint32_t k) {
            const uint64_t n = skins[k].table.prior.size();
            const uint8_t* settled = settled_range_bytes(g_memory + skins[k].destination, n);
            if (settled) out.settled[k].assign(settled, settled + n);
        };
        for (uint32_t k = 0; k < skins.size(); ++k) {
            skin(skins[k]);
            offsets.push_back(at);
            at += skins[k].table.prior.size();
            // Odd skins are read at once, while their jobs may still run:
            // on the CPU, then by the GPU.
            if (k % 2 == 1) settle(k);
            if (k % 2 == 1 && k > 1)
                read_on_gpu(skins[k].destination, skins[k].table.prior.size(), skins[k].readback,
                            readback, offsets[k]);
        }
        // Both first destinations in one binding: composed from two entries.
        read_on_gpu(skins[0].destination, composed_bytes, composed_readback, readback, total);
        for (uint32_t k = 0; k < skins.size(); ++k)
            if (k % 2 == 0 || k == 1)
                read_on_gpu(skins[k].destination, skins[k].table.prior.size(), skins[k].readback,
                            readback, offsets[k]);
        for (uint32_t k = 0; k < skins.size(); k += 2) settle(k);
        WriteBackRegions regions;
        collect_write_back_regions(regions);
        join_async_jobs_at_submit();
        one.submit();
        shot = nullptr;
        write_back_regions(regions);
        for (const WriteBackRegion& r : regions) write_back_region(r);
        reset_for_submit();
        const auto* mapped = static_cast<const uint8_t*>(readback.mapped);
        for (uint32_t k = 0; k < skins.size(); ++k) {
            const uint64_t n = skins[k].table.prior.size();
            out.read.emplace_back(mapped + offsets[k], mapped + offsets[k] + n);
            out.guest.emplace_back(g_memory + skins[k].destination,
                                   g_memory + skins[k].destination + n);
        }
        out.composed.assign(mapped + total, mapped + total + composed_bytes);
        return out;
    }

    ShaderRecord* tangent = nullptr;
    ShaderRecord* plain = nullptr;
    RecognisedSkinProgram rows[2];
    std::vector<Skin> skins;
    uint64_t composed_readback = 0;
    OneShot* shot = nullptr;
};

TEST_F(AsyncSkinOnTheDevice, JobsGiveTheBytesOfTheSynchronousSkin) {
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    const std::string workers = nx::env::value("VORELIN_ASYNC_CPU_SKIN_WORKERS").value_or("2");
    SCOPED_TRACE("workers " + workers + ", snapshot mode " + std::to_string(parallel107_mode()));

    set_async_cpu_skin_for_testing(false);
    const SkinDispatchCounters sync_before = skin_dispatch_counters();
    const Outcome off = run_submission();
    EXPECT_EQ(skin_dispatch_counters().done - sync_before.done, 20u);

    set_async_cpu_skin_for_testing(true);
    set_async_skin_worker_seam(&delay_worker);
    const AsyncSkinStatistics before = async_skin_statistics();
    const Outcome on = run_submission();
    set_async_skin_worker_seam(nullptr);
    const AsyncSkinStatistics& after = async_skin_statistics();
    EXPECT_EQ(after.accepted - before.accepted, 20u);
    EXPECT_EQ(after.joined - before.joined, 20u);
    EXPECT_EQ(after.queue_repairs - before.queue_repairs, workers == "0" ? 20u : 0u);
    EXPECT_EQ(after.worker_repairs, before.worker_repairs);
    EXPECT_EQ(async_skin_worker_count(), workers == "0" ? 0u : workers == "1" ? 1u : 2u);

    for (uint32_t k = 0; k < skins.size(); ++k) {
        SCOPED_TRACE("skin " + std::to_string(k) + " of " + std::to_string(kCounts[k]));
        const std::vector<uint8_t>& expected = skins[k].expected;
        EXPECT_EQ(off.read[k], expected);
        EXPECT_EQ(on.read[k], off.read[k]);
        EXPECT_EQ(on.settled[k], off.settled[k]);
        EXPECT_EQ(on.settled[k], expected);
        EXPECT_EQ(off.guest[k], expected);
        EXPECT_EQ(on.guest[k], off.guest[k]);
    }
    EXPECT_EQ(on.composed, off.composed);
    std::vector<uint8_t> both = skins[0].expected;
    both.insert(both.end(), skins[1].expected.begin(), skins[1].expected.end());
    EXPECT_EQ(off.composed, both);
}

} // namespace
} // namespace nx::nvn::replay
