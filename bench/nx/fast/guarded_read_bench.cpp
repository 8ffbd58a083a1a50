// Cost of the guarded reads and of the atlas patch's recognition, ratio
// first, each against the plainest work of the same size in the same run: a
// guarded 64-byte read against memcpy (the decide-first read beside it), and
// the patch handed a buffer of the atlas's length under another texture's
// header against a 128-byte compare.
#include "bench/bench_clock.h"
#include "nx/core/console.h"
#include "nx/fast/guarded_reads.h"
#include "nx/fast/texture_patch.h"
#include "nx/pace/guarded_access.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

volatile uint8_t sink;

} // namespace

int main() {
    static uint8_t source[4096], out[64];
    for (size_t i = 0; i < sizeof source; ++i) source[i] = static_cast<uint8_t>(i);
    const uint64_t at = reinterpret_cast<uint64_t>(source) + 256;
    const int reads = 200000;
    const double guarded = nx::bench::best_ns(reads, [&] {
        for (int r = 0; r < reads; ++r) {
            nx::pace::guarded_guest_read(at + (r & 63), out, sizeof out);
            sink = out[r & 63];
        }
    });
    const double plain = nx::bench::best_ns(reads, [&] {
        for (int r = 0; r < reads; ++r) {
            const uint8_t* volatile from = source + 256 + (r & 63);
            std::memcpy(out, from, sizeof out);
            sink = out[r & 63];
        }
    });
    const int decided_reads = 20000;
    const double decided = nx::bench::best_ns(decided_reads, [&] {
        for (int r = 0; r < decided_reads; ++r) {
            nx::fast::working_set_guest_read(at + (r & 63), out, sizeof out);
            sink = out[r & 63];
        }
    });

    // Another texture of the same length: a DXT1 atlas, so the header test
    // refuses it after the length.
    std::vector<uint8_t> other(nx::fast::kAtlasFileSize, 0x11);
    const uint32_t header[] = {0x20534444, 124, 0x1007, 4096, 1024};
    std::memcpy(other.data(), header, sizeof header);
    const uint32_t dxt1 = 0x31545844;
    std::memcpy(other.data() + 84, &dxt1, 4);
    std::vector<uint8_t> reference(other.begin(), other.begin() + 128);
    const int tests = 1000000;
    const double patch_test = nx::bench::best_ns(tests, [&] {
        for (int r = 0; r < tests; ++r) {
            nx::fast::patch_recognised_dxt5_atlas(reinterpret_cast<uint64_t>(other.data()),
                                                  nx::fast::kAtlasFileSize);
            sink = other[r & 127];
        }
    });
    const double compare = nx::bench::best_ns(tests, [&] {
        for (int r = 0; r < tests; ++r) {
            const uint8_t* volatile a = other.data();
            sink = static_cast<uint8_t>(std::memcmp(a, reference.data(), 128));
        }
    });

    nx::print(stdout,
              "guarded 64-byte read: %.2fx memcpy (%.1f ns vs %.1f ns); decide-first read "
              "%.1f ns\n",
              guarded / plain, guarded, plain, decided);
    nx::print(stdout,
              "atlas patch on another header: %.2fx a 128-byte compare (%.1f ns vs %.1f ns)\n",
              patch_test / compare, patch_test, compare);
    return 0;
}
