/*
 * Builds the guest's memory and first register state, then runs the guest on the calling thread
 * until dispatch returns. boot_guest fixes the order: switches and fault filter, module images,
 * stack and TLS, heap and alias, and last the context that points into them. The fault filter and
 * the monitor thread both read the call trace that guest threads write, so they can report
 * positions without stopping those threads.
 */
#include "nx/core/boot.h"

#include "nx/core/address_space.h"
#include "nx/core/call_trace.h"
#include "nx/core/contract_switches.h"
#include "nx/core/dispatch.h"
#include "nx/core/guest_layout.h"
#include "nx/core/guest_memory.h"
#include "nx/core/hook_census.h"
#include "nx/core/host_thread_state.h"
#include "nx/core/process_exit.h"
#include "nx/core/thread.h"

#include <windows.h>

#include "nx/core/console.h"
#include <cstdio>
#include <cstring>

namespace nx {
namespace {

constexpr const char* kAssetsPrefix = "assets/";

// Null until set_module_image_source copies a source in. load_module_image tests only open_pack,
// so a source that sets it must supply the other two as well.
ModuleImageSource pack{};
const bool hooks_counted =
    nx::census::members("nx/core", "set_module_image_source", "ModuleImageSource", pack,
                        {"open_pack", "read_entry", "last_error"});

bool read_loose_image(const char* path, void* destination, uint64_t size) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    size_t got = std::fread(destination, 1, static_cast<size_t>(size), file);
    std::fclose(file);
    // A file shorter than size fails; a longer one is accepted and only its first size bytes are
    // used.
    return got == size;
}

bool reserve_heap_and_alias() {
    GuestMemoryState& memory = guest_memory();
    bool heap = false;
    if (switches::linear_heap_write_watch()) {
        unsigned long error = 0;
        if (reserve_heap(true, &error)) {
            heap = true;
            // Set only once the watched reservation exists; a failed attempt leaves the flag alone
            // and falls through to the ordinary reservation.
            memory.write_watch.store(true, std::memory_order_release);
            nx::print(stderr, "[heap-write-watch] enabled private guest heap reservation\n");
        } else {
            nx::print(stderr, "[heap-write-watch] reserve failed (%lu), using ordinary heap\n",
                      error);
        }
    }
    if (!heap) heap = reserve_heap(false, nullptr);
    if (heap) memory.heap_base = layout::kHeapBase;
    memory.alias_base = reserve_alias_region();
    return heap && memory.alias_base != 0;
}

// Where the faulting instruction lies, by module: a fault on a thread that
// never ran guest code (a system library's worker, a host call into one)
// reports guest 0 above, and only this says whose code it was.
void print_fault_site(const void* instruction) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = {};
    const unsigned long long at =
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(instruction));
    // The lookup by address takes the instruction pointer in place of a name, and the unchanged
    // reference count means there is no module handle to release.
    if (instruction != nullptr &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(instruction), &module) &&
        GetModuleFileNameA(module, path, MAX_PATH) != 0) {
        const char* name = path;
        for (const char* c = path; *c != 0; ++c)
            if (*c == '\\' || *c == '/') name = c + 1;
        nx::print(stderr, "Fault site: host %#llx in %s\n", at, name);
    } else {
        nx::print(stderr, "Fault site: host %#llx outside every module\n", at);
    }
}

GuestContext& main_context() {
    static GuestContext context{};
    return context;
}

} // namespace

void set_module_image_source(const ModuleImageSource& source) {
    pack = source;
}

void make_main_guest_context(GuestContext* ctx) {
    std::memset(ctx, 0, sizeof *ctx);
    ctx->x[0] = 1;
    ctx->x[2] = kLoaderCallback;
    ctx->x[3] = kModuleInitializerRunner;
    ctx->pc = layout::kSdkStart;
    ctx->sp = layout::kMainStackTop;
    ctx->tpidr_el0 = layout::kMainTlsPage;
    ctx->tpidrro_el0 = layout::kMainTlsPage;
}

void load_module_image(const char* path, uint64_t address, uint64_t size) {
    int pack_state = 0;
    bool loaded = false;
    if (commit_guest_range(address, size)) {
        // Only state 0 reads the loose file. A pack that fails to open (-1) matches neither
        // branch, so the load fails with the pack's error text instead of falling back.
        pack_state = pack.open_pack ? pack.open_pack() : 0;
        void* destination = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
        if (pack_state == 1) {
            const char* entry = path;
            // Pack entries are named without the prefix: assets/a.bin is looked up as a.bin, while
            // the loose path keeps it.
            if (std::strncmp(entry, kAssetsPrefix, std::strlen(kAssetsPrefix)) == 0)
                entry += std::strlen(kAssetsPrefix);
            loaded = pack.read_entry(entry, destination, size) == 1;
        } else if (pack_state == 0) {
            loaded = read_loose_image(path, destination, size);
        }
    }
    if (loaded) return;
    bool with_pack_text = pack_state != 0;
    nx::print(stderr, "Could not load %s%s%s\n", path, with_pack_text ? ": " : "",
              with_pack_text ? pack.last_error() : "");
    end_process(kExitStartup);
}

int boot_guest() {
    HANDLE thread = nullptr;
    // GetCurrentThread gives a pseudo-handle that means whichever thread uses it; the duplicate
    // names this thread from any other.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0,
                         FALSE, DUPLICATE_SAME_ACCESS)) {
        nx::print(stderr, "Could not initialize the main guest thread (%lu)\n", GetLastError());
        return kExitStartup;
    }
    set_main_guest_thread_handle(thread);
    apply_contract_switches();
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    // Installed before the images load, so faults during the rest of the boot are reported too.
    SetUnhandledExceptionFilter(guest_fault_filter);

    for (const layout::ModuleImage& image : layout::kModuleImages)
        load_module_image(image.path, image.address, image.size);

    if (!reserve_stack_region() || !commit_main_tls_page()) return kExitStartup;
    if (!reserve_heap_and_alias()) {
        nx::print(stderr, "Guest reservation failed\n");
        return kExitStartup;
    }

    GuestContext& context = main_context();
    make_main_guest_context(&context);

    // The monitor is optional: if the thread cannot be created the boot goes on, and closing the
    // handle does not stop a running thread.
    HANDLE monitor = CreateThread(nullptr, 0, thread_position_monitor, nullptr, 0, nullptr);
    if (monitor) CloseHandle(monitor);

    nx::print(stdout, "%s", "Entering Vorelin SDK startup\n");
    dispatch(&context);
    std::fflush(nullptr);
    return 0;
}

long __stdcall guest_fault_filter(_EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* record = info ? info->ExceptionRecord : nullptr;
    unsigned long code = record ? record->ExceptionCode : 0;
    // For an access violation the second parameter is the address touched; exceptions with fewer
    // than two parameters report 0.
    unsigned long long address =
        record && record->NumberParameters >= 2 ? record->ExceptionInformation[1] : 0;
    const HostThreadState& thread = host_thread_state();
    // An out-of-range slot reads slot 0's trace to stay inside the arrays, while the message still
    // prints the real slot number.
    uint32_t slot = thread.slot < kTraceSlots ? thread.slot : 0;
    CallTrace& trace = call_trace();
    nx::print(
        stderr, "Fault %#lx at guest %#llx, address %#llx lr %#llx x0 %#llx slot %u\n", code,
        static_cast<unsigned long long>(thread.last_guest_function), address,
        static_cast<unsigned long long>(trace.caller_lr[slot].load(std::memory_order_relaxed)),
        static_cast<unsigned long long>(trace.x0[slot].load(std::memory_order_relaxed)),
        thread.slot);
    print_fault_site(record ? record->ExceptionAddress : nullptr);
    std::fflush(stderr);
    // From the top-level filter this value ends the process without the system's error dialog.
    return EXCEPTION_EXECUTE_HANDLER;
}

std::string format_thread_positions() {
    CallTrace& trace = call_trace();
    uint32_t highest = highest_guest_slot_in_use();
    // The loop includes highest, so it is held to the last valid index, 65 for 66 slots.
    if (highest >= kTraceSlots) highest = kTraceSlots - 1;
    std::string line = "Guest thread positions:";
    // The longest part, a two-digit slot with three 18-character values, takes 63 characters and
    // the terminator, so nothing is cut.
    char part[96];
    for (uint32_t slot = 0; slot <= highest; ++slot) {
        std::snprintf(
            part, sizeof part, " %u=%#llx/%#llx/x0:%#llx", slot,
            static_cast<unsigned long long>(trace.entry[slot].load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(trace.caller_lr[slot].load(std::memory_order_relaxed)),
            static_cast<unsigned long long>(trace.x0[slot].load(std::memory_order_relaxed)));
        line += part;
    }
    line += '\n';
    return line;
}

// Sleeps first, so the first line comes ten seconds after the start.
unsigned long __stdcall thread_position_monitor(void*) {
    for (;;) {
        Sleep(10000);
        std::string line = format_thread_positions();
        nx::print(stderr, "%s", line.c_str());
    }
}

} // namespace nx
