// Asynchronous skin jobs on the software driver with the gate open (lavapipe
// dressed as the reference GPU): one submission of 20 skins of 128 to 20,000
// vertices in both layouts. Each skin is drawn at once through the draw path,
// its stream bound as the draw's vertex input as the replay binds computed
// vertices (half of them from the program that waits for the job, half from
// one that leaves it running until the submit), and one draw reads two
// adjacent destinations composed from both. Right after their dispatch some
// skins are claimed, updated by the guest or asked of the memo, and every
// such reader must find the whole output. Each skin is also read by a GPU
// pass (half at once, half after every skin), then settled reads and the
// write-back. One more skin is read by nothing but its draw before the
// submit, its job held back until a join waits for it. The submission runs
// with the asynchronous path off and on, in the same process: the pictures,
// the GPU's reads and the guest bytes must be the same, and the reference
// arithmetic's. The workers take 0 to 2 ms more per job at random. The worker
// count and the snapshot mode are read once: each is a run of its own.
// Validation errors fail the tests.
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_sets.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/spirv_rewrite.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/write_back.h"
#include "tests/nx/nvn/draw/context_commands.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/draw/host_texture.h"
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

#include <array>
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

// The points' grid (the vertex program's own constants): one texel per
// vertex, each of the three targets holding one 16-byte field of it.
constexpr uint32_t kGridWidth = 256, kGridHeight = 336, kTexelBytes = 16;
constexpr uint32_t kRgba32ui = 47, kPoints = 0;
constexpr uint64_t kTargets[3] = {0x7331000000, 0x7331100000, 0x7331200000};
// What no point wrote.
constexpr uint32_t kUndrawn = 0xdeadbeef;
// The vertex program the draw path joins a job for, and one it leaves the
// job running for until the submit.
constexpr const char* kJoiningKey = "5e1f5e1f5e1f5e1f";
constexpr const char* kLeavingKey = "5e2f5e2f5e2f5e2f";
const char* const kRecognisedVertexKeys[] = {kJoiningKey};
// The guest's own bytes over the end of the updated destinations.
constexpr uint8_t kGuestUpdate = 0x5a;
constexpr uint64_t kGuestUpdateBytes = 16;

// Which reader sees a skin right after its dispatch, besides its draw; the
// even skins', since an odd skin is settled at once.
enum class Reader : uint8_t { none, claim, guest_update, memo };
Reader reader_of(uint32_t k) {
    if (k % 2 == 1) return Reader::none;
    return k % 6 == 0 ? Reader::claim : k % 6 == 2 ? Reader::guest_update : Reader::memo;
}

uint64_t pool_base() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7330000000, g_memory);
    return gpu;
}

// The skin that only its draw reads before the submit, told apart by its
// vertex count.
constexpr uint32_t kLoneVertices = 777;

// Set once the lone skin's job may run.
std::atomic<uint32_t> g_lone_released{0};

// 0 to 2 ms, so that readers meet jobs still running. The lone skin's job
// waits until a join waits for it, or until the submission has been read:
// without a join before the GPU runs, its draw and its write-back would meet
// the prior bytes every time.
void delay_worker(const AsyncSkinJob& job) {
    if (job.vertex_count == kLoneVertices) {
        while (g_lone_released.load(std::memory_order_acquire) == 0) Sleep(1);
        return;
    }
    static std::atomic<uint32_t> counter{0};
    const uint32_t k = counter.fetch_add(1, std::memory_order_relaxed) * 2654435761u;
    Sleep((k >> 16) % 3);
}

void release_lone_when_joined(AsyncSkinJob& job) {
    if (job.vertex_count == kLoneVertices) g_lone_released.store(1, std::memory_order_release);
}

struct Skin {
    nx::test::SkinTable table;
    std::vector<uint8_t> expected;
    uint64_t args = 0, palette = 0, source = 0, destination = 0, readback = 0;
    uint32_t first_texel = 0;
};

// What one run of the submission left: the GPU's reads, the settled reads,
// the guest bytes after the write-back, the three pictures, and what each
// reader right after a dispatch found in the destination's copy.
struct Outcome {
    std::vector<std::vector<uint8_t>> read, settled, guest, found;
    std::vector<uint8_t> lone_guest;
    std::vector<uint8_t> composed;
    std::vector<uint8_t> pictures[3];
    std::vector<bool> memo_hit;
    // Whether the destination's job was retired (joined) once the reader
    // right after the dispatch, and once the skin's own draw, was done; -1
    // without a job. The lone skin's after its draw.
    std::vector<int> retired_by_reader, retired_by_draw;
    int lone_retired_by_draw = -1;
    uint64_t composed_draws = 0; // streams the draws composed from several entries
};

// Whether the job of the destination at p was joined; -1 without one.
int job_retired(const void* p) {
    const ShadowRecord record = find_shadow_at(p);
    if (!record || !record->second.job) return -1;
    return record->second.job->retired;
}

// The texel of the first difference between two pictures, or -1.
int64_t first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return 0;
    for (size_t at = 0; at < a.size(); at += kTexelBytes)
        if (std::memcmp(a.data() + at, b.data() + at, kTexelBytes) != 0)
            return static_cast<int64_t>(at / kTexelBytes);
    return -1;
}

// The picture the draws make of `bytes` at `first` (stride bytes a vertex,
// the third field at 32 in the tangent layout, else the second again), into
// the three targets' texels.
void draw_expected(std::vector<uint8_t> (&pictures)[3], const std::vector<uint8_t>& bytes,
                   uint32_t stride, uint32_t first) {
    const uint32_t fields[3] = {0, 16, stride == 48 ? 32u : 16u};
    for (uint32_t v = 0; v < bytes.size() / stride; ++v) {
        // The guest's origin is the lower left: the grid's first row is the
        // image's last.
        const uint32_t texel = first + v;
        const uint64_t at =
            uint64_t{kGridHeight - 1 - texel / kGridWidth} * kGridWidth + texel % kGridWidth;
        for (int t = 0; t < 3; ++t)
            std::memcpy(pictures[t].data() + at * kTexelBytes,
                        bytes.data() + uint64_t{v} * stride + fields[t], kTexelBytes);
    }
}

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
        joining =
            nx::nvn::test::fixture_shader("skin_points_vert", ShaderStage::vertex, kJoiningKey);
        leaving =
            nx::nvn::test::fixture_shader("skin_points_vert", ShaderStage::vertex, kLeavingKey);
        fragment = nx::nvn::test::fixture_shader("skin_points_frag", ShaderStage::fragment,
                                                 "5e3f5e3f5e3f5e3f");
        set_recognised_vertex_keys_for_testing(kRecognisedVertexKeys);
        install_targets();
        lay_out();
    }
    void TearDown() override {
        g_lone_released.store(1, std::memory_order_release);
        set_async_skin_join_seam(nullptr);
        set_recognised_vertex_keys_for_testing({});
        reset_skin_output_memo();
        set_async_skin_worker_seam(nullptr);
        set_async_cpu_skin_for_testing(false);
        set_recognised_skin_programs_for_testing({});
        set_skin_dispatch_hooks({});
        reset_compute_ranges();
        release_device();
    }

    // The three integer targets the points draw into, made once.
    static void install_targets() {
        static std::vector<uint8_t> texels[3];
        if (!texels[0].empty()) return;
        for (int t = 0; t < 3; ++t) {
            texels[t].resize(uint64_t{kGridWidth} * kGridHeight * kTexelBytes);
            nx::nvn::Texture* texture = nx::test::install_host_texture(
                kTargets[t], kRgba32ui, kGridWidth, kGridHeight, texels[t]);
            texture->stride = kGridWidth * kTexelBytes;
        }
    }

    // Arguments and palettes first, then sources, then the destinations back
    // to back (skins 0 and 1 adjacent for the composed read), then readbacks.
    // Each skin's points follow the last skin's on the grid, the composed
    // draw's after all of them.
    void lay_out() {
        uint64_t at = 0x10000;
        uint32_t texel = 0;
        for (uint32_t k = 0; k < 20; ++k) {
            Skin s;
            s.table = nx::test::make_skin_table(k % 2 == 0, kCounts[k], 8, 40 + k, true);
            s.expected = nx::test::reference_output(s.table, 0);
            s.args = 16 * k;
            s.palette = 0x1000 + 512 * k;
            s.source = at;
            s.first_texel = texel;
            texel += kCounts[k];
            at += (s.table.src.size() + 255) / 256 * 256;
            skins.push_back(std::move(s));
        }
        composed_first_texel = texel;
        composed_vertices =
            static_cast<uint32_t>((skins[0].table.prior.size() + skins[1].table.prior.size()) / 48);
        lone.first_texel = texel + composed_vertices;
        ASSERT_LE(lone.first_texel + kLoneVertices, kGridWidth * kGridHeight);
        lone.table = nx::test::make_skin_table(true, kLoneVertices, 8, 60, true);
        lone.expected = nx::test::reference_output(lone.table, 0);
        lone.args = 16 * 20;
        lone.palette = 0x1000 + 512 * 20;
        lone.source = at;
        at += (lone.table.src.size() + 255) / 256 * 256;
        for (Skin& s : skins) {
            s.destination = at;
            at += s.table.prior.size();
        }
        lone.destination = at;
        at += lone.table.prior.size();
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
        auto place = [](const Skin& s) {
            const nx::test::SkinTable& t = s.table;
            std::memcpy(g_memory + s.args, &t.n, 4);
            std::memcpy(g_memory + s.palette, t.palette.data(), t.palette.size() * 64);
            std::memcpy(g_memory + s.source, t.src.data(), t.src.size());
            std::memcpy(g_memory + s.destination, t.prior.data(), t.prior.size());
        };
        for (const Skin& s : skins) place(s);
        place(lone);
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

    // Draws the vertices of [from, +bytes), stride bytes each, as points from
    // texel `first` on: the stream is vertex buffer 0, its 16-byte fields the
    // three attributes, as the game's draws read a skin's output.
    void draw_stream(uint64_t from, uint64_t bytes, uint32_t stride, uint32_t first,
                     const ShaderRecord* vertex) {
        ReplayState& r = replay_state();
        r = ReplayState{};
        r.graphics_stages = {vertex, fragment};
        const uint32_t attributes[3][3] = {
            {kRgba32ui, 0, 0}, {kRgba32ui, 16, 0}, {kRgba32ui, stride == 48 ? 32u : 16u, 0}};
        const uint32_t streams[1][2] = {{stride, 0}};
        const auto* a = reinterpret_cast<const uint8_t*>(attributes);
        const auto* b = reinterpret_cast<const uint8_t*>(streams);
        r.vertex_attributes.assign(a, a + sizeof attributes);
        r.vertex_streams.assign(b, b + sizeof streams);
        r.vertex_buffers[0] = {pool_base() + from, bytes};
        for (int t = 0; t < 3; ++t) r.channel_mask[t] = 0xF;
        const uint32_t fill[4] = {0, 0, 2, 0};
        std::memcpy(r.polygon_state, fill, sizeof fill);
        TargetSet targets;
        std::memset(&targets, 0, sizeof targets);
        for (int t = 0; t < 3; ++t) targets.color[t] = kTargets[t];
        targets.color_count = 3;
        Cmd points{};
        points.op = static_cast<uint8_t>(CmdOp::DrawArrays);
        points.n = kPoints;
        points.i[1] = static_cast<int32_t>(bytes / stride);
        points.i[2] = static_cast<int32_t>(first); // the first instance: where the points go
        points.i[3] = 1;
        EXPECT_TRUE(nx::nvn::draw(shot->cb(), targets, kPoints, false, points));
        // Only a dispatch outside a pass is offered to the CPU: the next skin
        // must not meet this draw's pass still open.
        close_pass(shot->cb(), pass_end::dispatch);
    }

    // What a reader right after the dispatch of skin k finds: the bytes of
    // the destination's copy once it has asked.
    void read_right_after_dispatch(uint32_t k, Outcome& out) {
        const Skin& s = skins[k];
        uint8_t* destination = g_memory + s.destination;
        const uint64_t n = s.table.prior.size();
        const uint8_t* copy = nullptr;
        switch (reader_of(k)) {
        case Reader::none:
            return;
        case Reader::claim: {
            // The claim a later dispatch over the same destination makes.
            ShadowRecord record = nullptr;
            EXPECT_TRUE(claim_destination_range(destination, n, record));
            if (record) copy = record->second.copy.host;
            break;
        }
        case Reader::guest_update: {
            // The guest writes the end of the destination itself.
            std::memset(destination + n - kGuestUpdateBytes, kGuestUpdate, kGuestUpdateBytes);
            note_buffer_update(destination + n - kGuestUpdateBytes, kGuestUpdateBytes);
            if (const ShadowRecord record = find_shadow_at(destination))
                copy = record->second.copy.host;
            break;
        }
        case Reader::memo: {
            // A uniform reader asks whether the first bytes are a known
            // output: the reference's, which the memo is told of.
            const uint32_t stride = static_cast<uint32_t>(s.table.out_stride());
            add_memo_output(destination, s.table.n, stride, s.expected.data());
            out.memo_hit[k] = skin_output_memo_hit(destination, 12);
            if (const ShadowRecord record = find_shadow_at(destination))
                copy = record->second.copy.host;
            break;
        }
        }
        if (copy) out.found[k].assign(copy, copy + n);
        out.retired_by_reader[k] = job_retired(destination);
    }

    static std::vector<uint8_t> read_target(uint64_t target) {
        const std::shared_ptr<GpuImage> image = texture_image(target);
        EXPECT_TRUE(image);
        if (!image) return {};
        return nx::test::images::read_back(*image, 0, kTexelBytes);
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
        // A fresh command buffer binds everything again, and no stream is
        // taken from the last run's draws.
        forget_draw_bind_state();
        nx::nvn::testing::set_stream_memo(true);
        reset_skin_output_memo();
        VkClearColorValue undrawn;
        for (uint32_t& word : undrawn.uint32) word = kUndrawn;
        for (uint64_t target : kTargets) {
            const std::shared_ptr<GpuImage> image = texture_image(target);
            EXPECT_TRUE(image);
            if (image) nx::test::clear_by_transfer(one.cb(), *image, undrawn);
        }
        std::vector<uint64_t> offsets;
        uint64_t at = 0;
        out.settled.resize(skins.size());
        out.found.resize(skins.size());
        out.memo_hit.assign(skins.size(), false);
        out.retired_by_reader.assign(skins.size(), -1);
        out.retired_by_draw.assign(skins.size(), -1);
        auto settle = [&](uint32_t k) {
            const uint64_t n = skins[k].table.prior.size();
            const uint8_t* settled = settled_range_bytes(g_memory + skins[k].destination, n);
            if (settled) out.settled[k].assign(settled, settled + n);
        };
        for (uint32_t k = 0; k < skins.size(); ++k) {
            const Skin& s = skins[k];
            skin(s);
            offsets.push_back(at);
            at += s.table.prior.size();
            read_right_after_dispatch(k, out);
            // Both first destinations in one stream: composed from two
            // entries, the second's job just begun.
            if (k == 1) {
                const uint64_t composed = range_statistics().composed_reads;
                draw_stream(skins[0].destination,
                            skins[0].table.prior.size() + s.table.prior.size(), 48,
                            composed_first_texel, joining);
                out.composed_draws = range_statistics().composed_reads - composed;
            }
            draw_stream(s.destination, s.table.prior.size(),
                        static_cast<uint32_t>(s.table.out_stride()), s.first_texel,
                        k % 2 == 1 ? joining : leaving);
            out.retired_by_draw[k] = job_retired(g_memory + s.destination);
            // Odd skins are read at once, while their jobs may still run:
            // on the CPU, then by the GPU.
            if (k % 2 == 1) settle(k);
            if (k % 2 == 1 && k > 1)
                read_on_gpu(skins[k].destination, skins[k].table.prior.size(), skins[k].readback,
                            readback, offsets[k]);
        }
        // A skin only its draw reads before the submit, through the program
        // that leaves its job running.
        skin(lone);
        draw_stream(lone.destination, lone.table.prior.size(),
                    static_cast<uint32_t>(lone.table.out_stride()), lone.first_texel, leaving);
        out.lone_retired_by_draw = job_retired(g_memory + lone.destination);
        // Both first destinations in one binding: composed from two entries.
        read_on_gpu(skins[0].destination, composed_bytes, composed_readback, readback, total);
        for (uint32_t k = 0; k < skins.size(); ++k)
            if (k % 2 == 0 || k == 1)
                read_on_gpu(skins[k].destination, skins[k].table.prior.size(), skins[k].readback,
                            readback, offsets[k]);
        for (uint32_t k = 0; k < skins.size(); k += 2) settle(k);
        close_pass(one.cb(), pass_end::submit_end);
        WriteBackRegions regions;
        collect_write_back_regions(regions);
        join_async_jobs_at_submit();
        one.submit();
        shot = nullptr;
        write_back_regions(regions);
        for (const WriteBackRegion& r : regions) write_back_region(r);
        g_lone_released.store(1, std::memory_order_release);
        reset_for_submit();
        for (int t = 0; t < 3; ++t) out.pictures[t] = read_target(kTargets[t]);
        const auto* mapped = static_cast<const uint8_t*>(readback.mapped);
        for (uint32_t k = 0; k < skins.size(); ++k) {
            const uint64_t n = skins[k].table.prior.size();
            out.read.emplace_back(mapped + offsets[k], mapped + offsets[k] + n);
            out.guest.emplace_back(g_memory + skins[k].destination,
                                   g_memory + skins[k].destination + n);
        }
        out.composed.assign(mapped + total, mapped + total + composed_bytes);
        const uint8_t* lone_guest = g_memory + lone.destination;
        out.lone_guest.assign(lone_guest, lone_guest + lone.table.prior.size());
        return out;
    }

    ShaderRecord* tangent = nullptr;
    ShaderRecord* plain = nullptr;
    const ShaderRecord* joining = nullptr;
    const ShaderRecord* leaving = nullptr;
    const ShaderRecord* fragment = nullptr;
    RecognisedSkinProgram rows[2];
    std::vector<Skin> skins;
    Skin lone;
    uint64_t composed_readback = 0;
    uint32_t composed_first_texel = 0, composed_vertices = 0;
    OneShot* shot = nullptr;
};

TEST_F(AsyncSkinOnTheDevice, JobsGiveTheBytesOfTheSynchronousSkin) {
    ASSERT_TRUE(cpu_compute_paths_supported()) << "the wrapped device opens the gate";
    const std::string workers = nx::env::value("VORELIN_ASYNC_CPU_SKIN_WORKERS").value_or("2");
    SCOPED_TRACE("workers " + workers + ", snapshot mode " + std::to_string(parallel107_mode()));

    set_async_cpu_skin_for_testing(false);
    const SkinDispatchCounters sync_before = skin_dispatch_counters();
    const Outcome off = run_submission();
    EXPECT_EQ(skin_dispatch_counters().done - sync_before.done, 21u);

    set_async_cpu_skin_for_testing(true);
    g_lone_released.store(0, std::memory_order_release);
    set_async_skin_join_seam(&release_lone_when_joined);
    set_async_skin_worker_seam(&delay_worker);
    const AsyncSkinStatistics before = async_skin_statistics();
    const Outcome on = run_submission();
    set_async_skin_worker_seam(nullptr);
    set_async_skin_join_seam(nullptr);
    const AsyncSkinStatistics& after = async_skin_statistics();
    EXPECT_EQ(after.accepted - before.accepted, 21u);
    EXPECT_EQ(after.joined - before.joined, 21u);
    EXPECT_EQ(after.queue_repairs - before.queue_repairs, workers == "0" ? 21u : 0u);
    EXPECT_EQ(after.worker_repairs, before.worker_repairs);
    EXPECT_EQ(async_skin_worker_count(), workers == "0" ? 0u : workers == "1" ? 1u : 2u);

    std::vector<uint8_t> pictures[3];
    for (std::vector<uint8_t>& p : pictures) {
        p.resize(uint64_t{kGridWidth} * kGridHeight * kTexelBytes);
        for (size_t at = 0; at < p.size(); at += 4) std::memcpy(p.data() + at, &kUndrawn, 4);
    }
    for (uint32_t k = 0; k < skins.size(); ++k) {
        SCOPED_TRACE("skin " + std::to_string(k) + " of " + std::to_string(kCounts[k]));
        const std::vector<uint8_t>& expected = skins[k].expected;
        draw_expected(pictures, expected, static_cast<uint32_t>(skins[k].table.out_stride()),
                      skins[k].first_texel);
        EXPECT_EQ(off.read[k], expected);
        EXPECT_EQ(on.read[k], off.read[k]);
        EXPECT_EQ(on.settled[k], off.settled[k]);
        EXPECT_EQ(on.settled[k], expected);
        // The guest's own update outlives the write-back.
        std::vector<uint8_t> guest = expected;
        if (reader_of(k) == Reader::guest_update)
            std::memset(guest.data() + guest.size() - kGuestUpdateBytes, kGuestUpdate,
                        kGuestUpdateBytes);
        EXPECT_EQ(off.guest[k], guest);
        EXPECT_EQ(on.guest[k], off.guest[k]);
        if (reader_of(k) != Reader::none) {
            EXPECT_EQ(off.found[k], expected) << "the reader found the whole output";
            EXPECT_EQ(on.found[k], off.found[k]) << "the reader found the whole output";
            EXPECT_EQ(on.retired_by_reader[k], 1) << "the reader joined the job";
        }
        // The recognised vertex program's draw joins; the other's was met
        // joined by the reader before it, if at all.
        if (k % 2 == 1) {
            EXPECT_EQ(on.retired_by_draw[k], 1) << "the draw joined the job";
        }
        if (reader_of(k) == Reader::memo) {
            EXPECT_TRUE(off.memo_hit[k]);
            EXPECT_TRUE(on.memo_hit[k]) << "the memo compared the whole output";
        }
    }
    EXPECT_EQ(on.composed, off.composed);
    std::vector<uint8_t> both = skins[0].expected;
    both.insert(both.end(), skins[1].expected.begin(), skins[1].expected.end());
    EXPECT_EQ(off.composed, both);
    draw_expected(pictures, both, 48, composed_first_texel);
    draw_expected(pictures, lone.expected, 48, lone.first_texel);
    EXPECT_EQ(off.lone_guest, lone.expected);
    EXPECT_EQ(on.lone_guest, off.lone_guest);
    EXPECT_EQ(on.lone_retired_by_draw, 0) << "the other program's draw left the job running";
    EXPECT_EQ(off.composed_draws, 1u);
    EXPECT_EQ(on.composed_draws, 1u);
    for (int t = 0; t < 3; ++t) {
        SCOPED_TRACE("target " + std::to_string(t));
        ASSERT_EQ(off.pictures[t].size(), pictures[t].size());
        EXPECT_EQ(first_difference(off.pictures[t], pictures[t]), -1)
            << "the draws saw the skinned vertices";
        EXPECT_EQ(first_difference(on.pictures[t], off.pictures[t]), -1)
            << "the pictures with the jobs are those without";
    }
}

} // namespace
} // namespace nx::nvn::replay
