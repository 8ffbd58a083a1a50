// vkbridgeprobe: what the host receives when the guest makes its Vulkan
// instance, against a host that offers exactly the extensions named.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/guest_functions.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

namespace {

const char kHelp[] =
    "usage: vkbridgeprobe instance --host EXT... -- EXT...\n"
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
    VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO};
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

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    int status = -1;
    if (argc >= 2 && std::strcmp(argv[1], "instance") == 0) status = instance_probe(argc, argv);
    if (status < 0) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    return status;
}
