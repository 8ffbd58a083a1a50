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

// Where the module images come from when there is an asset pack: the pack
// reader lies above the core, and the program's wiring hands it here. Until
// it does, the images are read from their files.
struct ModuleImageSource {
    int (*open_pack)(); // 1 open, 0 no pack, -1 failed
    // 1 when exactly `size` bytes (the entry's whole size) were written.
    int (*read_entry)(const char* name, void* buffer, uint64_t size);
    const char* (*last_error)(); // the calling thread's last failure text
};
void set_module_image_source(const ModuleImageSource& source);

// The registers the SDK start receives on the main guest thread.
void make_main_guest_context(GuestContext* ctx);

// The process's unhandled-exception filter.
long __stdcall guest_fault_filter(_EXCEPTION_POINTERS* info);

// Host thread routine: every 10 s, one line of every slot's last guest position.
unsigned long __stdcall thread_position_monitor(void* unused);

// The monitor's line for the current trace, newline included.
std::string format_thread_positions();

} // namespace nx
