// fastprobe: runs nx/fast's real code from the outside. Reads a line script
// and prints one result line per command; never asserts.
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/core/motion_tables.h"
#include "nx/core/transform_math.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/guarded_reads.h"
#include "nx/fast/state_decoders.h"
#include "nx/fast/texture_patch.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/pace/guarded_access.h"
#include "tools/fastprobe/fastprobe_puzzle.h"
#include "tools/fastprobe/instances_probe.h"
#include "tools/fastprobe/mirror_probe.h"
#include "tools/fastprobe/packets_probe.h"

#include <windows.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx;

// Guest addresses double as host pointers in this probe, so main has to map this 4 KiB page and
// the scratch block at these exact values before a command runs. A frontend command writes through
// them with plain memcpy.
constexpr uint64_t kSlotPage = 0x7000ccf000;
// Base of the variables the slots point to. It lies inside the slot page at offset 0xa00, leaving
// 0x600 bytes, so a slot more than 0x5f8 above kSlotBufferMap would get a variable outside the
// mapped page.
constexpr uint64_t kVariables = 0x7000ccfa00;
constexpr uint64_t kScratch = 0x7100000000; // the probe's guest memory
constexpr uint64_t kScratchSize = 0x10000;
// Halfway up the scratch block: the stack grows down from here towards the context at offset 0,
// and 32 KiB above stay free for the data a mem argument places.
constexpr uint64_t kStackTop = kScratch + 0x8000;
// Loaded into X30 as the return address. The result line prints x30 afterwards, so a function that
// fails to restore the link register shows up there.
constexpr uint64_t kCaller = 0x7000123450;

// Ties a script name to the enum value that front_end_address turns into the guest address to run.
struct Function {
    const char* name;
    fast::FrontEndFunction f;
};
// The lookup in frontend keeps the last match, so names have to stay unique. The help text repeats
// this list by hand and needs the same change when an entry is added.
constexpr Function kFunctions[] = {
    {"map-buffer", fast::FrontEndFunction::MapBuffer},
    {"buffer-address", fast::FrontEndFunction::BufferAddress},
    {"dispatch", fast::FrontEndFunction::Dispatch},
    {"draw-arrays", fast::FrontEndFunction::DrawArrays},
    {"draw-indexed", fast::FrontEndFunction::DrawIndexed},
    {"bind-program", fast::FrontEndFunction::BindProgram},
    {"bind-vertex-buffer", fast::FrontEndFunction::BindVertexBuffer},
    {"set-polygon-state", fast::FrontEndFunction::SetPolygonState},
    {"set-blend-state", fast::FrontEndFunction::SetBlendState},
    {"set-depth-stencil-state", fast::FrontEndFunction::SetDepthStencilState},
    {"bind-vertex-layout", fast::FrontEndFunction::BindVertexLayout},
    {"set-viewport-scissor", fast::FrontEndFunction::SetViewportScissor},
    {"clear-depth-stencil", fast::FrontEndFunction::ClearDepthStencil},
    {"bind-pools", fast::FrontEndFunction::BindPools},
    {"bind-texture", fast::FrontEndFunction::BindTexture},
    {"bind-uniform-range", fast::FrontEndFunction::BindUniformRange},
    {"bind-storage-range", fast::FrontEndFunction::BindStorageRange},
};

// Pairs the guest address of a pointer slot with the entry point whose stub the fixture places
// behind it.
struct SlotEntry {
    uint64_t slot;
    const char* name;
};
// Neighbouring slots are written as a base plus multiples of 8, because a slot is one 64-bit
// pointer: kSlotRasterToggles + 16 is the third pointer of that run. frontend walks the table on
// each call and rebuilds the whole chain from it.
constexpr SlotEntry kSlotEntries[] = {
    {fast::kSlotBufferMap, "nvnBufferMap"},
    {fast::kSlotBufferGetAddress, "nvnBufferGetAddress"},
    {fast::kSlotDispatchCompute, "nvnCommandBufferDispatchCompute"},
    {fast::kSlotDrawArrays, "nvnCommandBufferDrawArrays"},
    {fast::kSlotDrawElementsBaseVertex, "nvnCommandBufferDrawElementsBaseVertex"},
    {fast::kSlotBindProgram, "nvnCommandBufferBindProgram"},
    {fast::kSlotBindVertexBuffer, "nvnCommandBufferBindVertexBuffer"},
    {fast::kSlotGetTextureHandle, "nvnDeviceGetTextureHandle"},
    {fast::kSlotBindTexture, "nvnCommandBufferBindTexture"},
    {fast::kSlotBindUniformBuffer, "nvnCommandBufferBindUniformBuffer"},
    {fast::kSlotBindStorageBuffer, "nvnCommandBufferBindStorageBuffer"},
    {fast::kSlotBindPolygonState, "nvnCommandBufferBindPolygonState"},
    {fast::kSlotSetPolygonOffsetClamp, "nvnCommandBufferSetPolygonOffsetClamp"},
    {fast::kSlotBindMultisampleState, "nvnCommandBufferBindMultisampleState"},
    {fast::kSlotRasterToggles, "nvnCommandBufferSetSampleMask"},
    {fast::kSlotRasterToggles + 8, "nvnCommandBufferSetDepthClamp"},
    {fast::kSlotRasterToggles + 16, "nvnCommandBufferSetRasterizerDiscard"},
    {fast::kSlotRasterToggles + 24, "nvnCommandBufferSetConservativeRasterEnable"},
    {fast::kSlotBindBlendState, "nvnCommandBufferBindBlendState"},
    {fast::kSlotBindColorState, "nvnCommandBufferBindColorState"},
    {fast::kSlotBindChannelMaskState, "nvnCommandBufferBindChannelMaskState"},
    {fast::kSlotSetBlendColor, "nvnCommandBufferSetBlendColor"},
    {fast::kSlotBindDepthStencilState, "nvnCommandBufferBindDepthStencilState"},
    {fast::kSlotStencilSetters, "nvnCommandBufferSetStencilMask"},
    {fast::kSlotStencilSetters + 8, "nvnCommandBufferSetStencilValueMask"},
    {fast::kSlotStencilSetters + 16, "nvnCommandBufferSetStencilRef"},
    {fast::kSlotSetDepthBounds, "nvnCommandBufferSetDepthBounds"},
    {fast::kSlotBindVertexAttribState, "nvnCommandBufferBindVertexAttribState"},
    {fast::kSlotBindVertexStreamState, "nvnCommandBufferBindVertexStreamState"},
    {fast::kSlotSetDepthRange, "nvnCommandBufferSetDepthRange"},
    {fast::kSlotSetViewports, "nvnCommandBufferSetViewports"},
    {fast::kSlotSetScissors, "nvnCommandBufferSetScissors"},
    {fast::kSlotSetDepthRanges, "nvnCommandBufferSetDepthRanges"},
    {fast::kSlotSetScissor, "nvnCommandBufferSetScissor"},
    {fast::kSlotClearDepthStencil, "nvnCommandBufferClearDepthStencil"},
    {fast::kSlotSetTexturePool, "nvnCommandBufferSetTexturePool"},
    {fast::kSlotSetSamplerPool, "nvnCommandBufferSetSamplerPool"},
};
// The guest function the fixture puts behind the clear's 0x7000ccf290.
constexpr uint64_t kClearTarget = 0x70003303a0;

// The whole text must be a number: trailing characters make it fail, and so does empty text. On
// failure value may already have been overwritten, so callers must not use it. A number too large
// for 64 bits comes back as the largest uint64_t, as strtoull defines, which the callers' range
// checks then meet.
bool parse_number(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    // A bare "0x" has length 2 and is therefore not taken as hex; the decimal parse stops at the x
    // and the text is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    // The base is given explicitly, so a leading zero does not mean octal: "010" is ten.
    value = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    return end && *end == '\0' && text.size() > (hex ? 2u : 0u);
}

// Writes are taken only inside the probe's own memory and the slot page.
bool writable(uint64_t address, uint64_t size) {
    // Comparing the size first keeps bytes - size from wrapping, and subtracting the base avoids
    // address + size, which could overflow. With 0x10000 bytes, offset 0xfff0 and size 0x10 pass
    // because 0xfff0 <= 0xfff0; size 0x11 fails because 0xfff0 > 0xffef.
    const auto inside = [&](uint64_t base, uint64_t bytes) {
        return address >= base && size <= bytes && address - base <= bytes - size;
    };
    return inside(kScratch, kScratchSize) || inside(kSlotPage, 0x1000);
}

// Bytes come out in address order with the high digit first, so a little-endian word 0x01020304
// prints as 04030201.
std::string hex_bytes(const void* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t k = 0; k < n; ++k) {
        out += digits[b[k] >> 4];
        out += digits[b[k] & 15];
    }
    return out;
}

// One buffer shared by every call to hex: the returned pointer holds its text only until the next
// call. Callers append it to a std::string at once, and two calls in one expression would show the
// same number twice. The longest text, 0x and 16 digits, fits with its terminator in 19 bytes.
char hex_line[32];
const char* hex(uint64_t v) {
    // The # flag adds the 0x prefix except for zero, which prints as plain 0.
    std::snprintf(hex_line, sizeof hex_line, "%#llx", static_cast<unsigned long long>(v));
    return hex_line;
}

// frontend FUNC [reg Xn=V] [mem ADDR HEX]...
std::string frontend(const std::vector<std::string>& words) {
    if (words.empty()) return "error: usage: frontend FUNC [reg Xn=V] [mem ADDR HEX]...";
    const Function* function = nullptr;
    for (const Function& f : kFunctions)
        if (words[0] == f.name) function = &f;
    if (!function) return "error: unknown front-end function " + words[0];

    // A fresh command buffer in the context at X0's default place, every slot
    // naming a variable that holds its entry's stub.
    std::memset(reinterpret_cast<void*>(kScratch), 0, kScratchSize);
    // Static, so it advances for the life of the process: the first command records under
    // 0x1100000000, the next under 0x1100001000. No two frontend commands share a handle, and a
    // command later refused for a bad argument still uses one up.
    static uint64_t next_command_buffer = 0x1100000000;
    const uint64_t cb = next_command_buffer;
    next_command_buffer += 0x1000;
    nvn::initialize_command_buffer(cb);
    // The front-end functions receive the context in X0, so the command buffer has to be stored at
    // its field there and not passed in a register.
    std::memcpy(reinterpret_cast<void*>(kScratch + fast::kContextCommandBuffer), &cb, 8);
    // Builds two levels of indirection: the slot holds the address of a variable and the variable
    // holds the stub. Slots and variables are rewritten on every call, which undoes what an
    // earlier mem argument did to them; other bytes of the slot page keep their values between
    // commands.
    for (const SlotEntry& e : kSlotEntries) {
        // The variables keep the spacing of the slots, so distinct slots get distinct variables.
        // The slot at kSlotBufferMap uses kVariables itself, and one 0x20 further on uses
        // kVariables + 0x20.
        const uint64_t variable = kVariables + (e.slot - fast::kSlotBufferMap);
        // The two toggles no driver implements resolve to the traced
        // placeholder, as the driver's loader gives them.
        const uint64_t stub = nvn::graphics_get_proc_address(e.name, &nvn::traced_proc_stub);
        std::memcpy(reinterpret_cast<void*>(e.slot), &variable, 8);
        std::memcpy(reinterpret_cast<void*>(variable), &stub, 8);
    }
    {
        // This slot follows the same slot-to-variable chain, but its variable holds a guest
        // function's address instead of a stub from the entry registry, so it cannot be a row of
        // kSlotEntries.
        const uint64_t variable = kVariables + (fast::kSlotClearTarget - fast::kSlotBufferMap);
        std::memcpy(reinterpret_cast<void*>(fast::kSlotClearTarget), &variable, 8);
        std::memcpy(reinterpret_cast<void*>(variable), &kClearTarget, 8);
    }
    // Registers that no argument names start at zero, which makes the printed result depend only
    // on the script line and the fixture.
    GuestContext ctx{};
    ctx.x[0] = kScratch;
    ctx.x[30] = kCaller;
    ctx.sp = kStackTop;
    // Arguments apply in the order written, after the fixture is in place, so a later one
    // overrides an earlier one and mem can replace a slot or a context field. A keyword without
    // enough operands after it fails its length test and falls through to the unknown-argument
    // error.
    for (size_t k = 1; k < words.size(); ++k) {
        if (words[k] == "reg" && k + 1 < words.size()) {
            const std::string& a = words[++k];
            const size_t eq = a.find('=');
            uint64_t r = 0, v = 0;
            // The checks run left to right, so the register number and value are parsed only once
            // the = and the letter are known to be there. For X12=5 the = is at index 3 and
            // substr(1, 2) gives 12. The limit of 30 keeps the index inside the general registers;
            // SP is not reachable this way.
            if (eq == std::string::npos || a.size() < 2 || (a[0] != 'X' && a[0] != 'x') ||
                !parse_number(a.substr(1, eq - 1), r) || r > 30 ||
                !parse_number(a.substr(eq + 1), v))
                return "error: reg takes Xn=V with n 0 to 30";
            ctx.x[r] = v;
        } else if (words[k] == "vreg" && k + 1 < words.size()) {
            const std::string& a = words[++k];
            const size_t eq = a.find('=');
            uint64_t r = 0, v = 0;
            if (eq == std::string::npos || a.size() < 2 || (a[0] != 'V' && a[0] != 'v') ||
                !parse_number(a.substr(1, eq - 1), r) || r > 31 ||
                !parse_number(a.substr(eq + 1), v))
                return "error: vreg takes Vn=BITS with n 0 to 31";
            // Sets the low 64 bits and clears the high half, so a double or a pair of floats can
            // be given as one number.
            ctx.v[r] = {v, 0};
        } else if (words[k] == "fpcr" && k + 1 < words.size()) {
            if (!parse_number(words[++k], ctx.fpcr)) return "error: fpcr takes a number";
        } else if (words[k] == "mem" && k + 2 < words.size()) {
            uint64_t address = 0;
            const std::string& bytes = words[k + 2];
            // Two digits make one byte, so an odd count is refused before anything is decoded.
            if (!parse_number(words[k + 1], address) || bytes.size() % 2 != 0)
                return "error: mem takes ADDR and an even count of hex digits";
            std::vector<uint8_t> data;
            for (size_t d = 0; d < bytes.size(); d += 2) {
                uint64_t byte = 0;
                // The digits carry no prefix in the script, so one is added to make parse_number
                // read them as hex: "0a1b" becomes the bytes 0x0a, 0x1b in ascending addresses.
                if (!parse_number("0x" + bytes.substr(d, 2), byte))
                    return "error: mem takes ADDR and an even count of hex digits";
                data.push_back(static_cast<uint8_t>(byte));
            }
            // The address is used as a host pointer on the next step, so a range outside the
            // mapped pages must be refused here or the copy could fault and end the run.
            if (!writable(address, data.size()))
                return std::string("error: mem writes only inside ") + hex(kScratch) + "+64KiB";
            std::memcpy(reinterpret_cast<void*>(address), data.data(), data.size());
            // Skips the address and the data; the loop's own increment then moves to the next
            // keyword.
            k += 2;
        } else {
            return "error: unknown argument " + words[k];
        }
    }
    // Recording opens only after the arguments have been accepted, so none of the error returns
    // above leaves a recording open.
    nvn::begin_recording(cb);
    // The function runs as a guest call: pc selects it and dispatch takes the register state from
    // ctx, leaving the results there for the output below.
    ctx.pc = fast::front_end_address(function->f);
    dispatch(&ctx);
    const nvn::CmdListRef list = nvn::peek_cmd_list(nvn::end_recording(cb, 0));

    std::string line = "frontend " + words[0];
    // Registers are printed after the call, including those the function was not meant to change,
    // so a comparison of two result lines catches a clobbered register as well as a wrong return
    // value.
    for (int r = 0; r <= 30; ++r) line += " x" + std::to_string(r) + "=" + hex(ctx.x[r]);
    line += std::string(" sp=") + hex(ctx.sp);
    line += std::string(" nzcv=") + hex(ctx.nzcv);
    // The AArch64 calling convention makes a callee preserve the low half of V8, while V0 to V2
    // may be changed freely; printing both kinds covers results and preservation.
    for (int r : {0, 1, 2, 8}) line += " v" + std::to_string(r) + "=" + hex(ctx.v[r].lo);
    // Dumps what the function left in its stack frame. The window follows the final SP: if that is
    // back at 0x7100008000, it covers 0x7100007f00 to 0x7100007fff. It is read through a host
    // pointer, so SP must still be inside mapped memory.
    line += " below_sp=" + hex_bytes(reinterpret_cast<const void*>(ctx.sp - 256), 256);
    // A missing list counts as zero commands, so the line keeps its shape and the loop below does
    // not touch the null reference.
    const size_t n = list ? list->commands.size() : 0;
    line += " cmds=" + std::to_string(n);
    for (size_t k = 0; k < n; ++k) line += " " + hex_bytes(&list->commands[k], sizeof(nvn::Cmd));
    return line;
}

// decode OBJECT W0 [W1]: one state object's words through the front end's
// decoders.
std::string decode(const std::vector<std::string>& words) {
    if (words.empty()) return "error: usage: decode OBJECT W0 [W1]";
    const fast::StateLayout* layout = fast::find_state_layout(words[0].c_str());
    if (!layout) return "error: unknown state object " + words[0];
    // A state object is a run of 32-bit words: 4 bytes ask for one word and 8 for two. The array
    // below holds two, which is the most a layout may have here.
    const size_t count = layout->bytes / 4;
    uint64_t w[2] = {};
    if (words.size() != 1 + count)
        return "error: decode " + words[0] + " takes " + std::to_string(count) + " word" +
               (count > 1 ? "s" : "");
    // Values above 32 bits are refused instead of being cut down by the casts in the decode call.
    for (size_t k = 0; k < count; ++k)
        if (!parse_number(words[1 + k], w[k]) || w[k] > 0xffffffffu)
            return "error: decode " + words[0] + ": a word is a 32-bit number";
    uint32_t values[fast::kMaxStateFields];
    // For a one-word object the second argument is the zero that w was initialised with.
    fast::decode_state(*layout, static_cast<uint32_t>(w[0]), static_cast<uint32_t>(w[1]), values);
    std::string line = "decode " + words[0];
    // Only the first layout->count values are printed; the rest of the array is left over from its
    // fixed maximum size.
    for (uint32_t k = 0; k < layout->count; ++k) line += std::string(" ") + hex(values[k]);
    return line;
}

// Reads `count` floats given as their bits (8 hex digits each, 0x optional).
bool read_floats(const std::vector<std::string>& words, size_t& at, size_t count, float* out) {
    // The cursor belongs to the caller and moves one word per float, so successive calls read
    // successive arguments. On failure it stays at the offending word and the floats before it
    // have already been stored.
    for (size_t k = 0; k < count; ++k, ++at) {
        if (at >= words.size()) return false;
        std::string w = words[at];
        // Drops an optional prefix so that the length limit below counts digits alone.
        if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
        uint64_t v = 0;
        // Eight digits at most guarantees the value fits 32 bits, so the cast that follows loses
        // nothing. Shorter words are taken as having leading zeros: "0" is 0.0.
        if (w.empty() || w.size() > 8 || !parse_number("0x" + w, v)) return false;
        const uint32_t u = static_cast<uint32_t>(v);
        // Copies the bit pattern instead of converting the number, so 3f800000 gives 1.0 and a
        // NaN's or negative zero's bits are kept.
        std::memcpy(&out[k], &u, 4);
    }
    return true;
}

// The counterpart of read_floats: bits are printed, not decimals, so results can be compared
// exactly and fed back into another math line. Each word brings its own leading space, which lets
// callers append it directly; 1.0 gives " 3f800000".
std::string float_bits(const float* v, size_t n) {
    std::string out;
    char word[16];
    for (size_t k = 0; k < n; ++k) {
        uint32_t u;
        std::memcpy(&u, &v[k], 4);
        std::snprintf(word, sizeof word, " %08x", u);
        out += word;
    }
    return out;
}

// Same idea at 64 bits, for results computed in double: 1.0 gives " 3ff0000000000000".
std::string double_bits(double v) {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    char word[24];
    std::snprintf(word, sizeof word, " %016llx", static_cast<unsigned long long>(u));
    return word;
}

// math OP HEX...: one transform operation, floats in and out as their bits.
std::string math(const std::vector<std::string>& words) {
    using namespace nx::fast;
    if (words.empty()) return "error: usage: math OP HEX...";
    const std::string& op = words[0];
    // Cursor over the arguments, shared by the lambdas and read_floats below; word 0 is the
    // operation's name.
    size_t at = 1;
    const auto bad = [&] { return "error: math " + op + ": wrong arguments"; };
    // Each successful branch ends through here, which turns leftover words into an error: an
    // operation given too many arguments has already run, but its result is dropped.
    const auto done = [&](std::string line) {
        return at == words.size() ? "math " + op + line : bad();
    };
    ModelTransform a{}, b{}, out{};
    float t = 0;
    // Reads A and then B, 32 words in all. If A is malformed, B is not read.
    const auto two = [&] {
        return read_floats(words, at, 16, a.m) && read_floats(words, at, 16, b.m);
    };
    const auto ok = [](bool v) { return std::string(v ? " true" : " false"); };
    if (op == "interpolate_rigid_transform" || op == "lerp_affine_rows") {
        if (!two() || !read_floats(words, at, 1, &t)) return bad();
        // Both operations take the same arguments, A, B and T, so they share the parsing and
        // differ only in this call.
        if (op == "lerp_affine_rows")
            lerp_affine_rows(a, b, t, out);
        else
            interpolate_rigid_transform(a, b, t, out);
        return done(float_bits(out.m, 16));
    }
    if (op == "interpolate_rigid_transform_snapped") {
        uint64_t order = 0;
        // The bound on at is tested before at++ reads the word, and the order is limited to 32
        // bits so the cast to unsigned keeps its value.
        if (!two() || !read_floats(words, at, 1, &t) || at >= words.size() ||
            !parse_number(words[at++], order) || order > 0xffffffffu)
            return bad();
        interpolate_rigid_transform_snapped(a, b, t, out, static_cast<unsigned>(order));
        return done(float_bits(out.m, 16));
    }
    if (op == "compose_affine_3x4") {
        if (!two()) return bad();
        const bool r = compose_affine_3x4(a, b, out);
        // The matrix is printed whatever the answer, unlike the inversions below, so a false
        // result also shows what was left in out, which starts out zeroed.
        return done(ok(r) + float_bits(out.m, 16));
    }
    if (op == "invert_affine_3x4" || op == "invert_3x3") {
        if (!read_floats(words, at, 16, a.m)) return bad();
        const bool r = op == "invert_3x3" ? invert_3x3(a, out) : invert_affine_3x4(a, out);
        // The matrix is printed only when the inversion succeeded; a refusal is the single word
        // false.
        return done(ok(r) + (r ? float_bits(out.m, 16) : std::string()));
    }
    if (op == "rigid_column_scales") {
        float scales[3] = {};
        if (!read_floats(words, at, 16, a.m)) return bad();
        const bool r = rigid_column_scales(a, scales);
        return done(ok(r) + (r ? float_bits(scales, 3) : std::string()));
    }
    if (op == "rotation_to_quaternion") {
        // Left uninitialised because read_floats must fill all three before the conversion is
        // reached.
        float scales[3];
        if (!read_floats(words, at, 16, a.m) || !read_floats(words, at, 3, scales)) return bad();
        const Quaternion q = rotation_to_quaternion(a, scales);
        // Fixes the printed order as w, x, y, z, independent of how Quaternion lays out its
        // members.
        const float wxyz[4] = {q.w, q.x, q.y, q.z};
        return done(float_bits(wxyz, 4));
    }
    if (op == "rigid_frame_features") {
        if (!read_floats(words, at, 16, a.m)) return bad();
        RigidFrameFeatures f;
        rigid_frame_features(a, f);
        // The two flags come first, then nine rotation floats and the scales as doubles. They are
        // printed even when valid is 0, so the state of a rejected transform can be inspected.
        std::string line = " valid=" + std::to_string(f.valid) +
                           " mirrored=" + std::to_string(f.mirrored) + float_bits(f.rotation, 9);
        for (double s : f.scales) line += double_bits(s);
        return done(line);
    }
    if (op == "rigid_frame_distance") {
        float d = 0;
        // The limit D comes after both transforms. The features of A and B are derived first
        // because the distance works on them, not on the matrices.
        if (!two() || !read_floats(words, at, 1, &d)) return bad();
        RigidFrameFeatures fa, fb;
        rigid_frame_features(a, fa);
        rigid_frame_features(b, fb);
        double score = 0;
        const bool r = rigid_frame_distance(fa, fb, d, score);
        return done(ok(r) + (r ? double_bits(score) : std::string()));
    }
    if (op == "interpolate_palette_about_root" || op == "palette_is_finite") {
        // Static keeps these large arrays off the stack. They hold their contents between
        // commands, which is harmless to the output: pa and pb are refilled in full before use,
        // and po is printed only after a successful interpolation.
        static ModelPalette pa, pb, po;
        // Reads a palette as one run of floats starting at its first matrix, so the matrices must
        // lie back to back. The 1648 floats the help text gives are 103 matrices of 16.
        if (!read_floats(words, at, kPaletteWords, pa.matrices[0].m)) return bad();
        // This operation takes a single palette, so it has to finish before the second palette and
        // T are asked for.
        if (op == "palette_is_finite") return done(ok(palette_is_finite(pa)));
        if (!read_floats(words, at, kPaletteWords, pb.matrices[0].m) ||
            !read_floats(words, at, 1, &t))
            return bad();
        const bool r = interpolate_palette_about_root(pa, pb, t, po);
        return done(ok(r) + (r ? float_bits(po.matrices[0].m, kPaletteWords) : std::string()));
    }
    return "error: unknown math operation " + op;
}

// history [order N] STEP...: one rigid history over the steps, each
// FRAME/TICK/FRACTION/FAST/X/Y/Z/DEGREES (decimal): the transform turned by
// DEGREES about z and moved to (X, Y, Z), drawn in FRAME under a pacing word of
// TICK, FRACTION and the fast bit FAST (0 or 1).
std::string history(const std::vector<std::string>& words) {
    using namespace nx::fast;
    size_t at = 0;
    uint64_t order = 0;
    // The prefix needs its number to count as one. A line with the single word order is parsed as
    // a step instead and refused there.
    if (words.size() >= 2 && words[0] == "order") {
        if (!parse_number(words[1], order) || order > 64)
            return "error: history order takes 0 to 64";
        at = 2;
    }
    if (at >= words.size())
        return "error: usage: history [order N] FRAME/TICK/FRACTION/FAST/X/Y/Z/DEGREES...";
    // One map serves all steps of the line, so each step is judged against the ones before it. It
    // is local, so the next history command starts with an empty history and zero counts.
    MotionHistoryMap map;
    std::string line = "history";
    for (; at < words.size(); ++at) {
        double v[8];
        std::istringstream in(words[at]);
        int n = 0;
        // Splits the step on slashes into at most eight fields. The loop's increment still runs
        // after a bad field sets n to 99, giving 100, which ends the loop and cannot be mistaken
        // for a count of 8.
        for (std::string part; n < 8 && std::getline(in, part, '/'); ++n) {
            char* end = nullptr;
            v[n] = std::strtod(part.c_str(), &end);
            // An empty field needs its own test: strtod consumes nothing and leaves end at the
            // terminator, which would otherwise look like a complete parse.
            if (part.empty() || *end) n = 99;
        }
        // The count is tested first so that the values of v are not read unless all eight were
        // set. The peek catches text left after the eighth field. The sign and range tests guard
        // the integer casts of FRAME and TICK below.
        if (n != 8 || in.peek() != EOF || v[0] < 0 || v[1] < 0 || v[1] > 0xffffffffu ||
            (v[3] != 0 && v[3] != 1))
            return "error: history step " + words[at] +
                   " is not FRAME/TICK/FRACTION/FAST/X/Y/Z/DEGREES";
        const double angle = v[7] * 3.14159265358979323846 / 180.0;
        const float c = static_cast<float>(std::cos(angle)),
                    s = static_cast<float>(std::sin(angle));
        // Rows of four with the translation in the fourth column. For 90 degrees, c is about 0 and
        // s is 1, so the first two rows are about (0 -1 0 X) and (1 0 0 Y).
        const ModelTransform sample{
            {c, -s, 0, float(v[4]), s, c, 0, float(v[5]), 0, 0, 1, float(v[6]), 0, 0, 0, 1}};
        // The pacing word takes the fraction as the bits of a float, not as a number: 0.5 is
        // passed as 0x3f000000.
        uint32_t fraction;
        const float f = static_cast<float>(v[2]);
        std::memcpy(&fraction, &f, 4);
        const nx::pace::PacingWord word =
            nx::pace::make_pacing_word(static_cast<uint32_t>(v[1]), fraction, v[3] != 0);
        // The constant key 1 puts every step on the same history entry, which is what makes the
        // steps follow one another. The returned pointer may be the address of sample itself, so
        // it is used up before sample goes out of scope at the end of the pass.
        const ModelTransform* r =
            update_rigid_motion_history(map, 1, &sample, sizeof sample, static_cast<uint64_t>(v[0]),
                                        word, true, static_cast<unsigned>(order));
        // The address, not the contents, tells the two outcomes apart: an interpolated output that
        // happens to equal the sample still prints as output.
        line += std::string(r == &sample ? " sample" : " output") + float_bits(r->m, 16) + " |";
    }
    line += " interpolations=" + std::to_string(map.interpolations) +
            " resets=" + std::to_string(map.resets);
    return line;
}

// patch IN OUT: the file's bytes handed to the atlas patch as the loader's
// buffer, the result written to OUT through a temporary beside it.
std::string patch(const std::vector<std::string>& words) {
    if (words.size() != 2) return "error: usage: patch IN OUT";
    std::ifstream in(words[0], std::ios::binary);
    if (!in) return "error: patch: cannot open " + words[0];
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // The size is handed on as a 32-bit number, so a larger file would be cut short by the cast.
    if (bytes.size() > UINT32_MAX) return "error: patch: " + words[0] + " is larger than 4 GiB";
    // The patch works in place on bytes, so this copy is what remains of the input for counting
    // the changes and for the digest.
    const std::vector<uint8_t> before = bytes;
    nx::fast::patch_recognised_dxt5_atlas(reinterpret_cast<uint64_t>(bytes.data()),
                                          static_cast<uint32_t>(bytes.size()));
    size_t changed = 0;
    // Counts bytes that differ, so the verdict rests on the contents: a patch that stored
    // identical values would be reported as unchanged.
    for (size_t k = 0; k < bytes.size(); ++k) changed += bytes[k] != before[k];
    const std::string temporary = words[1] + ".tmp";
    {
        // The block closes the stream before the rename, since Windows generally refuses to move a
        // file that is still open for writing. Writing beside OUT first means a failed write
        // leaves an existing OUT as it was.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        // Covers the open and the write as well: a stream that failed earlier stays failed, so the
        // flush reports it too.
        if (!out.flush()) return "error: patch: cannot write " + temporary;
    }
    // Puts the finished file in place of an existing OUT and returns only once the move has
    // reached the disk.
    if (!MoveFileExA(temporary.c_str(), words[1].c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileA(temporary.c_str());
        return "error: patch: cannot replace " + words[1];
    }
    char line[160];
    // Taken from the bytes as read, so it identifies the input even when the patch has changed it.
    // The length test keeps the digest from reading past a short file. With the help text's
    // figures, 0x80080 + 0x4000, a file needs at least 540,800 bytes; a shorter one gives 0.
    const uint32_t digest =
        before.size() >= nx::fast::kAtlasDigestOffset + nx::fast::kAtlasDigestBytes
            ? nx::fast::fnv1a_32(before.data() + nx::fast::kAtlasDigestOffset,
                                 nx::fast::kAtlasDigestBytes)
            : 0;
    std::snprintf(line, sizeof line, "patch %s bytes=%zu probe-digest=%08x changed=%zu",
                  changed ? "rewritten" : "unchanged", bytes.size(), digest, changed);
    return line;
}

// Maps a layout word to the Win32 protection its page ends up with.
struct PageKind {
    const char* name;
    DWORD protection; // 0: reserved only
};
// The guard kind is read-write underneath: the first access raises a guard-page exception and
// Windows clears the guard bit, which the report at the end of read_layout looks for.
constexpr PageKind kPageKinds[] = {
    {"ro", PAGE_READONLY},
    {"rw", PAGE_READWRITE},
    {"x", PAGE_EXECUTE},
    {"rx", PAGE_EXECUTE_READ},
    {"rwx", PAGE_EXECUTE_READWRITE},
    {"na", PAGE_NOACCESS},
    {"guard", PAGE_READWRITE | PAGE_GUARD},
    {"reserved", 0},
};

// read PAGES OFFSET+LENGTH...: the pages laid out in a fresh reservation, then
// each read on both roads.
std::string read_layout(const std::vector<std::string>& words) {
    constexpr size_t kPage = 0x1000;
    if (words.size() < 2) return "error: usage: read KIND[:t],... OFFSET+LENGTH...";
    std::vector<std::pair<DWORD, bool>> layout;
    std::istringstream list(words[0]);
    for (std::string item; std::getline(list, item, ',');) {
        // Strips the suffix, so "rw:t" is the kind rw with touched set. A bare ":t" is too short
        // to match and is refused as an unknown page.
        const bool touched = item.size() > 2 && item.compare(item.size() - 2, 2, ":t") == 0;
        const std::string kind = touched ? item.substr(0, item.size() - 2) : item;
        const PageKind* found = nullptr;
        for (const PageKind& k : kPageKinds)
            if (kind == k.name) found = &k;
        // A reserved page has no memory behind it, so asking for it to be touched is an error.
        if (!found || (touched && found->protection == 0))
            return "error: read: unknown page " + item;
        layout.emplace_back(found->protection, touched);
    }
    if (layout.empty() || layout.size() > 64) return "error: read: 1 to 64 pages";
    // The reservation spans every page in one piece, so a read may run across the boundary between
    // two kinds. Nothing is accessible until a page is committed below.
    auto* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, layout.size() * kPage, MEM_RESERVE, PAGE_NOACCESS));
    if (!base) return "error: read: no pages";
    for (size_t p = 0; p < layout.size(); ++p) {
        uint8_t* page = base + p * kPage;
        if (layout[p].first == 0) continue;
        // Committed as read-write whatever the kind, because the pattern must be written before a
        // protection that forbids writing is applied.
        VirtualAlloc(page, kPage, MEM_COMMIT, PAGE_READWRITE);
        // The write brings the page into memory, while an untouched page has only been committed.
        // The pattern differs between neighbouring pages: byte 5 of page 2 is 2 * 16 + 5 = 0x25,
        // and the value wraps at 256.
        if (layout[p].second)
            for (size_t i = 0; i < kPage; ++i) page[i] = static_cast<uint8_t>(p * 16 + i);
        DWORD old = 0;
        // VirtualProtect fails without a place to store the old protection, so old is passed
        // although its value is not used.
        VirtualProtect(page, kPage, layout[p].first, &old);
    }
    std::string line = "read";
    // Errors from here on are kept in a string instead of being returned, so that the reservation
    // is released first.
    std::string error;
    for (size_t k = 1; k < words.size() && error.empty(); ++k) {
        const size_t plus = words[k].find('+');
        uint64_t offset = 0, length = 0;
        // The offset is checked against the layout and the length against 64 KiB before they are
        // added, so the sum cannot wrap. For two pages, 0x1800+0x800 ends exactly at 0x2000 and is
        // accepted; 0x1800+0x801 is refused.
        if (plus == std::string::npos || !parse_number(words[k].substr(0, plus), offset) ||
            !parse_number(words[k].substr(plus + 1), length) || length > 0x10000 ||
            offset > layout.size() * kPage || offset + length > layout.size() * kPage) {
            error = "error: read: " + words[k] + " is not OFFSET+LENGTH inside the pages";
            break;
        }
        std::vector<uint8_t> out(length);
        const uint64_t at = reinterpret_cast<uint64_t>(base) + offset;
        // Decided first, since the guarded copy touches what it reads.
        int32_t status = -1;
        const bool decided = nx::fast::working_set_guest_read(at, out.data(), length, &status);
        // Reads the same range into the same buffer. Its answer is printed beside the first one,
        // and the bytes themselves are not compared.
        const bool guarded = nx::pace::guarded_guest_read(at, out.data(), length);
        line += " " + words[k] + " decide-first=" + (decided ? "true" : "false") +
                " status=" + std::to_string(status) + " guarded=" + (guarded ? "true" : "false");
    }
    std::string guards;
    // Runs after the last read and asks by query, which does not touch the page. A page shown as
    // open has had its guard bit consumed by one of the reads above.
    for (size_t p = 0; p < layout.size(); ++p) {
        MEMORY_BASIC_INFORMATION info{};
        VirtualQuery(base + p * kPage, &info, sizeof info);
        if (layout[p].first & PAGE_GUARD)
            guards += " " + std::to_string(p) + (info.Protect & PAGE_GUARD ? "=guarded" : "=open");
    }
    // Must come before both returns. MEM_RELEASE frees the whole reservation and requires a size
    // of 0 and the original base.
    VirtualFree(base, 0, MEM_RELEASE);
    if (!error.empty()) return error;
    return guards.empty() ? line : line + " | pages" + guards;
}

// The text is itself the printf format, so a percent sign added to it has to be doubled. It is
// kept in step with run_line's commands and kFunctions by hand.
void print_help() {
    std::printf("usage: fastprobe [SCRIPT | -c LINE...]\n"
                "Runs a line script (from SCRIPT, the -c lines in order, or standard input) and\n"
                "prints one result line per command. Blank lines and lines starting with '#' are\n"
                "skipped; an unknown or malformed command gives an \"error: ...\" line. Numbers\n"
                "are decimal or 0x-prefixed hexadecimal.\n\nCommands:\n"
                "  frontend FUNC [reg Xn=V] [vreg Vn=BITS] [fpcr V] [mem ADDR HEX]...\n"
                "      Runs one engine front-end function through the module table, in the mode\n"
                "      VORELIN_VULKAN_ENGINE_FRONT_END selects. FUNC is one of map-buffer,\n"
                "      buffer-address, dispatch, draw-arrays, draw-indexed, set-polygon-state,\n"
                "      set-blend-state, set-depth-stencil-state, bind-vertex-layout,\n"
                "      bind-program, bind-vertex-buffer, set-viewport-scissor,\n"
                "      clear-depth-stencil, bind-pools, bind-texture, bind-uniform-range,\n"
                "      bind-storage-range. X0 is the graphics context at 0x7100000000 (64 KiB\n"
                "      of zeroed probe memory, a fresh command buffer at offset 184), SP\n"
                "      0x7100008000, LR 0x7000123450; every entry slot names a variable holding\n"
                "      its entry's stub, and 0x7000ccf290's a guest function that only traces.\n"
                "      reg sets a register, vreg the low 64 bits of a vector register, fpcr\n"
                "      the guest FPCR, mem writes bytes (inside the probe memory or the slot\n"
                "      page). Prints x0..x30, sp, nzcv, the low halves of v0, v1, v2 and v8,\n"
                "      the 256 bytes below SP and each recorded command (128 bytes) in hex.\n"
                "  decode OBJECT W0 [W1]\n"
                "      Decodes one of the game's state objects as the front end does. OBJECT is\n"
                "      polygon, multisample, colour, channel-mask or vertex-attribute (one\n"
                "      word) or blend or depth-stencil (two). Prints the values in the order\n"
                "      the record operations take them.\n"
                "  math OP HEX...\n"
                "      Runs one transform operation. Floats go in and come out as their bits, 8\n"
                "      hex digits each; a transform is 16 of them (rows of four), a palette 1648.\n"
                "      OP and its arguments: interpolate_rigid_transform A B T,\n"
                "      interpolate_rigid_transform_snapped A B T ORDER, lerp_affine_rows A B T,\n"
                "      compose_affine_3x4 A B, invert_affine_3x4 M, invert_3x3 M,\n"
                "      rigid_column_scales M, rotation_to_quaternion M S0 S1 S2 (w x y z out),\n"
                "      rigid_frame_features M, rigid_frame_distance A B D (the features of A\n"
                "      and B; the score's double bits), interpolate_palette_about_root PA PB T,\n"
                "      palette_is_finite P. Prints true or false where the operation answers.\n"
                "  history [order N] STEP...\n"
                "      Runs one rigid motion history (symmetry order N, default 0) over the\n"
                "      steps, each FRAME/TICK/FRACTION/FAST/X/Y/Z/DEGREES in decimal: a transform\n"
                "      turned by DEGREES about z at (X, Y, Z), drawn in FRAME under a pacing\n"
                "      word of TICK, FRACTION and the fast bit FAST (0 or 1). Prints per step\n"
                "      whether the sample itself or the history's output came back, with its\n"
                "      16 floats' bits, then the interpolation and reset counts.\n"
                "  patch IN OUT\n"
                "      Hands the bytes of file IN to the recognised atlas patch as the DDS\n"
                "      loader's buffer and writes them to OUT (through OUT.tmp). Prints whether\n"
                "      they were rewritten, their size, the FNV-1a digest of the 16,384 probe\n"
                "      bytes at 0x80080 as read (0 for a shorter file) and the changed bytes.\n"
                "  read KIND[:t],... OFFSET+LENGTH...\n"
                "      Lays out 4 KiB pages in a fresh reservation, each KIND one of ro, rw, x,\n"
                "      rx, rwx, na, guard (read-write and guarded) or reserved (not committed);\n"
                "      :t writes the page before protecting it. Then reads each range (offsets\n"
                "      from the first page, up to 64 KiB) with the decide-first read and then\n"
                "      with the guarded copy, printing both answers and the former's status (0\n"
                "      refused before the walk, 1 allowed by the working set, 2 region walk),\n"
                "      then whether each guard page is still guarded.\n"
                "  puzzle SCRIPT\n"
                "      Runs the puzzle-object registry's hooks over a puzzle stage in guest\n"
                "      memory (the game's globals at their addresses, presentation above 30 Hz,\n"
                "      tick 1 on a fast frame), one answer line per step of SCRIPT:\n"
                "      object NAME KIND VARIANT [end CHAR|nul] [share NAME] (the game's model\n"
                "      name for the kind, ended by CHAR; a shared model owns the same slots),\n"
                "      register|reregister|unregister NAME, palette NAME SLOT [COUNT] (the\n"
                "      palette writer, 15 matrices by default), draw NAME SLOT COUNT SIZE (a\n"
                "      skinning packet: the capture's record and block, or none), current NAME\n"
                "      (whether the last draw's record still holds), rate 0|1, tick T fast|slow,\n"
                "      flag 0|1 (the game's flag bit), state SAVE WORD [alternate] (the kind-1\n"
                "      save value and game-state word), registry (the tables and whether they\n"
                "      agree).\n"
                "  instances SCRIPT\n"
                "      Runs instance upload registry calls over 64 KiB of guest memory at\n"
                "      0x7108000000, one answer line per step of SCRIPT, each thread with its\n"
                "      own capture: mem ADDR HEX, matrix ADDR BASE [1] (16 floats BASE+i, 1:\n"
                "      transposed), refuse|allow ADDR (reads), stale|fresh OBJECT (the record\n"
                "      check), background MATRIX OBJECT [MEMBERS], puzzle MATRIX OBJECT KIND\n"
                "      VARIANT MODEL, arm THREAD MATRIX (the stored record a draw loads),\n"
                "      upload THREAD ADDR BUFFER OFFSET, bind THREAD BUFFER DRAW_OFFSET, match\n"
                "      THREAD ADDR [SIZE] (the description in hex), forget MODEL, clear, erase\n"
                "      ADDR LENGTH. Each line ends with the registry's sizes and generation.\n"
                "      The game's side, over the game's globals and objects in guest memory\n"
                "      (fast frames of tick 1 to begin with): group NAME COUNT [CLASS] (COUNT\n"
                "      rigid-draw objects of one class in one instance group, object i's\n"
                "      matrix k turned 20i+5k degrees at (10, 20, 30)), turn NAME I K DEGREES\n"
                "      [DX], class NAME I NUMBER, member NAME SLOT OTHER I (the group's slot\n"
                "      lists OTHER's object I: shared or twice-listed members), tick T\n"
                "      fast|slow, reset NAME I (the object reset), state, and the handlers\n"
                "      on simulated game thread THREAD, each a host thread with its own\n"
                "      capture: game THREAD rigid|model|constants NAME I [INDEX] (through the\n"
                "      game's draw functions), game THREAD flush|draw|bind (bind: the uniform\n"
                "      match of the thread's bound range and its description). Each line\n"
                "      ends with the handlers' flags and table sizes.\n"
                "  mirror STEP[; STEP]...\n"
                "      Character-model mirror steps over one synthetic world of the game's\n"
                "      model managers, instance lists, owners, resources, node and mesh tables\n"
                "      and transform blocks, kept across lines. STEP is one of: model NAME ROW\n"
                "      (a live instance of the catalogue row), attach NAME (the attachment\n"
                "      chain, rows 41 and 42, its root registered), track NAME (file bound,\n"
                "      record claimed, identity stored), store NAME, claim/free/restamp/\n"
                "      release NAME, stamps NAME (record and binding stamps), capture NAME\n"
                "      (with the record's current key; the slot's row, stamp, mesh and pass\n"
                "      counts), slot NAME, purge NAME, move NAME MESH or unmap NAME MESH (a\n"
                "      drawn mesh's transform block to new or unmapped memory), active NAME\n"
                "      0|1, event NAME CODE (0-3 on the root, 4 on the model's resource),\n"
                "      row NUMBER VARIANT FORM KIND (catalogue lookup), exhaust (the\n"
                "      table's counter at its end), hook NAME track|forget|restamp|release|\n"
                "      link|bind (the game's hooks), rigid NAME (every pass of every drawn\n"
                "      mesh written and reported), refresh NAME TICK FRACTION|tick TARGET (a\n"
                "      fast frame or a tick of the facing update: the angle and the slot's\n"
                "      smoothing outcome), draw NAME CB (model begin, constants, draw query\n"
                "      and bind on command buffer CB), lookup NAME CB (the transform lookup\n"
                "      of that bind) and forget-command-buffer NAME CB. Prints one line per\n"
                "      step.\n"
                "  packets FILE\n"
                "      Walks the render packet list of FILE through the game's walk\n"
                "      (0x70002fb1d0), with the walk's switches as the environment sets them\n"
                "      (VORELIN_PARALLEL90, VORELIN_DIRECT_GRAPHICS, VORELIN_PARALLEL90_CENSUS).\n"
                "      One packet a line: its handler (0x-prefixed), then the packet's bytes\n"
                "      after the handler word in hex; '#' lines are skipped. Handlers with no\n"
                "      host function step past their packet by the u32 at packet + 8. The\n"
                "      world is 1 MiB at 0x7110000000: the engine singleton at +0 (its graphics\n"
                "      context at +0x8000 with a fresh command buffer), a skinning job at\n"
                "      +0x9000, a skin buffers object at +0x9400, a vertex binding object at\n"
                "      +0x9800, all their engine buffers over one NVN buffer; the list at\n"
                "      +0x40000 and SP +0xF0000. Prints the packets read, the switches, the\n"
                "      handlers that went through the dispatcher, X8, FP, LR and SP after the\n"
                "      walk, how far the cursor went and the recorded commands' ops.\n");
}

// Splits at white space with no quoting, so an argument cannot contain a space: a patch path with
// one becomes extra words and is refused by the count. Failures come back as ordinary text
// starting with "error:", which keeps the output at one answer per command.
std::string run_line(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (name == "frontend") return frontend(words);
    if (name == "decode") return decode(words);
    if (name == "math") return math(words);
    if (name == "history") return history(words);
    if (name == "patch") return patch(words);
    if (name == "read") return read_layout(words);
    if (name == "puzzle") return nx::probe::puzzle(words);
    if (name == "instances") return nx::probe::instances(words);
    if (name == "mirror") return fastprobe::mirror(words);
    if (name == "packets") return fastprobe::packets(words);
    return "error: unknown command " + name;
}

// Returns 0 even when commands answered with errors, so a caller has to look for error lines in
// the output. The commands run in order in one process, so state kept between them carries over.
int run_script(std::istream& in) {
    for (std::string line; std::getline(in, line);) {
        // Without this, a blank line ending in CRLF would hold a lone carriage return, pass the
        // blank test below and reach run_line as a command with no name.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The first character that is not a space or tab decides, so an indented # also starts a
        // comment.
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::printf("%s\n", run_line(line.substr(start)).c_str());
        // Flushing per line keeps the answers already given if a later command brings the process
        // down.
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

// Exit status 2 stands for a setup problem: pages not mapped, bad use of -c or an unreadable
// script. Otherwise the result is that of run_script. The help is handled before the mapping, so
// it works even where the guest addresses are taken.
int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        print_help();
        return 0;
    }
    // Asks for fixed addresses, so it fails if something else in the process already occupies
    // them. Windows rounds a reservation's base down to 64 KiB, so the first region starts at
    // 0x7000cc0000 and still covers the slot page. The pages stay mapped until the process ends.
    const bool mapped = VirtualAlloc(reinterpret_cast<void*>(kSlotPage), 0x1000,
                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) &&
                        VirtualAlloc(reinterpret_cast<void*>(kScratch), kScratchSize,
                                     MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (!mapped) {
        std::fprintf(stderr, "fastprobe: the guest pages could not be mapped\n");
        return 2;
    }
    if (argc > 1 && !std::strcmp(argv[1], "-c")) {
        std::string script;
        // Takes the arguments in pairs, so positions 1, 3, 5 and so on must be -c with its line
        // after it.
        for (int k = 1; k + 1 < argc; k += 2) {
            if (std::strcmp(argv[k], "-c")) {
                std::fprintf(stderr, "fastprobe: -c LINE... or one SCRIPT\n");
                return 2;
            }
            // The lines are joined into one script and run together, so "-c A -c B" behaves as a
            // file with the lines A and B, including state that one line leaves for the next.
            script += argv[k + 1];
            script += '\n';
        }
        std::istringstream in(script);
        return run_script(in);
    }
    if (argc > 1) {
        std::ifstream file(argv[1]);
        if (!file) {
            std::fprintf(stderr, "fastprobe: cannot open %s\n", argv[1]);
            return 2;
        }
        return run_script(file);
    }
    // With no arguments the script comes from standard input, and because answers are flushed line
    // by line another program can drive the probe through a pipe.
    return run_script(std::cin);
}
