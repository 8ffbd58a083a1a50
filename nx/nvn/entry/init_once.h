// Completing a Windows one-time initialisation whose failure the process
// cannot survive.
#pragma once

namespace nx {

// InitOnceComplete(record, flags, null); aborts the process when it fails.
void complete_init_once(void* init_once_record, unsigned long flags);

} // namespace nx
