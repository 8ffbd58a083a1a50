// The title sequence's two flags that the developer start works with: the
// return request that the title menu island (guest 0x700028ff40) takes on
// its next entry, and whether that island is running.
#pragma once

#include <cstdint>

namespace nx::options {

// Asks the title menu island to return to the main menu on its next entry.
void title_return_request_set();
// 1 once asked, and clears the request: what the island reads on entry.
uint32_t title_return_request_take();

// 1 while the title menu island runs.
uint32_t title_sequence_active();
// The island marks its entry (true) and exit (false).
void mark_title_sequence_running(bool active);

} // namespace nx::options
