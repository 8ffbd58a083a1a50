/*
 * Stands in for a Vulkan driver in tests: it hands out made-up handles, logs what the code under
 * test passes in and returns results the test has set up. Callers look commands up by name through
 * fake_get_instance_proc, and the functions they get read and write the one FakeVulkan that
 * fake_vulkan() returns. A test sets its fields first, runs the code, then reads the logs. From
 * new_object on, entries that log calls or make handles hold fake_lock(); the instance, GPU and
 * surface entries above it do not, so their calls must not overlap.
 */
#include "fake_vulkan.h"

#include <algorithm>
#include <cstring>

namespace nx::test {
namespace {

// Handles are opaque to a Vulkan caller, so made-up addresses do as long as nobody dereferences
// them. They are only handed out and compared.
VkInstance const kInstance = reinterpret_cast<VkInstance>(uintptr_t{0x1A000});
VkDevice const kDevice = reinterpret_cast<VkDevice>(uintptr_t{0x1D000});
// Surfaces count up by one from here, apart from next_object, and do not enter the live set. The
// logs surfaces_made and surfaces_destroyed pair them instead.
uint64_t next_surface = 0x5000;

// Inverse of fake_gpu: handle 0x16020 gives (0x16020 - 0x16000) / 16 = 2. The base and the step
// must stay the same in both functions.
size_t gpu_index(VkPhysicalDevice device) {
    return (reinterpret_cast<uintptr_t>(device) - 0x16000) / 16;
}

// Vulkan's two-call enumeration. With a null out it reports the full count; otherwise *count is
// the capacity going in and the number written coming out. With three items and a capacity of 2,
// two are copied, *count stays 2 and the result is VK_INCOMPLETE; with a capacity of 5, *count
// becomes 3 and the result is VK_SUCCESS.
template <typename T> VkResult answer(const std::vector<T>& all, uint32_t* count, T* out) {
    if (!out) {
        *count = static_cast<uint32_t>(all.size());
        return VK_SUCCESS;
    }
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    std::copy_n(all.begin(), n, out);
    *count = n;
    return n < all.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

// Builds the list afresh on each call, so a change to the configured names shows up in the next
// query, even between the count call and the fill call.
std::vector<VkExtensionProperties> properties_of(const std::vector<std::string>& names) {
    std::vector<VkExtensionProperties> all;
    for (const std::string& name : names) {
        VkExtensionProperties p{};
        // strncpy adds no terminator when it cuts a name short. Copying at most size - 1
        // characters into a zeroed struct keeps the last byte zero.
        std::strncpy(p.extensionName, name.c_str(), sizeof p.extensionName - 1);
        p.specVersion = 2;
        all.push_back(p);
    }
    return all;
}

VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_extensions(const char*, uint32_t* count,
                                                             VkExtensionProperties* out) {
    return answer(properties_of(fake_vulkan().instance_extensions), count, out);
}

// Reports no layers on both the count and the fill call, so the output array is left alone.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_instance_layers(uint32_t* count, VkLayerProperties*) {
    *count = 0;
    return VK_SUCCESS;
}

// Logs the request before looking at the result, so a creation set up to fail still leaves its
// extensions, layers and chain for the test to read. On failure *instance is not written.
VKAPI_ATTR VkResult VKAPI_CALL create_instance(const VkInstanceCreateInfo* info,
                                               const VkAllocationCallbacks*, VkInstance* instance) {
    InstanceCreateCall call;
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        call.extensions.push_back(info->ppEnabledExtensionNames[i]);
    for (uint32_t i = 0; i < info->enabledLayerCount; ++i)
        call.layers.push_back(info->ppEnabledLayerNames[i]);
    // Every structure in a pNext chain starts with sType and pNext, so the chain can be walked
    // through VkBaseInStructure without knowing each type. The types are logged in chain order.
    for (auto* p = static_cast<const VkBaseInStructure*>(info->pNext); p; p = p->pNext) {
        call.chain.push_back(p->sType);
        if (p->sType == VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT)
            call.messenger = *reinterpret_cast<const VkDebugUtilsMessengerCreateInfoEXT*>(p);
    }
    FakeVulkan& fake = fake_vulkan();
    fake.instance_creates.push_back(call);
    if (fake.create_instance_result == VK_SUCCESS) *instance = kInstance;
    return fake.create_instance_result;
}

VKAPI_ATTR void VKAPI_CALL destroy_instance(VkInstance instance, const VkAllocationCallbacks*) {
    fake_vulkan().instances_destroyed.push_back(instance);
}

// The handles are made from the positions in gpus, so adding a GPU there is enough for it to be
// enumerated.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_physical_devices(VkInstance, uint32_t* count,
                                                          VkPhysicalDevice* out) {
    std::vector<VkPhysicalDevice> all;
    for (size_t i = 0; i < fake_vulkan().gpus.size(); ++i) all.push_back(fake_gpu(i));
    return answer(all, count, out);
}

VKAPI_ATTR void VKAPI_CALL get_properties(VkPhysicalDevice device,
                                          VkPhysicalDeviceProperties* properties) {
    // at() throws std::out_of_range for a handle that does not map to a configured GPU, so a wrong
    // handle fails the test rather than reading past the vector.
    const FakeGpu& gpu = fake_vulkan().gpus.at(gpu_index(device));
    *properties = {};
    properties->deviceType = gpu.type;
    properties->apiVersion = gpu.api;
    std::strncpy(properties->deviceName, gpu.name.c_str(), sizeof properties->deviceName - 1);
}

// The physical device is ignored: each GPU reports the same extension list.
VKAPI_ATTR VkResult VKAPI_CALL enumerate_device_extensions(VkPhysicalDevice, const char*,
                                                           uint32_t* count,
                                                           VkExtensionProperties* out) {
    return answer(properties_of(fake_vulkan().device_extensions), count, out);
}

// Succeeds for each request and returns the same kDevice whichever GPU was asked for; the logged
// call tells which one it was. Unlike in create_instance, pNext is taken as it is and not walked.
VKAPI_ATTR VkResult VKAPI_CALL create_device(VkPhysicalDevice physical,
                                             const VkDeviceCreateInfo* info,
                                             const VkAllocationCallbacks*, VkDevice* device) {
    DeviceCreateCall call{physical, {}, info->enabledLayerCount, info->pNext};
    for (uint32_t i = 0; i < info->enabledExtensionCount; ++i)
        call.extensions.push_back(info->ppEnabledExtensionNames[i]);
    fake_vulkan().device_creates.push_back(call);
    *device = kDevice;
    return VK_SUCCESS;
}

// Gives family i a queueCount of i + 1, so three families report 1, 2 and 3 queues and a test can
// tell which entry it is looking at. The other fields stay zero.
std::vector<VkQueueFamilyProperties> families() {
    std::vector<VkQueueFamilyProperties> all(fake_vulkan().queue_families);
    for (size_t i = 0; i < all.size(); ++i) all[i].queueCount = static_cast<uint32_t>(i + 1);
    return all;
}

// The Vulkan command returns void, so the VK_INCOMPLETE that answer may give is dropped; a short
// array shows only in *count.
VKAPI_ATTR void VKAPI_CALL get_families(VkPhysicalDevice, uint32_t* count,
                                        VkQueueFamilyProperties* out) {
    answer(families(), count, out);
}

// Cannot use answer, because each element wraps the properties in a larger struct. Only
// queueFamilyProperties is written, which leaves the caller's sType and pNext intact.
VKAPI_ATTR void VKAPI_CALL get_families2(VkPhysicalDevice, uint32_t* count,
                                         VkQueueFamilyProperties2* out) {
    const std::vector<VkQueueFamilyProperties> all = families();
    if (!out) {
        *count = static_cast<uint32_t>(all.size());
        return;
    }
    // Keeps the address of the caller's array, set on the fill call only, so a test can check
    // which array reached the driver.
    fake_vulkan().families2_array = out;
    const uint32_t n = std::min<uint32_t>(*count, static_cast<uint32_t>(all.size()));
    for (uint32_t i = 0; i < n; ++i) out[i].queueFamilyProperties = all[i];
    *count = n;
}

// The window is logged before the result is decided, so surface_windows also holds failed attempts
// while surfaces_made holds only successes. On failure neither *surface nor next_surface changes.
VKAPI_ATTR VkResult VKAPI_CALL create_surface(VkInstance, const VkWin32SurfaceCreateInfoKHR* info,
                                              const VkAllocationCallbacks*, VkSurfaceKHR* surface) {
    FakeVulkan& fake = fake_vulkan();
    fake.surface_windows.push_back(info->hwnd);
    if (fake.create_surface_result != VK_SUCCESS) return fake.create_surface_result;
    *surface = reinterpret_cast<VkSurfaceKHR>(next_surface++);
    fake.surfaces_made.push_back(*surface);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_surface(VkInstance, VkSurfaceKHR surface,
                                           const VkAllocationCallbacks*) {
    fake_vulkan().surfaces_destroyed.push_back(surface);
}

VKAPI_ATTR VkResult VKAPI_CALL surface_formats(VkPhysicalDevice, VkSurfaceKHR surface,
                                               uint32_t* count, VkSurfaceFormatKHR* out) {
    // Logged on the count call and on the fill call, so one complete two-call query leaves two
    // entries.
    fake_vulkan().surfaces_queried.push_back(surface);
    return answer(fake_vulkan().surface_formats, count, out);
}

// The swapchain side, safe to call from several threads.
uint64_t next_object = 0x300000;

// Takes the next handle, 0x300000, then 0x300010 and so on, and enters it in live until release
// removes it. Values are not reused, so a destroyed handle cannot come back as a new object. The
// caller must hold fake_lock(), since neither next_object nor live has a guard of its own.
template <typename H> H new_object(FakeVulkan& fake) {
    const uint64_t handle = next_object;
    next_object += 0x10;
    fake.live.insert(handle);
    return reinterpret_cast<H>(static_cast<uintptr_t>(handle));
}

// Takes a handle out of live; one that is not there, such as a null handle, changes nothing. The
// caller must hold fake_lock().
template <typename H> void release(FakeVulkan& fake, H handle) {
    fake.live.erase(reinterpret_cast<uint64_t>(handle));
}

// Takes one scripted result off the front, and gives VK_SUCCESS once the script has run out. A
// queue holding just VK_ERROR_OUT_OF_DATE_KHR fails the first call and lets the second succeed. It
// changes the queue, so call it once per command and under fake_lock().
VkResult next_answer(std::deque<VkResult>& answers) {
    if (answers.empty()) return VK_SUCCESS;
    const VkResult r = answers.front();
    answers.pop_front();
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_capabilities(VkPhysicalDevice, VkSurfaceKHR,
                                                    VkSurfaceCapabilitiesKHR* caps) {
    std::lock_guard hold(fake_lock());
    *caps = fake_vulkan().surface_caps;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL surface_present_modes(VkPhysicalDevice, VkSurfaceKHR,
                                                     uint32_t* count, VkPresentModeKHR* out) {
    std::lock_guard hold(fake_lock());
    return answer(fake_vulkan().present_modes, count, out);
}

VKAPI_ATTR void VKAPI_CALL memory_properties(VkPhysicalDevice,
                                             VkPhysicalDeviceMemoryProperties* out) {
    std::lock_guard hold(fake_lock());
    *out = fake_vulkan().memory;
}

VKAPI_ATTR VkResult VKAPI_CALL create_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                                const VkAllocationCallbacks*,
                                                VkSwapchainKHR* swapchain) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    // The struct copy keeps the caller's pointers, which may dangle once the call returns. The
    // family indices are therefore copied out on their own, and made starts null so that a failed
    // creation can be recognised in the log.
    SwapchainCreateCall call{*info, {}, VK_NULL_HANDLE};
    if (info->pQueueFamilyIndices)
        call.families.assign(info->pQueueFamilyIndices,
                             info->pQueueFamilyIndices + info->queueFamilyIndexCount);
    const VkResult result = next_answer(fake.create_swapchain);
    if (result == VK_SUCCESS) {
        call.made = *swapchain = new_object<VkSwapchainKHR>(fake);
        // A swapchain_images of 0 means as many images as were asked for: with minImageCount 3
        // that makes 3, while a setting of 4 makes 4 whatever the request.
        const uint32_t n = fake.swapchain_images ? fake.swapchain_images : info->minImageCount;
        std::vector<VkImage>& images = fake.swapchain_images_of[call.made];
        // new_object enters each image in live and the erase takes it out again, because images go
        // away with their swapchain. Left in, they would look like objects the caller forgot to
        // destroy.
        for (uint32_t i = 0; i < n; ++i) {
            images.push_back(new_object<VkImage>(fake));
            fake.live.erase(reinterpret_cast<uint64_t>(images.back())); // the swapchain's own
        }
    }
    fake.swapchain_creates.push_back(call);
    return result;
}

// Only the swapchain itself has to leave live here, as its images were taken out when they were
// made.
VKAPI_ATTR void VKAPI_CALL destroy_swapchain(VkDevice, VkSwapchainKHR swapchain,
                                             const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.swapchains_destroyed.push_back(swapchain);
    release(fake, swapchain);
}

VKAPI_ATTR VkResult VKAPI_CALL get_swapchain_images(VkDevice, VkSwapchainKHR swapchain,
                                                    uint32_t* count, VkImage* out) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.images_asked.push_back(swapchain);
    // Uses find rather than operator[], which would add an empty entry for an unknown swapchain
    // and turn the error into a successful answer of zero images.
    const auto found = fake.swapchain_images_of.find(swapchain);
    if (found == fake.swapchain_images_of.end()) return VK_ERROR_SURFACE_LOST_KHR;
    return answer(found->second, count, out);
}

VKAPI_ATTR VkResult VKAPI_CALL acquire_next_image(VkDevice, VkSwapchainKHR swapchain,
                                                  uint64_t timeout, VkSemaphore semaphore,
                                                  VkFence fence, uint32_t* index) {
    // The hook runs before the lock is taken. fake_lock() is not recursive, so a hook that calls
    // another locking entry would deadlock under it, and one that blocks would stall the other
    // threads.
    if (fake_vulkan().on_acquire) fake_vulkan().on_acquire();
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.acquires.push_back({swapchain, timeout, semaphore, fence});
    const VkResult result = next_answer(fake.acquire_answers);
    // VK_SUBOPTIMAL_KHR still delivers an image, so it sets the index as VK_SUCCESS does. For
    // other results *index keeps the caller's value.
    if (result == VK_SUCCESS || result == VK_SUBOPTIMAL_KHR) {
        // The modulo keeps the index within the swapchain: acquire_index 5 with three images gives
        // 2. The test for zero avoids dividing by zero when the swapchain has no images.
        const size_t n = fake.swapchain_images_of[swapchain].size();
        *index = n ? fake.acquire_index % n : 0;
    }
    return result;
}

// Answers with a fixed code other than VK_SUCCESS, so a test can see that the result of this very
// call was passed on.
VKAPI_ATTR VkResult VKAPI_CALL swapchain_status(VkDevice, VkSwapchainKHR swapchain) {
    std::lock_guard hold(fake_lock());
    fake_vulkan().status_asked.push_back(swapchain);
    return VK_SUBOPTIMAL_KHR;
}

VKAPI_ATTR VkResult VKAPI_CALL device_wait_idle(VkDevice) {
    std::lock_guard hold(fake_lock());
    ++fake_vulkan().device_idles;
    return VK_SUCCESS;
}

// Logs a copy of the create info; pointers inside it still refer to the caller's memory and should
// not be followed later.
VKAPI_ATTR VkResult VKAPI_CALL create_image(VkDevice, const VkImageCreateInfo* info,
                                            const VkAllocationCallbacks*, VkImage* image) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.images_made.push_back(*info);
    *image = new_object<VkImage>(fake);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice, VkImage image, const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), image);
}

// The size is the same for each image whatever its extent, and allocate_memory relies on it:
// 0x10000 is how it recognises image memory. Change both together.
VKAPI_ATTR void VKAPI_CALL image_requirements(VkDevice, VkImage, VkMemoryRequirements* needs) {
    std::lock_guard hold(fake_lock());
    *needs = {0x10000, 0x100, fake_vulkan().image_memory_bits};
}

// Together these maps lead from a buffer to the bytes a caller can map. They are guarded by
// fake_lock() and live outside FakeVulkan, so assigning a fresh FakeVulkan does not clear them.
std::map<uint64_t, std::vector<uint8_t>> memory_bytes; // of each allocation
std::map<uint64_t, uint64_t> buffer_memory;            // buffer -> memory bound to it
// Remembers the size given at creation, which buffer_requirements reports later.
std::map<uint64_t, VkDeviceSize> buffer_size;

// Each allocation gets a handle, but only sizes other than 0x10000 get backing bytes. A test
// buffer that is to be mapped must therefore not need exactly 0x10000 bytes: its memory would be
// taken for an image's, and mapping a non-zero size would fail.
VKAPI_ATTR VkResult VKAPI_CALL allocate_memory(VkDevice, const VkMemoryAllocateInfo* info,
                                               const VkAllocationCallbacks*,
                                               VkDeviceMemory* memory) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.memory_types.push_back(info->memoryTypeIndex);
    *memory = new_object<VkDeviceMemory>(fake);
    // Only buffers' memory is ever mapped.
    if (info->allocationSize != 0x10000)
        memory_bytes[reinterpret_cast<uint64_t>(*memory)].resize(info->allocationSize);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory,
                                       const VkAllocationCallbacks*);

// Image contents are not modelled, so there is no link to keep, unlike for buffers.
VKAPI_ATTR VkResult VKAPI_CALL bind_image_memory(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_semaphore(VkDevice, const VkSemaphoreCreateInfo*,
                                                const VkAllocationCallbacks*,
                                                VkSemaphore* semaphore) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    // A scripted failure makes no handle and leaves *semaphore alone, so live gains nothing that
    // would need destroying.
    const VkResult result = next_answer(fake.semaphore_answers);
    if (result == VK_SUCCESS) *semaphore = new_object<VkSemaphore>(fake);
    return result;
}

VKAPI_ATTR void VKAPI_CALL destroy_semaphore(VkDevice, VkSemaphore semaphore,
                                             const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), semaphore);
}

// Computes the handle from family and index without checking that such a queue was reported or
// requested. Tests compare against the same fake_queue.
VKAPI_ATTR void VKAPI_CALL get_device_queue(VkDevice, uint32_t family, uint32_t index,
                                            VkQueue* queue) {
    *queue = fake_queue(family, index);
}

// Hook first, then lock, as in acquire_next_image. The arrays are copied since the caller may free
// them after the call; pResults is only noted, and no per-swapchain results are written through
// it.
VKAPI_ATTR VkResult VKAPI_CALL queue_present(VkQueue queue, const VkPresentInfoKHR* info) {
    if (fake_vulkan().on_present) fake_vulkan().on_present();
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    PresentCall call{queue, {}, {}, {}, info->pResults};
    call.waits.assign(info->pWaitSemaphores, info->pWaitSemaphores + info->waitSemaphoreCount);
    // Swapchains and image indices share swapchainCount: entry i of indices belongs to entry i of
    // swapchains.
    call.swapchains.assign(info->pSwapchains, info->pSwapchains + info->swapchainCount);
    call.indices.assign(info->pImageIndices, info->pImageIndices + info->swapchainCount);
    fake.presents.push_back(call);
    return next_answer(fake.present_answers);
}

// Logs one SubmitCall per VkSubmitInfo, each with the fence of the whole call, but takes one
// scripted answer for the call. Two infos in one submit thus add two entries and use up one
// answer. The entries are logged even if that answer is an error.
VKAPI_ATTR VkResult VKAPI_CALL queue_submit(VkQueue queue, uint32_t count,
                                            const VkSubmitInfo* submits, VkFence fence) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    for (uint32_t i = 0; i < count; ++i) {
        const VkSubmitInfo& s = submits[i];
        SubmitCall call{queue, {}, {}, {}, {}, fence};
        call.waits.assign(s.pWaitSemaphores, s.pWaitSemaphores + s.waitSemaphoreCount);
        // Vulkan pairs one stage mask with each wait semaphore, hence the same count as for waits.
        call.stages.assign(s.pWaitDstStageMask, s.pWaitDstStageMask + s.waitSemaphoreCount);
        call.command_buffers.assign(s.pCommandBuffers, s.pCommandBuffers + s.commandBufferCount);
        call.signals.assign(s.pSignalSemaphores, s.pSignalSemaphores + s.signalSemaphoreCount);
        fake.submits.push_back(call);
    }
    return next_answer(fake.submit_answers);
}

VKAPI_ATTR VkResult VKAPI_CALL queue_wait_idle(VkQueue) {
    std::lock_guard hold(fake_lock());
    ++fake_vulkan().queue_idles;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_pool(VkDevice, const VkCommandPoolCreateInfo* info,
                                           const VkAllocationCallbacks*, VkCommandPool* pool) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    fake.pool_families.push_back(info->queueFamilyIndex);
    *pool = new_object<VkCommandPool>(fake);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_pool(VkDevice, VkCommandPool pool,
                                        const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), pool);
}

// Command buffers are freed with their pool, so like swapchain images they are taken out of live
// at once. command_buffers_made keeps them in the order they were handed out.
VKAPI_ATTR VkResult VKAPI_CALL allocate_command_buffers(VkDevice,
                                                        const VkCommandBufferAllocateInfo* info,
                                                        VkCommandBuffer* out) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
        out[i] = new_object<VkCommandBuffer>(fake);
        fake.live.erase(reinterpret_cast<uint64_t>(out[i])); // the pool's own
        fake.command_buffers_made.push_back(out[i]);
    }
    return VK_SUCCESS;
}

// Begin, end and reset keep no state. Commands are logged whether or not a buffer was begun.
VKAPI_ATTR VkResult VKAPI_CALL begin_command_buffer(VkCommandBuffer,
                                                    const VkCommandBufferBeginInfo*) {
    return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL end_command_buffer(VkCommandBuffer) {
    return VK_SUCCESS;
}
// A reset does not remove earlier entries from recorded, which therefore runs across all uses of a
// buffer.
VKAPI_ATTR VkResult VKAPI_CALL reset_command_buffer(VkCommandBuffer, VkCommandBufferResetFlags) {
    return VK_SUCCESS;
}

// Logs the stages and the image barriers only; memory and buffer barriers are ignored. One entry
// may hold several barriers.
VKAPI_ATTR void VKAPI_CALL cmd_barrier(VkCommandBuffer cb, VkPipelineStageFlags src,
                                       VkPipelineStageFlags dst, VkDependencyFlags, uint32_t,
                                       const VkMemoryBarrier*, uint32_t,
                                       const VkBufferMemoryBarrier*, uint32_t count,
                                       const VkImageMemoryBarrier* barriers) {
    std::lock_guard hold(fake_lock());
    RecordedCommand c;
    c.command_buffer = cb;
    c.kind = RecordedCommand::Barrier;
    c.src_stage = src;
    c.dst_stage = dst;
    c.barriers.assign(barriers, barriers + count);
    fake_vulkan().recorded.push_back(c);
}

VKAPI_ATTR void VKAPI_CALL cmd_copy_image(VkCommandBuffer cb, VkImage src, VkImageLayout,
                                          VkImage dst, VkImageLayout, uint32_t,
                                          const VkImageCopy* regions) {
    std::lock_guard hold(fake_lock());
    RecordedCommand c;
    c.command_buffer = cb;
    c.kind = RecordedCommand::CopyImage;
    c.src = src;
    c.dst = dst;
    // Keeps the first region only, so the caller must pass at least one, and further ones do not
    // show in the log.
    c.region = regions[0];
    fake_vulkan().recorded.push_back(c);
}

// Writes the pixels right away, when the command is recorded and not when it is submitted. The
// buffer must be bound by then: for an unbound one the lookups end at an empty byte vector and
// nothing is written.
VKAPI_ATTR void VKAPI_CALL cmd_copy_to_buffer(VkCommandBuffer cb, VkImage src, VkImageLayout,
                                              VkBuffer buffer, uint32_t,
                                              const VkBufferImageCopy* regions) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    RecordedCommand c;
    c.command_buffer = cb;
    c.kind = RecordedCommand::CopyToBuffer;
    c.src = src;
    c.buffer_region = regions[0];
    fake.recorded.push_back(c);
    std::vector<uint8_t>& bytes = memory_bytes[buffer_memory[reinterpret_cast<uint64_t>(buffer)]];
    // Fills the whole allocation with captured_pixel, whatever the region says. The bound i + 4
    // keeps the writes inside: of 10 bytes the first 8 are filled and the last 2 keep their value.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        std::copy_n(fake.captured_pixel, 4, bytes.begin() + static_cast<ptrdiff_t>(i));
}

// The create flags are ignored and no signalled state is kept. fences_made lets a test match later
// waits and submits to a fence.
VKAPI_ATTR VkResult VKAPI_CALL create_fence(VkDevice, const VkFenceCreateInfo*,
                                            const VkAllocationCallbacks*, VkFence* fence) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    *fence = new_object<VkFence>(fake);
    fake.fences_made.push_back(*fence);
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_fence(VkDevice, VkFence fence, const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), fence);
}

// Returns success at once without looking at the timeout or at any submit. A test that needs the
// wait to last can block in on_fence_wait, which runs before the lock is taken so that other
// threads can go on.
VKAPI_ATTR VkResult VKAPI_CALL wait_for_fences(VkDevice, uint32_t count, const VkFence* fences,
                                               VkBool32, uint64_t) {
    if (fake_vulkan().on_fence_wait) fake_vulkan().on_fence_wait();
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    for (uint32_t i = 0; i < count; ++i) fake.fence_waits.push_back(fences[i]);
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL reset_fences(VkDevice, uint32_t, const VkFence*) {
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL create_buffer(VkDevice, const VkBufferCreateInfo* info,
                                             const VkAllocationCallbacks*, VkBuffer* buffer) {
    std::lock_guard hold(fake_lock());
    *buffer = new_object<VkBuffer>(fake_vulkan());
    buffer_size[reinterpret_cast<uint64_t>(*buffer)] = info->size;
    return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL destroy_buffer(VkDevice, VkBuffer buffer, const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), buffer);
    // Drops only the link to the memory. The allocation and its bytes last until free_memory.
    buffer_memory.erase(reinterpret_cast<uint64_t>(buffer));
}

// Reports exactly the size the buffer was created with, so an allocation of that size gives the
// fill in cmd_copy_to_buffer as many bytes as the buffer has.
VKAPI_ATTR void VKAPI_CALL buffer_requirements(VkDevice, VkBuffer buffer,
                                               VkMemoryRequirements* needs) {
    std::lock_guard hold(fake_lock());
    *needs = {buffer_size[reinterpret_cast<uint64_t>(buffer)], 0x100,
              fake_vulkan().buffer_memory_bits};
}

// The offset is ignored: a buffer is taken to start at the first byte of its memory. Binding again
// replaces the earlier link.
VKAPI_ATTR VkResult VKAPI_CALL bind_buffer_memory(VkDevice, VkBuffer buffer, VkDeviceMemory memory,
                                                  VkDeviceSize) {
    std::lock_guard hold(fake_lock());
    buffer_memory[reinterpret_cast<uint64_t>(buffer)] = reinterpret_cast<uint64_t>(memory);
    return VK_SUCCESS;
}

// A failure set by the test comes first. After that the size must fit the allocation, so
// VK_WHOLE_SIZE is refused and callers have to pass the real size; the offset is ignored.
VKAPI_ATTR VkResult VKAPI_CALL map_memory(VkDevice, VkDeviceMemory memory, VkDeviceSize,
                                          VkDeviceSize size, VkMemoryMapFlags, void** data) {
    std::lock_guard hold(fake_lock());
    FakeVulkan& fake = fake_vulkan();
    if (fake.map_result != VK_SUCCESS) return fake.map_result;
    std::vector<uint8_t>& bytes = memory_bytes[reinterpret_cast<uint64_t>(memory)];
    if (bytes.size() < size) return VK_ERROR_MEMORY_MAP_FAILED;
    *data = bytes.data();
    return VK_SUCCESS;
}

// Nothing to undo, as the mapped pointer is the storage itself and needs no copying back.
VKAPI_ATTR void VKAPI_CALL unmap_memory(VkDevice, VkDeviceMemory) {}

VKAPI_ATTR void VKAPI_CALL free_memory(VkDevice, VkDeviceMemory memory,
                                       const VkAllocationCallbacks*) {
    std::lock_guard hold(fake_lock());
    release(fake_vulkan(), memory);
    memory_bytes.erase(reinterpret_cast<uint64_t>(memory));
}

// Knows vkCmdDraw alone and gives null for other names. The address it returns belongs to a
// function with another signature, so it serves to be compared, not to be called as a draw.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL get_device_proc(VkDevice, const char* name) {
    return std::strcmp(name, "vkCmdDraw") == 0 ? reinterpret_cast<PFN_vkVoidFunction>(&get_families)
                                               : nullptr;
}

// Erases the signature for the lookup. The caller must cast back to the exact type of the command
// before calling.
template <typename F> PFN_vkVoidFunction as_void(F f) {
    return reinterpret_cast<PFN_vkVoidFunction>(f);
}

} // namespace

// A ready-made value for surface_caps: 3 to 16 images and a fixed extent of 1280 by 720. Because
// currentExtent is a real size and not the 0xFFFFFFFF marker, a swapchain is expected to match it.
VkSurfaceCapabilitiesKHR lavapipe_surface() {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = 3;
    caps.maxImageCount = 16;
    caps.currentExtent = {1280, 720};
    caps.minImageExtent = {1, 1};
    caps.maxImageExtent = {16384, 16384};
    caps.maxImageArrayLayers = 1;
    caps.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.supportedCompositeAlpha =
        VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR | VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
    caps.supportedUsageFlags = 0x9f;
    return caps;
}

// Type 0 can be mapped by the host and type 1 is device-local only, so a search by property flags
// has one right answer for each need. Both belong to heap 0, since heapIndex stays zero, and that
// heap is 1 GiB.
VkPhysicalDeviceMemoryProperties two_memory_types() {
    VkPhysicalDeviceMemoryProperties memory{};
    memory.memoryTypeCount = 2;
    memory.memoryTypes[0].propertyFlags =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    memory.memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    memory.memoryHeapCount = 1;
    memory.memoryHeaps[0].size = 1ull << 30;
    return memory;
}

// Guards the logs and scripts in FakeVulkan as well as next_object and the memory maps. Being a
// function-local static, it is constructed on first use, whatever the order of static
// initialisation. It is not recursive, so code holding it must not call an entry that locks.
std::mutex& fake_lock() {
    static std::mutex lock;
    return lock;
}

// One object for the whole process, so settings and logs carry over from test to test until
// something resets them.
FakeVulkan& fake_vulkan() {
    static FakeVulkan fake;
    return fake;
}

VkInstance fake_instance() {
    return kInstance;
}

// Spaces the handles 16 apart: index 2 gives 0x16020. The index is not checked against gpus;
// get_properties does that when the handle is used.
VkPhysicalDevice fake_gpu(size_t index) {
    return reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x16000} + 16 * index);
}

// The single way in to the functions above: a new fake stays unreachable until its name gets a
// branch here. Each lookup logs the instance it was made with, null ones and unknown names
// included.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL fake_get_instance_proc(VkInstance instance,
                                                                const char* name) {
    FakeVulkan& fake = fake_vulkan();
    {
        // The block limits the lock to the log entry; the comparisons below need no guard.
        std::lock_guard hold(fake_lock());
        fake.lookup_instances.push_back(instance);
    }
    const std::string n = name;
    // The loader's global commands answer without an instance.
    if (n == "vkEnumerateInstanceExtensionProperties")
        return as_void(&enumerate_instance_extensions);
    if (n == "vkEnumerateInstanceLayerProperties") return as_void(&enumerate_instance_layers);
    if (n == "vkCreateInstance") return as_void(&create_instance);
    // Order matters here: the global commands must be matched before this line and the rest after
    // it. Any non-null instance passes, as the value is not compared with kInstance.
    if (!instance) return nullptr;
    if (n == "vkDestroyInstance") return as_void(&destroy_instance);
    if (n == "vkEnumeratePhysicalDevices") return as_void(&enumerate_physical_devices);
    if (n == "vkGetPhysicalDeviceProperties") return as_void(&get_properties);
    if (n == "vkEnumerateDeviceExtensionProperties") return as_void(&enumerate_device_extensions);
    if (n == "vkCreateDevice") return as_void(&create_device);
    if (n == "vkGetDeviceProcAddr") return as_void(&get_device_proc);
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties") return as_void(&get_families);
    // With core_families2 off the core name is missing while the KHR name below still answers,
    // which lets a test drive a caller's fallback from one to the other.
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties2")
        return fake.core_families2 ? as_void(&get_families2) : nullptr;
    if (n == "vkGetPhysicalDeviceQueueFamilyProperties2KHR") return as_void(&get_families2);
    if (n == "vkCreateWin32SurfaceKHR") return as_void(&create_surface);
    if (n == "vkDestroySurfaceKHR") return as_void(&destroy_surface);
    if (n == "vkGetPhysicalDeviceSurfaceFormatsKHR") return as_void(&surface_formats);
    // Gives the same address as get_device_proc does for this name, so the instance and device
    // lookups agree.
    if (n == "vkCmdDraw") return as_void(&get_families);
    if (n == "vkGetPhysicalDeviceSurfaceCapabilitiesKHR") return as_void(&surface_capabilities);
    if (n == "vkGetPhysicalDeviceSurfacePresentModesKHR") return as_void(&surface_present_modes);
    if (n == "vkGetPhysicalDeviceMemoryProperties") return as_void(&memory_properties);
    if (n == "vkCreateSwapchainKHR") return as_void(&create_swapchain);
    if (n == "vkDestroySwapchainKHR") return as_void(&destroy_swapchain);
    if (n == "vkGetSwapchainImagesKHR") return as_void(&get_swapchain_images);
    if (n == "vkAcquireNextImageKHR") return as_void(&acquire_next_image);
    if (n == "vkGetSwapchainStatusKHR") return as_void(&swapchain_status);
    if (n == "vkDeviceWaitIdle") return as_void(&device_wait_idle);
    if (n == "vkCreateImage") return as_void(&create_image);
    if (n == "vkDestroyImage") return as_void(&destroy_image);
    if (n == "vkGetImageMemoryRequirements") return as_void(&image_requirements);
    if (n == "vkAllocateMemory") return as_void(&allocate_memory);
    if (n == "vkFreeMemory") return as_void(&free_memory);
    if (n == "vkBindImageMemory") return as_void(&bind_image_memory);
    if (n == "vkCreateSemaphore") return as_void(&create_semaphore);
    if (n == "vkDestroySemaphore") return as_void(&destroy_semaphore);
    if (n == "vkGetDeviceQueue") return as_void(&get_device_queue);
    if (n == "vkQueuePresentKHR") return as_void(&queue_present);
    if (n == "vkQueueSubmit") return as_void(&queue_submit);
    if (n == "vkQueueWaitIdle") return as_void(&queue_wait_idle);
    if (n == "vkCreateCommandPool") return as_void(&create_pool);
    if (n == "vkDestroyCommandPool") return as_void(&destroy_pool);
    if (n == "vkAllocateCommandBuffers") return as_void(&allocate_command_buffers);
    if (n == "vkBeginCommandBuffer") return as_void(&begin_command_buffer);
    if (n == "vkEndCommandBuffer") return as_void(&end_command_buffer);
    if (n == "vkResetCommandBuffer") return as_void(&reset_command_buffer);
    if (n == "vkCmdPipelineBarrier") return as_void(&cmd_barrier);
    if (n == "vkCmdCopyImage") return as_void(&cmd_copy_image);
    if (n == "vkCmdCopyImageToBuffer") return as_void(&cmd_copy_to_buffer);
    if (n == "vkCreateFence") return as_void(&create_fence);
    if (n == "vkDestroyFence") return as_void(&destroy_fence);
    if (n == "vkWaitForFences") return as_void(&wait_for_fences);
    if (n == "vkResetFences") return as_void(&reset_fences);
    if (n == "vkCreateBuffer") return as_void(&create_buffer);
    if (n == "vkDestroyBuffer") return as_void(&destroy_buffer);
    if (n == "vkGetBufferMemoryRequirements") return as_void(&buffer_requirements);
    if (n == "vkBindBufferMemory") return as_void(&bind_buffer_memory);
    if (n == "vkMapMemory") return as_void(&map_memory);
    if (n == "vkUnmapMemory") return as_void(&unmap_memory);
    // An unknown name gives null, as a real lookup does, so a caller that needs a command not
    // listed above sees it as unsupported.
    return nullptr;
}

// Family 1, index 2 gives 0xE000 + 0x100 + 0x20 = 0xE120. Handles are distinct as long as the
// index stays below 16; index 16 would equal index 0 of the next family.
VkQueue fake_queue(uint32_t family, uint32_t index) {
    return reinterpret_cast<VkQueue>(uintptr_t{0x0E000} + 0x100 * family + 0x10 * index);
}

} // namespace nx::test
