// Cost of keeping an unchanged character model mirrored, ratio first: the
// capture of an unchanged model of the largest drawn shape of its kind (slot
// kept) against a memcpy of what it re-reads in bulk (its mesh array, node
// array and drawn meshes' transform blocks), on both roads of the guest read.
#include "bench/bench_clock.h"
#include "guest/model_world.h"
#include "nx/fast/model_mirror.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

volatile uint8_t sink;

} // namespace

int main() {
    using namespace nx::fast;
    std::lock_guard<MirrorLock> lock(mirror_lock());
    world::World w;
    if (!w.ok()) {
        std::fprintf(stderr, "mirror capture bench: the guest pages could not be mapped\n");
        return 1;
    }
    const world::Model m = w.add_model(0);
    CaptureKey key{};
    if (!world::World::track(m, key) || !capture_model(key)) {
        std::fprintf(stderr, "mirror capture bench: the model was not captured\n");
        return 1;
    }
    const uint64_t stamp = find_slot(m.instance)->slot_stamp;

    const int captures = 500;
    const double direct = nx::bench::best_ns(captures, [&] {
        for (int r = 0; r < captures; ++r) sink = capture_model(key, &read_guest_direct);
    });
    // Every read of this road asks the system twice: far fewer rounds.
    const int system_captures = 5;
    const double system = nx::bench::best_ns(system_captures, [&] {
        for (int r = 0; r < system_captures; ++r)
            sink = capture_model(key, &read_guest_through_system);
    });
    if (find_slot(m.instance)->slot_stamp != stamp) {
        std::fprintf(stderr, "mirror capture bench: the slot was not kept\n");
        return 1;
    }

    std::vector<uint8_t> out(8 * 34 + 8 * 163 + 19 * 192);
    const uint64_t mesh_array = world::get<uint64_t>(m.mesh_header + 16);
    const uint64_t node_array = world::get<uint64_t>(m.node_header + 16);
    const double plain = nx::bench::best_ns(captures, [&] {
        for (int r = 0; r < captures; ++r) {
            uint8_t* to = out.data();
            const uint8_t* volatile from = reinterpret_cast<const uint8_t*>(mesh_array);
            std::memcpy(to, from, 8 * 34);
            to += 8 * 34;
            from = reinterpret_cast<const uint8_t*>(node_array);
            std::memcpy(to, from, 8 * 163);
            to += 8 * 163;
            for (uint64_t block : m.blocks) {
                from = reinterpret_cast<const uint8_t*>(block);
                std::memcpy(to, from, 192);
                to += 192;
            }
            sink = out[r % out.size()];
        }
    });
    std::printf("unchanged capture, guarded copy: %.2fx memcpy of its arrays and blocks (%.0f ns "
                "vs %.0f ns)\n",
                direct / plain, direct, plain);
    std::printf("unchanged capture, system read: %.2fx memcpy of its arrays and blocks (%.0f ns "
                "vs %.0f ns)\n",
                system / plain, system, plain);
    return 0;
}
