// Cost of the mirror's draw path per upload of a confirmed model, ratio
// first: the constants write, the draw query, the draw refresh and the
// lookup against a recursive lock and unlock around two 64-byte compares, the
// least any checked answer could cost. Each upload starts with the model
// begin that takes the pass record the constants write consumes, so those
// four are the whole upload less the begin, timed alone; the whole upload
// follows against the same baseline. Then how long the handlers hold the mirror
// lock while 4 and 8 threads each upload a model of their own: the 50th and
// 99th percentile of every hold. Last, with every one of the 32 slots
// mirrored, the same two figures for the model in the last slot: the lookups by instance and by
// matrix address a late slot makes. Beside each upload figure, the rigid capture of every mesh and
// pass of the same model, per call against the same baseline: with one model, and with the last
// slot's model among 32, where a scan of every slot's mesh entries would meet about 600 of them per
// call.
#include "bench/bench_clock.h"
#include "guest/model_world.h"
#include "nx/core/console.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"
#include "nx/fast/model_mirror.h"

#include <x86intrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nx::fast;

volatile int sink;

constexpr uint64_t kOffset = 256;

// One confirmed model with the constant buffer and command buffer its
// uploads go through.
struct Lane {
    world::Model m;
    uint64_t base = 0, buffer = 0, cb = 0;
    uint8_t record[kTransformRecordSize];

    int upload() {
        begin();
        mirror_constants(base + kOffset, buffer, kOffset, 1);
        mirror_draw_query(cb);
        mirror_draw(cb, buffer, base, kOffset);
        return mirror_lookup_transform(cb, base + kOffset, 64, record);
    }

    void begin() const { mirror_model_begin(m.blocks[0]); }
};

// The two figures of a lane's uploads, each per upload against `plain`: the
// four handlers after the begin, and the whole upload with it.
void print_uploads(const char* what, Lane& lane, int uploads, double plain) {
    const double whole = nx::bench::best_ns(uploads, [&] {
        for (int r = 0; r < uploads; ++r) sink = lane.upload();
    });
    const double begins = nx::bench::best_ns(uploads, [&] {
        for (int r = 0; r < uploads; ++r) lane.begin();
    });
    const double four = whole - begins;
    nx::print(stdout,
              "%s: constants, draw query, draw refresh and lookup: %.2fx a locked pair of 64-byte "
              "compares (%.0f ns vs %.0f ns: the upload's %.0f ns less its model begin's %.0f ns, "
              "timed alone)\n",
              what, four / plain, four, plain, whole, begins);
    nx::print(stdout,
              "%s: the whole upload, model begin included: %.2fx a locked pair of 64-byte "
              "compares (%.0f ns vs %.0f ns)\n",
              what, whole / plain, whole, plain);
}

// Nanoseconds per rigid capture, each of the model's meshes and passes in
// turn as the game's rigid-matrix function writes them.
double rigid_capture_ns(const Lane& lane) {
    const world::Model& m = lane.m;
    constexpr int kModels = 100;
    const int calls = kModels * static_cast<int>(3 * m.blocks.size());
    return nx::bench::best_ns(calls, [&] {
        for (int r = 0; r < kModels; ++r)
            for (size_t i = 0; i < m.blocks.size(); ++i)
                for (uint64_t p = 0; p < 3; ++p) mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
    });
}

// Tracked, bound, linked, every pass captured and confirmed by a fast
// frame's refresh, as the game's hooks bring a model in; false unless an
// upload is then owned.
bool mirror_model(world::World& w, Lane& lane) {
    lane.m = w.add_model(0);
    const world::Model& m = lane.m;
    const KnownModelFile& row = *m.row;
    const uint64_t name = w.alloc(row.name_length + 1);
    std::memcpy(reinterpret_cast<void*>(name), row.name, row.name_length);
    mirror_track_object(m.instance);
    mirror_bind_gfs_file(m.owner, m.resource, name, row.number, row.variant, row.form);
    mirror_link_objects(m.owner, m.instance, m.node, m.list_end);
    for (size_t i = 0; i < m.blocks.size(); ++i)
        for (uint64_t p = 0; p < 3; ++p) {
            for (int f = 0; f < 16; ++f)
                world::put<float>(m.blocks[i] + 64 * p + 4 * f, static_cast<float>(i + p + f));
            mirror_rigid(m.meshes[i], p, m.blocks[i] + 64 * p);
        }
    mirror_refresh_object(m.instance, m.owner, kKindAddressFirst,
                          (uint64_t{10} << 32) | 0x80000000u | std::bit_cast<uint32_t>(0.1f),
                          std::bit_cast<uint32_t>(20.0f), 0, kDegreeToRadianBits, 0, 1,
                          std::bit_cast<uint32_t>(1 / 60.0f));
    lane.base = w.alloc(4096);
    lane.buffer = w.alloc(16);
    lane.cb = w.alloc(64);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            world::put(lane.base + kOffset + 4 * (r * 4 + c),
                       world::get<uint32_t>(m.blocks[0] + 4 * (c * 4 + r)));
    return lane.upload() == 1;
}

// The baseline's lock: the standard recursive mutex, which the mirror's lock
// once was, found through a call as the mirror's lock is, so the baseline
// measures what it always has.
[[gnu::noipa]] std::recursive_mutex& standard_lock() {
    static std::recursive_mutex* lock = new std::recursive_mutex;
    return *lock;
}

// Nanoseconds per time-stamp tick, from the benchmarks' clock over a span:
// each hold is far shorter than one reading of that clock costs here.
double ns_per_stamp() {
    const double start_ns = nx::bench::now_ns();
    const uint64_t start = __rdtsc();
    while (nx::bench::now_ns() - start_ns < 50e6) {
    }
    return (nx::bench::now_ns() - start_ns) / static_cast<double>(__rdtsc() - start);
}

// Every handler call of every upload, timed from the moment the caller
// holds the lock (the handler's own taking of it then only counts up) to its
// return: the time others wait behind it, without the time it waited.
template <typename F> void timed_hold(std::vector<uint32_t>& holds, F&& handler) {
    std::lock_guard<MirrorLock> lock(mirror_lock());
    const uint64_t start = __rdtsc();
    handler();
    holds.push_back(static_cast<uint32_t>(__rdtsc() - start));
}

struct Holds {
    double p50_ns, p99_ns;
    size_t holds;
    double owned;
};

Holds hold_percentiles(std::vector<Lane>& lanes, size_t threads, int uploads, double scale) {
    std::vector<std::vector<uint32_t>> per_thread(threads);
    std::vector<int> owned(threads);
    std::atomic<size_t> ready{0};
    std::vector<std::thread> running;
    for (size_t t = 0; t < threads; ++t)
        running.emplace_back([&, t] {
            Lane& lane = lanes[t];
            std::vector<uint32_t>& holds = per_thread[t];
            holds.reserve(size_t{5} * uploads);
            ready.fetch_add(1);
            while (ready.load() < threads) std::this_thread::yield();
            for (int u = 0; u < uploads; ++u) {
                int answer = 0;
                timed_hold(holds, [&] { mirror_model_begin(lane.m.blocks[0]); });
                timed_hold(holds,
                           [&] { mirror_constants(lane.base + kOffset, lane.buffer, kOffset, 1); });
                timed_hold(holds, [&] { mirror_draw_query(lane.cb); });
                timed_hold(holds, [&] { mirror_draw(lane.cb, lane.buffer, lane.base, kOffset); });
                timed_hold(holds, [&] {
                    answer = mirror_lookup_transform(lane.cb, lane.base + kOffset, 64, lane.record);
                });
                owned[t] += answer;
            }
        });
    for (std::thread& t : running) t.join();
    std::vector<uint32_t> all;
    int owned_total = 0;
    for (size_t t = 0; t < threads; ++t) {
        all.insert(all.end(), per_thread[t].begin(), per_thread[t].end());
        owned_total += owned[t];
    }
    std::sort(all.begin(), all.end());
    const auto at = [&](double q) {
        return all[std::min(all.size() - 1, static_cast<size_t>(q * all.size()))] * scale;
    };
    return {at(0.50), at(0.99), all.size(),
            static_cast<double>(owned_total) / (static_cast<double>(threads) * uploads)};
}

} // namespace

int main() {
    world::World w;
    if (!w.ok()) {
        nx::print(stderr, "mirror bench: the guest pages could not be mapped\n");
        return 1;
    }
    // The ratio over the one model alone; the other threads' models join it
    // for the holds.
    constexpr size_t kLanes = 8;
    std::vector<Lane> lanes(kLanes);
    Lane& lane = lanes[0];
    if (!mirror_model(w, lane)) {
        nx::print(stderr, "mirror bench: the upload was not owned\n");
        return 1;
    }
    const world::Model& m = lane.m;

    const int uploads = 2000;
    uint8_t kept[2][64];
    std::memcpy(kept[0], reinterpret_cast<void*>(m.blocks[0]), 64);
    std::memcpy(kept[1], reinterpret_cast<void*>(lane.base + kOffset), 64);
    // The baseline: a locked pair of 64-byte compares, measured again beside
    // each figure that is set against it.
    const auto locked_pair = [&] {
        return nx::bench::best_ns(uploads, [&] {
            for (int r = 0; r < uploads; ++r) {
                std::lock_guard<std::recursive_mutex> lock(standard_lock());
                const uint8_t* volatile a = reinterpret_cast<const uint8_t*>(m.blocks[0]);
                const uint8_t* volatile b = reinterpret_cast<const uint8_t*>(lane.base + kOffset);
                sink = std::memcmp(a, kept[0], 64) + std::memcmp(b, kept[1], 64);
            }
        });
    };
    const double plain = locked_pair();
    print_uploads("mirrored upload", lane, uploads, plain);
    const double rigid = rigid_capture_ns(lane);
    nx::print(stdout,
              "rigid capture, one model: %.2fx a locked pair of 64-byte compares (%.0f ns vs "
              "%.0f ns)\n",
              rigid / plain, rigid, plain);
    if (lane.upload() != 1) {
        nx::print(stderr, "mirror bench: the upload was not owned after the rigid captures\n");
        return 1;
    }

    for (size_t l = 1; l < kLanes; ++l)
        if (!mirror_model(w, lanes[l])) {
            nx::print(stderr, "mirror bench: a thread's upload was not owned\n");
            return 1;
        }
    const double scale = ns_per_stamp();
    for (size_t threads : {size_t{4}, size_t{8}}) {
        const Holds h = hold_percentiles(lanes, threads, 20000, scale);
        nx::print(stdout,
                  "mirror lock hold, %zu threads uploading: p50 %.0f ns, p99 %.0f ns (%zu holds; "
                  "%.0f%% of uploads owned)\n",
                  threads, h.p50_ns, h.p99_ns, h.holds, 100 * h.owned);
        if (h.owned < 0.99) {
            nx::print(stderr, "mirror bench: the threads' uploads were not owned\n");
            return 1;
        }
    }

    std::vector<Lane> rest(kMirrorSlots - kLanes);
    for (Lane& l : rest)
        if (!mirror_model(w, l)) {
            nx::print(stderr, "mirror bench: a late slot's upload was not owned\n");
            return 1;
        }
    Lane& last = rest.back();
    if (find_slot(last.m.instance) != &character_model_mirror().slots[kMirrorSlots - 1]) {
        nx::print(stderr, "mirror bench: the last model is not in the last slot\n");
        return 1;
    }
    const double plain_again = locked_pair();
    print_uploads("mirrored upload, 32 models, the last slot's", last, uploads, plain_again);
    const double late_rigid = rigid_capture_ns(last);
    nx::print(stdout,
              "rigid capture, 32 models, the last slot's: %.2fx a locked pair of 64-byte compares "
              "(%.0f ns vs %.0f ns)\n",
              late_rigid / plain_again, late_rigid, plain_again);
    if (last.upload() != 1 || find_slot(last.m.instance) == nullptr) {
        nx::print(stderr, "mirror bench: the last model was lost by its rigid captures\n");
        return 1;
    }
    return 0;
}
