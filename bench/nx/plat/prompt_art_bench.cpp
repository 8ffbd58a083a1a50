// Prompt art costs beside baselines measured in the same run: compressing a
// 2048x1024 canvas to BC3 beside a copy of its 8 MiB, a recognition miss on
// a 2048x1024 BC3 texture beside a copy of its 2 MiB, and one sheet's
// composition beside its decode alone. Each figure is the best of several
// rounds.
#include "nx/plat/prompt_artwork.h"
#include "nx/plat/prompt_bc3.h"
#include "nx/plat/prompt_compose.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

namespace {

using nx::plat::PromptCanvas;

template <typename F> double best_ns(int rounds, int repeats, F&& work) {
    double best = 1e300;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < repeats; ++i) work();
        const double ns =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
                .count() /
            repeats;
        best = std::min(best, ns);
    }
    return best;
}

std::vector<uint8_t> noise(size_t size, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> bytes(size);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
    return bytes;
}

void keep(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

} // namespace

int main() {
    // Icon-like art: flat areas with a few shapes, as the composition draws.
    PromptCanvas canvas(2048, 1024);
    for (int i = 0; i < 200; ++i)
        nx::plat::draw_button_badge(canvas, static_cast<uint32_t>(i % 16), i % 2 == 0,
                                    (i * 97) % 2000, (i * 53) % 980, 40, 40);
    std::vector<uint8_t> copy(canvas.pixels.size() * 4);
    const double encode = best_ns(5, 3, [&] {
        const std::vector<uint8_t> bc3 = nx::plat::encode_bc3_image(canvas);
        keep(bc3.data());
    });
    const double copy8 = best_ns(5, 10, [&] {
        std::memcpy(copy.data(), canvas.pixels.data(), copy.size());
        keep(copy.data());
    });
    std::printf("encode_bc3_image 2048x1024 icons: %.2fx memcpy of 8 MiB (%.2f vs %.3f ms)\n",
                encode / copy8, encode / 1e6, copy8 / 1e6);
    // The worst case: no flat block at all.
    PromptCanvas busy(2048, 1024);
    const std::vector<uint8_t> bytes = noise(busy.pixels.size() * 4, 2);
    std::memcpy(busy.pixels.data(), bytes.data(), bytes.size());
    const double encode_busy = best_ns(3, 2, [&] {
        const std::vector<uint8_t> bc3 = nx::plat::encode_bc3_image(busy);
        keep(bc3.data());
    });
    std::printf("encode_bc3_image 2048x1024 noise: %.2fx memcpy of 8 MiB (%.2f ms)\n",
                encode_busy / copy8, encode_busy / 1e6);

    // A texture of a prompt sheet's size that is none of them: every
    // same-sized entry costs a 128-byte quick hash, none a SHA-1.
    std::vector<uint8_t> texels = noise(2048 * 1024, 1);
    std::vector<uint8_t> copy2(texels.size());
    nx::plat::PromptArtImage image;
    image.vk_format = nx::plat::kVkFormatBc3Unorm;
    image.width = 2048;
    image.height = 1024;
    const double miss = best_ns(5, 2000, [&] {
        nx::plat::recognize_prompt_artwork(image, texels.data(), texels.size());
        keep(&image);
    });
    const double copy2ns = best_ns(5, 50, [&] {
        std::memcpy(copy2.data(), texels.data(), copy2.size());
        keep(copy2.data());
    });
    std::printf("recognition miss 2048x1024: %.4fx memcpy of 2 MiB (%.2f us vs %.1f us)\n",
                miss / copy2ns, miss / 1e3, copy2ns / 1e3);

    // One sheet (artwork 5, 2048x1024, keyboard, no atlas): decode, redraw
    // seven places, compress their blocks.
    const nx::plat::PromptArtworkEntry entry{5, 2048, 1024, 0, "", {0, 64, 128, 192}, 0};
    nx::plat::set_prompt_artwork_entries({&entry, 1});
    nx::plat::use_prompt_asset_folder(L"");
    nx::plat::PromptArtworkCache& cache = nx::plat::prompt_artwork_cache(0);
    cache.source = nx::plat::encode_bc3_image(canvas);
    nx::plat::refresh_prompt_inputs();
    const double compose = best_ns(5, 5, [&] {
        cache.replacement.clear(); // composed afresh each time
        keep(nx::plat::prompt_artwork_replacement(0).data());
    });
    PromptCanvas decoded;
    const double decode = best_ns(5, 5, [&] {
        nx::plat::decode_bc3_image(cache.source.data(), cache.source.size(), 2048, 1024, decoded);
        keep(decoded.pixels.data());
    });
    std::printf("sheet composition 2048x1024: %.2fx its decode alone (%.2f vs %.2f ms)\n",
                compose / decode, compose / 1e6, decode / 1e6);
    return 0;
}
