/*
 * Turns NVN function names into addresses the guest can call, and keeps the trace file that
 * records how that went. Both guest entries read a name from guest memory and pass it to
 * resolve_nvn_proc, which tries host entries, then the guest driver, then the traced placeholder.
 * Driver answers go through two levels: a per-thread cache read without a lock, and a shared map
 * under its own mutex, filled by running the guest loader. The trace mutex covers both the file
 * and the placeholder counts, and callers of write_nvn_trace_line must already hold it.
 */
#include "nx/nvn/entry/driver_proc.h"

#include "nx/core/os.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_memory.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/sdk_functions.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>

namespace nx::nvn {

namespace {

constexpr size_t kLoaderPageSize = 4096;
constexpr size_t kBootstrapNameLimit = 256;
constexpr int kReportLockAttempts = 200;

// Both tables are made on first use and never destroyed: a thread still
// resolving or calling a placeholder while the process exits keeps finding
// them, and the per-thread caches point at the names the driver table holds.
struct DriverTable {
    // Also held while the guest loader runs, because all threads share the one request page.
    std::mutex mutex;
    std::map<std::string, uint64_t, std::less<>> procs;
    bool loader_known = false;
    uint64_t loader = 0;
    char* request_page = nullptr;
};

DriverTable& driver_table() {
    static DriverTable* table = new DriverTable;
    return *table;
}

struct Trace {
    std::mutex mutex;
    std::FILE* file = nullptr;
    bool exit_report_registered = false;
    bool reported = false; // after the exit report nothing is written again
    std::map<std::string, uint64_t, std::less<>> placeholder_calls;
    std::atomic<uint64_t> sequence{0};
};

Trace& trace() {
    static Trace* state = new Trace;
    return *state;
}

void write_exit_report() {
    write_nvn_trace_report();
}

// A null address gives the text "(null)", which then resolves like any other name. Reading stops
// after 256 characters, so a longer name is cut there.
std::string read_guest_name(uint64_t address) {
    if (!address) return "(null)";
    const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(address));
    return std::string(text, strnlen(text, kBootstrapNameLimit));
}

uint64_t load_le(const char* bytes, size_t n) {
    uint64_t value = 0;
    std::memcpy(&value, bytes, n); // the host is little-endian, as the guest
    return value;
}

DriverProcCacheEntry* cache_entry_for(const char* name, size_t length) {
    if (!driver_proc_cache_enabled()) return nullptr;
    return &graphics_thread_state().driver_procs[driver_proc_cache_index(name, length)];
}

// Keeps a pointer to the map's key rather than a copy. That holds because std::map nodes do not
// move on insertion and no name is ever erased from the table. The caller's own string would not
// do, since it may be gone after the call.
void remember(DriverProcCacheEntry* entry, const std::string& table_name, uint64_t address) {
    if (!entry) return;
    entry->valid = 0;
    entry->name = table_name.c_str();
    entry->length = table_name.size();
    entry->address = address;
    entry->valid = 1;
}

void trace_driver_resolution(const char* name, uint64_t address) {
    std::string line = "# real ";
    line += name;
    line += " = ";
    line += hex_address_string(address);
    std::lock_guard<std::mutex> lock(nvn_trace_mutex());
    write_nvn_trace_line(line.c_str());
}

// Borrows the guest CPU in the middle of another call: the 31 X registers are saved, X0 carries
// the page with the name in and the address out, and the saved values are put back so the
// interrupted call still sees its own arguments.
uint64_t run_guest_loader(CPU& cpu, uint64_t loader, char* page) {
    uint64_t saved[31];
    std::memcpy(saved, cpu.x, sizeof saved);
    cpu.x[0] = reinterpret_cast<uintptr_t>(page);
    call_guest_from_host(cpu, loader);
    const uint64_t address = cpu.x[0];
    std::memcpy(cpu.x, saved, sizeof saved);
    return address;
}

} // namespace

uint64_t bootstrap_loader_stub_for(const char* name) {
    return name && std::strcmp(name, kNvnBootstrapLoader) == 0 ? kGuestDriverLoader : 0;
}

// Hashes the length with the first and last eight bytes, so long names cost no more than short
// ones. A name of 20 characters uses bytes 0..7 and 12..19; one of 5 uses all its bytes for both
// halves. Names that differ only in the middle share a slot, which is why the lookup compares the
// full name. The mask needs a power-of-two entry count.
uint32_t driver_proc_cache_index(const char* name, size_t length) {
    const size_t n = length < 8 ? length : 8;
    const uint64_t first = load_le(name, n);
    const uint64_t last = load_le(name + length - n, n);
    const uint64_t h0 = (first * 0x9e3779b97f4a7c15ull) ^ last ^ (length * 0xbf58476d1ce4e5b9ull);
    const uint64_t h = h0 ^ (h0 >> 32);
    const uint32_t u = static_cast<uint32_t>(h ^ (h >> 16));
    return (u ^ (u >> 8)) & (kDriverProcCacheEntries - 1);
}

// The whole name has to match. "nvnTextureBuilderSetWidth" and "nvnBlendStateSetDefaults" do,
// while "nvnCommandBufferBindBlendState" does not, because the state family must follow "nvn"
// directly. The pattern is compiled once, on the first call.
bool is_guest_driver_name(std::string_view name) {
    static const std::regex pattern(
        "nvn(\\w+Builder\\w+|(Blend|Color|DepthStencil|Multisample|Polygon|VertexAttrib|"
        "VertexStream|ChannelMask)State\\w+|TextureView\\w+)",
        std::regex::ECMAScript | std::regex::optimize);
    return std::regex_match(name.begin(), name.end(), pattern);
}

uint64_t resolve_driver_proc(CPU& cpu, const char* name) {
    const size_t length = std::strlen(name);
    DriverProcCacheEntry* cached = cache_entry_for(name, length);
    if (cached && cached->valid && cached->length == length &&
        std::memcmp(cached->name, name, length) == 0)
        return cached->address;

    DriverTable& table = driver_table();
    const std::string_view key(name, length);
    {
        std::lock_guard<std::mutex> lock(table.mutex);
        auto found = table.procs.find(key);
        if (found != table.procs.end()) {
            remember(cached, found->first, found->second);
            return found->second;
        }
        if (!table.loader_known) {
            table.loader = bootstrap_loader_stub_for(kNvnBootstrapLoader);
            table.loader_known = true;
        }
    }

    uint64_t address = 0;
    if (table.loader && length < kLoaderPageSize) {
        std::lock_guard<std::mutex> lock(table.mutex);
        // Looked up again because the lock was released in between, and another thread may have
        // resolved the same name meanwhile. Without this the loader would run twice for it.
        auto found = table.procs.find(key);
        if (found != table.procs.end()) {
            remember(cached, found->first, found->second);
            return found->second;
        }
        if (!table.request_page)
            table.request_page = static_cast<char*>(graphics_allocate(kLoaderPageSize));
        // Copies the terminator too. The length check above leaves room for it: the longest
        // accepted name has 4095 characters and fills the page exactly.
        std::memcpy(table.request_page, name, length + 1);
        address = run_guest_loader(cpu, table.loader, table.request_page);
        auto inserted = table.procs.emplace(std::string(key), address).first;
        remember(cached, inserted->first, address);
    }
    // Reached only when the map had no answer, so repeated requests add no line. The table lock is
    // already released here, so the trace mutex is not taken inside it. A name too long for the
    // page arrives with address 0 and is not remembered.
    trace_driver_resolution(name, address);
    return address;
}

uint64_t resolve_nvn_proc(CPU& cpu, const std::string& name) {
    if (name.empty()) return 0;
    // The result is dropped on purpose: the call only leaves the driver's answer in the trace, and
    // the address handed out is still chosen by the steps below.
    if (resolve_every_name_through_driver()) resolve_driver_proc(cpu, name.c_str());
    if (registered_host_function(name.c_str())) return graphics_proc_address(name.c_str());
    if (!guest_driver_disabled() && is_guest_driver_name(name)) {
        const uint64_t address = resolve_driver_proc(cpu, name.c_str());
        // A driver answer of 0 falls through to the placeholder, so the game gets something it can
        // call.
        if (address) return address;
    }
    return graphics_get_proc_address(name.c_str(), &traced_proc_stub);
}

void BootstrapLoader(CPU& cpu) {
    const std::string name = read_guest_name(cpu.x[0]);
    render_log("nvnBootstrapLoader(%s)", name.c_str());
    {
        const std::string line = "# nvnBootstrapLoader(" + name + ")";
        std::lock_guard<std::mutex> lock(nvn_trace_mutex());
        write_nvn_trace_line(line.c_str());
    }
    cpu.x[0] = resolve_nvn_proc(cpu, name);
}

void DeviceGetProcAddress(CPU& cpu) {
    cpu.x[0] = resolve_nvn_proc(cpu, read_guest_name(cpu.x[1]));
}

void traced_proc_stub(CPU& cpu) {
    const char* name = current_graphics_call_name();
    Trace& state = trace();
    // One counter for all placeholder names, taken before the lock. Lines from different threads
    // can therefore appear slightly out of numeric order.
    const uint64_t sequence = state.sequence.fetch_add(1, std::memory_order_relaxed);
    const std::string lr = hex_address_string(cpu.x[30]);
    uint64_t before;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        auto found = state.placeholder_calls.find(std::string_view(name));
        if (found == state.placeholder_calls.end())
            found = state.placeholder_calls.emplace(name, 0).first;
        before = found->second++;
        // Only the first 32 calls of a name are written out, with counts 0 to 31 before the call.
        // Later ones just raise the count that the exit report prints.
        if (before < 32) {
            char line[512];
            std::snprintf(line, sizeof line, "%8llu %s(%llx, %llx, %llx, %llx, %llx, %llx) lr %s",
                          static_cast<unsigned long long>(sequence), name,
                          static_cast<unsigned long long>(cpu.x[0]),
                          static_cast<unsigned long long>(cpu.x[1]),
                          static_cast<unsigned long long>(cpu.x[2]),
                          static_cast<unsigned long long>(cpu.x[3]),
                          static_cast<unsigned long long>(cpu.x[4]),
                          static_cast<unsigned long long>(cpu.x[5]), lr.c_str());
            write_nvn_trace_line(line);
        }
    }
    if (before == 0) render_log("nvn: first call of %s (lr %s)", name, lr.c_str());
    cpu.x[0] = std::strstr(name, "Initialize") ? 1 : 0;
}

// Both conditions matter: many names share the placeholder function, and one of these two names
// could also be bound to a different function.
bool is_traced_ignored_entry(HostEntryFunction function, const char* name) {
    return function == &traced_proc_stub && name &&
           (std::strcmp(name, "nvnCommandBufferSetSampleMask") == 0 ||
            std::strcmp(name, "nvnCommandBufferSetConservativeRasterEnable") == 0);
}

std::mutex& nvn_trace_mutex() {
    return trace().mutex;
}

void write_nvn_trace_line(const char* line) {
    Trace& state = trace();
    if (state.reported) return;
    if (!state.file) {
        // Opened on the first line written, in a mode that empties an existing file. If opening
        // fails the line is lost, and the next line tries again.
        state.file = os::open_file_utf8(os::data_root() + "/nvn_trace.txt", "w");
        if (!state.file) return;
        if (!state.exit_report_registered) {
            state.exit_report_registered = true;
            std::atexit(&write_exit_report);
        }
    }
    std::fputs(line, state.file);
    std::fputc('\n', state.file);
    std::fflush(state.file);
}

void write_nvn_trace_report() {
    Trace& state = trace();
    // At exit the other threads are gone, and one of them may have died
    // holding the lock: then the report is lost rather than the exit hung.
    std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
    // Retries up to 200 times with a sleep of at least about a millisecond each, so a thread that
    // is merely busy with the trace can finish first.
    for (int attempt = 0; !lock.owns_lock() && attempt < kReportLockAttempts; ++attempt) {
        Sleep(1);
        lock.try_lock();
    }
    if (!lock.owns_lock() || state.reported) return;
    // Set even when no file was opened. Later lines are then dropped instead of reopening the
    // file, which would wipe the report.
    state.reported = true;
    if (!state.file) return;
    std::fputs("\n# calls per proc\n", state.file);
    for (const auto& [name, count] : state.placeholder_calls)
        std::fprintf(state.file, "%10llu %s\n", static_cast<unsigned long long>(count),
                     name.c_str());
    std::fclose(state.file);
    state.file = nullptr;
}

uint64_t placeholder_call_count(const char* name) {
    Trace& state = trace();
    std::lock_guard<std::mutex> lock(state.mutex);
    auto found = state.placeholder_calls.find(std::string_view(name));
    return found == state.placeholder_calls.end() ? 0 : found->second;
}

} // namespace nx::nvn
