// Environment switches of frame pacing and live resolution.
#pragma once

namespace nx::pace {

// NX_RESOLUTION_TRACE: on only when exactly "1"; read once, on first use.
bool resolution_trace_enabled();

} // namespace nx::pace
