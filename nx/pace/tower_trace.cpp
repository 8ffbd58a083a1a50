// The tower mode's node trace: fixed-size little-endian records, no header,
// so a run can be read back with a plain struct array. Bounded in total and
// per climber and frame, since a climber has hundreds of nodes per frame.
#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/pace/tower_mode.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace nx::pace {

namespace {

struct TraceRecord {
    uint64_t frame_counter;
    uint64_t word;
    uint64_t actor, model, parent, node;
    uint64_t kind_variant;
    float current[16];
    float output[16];
};
static_assert(sizeof(TraceRecord) == kTowerTraceRecordSize);
static_assert(offsetof(TraceRecord, current) == 56);
static_assert(offsetof(TraceRecord, output) == 120);

constexpr uint32_t kPerActorAndFrame = 4;
constexpr uint64_t kFlushEvery = 256;

// Callers hold the tower-mode lock.
struct TraceFile {
    bool opened = false;
    std::FILE* file = nullptr;
    uint64_t written = 0;
    uint64_t counted_frame[2] = {0, 0};
    uint64_t counted_actor[2] = {0, 0};
    uint32_t count[2] = {0, 0};
};

TraceFile& trace_file() {
    static TraceFile* const t = new TraceFile;
    return *t;
}

// Room for one more record of this actor in this frame; two climbers at most,
// so two counters do.
bool take_actor_slot(TraceFile& t, uint64_t actor, uint64_t frame) {
    int free_slot = -1;
    for (int i = 0; i < 2; ++i) {
        if (t.counted_actor[i] == actor) {
            if (t.counted_frame[i] != frame) {
                t.counted_frame[i] = frame;
                t.count[i] = 0;
            }
            if (t.count[i] >= kPerActorAndFrame) return false;
            ++t.count[i];
            return true;
        }
        if (free_slot < 0 && (t.counted_actor[i] == 0 || t.counted_frame[i] != frame))
            free_slot = i;
    }
    if (free_slot < 0) free_slot = 0;
    t.counted_actor[free_slot] = actor;
    t.counted_frame[free_slot] = frame;
    t.count[free_slot] = 1;
    return true;
}

} // namespace

void trace_zikkar_node(uint64_t frame_counter, PacingWord word, const TowerSnapshot& slot,
                       uint64_t node, const float current[16], const float output[16]) {
    TraceFile& t = trace_file();
    if (!t.opened) {
        t.opened = true;
        // switch VORELIN_TRACE_ZIKKAR_NODES [off]: a file path: the tower mode writes
        // 184-byte records of the climbers' smoothed nodes there (at most 100,000).
        const auto path = env::value("VORELIN_TRACE_ZIKKAR_NODES");
        if (path && !path->empty()) t.file = nx::os::open_file_utf8(*path, "wb");
    }
    if (!t.file || t.written >= kTowerTraceRecordLimit) return;
    if (!take_actor_slot(t, slot.actor, frame_counter)) return;
    TraceRecord r{};
    r.frame_counter = frame_counter;
    r.word = word;
    r.actor = slot.actor;
    r.model = slot.model;
    r.parent = slot.parent;
    r.node = node;
    r.kind_variant = (uint64_t(uint32_t(slot.kind[0])) << 32) | uint32_t(slot.kind[1]);
    std::memcpy(r.current, current, sizeof r.current);
    std::memcpy(r.output, output, sizeof r.output);
    // Write errors are the trace's own loss; the smoothing goes on.
    (void)std::fwrite(&r, sizeof r, 1, t.file);
    if (++t.written % kFlushEvery == 0) std::fflush(t.file);
    // Nothing more is written this run: hand the file over whole.
    if (t.written == kTowerTraceRecordLimit) {
        std::fclose(t.file);
        t.file = nullptr;
    }
}

} // namespace nx::pace
