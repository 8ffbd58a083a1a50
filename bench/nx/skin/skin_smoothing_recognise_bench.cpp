// Recognising the 192-byte skin's unchanged 239,120-byte source against a
// memcmp of it, measured in the same run: once recognised, the source is
// compared with the kept copy and never digested again. The first call, the
// one FNV-1a pass over the source, is printed beside it. The source lies in
// the write-watched guest heap, as the game's memory pools do in the
// program. The ratio is subject time over baseline time (below 1: faster).
#include "bench/bench_clock.h"
#include "bench/nx/skin/watched_heap.h"
#include "nx/core/console.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_192.h"

#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

namespace {

using namespace nx::nvn::replay;

using nx::bench::BaselinePair;
using nx::bench::best_of_alternating;

volatile uint64_t g_sink;

} // namespace

// The recognition case; 0 when it ran, 1 when the source was not recognised.
int run_recognise_bench() {
    uint8_t* const guest = nx::bench::watched_guest_heap(kPalette192SourceBytes);
    if (!guest) {
        nx::print(stderr, "nx_skin_smoothing_bench: the write-watched guest heap cannot be had\n");
        return 1;
    }
    const std::span<uint8_t> source(guest, kPalette192SourceBytes);
    for (size_t k = 0; k < source.size(); ++k) source[k] = static_cast<uint8_t>(k * 131 + (k >> 7));
    const std::vector<uint8_t> copy(source.begin(), source.end());
    known_source_digests().skin_192 = fnv1a64(source.data(), source.size());

    const double start = nx::bench::now_ns();
    const bool first = recognise_palette_192_source(source.data(), source.size());
    const double first_ns = nx::bench::now_ns() - start;
    if (!first) {
        nx::print(stderr, "nx_skin_smoothing_bench: the source was not recognised\n");
        return 1;
    }
    const BaselinePair unchanged = best_of_alternating(
        31, 200, [&](int) { g_sink = std::memcmp(copy.data(), source.data(), source.size()); },
        [&](int) { g_sink = recognise_palette_192_source(source.data(), source.size()); });
    nx::print(stdout,
              "%.2fx  recognising an unchanged %zu-byte source in the write-watched guest heap: "
              "%.1f us against a memcmp of it "
              "%.1f us (aim <= 1.2x); the first FNV-1a pass %.1f us\n",
              unchanged.ratio(), source.size(), unchanged.subject_ns / 1000,
              unchanged.baseline_ns / 1000, first_ns / 1000);
    return 0;
}
