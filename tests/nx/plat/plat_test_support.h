#pragma once
// What the platform tests share: a test device source in the seam, a steered
// clock and foreground answer, and settings applied without touching the
// file beside the test executable.

#include "nx/plat/device_source.h"
#include "nx/plat/pad.h"
#include "nx/settings/settings_record.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace nx::plat::testing {

// A controller family whose devices the test sets.
class TestSource final : public DeviceSource {
public:
    void set(std::vector<DeviceEntry> devices) {
        std::lock_guard lock(mutex_);
        devices_ = std::move(devices);
    }
    bool collect(std::vector<DeviceEntry>& out, const DeviceCollectContext& context) override {
        std::lock_guard lock(mutex_);
        last_context = context;
        ++calls;
        out.insert(out.end(), devices_.begin(), devices_.end());
        return started;
    }

    bool started = true;
    int calls = 0;
    DeviceCollectContext last_context;

private:
    std::mutex mutex_;
    std::vector<DeviceEntry> devices_;
};

DeviceEntry device(const char* id, const char* name, uint64_t buttons = 0,
                   int32_t layout = kLayoutXbox);

// The clock the platform code reads, in ns; starts at one second.
void use_test_clock();
void set_now_ns(uint64_t ns);
void advance_ms(uint64_t ms);
uint64_t now_ns();

// The foreground answer the platform code gets.
void use_test_foreground(bool in_foreground);

// Holds a snapshot first, so the store commits without writing its file.
void apply_in_memory(const nx::settings::Settings& settings);

// Clears the bench pad's input part, so the poll reads the sources.
void clear_bench_pad();

} // namespace nx::plat::testing
