/*
 * Binds entry names to host functions and hands out guest addresses that stand for them. Static
 * registration objects fill the name table first; a later request for a name turns it into a stub,
 * and the bridge maps the stub's address back to its record by arithmetic alone. The free
 * functions all work on the one process-wide registry. Direct variants sit in a separate fixed
 * array keyed by host function, not by name.
 */
#include "nx/nvn/entry/entry_registry.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/graphics_thread_state.h"

#include <atomic>

namespace nx::nvn {

void EntryRegistry::register_entry(std::string_view name, HostEntryFunction function) {
    ++registrations_;
    auto found = entries_.find(name);
    if (found != entries_.end())
        found->second = function;
    else
        entries_.emplace(std::string(name), function);
}

HostEntryFunction EntryRegistry::registered(std::string_view name) const {
    auto found = entries_.find(name);
    return found == entries_.end() ? nullptr : found->second;
}

uint64_t EntryRegistry::stub_for(std::string_view name, HostEntryFunction fallback) {
    std::lock_guard lock(stub_mutex_);
    auto found = stub_by_name_.find(name);
    if (found != stub_by_name_.end()) return found->second;
    // Stubs are numbered in order of first request, so the third gets 0x7200000000 + 16 * 2 =
    // 0x7200000020. The number must be taken before the push below, which makes the same index
    // valid in stubs_.
    const uint64_t stub = kGraphicsStubBase + kGraphicsStubStride * stubs_.size();
    // The name is resolved once, here. Registering it again later changes entries_ but not a stub
    // already made.
    HostEntryFunction function = registered(name);
    stubs_.push_back({std::string(name), function ? function : fallback});
    stub_by_name_.emplace(std::string(name), stub);
    return stub;
}

const StubRecord* EntryRegistry::find_stub(uint64_t address) const {
    // The lower bound is tested first because the unsigned subtraction would wrap below the base.
    // An address inside a stub is refused too: 0x7200000028 leaves remainder 8.
    if (address < kGraphicsStubBase || (address - kGraphicsStubBase) % kGraphicsStubStride)
        return nullptr;
    const uint64_t k = (address - kGraphicsStubBase) / kGraphicsStubStride;
    std::lock_guard lock(stub_mutex_);
    // The pointer outlives the lock, which works because a deque's push_back does not move
    // existing elements.
    return k < stubs_.size() ? &stubs_[k] : nullptr;
}

uint64_t EntryRegistry::stub_count() const {
    std::lock_guard lock(stub_mutex_);
    return stubs_.size();
}

EntryRegistry& graphics_entry_registry() {
    // Deliberately never destroyed; see the header.
    static EntryRegistry* const registry = new EntryRegistry;
    return *registry;
}

const void* register_graphics_entry(const void* registration, const char* name,
                                    HostEntryFunction function) {
    graphics_entry_registry().register_entry(name, function);
    return registration;
}

HostEntryFunction registered_host_function(const char* name) {
    return graphics_entry_registry().registered(name);
}

uint64_t graphics_get_proc_address(const char* name, HostEntryFunction fallback) {
    return graphics_entry_registry().stub_for(name, fallback);
}

uint64_t graphics_proc_address(const char* name) {
    return graphics_get_proc_address(name, &unimplemented_graphics_call);
}

const StubRecord* find_stub_record(uint64_t address) {
    return graphics_entry_registry().find_stub(address);
}

void unimplemented_graphics_call(CPU&) {
    fatal_graphics_error("Unimplemented graphics call %s", current_graphics_call_name());
}

const char* current_graphics_call_name() {
    const GraphicsThreadState* state = host_thread_state().graphics;
    return state && state->current_entry ? state->current_entry->name.c_str() : "";
}

namespace {

// Direct variants are few (the hottest command-buffer entries) and looked up
// only on the bridge's cache misses, so a short list serves.
struct DirectPair {
    HostEntryFunction function;
    DirectEntryFunction direct;
};
constexpr uint32_t kDirectPairs = 64;
DirectPair direct_pairs[kDirectPairs];
std::atomic<uint32_t> direct_pair_count{0};

} // namespace

void register_direct_graphics_function(HostEntryFunction function, DirectEntryFunction direct) {
    // Relaxed is enough on the registering side, which reads back its own count; readers use the
    // acquire load in direct_graphics_function.
    const uint32_t n = direct_pair_count.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < n; ++i)
        if (direct_pairs[i].function == function) {
            direct_pairs[i].direct = direct;
            return;
        }
    if (n == kDirectPairs) fatal_graphics_error("Too many direct graphics variants");
    direct_pairs[n] = {function, direct};
    // The count is raised only after the pair is written, so a reader that sees n + 1 also sees
    // the whole pair.
    direct_pair_count.store(n + 1, std::memory_order_release);
}

DirectEntryFunction direct_graphics_function(HostEntryFunction function) {
    const uint32_t n = direct_pair_count.load(std::memory_order_acquire);
    for (uint32_t i = 0; i < n; ++i)
        if (direct_pairs[i].function == function) return direct_pairs[i].direct;
    return nullptr;
}

GraphicsEntryRegistration::GraphicsEntryRegistration(std::initializer_list<GraphicsEntry> entries) {
    for (const GraphicsEntry& entry : entries) {
        register_graphics_entry(this, entry.name, entry.function);
        // The pair is keyed by function, so names sharing a host function also share its direct
        // variant, and the last one registered wins.
        if (entry.direct) register_direct_graphics_function(entry.function, entry.direct);
    }
}

} // namespace nx::nvn
