// Frame dumps on request: a developer drops "dump_frames" ("F E": the next F
// frames, every E-th) into the data root; a watcher thread reads it, so the
// present path only tests a flag per present and signals the watcher once
// every 60 presents. Also which presents are dump frames (NX_DUMP_FRAMES).
#pragma once

#include <cstdint>

namespace nx::nvn {

// Starts the watcher once per process; later calls do nothing. With
// NX_FRAME_DUMP_REQUEST_SYNC beginning with "1" no thread is started and the
// present path reads the request file itself.
void start_frame_dump_request_watcher();

// For the program's end: ends the watcher, waited for no longer than the
// pre-exit hooks may; false when it did not end.
bool stop_frame_dump_watcher_for_exit();

// Calls that reached the watcher's start (diagnostics).
unsigned frame_dump_watcher_start_calls();
// The watcher thread runs (tests).
bool frame_dump_watcher_running();

// Once per present, numbered from 1, on the presenting thread: true when the
// present is a dump frame.
bool frame_dump_due(uint64_t present);

// NX_DUMP_FRAMES (0: off) and NX_DUMP_TARGET_EVERY (its value when set, else
// NX_DUMP_FRAMES), each read once.
uint32_t dump_frames_period();
uint64_t dump_target_period();

} // namespace nx::nvn
