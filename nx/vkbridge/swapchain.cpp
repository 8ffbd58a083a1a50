/*
 * Answers the guest's swapchain commands, keeping for each made-up handle a shared, locked record
 * of a host swapchain. Creation resolves the guest's surface, fits the request to it, makes the
 * host swapchain and files the record; with more host images than the game handles, the record
 * turns virtual and owns the images the game sees. Later commands find the record, take its lock
 * and test its destroyed mark before touching the swapchain. Acquire passes a direct swapchain's
 * answer on, while a virtual one re-makes a stale host swapchain and pairs a rotating guest index
 * with the host's index. Handles the counter never gave out go to the host unchanged.
 */
#include "nx/vkbridge/swapchain.h"

#include <algorithm>

#include "nx/core/os.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/plat/window.h"
#include "nx/vkbridge/bridge_form.h"
#include "nx/vkbridge/count_answer.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/record_map.h"
#include "nx/vkbridge/surfaces.h"

namespace nx::vkbridge {
namespace {

// The guest's create info is read as the host lays it out: the guest's
// layout is the same 64-bit one.
static_assert(sizeof(VkSwapchainCreateInfoKHR) == 104);
// The type fills bytes 0 to 3, the next pointer 8 to 15 and the flags 16 to 19; padding then puts
// the 8-byte surface handle at 24.
static_assert(offsetof(VkSwapchainCreateInfoKHR, surface) == 24);
static_assert(offsetof(VkSwapchainCreateInfoKHR, minImageCount) == 32);
static_assert(offsetof(VkSwapchainCreateInfoKHR, imageExtent) == 44);
// The queue-family count sits at 64, and four bytes of padding follow it so that the pointer is
// 8-byte aligned.
static_assert(offsetof(VkSwapchainCreateInfoKHR, pQueueFamilyIndices) == 72);
static_assert(offsetof(VkSwapchainCreateInfoKHR, oldSwapchain) == 96);

// Bounds the acquire's re-makes: if every one fails, 50 pauses of 100 ms hold the game for about 5
// seconds before it gets an error.
constexpr int kAcquireAttempts = 50;
constexpr int64_t kMinimizedPollNs = 50'000'000;
constexpr int64_t kRemakePauseNs = 100'000'000;

using SwapchainMap = RecordMap<SwapchainRecord>;

// Built on first use; C++ guarantees that threads arriving together get the same map.
SwapchainMap& guest_swapchains() {
    static SwapchainMap* map = new SwapchainMap; // guest threads may use it while the process exits
    return *map;
}

// Replacements for the clock, the sleep and the minimized test. Null selects the real one, decided
// anew at each call, and they are atomic because guest threads read them while a setter may write.
std::atomic<uint64_t (*)()> seam_now{nullptr};
std::atomic<void (*)(int64_t)> seam_sleep{nullptr};
std::atomic<bool (*)()> seam_minimized{nullptr};

uint64_t now_ns() {
    return bridge_now_ns();
}

// A guest address is used as a host address without translation. Zero becomes a null pointer,
// which is what the commands' null tests rely on.
template <typename T> T* guest_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
template <typename H> H host_handle(uint64_t value) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(value));
}

// The result goes out as 32 bits with the upper half of the register zero: VK_ERROR_DEVICE_LOST,
// -4, becomes 0x00000000FFFFFFFC. The same register brings the device in, so a command must read
// its arguments before calling this.
void set_result(CPU& cpu, VkResult result) {
    cpu.x[0] = static_cast<uint32_t>(result);
}

// Binds the device and swapchain, leaving host_list the count and array pair that Vulkan's list
// commands share. A command pointer that was not loaded is an error here, not a call through null.
VkResult fetch_host_images(VkDevice device, VkSwapchainKHR swapchain, std::vector<VkImage>& out) {
    const auto get = ::vkGetSwapchainImagesKHR;
    if (!get) return VK_ERROR_INITIALIZATION_FAILED;
    return host_list(
        out, [&](uint32_t* n, VkImage* images) { return get(device, swapchain, n, images); });
}

// No allocator is passed, so the destroy must pass none either: Vulkan wants the two to match.
VkResult create_host_swapchain(VkDevice device, const VkSwapchainCreateInfoKHR& info,
                               VkSwapchainKHR& out) {
    const auto create = ::vkCreateSwapchainKHR;
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    return create(device, &info, nullptr, &out);
}

// Null is accepted because a record has no host swapchain after a failed re-make, and it may still
// be re-made or destroyed in that state.
void destroy_host_swapchain(VkDevice device, VkSwapchainKHR swapchain) {
    if (!swapchain) return;
    if (const auto destroy = ::vkDestroySwapchainKHR) destroy(device, swapchain, nullptr);
}

// The result is dropped, so teardown goes on even when the device is lost.
void wait_device_idle(VkDevice device) {
    if (const auto wait = ::vkDeviceWaitIdle) wait(device);
}

// One semaphore per host image. A failed creation is not left as a null
// semaphore in the list, since the present's copy would signal it and the
// present wait on it: the ones made are destroyed and the failure returned.
VkResult create_image_semaphores(GuestSwapchain& s) {
    const auto create = ::vkCreateSemaphore;
    if (!create) return VK_ERROR_INITIALIZATION_FAILED;
    const auto info =
        nx::nvn::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // Appends, so the list must be empty on entry: a new record's is, and a re-make clears it
    // first. Semaphore i then belongs to host image i.
    for (size_t i = 0; i < s.host_images.size(); ++i) {
        VkSemaphore semaphore = VK_NULL_HANDLE;
        const VkResult result = create(s.device, &info, nullptr, &semaphore);
        if (result != VK_SUCCESS || !semaphore) {
            for (VkSemaphore made : s.host_image_semaphores)
                if (const auto destroy = ::vkDestroySemaphore) destroy(s.device, made, nullptr);
            s.host_image_semaphores.clear();
            // A success that came with a null semaphore is turned into an error, or the caller
            // would go on with an empty list.
            return result != VK_SUCCESS ? result : VK_ERROR_INITIALIZATION_FAILED;
        }
        s.host_image_semaphores.push_back(semaphore);
    }
    return VK_SUCCESS;
}

// The device must be idle, since a pending copy or present may still use a semaphore; both callers
// wait first.
void destroy_image_semaphores(GuestSwapchain& s) {
    const auto destroy = ::vkDestroySemaphore;
    for (VkSemaphore semaphore : s.host_image_semaphores)
        if (destroy && semaphore) destroy(s.device, semaphore, nullptr);
    s.host_image_semaphores.clear();
}

// The memory type of a virtual image: the first allowed device-local one,
// else the first allowed one. Memory of a type the requirements forbid would
// fail to bind, so no allowed type at all is kNoMemoryType.
uint32_t virtual_image_memory_type(uint32_t allowed) {
    VkPhysicalDeviceMemoryProperties memory{};
    const VkPhysicalDevice physical = chosen_physical_device();
    const auto get = ::vkGetPhysicalDeviceMemoryProperties;
    if (physical && get) {
        get(physical, &memory);
        const uint32_t local =
            nx::nvn::find_memory_type(memory, allowed, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        if (local != nx::nvn::kNoMemoryType) return local;
        // With no property flags asked for, being allowed is the only condition left.
        return nx::nvn::find_memory_type(memory, allowed, 0);
    }
    // The device's types are unknown: only the requirements can choose.
    for (uint32_t i = 0; i < VK_MAX_MEMORY_TYPES; ++i)
        if (allowed & (1u << i)) return i;
    // Reached only when no bit is set: a mask of 0b1100 would have returned 2 in the loop.
    return nx::nvn::kNoMemoryType;
}

// Does not return, so make_virtual can give up halfway without undoing the images and memory it
// has already made.
[[noreturn]] void no_virtual_swapchain(const GuestSwapchain& s) {
    nx::nvn::fatal_graphics_error(
        "swapchain has %u images, the game handles %u, and no virtual swapchain could be made",
        static_cast<unsigned>(s.host_images.size()), kGameImageCount);
}

void make_virtual(GuestSwapchain& s) {
    // The host images are the target of the copy at present, so they need transfer-destination
    // usage. fit_swapchain_to_surface has already added it if the surface supports it; without it
    // no copy is possible.
    if (!(s.create_info.imageUsage & VK_IMAGE_USAGE_TRANSFER_DST_BIT)) no_virtual_swapchain(s);
    s.is_virtual = true;
    // Replaces the host images that creation put in this list. From here on the record owns what
    // the list holds and must destroy it.
    s.game_visible_images.assign(kGameImageCount, VK_NULL_HANDLE);
    s.virtual_image_memory.assign(kGameImageCount, VK_NULL_HANDLE);
    s.acquired_host_index.assign(kGameImageCount, kNotAcquired);
    const auto create_image = ::vkCreateImage;
    const auto requirements_of = ::vkGetImageMemoryRequirements;
    const auto allocate = ::vkAllocateMemory;
    const auto bind = ::vkBindImageMemory;
    if (!create_image || !requirements_of || !allocate || !bind) no_virtual_swapchain(s);
    auto image_info = nx::nvn::vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image_info.imageType = VK_IMAGE_TYPE_2D;
    image_info.format = s.image_format;
    image_info.extent = {s.width, s.height, 1};
    image_info.mipLevels = 1;
    image_info.arrayLayers = s.array_layers;
    image_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    // The game's own usage is kept, and transfer source is added because these images are what the
    // present copies from.
    image_info.usage =
        s.create_info.imageUsage | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    for (uint32_t i = 0; i < kGameImageCount; ++i) {
        VkImage image = VK_NULL_HANDLE;
        if (create_image(s.device, &image_info, nullptr, &image) != VK_SUCCESS || !image)
            no_virtual_swapchain(s);
        s.game_visible_images[i] = image;
        VkMemoryRequirements needs{};
        requirements_of(s.device, image, &needs);
        auto alloc =
            nx::nvn::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        alloc.allocationSize = needs.size;
        alloc.memoryTypeIndex = virtual_image_memory_type(needs.memoryTypeBits);
        if (alloc.memoryTypeIndex == nx::nvn::kNoMemoryType) no_virtual_swapchain(s);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        if (allocate(s.device, &alloc, nullptr, &memory) != VK_SUCCESS || !memory)
            no_virtual_swapchain(s);
        s.virtual_image_memory[i] = memory;
        // Each image has an allocation to itself, hence offset 0. Binding must come before any use
        // of the image.
        if (bind(s.device, image, memory, 0) != VK_SUCCESS) no_virtual_swapchain(s);
    }
    // These follow the host images, not the game's: with five host images there are five
    // semaphores beside three virtual images.
    if (create_image_semaphores(s) != VK_SUCCESS) no_virtual_swapchain(s);
    nx::nvn::render_log("vk: %u host swapchain images, the game sees %u (copied on present)",
                        static_cast<unsigned>(s.host_images.size()), kGameImageCount);
}

// A direct swapchain's visible images belong to the host swapchain and go with it, so only a
// virtual record has objects of its own to destroy. The caller holds the record's lock.
void destroy_record_objects(GuestSwapchain& s) {
    if (s.is_virtual) {
        // Copies into the host images may still be running, and they use every object destroyed
        // below.
        wait_device_idle(s.device);
        const auto destroy_image = ::vkDestroyImage;
        const auto free_memory = ::vkFreeMemory;
        // Images go before the memory they are bound to.
        for (VkImage image : s.game_visible_images)
            if (destroy_image && image) destroy_image(s.device, image, nullptr);
        for (VkDeviceMemory memory : s.virtual_image_memory)
            if (free_memory && memory) free_memory(s.device, memory, nullptr);
        destroy_image_semaphores(s);
        const auto destroy_fence = ::vkDestroyFence;
        for (VkFence fence : s.copy_fences)
            if (destroy_fence && fence) destroy_fence(s.device, fence, nullptr);
        // The pool frees its command buffers.
        if (s.copy_command_pool)
            if (const auto destroy_pool = ::vkDestroyCommandPool)
                destroy_pool(s.device, s.copy_command_pool, nullptr);
        s.game_visible_images.clear();
        s.virtual_image_memory.clear();
        s.copy_fences.clear();
        s.copy_command_buffers.clear();
        s.copy_command_pool = VK_NULL_HANDLE;
    }
    // Goes last, after the semaphores and fences of the copies into its images.
    destroy_host_swapchain(s.device, s.host_swapchain);
    s.host_swapchain = VK_NULL_HANDLE;
}

VkResult host_acquire(VkDevice device, VkSwapchainKHR swapchain, uint64_t timeout,
                      VkSemaphore semaphore, VkFence fence, uint32_t* index) {
    const auto acquire = ::vkAcquireNextImageKHR;
    if (!acquire) return VK_ERROR_INITIALIZATION_FAILED;
    return acquire(device, swapchain, timeout, semaphore, fence, index);
}

// The caller holds the record's lock, as this changes the rotation and may replace the host
// swapchain. The guest's index is written only on success.
VkResult acquire_virtual(GuestSwapchain& s, uint64_t timeout, VkSemaphore semaphore, VkFence fence,
                         uint32_t* guest_index) {
    VkResult result = VK_ERROR_OUT_OF_DATE_KHR;
    uint32_t host_index = 0;
    for (int attempt = 0; attempt < kAcquireAttempts; ++attempt) {
        // Repeated at each attempt, because the window can be minimized between two of them and a
        // minimized Win32 window has a zero-sized surface.
        wait_while_minimized();
        // Three signs of a stale swapchain: an earlier error, a re-make that left none, and a game
        // window that has changed since it was made.
        if (s.remake_pending || !s.host_swapchain ||
            s.window_generation != nx::os::window_generation()) {
            if (!remake_swapchain(s)) {
                result = VK_ERROR_OUT_OF_DATE_KHR;
                // Gives the window time to come back. The host acquire has not run in this
                // attempt, so the guest's semaphore and fence are untouched.
                pause_ns(kRemakePauseNs);
                continue;
            }
        }
        result = host_acquire(s.device, s.host_swapchain, timeout, semaphore, fence, &host_index);
        // Not ready and timeout are valid answers to the guest's own timeout, not signs of a
        // broken swapchain, so they end the loop as well.
        if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR || result == VK_NOT_READY ||
            result == VK_TIMEOUT)
            break;
        nx::nvn::render_log("vkAcquireNextImageKHR -> %d: re-making the swapchain",
                            static_cast<int>(result));
        // Makes the next attempt re-make the swapchain before it acquires; if this was the last
        // attempt, the next acquire does it.
        s.remake_pending = true;
    }
    // Not ready, timeout or a last error goes to the game as it is, and the rotation does not
    // advance.
    if (result != VK_SUCCESS && result != VK_SUBOPTIMAL_KHR) {
        nx::nvn::render_log("vkAcquireNextImageKHR -> %d", static_cast<int>(result));
        return result;
    }
    // The game's index only rotates 0, 1, 2, 0. If v is 2 and the host gave image 4, the game is
    // told 2, slot 2 remembers 4 for the present, and the next index is (2 + 1) % 3 = 0.
    const uint32_t v = s.next_virtual_index;
    s.next_virtual_index = (v + 1) % kGameImageCount;
    s.acquired_host_index[v] = host_index;
    *guest_index = v;
    // Suboptimal is reported as plain success, so the game sees no reason to re-make anything.
    return VK_SUCCESS;
}

} // namespace

uint64_t bridge_now_ns() {
    const auto now = seam_now.load(std::memory_order_acquire);
    return now ? now() : nx::os::monotonic_ns();
}
void pause_ns(int64_t ns) {
    const auto sleep = seam_sleep.load(std::memory_order_acquire);
    if (sleep)
        sleep(ns);
    else
        nx::os::sleep_ns(ns);
}
// The replacement is read once, so changing it does not affect a wait already running.
void wait_while_minimized() {
    const auto minimized = seam_minimized.load(std::memory_order_acquire);
    while (minimized ? minimized() : nx::plat::window_is_minimized()) pause_ns(kMinimizedPollNs);
}

// The returned reference keeps the record alive even after a destroy has taken it out of the map.
// Callers must therefore take its lock and then test destroyed.
std::shared_ptr<SwapchainRecord> find_guest_swapchain(uint64_t handle) {
    return guest_swapchains().find(handle);
}

uint64_t guest_swapchain_count() {
    return guest_swapchains().size();
}

std::atomic<uint64_t>& acquire_time_ns() {
    static std::atomic<uint64_t> total{0};
    return total;
}

// A default SwapchainWaits holds three nulls and so brings the real waits back.
void set_swapchain_waits_for_testing(const SwapchainWaits& waits) {
    seam_now.store(waits.now_ns, std::memory_order_release);
    seam_sleep.store(waits.sleep_ns, std::memory_order_release);
    seam_minimized.store(waits.window_minimized, std::memory_order_release);
}

// Gives 0 for an unknown or destroyed swapchain, and also after a failed re-make, when the host
// handle is null. The lock is released on return, so the answer holds only until the next re-make.
uint64_t translate_swapchain(uint64_t guest) {
    // A swapchain the guest made through the host's own commands is the
    // host's handle already.
    if (!made_up_handle(guest)) return guest;
    const std::shared_ptr<SwapchainRecord> record = find_guest_swapchain(guest);
    if (!record) return 0;
    std::lock_guard hold(record->lock);
    if (record->destroyed) return 0;
    return reinterpret_cast<uint64_t>(record->swapchain.host_swapchain);
}

// Changes the info in place, leaving format and extent as asked. Running it again on a fitted info
// is expected, since re-makes do so.
void fit_swapchain_to_surface(VkSwapchainCreateInfoKHR& info) {
    const VkPhysicalDevice physical = chosen_physical_device();
    if (!physical) return;
    VkSurfaceCapabilitiesKHR caps{};
    const auto capabilities = ::vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
    // Without the surface's answer only the present mode can be checked.
    if (capabilities && capabilities(physical, info.surface, &caps) == VK_SUCCESS) {
        // Adds the transfer usages the surface supports and no others, as an unsupported one would
        // make the creation invalid. make_virtual depends on the destination bit.
        info.imageUsage |= caps.supportedUsageFlags &
                           (VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
        // Takes the first supported mode in the listed order. If the game asks for opaque and the
        // surface supports only inherit, the loop passes over opaque and picks inherit; if none
        // matches, the request stays.
        if (!(caps.supportedCompositeAlpha & info.compositeAlpha)) {
            for (VkCompositeAlphaFlagBitsKHR alpha :
                 {VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR,
                  VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR,
                  VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR}) {
                if (caps.supportedCompositeAlpha & alpha) {
                    info.compositeAlpha = alpha;
                    break;
                }
            }
        }
        if (!(caps.supportedTransforms & info.preTransform))
            info.preTransform = caps.currentTransform;
        // Raises a request of 1 to 2 when the surface needs at least 2; a request of 3 under a
        // maximum of 2 drops to 2.
        info.minImageCount = std::max(info.minImageCount, caps.minImageCount);
        // Zero means the surface sets no upper limit; taking the minimum with it would ask for no
        // images.
        if (caps.maxImageCount != 0)
            info.minImageCount = std::min(info.minImageCount, caps.maxImageCount);
    }
    std::vector<VkPresentModeKHR> modes;
    if (const auto present_modes = ::vkGetPhysicalDeviceSurfacePresentModesKHR)
        host_list(modes, [&](uint32_t* n, VkPresentModeKHR* m) {
            return present_modes(physical, info.surface, n, m);
        });
    // FIFO is the one mode Vulkan requires of every surface, so it also serves when the list came
    // back empty.
    if (std::find(modes.begin(), modes.end(), info.presentMode) == modes.end())
        info.presentMode = VK_PRESENT_MODE_FIFO_KHR;
}

bool remake_swapchain(GuestSwapchain& s) {
    // The old swapchain's images and semaphores may still be in use by submitted work.
    wait_device_idle(s.device);
    destroy_image_semaphores(s);
    // Destroyed before the surface is looked up, because that lookup may replace the host surface,
    // and Vulkan wants a surface's swapchains gone before the surface.
    destroy_host_swapchain(s.device, s.host_swapchain);
    s.host_swapchain = VK_NULL_HANDLE;
    const uint64_t surface = host_surface_or_null(s.guest_surface);
    // The host swapchain stays null, and that alone makes the next acquire try again.
    if (!surface) return false;
    VkSwapchainCreateInfoKHR& info = s.create_info;
    info.surface = host_handle<VkSurfaceKHR>(surface);
    // Count and pointer are set from the record's own list each time; with exclusive sharing that
    // gives 0 and null.
    info.queueFamilyIndexCount = static_cast<uint32_t>(s.queue_family_indices.size());
    info.pQueueFamilyIndices =
        s.queue_family_indices.empty() ? nullptr : s.queue_family_indices.data();
    // The previous host swapchain is gone already.
    info.oldSwapchain = VK_NULL_HANDLE;
    // Earlier fits carry over: a present mode once lowered to FIFO stays FIFO, even if the new
    // surface supports the game's first choice.
    fit_swapchain_to_surface(info);
    VkSwapchainKHR made = VK_NULL_HANDLE;
    VkResult result = create_host_swapchain(s.device, info, made);
    s.window_generation = nx::os::window_generation();
    s.remake_pending = result != VK_SUCCESS;
    if (result == VK_SUCCESS) {
        s.host_swapchain = made;
        // The new swapchain may have another number of images, so the semaphores are made after
        // this list is filled.
        result = fetch_host_images(s.device, made, s.host_images);
        if (result == VK_SUCCESS) result = create_image_semaphores(s);
        if (result != VK_SUCCESS) {
            // Kept pending, so the next acquire makes it once more.
            destroy_host_swapchain(s.device, made);
            s.host_swapchain = VK_NULL_HANDLE;
            s.remake_pending = true;
        }
    }
    if (result != VK_SUCCESS) {
        nx::nvn::render_log("vk: swapchain re-make failed: %d", static_cast<int>(result));
        return false;
    }
    // Host indexes from the old swapchain mean nothing in the new one. The virtual images are not
    // re-made, so the image handles the game holds stay valid.
    s.next_virtual_index = 0;
    std::fill(s.acquired_host_index.begin(), s.acquired_host_index.end(), kNotAcquired);
    nx::nvn::render_log("vk: host swapchain %ux%u, transform %u, %zu images%s",
                        info.imageExtent.width, info.imageExtent.height,
                        static_cast<unsigned>(info.preTransform), s.host_images.size(), ", copied");
    return true;
}

void CreateSwapchainKHR(CPU& cpu) {
    VkDevice device = host_handle<VkDevice>(cpu.x[0]);
    const auto* guest_info = guest_ptr<const VkSwapchainCreateInfoKHR>(cpu.x[1]);
    auto* guest_handle = guest_ptr<uint64_t>(cpu.x[3]);
    if (!guest_info || !guest_handle) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    // Works on a copy, so the fitting never shows in the guest's own struct.
    VkSwapchainCreateInfoKHR info = *guest_info;
    const uint64_t guest_surface = reinterpret_cast<uint64_t>(info.surface);
    // Extension structs the game chains do not reach the host, and no guest pointer is left here
    // for a later re-make to follow.
    info.pNext = nullptr;

    // A made-up handle no map holds any longer would reach the driver as
    // garbage: the surface refuses the call, an old swapchain is dropped (it
    // is only a hint).
    const uint64_t surface = made_up_handle(guest_surface) ? host_surface_or_null(guest_surface)
                                                           : host_surface_for(guest_surface);
    info.surface = host_handle<VkSurfaceKHR>(surface);
    std::shared_ptr<SwapchainRecord> old;
    // Declared after the record reference, so on any exit it unlocks before the record can be
    // freed.
    std::unique_lock<std::mutex> old_hold;
    const uint64_t old_handle = reinterpret_cast<uint64_t>(info.oldSwapchain);
    if (made_up_handle(old_handle)) {
        info.oldSwapchain = VK_NULL_HANDLE;
        if ((old = find_guest_swapchain(old_handle))) {
            // Held across the creation, so an acquire cannot re-make it away.
            old_hold = std::unique_lock(old->lock);
            // Read under the lock. A destroyed record leaves this null, and the new swapchain is
            // made without a predecessor.
            if (!old->destroyed) info.oldSwapchain = old->swapchain.host_swapchain;
        }
    }

    // The answer when the surface could not be resolved; the host is then not called.
    VkResult result = VK_ERROR_SURFACE_LOST_KHR;
    VkSwapchainKHR host = VK_NULL_HANDLE;
    if (surface) {
        fit_swapchain_to_surface(info);
        result = create_host_swapchain(device, info, host);
    }
    // Tested first because unlocking a lock that is not held throws.
    if (old_hold) old_hold.unlock();
    nx::nvn::render_log("vkCreateSwapchainKHR %ux%u format %d, %u images, present mode %d -> %d",
                        info.imageExtent.width, info.imageExtent.height,
                        static_cast<int>(info.imageFormat), info.minImageCount,
                        static_cast<int>(info.presentMode), static_cast<int>(result));
    if (result != VK_SUCCESS) return set_result(cpu, result);

    auto record = std::make_shared<SwapchainRecord>();
    GuestSwapchain& s = record->swapchain;
    s.device = device;
    s.image_format = info.imageFormat;
    s.width = info.imageExtent.width;
    s.height = info.imageExtent.height;
    s.array_layers = info.imageArrayLayers;
    s.host_swapchain = host;
    // Keeps the guest's surface handle, not the host's, so that a re-make can look up whatever
    // host surface stands behind it by then.
    s.guest_surface = guest_surface;
    // Vulkan reads the family list only for concurrent sharing, so for exclusive sharing the copy
    // stays empty.
    if (info.imageSharingMode == VK_SHARING_MODE_CONCURRENT && info.pQueueFamilyIndices)
        s.queue_family_indices.assign(info.pQueueFamilyIndices,
                                      info.pQueueFamilyIndices + info.queueFamilyIndexCount);
    // The guest's list is not kept: re-makes point at the copy.
    info.pQueueFamilyIndices = nullptr;
    info.queueFamilyIndexCount = static_cast<uint32_t>(s.queue_family_indices.size());
    s.create_info = info;
    s.window_generation = nx::os::window_generation();
    result = fetch_host_images(device, host, s.host_images);
    if (result != VK_SUCCESS) {
        // A swapchain the game cannot see the images of is of no use to it.
        destroy_host_swapchain(device, host);
        return set_result(cpu, result);
    }
    s.game_visible_images = s.host_images;
    // Three host images are shown to the game directly; a fourth makes the swapchain virtual.
    if (s.host_images.size() > kGameImageCount) make_virtual(s);
    // A handle is handed out only once nothing can fail any more, so a failed creation leaves the
    // guest's handle unwritten.
    const uint64_t handle = next_guest_handle();
    // The record is visible to other threads from here on, so it must be complete by now.
    guest_swapchains().insert(handle, std::move(record));
    *guest_handle = handle;
    set_result(cpu, VK_SUCCESS);
}

void GetSwapchainImagesKHR(CPU& cpu) {
    const uint64_t handle = cpu.x[1];
    auto* count = guest_ptr<uint32_t>(cpu.x[2]);
    auto* images = guest_ptr<VkImage>(cpu.x[3]);
    const std::shared_ptr<SwapchainRecord> record = find_guest_swapchain(handle);
    if (!record) {
        // Only the host's own handles reach the host.
        if (!handle || made_up_handle(handle)) return set_result(cpu, VK_ERROR_OUT_OF_DATE_KHR);
        const auto get = ::vkGetSwapchainImagesKHR;
        if (!get) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
        return set_result(cpu, get(host_handle<VkDevice>(cpu.x[0]),
                                   host_handle<VkSwapchainKHR>(handle), count, images));
    }
    std::lock_guard hold(record->lock);
    if (record->destroyed) return set_result(cpu, VK_ERROR_OUT_OF_DATE_KHR);
    GuestSwapchain& s = record->swapchain;
    // A virtual swapchain's three images stay the same for its whole life, so only a direct one
    // asks the host again.
    if (!s.is_virtual) {
        const VkResult result = fetch_host_images(s.device, s.host_swapchain, s.host_images);
        if (result != VK_SUCCESS) return set_result(cpu, result);
        s.game_visible_images = s.host_images;
    }
    set_result(cpu, answer_by_count(s.game_visible_images, count, images));
}

void DestroySwapchainKHR(CPU& cpu) {
    const uint64_t handle = cpu.x[1];
    // Taking the record out of the map first means no new command can find it, and a second
    // destroy of the same handle does nothing.
    if (std::shared_ptr<SwapchainRecord> record = guest_swapchains().take(handle)) {
        std::lock_guard hold(record->lock);
        // Set under the lock, for a thread that found the record earlier and is waiting: it sees
        // the mark and leaves the dead objects alone.
        record->destroyed = true;
        destroy_record_objects(record->swapchain);
        return;
    }
    if (!handle || made_up_handle(handle)) return;
    destroy_host_swapchain(host_handle<VkDevice>(cpu.x[0]), host_handle<VkSwapchainKHR>(handle));
}

void AcquireNextImageKHR(CPU& cpu) {
    // Comes before the clock starts, so time spent minimized here is not counted as acquire time.
    wait_while_minimized();
    const uint64_t start = now_ns();
    const VkDevice device = host_handle<VkDevice>(cpu.x[0]);
    const uint64_t handle = cpu.x[1];
    const uint64_t timeout = cpu.x[2];
    const VkSemaphore semaphore = host_handle<VkSemaphore>(cpu.x[3]);
    const VkFence fence = host_handle<VkFence>(cpu.x[4]);
    auto* index = guest_ptr<uint32_t>(cpu.x[5]);

    VkResult result = VK_ERROR_OUT_OF_DATE_KHR;
    const std::shared_ptr<SwapchainRecord> record = find_guest_swapchain(handle);
    std::unique_lock<std::mutex> hold;
    // Held across the host call, so no other thread can destroy or re-make the swapchain
    // meanwhile.
    if (record) hold = std::unique_lock(record->lock);
    if (!index) {
        result = VK_ERROR_INITIALIZATION_FAILED;
    } else if (record && !record->destroyed && record->swapchain.is_virtual) {
        result = acquire_virtual(record->swapchain, timeout, semaphore, fence, index);
    } else {
        // A direct swapchain passes the host's answer on. A destroyed record,
        // a made-up handle no map holds and a null one are out of date, as
        // the host would say of a retired swapchain, and never reach it.
        VkDevice on = device;
        VkSwapchainKHR host = VK_NULL_HANDLE;
        if (record && !record->destroyed) {
            on = record->swapchain.device;
            host = record->swapchain.host_swapchain;
        } else if (!record && !made_up_handle(handle)) {
            host = host_handle<VkSwapchainKHR>(handle);
        }
        // A null host leaves the out-of-date result standing, which also covers a record without a
        // host swapchain.
        if (host) result = host_acquire(on, host, timeout, semaphore, fence, index);
        if (result == VK_SUBOPTIMAL_KHR) result = VK_SUCCESS;
        if (result != VK_SUCCESS)
            nx::nvn::render_log("vkAcquireNextImageKHR -> %d", static_cast<int>(result));
    }
    if (hold) hold.unlock();
    set_result(cpu, result);
    // Failed acquires and time spent waiting for the lock count too. Relaxed order is enough for a
    // sum that guards no other data.
    acquire_time_ns().fetch_add(now_ns() - start, std::memory_order_relaxed);
}

} // namespace nx::vkbridge
