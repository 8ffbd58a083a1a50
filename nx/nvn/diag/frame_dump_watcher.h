// Frame dumps on request: a thread watches for the request file in the data
// folder and arms the next frame's dump.
#pragma once

namespace nx::nvn {

// Starts the watcher once per process; later calls do nothing. Frame dumps do
// not exist yet, so there is nothing to watch for and no thread is started.
void start_frame_dump_request_watcher();

// Calls that reached the watcher's start (diagnostics).
unsigned frame_dump_watcher_start_calls();

} // namespace nx::nvn
