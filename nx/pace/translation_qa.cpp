/*
 * Gates and writes the smoothing's diagnostics. Both outputs, the CSV rows and the counter line,
 * first pass through the armed check, which looks for the marker file at a limited rate and
 * latches once it is found. The CSV is opened by the first row that gets through, so a run without
 * the marker creates no file. The arming state is atomic, but the row count and file handle are
 * plain members, so calls that write rows must not overlap.
 */
#include "nx/pace/translation_qa.h"

#include "nx/core/console.h"
#include "nx/core/os.h"
#include "nx/pace/actor_smoother.h"

#include <windows.h>

namespace nx::pace {

namespace {

uint64_t tick_count_ms() {
    return GetTickCount64();
}

constexpr char kHeader[] = "sequence,event,clock,lifetime,actor,model,parent,slot,"
                           "table_entry_value,destination,position_x,position_y,position_z,"
                           "delta_x,delta_y,delta_z,flags\n";
// The terminating null is left out of the count, as fputs does not write it.
static_assert(sizeof kHeader - 1 == 147);

using ull = unsigned long long;

} // namespace

// Only the name pointers are copied, so the strings must outlive the capture.
QaCapture::QaCapture(bool enabled, QaNames names)
    : enabled_(enabled), names_(names), clock_(&tick_count_ms), stream_(stderr) {}

QaCapture::~QaCapture() {
    if (file_) std::fclose(file_);
}

std::string QaCapture::path(const char* name) const {
    return folder_.empty() ? std::string(name) : folder_ + "\\" + name;
}

// The next check time starts at 0, so the first call looks at once. After a look at 1000 ms, calls
// up to 1249 ms answer false without touching the disk, and the one at 1250 looks again.
bool QaCapture::armed() {
    if (!enabled_) return false;
    if (armed_.load(std::memory_order_acquire)) return true;
    const uint64_t now = clock_();
    if (now < next_check_.load(std::memory_order_relaxed)) return false;
    next_check_.store(now + kMarkerPollMs, std::memory_order_relaxed);
    const DWORD attributes = GetFileAttributesA(path(names_.marker).c_str());
    // A directory bearing the marker's name does not arm the capture.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        armed_.store(1, std::memory_order_release);
    return armed_.load(std::memory_order_acquire) != 0;
}

void QaCapture::row(const char* event, PacingWord clock, const ActorSnapshot& s, uint64_t lifetime,
                    uint32_t slot, uint64_t table_entry, uint64_t destination,
                    const float position[3], const float delta[3], uint64_t flags) {
    if (!armed() || rows_ >= kMaxRows) return;
    if (!open_attempted_) {
        // Set before the open, so that a failure is not retried on every later row.
        open_attempted_ = true;
        file_ = os::open_file_utf8(path(names_.csv), "wb");
        if (file_) std::fputs(kHeader, file_);
    }
    if (!file_) return;
    // Counted before printing, so the sequence column starts at 1.
    ++rows_;
    // Nine significant digits are enough to read a float back exactly.
    std::fprintf(
        file_, "%llu,%s,%llu,%llu,%llu,%llu,%llu,%u,%llu,%llu,%.9g,%.9g,%.9g,%.9g,%.9g,%.9g,%llu\n",
        static_cast<ull>(rows_), event, static_cast<ull>(clock), static_cast<ull>(lifetime),
        static_cast<ull>(s.actor), static_cast<ull>(s.model), static_cast<ull>(s.parent), slot,
        static_cast<ull>(table_entry), static_cast<ull>(destination),
        static_cast<double>(position[0]), static_cast<double>(position[1]),
        static_cast<double>(position[2]), static_cast<double>(delta[0]),
        static_cast<double>(delta[1]), static_cast<double>(delta[2]), static_cast<ull>(flags));
    // Flushed per row, so that rows already written survive a crash of the process.
    std::fflush(file_);
}

void QaCapture::print_counters(const ActorCounters& c) {
    const uint64_t steps = c.palette + c.rigid + c.recorded;
    // Steps 1, 4096 and 8192 pass, 4097 does not. The armed check comes last, so other steps never
    // poll for the marker.
    if (steps == 0 || (steps != 1 && steps % 4096 != 0) || !armed()) return;
    nx::print(stream_,
              "%s published=%llu coalesced=%llu resets=%llu owner_reject=%llu "
              "represented_reject=%llu suppressed=%llu palette=%llu palette_owned=%llu "
              "rigid=%llu rigid_owned=%llu basis_unchanged=%llu cache_hit=%llu "
              "cache_miss=%llu delta_mismatch=%llu loaded=%llu loaded_owned=%llu "
              "uploaded=%llu uploaded_owned=%llu resolved=%llu recorded=%llu "
              "recorded_owned=%llu overlap_erased=%llu\n",
              names_.prefix, static_cast<ull>(c.published), static_cast<ull>(c.coalesced),
              static_cast<ull>(c.resets), static_cast<ull>(c.owner_reject),
              static_cast<ull>(c.represented_reject), static_cast<ull>(c.suppressed),
              static_cast<ull>(c.palette), static_cast<ull>(c.palette_owned),
              static_cast<ull>(c.rigid), static_cast<ull>(c.rigid_owned),
              static_cast<ull>(c.basis_unchanged), static_cast<ull>(c.cache_hit),
              static_cast<ull>(c.cache_miss), static_cast<ull>(c.delta_mismatch),
              static_cast<ull>(c.loaded), static_cast<ull>(c.loaded_owned),
              static_cast<ull>(c.uploaded), static_cast<ull>(c.uploaded_owned),
              static_cast<ull>(c.resolved), static_cast<ull>(c.recorded),
              static_cast<ull>(c.recorded_owned), static_cast<ull>(c.overlap_erased));
    std::fflush(stream_);
}

} // namespace nx::pace
