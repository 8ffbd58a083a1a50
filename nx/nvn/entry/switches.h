// Environment switches of the graphics entry layer; each is read once.
#pragma once

namespace nx::nvn {

// NX_PERIODIC_RENDER_LOG_SYNC begins with "1": no writer thread; log lines go
// straight to standard error and one-line reports are not written.
bool render_log_sync_requested();

// VORELIN_PARALLEL134 begins with "0": render threads keep their priority,
// power throttling and CPU sets.
bool render_thread_boost_enabled();

} // namespace nx::nvn
