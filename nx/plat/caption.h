// The once-a-second window caption: frame rate, frame cap and the game's
// progress read from guest memory by fault-tolerant probes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace nx::plat {

// How the probes read guest memory: never by plain dereference, since guest
// threads move and free what the probes follow.
class GuestReader {
public:
    // Copies `size` bytes at `address`; false when they cannot be read.
    virtual bool read(uint64_t address, void* out, size_t size) = 0;

protected:
    ~GuestReader() = default;
};

// ReadProcessMemory on this process.
GuestReader& process_reader();

// One probe's reads: pointer reads are recorded so the probe can check at its
// end that none of them changed under it; any failed read spoils the probe.
class ProbeReader {
public:
    static constexpr int kMaxRecorded = 24;

    explicit ProbeReader(GuestReader& reader) : reader_(reader) {}
    uint64_t read64(uint64_t address); // recorded; 0 on failure
    uint32_t read32(uint64_t address); // not recorded; 0 on failure
    // Every recorded address still holds its value, and nothing failed.
    bool recheck();
    bool ok() const { return ok_; }

private:
    bool read_raw(uint64_t address, void* out, size_t size);

    GuestReader& reader_;
    uint64_t addresses_[kMaxRecorded]{};
    uint64_t values_[kMaxRecorded]{};
    int recorded_ = 0;
    bool ok_ = true;
};

bool valid_guest_pointer(uint64_t value);
bool valid_code_address(uint64_t value);

// "Stage 3 / Floor 7", "Brindlemoor - Day 4", "Landing"... or empty unless
// exactly one probe matched.
std::string progress_text(GuestReader& reader);

// "Vorelin Solvane  -  <progress>  -  60.0 FPS  -  Cap 60", at most 255
// characters. progress may be empty; cap 0 is "Unlimited".
std::wstring caption_text(const std::string& progress, double fps, int32_t cap);

// Where the caption's probes read; null restores the process reader.
void set_caption_reader_for_testing(GuestReader* reader);

// One timer tick: the caption, or empty when the clock has not moved since
// the previous tick (the first tick only starts the count).
std::wstring caption_tick();

} // namespace nx::plat
