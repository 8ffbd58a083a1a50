// The native materials on the real device (headless): one program linked
// from a description file, every descriptor write it gets printed with the
// bytes staged for it, under the caller's switches.
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "tools/nvnprobe/probe.h"
#include "tools/nvnprobe/probe_device.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using ull = unsigned long long;

// The guest memory the description's offsets address: 1 MiB in one pool.
constexpr size_t kGuestBytes = 1 << 20;
// Page-aligned backing store for the one pool. It outlives a run, so materials() clears it before
// reading a description; otherwise bytes staged from an earlier description would show up in the
// next result.
alignas(4096) uint8_t g_guest[kGuestBytes];

// The pool is set up once, on the first call, and later calls get the same address back. A
// repeated run therefore neither reserves a second GPU range nor registers the pool again, and
// offset 0x100 means base + 0x100 in each run.
uint64_t guest_gpu_base() {
    static const uint64_t base = [] {
        nvn::MemoryPool* pool = nvn::initialize_object<nvn::MemoryPool>(0x7600000000);
        pool->memory = reinterpret_cast<uintptr_t>(g_guest);
        pool->size = kGuestBytes;
        pool->gpu_address = nvn::allocate_gpu_range(kGuestBytes);
        // Registration comes last because it is handed the finished pool: memory, size and GPU
        // address must already be filled in.
        nvn::register_pool_gpu_range(pool);
        return pool->gpu_address;
    }();
    return base;
}

const nvn::ShaderRecord* load_shader(const std::string& path, std::string& error) {
    return load_probe_shader(path, 0x3a7e000000000000ull, error);
}

// Turns two digits at a time into one byte, so "0a1b" appends 0x0a and 0x1b. Odd lengths are
// refused before anything is appended, while a bad pair leaves the earlier bytes in out, so a
// false result means out must not be used. Empty text succeeds with no bytes.
bool hex_bytes(const std::string& text, std::vector<uint8_t>& out) {
    if (text.size() % 2) return false;
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
        out.push_back(uint8_t(v));
    }
    return true;
}

// Only the zero tail is folded into a count; zeros between other bytes stay. 01 00 02 00 00 gives
// "010002 (+2 zero bytes)", sixteen zeros give " (+16 zero bytes)", and a size of 0 gives "-".
std::string hex_of(const uint8_t* bytes, uint64_t size) {
    uint64_t used = size;
    while (used && bytes[used - 1] == 0) --used;
    std::string s;
    char part[4];
    for (uint64_t i = 0; i < used; ++i) {
        std::snprintf(part, sizeof part, "%02x", bytes[i]);
        s += part;
    }
    if (used < size) s += " (+" + std::to_string(size - used) + " zero bytes)";
    return s.empty() ? "-" : s;
}

// The staged bytes of a write, when they live in the upload buffer.
std::string staged(const VkDescriptorBufferInfo& info) {
    // Bytes are read through the upload buffer's host mapping, so a write that points into another
    // buffer, or past the end of this one, is printed as "?".
    const nvn::UploadBufferState& upload = nvn::vulkan_context().upload;
    if (info.buffer != upload.buffer || info.offset + info.range > upload.size) return "?";
    return hex_of(upload.mapped + info.offset, info.range);
}

// Reads the whole description into the replay state, the guest memory and the shader records, then
// links once and prints what the linker left in material_writes(). Table, bytes and viewport lines
// may thus stand anywhere, while role and constants lines must follow the shader they change. The
// first bad line ends the run before anything is linked.
std::string materials(const std::vector<std::string>& a) {
    std::ifstream f(a[0]);
    if (!f) return "error: cannot read " + a[0];
    if (!probe_device()) return "error: no Vulkan device";
    // Held until return, because the replay state, the guest block and the linker's writes are all
    // shared, and the writes are still being read while the result is built.
    std::lock_guard hold(nvn::vulkan_mutex());
    const uint64_t base = guest_gpu_base();
    nvn::ReplayState& state = nvn::replay_state();
    // Starts from a default state so that tables and a viewport set by an earlier description do
    // not reach this one.
    state = nvn::ReplayState{};
    std::memset(g_guest, 0, kGuestBytes);
    std::vector<const nvn::ShaderRecord*> shaders;
    std::string line;
    int number = 0;
    while (std::getline(f, line)) {
        // Counted before blank and comment lines are skipped, so the number in an error is the
        // line's real position in the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream in(line);
        std::string word;
        // A comment is recognised by its first word. Text after the last value a line needs is
        // left unread.
        if (!(in >> word) || word[0] == '#') continue;
        const std::string where = a[0] + ":" + std::to_string(number) + ": ";
        if (word == "shader") {
            std::string path, error;
            in >> path;
            const nvn::ShaderRecord* r = load_shader(path, error);
            if (!r) return "error: " + where + error;
            shaders.push_back(r);
        } else if (word == "role") {
            // role SET BINDING ROLE SLOT: the last shader's binding.
            unsigned set = 0, binding = 0, role = 0;
            int slot = -1;
            // The role number is cast straight to BindingKind, so the range is checked here first.
            // The slot is signed and may be negative.
            if (!(in >> set >> binding >> role >> slot) || shaders.empty() || role > 9)
                return "error: " + where + "role takes SET BINDING ROLE(0..9) SLOT after a shader";
            // The loaded record is edited in place through the cast. This has to happen before the
            // pipeline layout and the link below, which both take these same records.
            auto* r = const_cast<nvn::ShaderRecord*>(shaders.back());
            bool found = false;
            for (nvn::ShaderBinding& b : r->reflection.bindings)
                if (b.set == set && b.binding == binding) {
                    b.role = nvn::BindingKind(role);
                    b.slot = slot;
                    found = true;
                }
            if (!found) return "error: " + where + "no such binding";
        } else if (word == "constants") {
            std::string hex;
            in >> hex;
            std::vector<uint8_t> bytes;
            if (shaders.empty() || !hex_bytes(hex, bytes))
                return "error: " + where + "constants takes HEX after a shader";
            const_cast<nvn::ShaderRecord*>(shaders.back())->constant_data = bytes;
        } else if (word == "uniform" || word == "storage") {
            unsigned stage = 0, slot = 0;
            uint64_t offset = 0, size = 0;
            std::string o, s;
            // Offset and size are read as words and given to parse_number, since plain stream
            // extraction would stop at the x of a value such as 0x100. Stage and slot are checked
            // here because they index the state's tables directly.
            if (!(in >> stage >> slot >> o >> s) || !parse_number(o, offset) ||
                !parse_number(s, size) || stage >= nvn::kReplayStages ||
                slot >= (word == "uniform" ? nvn::kUniformSlots : nvn::kStorageSlots))
                return "error: " + where + word + " takes STAGE SLOT OFFSET SIZE";
            // Offsets past the guest memory stand for unmapped addresses.
            (word == "uniform" ? state.uniform[stage][slot]
                               : state.storage[stage][slot]) = {base + offset, size};
        } else if (word == "bytes") {
            std::string o, hex;
            uint64_t offset = 0;
            std::vector<uint8_t> bytes;
            if (!(in >> o >> hex) || !parse_number(o, offset) || !hex_bytes(hex, bytes) ||
                offset + bytes.size() > kGuestBytes)
                return "error: " + where + "bytes takes OFFSET HEX inside 1 MiB";
            std::memcpy(g_guest + offset, bytes.data(), bytes.size());
        } else if (word == "viewport") {
            int w = 0, h = 0;
            if (!(in >> w >> h)) return "error: " + where + "viewport takes WIDTH HEIGHT";
            // Only width and height are replaced; elements 0 and 1 keep the values of the reset
            // state.
            state.viewport[2] = w;
            state.viewport[3] = h;
            state.viewport_set = true;
        } else {
            return "error: " + where + "unknown line " + word;
        }
    }
    if (shaders.empty()) return "error: " + a[0] + ": no shader";
    // Made after the last line is read, so it sees the roles and slots as the description leaves
    // them.
    const nvn::DescriptorLayoutRecord* layout = nvn::get_pipeline_layout(shaders);
    if (!layout) return "error: the pipeline layout could not be made";
    nvn::LinkNativeMaterials(VK_NULL_HANDLE, shaders, layout);
    // writes and set_indices run in parallel: entry i of one belongs to entry i of the other. The
    // set number comes from there because a VkWriteDescriptorSet holds a set handle, not a number.
    const nvn::MaterialWrites& out = nvn::material_writes();
    std::string result = "materials shaders=" + std::to_string(shaders.size()) +
                         " writes=" + std::to_string(out.writes.size()) +
                         " compact=" + (out.compact_on ? "yes" : "no");
    char head[96];
    for (size_t i = 0; i < out.writes.size(); ++i) {
        const VkWriteDescriptorSet& w = out.writes[i];
        std::snprintf(head, sizeof head, "\nwrite set=%u binding=%u type=%u", out.set_indices[i],
                      w.dstBinding, unsigned(w.descriptorType));
        result += head;
        // A filled pBufferInfo marks a buffer write, whose staged bytes can be shown; other writes
        // are printed as images without contents.
        if (w.pBufferInfo) {
            std::snprintf(head, sizeof head, " range=%llu bytes=", ull(w.pBufferInfo->range));
            result += head + staged(*w.pBufferInfo);
        } else {
            result += " image";
        }
    }
    return result;
}

// The line grammar in this help text repeats the word branches of materials(), so a new kind of
// line needs a change in both places.
const ProbeCommands material_commands{
    {"materials", "DESCRIPTION",
     "links one program on the device and prints every descriptor write; the description has "
     "one item a line: 'shader FILE.spv', 'role SET BINDING ROLE SLOT' and 'constants HEX' "
     "(for the last shader), 'uniform STAGE SLOT OFFSET SIZE' and 'storage STAGE SLOT OFFSET "
     "SIZE' (binding tables over 1 MiB of guest memory; a larger offset is unmapped), 'bytes "
     "OFFSET HEX' (guest bytes), 'viewport WIDTH HEIGHT' (the render size; 1280 720 without "
     "one), '#' comments; result: 'materials shaders=N writes=N compact=yes|no', then one "
     "'write set=S binding=B type=T range=R bytes=HEX' line per write, trailing zero bytes "
     "counted rather than shown",
     1, materials},
};

} // namespace
} // namespace nx::probe
