// Cost of the mirror's draw path per upload of a confirmed model, ratio
// first: the constants write, the draw query, the bind and the lookup
// against a recursive lock and unlock around two 64-byte compares, the least
// any checked answer could cost.
#include "bench/bench_clock.h"
#include "nx/fast/angle_smoother.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/mirror_draw.h"
#include "nx/fast/mirror_hooks.h"
#include "nx/fast/model_mirror.h"
#include "guest/model_world.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace {

volatile int sink;

} // namespace

int main() {
    using namespace nx::fast;
    world::World w;
    if (!w.ok()) {
        std::fprintf(stderr, "mirror bench: the guest pages could not be mapped\n");
        return 1;
    }
    const world::Model m = w.add_model(0);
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
    const uint64_t base = w.alloc(4096), buffer = w.alloc(16), cb = w.alloc(64);
    constexpr uint64_t kOffset = 256;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            world::put(base + kOffset + 4 * (r * 4 + c),
                       world::get<uint32_t>(m.blocks[0] + 4 * (c * 4 + r)));

    uint8_t record[kTransformRecordSize];
    const auto upload = [&] {
        mirror_model_begin(m.blocks[0]);
        mirror_constants(base + kOffset, buffer, kOffset, 1);
        mirror_draw_query(cb);
        mirror_draw(cb, buffer, base, kOffset);
        return mirror_lookup_transform(cb, base + kOffset, 64, record);
    };
    if (upload() != 1) {
        std::fprintf(stderr, "mirror bench: the upload was not owned\n");
        return 1;
    }
    const int uploads = 2000;
    const double mirrored = nx::bench::best_ns(uploads, [&] {
        for (int r = 0; r < uploads; ++r) sink = upload();
    });
    uint8_t kept[2][64];
    std::memcpy(kept[0], reinterpret_cast<void*>(m.blocks[0]), 64);
    std::memcpy(kept[1], reinterpret_cast<void*>(base + kOffset), 64);
    const double plain = nx::bench::best_ns(uploads, [&] {
        for (int r = 0; r < uploads; ++r) {
            std::lock_guard<std::recursive_mutex> lock(mirror_lock());
            const uint8_t* volatile a = reinterpret_cast<const uint8_t*>(m.blocks[0]);
            const uint8_t* volatile b = reinterpret_cast<const uint8_t*>(base + kOffset);
            sink = std::memcmp(a, kept[0], 64) + std::memcmp(b, kept[1], 64);
        }
    });
    std::printf("mirrored upload (constants, draw query, bind, lookup): %.2fx a locked pair of "
                "64-byte compares (%.0f ns vs %.0f ns)\n",
                mirrored / plain, mirrored, plain);
    return 0;
}
