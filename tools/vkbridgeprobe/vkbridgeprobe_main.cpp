// vkbridgeprobe: what the host receives when the guest makes its Vulkan
// instance, against a host that offers exactly the extensions named; what
// a generated command bridge hands the host from given guest registers; and
// the game's own frame loop presented on the game window.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "guest/guest_functions.h"
#include "nx/core/os.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_headers.h"
#include "nx/plat/window.h"
#include "nx/vkbridge/bridge_capture.h"
#include "nx/vkbridge/generic_bridges.h"
#include "nx/vkbridge/present.h"
#include "nx/vkbridge/surfaces.h"
#include "nx/vkbridge/swapchain.h"
#include "tests/nx/vkbridge/swapchain_device_info.h"

namespace {

// Printed by main to standard output for --help or -h, and to standard error when a probe rejects
// its arguments. The ranges quoted here are enforced separately in place_probe and present_probe,
// so change both together.
const char kHelp[] =
    "usage: vkbridgeprobe instance --host EXT... -- EXT...\n"
    "       vkbridgeprobe place NAME X0..X7 S0..S7 STACK_HEX\n"
    "       vkbridgeprobe present FRAMES MINIMAGES COLOURS [HOLD_MS]\n"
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
    "present: the game's own Vulkan frame loop on the game window, every call\n"
    "  through the guest's commands: a FIFO swapchain of at least MINIMAGES\n"
    "  (1..16) B8G8R8A8 images, then FRAMES (1..100000) frames, each acquired,\n"
    "  cleared to the next of COLOURS (RRGGBB hexadecimal values split by commas,\n"
    "  used in turn) and presented; the last stays on screen for HOLD_MS\n"
    "  milliseconds (0..600000, default 0). NX_SCREENSHOT and NX_DATA_ROOT are\n"
    "  honoured as in the program. Prints to standard output:\n"
    "    swapchain: virtual|direct, N host images\n"
    "    frames: N presented, last result R\n"
    "  The bridge's lines (the statistics, \"screenshot: ...\") go to standard\n"
    "  error; a failing command prints \"failed: NAME -> R\" and exits 1.\n"
    "Exit status 0 on success, 2 on a usage error.\n";

// What the pretend host offers. instance_probe fills it from the command line before the guest
// makes any call, and enumerate_extensions reads it. It is a global because a Vulkan entry point
// has no user pointer to carry state.
std::vector<std::string> host_extensions;
// What the guest's request looked like once it reached the host. create_instance appends here and
// never clears, so if it were called twice both requests would be printed one after the other.
std::vector<std::string> asked_extensions, asked_layers;
std::vector<VkStructureType> asked_chain;

// Host side of vkEnumerateInstanceExtensionProperties, keeping Vulkan's two-call protocol: a null
// array asks for the count, otherwise *count is the capacity on entry and the number written on
// return.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_extensions(const char*, uint32_t* count,
                                                    VkExtensionProperties* out) {
    const uint32_t n = static_cast<uint32_t>(host_extensions.size());
    if (!out) {
        *count = n;
        return VK_SUCCESS;
    }
    // Never writes past the caller's capacity. With three host extensions and *count 2, two
    // entries are written, *count stays 2 and the answer is VK_INCOMPLETE.
    const uint32_t k = *count < n ? *count : n;
    for (uint32_t i = 0; i < k; ++i) {
        // Clearing the entry first guarantees a terminator, since strncpy adds none when the name
        // fills the 'sizeof - 1' bytes it may copy.
        out[i] = {};
        std::strncpy(out[i].extensionName, host_extensions[i].c_str(),
                     sizeof out[i].extensionName - 1);
        out[i].specVersion = 1;
    }
    *count = k;
    return k < n ? VK_INCOMPLETE : VK_SUCCESS;
}

// Host side of vkCreateInstance: records the request for instance_probe to print and always
// succeeds, so a failure seen by the guest does not come from here.
VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks*, VkInstance* instance) {
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        asked_extensions.push_back(info->ppEnabledExtensionNames[i]);
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
        asked_layers.push_back(info->ppEnabledLayerNames[i]);
    // Vulkan's extension structures all begin with sType and pNext, so the chain can be walked
    // through VkBaseInStructure without knowing the type of each record.
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext)
        asked_chain.push_back(p->sType);
    *instance = reinterpret_cast<VkInstance>(uintptr_t{0x1A000});
    return VK_SUCCESS;
}

// The loader entry point that instance_probe installs in place of the real one. Only the two
// commands needed to make an instance resolve; any other name gets null, as Vulkan does for a
// command it does not have.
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
        // The branch is chosen at compile time because the two element types need different code:
        // c_str() does not exist on a VkStructureType, so an ordinary if would not compile.
        if constexpr (std::is_same_v<typename List::value_type, std::string>)
            std::printf(" %s", item.c_str());
        else
            std::printf(" %d", static_cast<int>(item));
    }
    std::printf("\n");
}

// Runs the instance mode. It returns -1 for wrong arguments, which main turns into the help text
// and status 2. Any VkResult the guest gets, even an error, is output and not a failure, so the
// status is then 0.
int instance_probe(int argc, char** argv) {
    if (argc < 3 || std::strcmp(argv[2], "--host") != 0) return -1;
    std::vector<std::string> guest;
    bool after = false;
    for (int i = 3; i < argc; ++i) {
        // Only the first "--" separates the lists; a later one is taken as a guest extension name.
        // With "--host A B -- C" the host offers A and B and the guest asks for C.
        if (!after && std::strcmp(argv[i], "--") == 0) {
            after = true;
            continue;
        }
        (after ? guest : host_extensions).push_back(argv[i]);
    }
    // Without the separator the guest's list was never given, which differs from an empty one:
    // "--host A --" is valid and enables nothing.
    if (!after) return -1;
    // Has to come before the guest's first call, so that the lookups and the instance creation
    // below reach the recording functions above.
    nx::nvn::set_instance_proc_override(&host_proc);

    std::vector<const char*> names;
    // These pointers refer into the strings of guest, so guest must not grow or go away until the
    // create call has returned.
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
    // Calls a guest address with up to three arguments in X0 to X2 and takes the result from X0,
    // as the AArch64 calling convention has it. The context is shared, so each call overwrites the
    // registers left by the one before.
    auto call = [&](uint64_t target, uint64_t x0, uint64_t x1, uint64_t x2) {
        ctx.x[0] = x0;
        ctx.x[1] = x1;
        ctx.x[2] = x2;
        nx::fixture::call_indirect(&ctx, target, kReturn);
        return ctx.x[0];
    };
    const uint64_t get_proc = nx::nvn::graphics_proc_address("vkGetInstanceProcAddr");
    // The instance argument is 0 because none exists yet; Vulkan allows a null instance when
    // looking up vkCreateInstance.
    const uint64_t create = call(get_proc, 0, reinterpret_cast<uint64_t>("vkCreateInstance"), 0);
    const uint64_t result =
        call(create, reinterpret_cast<uint64_t>(&info), 0, reinterpret_cast<uint64_t>(&instance));
    // Pushes out the bridge's standard error lines before the results are printed, which keeps the
    // order readable when both streams go to one place.
    std::fflush(stderr);
    print_list("host extensions", asked_extensions);
    print_list("host layers", asked_layers);
    print_list("host chain", asked_chain);
    // A VkResult is a signed 32-bit value, so only the low half of X0 counts. 0x00000000FFFFFFF9
    // prints as -7, where the full register would print as 4294967289.
    std::printf("result: %d\n", static_cast<int>(static_cast<int32_t>(result)));
    return 0;
}

// Gives the WIDTH word of a "param" line. Any width without a case of its own prints as 64, so a
// new narrower ArgWidth needs a case here.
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

// Accepts the text only if strtoull consumed all of it and at least one digit was found, so "" and
// "12g" are refused. The output is written even on failure and must then be ignored.
bool parse_hex(const char* text, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 16);
    return end && end != text && *end == 0;
}

// Runs the place mode: loads a guest context from the arguments, points the command's table slot
// at a capturing function, calls the command's guest stub and prints each captured parameter
// beside the place the bridge's table says it came from.
int place_probe(int argc, char** argv) {
    // Program, mode and NAME make 3, then 8 X values, 8 S values and the stack make 20. The X
    // values are thus argv[3] to argv[10], the floats argv[11] to argv[18] and the stack argv[19].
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
        // An S register is the low 32 bits of its V register, so the float's bit pattern goes
        // there and the rest is zero. 1.0 becomes 0x3F800000, which is what a float parameter's
        // line should be compared with.
        ctx.v[i] = {__builtin_bit_cast(uint32_t, f), 0};
    }
    // AArch64 requires SP to be 16-byte aligned, hence the alignas. Bytes not given on the command
    // line stay zero.
    alignas(16) unsigned char stack[128] = {};
    const std::string hex = argv[19];
    if (hex != "-") {
        if (hex.size() % 2 || hex.size() / 2 > sizeof stack) return -1;
        // Two digits make one byte, lowest address first. As the guest is little-endian,
        // "0100000000000000" puts the 64-bit value 1 at sp+0.
        for (size_t i = 0; i < hex.size() / 2; ++i) {
            uint64_t byte = 0;
            if (!parse_hex(hex.substr(2 * i, 2).c_str(), byte)) return -1;
            stack[i] = static_cast<unsigned char>(byte);
        }
    }
    ctx.sp = reinterpret_cast<uint64_t>(stack);
    *command->slot = nx::vkbridge::capturing_function(command->name);
    // Must be set before the call, since the capturing function answers with it. The upper half is
    // neither all zeros nor all ones, so the X0 printed at the end shows whether a 32-bit result
    // was cut, zero-extended or sign-extended.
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
    // A void command has no result, but X0 is still printed so that a change to the register
    // across the call can be seen.
    if (command->result_bytes)
        std::printf("result: 0x%llx\n", static_cast<unsigned long long>(ctx.x[0]));
    else
        std::printf("result: none (X0 0x%llx)\n", static_cast<unsigned long long>(ctx.x[0]));
    return 0;
}

// The game's side of a frame loop: each command looked up through the
// guest's vkGetInstanceProcAddr and called through the dispatcher.
class GuestLoop {
public:
    // Loads the arguments from X0 upwards. Registers beyond them keep whatever the previous call
    // left, so pass every parameter the command reads. A command with more than eight needs the
    // rest in stack, which must stay alive during the call; without it SP is 0.
    uint64_t call(uint64_t target, std::initializer_list<uint64_t> args,
                  const uint64_t* stack = nullptr) {
        unsigned i = 0;
        for (uint64_t a : args) ctx_.x[i++] = a;
        ctx_.sp = reinterpret_cast<uint64_t>(stack);
        nx::fixture::call_indirect(&ctx_, target, 0x7000000004);
        return ctx_.x[0];
    }
    // Looks the command up again on each use. The lookup itself runs through the same context and
    // overwrites X0 and X1, so the real arguments are loaded only after it. A missing command ends
    // the process with status 1.
    uint64_t vk(const char* name, std::initializer_list<uint64_t> args,
                const uint64_t* stack = nullptr) {
        const uint64_t target = call(get_proc_, {instance, reinterpret_cast<uint64_t>(name)});
        if (!target) {
            std::printf("failed: %s -> not found\n", name);
            std::exit(1);
        }
        return call(target, args, stack);
    }
    // A command whose VkResult must be success.
    void must(const char* name, std::initializer_list<uint64_t> args) {
        // Any nonzero result ends the process, including positive codes that are not errors, such
        // as VK_INCOMPLETE or VK_SUBOPTIMAL_KHR. Commands that may return those, and void
        // commands, whose X0 means nothing, go through vk instead.
        const auto result = static_cast<int32_t>(vk(name, args));
        if (result != 0) {
            std::printf("failed: %s -> %d\n", name, result);
            std::exit(1);
        }
    }
    // Passed to every lookup. It stays 0 until the caller stores the new instance, which is what
    // the lookup of vkCreateInstance needs; the commands after that are looked up with the real
    // handle.
    uint64_t instance = 0;

private:
    nx::GuestContext ctx_{};
    uint64_t get_proc_ = nx::nvn::graphics_proc_address("vkGetInstanceProcAddr");
};

// Guest registers hold host pointers unchanged, so whatever is passed this way must outlive the
// call that reads it.
template <typename T> uint64_t addr(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

bool parse_count(const char* text, uint64_t low, uint64_t high, uint64_t& out) {
    char* end = nullptr;
    out = std::strtoull(text, &end, 10);
    // The minus sign is refused explicitly because strtoull accepts it and wraps the value round.
    // A number too large for 64 bits comes back as the maximum, which the upper bound then
    // rejects.
    return end && end != text && *end == 0 && text[0] != '-' && out >= low && out <= high;
}

bool parse_colours(const std::string& text, std::vector<uint32_t>& out) {
    size_t at = 0;
    while (at <= text.size()) {
        // The last item has no comma after it, so its end is the end of the text. For
        // "FF0000,00FF00" the items start at 0 and 7, then at becomes 14, past the size of 13, and
        // the loop stops.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string item = text.substr(at, comma - at);
        uint64_t rgb = 0;
        // Six characters are required, so an empty item fails: "" and a trailing comma as in
        // "FF0000," are both usage errors. Success therefore means at least one colour, which the
        // modulo in the frame loop relies on.
        if (item.size() != 6 || !parse_hex(item.c_str(), rgb)) return false;
        out.push_back(static_cast<uint32_t>(rgb));
        at = comma + 1;
    }
    return !out.empty();
}

// Runs the present mode. Setup goes from window to instance, surface, device and swapchain, each
// needing the one before; then come the frames and the teardown. It returns -1 for wrong arguments
// and 1 when there is no window or GPU, while a failing must exits directly.
int present_probe(int argc, char** argv) {
    uint64_t frames = 0, min_images = 0, hold_ms = 0;
    std::vector<uint32_t> colours;
    if (argc < 5 || argc > 6 || !parse_count(argv[2], 1, 100000, frames) ||
        !parse_count(argv[3], 1, 16, min_images) || !parse_colours(argv[4], colours) ||
        (argc == 6 && !parse_count(argv[5], 0, 600000, hold_ms)))
        return -1;
    const auto window = static_cast<HWND>(nx::plat::window_start());
    if (!window) {
        std::printf("failed: no game window\n");
        return 1;
    }
    GuestLoop g;
    const char* extensions[] = {"VK_KHR_surface", "VK_NN_vi_surface"};
    auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_1;
    auto instance_info =
        nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instance_info.pApplicationInfo = &app;
    instance_info.enabledExtensionCount = 2;
    instance_info.ppEnabledExtensionNames = extensions;
    uint64_t instance = 0;
    g.must("vkCreateInstance", {addr(&instance_info), 0, addr(&instance)});
    g.instance = instance;
    uint32_t gpu_count = 1;
    uint64_t gpu = 0;
    // Room is given for one GPU only, so a machine with several answers VK_INCOMPLETE. That is why
    // the result is not checked with must and the handle is tested instead.
    g.vk("vkEnumeratePhysicalDevices", {instance, addr(&gpu_count), addr(&gpu)});
    if (!gpu) {
        std::printf("failed: no GPU\n");
        return 1;
    }
    nx::vkbridge::GuestViSurfaceCreateInfo surface_info{1000062000, 0, 0, addr(window)};
    uint64_t surface = 0;
    g.must("vkCreateViSurfaceNN", {instance, addr(&surface_info), 0, addr(&surface)});
    const nx::test::SwapchainDeviceInfo device_info;
    uint64_t device = 0;
    g.must("vkCreateDevice", {gpu, addr(&device_info.device), 0, addr(&device)});
    VkSurfaceCapabilitiesKHR caps{};
    g.must("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", {gpu, surface, addr(&caps)});
    // A width of UINT32_MAX is Vulkan's way of saying that the swapchain decides the surface size,
    // so a size has to be chosen here; otherwise the surface's own size is used.
    const VkExtent2D extent =
        caps.currentExtent.width == UINT32_MAX ? VkExtent2D{1280, 720} : caps.currentExtent;
    uint64_t queue = 0;
    g.vk("vkGetDeviceQueue", {device, 0, 0, addr(&queue)});

    auto pool_info =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Needed because the one command buffer is reset by itself and recorded anew in every frame.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    uint64_t pool = 0;
    g.must("vkCreateCommandPool", {device, addr(&pool_info), 0, addr(&pool)});
    auto cb_info = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb_info.commandPool = reinterpret_cast<VkCommandPool>(pool);
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    uint64_t cb = 0;
    g.must("vkAllocateCommandBuffers", {device, addr(&cb_info), addr(&cb)});
    const auto semaphore_info =
        nx::nvn::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    uint64_t acquired = 0, rendered = 0, fence = 0;
    g.must("vkCreateSemaphore", {device, addr(&semaphore_info), 0, addr(&acquired)});
    g.must("vkCreateSemaphore", {device, addr(&semaphore_info), 0, addr(&rendered)});
    const auto fence_info =
        nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    g.must("vkCreateFence", {device, addr(&fence_info), 0, addr(&fence)});

    auto sc =
        nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
    sc.surface = reinterpret_cast<VkSurfaceKHR>(surface);
    sc.minImageCount = static_cast<uint32_t>(min_images);
    sc.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
    sc.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    sc.imageExtent = extent;
    sc.imageArrayLayers = 1;
    // The transfer bit is required: frames are drawn with vkCmdClearColorImage, which writes the
    // image as a transfer destination.
    sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    sc.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    sc.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    sc.clipped = VK_TRUE;
    uint64_t swapchain = 0;
    g.must("vkCreateSwapchainKHR", {device, addr(&sc), 0, addr(&swapchain)});
    {
        // The record is read under its lock, and the block releases it before the next guest
        // command, so no command is called from here with the lock held.
        const auto record = nx::vkbridge::find_guest_swapchain(swapchain);
        std::lock_guard hold(record->lock);
        std::printf("swapchain: %s, %zu host images\n",
                    record->swapchain.is_virtual ? "virtual" : "direct",
                    record->swapchain.host_images.size());
    }
    std::fflush(stdout);
    // The first call, with a null array, fetches the count and the second the handles. The bridge
    // may give more images than MINIMAGES, so the vector is sized from the count.
    uint32_t count = 0;
    g.must("vkGetSwapchainImagesKHR", {device, swapchain, addr(&count), 0});
    std::vector<uint64_t> images(count);
    g.must("vkGetSwapchainImagesKHR", {device, swapchain, addr(&count), addr(images.data())});

    int32_t last = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        uint32_t index = 0;
        // Waits without limit for an image. The acquired semaphore, not the CPU, tells the GPU
        // when the image may be written, and index says which image this frame uses.
        g.must("vkAcquireNextImageKHR", {device, swapchain, UINT64_MAX, acquired, 0, addr(&index)});
        g.must("vkResetCommandBuffer", {cb, 0});
        auto begin = nx::nvn::vk_struct<VkCommandBufferBeginInfo>(
            VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
        g.must("vkBeginCommandBuffer", {cb, addr(&begin)});
        const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        auto barrier =
            nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        barrier.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        // UNDEFINED lets the old contents be discarded, which is fine as the clear covers the
        // whole image, and it also suits an image that has never been used.
        barrier.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        barrier.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
        barrier.image = reinterpret_cast<VkImage>(images.at(index));
        barrier.subresourceRange = range;
        // vkCmdPipelineBarrier has ten parameters. The first eight fill X0 to X7 and the last two,
        // the image barrier count and pointer, go at sp+0 and sp+8. The slot holds barrier's
        // address, so the second call below sees the fields changed in between.
        const uint64_t stack[2] = {1, addr(&barrier)};
        g.vk("vkCmdPipelineBarrier",
             {cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, 0, 0, 0},
             stack);
        const uint32_t rgb = colours[i % colours.size()];
        // Takes red, green and blue from the high byte down and scales each to 0..1: FF8000 gives
        // 1.0, about 0.502 and 0.0. With three colours, the fourth frame uses the first again.
        const VkClearColorValue colour{{((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f,
                                        (rgb & 0xFF) / 255.0f, 1.0f}};
        g.vk("vkCmdClearColorImage", {cb, images[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                      addr(&colour), 1, addr(&range)});
        // Makes the clear's writes available and moves the image to the layout presentation
        // requires. No destination access is named because the rendered semaphore handles
        // visibility to the presentation engine.
        barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
        barrier.dstAccessMask = 0;
        barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
        barrier.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
        g.vk("vkCmdPipelineBarrier",
             {cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, 0, 0,
              0},
             stack);
        g.must("vkEndCommandBuffer", {cb});
        const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_TRANSFER_BIT;
        auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
        submit.waitSemaphoreCount = 1;
        // The handles are kept as uint64_t because they travel in guest registers; the casts rely
        // on Vulkan handles being 64 bits wide in this build.
        submit.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&acquired);
        submit.pWaitDstStageMask = &stage;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = reinterpret_cast<const VkCommandBuffer*>(&cb);
        submit.signalSemaphoreCount = 1;
        submit.pSignalSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
        g.must("vkQueueSubmit", {queue, 1, addr(&submit), fence});
        auto present = nx::nvn::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
        present.waitSemaphoreCount = 1;
        present.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
        present.swapchainCount = 1;
        present.pSwapchains = reinterpret_cast<const VkSwapchainKHR*>(&swapchain);
        present.pImageIndices = &index;
        // Not checked with must, so a result such as VK_SUBOPTIMAL_KHR does not stop the loop.
        // Only the last frame's result is reported.
        last = static_cast<int32_t>(g.vk("vkQueuePresentKHR", {queue, addr(&present)}));
        // The command buffer may not be reset while the GPU still runs it, so each frame ends by
        // waiting for its submit. The fence must then be unsignalled again before the next submit
        // can use it.
        g.must("vkWaitForFences", {device, 1, addr(&fence), 1, UINT64_MAX});
        g.must("vkResetFences", {device, 1, addr(&fence)});
    }
    g.vk("vkQueueWaitIdle", {queue});
    std::fflush(stderr);
    // The number comes from the bridge's own count and not from the loop, so a present that the
    // bridge did not count shows up as a difference from FRAMES.
    std::printf("frames: %llu presented, last result %d\n",
                static_cast<unsigned long long>(nx::vkbridge::guest_presented_count()), last);
    // Lets a reader on a pipe see the result while the last frame is still held on screen. The
    // longest hold, 600000 ms, is 6e11 ns, well within int64_t.
    std::fflush(stdout);
    nx::os::sleep_ns(static_cast<int64_t>(hold_ms) * 1'000'000);
    // Children go before their parents: the swapchain before its device and surface, and the
    // instance last. Destroying the pool also frees the command buffer, which is why cb has no
    // call of its own.
    g.vk("vkDestroySwapchainKHR", {device, swapchain, 0});
    g.vk("vkDestroyFence", {device, fence, 0});
    g.vk("vkDestroySemaphore", {device, acquired, 0});
    g.vk("vkDestroySemaphore", {device, rendered, 0});
    g.vk("vkDestroyCommandPool", {device, pool, 0});
    g.vk("vkDestroyDevice", {device, 0});
    g.vk("vkDestroySurfaceKHR", {instance, surface, 0});
    g.vk("vkDestroyInstance", {instance, 0});
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Stays -1 when no mode matches, so a missing or unknown mode is handled like a probe's usage
    // error: help on standard error and status 2. Values of 0 and above pass through as the exit
    // status.
    int status = -1;
    if (argc >= 2 && std::strcmp(argv[1], "instance") == 0) status = instance_probe(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "place") == 0) status = place_probe(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], "present") == 0) status = present_probe(argc, argv);
    if (status < 0) {
        std::fputs(kHelp, stderr);
        return 2;
    }
    return status;
}
