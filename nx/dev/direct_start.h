// The developer direct start's requests and status: the front ends (the
// program entry, the pickers) submit a request and read the status back for
// display; the guest side takes the active request up, prepares its
// checkpoint or movie save and reports progress and the outcome. One request
// mutex guards it all; the quick flags are atomics read without it.
//
// Lock order: the request mutex, then the puzzle entry's mutex; the request
// mutex, then the save file system's lock (the begin operations). The second
// holds only because the save file system's path lookup takes no lock here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::dev {

struct DirectStartRequest {
    uint32_t version; // must be 1
    uint32_t destination_id;
    uint32_t standing_override; // 0 or 1
    uint32_t standing;          // at most 255 with the override
    int32_t difficulty;         // -1 keep the checkpoint's, else 0..3
    int32_t reserved_minus_one; // must be -1
    uint32_t reserved[4];       // must be 0
};
static_assert(sizeof(DirectStartRequest) == 40);
static_assert(offsetof(DirectStartRequest, difficulty) == 16);
static_assert(offsetof(DirectStartRequest, reserved) == 24);

enum class DirectStartState : int32_t {
    Idle = 0,
    Queued = 2,
    Loading = 3,
    Starting = 4,
    Running = 5,
    Finished = 6,
    Failed = 7,
};

struct DirectStartStatus {
    uint32_t version; // 1
    int32_t state;    // DirectStartState
    uint32_t active;  // 1 in states 2 to 5
    uint32_t serial;  // of the active or last request
    uint32_t destination_id;
    int32_t result; // 0, or the failure's negative code
    char text[256];
};
static_assert(sizeof(DirectStartStatus) == 280);
static_assert(offsetof(DirectStartStatus, state) == 4);
static_assert(offsetof(DirectStartStatus, active) == 8);
static_assert(offsetof(DirectStartStatus, serial) == 12);
static_assert(offsetof(DirectStartStatus, destination_id) == 16);
static_assert(offsetof(DirectStartStatus, result) == 20);
static_assert(offsetof(DirectStartStatus, text) == 24);

// Result codes of the begin operations.
inline constexpr int32_t kCheckpointNotPrepared = -20; // text: the package reader's
inline constexpr int32_t kNoUsableCheckpoint = -21;

// --- The front ends ---

// 1 when accepted (activated, or kept as the one deferred request while
// another is active), 0 when rejected: nothing changes then.
int submit_start_request(const DirectStartRequest* request);
inline int submit_start_request(const DirectStartRequest& request) {
    return submit_start_request(&request);
}
// The whole status, after the puzzle entry's deadline check; nothing for null.
void copy_start_status(DirectStartStatus* out);
// 1 from activation until the start leaves the queue or ends.
int start_pending();
void set_dev_menu_mode(bool on);
int dev_menu_mode();

// --- The guest side ---

// 0 while the developer menu is on; else arms, for good, and answers 1.
int arm_native_start();
int native_start_armed();
// Makes the deferred request the active one, unless a start is loading or
// starting; 1 when it did.
int activate_queued_request();
// 1 movie save in place (state 4), -1 a save file is open (try again), 0
// refused or failed.
int begin_movie_destination(uint32_t id);
// Reads the active destination's checkpoint block into `block` (at least
// 32 KiB) and makes its packaged save the developer save. 1 in place (state
// 4), -1 a save file is open (try again), 0 refused or failed.
int begin_checkpoint_destination(uint8_t* block, size_t size);
// Writes the active destination's checkpoint to a temporary file whose UTF-8
// path goes to `path` (at least 1,024 bytes) and its slot to *slot; state 3.
int prepare_queued_checkpoint(char* path, size_t size, int32_t* slot);
void discard_isolated_checkpoint();
// While a request is active: its state and text (null: empty).
void set_start_status(DirectStartState state, const char* text);
// Ends the active request when `serial` is its serial; serial 0 ends
// whatever is there, an ended status included.
void finish_start_request(uint32_t serial, int32_t result, const char* text);
void fail_start_request(int32_t result, const char* text);
void note_cutscene_finished(uint32_t serial);

// --- Queries of the guest side ---

int destination_is_story_kind();
int destination_needs_story_task();
int destination_is_interactive();
int active_difficulty_override(int32_t* difficulty);
int active_standing_override(uint32_t* flag, uint32_t* value);
// The serial and the id the puzzle entry is told: the destination's own when
// it reports its identity (the first night stage as its first floor), else 0.
int active_destination_id(uint32_t* serial, uint32_t* id);

// Test seams: the state of program start again, and the serial the next
// activation advances from.
void reset_start_requests_for_test();
void set_start_serial_for_test(uint32_t serial);

} // namespace nx::dev
