// fastprobe: runs nx/fast's real code from the outside. Reads a line script
// and prints one result line per command; never asserts.
#include "guest/guest_functions.h"
#include "nx/core/dispatch.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_binding.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/entry/entry_registry.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx;

constexpr uint64_t kSlotPage = 0x7000ccf000;
constexpr uint64_t kVariables = 0x7000ccfa00;
constexpr uint64_t kScratch = 0x7100000000; // the probe's guest memory
constexpr uint64_t kScratchSize = 0x10000;
constexpr uint64_t kStackTop = kScratch + 0x8000;
constexpr uint64_t kCaller = 0x7000123450;

struct Function {
    const char* name;
    fast::FrontEndFunction f;
};
constexpr Function kFunctions[] = {
    {"map-buffer", fast::FrontEndFunction::MapBuffer},
    {"buffer-address", fast::FrontEndFunction::BufferAddress},
    {"dispatch", fast::FrontEndFunction::Dispatch},
    {"draw-arrays", fast::FrontEndFunction::DrawArrays},
    {"draw-indexed", fast::FrontEndFunction::DrawIndexed},
    {"bind-program", fast::FrontEndFunction::BindProgram},
    {"bind-vertex-buffer", fast::FrontEndFunction::BindVertexBuffer},
    {"bind-texture", fast::FrontEndFunction::BindTexture},
    {"bind-uniform-range", fast::FrontEndFunction::BindUniformRange},
    {"bind-storage-range", fast::FrontEndFunction::BindStorageRange},
};

struct SlotEntry {
    uint64_t slot;
    const char* name;
};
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
};

bool parse_number(const std::string& text, uint64_t& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    value = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    return end && *end == '\0' && text.size() > (hex ? 2u : 0u);
}

// Writes are taken only inside the probe's own memory and the slot page.
bool writable(uint64_t address, uint64_t size) {
    const auto inside = [&](uint64_t base, uint64_t bytes) {
        return address >= base && size <= bytes && address - base <= bytes - size;
    };
    return inside(kScratch, kScratchSize) || inside(kSlotPage, 0x1000);
}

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

char hex_line[32];
const char* hex(uint64_t v) {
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
    static uint64_t next_command_buffer = 0x1100000000;
    const uint64_t cb = next_command_buffer;
    next_command_buffer += 0x1000;
    nvn::initialize_command_buffer(cb);
    std::memcpy(reinterpret_cast<void*>(kScratch + fast::kContextCommandBuffer), &cb, 8);
    for (const SlotEntry& e : kSlotEntries) {
        const uint64_t variable = kVariables + (e.slot - fast::kSlotBufferMap);
        const uint64_t stub = nvn::graphics_proc_address(e.name);
        std::memcpy(reinterpret_cast<void*>(e.slot), &variable, 8);
        std::memcpy(reinterpret_cast<void*>(variable), &stub, 8);
    }
    GuestContext ctx{};
    ctx.x[0] = kScratch;
    ctx.x[30] = kCaller;
    ctx.sp = kStackTop;
    for (size_t k = 1; k < words.size(); ++k) {
        if (words[k] == "reg" && k + 1 < words.size()) {
            const std::string& a = words[++k];
            const size_t eq = a.find('=');
            uint64_t r = 0, v = 0;
            if (eq == std::string::npos || a.size() < 2 || (a[0] != 'X' && a[0] != 'x') ||
                !parse_number(a.substr(1, eq - 1), r) || r > 30 ||
                !parse_number(a.substr(eq + 1), v))
                return "error: reg takes Xn=V with n 0 to 30";
            ctx.x[r] = v;
        } else if (words[k] == "mem" && k + 2 < words.size()) {
            uint64_t address = 0;
            const std::string& bytes = words[k + 2];
            if (!parse_number(words[k + 1], address) || bytes.size() % 2 != 0)
                return "error: mem takes ADDR and an even count of hex digits";
            std::vector<uint8_t> data;
            for (size_t d = 0; d < bytes.size(); d += 2) {
                uint64_t byte = 0;
                if (!parse_number("0x" + bytes.substr(d, 2), byte))
                    return "error: mem takes ADDR and an even count of hex digits";
                data.push_back(static_cast<uint8_t>(byte));
            }
            if (!writable(address, data.size()))
                return std::string("error: mem writes only inside ") + hex(kScratch) + "+64KiB";
            std::memcpy(reinterpret_cast<void*>(address), data.data(), data.size());
            k += 2;
        } else {
            return "error: unknown argument " + words[k];
        }
    }
    nvn::begin_recording(cb);
    ctx.pc = fast::front_end_address(function->f);
    dispatch(&ctx);
    const nvn::CmdListRef list = nvn::peek_cmd_list(nvn::end_recording(cb, 0));

    std::string line = "frontend " + words[0];
    for (int r = 0; r <= 30; ++r) line += " x" + std::to_string(r) + "=" + hex(ctx.x[r]);
    line += std::string(" sp=") + hex(ctx.sp);
    line += std::string(" nzcv=") + hex(ctx.nzcv);
    line += " below_sp=" + hex_bytes(reinterpret_cast<const void*>(ctx.sp - 256), 256);
    const size_t n = list ? list->commands.size() : 0;
    line += " cmds=" + std::to_string(n);
    for (size_t k = 0; k < n; ++k) line += " " + hex_bytes(&list->commands[k], sizeof(nvn::Cmd));
    return line;
}

void print_help() {
    std::printf("usage: fastprobe [SCRIPT | -c LINE...]\n"
                "Runs a line script (from SCRIPT, the -c lines in order, or standard input) and\n"
                "prints one result line per command. Blank lines and lines starting with '#' are\n"
                "skipped; an unknown or malformed command gives an \"error: ...\" line. Numbers\n"
                "are decimal or 0x-prefixed hexadecimal.\n\nCommands:\n"
                "  frontend FUNC [reg Xn=V] [mem ADDR HEX]...\n"
                "      Runs one engine front-end function through the module table, in the mode\n"
                "      VORELIN_VULKAN_ENGINE_FRONT_END selects. FUNC is one of map-buffer,\n"
                "      buffer-address, dispatch, draw-arrays, draw-indexed, bind-program,\n"
                "      bind-vertex-buffer, bind-texture, bind-uniform-range, bind-storage-range.\n"
                "      X0 is the graphics context at 0x7100000000 (64 KiB of zeroed probe memory,\n"
                "      a fresh command buffer at offset 184), SP 0x7100008000, LR 0x7000123450;\n"
                "      every entry slot names a variable holding its entry's stub. reg sets a\n"
                "      register, mem writes bytes (inside the probe memory or the slot page).\n"
                "      Prints x0..x30, sp, nzcv, the 256 bytes below SP and each recorded\n"
                "      command (128 bytes) in hex.\n");
}

std::string run_line(const std::string& line) {
    std::istringstream in(line);
    std::string name;
    in >> name;
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (name == "frontend") return frontend(words);
    return "error: unknown command " + name;
}

int run_script(std::istream& in) {
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        std::printf("%s\n", run_line(line.substr(start)).c_str());
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h"))) {
        print_help();
        return 0;
    }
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
        for (int k = 1; k + 1 < argc; k += 2) {
            if (std::strcmp(argv[k], "-c")) {
                std::fprintf(stderr, "fastprobe: -c LINE... or one SCRIPT\n");
                return 2;
            }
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
    return run_script(std::cin);
}
