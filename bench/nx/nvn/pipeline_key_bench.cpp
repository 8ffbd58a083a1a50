// The two pipeline key hashes in GB/s beside memcpy of the same bytes, and a
// replay-cache hit of find_program_shaders beside the shared-lock lookup at
// the replay mark that it saves, all measured in the same run.
#include "bench/bench_clock.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/shader/pipeline_key_hash.h"
#include "nx/nvn/shader/program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

using namespace nx::nvn;
using nx::bench::now_ns;

// Rounds per measurement; best_ns keeps the quickest of them.
constexpr int kRounds = 9;
constexpr int kKeys = 64; // 45 KB of state keys: the hashes read from the cache, as at draw time

// Runs the body kRounds times and returns the shortest time for the whole body, not for one item,
// so callers divide by their own byte or lookup count. The minimum is used because interruptions
// only add time. The std::function is called once a round, so its own cost disappears among the
// thousands of operations inside.
double best_ns(const std::function<void()>& body) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, now_ns() - start);
    }
    return best;
}

// Each timed loop stores its result here. The store is volatile, so the compiler has to produce
// the value and can't drop the hashes or lookups that feed it.
volatile uint64_t sink;

// Bytes per nanosecond equals GB/s, so no scaling is needed. The leading ratio is throughput over
// throughput, and higher is better: a hash taking 20 ns where memcpy takes 10 ns prints 0.50x. The
// aim is only printed, never checked.
void print_ratio(const char* name, double bytes, double ns, double base_ns, const char* aim) {
    const double gbs = bytes / ns, base_gbs = bytes / base_ns;
    std::printf("%.2fx  %-24s %6.2f GB/s against memcpy %6.2f GB/s (aim %s)\n", gbs / base_gbs,
                name, gbs, base_gbs, aim);
}

void hashes() {
    // The fixed seed gives every run the same key bytes.
    std::mt19937_64 rng(712);
    std::vector<uint8_t> states(size_t(kKeys) * pipeline_state_key_bytes);
    for (uint8_t& b : states) b = uint8_t(rng());
    std::vector<uint32_t> words(size_t(kKeys) * 239);
    for (uint32_t& w : words) w = uint32_t(rng());
    // Serves as the destination for both memcpy baselines, so it must hold the larger key: two
    // state keys are 1,424 bytes, and a 239-word key needs 956.
    std::vector<uint8_t> copy(pipeline_state_key_bytes * 2);
    constexpr int kPasses = 2000;

    const double state_ns = best_ns([&] {
        uint64_t h = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (int k = 0; k < kKeys; ++k)
                h += hash_pipeline_state_key(&states[size_t(k) * pipeline_state_key_bytes]);
        sink = h;
    });
    const double state_copy_ns = best_ns([&] {
        for (int pass = 0; pass < kPasses; ++pass)
            for (int k = 0; k < kKeys; ++k) {
                std::memcpy(copy.data(), &states[size_t(k) * pipeline_state_key_bytes],
                            pipeline_state_key_bytes);
                // An empty instruction that claims to read the memory behind copy. Without it the
                // compiler could see that the copied bytes are never used and remove the memcpy.
                asm volatile("" : : "r"(copy.data()) : "memory");
            }
    });
    const double state_bytes = double(kPasses) * kKeys * pipeline_state_key_bytes;
    print_ratio("state key hash (712 B)", state_bytes, state_ns, state_copy_ns, ">= 0.5x");

    const double words_ns = best_ns([&] {
        uint64_t h = 0;
        for (int pass = 0; pass < kPasses; ++pass)
            for (int k = 0; k < kKeys; ++k) h += hash_key_words(&words[size_t(k) * 239], 239);
        sink = h;
    });
    const double words_copy_ns = best_ns([&] {
        for (int pass = 0; pass < kPasses; ++pass)
            for (int k = 0; k < kKeys; ++k) {
                std::memcpy(copy.data(), &words[size_t(k) * 239], 239 * 4);
                asm volatile("" : : "r"(copy.data()) : "memory");
            }
    });
    const double words_bytes = double(kPasses) * kKeys * 239 * 4;
    print_ratio("word key hash (239 words)", words_bytes, words_ns, words_copy_ns, ">= 0.5x");
}

void program_lookup() {
    constexpr uint64_t kPrograms = 256;
    constexpr uint64_t kBase = 0x7000300000;
    for (uint64_t i = 0; i < kPrograms; ++i) {
        nx::CPU cpu{};
        // ProgramInitialize takes the object's address from x[0]. Addresses are 0x100 apart, so
        // program 2 sits at 0x7000300200, and both lookup loops below rebuild them with the same
        // formula.
        cpu.x[0] = kBase + i * 0x100;
        ProgramInitialize(cpu);
    }
    constexpr int kLookups = 200000;
    // The marks have to be open before replay_mark is read, and stay open until both loops are
    // done, so that the cached and the locked lookup answer for the same mark.
    begin_replay_marks(0);
    const uint64_t mark = object_thread_state().replay_mark;
    const double hit_ns = best_ns([&] {
        uint64_t n = 0;
        for (int i = 0; i < kLookups; ++i)
            n += find_program_shaders(kBase + uint64_t(i % kPrograms) * 0x100) != nullptr;
        sink = n;
    });
    const double locked_ns = best_ns([&] {
        uint64_t n = 0;
        for (int i = 0; i < kLookups; ++i) {
            const uint64_t a = kBase + uint64_t(i % kPrograms) * 0x100;
            // Constructed inside the loop so that every lookup pays for taking and releasing the
            // lock, which is the cost being compared.
            SharedRegistryLock lock;
            const auto* p = dynamic_cast<Program*>(lookup_object_at_mark(a, mark));
            n += p && p->shaders.load(std::memory_order_acquire) != nullptr;
        }
        sink = n;
    });
    end_replay_marks();
    // This ratio is time over time, so lower is better, the opposite of print_ratio.
    std::printf("%.2fx  program lookup, replay cache hit %.1f ns against the shared-lock lookup "
                "%.1f ns (aim <= 0.3x)\n",
                hit_ns / locked_ns, hit_ns / kLookups, locked_ns / kLookups);
}

} // namespace

int main() {
    std::printf("pipeline key bench: best of %d rounds; hashes %s\n", kRounds,
                detail::wide_key_hashes() ? "with 64-bit vector multiplies" : "scalar");
    hashes();
    program_lookup();
    return 0;
}
