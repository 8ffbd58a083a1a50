// Environment switches of the graphics entry layer; each is read once.
#pragma once

namespace nx::nvn {

// NX_PERIODIC_RENDER_LOG_SYNC begins with "1": no writer thread; log lines go
// straight to standard error and one-line reports are not written.
bool render_log_sync_requested();

// VORELIN_PARALLEL134 begins with "0": render threads keep their priority,
// power throttling and CPU sets.
bool render_thread_boost_enabled();

// VORELIN_FAST_DISPATCH: on unless the value begins with "0". Off, every
// branch target is looked up in the stub table and nothing is cached.
bool fast_dispatch_enabled();

// VORELIN_DIRECT_GRAPHICS: the value's leading decimal number, 0 when it has
// none, 1 when unset.
int direct_graphics_switch();
// The same reading of a value (null: unset).
int parse_direct_graphics(const char* value);

} // namespace nx::nvn
