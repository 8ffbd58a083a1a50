// The trajectory smoothing of a rigid captured object's 1,280-byte palette
// against a memcpy of those bytes, measured in the same run: a steady-state
// call for one object on fast frames, four frames a tick, each model's
// source recognised on every call, and what a compare of it would cost. The
// sources lie in the write-watched guest heap, as the game's memory pools do
// in the program. The ratio is subject time over baseline time (below 1:
// faster).
#include "bench/bench_clock.h"
#include "bench/nx/skin/watched_heap.h"
#include "nx/core/console.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/trajectory_smoothing.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

using namespace nx::nvn::replay;

volatile uint64_t g_sink;

constexpr uint64_t kPaletteGpu = 0x4000001000ull;
uint64_t g_frame = 0;
nx::pace::PacingWord g_word = 0;

// The object at x on the palette binding, as the storage bind records it.
void record_object(float x) {
    nx::nvn::PuzzleDrawRecord r{};
    r.set = 1;
    r.object = 0x7100003000ull;
    r.check_word = 0x66;
    r.model = 0x7100004000ull;
    r.sub_object = 0x7100004040ull;
    r.sequence = 17;
    r.palette_address = kPaletteGpu;
    r.kind = 2;
    r.matrix[12] = x;
    r.matrix[13] = 1.0f;
    r.matrix[14] = -2.0f;
    nx::nvn::PuzzleRecordCapture& c = nx::nvn::fast_path_captures().puzzle_record;
    std::memcpy(c.record, &r, sizeof r);
    c.address = kPaletteGpu;
    c.size = kTrajectoryPaletteBytes;
    c.valid = 1;
}

// The palette and the baseline's copy on cache lines of their own: a
// memcpy's time depends on where its destination lies (under Wine, 1,280
// bytes to a 32-byte boundary take about 32 ns, to an odd 16 about 37 ns),
// and heap vectors fall on either as the program's allocations shift.
struct alignas(64) AlignedBytes {
    float palette[16 * kTrajectoryMatrices];
    uint8_t copy[kTrajectoryPaletteBytes];
};

// A source of the model's shape at `at`, in guest memory.
struct GuestSource {
    uint8_t* at;
    size_t bytes;
    uint8_t* data() const { return at; }
    size_t size() const { return bytes; }
};

int run_model(uint32_t model, uint8_t* at) {
    const TrajectoryModelShape shape = kTrajectoryModelShapes[model];
    const GuestSource source{at, size_t{shape.vertices} * shape.stride};
    for (size_t k = 0; k < source.size(); ++k)
        source.at[k] = static_cast<uint8_t>(k * 29 + (k >> 9));
    known_source_digests().trajectory_models[model] = fnv1a64(source.data(), source.size());
    captured_trajectory_table().entries.clear();

    AlignedBytes aligned{};
    float* const palette = aligned.palette;
    for (uint32_t k = 0; k < kTrajectoryMatrices; ++k) {
        float* f = palette + 16 * k;
        f[0] = f[5] = f[10] = f[15] = 1.0f;
        f[3] = float(k);
    }
    uint8_t* const copy = aligned.copy;
    // The destination the figure had before, wherever the heap puts it.
    std::vector<uint8_t> heap_copy(kTrajectoryPaletteBytes);

    uint64_t call = 0;
    const auto smooth_call = [&] {
        const uint64_t frame = ++call;
        const uint32_t tick = uint32_t(frame / 4);
        g_frame = frame;
        g_word = nx::pace::make_pacing_word(tick, std::bit_cast<uint32_t>(0.25f * float(frame % 4)),
                                            true);
        if (frame % 4 == 0) record_object(2.0f * float(tick));
        const void* out =
            smooth_captured_palette_1280(palette, kTrajectoryPaletteBytes, source.data(),
                                         source.size(), shape.vertices, shape.stride);
        g_sink = static_cast<const uint8_t*>(out)[12];
    };
    record_object(0.0f);
    for (int k = 0; k < 64; ++k) smooth_call();
    if (captured_trajectory_table().entries.size() != 1 ||
        !captured_trajectory_table().entries.begin()->second.has_samples) {
        nx::print(stderr, "nx_skin_trajectory_bench: model %u's object is not followed\n", model);
        return 1;
    }
    const auto baseline = [&](int) {
        std::memcpy(copy, palette, kTrajectoryPaletteBytes);
        g_sink = copy[12];
    };
    const nx::bench::BaselinePair pair =
        nx::bench::best_of_alternating(31, 400, baseline, [&](int) { smooth_call(); });
    const nx::bench::BaselinePair heap_pair = nx::bench::best_of_alternating(
        31, 400,
        [&](int) {
            std::memcpy(heap_copy.data(), palette, kTrajectoryPaletteBytes);
            g_sink = heap_copy[12];
        },
        [&](int) { smooth_call(); });
    // What a compare of the source with the recognised copy would cost.
    const std::vector<uint8_t>& stored = captured_trajectory_table().sources[model];
    const nx::bench::BaselinePair compare =
        nx::bench::best_of_alternating(31, 400, baseline, [&](int) {
            g_sink = std::memcmp(stored.data(), source.data(), source.size());
        });
    // What the write watch's query over the source's pages costs alone.
    SourceWatch probe;
    const nx::bench::BaselinePair query =
        nx::bench::best_of_alternating(31, 400, baseline, [&](int) {
            g_sink = source_unchanged_since_match(probe, source.data(), source.size());
            note_source_match(probe);
        });
    nx::print(
        stdout,
        "%.2fx  model %u's 1,280-byte palette on a fast frame (%zu-byte source in the "
        "write-watched guest heap): %.1f ns against a memcpy of 1,280 bytes %.1f ns (aim "
        "<= 20x); a compare of its source %.1f ns, the write watch's query of its pages %.1f ns; "
        "against a memcpy into a heap vector as before (%.1f ns) %.2fx\n",
        pair.ratio(), model, source.size(), pair.subject_ns, pair.baseline_ns, compare.subject_ns,
        query.subject_ns, heap_pair.baseline_ns, heap_pair.ratio());
    return 0;
}

} // namespace

int main() {
    SkinDispatchHooks h{};
    h.compute_storage = [](uint32_t slot) {
        return slot == 0 ? nx::nvn::BufferRange{kPaletteGpu, kTrajectoryPaletteBytes}
                         : nx::nvn::BufferRange{};
    };
    set_skin_dispatch_hooks(h);
    nx::nvn::replay::CpuSkinningHooks s = nx::nvn::replay::cpu_skinning();
    s.replay_frame_number = [] { return g_frame; };
    s.replay_pacing_word = [] { return uint64_t{g_word}; };
    nx::nvn::replay::set_cpu_skinning_hooks(s);
    uint8_t* const heap = nx::bench::watched_guest_heap(2 << 20);
    if (!heap) {
        nx::print(stderr, "nx_skin_trajectory_bench: the write-watched guest heap cannot be had\n");
        return 1;
    }
    for (uint32_t model = 0; model < 2; ++model)
        if (const int rc = run_model(model, heap + (uint64_t{model} << 20))) return rc;
    return 0;
}
