#include "nx/nvn/cmd/record.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/entry/graphics_error.h"

#include <atomic>
#include <cstring>
#include <new>

namespace nx::nvn {

namespace {

std::atomic<ProducerHook> raster_hook{nullptr};
std::atomic<ProducerHook> clear_hook{nullptr};
std::atomic<ProducerHook> topology_hook{nullptr};
std::atomic<ProducerHook> fixed_pipeline_hook{nullptr};
std::atomic<ProducerHook> target_hook{nullptr};
// A producer hook is installed only while its switch asks for its packets.
const bool hooks_counted = [] {
    const char* const folder = "nx/nvn/cmd";
    const char* const setter = "set_producer_hooks";
    namespace c = nx::census;
    c::member(folder, setter, "ProducerHooks", "raster", raster_hook,
              [] { return producer_raster_mode() != 0; });
    c::member(folder, setter, "ProducerHooks", "clear", clear_hook,
              [] { return producer_clears_mode() != 0; });
    c::member(folder, setter, "ProducerHooks", "topology_vertex_input", topology_hook,
              [] { return producer_pipeline_mode() != 0; });
    c::member(folder, setter, "ProducerHooks", "fixed_pipeline", fixed_pipeline_hook,
              [] { return producer_fixed_pipeline_mode() != 0; });
    return c::member(folder, setter, "ProducerHooks", "target", target_hook,
                     [] { return producer_targets_mode() != 0; });
}();
std::atomic<uint64_t> prebuilt_clears{0};

void run_hook(const std::atomic<ProducerHook>& hook, Cmd& cmd, const void*& payload,
              uint64_t& size) {
    if (const ProducerHook h = hook.load(std::memory_order_acquire)) h(cmd, payload, size);
}

void store_payload(CommandBuffer& cb, CmdList& list, Cmd& cmd, const void* payload, uint64_t size) {
    const uint32_t c = static_cast<uint32_t>(list.payloads.size());
    if (payload_dedup_enabled() && cmd.op < 64) {
        if (cb.dedup_list != &list) {
            cb.dedup_list = &list;
            std::memset(cb.dedup_index, 0xFF, sizeof(cb.dedup_index));
        }
        const uint32_t s = cb.dedup_index[cmd.op];
        if (s < c) {
            const CmdPayload& last = list.payloads[s];
            if (last.size() == size &&
                (size == 0 || std::memcmp(last.data(), payload, size) == 0)) {
                cmd.payload_index = s;
                return;
            }
        }
        // Appended before the slot moves, so a failed allocation leaves the
        // cache naming a payload that exists.
        const auto* bytes = static_cast<const uint8_t*>(payload);
        list.payloads.emplace_back(bytes, bytes + size);
        cb.dedup_index[cmd.op] = c;
    } else {
        const auto* bytes = static_cast<const uint8_t*>(payload);
        list.payloads.emplace_back(bytes, bytes + size);
    }
    cmd.payload_index = c;
}

} // namespace

void set_producer_hooks(const ProducerHooks& hooks) {
    raster_hook.store(hooks.raster, std::memory_order_release);
    clear_hook.store(hooks.clear, std::memory_order_release);
    topology_hook.store(hooks.topology_vertex_input, std::memory_order_release);
    fixed_pipeline_hook.store(hooks.fixed_pipeline, std::memory_order_release);
    target_hook.store(hooks.target, std::memory_order_release);
}

uint64_t prebuilt_clear_packets() {
    return prebuilt_clears.load(std::memory_order_relaxed);
}

namespace {

// The payload's storage; an allocation that fails ends the process with the
// command taken back out of the list.
[[gnu::noinline]] void store_payload_or_fail(CommandBuffer& cb, CmdList& list, Cmd& cmd,
                                             const void* payload, uint64_t size,
                                             CommandBufferLock& lock) {
    try {
        store_payload(cb, list, cmd, payload, size);
    } catch (const std::exception&) {
        // Reporting success for a command that was never stored whole
        // would let the replay draw a frame without it.
        list.commands.pop_back();
        lock.unlock();
        fatal_graphics_error("Graphics memory allocation failed");
    }
}

// What follows the append for every command: the flags of calls and buffer
// copies, the producers, and the payload's storage. Inline: for a command
// without payload and no producer installed it is a few tests.
[[gnu::always_inline]] inline void complete_record(CommandBuffer& cb, CmdList& list, Cmd& cmd,
                                                   const void* payload, uint64_t size,
                                                   CommandBufferLock& lock) {
    if (cmd.op == static_cast<uint8_t>(CmdOp::CallCommands)) {
        list.has_calls_or_buffer_copies = 1;
    } else if (cmd.op == static_cast<uint8_t>(CmdOp::CopyBufferToTexture)) {
        cmd.a2 = cb.copy_row_stride;
        cmd.a3 = cb.copy_image_stride;
        list.has_calls_or_buffer_copies = 1;
    }
    run_hook(raster_hook, cmd, payload, size);
    // A depth/stencil clear that came with its packet keeps it: a second
    // one would be the packet the replay finds first. (No payload, no packet.)
    if (payload && has_prebuilt_clear_packet(cmd, payload, size))
        prebuilt_clears.fetch_add(1, std::memory_order_relaxed);
    else
        run_hook(clear_hook, cmd, payload, size);
    run_hook(topology_hook, cmd, payload, size);
    run_hook(fixed_pipeline_hook, cmd, payload, size);
    run_hook(target_hook, cmd, payload, size);
    if (payload) store_payload_or_fail(cb, list, cmd, payload, size, lock);
}

// The append when the list's reservation is used up: the list grows, or the
// process ends.
[[gnu::noinline]] Cmd& append_growing(std::vector<Cmd>& commands, const Cmd& cmd,
                                      CommandBufferLock& lock) {
    try {
        commands.push_back(cmd);
    } catch (const std::bad_alloc&) {
        lock.unlock();
        fatal_graphics_error("Graphics memory allocation failed");
    }
    return commands.back();
}

// The append: within the reservation a compare and a 128-byte copy.
[[gnu::always_inline]] inline Cmd& append(std::vector<Cmd>& commands, const Cmd& cmd,
                                          CommandBufferLock& lock) {
    if (commands.size() < commands.capacity()) [[likely]] {
        commands.push_back(cmd); // cannot throw: there is room
        return commands.back();
    }
    return append_growing(commands, cmd, lock);
}

// The buffer a record goes to; a record for an unknown one is counted and
// dropped.
CommandBuffer* recording_buffer(uint64_t address) {
    CommandBuffer* cb = find_command_buffer(address);
    if (!cb) command_counters().unknown_records.fetch_add(1, std::memory_order_relaxed);
    return cb;
}

} // namespace

[[gnu::flatten]] CommandBuffer* record_command(uint64_t address, const Cmd& recorded,
                                               const void* payload, uint64_t size) {
    CommandBuffer* cb = recording_buffer(address);
    if (!cb) return nullptr;
    CommandBufferLock lock(*cb);
    CmdList& list = *cb->list;
    // Completed in place: the common command is then one copy into storage
    // its list reserved.
    complete_record(*cb, list, append(list.commands, recorded, lock), payload, size, lock);
    return cb;
}

[[gnu::flatten]] CommandBuffer* record_filled_command(uint64_t address, CommandFill fill,
                                                      const void* arguments) {
    CommandBuffer* cb = recording_buffer(address);
    if (!cb) return nullptr;
    CommandBufferLock lock(*cb);
    CmdList& list = *cb->list;
    std::vector<Cmd>& commands = list.commands;
    // Copied from a zero command: the value-initialisation of a new element
    // is a string store whose start-up costs more than the 128 bytes.
    static constexpr Cmd kZero{};
    Cmd& cmd = append(commands, kZero, lock);
    fill(cmd, arguments);
    // A list of thousands of commands outgrows the cache: the lines a few
    // commands on are asked for now, so the stores that fill them later do
    // not wait on memory (and the lock's exchange does not wait on those).
    constexpr size_t kAhead = 8;
    if (commands.capacity() - commands.size() > kAhead) {
        const char* ahead = reinterpret_cast<const char*>(&cmd + kAhead);
        __builtin_prefetch(ahead, 1, 3);
        __builtin_prefetch(ahead + 64, 1, 3);
    }
    complete_record(*cb, list, cmd, nullptr, 0, lock);
    return cb;
}

} // namespace nx::nvn
