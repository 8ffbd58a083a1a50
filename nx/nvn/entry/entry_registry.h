// The graphics entry registry: entry names bound to host functions, and the
// guest-callable stubs handed out for names. A stub is an address in a
// reserved guest region with no memory behind it; a guest branch there reaches
// the graphics call bridge, which finds the stub's record here.
//
// A file that implements entries registers them all from one static object:
//
//   const nx::nvn::GraphicsEntryRegistration register_queue_entries{
//       {"nvnQueueSubmitCommands", &QueueSubmitCommands},
//       {"nvnQueueFlush", &QueueFlush, &QueueFlushDirect}, // with a direct variant
//   };
//
// Nothing references such a file, so it must be linked whole (an object
// library), never from a static library, which would drop it.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace nx {
struct CPU;
struct GuestContext;
} // namespace nx

namespace nx::nvn {

// A registered host entry: arguments from X0 (and V0) upward, the result in
// X0 (or V0), as the guest calling convention places them.
using HostEntryFunction = void (*)(CPU& cpu);
// A direct variant of a host entry: reads its arguments from the context
// itself, so the bridge can skip both conversions.
using DirectEntryFunction = void (*)(GuestContext* ctx);

inline constexpr uint64_t kGraphicsStubBase = 0x7200000000;
inline constexpr uint64_t kGraphicsStubStride = 16;

// What a stub stands for. Never changed or removed once made; its address is
// stable for the life of the process (per-thread caches keep pointers to it).
struct StubRecord {
    std::string name;                // the name of the stub's first request
    HostEntryFunction host_function; // registered at that request, else its fallback
};

// The three tables. The process has one (graphics_entry_registry); tests may
// make their own to start from an empty stub region.
class EntryRegistry {
public:
    // Sets the name's host function; a later registration of the same name
    // replaces the earlier one (and counts as a duplicate).
    void register_entry(std::string_view name, HostEntryFunction function);
    // Null when the name was never registered.
    HostEntryFunction registered(std::string_view name) const;

    // The name's stub, made on its first request with the registered host
    // function or else `fallback`; later requests get the first record.
    uint64_t stub_for(std::string_view name, HostEntryFunction fallback);
    // The record of an allocated stub, or null.
    const StubRecord* find_stub(uint64_t address) const;
    uint64_t stub_count() const;

    // Diagnostics: registrations made and distinct names registered. They
    // differ only when a name was registered twice.
    uint64_t registrations() const { return registrations_; }
    uint64_t entry_count() const { return entries_.size(); }

private:
    // Written only before the program starts, read without a lock after.
    std::map<std::string, HostEntryFunction, std::less<>> entries_;
    uint64_t registrations_ = 0;

    mutable std::mutex stub_mutex_;
    std::map<std::string, uint64_t, std::less<>> stub_by_name_;
    std::deque<StubRecord> stubs_; // stub k at kGraphicsStubBase + 16·k; stable addresses
};

// The process's registry, made on first use by whichever static initialiser
// comes first, and never destroyed: threads still calling through stubs while
// the process exits keep finding their records.
EntryRegistry& graphics_entry_registry();

// Registers the name in the process's registry and returns `registration`,
// the address of the static object doing it.
const void* register_graphics_entry(const void* registration, const char* name,
                                    HostEntryFunction function);
HostEntryFunction registered_host_function(const char* name);

// The name's stub address, allocated on the first request.
uint64_t graphics_get_proc_address(const char* name, HostEntryFunction fallback);
// The same with unimplemented_graphics_call as the fallback.
uint64_t graphics_proc_address(const char* name);
const StubRecord* find_stub_record(uint64_t address);

// The host function of names nobody registered: prints "Unimplemented
// graphics call <name>" and ends the process with status 4.
[[noreturn]] void unimplemented_graphics_call(CPU& cpu);

// The name of the entry this thread is serving (or served last); "" before
// its first graphics call.
const char* current_graphics_call_name();

// The direct variant paired with a registered host function, or null. Pairs
// are added only by registrations, before the program starts.
DirectEntryFunction direct_graphics_function(HostEntryFunction function);
void register_direct_graphics_function(HostEntryFunction function, DirectEntryFunction direct);

struct GraphicsEntry {
    const char* name;
    HostEntryFunction function;
    DirectEntryFunction direct = nullptr;
};

// The static object of a registering file: registers its entries (and their
// direct variants) when constructed; holds nothing.
class GraphicsEntryRegistration {
public:
    GraphicsEntryRegistration(std::initializer_list<GraphicsEntry> entries);
};

} // namespace nx::nvn
