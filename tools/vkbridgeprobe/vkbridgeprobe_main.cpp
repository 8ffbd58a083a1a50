// vkbridgeprobe: what the host receives when the guest makes its Vulkan
// instance, against a host that offers exactly the extensions named; and what
// a generated command bridge hands the host from given guest registers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_functions.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_headers.h"
#include "nx/vkbridge/bridge_capture.h"
#include "nx/vkbridge/generic_bridges.h"

namespace {

const char kHelp[] =
    "usage: vkbridgeprobe instance --host EXT... -- EXT...\n"
    "       vkbridgeprobe place NAME X0..X7 S0..S7 STACK_HEX\n"
    "\n"
    "instance: the guest makes its Vulkan instance enabling the extensions after\n"
    "  \"--\" (and the layer VK_LAYER_guest_own), against a host that lists exactly\n"
    "  the extensions after --host and creates every instance asked for. Prints to\n"
    "  standard output, one line each:\n"
    "    host extensions: NAME NAME ...   (what the host was asked to enable, in order)\n"
    "    host layers: NAME ...            (the layers it was asked for)\n"
    "    host chain: STYPE ...            (the pNext records' structure types, decimal)\n"
    "    result: N                        (the VkResult the guest got)\n"
    "  An empty list prints \"-\". The bridge's own lines (\"vkCreateInstance: game\n"
    "  wants ...\", \"vkCreateInstance -> ...\") go to standard error as in the\n"
    "  program. NX_VK_VALIDATION is honoured as in the program.\n"
    "place: calls the bridged command NAME through its guest stub with X0..X7\n"
    "  (eight hexadecimal values), S0..S7 (eight decimal floats) and the guest\n"
    "  stack bytes STACK_HEX (hexadecimal, in memory order from SP, at most 128\n"
    "  bytes; \"-\" for none), the command's table slot holding a stand-in that\n"
    "  records what it receives and answers 0x8765432180000001 cut to its result\n"
    "  type. Prints one line per host parameter, in prototype order:\n"
    "    param K: FROM WIDTH 0xVALUE    (FROM is xN, sN or sp+OFFSET; WIDTH is\n"
    "                                    64, 32, 16, float or null)\n"
    "  then \"result: 0xX0\" for a command with a result, or \"result: none\n"
    "  (X0 0xX0)\" for a void one. A name that is not bridged is a usage error.\n"
    "Exit status 0 on success, 2 on a usage error.\n";

std::vector<std::string> host_extensions;
std::vector<std::string> asked_extensions, asked_layers;
std::vector<VkStructureType> asked_chain;

VKAPI_ATTR VkResult VKAPI_CALL enumerate_extensions(const char*, uint32_t* count,
                                                    VkExtensionProperties* out) {
    const uint32_t n = static_cast<uint32_t>(host_extensions.size());
    if (!out) {
        *count = n;
        return VK_SUCCESS;
    }
    const uint32_t k = *count < n ? *count : n;
    for (uint32_t i = 0; i < k; ++i) {
        out[i] = {};
        std::strncpy(out[i].extensionName, host_extensions[i].c_str(),
                     sizeof out[i].extensionName - 1);
        out[i].specVersion = 1;
    }
    *count = k;
    return k < n ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks*, VkInstance* instance) {
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        asked_extensions.push_back(info->ppEnabledExtensionNames[i]);
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
        asked_layers.push_back(info->ppEnabledLayerNames[i]);
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext)
        asked_chain.push_back(p->sType);
    *instance = reinterpret_cast<VkInstance>(uintptr_t{0x1A000});
    return VK_SUCCESS;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL host_proc(VkInstance, const char* name) {
    if (std::strcmp(name, "vkEnumerateInstanceExtensionProperties") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&enumerate_extensions);
    if (std::strcmp(name, "vkCreateInstance") == 0)
        return reinterpret_cast<PFN_vkVoidFunction>(&create_instance);
    return nullptr;
}

template <typename List> void print_list(const char* what, const List& list) {
    std::printf("%s:", what);
    if (list.empty()) std::printf(" -");
    for (const auto& item : list) {
        if constexpr (std::is_same_v<typename List::value_type, std::string>)
            std::printf(" %s", item.c_str());
        else
            std::printf(" %d", static_cast<int>(item));
    }
    std::printf("\n");
}

int instance_probe(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[2], "--host") != 0) return -1;
    std::vector<std::string> guest;
    bool after = false;
    for (int i = 3; i < argc; ++i) {
        if (!after && std::strcmp(argv[i], "--") == 0) {
            after = true;
            continue;
        }
        (after ? guest : host_extensions).push_back(argv[i]);
    }
    if (!after) return -1;
    nx::nvn::set_instance_proc_override(&host_proc);

    std::vector<const char*> names;
    for (const std::string& n : guest) names.push_back(n.c_str());
    const char* layers[] = {"VK_LAYER_guest_own"};
    auto info = nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.enabledExtensionCount = static_cast<uint32_t>(names.size());
    info.ppEnabledExtensionNames = names.data();
    info.enabledLayerCount = 1;
    info.ppEnabledLayerNames = layers;
    VkInstance instance = VK_NULL_HANDLE;

    // As the game calls it: its loader's address from the registry, then the
    // command's address from the loader, both through the dispatcher.
    nx::GuestContext ctx{};
    constexpr uint64_t kReturn = 0x7000000004;
    auto call = [&](uint64_t target, uint64_t x0, uint64_t x1, uint64_t x2) {
        ctx.x[0] = x0;
        ctx.x[1] = x1;
        ctx.x[2] = x2;
        nx::fixture::call_indirect(&ctx, target, kReturn);
        return ctx.x[0];
    };
    const uint64_t get_proc = nx::nvn::graphics_proc_address("vkGetInstanceProcAddr");
    const uint64_t create = call(get_proc, 0, reinterpret_cast<uint64_t>("vkCreateInstance"), 0);
    const uint64_t result =
        call(create, reinterpret_cast<uint64_t>(&info), 0, reinterpret_cast<uint64_t>(&instance));
    std::fflush(stderr);
    print_list("host extensions", asked_extensions);
    print_list("host layers", asked_layers);
    print_list("host chain", asked_chain);
    std::printf("result: %d\n", static_cast<int>(static_cast<int32_t>(result)));
    return 0;
}

const char* width_text(nx::vkbridge::ArgWidth w) {
    using nx::vkbridge::ArgWidth;
    switch (w) {
    case ArgWidth::Bits32:
        return "32";
    case ArgWidth::Bits16:
        return "16";
    case ArgWidth::Float:
        return "float";
    case ArgWidth::NullAllocator:
        return "null";
    default:
        return "64";
    }
}

bool parse_hex(const char* text, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 16);
    return end && end != text && *end == 0;
}

int place_probe(int argc, char** argv) {
    if (argc != 20) return -1;
    const nx::vkbridge::BridgedCommand* command = nx::vkbridge::find_bridged_command(argv[2]);
    if (!command) return -1;
    nx::GuestContext ctx{};
    for (int i = 0; i < 8; ++i)
        if (!parse_hex(argv[3 + i], ctx.x[i])) return -1;
    for (int i = 0; i < 8; ++i) {
        char* end = nullptr;
        const float f = std::strtof(argv[11 + i], &end);
        if (!end || end == argv[11 + i] || *end) return -1;
        ctx.v[i] = {__builtin_bit_cast(uint32_t, f), 0};
    }
    alignas(16) unsigned char stack[128] = {};
    const std::string hex = argv[19];
    if (hex != "-") {
        if (hex.size() % 2 || hex.size() / 2 > sizeof stack) return -1;
        for (size_t i = 0; i < hex.size() / 2; ++i) {
            uint64_t byte = 0;
            if (!parse_hex(hex.substr(2 * i, 2).c_str(), byte)) return -1;
            stack[i] = static_cast<unsigned char>(byte);
        }
    }
    ctx.sp = reinterpret_cast<uint64_t>(stack);
    *command->slot = nx::vkbridge::capturing_function(command->name);
    nx::vkbridge::captured_call().answer = 0x8765432180000001;
    nx::fixture::call_indirect(&ctx, nx::nvn::graphics_proc_address(command->name), 0x7000000004);
    const auto& got = nx::vkbridge::captured_call().parameters;
    for (unsigned k = 0; k < command->parameter_count; ++k) {
        const nx::vkbridge::ArgLocation at = command->places[k];
        char from[16];
        if (at.place == nx::vkbridge::ArgPlace::X)
            std::snprintf(from, sizeof from, "x%u", at.index);
        else if (at.place == nx::vkbridge::ArgPlace::V)
            std::snprintf(from, sizeof from, "s%u", at.index);
        else
            std::snprintf(from, sizeof from, "sp+%u", 8u * at.index);
        std::printf("param %u: %s %s 0x%llx\n", k, from, width_text(at.width),
                    static_cast<unsigned long long>(k < got.size() ? got[k] : 0));
    }
    if (command->result_bytes)
        std::printf("result: 0x%llx\n", static_cast<unsigned long long>(ctx.x[0]));
    else
        std::printf("result: none (X0 0x%llx)\n", static_cast<unsigned long long>(ctx.x[0]));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    int status = -1;
    if (argc >= 2 && std::strcmp(argv[1], "instance") == 0) status = instance_probe(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "place") == 0) status = place_probe(argc, argv);
    if (status < 0) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    return status;
}
