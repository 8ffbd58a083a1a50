// The skinning kernels against the reference arithmetic on one thread, and
// the chunked runner on 8 threads (poster and 7 helpers) against 8 threads
// that only copy the bytes it reads and writes, measured in the same run.
// Ratios are baseline time over subject time (above 1: faster).
#include "bench/bench_clock.h"
#include "nx/skin/skin_kernels.h"
#include "nx/skin/skin_reference.h"
#include "nx/skin/skin_runners.h"
#include "tests/nx/skin/skin_tables.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;
using nx::test::SkinTable;

// The switch values the benchmark's own pools see. pool_with replaces the whole map before it
// constructs a pool, so only the latest helper count is held here.
std::map<std::string, std::string> g_switches;
// Stands in for the platform's own switch reader. A name missing from g_switches gives nullopt,
// which keeps "not set" distinct from a switch set to an empty value.
std::optional<std::string> table_switch(const char* name) {
    const auto it = g_switches.find(name);
    if (it == g_switches.end()) return std::nullopt;
    return it->second;
}

// Builds the pool for a helper count on first request and returns that same pool afterwards, so
// the cost of creating it stays out of later calls. The count indexes the array unchecked and must
// lie in 0..Parallel80Pool::kMaxHelpers. Pools are not deleted, so a returned reference stays
// valid while pools of other sizes are added. The lookup takes no lock; here only the main thread
// calls it.
Parallel80Pool& pool_with(int helpers) {
    static Parallel80Pool* pools[Parallel80Pool::kMaxHelpers + 1] = {};
    if (!pools[helpers]) {
        g_switches = {{"VORELIN_PARALLEL80_HELPERS", std::to_string(helpers)}};
        Parallel80Platform platform = win32_parallel80_platform();
        // A machine reporting fewer than 6 hardware threads is presented to the pool as having 6;
        // a larger count passes unchanged.
        platform.hardware_threads = std::max(platform.hardware_threads, 6);
        platform.read_switch = &table_switch;
        pools[helpers] = new Parallel80Pool(platform);
    }
    return *pools[helpers];
}

// The best round of each side, alternating so both see the same load.
template <typename B, typename S>
std::pair<double, double> best_of(int rounds, int reps, B baseline, S subject) {
    // Starts above any real time, so the first round always replaces it.
    double b = 1e300, s = 1e300;
    for (int r = 0; r < rounds; ++r) {
        double start = nx::bench::now_ns();
        for (int i = 0; i < reps; ++i) baseline();
        // A round's time is averaged over its calls before the minimum is taken: 4 calls in 400 us
        // count as 100 us. The results are therefore nanoseconds per call.
        b = std::min(b, (nx::bench::now_ns() - start) / reps);
        start = nx::bench::now_ns();
        for (int i = 0; i < reps; ++i) subject();
        s = std::min(s, (nx::bench::now_ns() - start) / reps);
    }
    // Baseline first, subject second; the callers unpack the pair by position.
    return {b, s};
}

struct Kernel {
    const char* name;
    SkinKernelFn fn;
    // Must agree with fn, because it picks the vertex layout of the table that fn is given.
    bool tangents;
};

void kernels_against_scalar() {
    const Kernel kernels[] = {
        {"skin_kernel_with_tangents", &skin_kernel_with_tangents, true},
        {"skin_kernel_with_tangents_repeat", &skin_kernel_with_tangents_repeat, true},
        {"skin_kernel_plain", &skin_kernel_plain, false},
        {"skin_kernel_plain_repeat", &skin_kernel_plain_repeat, false}};
    for (uint32_t n : {3384u, 20000u}) {
        for (const Kernel& k : kernels) {
            const SkinTable t = nx::test::make_skin_table(k.tangents, n, 64, 7, false);
            // Converted once, outside the timed calls, so the kernel's figure leaves the
            // conversion out. The scalar reference takes the table's unconverted palette instead.
            const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
            std::vector<SkinJoints> joints;
            int32_t reason = 0;
            uint32_t index = 0;
            // Runs before the timing starts. The joints vector it is handed goes on to
            // skin_vertices_scalar, so this step adds nothing to the reference's time.
            validate_skin_inputs(t.src.data(), t.palette.data(), n, t.m(), k.tangents, joints,
                                 &reason, &index);
            // Each side has its own copy of the prior destination, so neither works on bytes the
            // other has written.
            std::vector<uint8_t> out(t.prior);
            std::vector<uint8_t> dst(t.prior);
            // Fifteen rounds: the reference's best round moved by up to half
            // between runs of seven on a shared machine.
            const auto [scalar, kernel] = best_of(
                15, 4,
                [&] {
                    skin_vertices_scalar(t.src.data(), t.palette.data(), out.data(), n, t.m(),
                                         k.tangents, joints);
                },
                [&] {
                    int32_t code = 0;
                    uint32_t failing = 0, failing_joints[4];
                    uint64_t canonical = 0;
                    // In place, as the reference: the destination is its own
                    // prior contents unless a snapshot was taken.
                    k.fn(t.src.data(), SkinPalette{palette.data(), t.m()}, dst.data(), dst.data(),
                         n, true, &code, &failing, failing_joints, &canonical);
                });
            std::printf("%.2fx  %s, %u vertices, one thread: %.1f us against "
                        "skin_vertices_scalar %.1f us (aim 8x)\n",
                        scalar / kernel, k.name, n, kernel / 1000, scalar / 1000);
        }
    }
}

// The repeat forms against the standard ones on the same table, where the
// reuse matters: repeating tails scattered (the table above), in runs of 24
// as on meshes, and on every vertex. Above 1: the repeat form is faster.
struct RepeatTable {
    const char* name;
    // Handed to make_skin_table as its last argument.
    uint32_t repeat_run;
    // Makes repeat_forms_against_standard overwrite the joints of the finished table.
    bool every;
};
const RepeatTable kRepeatTables[] = {
    {"scattered", 0, false}, {"in runs of 24", 24, false}, {"on every vertex", 0, true}};

void repeat_forms_against_standard() {
    // In each pair the standard form comes first and the repeat form second; the ratio and the
    // printed names depend on that order. One table serves both, so their tangents flags must
    // match.
    const Kernel pairs[][2] = {
        {{"skin_kernel_with_tangents", &skin_kernel_with_tangents, true},
         {"skin_kernel_with_tangents_repeat", &skin_kernel_with_tangents_repeat, true}},
        {{"skin_kernel_plain", &skin_kernel_plain, false},
         {"skin_kernel_plain_repeat", &skin_kernel_plain_repeat, false}}};
    const uint32_t n = 20000;
    for (const auto& pair : pairs) {
        for (const RepeatTable& kind : kRepeatTables) {
            SkinTable t =
                nx::test::make_skin_table(pair[0].tangents, n, 64, 7, false, kind.repeat_run);
            // Copies joint 1 into slots 3 and 2, so joints 5, 9, 2, 7 become 5, 9, 9, 9. This
            // edits the table in place, which is why t is not const here.
            if (kind.every)
                for (uint32_t v = 0; v < n; ++v) t.joints(v)[2] = t.joints(v)[3] = t.joints(v)[1];
            const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
            std::vector<uint8_t> dst(t.prior);
            // Both forms go through this one call with the same table, palette and in-place
            // destination, so only the function differs.
            const auto call = [&](SkinKernelFn fn) {
                int32_t code = 0;
                uint32_t failing = 0, failing_joints[4];
                uint64_t canonical = 0;
                fn(t.src.data(), SkinPalette{palette.data(), t.m()}, dst.data(), dst.data(), n,
                   true, &code, &failing, failing_joints, &canonical);
            };
            const auto [standard, repeat] = best_of(
                7, 4, [&] { call(pair[0].fn); }, [&] { call(pair[1].fn); });
            std::printf("%.2fx  %s, %u vertices, repeats %s: %.1f us against %s %.1f us\n",
                        standard / repeat, pair[1].name, n, kind.name, repeat / 1000, pair[0].name,
                        standard / 1000);
        }
    }
}

// Byte ranges for the copying baseline. Source bytes land in read_sink, a buffer apart from dst,
// so the input traffic is separate from the output traffic.
struct CopyJob {
    const uint8_t* src;
    uint8_t* read_sink;
    const uint8_t* prior;
    uint8_t* dst;
    size_t in_chunk, out_chunk, in_total, out_total;
};

// A chunk's share of the runner's traffic, copied: the source it reads and
// the destination it writes.
void copy_chunk(void* raw, uint32_t k) {
    const CopyJob& j = *static_cast<const CopyJob*>(raw);
    // The offset is clamped to the total and the length to what remains. With 1000 bytes in chunks
    // of 300, chunk 3 starts at 900 and copies 100. Chunks cover disjoint ranges, so threads can
    // run them without locking.
    const size_t in0 = std::min(j.in_total, k * j.in_chunk);
    const size_t out0 = std::min(j.out_total, k * j.out_chunk);
    std::memcpy(j.read_sink + in0, j.src + in0, std::min(j.in_chunk, j.in_total - in0));
    std::memcpy(j.dst + out0, j.prior + out0, std::min(j.out_chunk, j.out_total - out0));
}

double runner_ns(Parallel80Pool& pool, const SkinTable& t, const std::vector<SkinMatrix>& palette,
                 std::vector<uint8_t>& dst) {
    // Reuses best_of with an empty baseline, whose time is discarded; only the runner's best time
    // per call matters.
    const auto [unused, subject] = best_of(
        7, 4, [] {},
        [&] {
            int32_t code = 0;
            uint32_t failing = 0, failing_joints[4];
            uint64_t canonical = 0;
            run_skin_chunks_on(pool, t.tangents, SkinPalette{palette.data(), t.m()}, t.src.data(),
                               dst.data(), t.prior.data(), t.n, true, &code, &failing,
                               failing_joints, &canonical);
        });
    (void)unused;
    return subject;
}

void runner_against_copies() {
    const uint32_t chunk = skin_chunk_size();
    for (uint32_t n : {20000u, 200000u}) {
        for (bool tangents : {true, false}) {
            const SkinTable t = nx::test::make_skin_table(tangents, n, 64, 9, false);
            const std::vector<SkinMatrix> palette = nx::test::converted_palette(t);
            std::vector<uint8_t> dst(t.prior.size()), sink(t.src.size());
            // Seven helpers and the posting thread make the 8 threads named in the output.
            Parallel80Pool& pool = pool_with(7);
            // Rounds up so that a partial last chunk is counted: were the chunk 256 vertices,
            // 20000 would need 79, the last holding 32.
            const uint32_t chunks = (n + chunk - 1) / chunk;
            CopyJob job{t.src.data(),
                        sink.data(),
                        t.prior.data(),
                        dst.data(),
                        size_t{chunk} * t.in_stride(),
                        size_t{chunk} * t.out_stride(),
                        t.src.size(),
                        t.prior.size()};
            // Both sides run on the same pool, so they have the same threads available. The runner
            // reads prior contents from t.prior and writes to dst, unlike the in-place calls of
            // the one-thread measurements.
            const auto [copies, runner] = best_of(
                7, 4, [&] { pool.run_chunks(&copy_chunk, &job, chunks); },
                [&] {
                    int32_t code = 0;
                    uint32_t failing = 0, failing_joints[4];
                    uint64_t canonical = 0;
                    run_skin_chunks_on(pool, tangents, SkinPalette{palette.data(), t.m()},
                                       t.src.data(), dst.data(), t.prior.data(), n, true, &code,
                                       &failing, failing_joints, &canonical);
                });
            std::printf("%.2fx  run_skin_chunks_%s, %u vertices, 8 threads: %.1f us against "
                        "8 threads copying its bytes %.1f us (aim 0.7x)\n",
                        copies / runner, tangents ? "with_tangents" : "plain", n, runner / 1000,
                        copies / 1000);
            // The count leaves out the posting thread, so 0 is that thread alone and 7 matches the
            // 8-thread figure above. Each pool is obtained before runner_ns starts timing.
            std::printf("      scaling, us by helper count:");
            for (int helpers = 0; helpers <= Parallel80Pool::kMaxHelpers; ++helpers)
                std::printf(" %d:%.1f", helpers,
                            runner_ns(pool_with(helpers), t, palette, dst) / 1000);
            std::printf("\n");
        }
    }
}

} // namespace

// The one-thread measurements come first, before pool_with has created any pool. The aims are only
// printed; the exit code is 0 whatever the ratios.
int main() {
    std::printf("nx_skin_kernel_bench: chunk %u vertices\n", skin_chunk_size());
    kernels_against_scalar();
    repeat_forms_against_standard();
    runner_against_copies();
    return 0;
}
