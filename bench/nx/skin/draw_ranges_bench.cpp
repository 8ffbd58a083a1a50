// A draw's vertex streams against the compute-written ranges, over a
// host-memory upload ring, measured in the same run: four streams inside four
// CPU-written entries through the one-search shortcut against the full
// lookup, and four unwritten streams through the shortcut against the same
// uploads asked for directly. The mirror is on, as the program starts with
// it. Ratios are subject time over baseline time (below 1: faster).
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/shadow_ranges.h"
#include "tests/nx/skin/range_host.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

using namespace nx::nvn::replay;

alignas(4096) uint8_t g_guest[1 << 20];
volatile uint64_t g_sink;

VkCommandBuffer command_buffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{0x77});
}

struct Pair {
    double baseline_ns, subject_ns;
    double ratio() const { return subject_ns / baseline_ns; }
};

// Rounds alternate baseline and subject so that both see the same load.
template <typename B, typename S> Pair best_pair(int reps, B baseline, S subject) {
    Pair p{1e300, 1e300};
    for (int round = 0; round < 31; ++round) {
        p.baseline_ns = std::min(p.baseline_ns, nx::bench::best_ns(
                                                    reps,
                                                    [&] {
                                                        for (int i = 0; i < reps; ++i) baseline(i);
                                                    },
                                                    1));
        p.subject_ns = std::min(p.subject_ns, nx::bench::best_ns(
                                                  reps,
                                                  [&] {
                                                      for (int i = 0; i < reps; ++i) subject(i);
                                                  },
                                                  1));
    }
    return p;
}

constexpr int kStreams = 4;
constexpr uint64_t kStreamBytes = 3840; // 120 vertices of 32 bytes

DrawVertexSources streams_at(uint8_t* base) {
    DrawVertexSources in;
    in.used_streams = (1u << kStreams) - 1;
    for (int s = 0; s < kStreams; ++s) {
        in.stream_host[s] = base + 0x2000 * s;
        in.stream_size[s] = kStreamBytes;
    }
    in.vertex_key = "0123456789abcdef";
    return in;
}

} // namespace

int main() {
    SetEnvironmentVariableA("VORELIN_SKIN_DEVICE_MIRROR", "1");
    nx::test::HostRanges host;
    host.install();
    host.calls.reserve(1 << 16);
    const auto keep_calls_small = [&] {
        if (host.calls.size() > 60000) host.calls.clear();
    };

    // Four entries, one per stream, as CPU skins leave them.
    uint8_t* written = g_guest;
    for (int s = 0; s < kStreams; ++s) {
        ShadowRange r;
        r.size = kStreamBytes;
        r.capacity = kStreamBytes + 16;
        const uint64_t at = 0x10000 + 0x2000 * s;
        r.copy = {nx::test::HostRanges::ring_buffer(), at, host.memory.data() + at};
        shadow_ranges().insert(reinterpret_cast<uintptr_t>(written + 0x2000 * s), r);
        mark_written_pages(written + 0x2000 * s, kStreamBytes);
    }
    const DrawVertexSources covered = streams_at(written);
    DrawVertexBindings out;
    const auto prepare_in = [&](int mode, const DrawVertexSources& in) {
        return [&, mode](int) {
            set_native_vertex_range_mode_for_testing(mode);
            prepare_draw_vertex_ranges(command_buffer(), nullptr, false, in, out);
            g_sink = out.streams[kStreams - 1].offset;
            keep_calls_small();
        };
    };
    const Pair written_pair = best_pair(2000, prepare_in(0, covered), prepare_in(1, covered));
    nx::print(stdout,
              "%.2fx  prepare_draw_vertex_ranges, 4 streams over 4 CPU-written entries: native "
              "mode 1 %.1f ns against mode 0 %.1f ns (aim <= 0.7x)\n",
              written_pair.ratio(), written_pair.subject_ns, written_pair.baseline_ns);

    // The same streams elsewhere, with the map empty.
    reset_compute_ranges();
    const DrawVertexSources unwritten = streams_at(g_guest + 0x80000);
    const auto direct = [&](int) {
        for (int s = 0; s < kStreams; ++s) {
            const nx::nvn::UploadAllocation a =
                nx::nvn::upload_guest_range(reinterpret_cast<uintptr_t>(unwritten.stream_host[s]),
                                            kStreamBytes, kStreamBytes, 16);
            out.streams[s] = {a.buffer, a.offset, kStreamBytes, a.host};
        }
        g_sink = out.streams[kStreams - 1].offset;
    };
    const Pair empty_pair = best_pair(2000, direct, prepare_in(1, unwritten));
    nx::print(stdout,
              "%.2fx  prepare_draw_vertex_ranges, 4 streams, empty map: %.1f ns against "
              "upload_guest_range directly %.1f ns (aim <= 1.1x)\n",
              empty_pair.ratio(), empty_pair.subject_ns, empty_pair.baseline_ns);
    set_native_vertex_range_mode_for_testing(-1);
    host.uninstall();
    return 0;
}
