// How the game's NVN function pointers are resolved by name: a stub of a host
// entry where the host implements the name, the guest driver's own function
// for the pure-CPU families it leaves to the guest (builders, state objects,
// texture views), and otherwise a traced placeholder that logs, counts and
// answers a neutral value. Also the NVN trace file ("nvn_trace.txt" in the
// data root) with every bootstrap request, every driver resolution, the first
// calls of each placeholder and, at exit, the placeholder calls per name.
#pragma once

#include "nx/nvn/entry/entry_registry.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// The guest's NVN loader in the SDK module; the host serves calls to it.
inline constexpr uint64_t kGuestDriverLoader = 0x7005454d90;

// The guest address of the replaced SDK function behind `name`: the loader
// for "nvnBootstrapLoader", 0 for any other name.
uint64_t bootstrap_loader_stub_for(const char* name);

// Host entries of nvnBootstrapLoader (X0 the name) and
// nvnDeviceGetProcAddress (X0 device, X1 the name); X0 = the function.
void BootstrapLoader(CPU& cpu);
void DeviceGetProcAddress(CPU& cpu);

// The address the game gets for `name`; "" gives 0.
uint64_t resolve_nvn_proc(CPU& cpu, const std::string& name);
// The guest driver's function for `name`, 0 when it has none. Runs the guest
// loader on the first request of each name (inside a converted call), and
// remembers every answer, 0 included, for the whole run.
uint64_t resolve_driver_proc(CPU& cpu, const char* name);

// Whether the whole name belongs to a family the guest driver serves.
bool is_guest_driver_name(std::string_view name);

// The placeholder of unresolved names: traces and counts the call, and
// answers X0 = 1 for names containing "Initialize", else 0.
void traced_proc_stub(CPU& cpu);

// True when `function` is the placeholder and the name one of the two
// command-buffer entries the game calls without needing their effect.
bool is_traced_ignored_entry(HostEntryFunction function, const char* name);

// Serialises the trace file and the placeholder counts.
std::mutex& nvn_trace_mutex();
// Appends the line and a newline to the trace (caller holds the trace mutex);
// dropped when the file cannot be opened, and once the exit report is written.
void write_nvn_trace_line(const char* line);
// Writes the exit report now (at most once) and closes the trace for good.
void write_nvn_trace_report();

// Diagnostics: calls of the placeholder for `name` so far.
uint64_t placeholder_call_count(const char* name);

// The per-thread cache slot of a name of `length` characters.
uint32_t driver_proc_cache_index(const char* name, size_t length);

} // namespace nx::nvn
