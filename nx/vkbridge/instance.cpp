/*
 * Answers the guest's instance and device commands by reading their arguments from the CPU's x
 * registers, calling the host's Vulkan and putting the VkResult back in x[0]. Create infos are
 * copied and the copy edited, so the guest's own structures stay as they were. CreateInstance
 * fills the shared LoaderState with entry points looked up on the new instance.
 * EnumeratePhysicalDevices, CreateDevice and DestroyInstance read them from there, so the first
 * two answer an error until an instance exists. DestroyInstance clears that state again.
 */
#include "nx/vkbridge/instance.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/vkbridge/count_answer.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/switches.h"

namespace nx::vkbridge {
namespace {

// The guest's create infos are read as the host lays them out: the guest's
// layout is the same 64-bit one.
static_assert(sizeof(VkInstanceCreateInfo) == 64);
// The extension array pointer is the last member: 56 + 8 bytes gives the 64 checked above.
static_assert(offsetof(VkInstanceCreateInfo, ppEnabledExtensionNames) == 56);
static_assert(sizeof(VkDeviceCreateInfo) == 72);
// Here one more pointer, pEnabledFeatures, follows the extension names: 56 + 8 + 8 = 72.
static_assert(offsetof(VkDeviceCreateInfo, ppEnabledExtensionNames) == 56);

constexpr const char* kValidationLayer = "VK_LAYER_KHRONOS_validation";

// Guest addresses are used as host addresses without translation. Address 0 becomes a null
// pointer, which is why callers test optional arguments after the conversion.
template <typename T> T* guest_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}

// The cast to 32 bits comes first so that a negative result is not sign-extended into the upper
// half of the register: VK_ERROR_INITIALIZATION_FAILED, -3, is stored as 0x00000000FFFFFFFD.
void set_result(CPU& cpu, VkResult result) {
    cpu.x[0] = static_cast<uint32_t>(result);
}

// Built once and kept for the life of the process, because its address goes into the pNext chain
// of the instance create info. A messenger chained there reports on vkCreateInstance and
// vkDestroyInstance themselves, which no separately created messenger can cover.
const VkDebugUtilsMessengerCreateInfoEXT& validation_messenger() {
    static const VkDebugUtilsMessengerCreateInfoEXT info = [] {
        auto m = nx::nvn::vk_struct<VkDebugUtilsMessengerCreateInfoEXT>(
            VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
        m.messageSeverity = VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT |
                            VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
        m.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                        VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT;
        m.pfnUserCallback = &debug_messenger_callback;
        return m;
    }();
    return info;
}

// Exact, case-sensitive match; with an empty list every name counts as not offered.
bool listed(const std::vector<VkExtensionProperties>& offered, const char* name) {
    return std::any_of(offered.begin(), offered.end(), [&](const VkExtensionProperties& e) {
        return std::strcmp(e.extensionName, name) == 0;
    });
}

// Keeps the pointer, not the text, so a name must stay valid until the create call that uses the
// list has returned.
void add_once(std::vector<const char*>& names, const char* name) {
    for (const char* n : names)
        if (std::strcmp(n, name) == 0) return;
    names.push_back(name);
}

// Needs bind_host_loader to have run, since the command is null until then. The null layer name
// asks for the extensions of the host's implementation rather than those of one named layer.
VkResult host_instance_extensions(std::vector<VkExtensionProperties>& out) {
    const auto enumerate = loader_state().enumerate_instance_extensions.load();
    if (!enumerate) return VK_ERROR_INITIALIZATION_FAILED;
    return host_list(
        out, [&](uint32_t* n, VkExtensionProperties* e) { return enumerate(nullptr, n, e); });
}

// Without the properties command every device counts as not discrete, so the sort in
// EnumeratePhysicalDevices leaves the host's order alone.
bool is_discrete(VkPhysicalDevice device) {
    const auto get = ::vkGetPhysicalDeviceProperties;
    if (!get) return false;
    VkPhysicalDeviceProperties properties{};
    get(device, &properties);
    return properties.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
}

} // namespace

// Takes the count pointer from x[1] and the array from x[2]; the layer name in x[0] is not used.
// The list is the host's plus one made-up entry, so 12 host extensions become 13. If the host's
// enumeration fails, the guest's count and array are left untouched.
void EnumerateInstanceExtensionProperties(CPU& cpu) {
    bind_host_loader();
    std::vector<VkExtensionProperties> list;
    VkResult result = host_instance_extensions(list);
    if (result != VK_SUCCESS) {
        set_result(cpu, result);
        return;
    }
    VkExtensionProperties guest_surface{};
    // The name has 16 characters plus its terminator and the field holds 256, so the copy fits; a
    // longer constant must still respect that limit.
    std::strcpy(guest_surface.extensionName, kGuestSurfaceExtension);
    guest_surface.specVersion = 1;
    list.push_back(guest_surface);
    set_result(cpu, answer_by_count(list, guest_ptr<uint32_t>(cpu.x[1]),
                                    guest_ptr<VkExtensionProperties>(cpu.x[2])));
}

void EnumerateInstanceLayerProperties(CPU& cpu) {
    bind_host_loader();
    // The guest never sees a layer: the only one it could get is the
    // validation layer, and that is the host's choice.
    if (uint32_t* count = guest_ptr<uint32_t>(cpu.x[0])) *count = 0;
    set_result(cpu, VK_SUCCESS);
}

// Builds the host's create info from the guest's: extensions are filtered against what the host
// offers, the surface extensions are added, and layers and the pNext chain are replaced. Only on
// success is the shared state updated, so a failed call leaves an earlier instance's entry points
// in place.
void CreateInstance(CPU& cpu) {
    bind_host_loader();
    // This platform step has to come before the host instance is made; it runs even when the
    // checks below then refuse the call.
    nx::plat::before_vulkan_instance();
    const auto* guest_info = guest_ptr<const VkInstanceCreateInfo>(cpu.x[0]);
    auto* guest_instance = guest_ptr<VkInstance>(cpu.x[2]);
    LoaderState& s = loader_state();
    const PFN_vkCreateInstance create = s.create_instance.load();
    if (!guest_info || !create) {
        set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return;
    }
    // A shallow copy: the application info still points into guest memory, while the lists are
    // swapped for local ones below.
    VkInstanceCreateInfo info = *guest_info;

    std::vector<VkExtensionProperties> offered;
    // The result is not needed: if the host command is missing, the list stays empty, every guest
    // name is dropped and only the names added below are asked for.
    host_instance_extensions(offered);
    std::vector<const char*> extensions;
    for (uint32_t i = 0; i < info.enabledExtensionCount; ++i) {
        const char* name = info.ppEnabledExtensionNames ? info.ppEnabledExtensionNames[i] : nullptr;
        if (!name) continue;
        // The guest's surface extension is dropped without consulting the host's list. For a guest
        // asking for VK_KHR_surface and VK_NN_vi_surface on a host that offers the first, only the
        // first is kept, and the platform's own surface extension then takes the place of the
        // second.
        const bool keep = std::strcmp(name, kGuestSurfaceExtension) != 0 && listed(offered, name);
        if (keep) add_once(extensions, name);
        nx::nvn::render_log("vkCreateInstance: game wants %s%s", name,
                            keep ? "" : " (not on this host, dropped)");
    }
    // These two are added without looking at the offered list, because surfaces depend on them; a
    // host lacking one makes vkCreateInstance fail instead of leaving an instance that cannot
    // present.
    add_once(extensions, VK_KHR_SURFACE_EXTENSION_NAME);
    add_once(extensions, nx::plat::vulkan_surface_extension());

    std::vector<const char*> layers;
    // The guest's extension chain is not passed on; the only structure that can be chained is the
    // validation messenger below.
    info.pNext = nullptr;
    if (validation_requested()) {
        layers.push_back(kValidationLayer);
        // The chained messenger structure belongs to this extension, so the two have to be enabled
        // together.
        add_once(extensions, VK_EXT_DEBUG_UTILS_EXTENSION_NAME);
        info.pNext = &validation_messenger();
    }
    // The data pointers are taken only after the last name has been added, since a growing vector
    // may move its storage. Both vectors must outlive the create call.
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.data();
    info.enabledLayerCount = static_cast<uint32_t>(layers.size());
    info.ppEnabledLayerNames = layers.empty() ? nullptr : layers.data();

    VkInstance instance = VK_NULL_HANDLE;
    const VkResult result = create(&info, nullptr, &instance);
    nx::nvn::render_log("vkCreateInstance -> %d (%zu extensions, %zu layers)",
                        static_cast<int>(result), extensions.size(), layers.size());
    if (result == VK_SUCCESS) {
        // Instance-level commands have to be looked up with the new instance; the lookups made
        // without one in bind_host_loader cover only the global commands.
        const PFN_vkGetInstanceProcAddr entry = s.loader_entry.load();
        nx::nvn::resolve_vulkan_functions(entry, instance);
        s.destroy_instance =
            reinterpret_cast<PFN_vkDestroyInstance>(entry(instance, "vkDestroyInstance"));
        s.create_device = reinterpret_cast<PFN_vkCreateDevice>(entry(instance, "vkCreateDevice"));
        s.get_device_proc =
            reinterpret_cast<PFN_vkGetDeviceProcAddr>(entry(instance, "vkGetDeviceProcAddr"));
        s.enumerate_physical_devices = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(
            entry(instance, "vkEnumeratePhysicalDevices"));
        // Stored after the entry points, so a thread that sees the new instance also sees the
        // commands that go with it. A second successful call replaces the first instance here.
        s.instance = instance;
        if (guest_instance) *guest_instance = instance;
    }
    set_result(cpu, result);
}

// Passes a null allocator, matching the one CreateInstance used, whatever allocator the guest
// gave.
void DestroyInstance(CPU& cpu) {
    VkInstance instance = guest_ptr<VkInstance_T>(cpu.x[0]);
    LoaderState& s = loader_state();
    // Read before the state is cleared below, or there would be nothing left to call.
    const PFN_vkDestroyInstance destroy = s.destroy_instance.load();
    // Once the guest's instance is gone nothing may be looked up or made
    // with it: a later lookup without an instance asks the loader alone, and
    // device commands answer an error until the guest makes a new one.
    VkInstance expected = instance;
    // Only the recorded instance clears the state; destroying an older one leaves the newer one's
    // commands usable. The exchange overwrites its first argument on a mismatch, so it works on a
    // copy and the handle itself stays intact for the destroy call.
    if (instance && s.instance.compare_exchange_strong(expected, nullptr)) {
        s.destroy_instance = nullptr;
        s.create_device = nullptr;
        s.get_device_proc = nullptr;
        s.enumerate_physical_devices = nullptr;
        s.chosen_physical_device = nullptr;
    }
    if (destroy) destroy(instance, nullptr);
}

// Fetches the host's full list even when the guest asks only for the count, because the choice of
// device needs all of them.
void EnumeratePhysicalDevices(CPU& cpu) {
    LoaderState& s = loader_state();
    const PFN_vkEnumeratePhysicalDevices enumerate = s.enumerate_physical_devices.load();
    if (!enumerate) {
        set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return;
    }
    VkInstance instance = guest_ptr<VkInstance_T>(cpu.x[0]);
    std::vector<VkPhysicalDevice> devices;
    const VkResult result = host_list(
        devices, [&](uint32_t* n, VkPhysicalDevice* d) { return enumerate(instance, n, d); });
    if (result != VK_SUCCESS) {
        set_result(cpu, result);
        return;
    }
    // Discrete GPUs move to the front and the order within each group is kept. From integrated A,
    // discrete B and discrete C comes B, C, A, and the guest is shown B. A stable order gives the
    // guest the same device in its count call and its fill call.
    std::stable_sort(devices.begin(), devices.end(), [](VkPhysicalDevice a, VkPhysicalDevice b) {
        return is_discrete(a) && !is_discrete(b);
    });
    if (devices.size() > 1) devices.resize(1);
    if (!devices.empty()) {
        // Recorded on a count-only call too.
        s.chosen_physical_device = devices[0];
        VkPhysicalDeviceProperties properties{};
        // The structure starts zeroed, so without this command the log shows an empty name and
        // version 0.0.0.
        if (const auto get = ::vkGetPhysicalDeviceProperties) get(devices[0], &properties);
        nx::nvn::render_log("vk: using %s (api %u.%u.%u)", properties.deviceName,
                            VK_API_VERSION_MAJOR(properties.apiVersion),
                            VK_API_VERSION_MINOR(properties.apiVersion),
                            VK_API_VERSION_PATCH(properties.apiVersion));
    }
    set_result(cpu, answer_by_count(devices, guest_ptr<uint32_t>(cpu.x[1]),
                                    guest_ptr<VkPhysicalDevice>(cpu.x[2])));
}

// Filters the extensions and clears the layers; the queue requests, features and pNext chain go to
// the host as the guest wrote them. The guest's allocator in x[2] is not used.
void CreateDevice(CPU& cpu) {
    const PFN_vkCreateDevice create = loader_state().create_device.load();
    VkPhysicalDevice physical = guest_ptr<VkPhysicalDevice_T>(cpu.x[0]);
    const auto* guest_info = guest_ptr<const VkDeviceCreateInfo>(cpu.x[1]);
    auto* guest_device = guest_ptr<VkDevice>(cpu.x[3]);
    if (!create || !guest_info) {
        set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return;
    }
    VkDeviceCreateInfo info = *guest_info;
    std::vector<VkExtensionProperties> offered;
    // Without this command the offered list stays empty and every extension the guest asks for is
    // dropped.
    if (const auto enumerate = ::vkEnumerateDeviceExtensionProperties)
        host_list(offered, [&](uint32_t* n, VkExtensionProperties* e) {
            return enumerate(physical, nullptr, n, e);
        });
    std::vector<const char*> extensions;
    for (uint32_t i = 0; i < info.enabledExtensionCount; ++i) {
        const char* name = info.ppEnabledExtensionNames ? info.ppEnabledExtensionNames[i] : nullptr;
        if (!name) continue;
        const bool keep = listed(offered, name);
        if (keep) extensions.push_back(name);
        nx::nvn::render_log("vkCreateDevice: game wants %s%s", name,
                            keep ? "" : " (not on this GPU, dropped)");
    }
    info.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
    info.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
    // Fits the answer of EnumerateInstanceLayerProperties, which tells the guest that there are no
    // layers.
    info.enabledLayerCount = 0;
    info.ppEnabledLayerNames = nullptr;
    VkDevice device = VK_NULL_HANDLE;
    const VkResult result = create(physical, &info, nullptr, &device);
    nx::nvn::render_log("vkCreateDevice -> %d", static_cast<int>(result));
    if (result == VK_SUCCESS && guest_device) *guest_device = device;
    set_result(cpu, result);
}

// A void command, so x[0] is left alone. Missing the host command, it answers with an empty list.
void GetPhysicalDeviceQueueFamilyProperties(CPU& cpu) {
    VkPhysicalDevice physical = guest_ptr<VkPhysicalDevice_T>(cpu.x[0]);
    std::vector<VkQueueFamilyProperties> families;
    if (const auto get = ::vkGetPhysicalDeviceQueueFamilyProperties) {
        uint32_t n = 0;
        get(physical, &n, nullptr);
        families.resize(n);
        get(physical, &n, families.data());
        // All families are fetched before the list is cut: with five on the host, the first three
        // remain. Cutting from the end keeps every family index the guest sees equal to the
        // host's.
        families.resize(std::min(n, kMaxQueueFamilies));
    }
    answer_by_count(families, guest_ptr<uint32_t>(cpu.x[1]),
                    guest_ptr<VkQueueFamilyProperties>(cpu.x[2]));
}

// Unlike the older command this one uses no list of its own, because a copy would lose the chains
// the guest attached to its records.
void GetPhysicalDeviceQueueFamilyProperties2(CPU& cpu) {
    VkPhysicalDevice physical = guest_ptr<VkPhysicalDevice_T>(cpu.x[0]);
    auto* count = guest_ptr<uint32_t>(cpu.x[1]);
    auto* out = guest_ptr<VkQueueFamilyProperties2>(cpu.x[2]);
    if (!count) return;
    // A loader that knows only the extension's name still serves both.
    PFN_vkGetPhysicalDeviceQueueFamilyProperties2 get = ::vkGetPhysicalDeviceQueueFamilyProperties2;
    if (!get) get = ::vkGetPhysicalDeviceQueueFamilyProperties2KHR;
    if (!get) {
        *count = 0;
        return;
    }
    uint32_t n = 0;
    get(physical, &n, nullptr);
    // With five host families a count-only call answers 3; a guest that then passes room for 2
    // gets 2.
    n = std::min(n, kMaxQueueFamilies);
    if (!out) {
        *count = n;
        return;
    }
    // The host fills the guest's own records, pNext chains included.
    uint32_t asked = std::min(n, *count);
    get(physical, &asked, out);
    *count = asked;
}

// No host object is made. The guest gets a fixed nonzero handle through x[3], so it takes the call
// as successful, and its own callback is not kept.
void CreateDebugMessenger(CPU& cpu) {
    if (auto* handle = guest_ptr<uint64_t>(cpu.x[3])) *handle = kPlaceholderMessenger;
    set_result(cpu, VK_SUCCESS);
}

// Nothing to release, since the placeholder handle has no host object behind it.
void DestroyDebugMessenger(CPU&) {}

VKAPI_ATTR VkBool32 VKAPI_CALL
debug_messenger_callback(VkDebugUtilsMessageSeverityFlagBitsEXT, VkDebugUtilsMessageTypeFlagsEXT,
                         const VkDebugUtilsMessengerCallbackDataEXT* data, void*) {
    // Either a missing data record or a missing message logs an empty text, as a null must not
    // reach %s.
    nx::nvn::render_log("[vk] %s", data && data->pMessage ? data->pMessage : "");
    // VK_FALSE lets the Vulkan call that raised the message carry on; VK_TRUE would ask the layer
    // to abort it.
    return VK_FALSE;
}

} // namespace nx::vkbridge
