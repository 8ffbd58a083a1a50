// skinprobe smooth: each line is one palette of a drawn instance in a frame,
// observed by the slot table under its key (the root is matrix 0) and handed
// to the slot history with the frame's pacing word, as the recognised skins
// do on the replay thread.
#include "tools/skinprobe/smooth_probe.h"

#include "nx/core/console.h"
#include "nx/core/pacing_word.h"
#include "nx/skin/slot_palette_history.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;
using ull = unsigned long long;

constexpr size_t kMostMatrices = 256; // the history's 16 KiB

bool parse_u64(const std::string& w, uint64_t& value) {
    if (w.empty()) return false;
    char* end = nullptr;
    value = std::strtoull(w.c_str(), &end, 0);
    return *end == 0 && w[0] != '-';
}

bool parse_float(const std::string& w, float& value) {
    if (w.empty()) return false;
    char* end = nullptr;
    value = std::strtof(w.c_str(), &end);
    return *end == 0;
}

} // namespace

int smooth_probe(const char* script, FILE* out, FILE* err) {
    std::ifstream in(script);
    if (!in) {
        nx::print(err, "skinprobe: cannot read %s\n", script);
        return 2;
    }
    MotionSlotTable table;
    SlotPaletteHistory history;
    std::string line;
    for (uint64_t number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::vector<std::string> w;
        for (std::string word; words >> word;) w.push_back(word);
        if (w.size() == 1 && w[0] == "clear") {
            table.clear();
            history.clear();
            nx::print(out, "%s\n  ok\n", line.c_str());
            continue;
        }
        uint64_t key = 0, frame = 0, tick = 0, fast = 0;
        float fraction = 0;
        const size_t triples = w.size() >= 5 ? (w.size() - 5) / 3 : 0;
        if (w.size() < 8 || (w.size() - 5) % 3 != 0 || triples > kMostMatrices ||
            !parse_u64(w[0], key) || !parse_u64(w[1], frame) || !parse_u64(w[2], tick) ||
            tick > UINT32_MAX || !parse_float(w[3], fraction) || !parse_u64(w[4], fast) ||
            fast > 1) {
            nx::print(err,
                      "skinprobe: line %llu: want KEY FRAME TICK FRACTION FAST and 1 to %zu "
                      "translations X Y Z, or clear\n",
                      ull(number), kMostMatrices);
            return 2;
        }
        std::vector<nx::fast::ModelTransform> palette(triples);
        for (size_t m = 0; m < triples; ++m) {
            nx::fast::ModelTransform& t = palette[m];
            t = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}};
            for (int k = 0; k < 3; ++k)
                if (!parse_float(w[5 + 3 * m + k], t.m[4 * k + 3])) {
                    nx::print(err, "skinprobe: line %llu: %s is no number\n", ull(number),
                              w[5 + 3 * m + k].c_str());
                    return 2;
                }
        }
        // The fraction's sign bit is the fast-frame bit's place: the word
        // takes its magnitude, as pacing publishes it.
        const nx::pace::PacingWord word = nx::pace::make_pacing_word(
            static_cast<uint32_t>(tick), std::bit_cast<uint32_t>(std::fabs(fraction)), fast != 0);
        const uint64_t slot = table.observe(key, palette.data(), frame);
        const void* answer =
            history.interpolate(true, slot, palette.data(), triples * 64, frame, word);
        nx::print(out, "%s\n", line.c_str());
        std::string text;
        const auto* f = static_cast<const float*>(answer);
        for (size_t m = 0; m < triples; ++m) {
            char one[96];
            std::snprintf(one, sizeof one, " %.9g,%.9g,%.9g", f[16 * m + 3], f[16 * m + 7],
                          f[16 * m + 11]);
            text += one;
        }
        nx::print(out, "  slot %llu %s%s\n", ull(slot),
                  answer == palette.data() ? "input" : "smoothed", text.c_str());
    }
    return 0;
}
