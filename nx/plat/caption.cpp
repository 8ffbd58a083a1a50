/*
 * Builds the window title on each tick: three probes chase pointers through this process's memory
 * to find out which scene the game is in, and the result is joined to the measured frame rate and
 * the cap. update_caption asks caption_tick for the text; caption_tick works out the rate and
 * calls progress_text, which runs the probes. A probe checks each pointer before following it and
 * rereads its recorded values before it reports a match. The rate's baseline sits in an unlocked
 * static, so ticks must come from one thread.
 */
#include "nx/plat/caption.h"

#include "nx/core/os.h"
#include "nx/plat/platform_seams.h"
#include "nx/plat/window_internal.h"
#include "nx/settings/settings.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cwchar>

namespace nx::plat {

namespace {

// Windows keeps the first 64 KB of a process unmapped, and 2^47 is where user-mode addresses end
// on x64; nothing outside this half-open range is read.
constexpr uint64_t kLowestAddress = 0x10000;
constexpr uint64_t kAddressLimit = 0x800000000000;

class Win32ProcessReader final : public GuestReader {
public:
    bool read(uint64_t address, void* out, size_t size) override {
        SIZE_T done = 0;
        // An unmapped page makes the call fail instead of faulting this thread, and a copy that
        // stops short counts as a failure too.
        return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out,
                                 size, &done) &&
               done == size;
    }
};

std::atomic<GuestReader*> g_caption_reader{nullptr};

// What one probe found: stage and floor from stage_probe, or the day in `first` from the other
// two, where 0 means the day is unknown.
struct Progress {
    bool matched = false;
    uint32_t first = 0;
    uint32_t second = 0;
};

bool stage_probe(GuestReader& reader, Progress& out) {
    ProbeReader r(reader);
    const uint64_t p = r.read64(0x7000CCADF0);
    // A failed read yields 0, which this range test rejects, so the chain needs no ok() check
    // after each step.
    if (!valid_guest_pointer(p)) return false;
    const uint64_t o = r.read64(p);
    if (!valid_guest_pointer(o)) return false;
    const uint64_t v = r.read64(o);
    if (!valid_code_address(v)) return false;
    // The first chain only identifies the scene, by two entries that must hold these exact values;
    // the numbers to show come from the second chain below.
    if (r.read64(v + 0x60) != 0x70001BF390 || r.read64(v + 0x140) != 0x7000151FB0) return false;
    const uint64_t q0 = r.read64(0x7000CCA5D8);
    if (!valid_guest_pointer(q0)) return false;
    const uint64_t q1 = r.read64(q0);
    if (!valid_guest_pointer(q1)) return false;
    const uint64_t q2 = r.read64(q1 + 0x668);
    if (!valid_guest_pointer(q2)) return false;
    if (!valid_code_address(r.read64(q2))) return false;
    const uint32_t stage = r.read32(q2 + 0x18);
    const uint32_t floor = r.read32(q2 + 0x1C);
    if (stage < 1 || stage > 10 || floor < 1 || floor > 16) return false;
    if (!r.recheck()) return false;
    // read32 is not recorded, so recheck() does not cover these two values; they are read again
    // here to catch a change.
    if (r.read32(q2 + 0x18) != stage || r.read32(q2 + 0x1C) != floor || !r.ok()) return false;
    out = Progress{true, stage, floor};
    return true;
}

// The day shared by the hub and landing scenes; 0 when missing, out of range
// or moved. It has a reader of its own: a day that cannot be read must leave
// the scene's match standing.
uint32_t read_day(GuestReader& reader) {
    ProbeReader r(reader);
    const uint64_t d0 = r.read64(0x7000CC9F60);
    if (!r.ok() || !valid_guest_pointer(d0)) return 0;
    const uint64_t d1 = r.read64(d0);
    if (!r.ok() || !valid_guest_pointer(d1)) return 0;
    const uint32_t day = r.read32(d1 + 0x9B60);
    return day >= 1 && day <= 14 && r.recheck() ? day : 0;
}

bool hub_probe(GuestReader& reader, Progress& out) {
    ProbeReader r(reader);
    const uint64_t s = r.read64(0x7000CCA2C8);
    if (!valid_guest_pointer(s)) return false;
    const uint64_t o = r.read64(s);
    if (!valid_guest_pointer(o)) return false;
    if (r.read64(o + 0x80) != 0x70009F74B0 || r.read64(o + 0x270) != 0x70009F7090 ||
        r.read64(o + 0x290) != 0x70009F70D8)
        return false;
    if (!r.recheck()) return false;
    out = Progress{true, read_day(reader), 0};
    return true;
}

bool landing_probe(GuestReader& reader, Progress& out) {
    ProbeReader r(reader);
    const uint64_t s = r.read64(0x7000CCA408);
    if (!valid_guest_pointer(s)) return false;
    const uint64_t o = r.read64(s);
    if (!valid_guest_pointer(o)) return false;
    const uint64_t c = r.read64(0x7000CCA310);
    if (!valid_code_address(c)) return false;
    // The scene is recognised by a relation, not a constant: with c at 0x7000100000 the field must
    // hold 0x7000100010.
    if (r.read64(o + 0x30) != c + 0x10) return false;
    if (!r.recheck()) return false;
    out = Progress{true, read_day(reader), 0};
    return true;
}

std::string with_day(const char* scene, uint32_t day) {
    char text[64];
    if (day == 0) return scene;
    std::snprintf(text, sizeof text, "%s - Day %u", scene, day);
    return text;
}

struct CaptionClock {
    bool started = false;
    uint64_t previous_ns = 0;
    uint64_t previous_frames = 0;
};

} // namespace

GuestReader& process_reader() {
    static Win32ProcessReader reader;
    return reader;
}

// Eight-byte aligned and in range: 0x10008 passes, while 0x10004 and null do not.
bool valid_guest_pointer(uint64_t value) {
    return (value & 7) == 0 && value >= kLowestAddress && value < kAddressLimit;
}

// One mask tests two things: the value lies in the 16 MB from 0x7000000000 and is a multiple of 4.
bool valid_code_address(uint64_t value) {
    return (value & 0xFFFFFFFFFF000003ull) == 0x7000000000ull;
}

bool ProbeReader::read_raw(uint64_t address, void* out, size_t size) {
    // The size test subtracts so that address + size cannot wrap, and runs after the range tests
    // so the subtraction cannot either. Eight bytes at 0x7FFFFFFFFFF8 are refused, because the
    // block must end short of the limit.
    if (address < kLowestAddress || address >= kAddressLimit || kAddressLimit - address <= size ||
        !reader_.read(address, out, size)) {
        ok_ = false;
        return false;
    }
    return true;
}

uint64_t ProbeReader::read64(uint64_t address) {
    // A read that could not be recorded could not be rechecked, so a full table spoils the probe.
    // stage_probe, the longest, records nine.
    if (recorded_ == kMaxRecorded) {
        ok_ = false;
        return 0;
    }
    uint64_t value = 0;
    if (!read_raw(address, &value, sizeof value)) return 0;
    addresses_[recorded_] = address;
    values_[recorded_] = value;
    ++recorded_;
    return value;
}

uint32_t ProbeReader::read32(uint64_t address) {
    uint32_t value = 0;
    return read_raw(address, &value, sizeof value) ? value : 0;
}

bool ProbeReader::recheck() {
    for (int i = 0; ok_ && i < recorded_; ++i) {
        uint64_t value = 0;
        // Goes through read_raw so that the rereads are not recorded in turn.
        if (!read_raw(addresses_[i], &value, sizeof value) || value != values_[i]) ok_ = false;
    }
    return ok_;
}

std::string progress_text(GuestReader& reader) {
    Progress stage, hub, landing;
    // Adding the results makes all three probes run, so two matches give 2 and an empty text, not
    // the first scene found.
    const int matched = int(stage_probe(reader, stage)) + int(hub_probe(reader, hub)) +
                        int(landing_probe(reader, landing));
    if (matched != 1) return {};
    if (stage.matched) {
        char text[64];
        std::snprintf(text, sizeof text, "Stage %u / Floor %u", stage.first, stage.second);
        return text;
    }
    if (hub.matched) return with_day("Brindlemoor", hub.first);
    return with_day("Landing", landing.first);
}

std::wstring caption_text(const std::string& progress, double fps, int32_t cap) {
    std::wstring progress_part;
    if (!progress.empty())
        progress_part = L"  -  " + std::wstring(progress.begin(), progress.end());
    wchar_t cap_text[16];
    if (cap == 0)
        std::swprintf(cap_text, 16, L"Unlimited");
    else
        std::swprintf(cap_text, 16, L"%d", cap);
    wchar_t caption[256];
    std::swprintf(caption, 256, L"%ls%ls  -  %.1f FPS  -  Cap %ls", L"Vorelin Solvane",
                  progress_part.c_str(), fps, cap_text);
    return caption;
}

void set_caption_reader_for_testing(GuestReader* reader) {
    g_caption_reader.store(reader);
}

std::wstring caption_tick() {
    static CaptionClock clock; // the window thread's alone
    const uint64_t now = plat_now_ns();
    const uint64_t frames = nx::os::present_count();
    if (!clock.started) {
        clock = CaptionClock{true, now, frames};
    }
    // True on the first tick, whose baseline was set just above, and whenever the clock stood
    // still; it also keeps the division below from dividing by zero.
    if (now == clock.previous_ns) return {};
    const double fps = static_cast<double>(frames - clock.previous_frames) * 1e9 /
                       static_cast<double>(now - clock.previous_ns);
    clock.previous_ns = now;
    clock.previous_frames = frames;
    GuestReader* reader = g_caption_reader.load();
    return caption_text(progress_text(reader ? *reader : process_reader()), fps,
                        nx::settings::target_frame_rate());
}

void update_caption() {
    const std::wstring caption = caption_tick();
    const HWND window = window_state().window.load();
    // An empty caption leaves the previous title in place.
    if (!caption.empty() && window) SetWindowTextW(window, caption.c_str());
}

} // namespace nx::plat
