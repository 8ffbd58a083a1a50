// The skin-output memo's repeated question and a skin source version's reuse
// against their plain forms, measured in the same run: skin_output_memo_hit
// among 1,024 records (mode 1) against std::unordered_map::find of the
// address, and a version hit on an unchanged 1.6 MB source against a memcmp
// of it. Ratios are subject time over baseline time (below 1: faster).
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/skin/skin_output_memo.h"
#include "nx/skin/skin_source_versions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

using namespace nx::nvn::replay;

using nx::bench::BaselinePair;
using nx::bench::best_of_alternating;

volatile uint64_t g_sink;

} // namespace

int main() {
    set_memo_switches_for_testing(1, true);
    constexpr size_t kRecords = 1024, kStride = 48, kCount = 64;
    std::vector<uint8_t> outputs(kRecords * kCount * kStride);
    for (size_t k = 0; k < outputs.size(); ++k) outputs[k] = static_cast<uint8_t>(k * 13);
    std::unordered_map<uintptr_t, uint64_t> plain;
    for (size_t r = 0; r < kRecords; ++r) {
        uint8_t* start = outputs.data() + r * kCount * kStride;
        add_memo_output(start, kCount, kStride, start);
        plain.emplace(reinterpret_cast<uintptr_t>(start), kCount);
    }
    // Confirmed, as after their write-back, so that no epoch ends them.
    locate_memo_outputs(outputs.data(), reinterpret_cast<uintptr_t>(outputs.data()),
                        outputs.size());
    refresh_memo_after_write_back(outputs.data(), reinterpret_cast<uintptr_t>(outputs.data()),
                                  outputs.size());
    // The same draw's questions every frame: a few addresses asked again.
    std::vector<const uint8_t*> questions(64);
    for (size_t k = 0; k < questions.size(); ++k)
        questions[k] = outputs.data() + ((k * 2654435761u) % kRecords) * kCount * kStride;
    const size_t mask = questions.size() - 1;
    const BaselinePair memo = best_of_alternating(
        31, 20000,
        [&](int i) {
            g_sink = plain.find(reinterpret_cast<uintptr_t>(questions[i & mask])) != plain.end();
        },
        [&](int i) { g_sink = skin_output_memo_hit(questions[i & mask], 12); });
    nx::print(stdout,
              "%.2fx  skin_output_memo_hit among %zu records: %.1f ns against "
              "unordered_map::find %.1f ns (aim <= 1x)\n",
              memo.ratio(), skin_output_memo().records.size(), memo.subject_ns, memo.baseline_ns);

    constexpr uint32_t kVertices = 20000; // 1.6 MB of 80-byte vertices
    std::vector<SkinInputVertex80> source(kVertices);
    for (uint32_t v = 0; v < kVertices; ++v) {
        SkinInputVertex80& s = source[v];
        for (int k = 0; k < 4; ++k) {
            s.position[k] = static_cast<float>(v % 97) * 0.5f + static_cast<float>(k);
            s.normal[k] = 0.25f * static_cast<float>(k);
            s.tangent[k] = 0.125f * static_cast<float>(k);
            s.weights[k] = k == 0 ? 1.0f : 0.0f;
            s.joints[k] = v % 40;
        }
    }
    const uint64_t bytes = sizeof(SkinInputVertex80) * kVertices;
    const SkinPalette palette{nullptr, 64};
    const uint64_t address = 0x7000100000ull;
    std::vector<uint8_t> copy(bytes);
    std::memcpy(copy.data(), source.data(), bytes);
    const auto version = [&] {
        return get_skin_source_version(address, source.data(), bytes, kVertices, 64, true, true,
                                       palette);
    };
    if (!version()) {
        nx::print(stderr, "nx_skin_memo_bench: the source did not validate\n");
        return 1;
    }
    const BaselinePair reuse = best_of_alternating(
        31, 200, [&](int) { g_sink = std::memcmp(copy.data(), source.data(), bytes); },
        [&](int) { g_sink = version() != nullptr; });
    nx::print(stdout,
              "%.2fx  skin source version hit on an unchanged %.1f MB source: %.1f us against a "
              "memcmp of it %.1f us (aim <= 1.2x)\n",
              reuse.ratio(), static_cast<double>(bytes) / 1e6, reuse.subject_ns / 1000,
              reuse.baseline_ns / 1000);
    return 0;
}
