// Probes of the object registry, command recording and command handles. The
// command-buffer commands go through the registered host entries, as a guest
// call would; objects and commands stay for the rest of the script.
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/record.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/resource_objects.h"
#include "tools/nvnprobe/probe.h"

#include <cstdio>
#include <string>
#include <vector>

namespace nx::probe {

namespace {

using ull = unsigned long long;

// Calls the host entry registered under the name with X0..X3 and returns X0.
bool call_entry(const char* name, uint64_t& x0, uint64_t x1 = 0, uint64_t x2 = 0, uint64_t x3 = 0) {
    // The return value tells only whether an entry is registered under the name; what the entry
    // itself answered comes back in x0. The caller's x0 is thus overwritten, and a probe that
    // prints its input must keep a copy.
    const nvn::HostEntryFunction entry = nvn::registered_host_function(name);
    if (!entry) return false;
    // Zeroes the registers first, so the ones not set below reach the entry as 0.
    CPU cpu{};
    cpu.x[0] = x0;
    cpu.x[1] = x1;
    cpu.x[2] = x2;
    cpu.x[3] = x3;
    cpu.x[30] = 0x7000000404; // a plausible return address for the list trace
    entry(cpu);
    x0 = cpu.x[0];
    return true;
}

std::string missing_entry(const char* name) {
    return std::string("error: no host entry registered for ") + name;
}

// Parses the first count arguments and leaves later ones to the caller. It indexes without looking
// at the list's size, so arguments must hold at least count entries; the argument counts in
// cmd_commands match what each probe reads.
bool numbers(const std::vector<std::string>& arguments, std::vector<uint64_t>& values,
             size_t count) {
    values.resize(count);
    for (size_t k = 0; k < count; ++k)
        if (!parse_number(arguments[k], values[k])) return false;
    return true;
}

std::string probe_init(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 1)) return "error: init takes CB";
    // A copy, because call_entry replaces it with the entry's result and the printed line needs
    // both: v[0] as cb and the result as x0.
    uint64_t x0 = v[0];
    if (!call_entry("nvnCommandBufferInitialize", x0))
        return missing_entry("nvnCommandBufferInitialize");
    char line[128];
    std::snprintf(line, sizeof line, "init cb=%#llx x0=%llu", ull(v[0]), ull(x0));
    return line;
}

std::string probe_pool(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 3)) return "error: pool takes POOL GPU SIZE";
    // Sets the pool up directly in the object registry instead of calling a host entry, so only
    // the GPU address and the size are filled in here. Both are taken as given, with no check of
    // range or alignment.
    nvn::MemoryPool* pool = nvn::initialize_object<nvn::MemoryPool>(v[0]);
    pool->gpu_address = v[1];
    pool->size = v[2];
    char line[128];
    std::snprintf(line, sizeof line, "pool pool=%#llx gpu=%#llx size=%llu", ull(v[0]), ull(v[1]),
                  ull(v[2]));
    return line;
}

std::string probe_addmem(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 4)) return "error: addmem takes CB POOL OFFSET SIZE";
    uint64_t x0 = v[0];
    if (!call_entry("nvnCommandBufferAddCommandMemory", x0, v[1], v[2], v[3]))
        return missing_entry("nvnCommandBufferAddCommandMemory");
    // Both start as the command buffer's address because call_entry passes the variable in as X0
    // and puts the getter's result back into it. They are read after the memory was added, so the
    // line shows the state that the add left behind.
    uint64_t size = v[0], used = v[0];
    call_entry("nvnCommandBufferGetCommandMemorySize", size);
    call_entry("nvnCommandBufferGetCommandMemoryUsed", used);
    char line[160];
    std::snprintf(line, sizeof line, "addmem cb=%#llx pool=%#llx size=%llu used=%llu", ull(v[0]),
                  ull(v[1]), ull(size), ull(used));
    return line;
}

// PAYLOAD: "-" for none, "empty" for a zero-byte payload, else hexadecimal bytes.
bool parse_payload(const std::string& text, std::vector<uint8_t>& bytes, bool& present) {
    // Three outcomes leave here: "-" gives present=false, "empty" gives present=true with no
    // bytes, and "0a0b0c" gives present=true with the bytes 10, 11 and 12.
    present = text != "-";
    // Cleared before the early return so that a vector used before cannot pass its old contents
    // off as the payload.
    bytes.clear();
    if (!present || text == "empty") return true;
    // Two digits make one byte, so an odd length cannot be split; "0a0" is refused instead of
    // being padded.
    if (text.size() % 2) return false;
    for (size_t k = 0; k < text.size(); k += 2) {
        uint64_t byte;
        // The prefix makes parse_number read the pair as hexadecimal, so "10" becomes 16 and a
        // pair with letters is accepted.
        if (!parse_number("0x" + text.substr(k, 2), byte)) return false;
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

std::string probe_record(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    std::vector<uint8_t> payload;
    bool present = false;
    // The op code is compared at its full 64 bits, before it is narrowed to uint8_t below; after
    // the cast 256 would look like op 0.
    if (!numbers(arguments, v, 2) || v[1] >= nvn::kCmdOpCount ||
        !parse_payload(arguments[2], payload, present))
        return "error: record takes CB OP (0..40) PAYLOAD (-, empty or hex bytes)";
    nvn::Cmd cmd{};
    cmd.op = static_cast<uint8_t>(v[1]);
    static const uint8_t none = 0;
    // record_command gets a null pointer for no payload and a non-null one for a payload of zero
    // bytes. An empty vector may return null from data(), which would merge the two cases, so the
    // address of a static byte is passed instead; the size of 0 goes with it.
    const void* bytes = present ? (payload.empty() ? &none : payload.data()) : nullptr;
    const bool taken = nvn::record_command(v[0], cmd, bytes, payload.size()) != nullptr;
    char line[160];
    // A refused command is a normal result, printed as accepted=no. The unknown field is a running
    // total, so compare it with an earlier line to see what one record added.
    std::snprintf(line, sizeof line, "record cb=%#llx op=%llu payload=%zu accepted=%s unknown=%llu",
                  ull(v[0]), ull(v[1]), present ? payload.size() : 0, taken ? "yes" : "no",
                  ull(nvn::command_counters().unknown_records.load()));
    return line;
}

std::string probe_end(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 1)) return "error: end takes CB";
    // Goes in as the command buffer's address and comes back as the handle that the entry returned
    // in X0.
    uint64_t handle = v[0];
    if (!call_entry("nvnCommandBufferEndRecording", handle))
        return missing_entry("nvnCommandBufferEndRecording");
    // Uses the peek functions because find_cmd_list counts a use, and that would change the number
    // a later find prints.
    const nvn::HandleInfo info = nvn::peek_handle_info(handle);
    const nvn::CmdListRef list = nvn::peek_cmd_list(handle);
    char line[256];
    // A handle without a list prints 0 commands and 0 payloads. With the # flag a zero address
    // prints as a plain 0, so an empty range reads 0-0.
    std::snprintf(line, sizeof line,
                  "end cb=%#llx handle=%llu range=%#llx-%#llx pool=%#llx cmds=%zu payloads=%zu",
                  ull(v[0]), ull(handle), ull(info.range_start), ull(info.range_end),
                  ull(info.pool), list ? list->commands.size() : 0,
                  list ? list->payloads.size() : 0);
    return line;
}

std::string probe_find(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 1)) return "error: find takes HANDLE";
    // The lookup comes before the uses field is read, so the printed count already includes this
    // one: the first find of a fresh handle is itself a use.
    const nvn::CmdListRef list = nvn::find_cmd_list(v[0]);
    char line[512];
    if (list)
        std::snprintf(line, sizeof line, "find handle=%llu found=yes cmds=%zu uses=%llu", ull(v[0]),
                      list->commands.size(), ull(nvn::peek_handle_info(v[0]).uses));
    else
        std::snprintf(line, sizeof line, "find handle=%llu found=no why=%s", ull(v[0]),
                      nvn::describe_missing_handle(v[0]).c_str());
    return line;
}

std::string probe_poolfinal(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 2)) return "error: poolfinal takes GPU SIZE";
    // pool_drops is a running total, so the lists retired by this call are the difference between
    // two snapshots: 5 before and 7 after print dropped=2. The live count comes from the second
    // snapshot alone.
    const nvn::HandleTableStats before = nvn::handle_table_stats();
    nvn::drop_lists_in_pool(v[0], v[1]);
    const nvn::HandleTableStats after = nvn::handle_table_stats();
    char line[160];
    std::snprintf(line, sizeof line, "poolfinal gpu=%#llx size=%llu dropped=%llu live=%zu",
                  ull(v[0]), ull(v[1]), ull(after.pool_drops - before.pool_drops), after.live);
    return line;
}

std::string probe_describe(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 1)) return "error: describe takes HANDLE";
    // Joined as a string rather than through a fixed buffer, so the explanation is never cut
    // short.
    return "describe handle=" + std::to_string(v[0]) + " " + nvn::describe_missing_handle(v[0]);
}

std::string probe_live(const std::vector<std::string>&) {
    // The table's figures come from one snapshot, while next is read separately from the command
    // counters. Nothing is changed by this probe.
    const nvn::HandleTableStats s = nvn::handle_table_stats();
    char line[256];
    std::snprintf(line, sizeof line,
                  "live handles=%zu queued=%zu overlap=%llu pool=%llu safety=%llu safety_used=%llu "
                  "next=%llu",
                  s.live, s.queued, ull(s.overlap_drops), ull(s.pool_drops), ull(s.safety_drops),
                  ull(s.safety_drops_used), ull(nvn::command_counters().next_handle.load()));
    return line;
}

std::string probe_dump(const std::vector<std::string>& arguments) {
    std::vector<uint64_t> v;
    if (!numbers(arguments, v, 1)) return "error: dump takes HANDLE";
    // Peeks, so dumping a handle does not count as a use. The line grows as a string because its
    // length depends on the number of commands.
    const nvn::CmdListRef list = nvn::peek_cmd_list(v[0]);
    if (!list) return "dump handle=" + std::to_string(v[0]) + " found=no";
    std::string line = "dump handle=" + std::to_string(v[0]) +
                       " cmds=" + std::to_string(list->commands.size()) +
                       " payloads=" + std::to_string(list->payloads.size()) + " indexes=";
    for (size_t k = 0; k < list->commands.size(); ++k) {
        if (k) line += ',';
        line += std::to_string(list->commands[k].payload_index);
    }
    // Keeps the field from being empty when the list has no commands. Two commands with payload
    // indexes 3 and 4 print indexes=3,4.
    if (list->commands.empty()) line += '-';
    return line;
}

// Each row holds the command's name, its arguments, the help text, the argument count and the
// function. The count must equal what the function reads, as the probes index their arguments
// without checking the size. The help texts quote the printed lines, so a changed format string
// needs its row changed too.
const ProbeCommands cmd_commands{
    {"init", "CB",
     "Calls nvnCommandBufferInitialize's host entry for the command buffer at guest address CB. "
     "Prints \"init cb=CB x0=1\".",
     1, &probe_init},
    {"pool", "POOL GPU SIZE",
     "Registers a memory pool object at guest address POOL with GPU address GPU and SIZE bytes. "
     "Prints \"pool pool=POOL gpu=GPU size=SIZE\".",
     3, &probe_pool},
    {"addmem", "CB POOL OFFSET SIZE",
     "Calls nvnCommandBufferAddCommandMemory's host entry. Prints \"addmem cb=CB pool=POOL "
     "size=S used=U\" with the command memory size and used amount read back through the "
     "getters.",
     4, &probe_addmem},
    {"record", "CB OP PAYLOAD",
     "Records one command of op code OP (0..40, other fields zero) into CB; PAYLOAD is - for "
     "none, empty for zero bytes, else hexadecimal bytes (0a0b0c). Prints \"record cb=CB op=OP "
     "payload=BYTES accepted=yes|no unknown=N\", N the records into unknown command buffers so "
     "far.",
     3, &probe_record},
    {"end", "CB",
     "Calls nvnCommandBufferEndRecording's host entry. Prints \"end cb=CB handle=H range=A-B "
     "pool=P cmds=N payloads=M\" with the handle's range of command memory (end exclusive).",
     1, &probe_end},
    {"find", "HANDLE",
     "Looks the handle up as a submit would (counting a use). Prints \"find handle=H found=yes "
     "cmds=N uses=U\", or \"find handle=H found=no why=TEXT\" with the missing-handle text.",
     1, &probe_find},
    {"poolfinal", "GPU SIZE",
     "Retires the lists whose command memory starts in [GPU, GPU+SIZE), as a memory pool "
     "finalise does. Prints \"poolfinal gpu=GPU size=SIZE dropped=N live=L\".",
     2, &probe_poolfinal},
    {"describe", "HANDLE",
     "Prints \"describe handle=H TEXT\", TEXT saying why the handle names no list.", 1,
     &probe_describe},
    {"live", "",
     "Prints \"live handles=N queued=Q overlap=A pool=B safety=C safety_used=D next=H\": live "
     "handles, queued pairs, drops by reason and the next handle to be issued.",
     0, &probe_live},
    {"dump", "HANDLE",
     "Prints \"dump handle=H cmds=N payloads=M indexes=I,...\" with each command's "
     "payload_index in order (\"-\" for none), or \"dump handle=H found=no\".",
     1, &probe_dump},
};

} // namespace

} // namespace nx::probe
