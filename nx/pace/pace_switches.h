// Environment switches of frame pacing and live resolution.
#pragma once

namespace nx::pace {

// NX_RESOLUTION_TRACE: on when its value begins with 1; read once, on first use.
bool live_resolution_trace_enabled();

} // namespace nx::pace
