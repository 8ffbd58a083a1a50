/*
 * Keeps a single process-wide record of one pending puzzle start, guarded by a mutex, with an
 * atomic word that lets callers test for it without locking. Arming fills the record from the
 * currently reported destination and sets a deadline; a claim, a timeout or an explicit clear
 * empties it again. A claim or timeout decides its outcome under the mutex and reports to the
 * start request only after releasing it.
 */
#include "nx/dev/puzzle_entry.h"

#include "nx/dev/dev_clock.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/puzzle_profiles.h"

#include <atomic>
#include <mutex>

namespace nx::dev {
namespace {

constexpr char kTimedOutText[] =
    "Puzzle entry timed out before the expected native story task appeared.";
constexpr char kExpiredText[] = "Puzzle entry expired.";
constexpr char kIdentityText[] = "Puzzle request identity changed before native entry.";

struct PuzzleEntry {
    std::mutex lock;
    // Stored under the mutex; also read without it as the quick test.
    std::atomic<uint32_t> armed{0};
    uint32_t serial = 0;
    uint32_t destination = 0;
    uint64_t record = 0;
    uint64_t deadline = 0;
};

PuzzleEntry& entry() {
    static PuzzleEntry e;
    return e;
}

// The caller must hold the mutex. Harmless on an entry that is already disarmed.
void disarm_locked(PuzzleEntry& e) {
    e.armed.store(0, std::memory_order_release);
    e.serial = e.destination = 0;
    e.record = e.deadline = 0;
}

} // namespace

int arm_puzzle_entry(uint32_t serial, uint64_t record) {
    if (serial == 0 || record == 0) return 0;
    uint32_t reported_serial = 0, id = 0;
    if (!active_destination_id(&reported_serial, &id) || reported_serial != serial) return 0;
    if (!first_puzzle_profile(id)) return 0;
    PuzzleEntry& e = entry();
    std::lock_guard hold(e.lock);
    if (e.armed.load(std::memory_order_relaxed) != 0) return 0;
    e.serial = serial;
    // The id is kept as reported, not translated, so a start reported as 5000 is armed and later
    // compared as 5000, although its profile row is 10501.
    e.destination = id;
    e.record = record;
    e.deadline = dev_now_ms() + kPuzzleEntryMs;
    e.armed.store(id, std::memory_order_release);
    return 1;
}

int puzzle_entry_armed() {
    return entry().armed.load(std::memory_order_acquire) != 0 ? 1 : 0;
}

uint32_t puzzle_entry_value() {
    return entry().armed.load(std::memory_order_acquire);
}

void clear_puzzle_entry() {
    PuzzleEntry& e = entry();
    std::lock_guard hold(e.lock);
    disarm_locked(e);
}

void abort_puzzle_entry(int32_t result, const char* text) {
    clear_puzzle_entry();
    fail_start_request(result, text);
}

void check_puzzle_entry_timeout() {
    PuzzleEntry& e = entry();
    if (e.armed.load(std::memory_order_acquire) == 0) return; // the common case
    uint32_t serial = 0;
    {
        std::lock_guard hold(e.lock);
        // Tested again under the mutex, since a claim or clear may have disarmed the entry after
        // the quick test. The deadline millisecond itself still counts as in time: armed at 1000,
        // the entry expires from 13001 on, in agreement with the claim.
        if (e.armed.load(std::memory_order_relaxed) == 0 || e.deadline >= dev_now_ms()) return;
        // Copied out first, because disarming zeroes it.
        serial = e.serial;
        disarm_locked(e);
    }
    if (serial != 0) finish_start_request(serial, kPuzzleEntryExpired, kTimedOutText);
}

int accept_puzzle_entry(uint64_t record) {
    uint32_t serial = 0, id = 0;
    if (!active_destination_id(&serial, &id) || !first_puzzle_profile(id)) {
        clear_puzzle_entry();
        return 0;
    }
    PuzzleEntry& e = entry();
    int32_t outcome = 0;
    {
        std::lock_guard hold(e.lock);
        // With nothing armed, the claim is refused without failing the request.
        if (e.armed.load(std::memory_order_relaxed) == 0) return 0;
        if (e.deadline < dev_now_ms())
            outcome = kPuzzleEntryExpired;
        else if (serial == e.serial && id == e.destination && record == e.record)
            outcome = 1;
        else
            outcome = kPuzzleIdentityChanged;
        // Every outcome uses up the entry, so a second claim finds nothing armed.
        disarm_locked(e);
    }
    if (outcome == kPuzzleEntryExpired) fail_start_request(outcome, kExpiredText);
    if (outcome == kPuzzleIdentityChanged) fail_start_request(outcome, kIdentityText);
    // The negative codes go to the request only; the caller just sees 0.
    return outcome == 1 ? 1 : 0;
}

} // namespace nx::dev
