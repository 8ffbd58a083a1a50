// The capture a tester turns on to see what translation smoothing decides:
// enabled for the run by a switch, started by a marker file appearing in the
// working folder, it appends one CSV row per decision and prints the
// counters now and then. It never changes what the smoothing does.
#pragma once

#include "nx/core/pacing_word.h"
#include "nx/pace/actor_snapshot.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace nx::pace {

struct ActorCounters;

struct QaNames {
    const char* marker;
    const char* csv;
    const char* prefix; // of the counter line
};

class QaCapture {
public:
    static constexpr uint64_t kMaxRows = 100000;
    static constexpr uint64_t kMarkerPollMs = 250;
    static constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

    QaCapture(bool enabled, QaNames names);
    ~QaCapture();
    QaCapture(const QaCapture&) = delete;
    QaCapture& operator=(const QaCapture&) = delete;

    // Polls the marker when due; once armed, armed for the rest of the run.
    bool armed();
    void row(const char* event, PacingWord clock, const ActorSnapshot& snapshot, uint64_t lifetime,
             uint32_t slot, uint64_t table_entry, uint64_t destination, const float position[3],
             const float delta[3], uint64_t flags);
    // At the first palette, rigid or query step and every 4,096th.
    void print_counters(const ActorCounters& counters);

    uint64_t rows() const { return rows_; }
    // Where the marker and the file are looked for (the working folder when
    // empty), the millisecond clock and the counter line's stream.
    void set_folder_for_testing(std::string folder) { folder_ = std::move(folder); }
    void set_clock_for_testing(uint64_t (*clock)()) { clock_ = clock; }
    void set_stream_for_testing(std::FILE* stream) { stream_ = stream; }

private:
    std::string path(const char* name) const;

    const bool enabled_;
    const QaNames names_;
    std::string folder_;
    uint64_t (*clock_)();
    std::FILE* stream_;
    std::atomic<uint8_t> armed_{0};
    std::atomic<uint64_t> next_check_{0};
    bool open_attempted_ = false;
    std::FILE* file_ = nullptr;
    uint64_t rows_ = 0;
};

} // namespace nx::pace
