/*
 * Holds one active start request and at most one deferred request, and moves the active one
 * through its states under a single mutex. submit_start_request checks a request against the
 * catalogue and activates it as Queued or parks it. A begin operation then takes it to Starting,
 * or prepare_queued_checkpoint takes it to Loading; set_start_status reports the later steps and
 * finish_start_request closes it. Ending a request does not start the parked one: that waits for
 * activate_queued_request. Helpers ending in _locked expect the caller to hold the mutex, which is
 * not recursive.
 */
#include "nx/dev/direct_start.h"

#include "nx/dev/catalogue.h"
#include "nx/dev/checkpoint_package.h"
#include "nx/dev/dev_save.h"
#include "nx/dev/puzzle_entry.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace nx::dev {
namespace {

constexpr uint32_t kFirstNightStage = 40001;
constexpr uint32_t kFirstNightFloor = 10101; // what the first night stage reports itself as
constexpr size_t kCheckpointPathCapacity = 1024;

constexpr char kIdleText[] = "Choose a destination.";
constexpr char kQueuedText[] = "Queued for the scene manager.";
constexpr char kWaitingText[] = "Waiting for an active save operation to finish.";
constexpr char kLoadingText[] = "Loading the selected save.";
constexpr char kMovieText[] = "Starting the selected movie.";
constexpr char kCheckpointText[] = "Applying the selected checkpoint.";
constexpr char kNoMovieSaveText[] = "Cannot isolate the current save for movie playback.";
constexpr char kStandaloneMovieText[] = "Standalone movie has no checkpoint record.";
constexpr char kTooSmallText[] = "Checkpoint destination is too small.";
constexpr char kCutsceneDoneText[] = "Cutscene finished. Returning to the main menu.";

struct RequestState {
    std::mutex lock; // the request mutex
    DirectStartStatus status{};
    // Goes up and down together with status.active. The record is wiped when a request ends, while
    // status keeps the serial, destination id and result so that the outcome can still be read.
    bool has_record = false;
    CatalogueRow record{}; // of the active request
    int32_t difficulty = -1;
    uint32_t standing_flag = 0;
    uint32_t standing = 0;
    char checkpoint_path[kCheckpointPathCapacity] = {};
    // These fields and the deferred flag below change together under the mutex; a request without
    // its catalogue row could not be activated later.
    DirectStartRequest deferred_request{};
    bool deferred_has_record = false;
    CatalogueRow deferred_record{};
    // Read without the mutex by the quick queries. Pending and deferred are
    // written under it; the menu and armed flags have no lock at all.
    std::atomic<uint8_t> pending{0};
    std::atomic<uint8_t> deferred{0};
    std::atomic<uint8_t> dev_menu{0};
    std::atomic<uint8_t> armed{0};
};

void set_text(DirectStartStatus& status, const char* text) {
    // Zero to the end, so that a copy never carries an earlier text's tail.
    std::memset(status.text, 0, sizeof status.text);
    // At most 255 bytes are copied, so the last byte stays zero and ends a text that was cut. The
    // source must not lie inside status.text, which has just been cleared. Null leaves an empty
    // text.
    if (text) std::strncpy(status.text, text, sizeof status.text - 1);
}

// Takes no lock itself: state() runs it once before handing the object out, and the test reset
// calls it with the mutex held. It leaves the menu and armed flags alone, so the test reset clears
// those separately.
void reset(RequestState& s) {
    s.status = DirectStartStatus{};
    s.status.version = 1;
    set_text(s.status, kIdleText);
    s.has_record = false;
    s.record = {};
    s.difficulty = -1;
    s.standing_flag = s.standing = 0;
    s.checkpoint_path[0] = 0;
    s.deferred_request = {};
    s.deferred_has_record = false;
    s.deferred_record = {};
    s.pending.store(0, std::memory_order_release);
    s.deferred.store(0, std::memory_order_release);
}

RequestState& state() {
    static RequestState s;
    // A function-local static is initialised once while other threads wait, so no caller can see
    // the status before its version and idle text are in place. It must stay after s, which it
    // fills in.
    static const bool initialised = (reset(s), true);
    (void)initialised;
    return s;
}

// Checks the request on its own, before the catalogue is consulted. The standing is looked at only
// with the override at 1: override 0 with standing 999 passes, override 1 with 256 does not.
bool well_formed(const DirectStartRequest& r) {
    if (r.version != 1) return false;
    for (uint32_t word : r.reserved)
        if (word != 0) return false;
    if (r.standing_override > 1) return false;
    if (r.standing_override == 1 && r.standing > 255) return false;
    if (r.difficulty < -1 || r.difficulty > 3) return false;
    return r.reserved_minus_one == -1;
}

bool in_state(const RequestState& s, DirectStartState wanted) {
    return s.status.state == static_cast<int32_t>(wanted);
}

// The temporary checkpoint file goes whenever the request moves on.
void forget_checkpoint_locked(RequestState& s) {
    // Runs even when checkpoint_path is empty, because prepare_queued_checkpoint hands its path to
    // the caller and does not record it here. Clearing the path makes the next
    // begin_checkpoint_destination prepare a new file instead of opening the deleted one.
    delete_isolated_checkpoint();
    s.checkpoint_path[0] = 0;
}

void activate_locked(RequestState& s, const DirectStartRequest& request,
                     const CatalogueRow& record) {
    // Takes the puzzle entry's mutex inside the request mutex, the permitted order. What an
    // earlier destination had armed must not act on the new request.
    clear_puzzle_entry();
    forget_checkpoint_locked(s);
    s.has_record = true;
    s.record = record;
    s.difficulty = request.difficulty;
    s.standing_flag = request.standing_override;
    s.standing = request.standing;
    s.status.destination_id = request.destination_id;
    // Serial 0 means "whatever is active" to the finishers, so no request gets it.
    s.status.serial = s.status.serial == UINT32_MAX ? 1 : s.status.serial + 1;
    s.status.result = 0;
    s.status.state = static_cast<int32_t>(DirectStartState::Queued);
    s.status.active = 1;
    set_text(s.status, kQueuedText);
    // Raised while the mutex is still held, so a reader that sees the flag and then asks for the
    // status waits until the queued request is complete.
    s.pending.store(1, std::memory_order_release);
}

// Closes the request from whatever state it is in. Result 0 gives Finished and any other value
// Failed. The serial stays in the status, which lets note_cutscene_finished recognise the request
// afterwards; a deferred request is left waiting.
void end_locked(RequestState& s, int32_t result, const char* text) {
    clear_puzzle_entry();
    forget_checkpoint_locked(s);
    s.pending.store(0, std::memory_order_release);
    s.status.result = result;
    s.status.state =
        static_cast<int32_t>(result != 0 ? DirectStartState::Failed : DirectStartState::Finished);
    s.status.active = 0;
    s.has_record = false;
    s.record = {};
    set_text(s.status, text);
}

// A failure of a begin operation; the request is over.
void fail_locked(RequestState& s, int32_t result, const char* text) {
    set_text(s.status, text); // first: the text may be the package reader's own
    // The puzzle entry is not cleared here as it is in end_locked; activate_locked already did so
    // when the request was queued.
    forget_checkpoint_locked(s);
    s.status.result = result;
    s.status.state = static_cast<int32_t>(DirectStartState::Failed);
    s.status.active = 0;
    s.has_record = false;
    s.record = {};
    s.pending.store(0, std::memory_order_release);
}

bool active_with_record(const RequestState& s) {
    return s.status.active != 0 && s.has_record;
}

DestinationKind kind_of(const CatalogueRow& record) {
    return static_cast<DestinationKind>(record.kind);
}

// True only once the request is Running, so a queued or starting puzzle does not count yet.
bool story_kind_locked(const RequestState& s) {
    if (!active_with_record(s) || !in_state(s, DirectStartState::Running)) return false;
    switch (kind_of(s.record)) {
    case DestinationKind::DirectPuzzle:
    case DestinationKind::ZikkarStage:
    case DestinationKind::VasternumStage:
    case DestinationKind::KelderixFloor:
        return true;
    default:
        return false;
    }
}

} // namespace

// The checks all come before the mutex, so a rejected request neither waits nor changes anything.
// An override is refused when the catalogue row does not permit it; difficulty -1 asks for none
// and needs no permission.
int submit_start_request(const DirectStartRequest* request) {
    if (!request || !well_formed(*request)) return 0;
    CatalogueRow record;
    if (!find_destination(request->destination_id, &record)) return 0;
    if (!(record.flags & kStartable)) return 0;
    if (request->standing_override == 1 && !(record.flags & kStandingOverride)) return 0;
    if (request->difficulty >= 0 && !(record.flags & kDifficultyOverride)) return 0;
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    // The deferred flag counts even when nothing is active. Otherwise a new request could start
    // ahead of a parked one, and the older one would replace it later. A relaxed read is enough
    // because the flag is written under this mutex.
    if (s.status.active != 0 || s.deferred.load(std::memory_order_relaxed)) {
        // One request waits at most: a later one replaces it.
        s.deferred_request = *request;
        s.deferred_record = record;
        s.deferred_has_record = true;
        s.deferred.store(1, std::memory_order_release);
    } else {
        activate_locked(s, *request, record);
    }
    return 1;
}

void copy_start_status(DirectStartStatus* out) {
    if (!out) return;
    // Before the request mutex: the deadline check may end the request itself.
    check_puzzle_entry_timeout();
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    *out = s.status;
}

// The answer may be out of date by the time the caller uses it; the begin operations therefore
// test the state again under the mutex.
int start_pending() {
    return state().pending.load(std::memory_order_acquire);
}

void set_dev_menu_mode(bool on) {
    state().dev_menu.store(on ? 1 : 0, std::memory_order_release);
}

int dev_menu_mode() {
    return state().dev_menu.load(std::memory_order_acquire);
}

// Turning the developer menu on later does not disarm it; in this unit only the test reset lowers
// the flag.
int arm_native_start() {
    RequestState& s = state();
    if (s.dev_menu.load(std::memory_order_acquire)) return 0;
    s.armed.store(1, std::memory_order_release);
    return 1;
}

int native_start_armed() {
    return state().armed.load(std::memory_order_acquire);
}

int activate_queued_request() {
    RequestState& s = state();
    // A quick way out without the mutex. deferred_has_record is tested again below, since another
    // caller may have taken the request in between.
    if (!s.deferred.load(std::memory_order_acquire)) return 0;
    std::lock_guard hold(s.lock);
    if (!s.deferred_has_record) return 0;
    // A start that is loading or starting is not interrupted; the deferred request stays parked
    // and a later call can take it up.
    if (in_state(s, DirectStartState::Loading) || in_state(s, DirectStartState::Starting)) return 0;
    // A running or ended request is replaced without an outcome.
    activate_locked(s, s.deferred_request, s.deferred_record);
    // Cleared only now, because activate_locked was reading these same fields through its
    // reference parameters.
    s.deferred_request = {};
    s.deferred_record = {};
    s.deferred_has_record = false;
    s.deferred.store(0, std::memory_order_release);
    return 1;
}

int begin_movie_destination(uint32_t id) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    // These refusals leave the status untouched, while a failed save copy ends the request. Both
    // return 0, so a caller that must tell them apart has to look at the status or at
    // start_pending.
    if (!active_with_record(s) || !in_state(s, DirectStartState::Queued)) return 0;
    if (static_cast<uint32_t>(s.record.destination_id) != id) return 0;
    if (kind_of(s.record) != DestinationKind::MovieOrEvent) return 0;
    const int made = ensure_dev_save_copy(); // takes the save lock inside the request mutex
    if (made == 0) {
        // Only the text changes. The request stays Queued and pending, so the same call can be
        // made again.
        set_text(s.status, kWaitingText);
        return -1;
    }
    if (made == 1) {
        // The request has left the queue; with pending still up, a caller polling start_pending
        // would try to begin it again and be refused by the state test.
        s.pending.store(0, std::memory_order_release);
        s.status.state = static_cast<int32_t>(DirectStartState::Starting);
        set_text(s.status, kMovieText);
        return 1;
    }
    fail_locked(s, made, kNoMovieSaveText);
    return 0;
}

int begin_checkpoint_destination(uint8_t* block, size_t size) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (!active_with_record(s) || !in_state(s, DirectStartState::Queued)) return 0;
    // Of the movie and event rows only the first night stage may go on to a checkpoint. The others
    // end as Failed here instead of staying queued.
    if (kind_of(s.record) == DestinationKind::MovieOrEvent &&
        static_cast<uint32_t>(s.record.destination_id) != kFirstNightStage) {
        fail_locked(s, kNoUsableCheckpoint, kStandaloneMovieText);
        return 0;
    }
    if (!block || size < kCheckpointBlockSize) {
        fail_locked(s, kNoUsableCheckpoint, kTooSmallText);
        return 0;
    }
    // A retry after a save file was open finds the file already prepared.
    if (s.checkpoint_path[0] == 0 &&
        !prepare_isolated_checkpoint(s.record.checkpoint_entry, s.record.checkpoint_digest,
                                     s.record.authoring_source, s.checkpoint_path,
                                     sizeof s.checkpoint_path)) {
        fail_locked(s, kCheckpointNotPrepared, checkpoint_error_text());
        return 0;
    }
    // Returns 1, 0 or a negative code, handled in turn below. The block is checked as part of the
    // import, so on 1 the caller has a valid block and the developer save is active.
    const int imported =
        import_dev_save(s.checkpoint_path, static_cast<uint32_t>(s.record.checkpoint_slot), block);
    if (imported == 0) {
        set_text(s.status, kWaitingText);
        return -1;
    }
    if (imported == 1) {
        // The developer save is a copy in a folder of its own, so the temporary file is no longer
        // needed.
        forget_checkpoint_locked(s);
        s.pending.store(0, std::memory_order_release);
        s.status.state = static_cast<int32_t>(DirectStartState::Starting);
        set_text(s.status, kCheckpointText);
        return 1;
    }
    // Built in a separate buffer because set_text clears status.text before copying. The code is
    // negative at this point and is negated for display: -5 reads as "error 5".
    char text[sizeof s.status.text];
    std::snprintf(text, sizeof text, "Cannot prepare the isolated checkpoint (Windows error %d).",
                  -imported);
    fail_locked(s, imported, text);
    return 0;
}

// The other way out of the queue: the caller gets the path and slot and does the loading itself.
// Bad arguments or a wrong state return 0 with the status untouched; a failed preparation ends the
// request.
int prepare_queued_checkpoint(char* path, size_t size, int32_t* slot) {
    if (!path || !slot || size < kCheckpointPathCapacity) return 0;
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (!active_with_record(s) || !in_state(s, DirectStartState::Queued)) return 0;
    if (!prepare_isolated_checkpoint(s.record.checkpoint_entry, s.record.checkpoint_digest,
                                     s.record.authoring_source, path, size)) {
        fail_locked(s, kCheckpointNotPrepared, checkpoint_error_text());
        return 0;
    }
    *slot = s.record.checkpoint_slot;
    s.pending.store(0, std::memory_order_release);
    s.status.state = static_cast<int32_t>(DirectStartState::Loading);
    set_text(s.status, kLoadingText);
    return 1;
}

void discard_isolated_checkpoint() {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    forget_checkpoint_locked(s);
}

// Reports progress and leaves active, pending and the serial alone, so passing Finished here would
// not end the request; finish_start_request does that. With nothing active the call is ignored,
// which keeps a late report from overwriting an outcome.
void set_start_status(DirectStartState new_state, const char* text) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (s.status.active == 0) return;
    s.status.state = static_cast<int32_t>(new_state);
    set_text(s.status, text);
}

void finish_start_request(uint32_t serial, int32_t result, const char* text) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    // Keeps a late finisher from ending its successor: once request 7 has given way to request 8,
    // finishing 7 does nothing.
    if (serial != 0 && (s.status.active == 0 || s.status.serial != serial)) return;
    end_locked(s, result, text);
}

void fail_start_request(int32_t result, const char* text) {
    finish_start_request(0, result, text);
}

// Replaces only the text, and only while that finished request is still the last one; a newer
// activation has changed both serial and state.
void note_cutscene_finished(uint32_t serial) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (s.status.serial == serial && in_state(s, DirectStartState::Finished))
        set_text(s.status, kCutsceneDoneText);
}

int destination_is_story_kind() {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    return story_kind_locked(s) ? 1 : 0;
}

int destination_needs_story_task() {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (story_kind_locked(s)) return 1;
    // The first night stage needs the task too while Running, whatever kind its row has.
    return active_with_record(s) && in_state(s, DirectStartState::Running) &&
                   static_cast<uint32_t>(s.record.destination_id) == kFirstNightStage
               ? 1
               : 0;
}

int destination_is_interactive() {
    RequestState& s = state();
    // A pending request answers 1 whatever its kind. After that the answer is 0 while Loading or
    // Starting, and depends on the kind once Running.
    if (s.pending.load(std::memory_order_acquire)) return 1;
    std::lock_guard hold(s.lock);
    if (!active_with_record(s) || !in_state(s, DirectStartState::Running)) return 0;
    const DestinationKind kind = kind_of(s.record);
    return kind != DestinationKind::Cinematic && kind != DestinationKind::MovieOrEvent ? 1 : 0;
}

// Returns 1 for an active request even when no override was asked for; the caller must treat -1 as
// "keep the checkpoint's".
int active_difficulty_override(int32_t* difficulty) {
    if (!difficulty) return 0;
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (s.status.active == 0) return 0;
    *difficulty = s.difficulty;
    return 1;
}

int active_standing_override(uint32_t* flag, uint32_t* value) {
    if (!flag || !value) return 0;
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (s.status.active == 0) return 0;
    *flag = s.standing_flag;
    *value = s.standing;
    return 1;
}

int active_destination_id(uint32_t* serial, uint32_t* id) {
    if (!serial || !id) return 0;
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    if (!active_with_record(s)) return 0;
    *serial = s.status.serial;
    // With kReportIdentity set, 40001 is reported as 10101 and other ids as themselves. Without it
    // the id is 0 while the function still returns 1, so callers must test the id as well.
    const uint32_t own = static_cast<uint32_t>(s.record.destination_id);
    *id = !(s.record.flags & kReportIdentity) ? 0
          : own == kFirstNightStage           ? kFirstNightFloor
                                              : own;
    return 1;
}

void reset_start_requests_for_test() {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    forget_checkpoint_locked(s);
    reset(s);
    s.dev_menu.store(0, std::memory_order_release);
    s.armed.store(0, std::memory_order_release);
}

// The next activation gets the following number: after 41 it is 42, after UINT32_MAX it is 1.
void set_start_serial_for_test(uint32_t serial) {
    RequestState& s = state();
    std::lock_guard hold(s.lock);
    s.status.serial = serial;
}

} // namespace nx::dev
