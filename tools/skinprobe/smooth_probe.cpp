// skinprobe smooth: each line is one palette of a drawn instance in a frame,
// observed by the slot table under its key (the root is matrix 0) and handed
// to the slot history with the frame's pacing word, as the recognised skins
// do on the replay thread; or one dispatch of a rigid captured object's
// 1,280-byte palette through the palette chain's trajectory step, with the
// second captured-object record, storage slot 0 and the replay's frame stamps
// set as the replay would have them.
#include "tools/skinprobe/smooth_probe.h"

#include "nx/core/console.h"
#include "nx/core/pacing_word.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/slot_palette_history.h"
#include "nx/skin/trajectory_smoothing.h"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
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

// ---- trajectory frames ----

// Where the palette is bound: the record must name the same binding.
constexpr uint64_t kPaletteGpu = 0x4000001000ull;
// The object's motion key beside its object word: any non-zero words do.
constexpr uint64_t kCheckWord = 0x66, kModel = 0x7100004000ull, kSubObject = 0x7100004040ull,
                   kSequence = 17;

uint64_t g_frame = 0;
nx::pace::PacingWord g_word = 0;

// Model 0's shape, over bytes of the probe's own: the game's model is not
// at hand, so this source is recognised by its own digest.
const std::vector<uint8_t>& stand_in_source() {
    static const std::vector<uint8_t> bytes = [] {
        const TrajectoryModelShape shape = kTrajectoryModelShapes[0];
        std::vector<uint8_t> b(uint64_t{shape.vertices} * shape.stride);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 29 + (i >> 11));
        known_source_digests().trajectory_models[0] = fnv1a64(b.data(), b.size());
        return b;
    }();
    return bytes;
}

void install_replay_stamps() {
    SkinDispatchHooks h{};
    h.compute_storage = [](uint32_t slot) {
        return slot == 0 ? nx::nvn::BufferRange{kPaletteGpu, kTrajectoryPaletteBytes}
                         : nx::nvn::BufferRange{};
    };
    set_skin_dispatch_hooks(h);
    CpuSkinningHooks c = cpu_skinning();
    c.replay_frame_number = [] { return g_frame; };
    c.replay_pacing_word = [] { return uint64_t{g_word}; };
    set_cpu_skinning_hooks(c);
}

// The record the object's palette bind leaves: kind 2, at `position`.
void capture_object(uint64_t object, const float position[3]) {
    nx::nvn::PuzzleDrawRecord r{};
    r.set = 1;
    r.object = object;
    r.check_word = kCheckWord;
    r.model = kModel;
    r.sub_object = kSubObject;
    r.sequence = kSequence;
    r.palette_address = kPaletteGpu;
    r.kind = 2;
    std::memcpy(&r.matrix[12], position, 12);
    nx::nvn::PuzzleRecordCapture& c = nx::nvn::fast_path_captures().puzzle_record;
    std::memcpy(c.record, &r, sizeof r);
    c.address = kPaletteGpu;
    c.size = kTrajectoryPaletteBytes;
    c.valid = 1;
}

bool same3(const float a[3], const float b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2];
}

// A restart leaves exactly this state. An update that moves nothing on (the
// same tick and fraction, a frame at most 2 on) can leave it too, but only
// from the same state, so a state changed into it, or one reached across a
// frame gap, is a restart.
bool restart_state(const CapturedTrajectory& e, uint64_t frame, uint32_t tick, float fraction,
                   const float position[3]) {
    return e.last_frame == frame && e.tick == tick && e.fraction == fraction && e.time == 0.0 &&
           e.last_sample_time == 0.0 && !e.has_samples && e.samples.size() == 1 &&
           e.samples[0].time == 0.0 && same3(e.samples[0].position, position) &&
           same3(e.last_position, position) && same3(e.smoothed_position, position);
}

bool restarted(const CapturedTrajectory* before, const CapturedTrajectory& after, uint64_t frame,
               uint32_t tick, float fraction, const float position[3]) {
    if (!restart_state(after, frame, tick, fraction, position)) return false;
    if (!before) return true;
    if (before->last_frame == frame) return false; // the frame's update was done
    if (frame < before->last_frame || frame > before->last_frame + 2) return true;
    return !restart_state(*before, before->last_frame, tick, fraction, position);
}

// KEY FRAME TICK FRACTION FAST X Y Z: 0 when printed, 2 on a wrong line.
int trajectory_frame(const std::vector<std::string>& w, const std::string& line, uint64_t number,
                     FILE* out, FILE* err) {
    uint64_t key = 0, frame = 0, tick = 0, fast = 0;
    float fraction = 0, at[3] = {};
    bool ok = w.size() == 9 && parse_u64(w[1], key) && parse_u64(w[2], frame) &&
              parse_u64(w[3], tick) && tick <= UINT32_MAX && parse_float(w[4], fraction) &&
              parse_u64(w[5], fast) && fast <= 1;
    for (int k = 0; ok && k < 3; ++k) ok = parse_float(w[6 + k], at[k]);
    if (!ok) {
        nx::print(err, "skinprobe: line %llu: want trajectory KEY FRAME TICK FRACTION FAST X Y Z\n",
                  ull(number));
        return 2;
    }
    const std::vector<uint8_t>& src = stand_in_source();
    // Matrix k: no rotation, its translation k units above the object.
    alignas(16) float palette[16 * kTrajectoryMatrices] = {};
    for (uint32_t k = 0; k < kTrajectoryMatrices; ++k) {
        float* m = palette + 16 * k;
        m[0] = m[5] = m[10] = m[15] = 1.0f;
        m[3] = at[0];
        m[7] = at[1] + float(k);
        m[11] = at[2];
    }
    g_frame = frame;
    g_word = nx::pace::make_pacing_word(static_cast<uint32_t>(tick),
                                        std::bit_cast<uint32_t>(std::fabs(fraction)), fast != 0);
    capture_object(key, at);
    CapturedTrajectoryTable& table = captured_trajectory_table();
    const nx::fast::MotionKey motion{{key, kCheckWord, kModel, kSubObject, kSequence}};
    const auto found = table.entries.find(motion);
    std::optional<CapturedTrajectory> before;
    if (found != table.entries.end()) before = found->second;
    const TrajectoryModelShape shape = kTrajectoryModelShapes[0];
    const void* answer = smooth_captured_palette_1280(palette, kTrajectoryPaletteBytes, src.data(),
                                                      src.size(), shape.vertices, shape.stride);
    const auto now = table.entries.find(motion);
    const char* entry = "none";
    if (now != table.entries.end())
        entry = restarted(before ? &*before : nullptr, now->second, frame,
                          static_cast<uint32_t>(tick), std::fabs(fraction), at)
                    ? "restart"
                    : "kept";
    std::string text;
    const auto* f = static_cast<const float*>(answer);
    for (uint32_t m = 0; m < kTrajectoryMatrices; ++m) {
        char one[96];
        std::snprintf(one, sizeof one, " %.9g,%.9g,%.9g", f[16 * m + 3], f[16 * m + 7],
                      f[16 * m + 11]);
        text += one;
    }
    nx::print(out, "%s\n  trajectory %s %zu %s%s\n", line.c_str(), entry, table.entries.size(),
              answer == palette ? "input" : "smoothed", text.c_str());
    return 0;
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
    install_replay_stamps();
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
            captured_trajectory_table().entries.clear();
            nx::print(out, "%s\n  ok\n", line.c_str());
            continue;
        }
        if (!w.empty() && w[0] == "trajectory") {
            if (trajectory_frame(w, line, number, out, err) != 0) return 2;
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
