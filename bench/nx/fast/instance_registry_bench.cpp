// Cost of following one known instance through the registry: its upload,
// the draw that binds it and the uniform binding's match, ratio first,
// against three std::map insert, find and erase operations on 64-bit keys in
// the same run, with the allocations a cycle makes counted by a replaced
// operator new.
#include "bench/bench_clock.h"
#include "nx/fast/instance_registry.h"
#include "tests/support/fixed_guest_pages.h"
#include "tests/support/heap_count.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>

namespace {

using namespace nx::fast;

constexpr uint64_t kGuest = 0x7106000000;
constexpr uint64_t kMatrix = kGuest;
constexpr uint64_t kUpload = kGuest + 0x1000;
constexpr uint64_t kBuffer = 0x7200000000;
constexpr int kCycles = 20000;
constexpr int kRounds = 15; // the best round: a loaded machine stretches some

bool plain_read(uint64_t source, void* destination, uint64_t length) {
    std::memcpy(destination, reinterpret_cast<const void*>(source), length);
    return true;
}
bool always(const InstanceDescription&) {
    return true;
}

volatile uint64_t sink;

} // namespace

int main() {
    nx::test::FixedGuestPages pages(kGuest, 0x2000);
    if (!pages.ok()) return 1;
    float m[16], t[16];
    for (int i = 0; i < 16; ++i) m[i] = float(i + 1);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) t[r * 4 + c] = m[c * 4 + r];
    std::memcpy(reinterpret_cast<void*>(kMatrix), m, 64);
    std::memcpy(reinterpret_cast<void*>(kUpload), t, 64);

    InstanceUploadRegistry registry;
    InstanceIdentityHeader h{};
    h.id = 1;
    h.guest_object = h.sub_object = h.owner_word = h.matrix_array = h.instance_group =
        h.member_array = 0x7000f00000;
    h.member_count = 2;
    if (!registry.record_background_instance(h, kMatrix, plain_read)) return 1;
    const InstanceRecord record = registry.records().at(kMatrix);
    InstanceCapture capture{};
    InstanceDescription out;
    uint64_t matched = 0;
    auto cycle = [&](int i) {
        capture.armed_record = record;
        capture.arming_generation = registry.generation();
        capture.armed = 1;
        const uint64_t offset = 0x200 + 64 * uint64_t(i & 7);
        registry.record_constant_upload(capture, kUpload, kBuffer, offset, plain_read, always);
        registry.bind_uploads(capture, kBuffer, 0x10000, plain_read, always);
        matched +=
            registry.match_bound_range(capture, 0x10000 + offset, 64, out, plain_read, always);
    };
    for (int i = 0; i < 64; ++i) cycle(i); // the spare entry and the maps warmed
    const uint64_t before = nx::test::heap_allocations();
    for (int i = 0; i < kCycles; ++i) cycle(i);
    const double allocations = double(nx::test::heap_allocations() - before) / kCycles;

    std::map<uint64_t, uint64_t> baseline;
    for (uint64_t k = 0; k < 16; ++k) baseline.emplace(0x10000 + 4096 * k, k);
    // Alternating rounds: the two see the same load on a shared machine.
    const nx::bench::BaselinePair timed = nx::bench::best_of_alternating(
        kRounds, kCycles,
        [&](int i) {
            const uint64_t key = 0x10000 + 64 * uint64_t(i & 7) + 1;
            baseline.emplace(key, uint64_t(i));
            sink = baseline.find(key)->second;
            baseline.erase(key);
        },
        [&](int i) { cycle(i); });
    const double cycle_ns = timed.subject_ns, map_ns = timed.baseline_ns;
    if (matched == 0) return 1;
    std::printf("instance registry cycle / three std::map operations: %.2fx (%.1f ns / %.1f ns), "
                "%.2f allocations per cycle\n",
                cycle_ns / map_ns, cycle_ns, map_ns, allocations);
    return 0;
}
