// Boot of the guest: the fixed address space, the four module images, the
// main guest context and the hand-over to the SDK start. Also the fault filter
// that reports host crashes in guest terms and the guest-thread position
// monitor.
#pragma once

#include "nx/core/guest_context.h"

#include <cstdint>
#include <string>

struct _EXCEPTION_POINTERS;

namespace nx {

// 0 when the guest's start function returns, 2 when the boot fails. Runs on
// the main thread.
int boot_guest();

// Commits the range and fills it from the pack entry (path without "assets/")
// or, without a pack, from the file path; ends the process with status 2 on
// any failure.
void load_module_image(const char* path, uint64_t address, uint64_t size);

// The registers the SDK start receives on the main guest thread.
void make_main_guest_context(GuestContext* ctx);

// The process's unhandled-exception filter.
long __stdcall guest_fault_filter(_EXCEPTION_POINTERS* info);

// Host thread routine: every 10 s, one line of every slot's last guest position.
unsigned long __stdcall thread_position_monitor(void* unused);

// The monitor's line for the current trace, newline included.
std::string format_thread_positions();

} // namespace nx
