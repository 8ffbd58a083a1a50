// The replay thread's time for one 20,000-vertex tangent skin handed to an
// asynchronous job (the submission of an unchanged source, without its join)
// against the fused path skinning it at once on the parallel80 helpers, in
// the same run; both over a host-memory upload ring, the palette converted
// and the destination shadow made and zeroed to its capacity. Then what the
// submit's join waited for that job, and the handover of a job of no
// vertices to a worker and back through its join against a bare word ping
// between two threads. Ratios are subject time over baseline time (below 1:
// faster). The source lies in the write-watched guest heap, as the game's
// memory pools do in the program.
#include "bench/bench_clock.h"
#include "bench/nx/skin/watched_heap.h"
#include "nx/core/console.h"
#include "nx/nvn/queue/word_wait.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/skin/async_skin_submit.h"
#include "nx/skin/async_skin_workers.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/skin_dispatch.h"
#include "nx/skin/skin_reference.h"
#include "nx/skin/skin_runners.h"
#include "nx/skin/write_back.h"
#include "tests/nx/skin/skin_tables.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn::replay;

constexpr uint64_t kRingBytes = 64ull << 20;
constexpr uint32_t kVertices = 20000;

std::vector<uint8_t> g_ring_memory(kRingBytes);
nx::nvn::UploadRing g_ring;

void install_ring() {
    g_ring.buffer = reinterpret_cast<VkBuffer>(uintptr_t{0x5000});
    g_ring.mapped = g_ring_memory.data();
    g_ring.size = kRingBytes;
    nx::nvn::vulkan_context().upload.mapped = g_ring_memory.data();
    nx::nvn::set_upload_ring(&g_ring, {});
    vkGetPhysicalDeviceProperties = [](VkPhysicalDevice, VkPhysicalDeviceProperties* p) {
        p->limits.minStorageBufferOffsetAlignment = 16;
        p->limits.minUniformBufferOffsetAlignment = 16;
    };
}

// Every round starts a fresh submission at the ring's start.
void next_submission() {
    reset_compute_ranges();
    g_ring.write = g_ring.retired = g_ring.submit_start = g_ring.part_start = 0;
}

volatile int g_sink;

double elapsed_ns(double since) {
    return nx::bench::now_ns() - since;
}

} // namespace

int main() {
    SetEnvironmentVariableA("VORELIN_ASYNC_CPU_SKIN", "1");
    install_ring();
    nx::test::SkinTable t = nx::test::make_skin_table(true, kVertices, 64, 98, false);
    uint8_t* const source = nx::bench::watched_guest_heap(t.src.size());
    if (!source) {
        nx::print(stderr, "nx_skin_async_bench: the write-watched guest heap cannot be had\n");
        return 1;
    }
    std::memcpy(source, t.src.data(), t.src.size());
    alignas(64) static uint8_t destination[kVertices * 48 + 64];
    std::memcpy(destination, t.prior.data(), t.prior.size());
    const uint64_t D = t.prior.size();
    const auto* palette = t.palette.data();
    const uint64_t P = t.palette.size() * sizeof(PaletteMatrix);

    constexpr int kRounds = 31;
    double fused = 1e300, async = 1e300, version = 1e300, compare = 1e300;
    std::vector<double> join_waits;
    uint64_t refused = 0;
    for (int r = 0; r < kRounds; ++r) {
        next_submission();
        double start = nx::bench::now_ns();
        uint32_t failing = 0;
        int32_t code = 0;
        uint32_t index = 0, joints[4] = {};
        uint64_t canonical = 0;
        convert_skin_palette(palette, t.m(), host_skin_palette(), &failing);
        ShadowRange value = make_destination_shadow(destination, D);
        const void* prior =
            value.snapshot ? static_cast<const void*>(value.snapshot->data()) : destination;
        run_skin_chunks_with_tangents(source, value.copy.host, prior, kVertices, false, &code,
                                      &index, joints, &canonical);
        install_destination_shadow(destination, D, std::move(value));
        fused = std::min(fused, elapsed_ns(start));

        next_submission();
        start = nx::bench::now_ns();
        const bool accepted = submit_async_skin_job(
            destination, D, source, t.src.size(), reinterpret_cast<uintptr_t>(source),
            reinterpret_cast<const uint8_t*>(palette), P, kVertices, t.m(), true, nullptr);
        async = std::min(async, elapsed_ns(start));
        refused += accepted ? 0 : 1;
        start = nx::bench::now_ns();
        join_async_jobs_at_submit();
        join_waits.push_back(elapsed_ns(start));

        // The part of the submission an unchanged source costs: its lookup,
        // and what a compare of it would.
        std::vector<SkinMatrix> converted;
        convert_skin_palette(palette, t.m(), converted, &failing);
        start = nx::bench::now_ns();
        const auto hit = get_skin_source_version(reinterpret_cast<uintptr_t>(source), source,
                                                 t.src.size(), kVertices, t.m(), true, false,
                                                 SkinPalette{converted.data(), t.m()});
        version = std::min(version, elapsed_ns(start));
        refused += hit ? 0 : 1;
        if (hit) {
            start = nx::bench::now_ns();
            g_sink = std::memcmp(hit->bytes.data(), source, t.src.size());
            compare = std::min(compare, elapsed_ns(start));
        }
    }
    // A descheduled replay thread finds the job done: the median, not the best.
    std::sort(join_waits.begin(), join_waits.end());
    const double join_wait = join_waits[join_waits.size() / 2];
    next_submission();

    // A job with no vertices there and back, against a bare ping of words.
    AsyncSkinWorkers pool;
    start_async_skin_workers(pool, 1);
    auto job = std::make_shared<AsyncSkinJob>();
    const std::shared_ptr<const SkinSourceVersion> empty = std::make_shared<SkinSourceVersion>();
    job->destination = destination;
    constexpr int kPings = 2000;
    double handover = 1e300;
    for (int r = 0; r < 5; ++r) {
        const double start = nx::bench::now_ns();
        for (int i = 0; i < kPings; ++i) {
            job->done.store(0);
            job->retired = 0;
            job->source = empty; // a join lets go of it
            enqueue_async_skin_job(pool, job);
            join_async_skin_job(job, AsyncSkinJoinReason::submit);
        }
        handover = std::min(handover, elapsed_ns(start) / kPings);
    }
    stop_async_skin_workers(pool);
    std::atomic<uint64_t> there{0}, back{0};
    std::thread partner([&] {
        for (uint64_t i = 1; i <= 5 * kPings; ++i) {
            while (there.load(std::memory_order_acquire) < i)
                nx::nvn::wait_word_changed(there, i - 1);
            back.store(i, std::memory_order_release);
            nx::nvn::wake_word_waiters(back);
        }
    });
    double ping = 1e300;
    uint64_t sent = 0;
    for (int r = 0; r < 5; ++r) {
        const double start = nx::bench::now_ns();
        for (int i = 0; i < kPings; ++i) {
            there.store(++sent, std::memory_order_release);
            nx::nvn::wake_word_waiters(there);
            while (back.load(std::memory_order_acquire) < sent)
                nx::nvn::wait_word_changed(back, sent - 1);
        }
        ping = std::min(ping, elapsed_ns(start) / kPings);
    }
    partner.join();

    nx::print(stdout,
              "%.3fx  replay-thread time of a %u-vertex tangent skin: asynchronous job %.1f us "
              "against the fused path %.1f us (aim <= 0.2x)%s\n",
              async / fused, kVertices, async / 1000, fused / 1000,
              refused ? " (some jobs refused!)" : "");
    nx::print(stdout,
              "        of which the lookup of its unchanged %zu-byte source in the write-watched "
              "guest heap %.1f us (a compare of it %.1f us); the submit's join of that job then "
              "waited %.1f us (median)\n",
              t.src.size(), version / 1000, compare / 1000, join_wait / 1000);
    nx::print(stdout,
              "%.3fx  a job of no vertices to a worker and back through its join %.2f us "
              "against a bare word ping between two threads %.2f us\n",
              handover / ping, handover / 1000, ping / 1000);
    return refused ? 1 : 0;
}
