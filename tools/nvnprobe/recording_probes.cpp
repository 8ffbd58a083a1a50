// Probes of the recording entries: any registered entry called with given
// registers (and guest bytes placed first), the recorded lists in hex, the
// fixed-function conversion and the depth/stencil dynamic state.
#include "nx/core/quiet_read.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/depth_stencil.h"
#include "nx/nvn/cmd/fixed_function.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "tools/nvnprobe/probe.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace nx::probe {

namespace {

using ull = unsigned long long;

// Appends to bytes and stops at the first bad pair, so after false the vector may hold the part
// decoded so far. Empty text is valid and adds nothing.
bool hex_bytes(const std::string& text, std::vector<uint8_t>& bytes) {
    if (text.size() % 2) return false;
    for (size_t k = 0; k < text.size(); k += 2) {
        char* end = nullptr;
        const std::string pair = text.substr(k, 2);
        // The pair is converted on its own, so end shows whether both characters were digits: "4g"
        // stops at the g and is refused.
        const unsigned long byte = std::strtoul(pair.c_str(), &end, 16);
        if (*end != '\0') return false;
        bytes.push_back(static_cast<uint8_t>(byte));
    }
    return true;
}

std::string hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* p = static_cast<const uint8_t*>(data);
    for (size_t k = 0; k < size; ++k) {
        out += digits[p[k] >> 4];
        out += digits[p[k] & 15];
    }
    // The dash keeps a value after the "=" for an empty payload, so the result line still splits
    // into name=value fields.
    return out.empty() ? "-" : out;
}

// Guest memory is identity-mapped: bytes at ADDR need pages there.
bool place_bytes(uint64_t address, const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return true;
    if (!guest_range_readable(address, bytes.size())) {
        // Windows reserves address space at 64 KiB boundaries, so the range is widened to them.
        // For 16 bytes at 0x12345 it becomes 0x10000 to 0x20000; 8 bytes at 0x1FFFC cross a
        // boundary and need 0x10000 to 0x30000.
        const uint64_t start = address & ~uint64_t{0xFFFF};
        const uint64_t end = (address + bytes.size() + 0xFFFF) & ~uint64_t{0xFFFF};
        // The first call works where the address range is free. It fails if some of it is already
        // reserved, and the second then only commits pages inside that reservation, which leaves
        // the contents of pages already committed as they were.
        if (!VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_RESERVE | MEM_COMMIT,
                          PAGE_READWRITE) &&
            !VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_COMMIT, PAGE_READWRITE))
            return false;
    }
    std::memcpy(reinterpret_cast<void*>(address), bytes.data(), bytes.size());
    return true;
}

// Set by the cb command and passed as X0 by each entry line after it. Until the first cb line it
// is zero, and entries are called with that.
uint64_t current_cb = 0;

// A missing command buffer or list counts as zero commands, so probe_entry can compare before and
// after without testing for either.
size_t recorded_count(uint64_t cb) {
    nvn::CommandBuffer* b = nvn::find_command_buffer(cb);
    return b && b->list ? b->list->commands.size() : 0;
}

std::string probe_cb(const std::vector<std::string>& arguments) {
    uint64_t cb = 0;
    if (!parse_number(arguments[0], cb) || cb == 0) return "error: cb takes a non-zero CB";
    // Initialisation has to come before recording begins. A repeated cb line for the same address
    // runs both again.
    nvn::initialize_command_buffer(cb);
    nvn::begin_recording(cb);
    current_cb = cb;
    return "cb " + arguments[0] + " recording";
}

std::string probe_entry(const std::vector<std::string>& a) {
    // The name and all seven X values are required, zeros included, which makes eight; the float
    // and mem parts are optional and are told apart further down.
    if (a.size() < 8) return "error: usage: entry NAME X1..X7 [S0 S1 S2] [mem ADDR HEX]";
    const nvn::HostEntryFunction f = nvn::registered_host_function(a[0].c_str());
    if (!f) return "error: no host entry registered for " + a[0];
    CPU cpu{};
    cpu.x[0] = current_cb;
    // Register 30 is the link register on AArch64, so an entry that looks at its return address
    // finds this fixed value.
    cpu.x[30] = 0x7000000404;
    // The unsigned parse goes first so that the full 64-bit range works; strtoll alone would clamp
    // values above 0x7fffffffffffffff. Only text it refuses reaches the signed parse, where -1
    // becomes 0xffffffffffffffff.
    for (size_t k = 1; k <= 7; ++k)
        if (!parse_number(a[k], cpu.x[k])) {
            char* end = nullptr; // negative values as two's complement
            const long long v = std::strtoll(a[k].c_str(), &end, 0);
            if (*end != '\0') return "error: X" + std::to_string(k) + " is not a number";
            cpu.x[k] = static_cast<uint64_t>(v);
        }
    size_t k = 8;
    // Takes up to three floats and stops early at "mem", leaving k at the first unused argument.
    // With "1.5 mem ADDR HEX" after X7, S0 is 1.5 and k ends at 9. Registers not given stay zero
    // from the CPU initialiser.
    for (unsigned s = 0; s < 3 && k < a.size() && a[k] != "mem"; ++s, ++k) {
        char* end = nullptr;
        const float v = std::strtof(a[k].c_str(), &end);
        if (*end != '\0') return "error: S" + std::to_string(s) + " is not a number";
        set_s_register(cpu, s, v);
    }
    // Whatever is left has to be exactly the three mem words, so a fourth float is an error here.
    // The size test comes before the two reads after it and keeps them in range.
    if (k < a.size()) {
        uint64_t address = 0;
        std::vector<uint8_t> bytes;
        if (a[k] != "mem" || k + 3 != a.size() || !parse_number(a[k + 1], address) ||
            !hex_bytes(a[k + 2], bytes))
            return "error: expected mem ADDR HEX at the end";
        // Done before the call so the entry can read the bytes, and after all parsing so a
        // malformed line writes nothing. The bytes stay in place for later lines.
        if (!place_bytes(address, bytes)) return "error: no memory at " + a[k + 1];
    }
    const size_t before = recorded_count(current_cb);
    f(cpu);
    const size_t after = recorded_count(current_cb); // a new list after an end
    char line[192];
    // A call that swaps in a new list can leave fewer commands than before, and the unsigned
    // difference would wrap. So 5 then 8 prints 3, but 5 then 0 prints 0.
    std::snprintf(line, sizeof line, "entry %s x0=%#llx recorded=%zu", a[0].c_str(), ull(cpu.x[0]),
                  after >= before ? after - before : 0);
    return line;
}

std::string probe_hexdump(const std::vector<std::string>& arguments) {
    uint64_t handle = 0;
    if (!parse_number(arguments[0], handle)) return "error: hexdump takes HANDLE";
    const nvn::CmdListRef list = nvn::peek_cmd_list(handle);
    if (!list) return "hexdump handle=" + arguments[0] + " found=no";
    std::string line = "hexdump handle=" + arguments[0];
    // Commands are dumped as raw memory, in host byte order: a 32-bit field of 1 reads 01000000.
    for (size_t k = 0; k < list->commands.size(); ++k)
        line += " cmd" + std::to_string(k) + "=" + hex(&list->commands[k], sizeof(nvn::Cmd));
    for (size_t k = 0; k < list->payloads.size(); ++k)
        line += " payload" + std::to_string(k) + "=" +
                hex(list->payloads[k].data(), list->payloads[k].size());
    return line;
}

std::string probe_ffs(const std::vector<std::string>& arguments) {
    std::vector<uint8_t> bytes;
    // The size limit keeps the copy below inside the state. A dash skips the hex parser and leaves
    // bytes empty.
    if ((arguments[0] != "-" && !hex_bytes(arguments[0], bytes)) ||
        bytes.size() > sizeof(nvn::BoundFixedState))
        return "error: ffs takes - or up to " + std::to_string(sizeof(nvn::BoundFixedState)) +
               " hexadecimal bytes";
    // Zeroed first, so a short input sets the leading fields and the rest stay zero.
    nvn::BoundFixedState in{};
    std::memcpy(&in, bytes.data(), bytes.size());
    nvn::FixedFunctionState out{};
    nvn::fill_fixed_function_state(out, in);
    // Copied into words because reading the struct through a uint32_t pointer would break aliasing
    // rules. The struct's size has to remain a multiple of 4, or the copy would run past the
    // array.
    uint32_t words[sizeof(out) / 4];
    std::memcpy(words, &out, sizeof(out));
    std::string line = "ffs";
    for (uint32_t w : words) {
        char text[16];
        std::snprintf(text, sizeof text, " %x", w);
        line += text;
    }
    return line;
}

// The Vulkan signatures below have no user pointer, so the recorders share this list;
// probe_dynstate clears it before each use.
std::vector<std::string> dynamic_calls;

// Has the signature of the Vulkan command it takes the place of, as do the three after it. The
// faces print as Vulkan's bits: 1 front, 2 back, 3 both.
VKAPI_ATTR void VKAPI_CALL note_reference(VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
    dynamic_calls.push_back("reference(" + std::to_string(f) + "," + std::to_string(v) + ")");
}
VKAPI_ATTR void VKAPI_CALL note_compare(VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
    dynamic_calls.push_back("compare(" + std::to_string(f) + "," + std::to_string(v) + ")");
}
VKAPI_ATTR void VKAPI_CALL note_write(VkCommandBuffer, VkStencilFaceFlags f, uint32_t v) {
    dynamic_calls.push_back("write(" + std::to_string(f) + "," + std::to_string(v) + ")");
}
VKAPI_ATTR void VKAPI_CALL note_bias(VkCommandBuffer, float constant, float clamp, float slope) {
    char text[96];
    std::snprintf(text, sizeof text, "bias(%g,%g,%g)", constant, clamp, slope);
    dynamic_calls.push_back(text);
}

std::string probe_dynstate(const std::vector<std::string>& arguments) {
    uint64_t handle = 0, slack = 0;
    if (!parse_number(arguments[0], handle) || !parse_number(arguments[1], slack) || slack > 1)
        return "error: dynstate takes HANDLE SLACK (0 or 1)";
    const nvn::CmdListRef list = nvn::peek_cmd_list(handle);
    if (!list) return "dynstate handle=" + arguments[0] + " found=no";
    size_t applied = 0;
    nvn::DepthStencilReplayState s; // as a replay starts
    // Applied in recorded order to one state, because a later command may change what an earlier
    // one set. Only the final state is turned into dynamic calls.
    for (const nvn::Cmd& c : list->commands) applied += nvn::apply_depth_stencil_command(c, s);
    dynamic_calls.clear();
    // The recorders are installed just for the one call that follows and taken out again right
    // after it. Left in place, they would also catch the calls of later commands.
    nvn::set_depth_stencil_device_calls(
        {&note_reference, &note_compare, &note_write, &note_bias, true});
    // No command buffer is needed, since the recorders ignore that argument.
    nvn::set_dynamic_depth_stencil(VK_NULL_HANDLE,
                                   nvn::dynamic_depth_stencil_record(s, slack != 0));
    nvn::set_depth_stencil_device_calls({});
    char line[256];
    std::snprintf(
        line, sizeof line, "dynstate applied=%zu bounds=%u(%g..%g) clamp=%u calls=", applied,
        s.depth_bounds_enable, s.depth_bounds_min, s.depth_bounds_max, s.depth_clamp_enable);
    std::string out = line;
    for (size_t k = 0; k < dynamic_calls.size(); ++k) out += (k ? "," : "") + dynamic_calls[k];
    return out;
}

const ProbeCommands recording_commands{
    {"cb", "CB",
     "Initialises the command buffer at guest address CB, begins recording and makes it X0 of "
     "later entry lines. Prints \"cb CB recording\".",
     1, &probe_cb},
    {"entry", "NAME X1..X7 [S0 S1 S2] [mem ADDR HEX]",
     "Calls the host entry registered under NAME with X0 = the cb command's command buffer, X1 "
     "to X7 (numbers; negative ones as two's complement), S0 to S2 when given (floats), after "
     "writing the hexadecimal bytes HEX at guest address ADDR (pages are committed there when "
     "none are). Prints \"entry NAME x0=X0 recorded=N\", N the commands it added to the list.",
     kAnyArguments, &probe_entry},
    {"hexdump", "HANDLE",
     "Prints \"hexdump handle=H cmd0=HEX ... payload0=HEX ...\": each 128-byte command and each "
     "payload of the ended list in hexadecimal (\"-\" for an empty payload), or \"hexdump "
     "handle=H found=no\".",
     1, &probe_hexdump},
    {"ffs", "HEX",
     "Converts a bound fixed-function state (its bytes in hexadecimal, zero-filled; - for all "
     "zero: eight 28-byte blend records, the colour, channel-mask, depth/stencil and polygon "
     "records, the depth-clamp and alpha-to-coverage words) and prints \"ffs W0 W1 ...\", the "
     "89 words of the Vulkan-ready record in hexadecimal.",
     1, &probe_ffs},
    {"dynstate", "HANDLE SLACK",
     "Applies the list's depth/stencil commands to the replay state and sets the dynamic state "
     "from it (SLACK 0 or 1) through a table that notes the calls. Prints \"dynstate applied=N "
     "bounds=E(MIN..MAX) clamp=C calls=reference(FACES,V),compare(..),write(..),bias(C,CLAMP,"
     "S)\".",
     2, &probe_dynstate},
};

} // namespace

} // namespace nx::probe
