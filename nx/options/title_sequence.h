// The title sequence's two flags that the developer start works with: the
// return request that the title menu island (guest 0x700028ff40) takes on
// its next entry, and whether that island is running.
#pragma once

#include "nx/core/guest_context.h"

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

// Non-zero while a developer start holds the menus: the value the title
// sequence stored for its run. Taking a pending start into it comes with the
// title sequence's own patches; until then nothing stores one and the menus
// are never held.
uint32_t developer_start_hold(GuestContext* ctx);

} // namespace nx::options
