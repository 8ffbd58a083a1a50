/*
 * Turns guest command-buffer calls into recorded lists with handles. begin_recording readies the
 * buffer's current list, and end_recording swaps in a fresh one, charges the finished one to
 * command and control memory, and hands it to register_cmd_list with the address range it stands
 * for. The sizes of one recording set how much the next one reserves. Buffer fields are touched
 * under that buffer's spin lock, while counters and hooks are atomics shared by all buffers.
 * Command memory has to be added before recording for the ranges to mean anything, since a new
 * buffer has base and size 0.
 */
#include "nx/nvn/cmd/command_buffer.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/list_storage.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {

namespace {

std::atomic<void (*)(uint64_t)> forget_hook{nullptr};
std::atomic<int (*)(uint64_t, char*)> skinning_hook{nullptr};
const bool hooks_counted =
    nx::census::hook("nx/nvn/cmd", "set_mirror_forget_hook", forget_hook) &&
    nx::census::hook("nx/nvn/cmd", "set_program_skinning_hook", skinning_hook);

// Runs before the address is looked up and outside the buffer's lock, so the hook is called even
// for an address that names no command buffer.
void forget_in_mirror(uint64_t cb) {
    if (const auto forget = forget_hook.load(std::memory_order_acquire)) forget(cb);
}

// Caps usage at 64 bytes short of the size, so a full memory still reports some room: with size
// 4096, a use of 5000 becomes 4032.
uint64_t clamp_used(uint64_t used, uint64_t size) {
    // Memory of 64 bytes or less keeps nothing: every list gets the one-byte
    // range at the base.
    return std::min(used, size > 64 ? size - 64 : 0);
}

// Gives the smallest power of two not below v: 1256 becomes 2048, 2048 stays, and 0 gives 1. The
// shift stays far inside 64 bits for the capped counts begin_recording passes.
uint64_t next_power_of_two(uint64_t v) {
    uint64_t p = 1;
    while (p < v) p <<= 1;
    return p;
}

using ull = unsigned long long;

// The de-duplication cache forgets the old list with it: a new list at the
// old one's address must not inherit its slots.
CmdListRef replace_list(CommandBuffer& cb, CmdListRef fresh) {
    cb.dedup_list = nullptr;
    std::swap(cb.list, fresh);
    return fresh;
}

// The recorded-list statistics, traces and skinning count of an ended list.
void trace_ended_list(uint64_t cb, CmdList& list, uint64_t lists_ended, uint64_t caller) {
    CommandCounters& counters = command_counters();
    const bool skinning = trace_skinning_lists();
    size_t draws = 0, calls = 0;
    const auto count_ops = [&] {
        for (const Cmd& c : list.commands) {
            if (c.op == static_cast<uint8_t>(CmdOp::DrawArrays) ||
                c.op == static_cast<uint8_t>(CmdOp::DrawElements))
                ++draws;
            else if (c.op == static_cast<uint8_t>(CmdOp::CallCommands))
                ++calls;
        }
    };
    if (skinning) {
        if (const auto query = skinning_hook.load(std::memory_order_acquire)) {
            for (const Cmd& c : list.commands) {
                // Holds eight characters and a terminator, and is reset for each command.
                char key[9] = "-";
                if (c.op == static_cast<uint8_t>(CmdOp::BindProgram) && query(c.a0, key) == 1)
                    ++list.skinned_binds;
            }
        }
        if (list.skinned_binds != 0) {
            const uint64_t n = counters.skinned_lists.fetch_add(1, std::memory_order_relaxed) + 1;
            // The counter runs on past 40 for the periodic summary; only the printing stops.
            if (n <= 40) {
                count_ops();
                render_log("skinlists: recorded handle %llx in cmd %llx: %u skinned binds, %zu "
                           "draws, %zu calls, %zu cmds",
                           ull(list.handle), ull(cb), list.skinned_binds, draws, calls,
                           list.commands.size());
            }
        }
    }
    // The masks pick out every 65,536th ended list here and every 4,096th below.
    if ((lists_ended & 0xFFFF) == 0 && list_parking_enabled()) {
        const ListParkStats park = list_park_stats();
        render_log("cmd161: list storage parked %llu, reused %llu, %zu KB parked now",
                   ull(park.parked), ull(park.reused), static_cast<size_t>(park.bytes / 1024));
    }
    if ((lists_ended & 0xFFF) == 0) {
        char skin[160] = "";
        if (skinning)
            std::snprintf(skin, sizeof skin,
                          " ; skinned lists %llu recorded, %llu calls to them recorded, %llu "
                          "replays",
                          ull(counters.skinned_lists.load()), ull(counters.skinned_calls.load()),
                          ull(counters.skinned_replays.load()));
        render_log("nvn: %llu lists ended (%llu commands), %llu CallCommands, %llu records into "
                   "unknown command buffers%s",
                   ull(lists_ended), ull(counters.commands_ended.load()),
                   ull(counters.calls.load()), ull(counters.unknown_records.load()), skin);
    }
    if (trace_ended_lists() && lists_ended >= 20001 && lists_ended <= 20199) {
        // The skinning trace above may have counted this list already, and count_ops adds to the
        // totals, so they start again from zero.
        draws = calls = 0;
        count_ops();
        render_log("nvn list: end %llx -> handle %llu: %zu cmds, %zu draws, %zu calls, lr %s",
                   ull(cb), ull(list.handle), list.commands.size(), draws, calls,
                   hex_address_string(caller).c_str());
    }
}

template <typename Read> uint64_t read_locked(uint64_t address, Read read) {
    CommandBuffer* cb = find_command_buffer(address);
    if (!cb) return 0;
    CommandBufferLock lock(*cb);
    return read(*cb);
}

template <typename Write> void write_locked(uint64_t address, Write write) {
    CommandBuffer* cb = find_command_buffer(address);
    if (!cb) return;
    CommandBufferLock lock(*cb);
    write(*cb);
}

} // namespace

// The buffer owns an empty list from the start, so commands can be recorded and sizes asked for
// before the first begin_recording.
CommandBuffer::CommandBuffer() : list(new_cmd_list(false)) {
    std::memset(dedup_index, 0, sizeof(dedup_index));
}

CommandBuffer::~CommandBuffer() = default;

CommandCounters& command_counters() {
    // Allocated once and never destroyed, so threads still running at process exit can keep
    // counting.
    static CommandCounters* const counters = new CommandCounters;
    return *counters;
}

void set_mirror_forget_hook(void (*forget)(uint64_t)) {
    // The release store pairs with the acquire load in forget_in_mirror: a thread that sees the
    // pointer also sees what was written before it was set. Null turns the hook off.
    forget_hook.store(forget, std::memory_order_release);
}

void set_program_skinning_hook(int (*skinning)(uint64_t, char*)) {
    skinning_hook.store(skinning, std::memory_order_release);
}

int program_skinning(uint64_t program, char key[9]) {
    // Written first so that the key is a valid string even when no hook is installed.
    key[0] = '-';
    key[1] = '\0';
    const auto query = skinning_hook.load(std::memory_order_acquire);
    return query ? query(program, key) : -1;
}

uint64_t reserved_commands(uint64_t b) {
    if (b == 0) return 0;
    // Adds an eighth of headroom, at least 256, then rounds up: 1,000 commands give 1,256 and so
    // 2,048, while 120,000 give 135,000, round to 262,144 and are cut to 131,072. Zero means no
    // history and reserves nothing.
    return std::min<uint64_t>(next_power_of_two(b + std::max<uint64_t>(b / 8, 256)), 131072);
}

uint64_t reserved_payloads(uint64_t d) {
    if (d == 0) return 0;
    // The same scheme with smaller steps: 100 payloads gain 16 and round from 116 to 128; 4,000
    // end at the cap of 4,096.
    return std::min<uint64_t>(next_power_of_two(d + std::max<uint64_t>(d / 8, 16)), 4096);
}

void trace_skinned_calls(uint64_t cb, const uint64_t* handles, size_t count) {
    if (!trace_skinning_lists()) return;
    for (size_t k = 0; k < count; ++k) {
        // Peeking leaves the use count and last use alone, so tracing does not change which lists
        // the safety net drops.
        const CmdListRef list = peek_cmd_list(handles[k]);
        if (!list || list->skinned_binds == 0) continue;
        const uint64_t n =
            command_counters().skinned_calls.fetch_add(1, std::memory_order_relaxed) + 1;
        if (n <= 40)
            render_log("skinlists: handle %llx called from cmd %llx", ull(handles[k]), ull(cb));
    }
}

void initialize_command_buffer(uint64_t address) {
    // The mirror forgets first, so nothing it knew of an earlier buffer at this address carries
    // over to the new object.
    forget_in_mirror(address);
    initialize_object<CommandBuffer>(address);
}

void finalize_command_buffer(uint64_t address) {
    forget_in_mirror(address);
    destroy_object(address);
}

void begin_recording(uint64_t address) {
    forget_in_mirror(address);
    CommandBuffer* cb = find_command_buffer(address);
    if (!cb) return;
    CommandBufferLock lock(*cb);
    if (!list_reserve_enabled()) {
        // Without reservation every recording starts on a new list, whatever the current one
        // holds.
        replace_list(*cb, new_cmd_list(true));
        return;
    }
    // Commands recorded since the last end were never ended and nothing
    // refers to them; the fresh list replaces them.
    if (!cb->list->commands.empty() || !cb->list->payloads.empty() ||
        cb->list->has_calls_or_buffer_copies)
        replace_list(*cb, new_cmd_list(true));
    // Both counts are 0 until a recording has ended with reservation on, so the first recording
    // reserves nothing.
    const uint64_t c = reserved_commands(cb->last_command_count);
    const uint64_t e = reserved_payloads(cb->last_payload_count);
    CmdList& list = *cb->list;
    try {
        // Parked storage is taken only for a list that holds nothing; the reserve calls below then
        // make up whatever capacity is still lacking.
        if (list_parking_enabled() && list.commands.empty() && list.payloads.empty())
            take_parked_storage(list, c, e);
        if (list.commands.capacity() < c) list.commands.reserve(c);
        if (list.payloads.capacity() < e) list.payloads.reserve(e);
    } catch (const std::bad_alloc&) {
        // The spin lock is let go before the error is reported, so other threads do not spin on
        // this buffer meanwhile.
        lock.unlock();
        fatal_graphics_error("Graphics memory allocation failed");
    }
}

uint64_t end_recording(uint64_t address, uint64_t caller) {
    // Allocated before the lock is taken, to keep the locked part short. If the address names no
    // buffer, this empty list is itself registered, with range 0 to 0, and still gets a handle.
    CmdListRef ended = new_cmd_list(true);
    uint64_t start = 0, end = 0, pool = 0, k = 0;
    if (CommandBuffer* cb = find_command_buffer(address)) {
        CommandBufferLock lock(*cb);
        k = cb->list->commands.size();
        start = cb->command_memory_base + cb->command_memory_used;
        // Each command counts 16 bytes, plus 16 for the list itself. Three commands from base
        // 0x10000 with nothing used take 64 bytes, giving the range 0x10000 to 0x10040.
        cb->command_memory_used =
            clamp_used(cb->command_memory_used + 16 * (k + 1), cb->command_memory_size);
        cb->control_memory_used =
            clamp_used(cb->control_memory_used + 4 * (k + 1), cb->control_memory_size);
        // Once usage is clamped, start and end can coincide. The extra byte keeps the range
        // non-empty, so a later list at the same place still overlaps it and retires it.
        end = std::max(cb->command_memory_base + cb->command_memory_used, start + 1);
        pool = cb->command_memory_pool;
        if (list_reserve_enabled()) {
            cb->last_command_count = std::min<uint64_t>(k, 131072);
            cb->last_payload_count = std::min<uint64_t>(cb->list->payloads.size(), 4096);
        }
        ended = replace_list(*cb, std::move(ended));
    }
    // Mark, handle and trace results are filled in while no other thread can look the list up;
    // registering it publishes them.
    ended->mark = current_mark();
    CommandCounters& counters = command_counters();
    const uint64_t lists_ended = counters.lists_ended.fetch_add(1, std::memory_order_acq_rel) + 1;
    counters.commands_ended.fetch_add(k, std::memory_order_relaxed);
    ended->handle = counters.next_handle.fetch_add(1, std::memory_order_acq_rel);
    // Copied out because the list reference is moved away before the return.
    const uint64_t handle = ended->handle;
    trace_ended_list(address, *ended, lists_ended, caller);
    register_cmd_list(handle, std::move(ended), start, end, pool, address, lists_ended);
    return handle;
}

void add_command_memory(uint64_t address, uint64_t memory_pool, uint64_t offset, uint64_t size) {
    write_locked(address, [&](CommandBuffer& cb) {
        cb.command_memory_size = size;
        cb.command_memory_used = 0;
        const MemoryPool* found = find_memory_pool(memory_pool);
        // A known pool gives a GPU address, otherwise the pool's guest address is the base.
        // drop_lists_in_pool compares its address with the resulting range starts, so both must be
        // in the same address space.
        cb.command_memory_base =
            (found && !command_region_old() ? found->gpu_address : memory_pool) + offset;
        cb.command_memory_pool = memory_pool;
    });
}

void add_control_memory(uint64_t address, uint64_t size) {
    write_locked(address, [&](CommandBuffer& cb) {
        cb.control_memory_size = size;
        cb.control_memory_used = 0;
    });
}

void set_copy_row_stride(uint64_t address, uint64_t stride) {
    write_locked(address, [&](CommandBuffer& cb) { cb.copy_row_stride = stride; });
}

void set_copy_image_stride(uint64_t address, uint64_t stride) {
    write_locked(address, [&](CommandBuffer& cb) { cb.copy_image_stride = stride; });
}

uint64_t copy_row_stride(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return cb.copy_row_stride; });
}

uint64_t copy_image_stride(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return cb.copy_image_stride; });
}

namespace {
// The stored figure covers ended lists only, so the commands of the current list are added here.
// With 64 bytes used and 3 commands pending the answer is 112; ending the list then charges 16
// more.
uint64_t command_used(const CommandBuffer& cb) {
    return clamp_used(cb.command_memory_used + 16 * cb.list->commands.size(),
                      cb.command_memory_size);
}
uint64_t control_used(const CommandBuffer& cb) {
    return clamp_used(cb.control_memory_used + 4 * cb.list->commands.size(),
                      cb.control_memory_size);
}
} // namespace

uint64_t command_memory_used(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return command_used(cb); });
}

uint64_t command_memory_size(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return cb.command_memory_size; });
}

uint64_t command_memory_free(uint64_t address) {
    // The clamp keeps usage at or below the size, so the subtraction cannot wrap; memory of 64
    // bytes or less reports itself as wholly free.
    return read_locked(address,
                       [](CommandBuffer& cb) { return cb.command_memory_size - command_used(cb); });
}

uint64_t control_memory_used(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return control_used(cb); });
}

uint64_t control_memory_size(uint64_t address) {
    return read_locked(address, [](CommandBuffer& cb) { return cb.control_memory_size; });
}

uint64_t control_memory_free(uint64_t address) {
    return read_locked(address,
                       [](CommandBuffer& cb) { return cb.control_memory_size - control_used(cb); });
}

} // namespace nx::nvn
