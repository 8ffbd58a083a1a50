/*
 * Presents the guest's frames on the host and measures them. GetDeviceQueue records the family of
 * each queue, which the screenshot and copy steps need for their command pools. QueuePresentKHR
 * numbers the frame and hands it to present, which swaps made-up swapchain handles for host ones,
 * may capture the image, copies virtual images into host images and then calls the host. Each
 * added step waits on the semaphores of the step before and leaves its own for the next, so the
 * order is guest, capture, copy, present. The statistics sit behind their own lock, which is
 * released before present runs.
 */
#include "nx/vkbridge/present.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_platform.h"
#include "nx/vkbridge/bridge_form.h"
#include "nx/vkbridge/loader.h"
#include "nx/vkbridge/surfaces.h"
#include "nx/vkbridge/swapchain.h"

namespace nx::vkbridge {
namespace {

// The guest's present info is read as the host lays it out: the guest's
// layout is the same 64-bit one.
static_assert(sizeof(VkPresentInfoKHR) == 64);
static_assert(offsetof(VkPresentInfoKHR, waitSemaphoreCount) == 16);
static_assert(offsetof(VkPresentInfoKHR, swapchainCount) == 32);
static_assert(offsetof(VkPresentInfoKHR, pImageIndices) == 48);
// The last pointer: 56 + 8 gives the 64 bytes checked above.
static_assert(offsetof(VkPresentInfoKHR, pResults) == 56);

// Up to three swapchain copies may be in flight on one swapchain; a fourth present waits for the
// oldest to finish.
constexpr uint32_t kCopySlots = 3;
// In frames: at 60 frames a second a line appears every 5 seconds.
constexpr uint64_t kReportEvery = 300;
// The 14-byte file header plus the 40-byte info header of a BMP.
constexpr uint64_t kBmpHeaderSize = 54;

template <typename T> T* guest_ptr(uint64_t address) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(address));
}
template <typename H> H host_handle(uint64_t value) {
    return reinterpret_cast<H>(static_cast<uintptr_t>(value));
}
void set_result(CPU& cpu, VkResult result) {
    cpu.x[0] = static_cast<uint32_t>(result);
}

// Guest threads ask for queues while another presents: lookups share the
// lock, and no host call is made under it.
class QueueMap {
public:
    // Asking for the same queue again replaces its entry, so the map holds one per handle.
    void store(VkQueue queue, GuestQueue entry) {
        AcquireSRWLockExclusive(&lock_);
        queues_[queue] = entry;
        ReleaseSRWLockExclusive(&lock_);
    }
    // Copies the entry while the lock is held, so the caller keeps no reference into the map. When
    // the queue is unknown, the output is left as it was.
    bool find(VkQueue queue, GuestQueue& out) {
        AcquireSRWLockShared(&lock_);
        const auto it = queues_.find(queue);
        const bool found = it != queues_.end();
        if (found) out = it->second;
        ReleaseSRWLockShared(&lock_);
        return found;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::unordered_map<VkQueue, GuestQueue> queues_;
};

QueueMap& guest_queues() {
    static QueueMap* map = new QueueMap; // guest threads may use it while the process exits
    return *map;
}

// Written by the presenting thread; the lock only keeps two presenting
// threads from tearing the figures, and no host call is made under it.
struct PresentStatistics {
    std::mutex lock;
    bool started = false;
    uint64_t presented = 0;
    // The times here are nanoseconds from bridge_now_ns.
    uint64_t start = 0;
    uint64_t last_report = 0;
    // Zero until a present has ended, which keeps the first frame from being measured against
    // nothing.
    uint64_t last_present_end = 0;
    // The longest gap between the ends of two presents since the last report.
    uint64_t worst_interval = 0;
    std::vector<uint64_t> screenshot_frames;
};

// Never freed, like the queue map, so a thread presenting during exit still finds it.
PresentStatistics& statistics() {
    static PresentStatistics* stats = new PresentStatistics;
    return *stats;
}

// switch NX_SCREENSHOT [none]: comma-separated frame numbers (1 is the first frame presented
// through the game's own swapchain); each is written to data root + "/captures/frame_N.bmp";
// read at the first present.
std::vector<uint64_t> screenshot_frames_from_switch() {
    const std::optional<std::string> v = env::value("NX_SCREENSHOT");
    if (!v || v->empty()) return {};
    return parse_screenshot_frames(*v);
}

// Takes the statistics lock itself, so it must not be called with that lock held; the mutex is not
// recursive.
bool wanted_frame(uint64_t n) {
    PresentStatistics& stats = statistics();
    std::lock_guard hold(stats.lock);
    return std::find(stats.screenshot_frames.begin(), stats.screenshot_frames.end(), n) !=
           stats.screenshot_frames.end();
}

// The formats a capture writes: four bytes a pixel, as its buffer holds.
bool four_byte_format(VkFormat format) {
    const int f = static_cast<int>(format);
    // The range tests rest on the consecutive numbering of VkFormat. The first one runs from the
    // 8-bit RGBA formats through BGRA to the packed 10-bit ones.
    return (f >= VK_FORMAT_R8G8B8A8_UNORM && f <= VK_FORMAT_A2B10G10R10_SINT_PACK32) ||
           (f >= VK_FORMAT_R16G16_UNORM && f <= VK_FORMAT_R16G16_SFLOAT) ||
           (f >= VK_FORMAT_R32_UINT && f <= VK_FORMAT_R32_SFLOAT) ||
           f == VK_FORMAT_B10G11R11_UFLOAT_PACK32 || f == VK_FORMAT_E5B9G9R9_UFLOAT_PACK32;
}

// Covers mip level 0 only, and array layers from 0 up to the given number.
VkImageSubresourceRange colour_layers(uint32_t layers) {
    return {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
}

VkImageMemoryBarrier image_barrier(VkImage image, VkImageLayout from, VkImageLayout to,
                                   VkAccessFlags src, VkAccessFlags dst, uint32_t layers) {
    auto b = nx::nvn::vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    b.oldLayout = from;
    b.newLayout = to;
    // Both families ignored means a plain layout change with no transfer of ownership between
    // queues.
    b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = colour_layers(layers);
    return b;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Writes the lowest byte first whatever the machine's own order: 54 becomes 36 00 00 00 in
// hexadecimal.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void write_bitmap(std::FILE* file, const uint8_t* pixels, uint32_t width, uint32_t height,
                  VkFormat format) {
    // A row of four-byte pixels is already a multiple of four, which BMP demands, so no padding is
    // written.
    const uint64_t row = 4ull * width;
    uint8_t header[kBmpHeaderSize] = {'B', 'M'};
    // The size of the whole file: at 1280 by 720 it is 54 + 3,686,400 = 3,686,454.
    put32(header + 2, static_cast<uint32_t>(kBmpHeaderSize + row * height));
    put32(header + 10, kBmpHeaderSize);
    put32(header + 14, 40);
    put32(header + 18, width);
    // A negative height marks the rows as running from top to bottom, the order in which the copy
    // delivers them. 720 is stored as -720, which is 0xFFFFFD30.
    put32(header + 22, static_cast<uint32_t>(-static_cast<int32_t>(height)));
    put16(header + 26, 1);
    put16(header + 28, 32);
    std::fwrite(header, 1, sizeof header, file);
    // BMP keeps blue first while these two formats keep red first, so bytes 0 and 2 of each pixel
    // trade places. Pixels of the other formats are written unchanged.
    const bool swap = format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB;
    // The swap works on this copy of a row, since the mapped pixels are only read.
    std::vector<uint8_t> line(row);
    for (uint32_t y = 0; y < height; ++y) {
        std::memcpy(line.data(), pixels + y * row, row);
        if (swap)
            for (uint64_t x = 0; x < row; x += 4) std::swap(line[x], line[x + 2]);
        std::fwrite(line.data(), 1, row, file);
    }
}

// What a capture made; everything but the semaphore is freed before the
// present goes on, the semaphore once the present has waited for it.
struct Capture {
    VkDevice device = VK_NULL_HANDLE;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    VkCommandPool pool = VK_NULL_HANDLE;
    VkSemaphore semaphore = VK_NULL_HANDLE;

    // Also the way out of a capture that fails halfway: handles not yet made are null and skipped.
    // Destroying the pool frees its command buffer as well. Each handle is nulled afterwards, so a
    // second call finds nothing to do.
    void free_all_but_semaphore() {
        if (memory && ::vkFreeMemory) ::vkFreeMemory(device, memory, nullptr);
        if (buffer && ::vkDestroyBuffer) ::vkDestroyBuffer(device, buffer, nullptr);
        if (pool && ::vkDestroyCommandPool) ::vkDestroyCommandPool(device, pool, nullptr);
        memory = VK_NULL_HANDLE;
        buffer = VK_NULL_HANDLE;
        pool = VK_NULL_HANDLE;
    }
    // Call it only when the queue has finished with the semaphore; present idles the queue first.
    void free_semaphore() {
        if (semaphore && ::vkDestroySemaphore) ::vkDestroySemaphore(device, semaphore, nullptr);
        semaphore = VK_NULL_HANDLE;
    }
};

// One missing command rules out the capture before anything is created. The commands that free
// things are not listed because Capture tests them where it uses them.
bool capture_commands_present() {
    return ::vkCreateBuffer && ::vkGetBufferMemoryRequirements && ::vkAllocateMemory &&
           ::vkBindBufferMemory && ::vkCreateCommandPool && ::vkAllocateCommandBuffers &&
           ::vkBeginCommandBuffer && ::vkCmdPipelineBarrier && ::vkCmdCopyImageToBuffer &&
           ::vkEndCommandBuffer && ::vkCreateSemaphore && ::vkQueueSubmit && ::vkQueueWaitIdle &&
           ::vkMapMemory && ::vkUnmapMemory && ::vkGetPhysicalDeviceMemoryProperties;
}

// Writes frame n of the swapchain's image `index` to the captures folder.
// The present waits for the capture's semaphore afterwards, so `waits` is
// pointed at it; a capture that fails leaves the present's waits alone.
void capture_screenshot(uint64_t n, VkQueue queue, const GuestQueue& on, const GuestSwapchain& s,
                        uint32_t index, const VkSemaphore*& waits, uint32_t& wait_count,
                        Capture& capture) {
    // Up to the creation of the buffer the function can simply return, as there is nothing to
    // undo.
    if (index >= s.game_visible_images.size() || !capture_commands_present()) return;
    if (!four_byte_format(s.image_format)) {
        static std::atomic<bool> said{false};
        // The exchange returns the old value, so only the first such frame is logged and later
        // ones are skipped silently.
        if (!said.exchange(true))
            nx::nvn::render_log("screenshot: format %d not captured",
                                static_cast<int>(s.image_format));
        return;
    }
    const VkImage image = s.game_visible_images[index];
    const uint32_t width = s.width;
    const uint32_t height = s.height;
    // The 64-bit factor comes first so that the product is not cut to 32 bits; 1280 by 720 needs
    // 3,686,400 bytes.
    const VkDeviceSize size = 4ull * width * height;
    if (size == 0) return;
    capture.device = s.device;
    const VkDevice device = s.device;

    auto buffer_info = nx::nvn::vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    buffer_info.size = size;
    buffer_info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (::vkCreateBuffer(device, &buffer_info, nullptr, &capture.buffer) != VK_SUCCESS ||
        !capture.buffer) {
        capture.buffer = VK_NULL_HANDLE;
        return;
    }
    VkMemoryRequirements needs{};
    ::vkGetBufferMemoryRequirements(device, capture.buffer, &needs);
    VkPhysicalDeviceMemoryProperties memory{};
    ::vkGetPhysicalDeviceMemoryProperties(chosen_physical_device(), &memory);
    // Only memory the CPU reads without flushes will do; another type would
    // fail to map or read stale.
    const uint32_t type = nx::nvn::find_memory_type(memory, needs.memoryTypeBits,
                                                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                        VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    if (type == nx::nvn::kNoMemoryType) {
        nx::nvn::render_log("screenshot: no host-visible memory, frame %llu not captured",
                            static_cast<unsigned long long>(n));
        return capture.free_all_but_semaphore();
    }
    auto alloc = nx::nvn::vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    // The driver's figure and not the pixel size, as alignment can make it larger.
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (::vkAllocateMemory(device, &alloc, nullptr, &capture.memory) != VK_SUCCESS ||
        !capture.memory) {
        capture.memory = VK_NULL_HANDLE;
        return capture.free_all_but_semaphore();
    }
    if (::vkBindBufferMemory(device, capture.buffer, capture.memory, 0) != VK_SUCCESS)
        return capture.free_all_but_semaphore();

    auto pool_info =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Command buffers may only be submitted to a queue of the family their pool was made for.
    pool_info.queueFamilyIndex = on.family;
    if (::vkCreateCommandPool(device, &pool_info, nullptr, &capture.pool) != VK_SUCCESS ||
        !capture.pool) {
        capture.pool = VK_NULL_HANDLE;
        return capture.free_all_but_semaphore();
    }
    auto cb_info = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb_info.commandPool = capture.pool;
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    if (::vkAllocateCommandBuffers(device, &cb_info, &cb) != VK_SUCCESS || !cb ||
        ::vkBeginCommandBuffer(cb, &begin) != VK_SUCCESS)
        return capture.free_all_but_semaphore();
    // The guest has already put the image into the present layout, so the transition starts there.
    // Waiting for all earlier commands and memory writes lets the frame's rendering finish first.
    VkImageMemoryBarrier to_read =
        image_barrier(image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                      VK_ACCESS_MEMORY_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, 1);
    ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           0, 0, nullptr, 0, nullptr, 1, &to_read);
    // The zeroed row length and image height mean tightly packed rows, which is how write_bitmap
    // steps through them.
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    ::vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, capture.buffer, 1,
                             &region);
    // Restores the present layout, from which both the host's present and the barriers in
    // copy_to_host_images start.
    VkImageMemoryBarrier back =
        image_barrier(image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                      VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_MEMORY_READ_BIT, 1);
    ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                           0, 0, nullptr, 0, nullptr, 1, &back);
    if (::vkEndCommandBuffer(cb) != VK_SUCCESS) return capture.free_all_but_semaphore();

    const auto semaphore_info =
        nx::nvn::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    // Made only after recording has succeeded, so the failure exits above have no semaphore to
    // release.
    if (::vkCreateSemaphore(device, &semaphore_info, nullptr, &capture.semaphore) != VK_SUCCESS ||
        !capture.semaphore) {
        capture.semaphore = VK_NULL_HANDLE;
        return capture.free_all_but_semaphore();
    }
    // Vulkan reads one stage mask for each semaphore waited on, so the list is as long as the wait
    // count.
    std::vector<VkPipelineStageFlags> stages(wait_count, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.waitSemaphoreCount = wait_count;
    submit.pWaitSemaphores = waits;
    submit.pWaitDstStageMask = stages.data();
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    submit.signalSemaphoreCount = 1;
    submit.pSignalSemaphores = &capture.semaphore;
    // This submission uses up the signals of the present's semaphores. A binary semaphore's signal
    // serves a single wait, so the present needs a new one to wait for.
    const VkResult submitted = ::vkQueueSubmit(queue, 1, &submit, VK_NULL_HANDLE);
    if (submitted != VK_SUCCESS) {
        // Nothing waited on the present's semaphores: the present keeps them.
        nx::nvn::render_log("screenshot: vkQueueSubmit -> %d, frame %llu not captured",
                            static_cast<int>(submitted), static_cast<unsigned long long>(n));
        capture.free_semaphore();
        return capture.free_all_but_semaphore();
    }
    ::vkQueueWaitIdle(queue);
    // The queue is idle by now, so the copied pixels are complete. The wait list changes before
    // the mapping is tried, because the earlier semaphores are spent even if no file gets written.
    // It points into the caller's Capture, which must therefore outlive the present.
    waits = &capture.semaphore;
    wait_count = 1;

    void* mapped = nullptr;
    if (::vkMapMemory(device, capture.memory, 0, size, 0, &mapped) != VK_SUCCESS || !mapped)
        return capture.free_all_but_semaphore();
    const std::string folder = nx::os::data_root() + "/captures";
    nx::os::create_directories(folder);
    const std::string path = folder + "/frame_" + std::to_string(n) + ".bmp";
    // A file that cannot be opened only loses the picture; the cleanup below and the present still
    // go ahead.
    if (std::FILE* file = nx::os::open_file_utf8(path, "wb")) {
        write_bitmap(file, static_cast<const uint8_t*>(mapped), width, height, s.image_format);
        std::fclose(file);
        nx::nvn::render_log("screenshot: %s (%ux%u, format %d)", path.c_str(), width, height,
                            static_cast<int>(s.image_format));
    }
    ::vkUnmapMemory(device, capture.memory);
    capture.free_all_but_semaphore();
}

// Leaves the swapchain as if it had never copied: the null pool tells copy_to_host_images to make
// everything again. The command buffers go with their pool.
void destroy_copy_resources(GuestSwapchain& s) {
    for (VkFence fence : s.copy_fences)
        if (fence && ::vkDestroyFence) ::vkDestroyFence(s.device, fence, nullptr);
    if (s.copy_command_pool && ::vkDestroyCommandPool)
        ::vkDestroyCommandPool(s.device, s.copy_command_pool, nullptr);
    s.copy_fences.clear();
    s.copy_command_buffers.clear();
    s.copy_command_pool = VK_NULL_HANDLE;
    s.next_copy_slot = 0;
}

// Creates a pool for the given family with one command buffer and one fence per slot. Either all
// of it exists on return or, after an error, none does, so a later present can try again.
VkResult make_copy_resources(GuestSwapchain& s, uint32_t family) {
    if (!::vkCreateCommandPool || !::vkAllocateCommandBuffers || !::vkCreateFence)
        return VK_ERROR_INITIALIZATION_FAILED;
    auto pool_info =
        nx::nvn::vk_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    // Lets each slot's command buffer be reset alone while the others may still be running.
    pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool_info.queueFamilyIndex = family;
    VkResult result = ::vkCreateCommandPool(s.device, &pool_info, nullptr, &s.copy_command_pool);
    if (result != VK_SUCCESS || !s.copy_command_pool) {
        s.copy_command_pool = VK_NULL_HANDLE;
        // A null handle reported as success is turned into an error, so callers need to test only
        // the result.
        return result != VK_SUCCESS ? result : VK_ERROR_INITIALIZATION_FAILED;
    }
    auto cb_info = nx::nvn::vk_struct<VkCommandBufferAllocateInfo>(
        VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    cb_info.commandPool = s.copy_command_pool;
    cb_info.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    cb_info.commandBufferCount = kCopySlots;
    s.copy_command_buffers.assign(kCopySlots, VK_NULL_HANDLE);
    result = ::vkAllocateCommandBuffers(s.device, &cb_info, s.copy_command_buffers.data());
    auto fence_info = nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    // The fences start signalled because each slot's first use waits before anything has been
    // submitted; an unsignalled fence would block that wait forever.
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (uint32_t i = 0; i < kCopySlots && result == VK_SUCCESS; ++i) {
        VkFence fence = VK_NULL_HANDLE;
        result = ::vkCreateFence(s.device, &fence_info, nullptr, &fence);
        if (result == VK_SUCCESS && !fence) result = VK_ERROR_INITIALIZATION_FAILED;
        // Only valid fences are added, so the cleanup after a failure sees just those that were
        // made.
        if (result == VK_SUCCESS) s.copy_fences.push_back(fence);
    }
    if (result != VK_SUCCESS) destroy_copy_resources(s);
    s.next_copy_slot = 0;
    return result;
}

// A fence whose submission failed is never signalled; the slot gets a new,
// signalled one, or the copy resources are made again at the next present.
void renew_fence(GuestSwapchain& s, uint32_t slot) {
    ::vkDestroyFence(s.device, s.copy_fences[slot], nullptr);
    auto fence_info = nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    fence_info.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkFence fence = VK_NULL_HANDLE;
    if (::vkCreateFence(s.device, &fence_info, nullptr, &fence) == VK_SUCCESS && fence) {
        s.copy_fences[slot] = fence;
        return;
    }
    // The old fence is already destroyed, so its slot is cleared first or the cleanup would
    // destroy it a second time.
    s.copy_fences[slot] = VK_NULL_HANDLE;
    destroy_copy_resources(s);
}

bool copy_commands_present() {
    return ::vkWaitForFences && ::vkResetFences && ::vkResetCommandBuffer &&
           ::vkBeginCommandBuffer && ::vkCmdPipelineBarrier && ::vkCmdCopyImage &&
           ::vkEndCommandBuffer && ::vkQueueSubmit && ::vkDestroyFence && ::vkCreateFence;
}

// Pairs a guest handle with its record. The shared pointer keeps the record alive through the
// present even if another thread removes the swapchain meanwhile.
struct Presented {
    uint64_t handle = 0;
    std::shared_ptr<SwapchainRecord> record; // null outside the map
};

// Copies every virtual swapchain's presented image into its host image in
// one submission on `first`'s resources; the present then waits for the host
// images' semaphores and shows the host indices.
VkResult copy_to_host_images(VkQueue queue, GuestSwapchain& first,
                             const std::vector<Presented>& presented,
                             std::vector<uint32_t>& indices, std::vector<VkSemaphore>& signals,
                             const VkSemaphore*& waits, uint32_t& wait_count) {
    if (!copy_commands_present()) return VK_ERROR_INITIALIZATION_FAILED;
    // Made at the first copy, when the presenting queue and so its family is known. A queue the
    // guest never asked for through GetDeviceQueue falls back to family 0.
    if (first.copy_command_pool == VK_NULL_HANDLE) {
        GuestQueue on;
        const uint32_t family = find_guest_queue(queue, on) ? on.family : 0;
        const VkResult made = make_copy_resources(first, family);
        if (made != VK_SUCCESS) return made;
    }
    // Slots are used in turn: 0, 1, 2, 0. The fence wait below holds back the reuse of a slot
    // until its last submission is done, since a command buffer still in use must not be reset.
    const uint32_t slot = first.next_copy_slot;
    first.next_copy_slot = (slot + 1) % kCopySlots;
    const VkDevice device = first.device;
    VkFence fence = first.copy_fences[slot];
    VkCommandBuffer cb = first.copy_command_buffers[slot];
    ::vkWaitForFences(device, 1, &fence, VK_TRUE, UINT64_MAX);
    ::vkResetFences(device, 1, &fence);
    ::vkResetCommandBuffer(cb, 0);
    auto begin =
        nx::nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    ::vkBeginCommandBuffer(cb, &begin);
    for (size_t j = 0; j < presented.size(); ++j) {
        // Swapchains that are not virtual need no copy and keep their index as it is.
        if (!presented[j].record || !presented[j].record->swapchain.is_virtual) continue;
        const GuestSwapchain& s = presented[j].record->swapchain;
        // The guest's index and the host's may differ. If the guest presents image 2 and its
        // acquire was given host image 0, game image 2 is copied into host image 0 and index 0
        // goes to the host.
        const uint32_t v = indices[j];
        const uint32_t h = s.acquired_host_index[v];
        const VkImage from = s.game_visible_images[v];
        const VkImage to = s.host_images[h];
        // The host image starts from the undefined layout, which discards its old content; that is
        // no loss, as the copy overwrites it.
        const VkImageMemoryBarrier in[2] = {
            image_barrier(from, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                          VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, VK_ACCESS_MEMORY_WRITE_BIT,
                          VK_ACCESS_TRANSFER_READ_BIT, s.array_layers),
            image_barrier(to, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                          VK_ACCESS_TRANSFER_WRITE_BIT, s.array_layers)};
        ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                               VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr, 2, in);
        // An image copy does not scale, so one width and height serve both sides.
        VkImageCopy region{};
        region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s.array_layers};
        region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, s.array_layers};
        region.extent = {s.width, s.height, 1};
        ::vkCmdCopyImage(cb, from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, to,
                         VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
        // The guest's image returns to the present layout, where the guest expects it when it next
        // acquires it. The host image goes to the same layout for the real present.
        const VkImageMemoryBarrier out[2] = {
            image_barrier(from, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                          VK_IMAGE_LAYOUT_PRESENT_SRC_KHR, VK_ACCESS_TRANSFER_READ_BIT,
                          VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT, s.array_layers),
            image_barrier(to, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                          VK_ACCESS_TRANSFER_WRITE_BIT, 0, s.array_layers)};
        ::vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                               VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0, nullptr, 0, nullptr, 2,
                               out);
        // Rewritten in place, so the caller's index array now holds what the host has to show.
        indices[j] = h;
        // One semaphore for each host image copied; the submission signals them all and the
        // present waits for them all.
        signals.push_back(s.host_image_semaphores[h]);
    }
    ::vkEndCommandBuffer(cb);
    std::vector<VkPipelineStageFlags> stages(wait_count, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    submit.waitSemaphoreCount = wait_count;
    submit.pWaitSemaphores = waits;
    submit.pWaitDstStageMask = stages.data();
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cb;
    submit.signalSemaphoreCount = static_cast<uint32_t>(signals.size());
    submit.pSignalSemaphores = signals.data();
    // A single submission waits for the earlier semaphores, runs the copies and signals the slot's
    // fence, which the slot's next use waits for.
    const VkResult result = ::vkQueueSubmit(queue, 1, &submit, fence);
    if (result != VK_SUCCESS) {
        nx::nvn::render_log("vkQueueSubmit of the swapchain copy -> %d: nothing presented",
                            static_cast<int>(result));
        renew_fence(first, slot);
        return result;
    }
    // Points into the caller's vector, which must neither grow nor go away before the host's
    // present. On the error paths above the wait list stays unchanged.
    waits = signals.data();
    wait_count = static_cast<uint32_t>(signals.size());
    return VK_SUCCESS;
}

// Whether the image the guest presents is one the present can show: an
// index the guest was given and, behind a virtual swapchain, a host image
// that still exists (a re-make may have left fewer).
bool presentable(const GuestSwapchain& s, uint32_t index) {
    // copy_to_host_images indexes the image lists without checks of its own and relies on the
    // tests here.
    if (!s.host_swapchain) return false;
    if (!s.is_virtual) return index < s.host_images.size();
    if (index >= s.game_visible_images.size() || index >= s.acquired_host_index.size())
        return false;
    // If the guest's image was tied to host image 2 and a re-make left two host images, 2 < 2
    // fails and the present is refused.
    const uint32_t h = s.acquired_host_index[index];
    return h < s.host_images.size() && h < s.host_image_semaphores.size();
}

// The caller holds the statistics lock and has already counted the frame.
void statistics_line(PresentStatistics& stats, VkResult result, uint64_t now) {
    const double since_report = static_cast<double>(now - stats.last_report) / 1e9;
    const double since_start = static_cast<double>(now - stats.start) / 1e9;
    // The first report covers one frame and not 300, so its rate is shown as 0.0.
    const bool first = stats.presented == 1;
    // 300 frames in 5.0 seconds give 60.0.
    const double fps = first || since_report <= 0 ? 0.0 : kReportEvery / since_report;
    const double average = since_start > 0 ? stats.presented / since_start : 0.0;
    const auto per_frame = [](std::atomic<uint64_t>& total) {
        // Reading and clearing in one step loses no time that another thread adds meanwhile. A
        // total of 600,000,000 ns over 300 frames gives 2.00 ms.
        return static_cast<double>(total.exchange(0)) / kReportEvery / 1e6;
    };
    const double fences = per_frame(fence_time_ns());
    const double acquire = per_frame(acquire_time_ns());
    const double present = per_frame(present_time_ns());
    nx::nvn::render_log("vk: frame %llu presented (%d), %.1f fps (last %.1f s), %.1f average; "
                        "worst %.1f ms; per frame: fences %.2f ms, acquire %.2f ms, present "
                        "%.2f ms",
                        static_cast<unsigned long long>(stats.presented), static_cast<int>(result),
                        fps, since_report, average, static_cast<double>(stats.worst_interval) / 1e6,
                        fences, acquire, present);
    // Starts the next reporting period; the overall average keeps its original start.
    stats.last_report = now;
    stats.worst_interval = 0;
}

// Locks the presented records in one order, whatever the present's order,
// so two presents sharing swapchains cannot hold each other up.
std::vector<std::unique_lock<std::mutex>> lock_records(const std::vector<Presented>& presented) {
    std::vector<SwapchainRecord*> order;
    for (const Presented& p : presented)
        if (p.record) order.push_back(p.record.get());
    // Sorting by address gives the common order: presents of A, B and of B, A both lock the same
    // one first.
    std::sort(order.begin(), order.end());
    // A swapchain named twice in one present must be locked once only, since locking the mutex
    // again on the same thread would hang or worse.
    order.erase(std::unique(order.begin(), order.end()), order.end());
    std::vector<std::unique_lock<std::mutex>> holds;
    holds.reserve(order.size());
    for (SwapchainRecord* r : order) holds.emplace_back(r->lock);
    return holds;
}

// Works on a copy of the guest's present info and returns the result the guest is to see. The
// checks all come before the first submission, so a refused present leaves the guest's semaphores
// unused.
VkResult present(VkQueue queue, const VkPresentInfoKHR& guest_info, uint64_t n) {
    VkPresentInfoKHR info = guest_info;
    const uint32_t count = info.swapchainCount;
    if (count && (!info.pSwapchains || !info.pImageIndices)) return VK_ERROR_INITIALIZATION_FAILED;
    std::vector<Presented> presented(count);
    for (uint32_t j = 0; j < count; ++j) {
        presented[j].handle = reinterpret_cast<uint64_t>(info.pSwapchains[j]);
        // Only handles made up by the bridge are looked up; others are taken to be the host's and
        // pass through unchanged.
        if (made_up_handle(presented[j].handle))
            presented[j].record = find_guest_swapchain(presented[j].handle);
    }
    // The locks are held until the function returns, across the host's present. They are declared
    // after the records they lock and so are released before those records can be freed.
    const auto holds = lock_records(presented);
    std::vector<uint32_t> indices(info.pImageIndices, info.pImageIndices + count);
    std::vector<VkSwapchainKHR> handles(count);
    GuestSwapchain* first_virtual = nullptr;
    for (uint32_t j = 0; j < count; ++j) {
        const Presented& p = presented[j];
        if (!p.record) {
            // Made-up handles no map holds never reach the host.
            if (made_up_handle(p.handle) || !p.handle) return VK_ERROR_OUT_OF_DATE_KHR;
            handles[j] = host_handle<VkSwapchainKHR>(p.handle);
            continue;
        }
        GuestSwapchain& s = p.record->swapchain;
        // Tested under the record's lock, because the guest may have destroyed the swapchain
        // between the lookup and the locking.
        if (p.record->destroyed || !presentable(s, indices[j])) {
            nx::nvn::render_log("vkQueuePresentKHR: image %u of a swapchain is not presentable",
                                indices[j]);
            return VK_ERROR_OUT_OF_DATE_KHR;
        }
        handles[j] = s.host_swapchain;
        // The first virtual swapchain lends its command buffer and fence for the copies of all the
        // others.
        if (s.is_virtual && !first_virtual) first_virtual = &s;
    }

    const VkSemaphore* waits = info.pWaitSemaphores;
    // A null semaphore array counts as no waits, whatever the guest's count says.
    uint32_t wait_count = info.pWaitSemaphores ? info.waitSemaphoreCount : 0;
    Capture capture;
    GuestQueue on;
    // Only the first swapchain of a present is captured, and only if it has a record here. The
    // queue lookup also fills in the family that the capture's command pool needs.
    if (count && presented[0].record && find_guest_queue(queue, on) && chosen_physical_device() &&
        wanted_frame(n))
        capture_screenshot(n, queue, on, presented[0].record->swapchain, indices[0], waits,
                           wait_count, capture);

    // Declared outside the branch because the wait list may point into it until the host's present
    // has been called.
    std::vector<VkSemaphore> signals;
    if (first_virtual) {
        const VkResult copied = copy_to_host_images(queue, *first_virtual, presented, indices,
                                                    signals, waits, wait_count);
        if (copied != VK_SUCCESS) {
            // The capture's submission was to signal this semaphore, so the queue has to be idle
            // before it is destroyed.
            if (capture.semaphore) {
                ::vkQueueWaitIdle(queue);
                capture.free_semaphore();
            }
            return copied;
        }
    }

    info.waitSemaphoreCount = wait_count;
    // By now these are the guest's own semaphores, the capture's or those of the host images,
    // depending on which step ran last.
    info.pWaitSemaphores = wait_count ? waits : nullptr;
    info.pSwapchains = handles.data();
    info.pImageIndices = indices.data();
    const uint64_t start = bridge_now_ns();
    const VkResult host =
        ::vkQueuePresentKHR ? ::vkQueuePresentKHR(queue, &info) : VK_ERROR_INITIALIZATION_FAILED;
    present_time_ns().fetch_add(bridge_now_ns() - start, std::memory_order_relaxed);

    VkResult result = host;
    // The image was still shown, so the guest is told of plain success.
    if (host == VK_SUBOPTIMAL_KHR) {
        result = VK_SUCCESS;
    } else if (host == VK_ERROR_OUT_OF_DATE_KHR || host == VK_ERROR_SURFACE_LOST_KHR) {
        // The guest is not told that its swapchain is out of date. Each record is marked instead,
        // under the locks still held, and the guest sees a success.
        for (const Presented& p : presented)
            if (p.record) p.record->swapchain.remake_pending = true;
        nx::nvn::render_log("vkQueuePresentKHR -> %d: swapchain will be re-made",
                            static_cast<int>(host));
        result = VK_SUCCESS;
    }
    // The host's present waits for this semaphore when no copy came between, so the queue is idled
    // before it is freed.
    if (capture.semaphore) {
        ::vkQueueWaitIdle(queue);
        capture.free_semaphore();
    }
    return result;
}

} // namespace

bool find_guest_queue(VkQueue queue, GuestQueue& out) {
    return guest_queues().find(queue, out);
}

// A running total in nanoseconds, added to by WaitForFences and set back to zero by each
// statistics line.
std::atomic<uint64_t>& fence_time_ns() {
    static std::atomic<uint64_t> total{0};
    return total;
}

std::atomic<uint64_t>& present_time_ns() {
    static std::atomic<uint64_t> total{0};
    return total;
}

// Reads decimal numbers up to the first item that is not one and keeps those before it: "1,60,300"
// gives all three, "5,x,9" gives only 5, and "7," gives 7. Spaces and empty items end the list
// too.
std::vector<uint64_t> parse_screenshot_frames(std::string_view text) {
    std::vector<uint64_t> frames;
    size_t at = 0;
    while (at < text.size()) {
        // With no comma left, find returns its largest value and the minimum turns that into the
        // end of the text.
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string_view item = text.substr(at, comma - at);
        uint64_t value = 0;
        bool number = !item.empty();
        for (char c : item) {
            const auto digit = static_cast<uint64_t>(c - '0');
            // Tests for overflow before multiplying. With 1844674407370955161 read so far, a
            // further 5 gives exactly the largest 64-bit value and is accepted, while a 6 is
            // refused.
            if (c < '0' || c > '9' || value > (UINT64_MAX - digit) / 10) {
                number = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (!number) break;
        frames.push_back(value);
        at = comma + 1;
    }
    return frames;
}

// Counts finished presents whatever their result was; a call without a present info is not
// counted.
uint64_t guest_presented_count() {
    PresentStatistics& stats = statistics();
    std::lock_guard hold(stats.lock);
    return stats.presented;
}

void reset_present_statistics_for_testing() {
    PresentStatistics& stats = statistics();
    std::lock_guard hold(stats.lock);
    // Makes the next present start the clock and read the screenshot switch again.
    stats.started = false;
    stats.presented = 0;
    stats.start = stats.last_report = stats.last_present_end = stats.worst_interval = 0;
    stats.screenshot_frames.clear();
    fence_time_ns() = 0;
    acquire_time_ns() = 0;
    present_time_ns() = 0;
}

// Waits out a minimized window before taking any lock, then gives the frame its number, presents
// it and updates the figures. The lock is taken in short stretches, because present calls
// wanted_frame, which needs the same lock.
void QueuePresentKHR(CPU& cpu) {
    wait_while_minimized();
    PresentStatistics& stats = statistics();
    uint64_t n = 0;
    {
        std::lock_guard hold(stats.lock);
        if (!stats.started) {
            stats.started = true;
            stats.start = stats.last_report = bridge_now_ns();
            stats.screenshot_frames = screenshot_frames_from_switch();
        }
        // Only a provisional number; the count itself goes up after the present.
        n = stats.presented + 1;
    }
    const VkQueue queue = host_handle<VkQueue>(cpu.x[0]);
    const auto* guest_info = guest_ptr<const VkPresentInfoKHR>(cpu.x[1]);
    if (!guest_info) return set_result(cpu, VK_ERROR_INITIALIZATION_FAILED);
    const VkResult result = present(queue, *guest_info, n);

    nx::nvn::presented_frames().exchange(n, std::memory_order_acq_rel);
    const uint64_t now = bridge_now_ns();
    bool first = false;
    {
        std::lock_guard hold(stats.lock);
        // Measured from the end of one present to the end of the next, so the guest's own work
        // between frames is included.
        if (stats.last_present_end)
            stats.worst_interval = std::max(stats.worst_interval, now - stats.last_present_end);
        stats.last_present_end = now;
        first = stats.presented == 0;
    }
    // The platform hears of the first frame before it is counted.
    if (first) nx::plat::first_frame_presented();
    {
        std::lock_guard hold(stats.lock);
        ++stats.presented;
        // Lines appear at frames 1, 300, 600 and so on.
        if (stats.presented == 1 || stats.presented % kReportEvery == 0)
            statistics_line(stats, result, now);
    }
    set_result(cpu, result);
}

void GetDeviceQueue(CPU& cpu) {
    const VkDevice device = host_handle<VkDevice>(cpu.x[0]);
    // The family and index are 32-bit arguments, so only the lower half of each register counts.
    const auto family = static_cast<uint32_t>(cpu.x[1]);
    const auto index = static_cast<uint32_t>(cpu.x[2]);
    auto* out = guest_ptr<VkQueue>(cpu.x[3]);
    VkQueue queue = VK_NULL_HANDLE;
    if (::vkGetDeviceQueue) ::vkGetDeviceQueue(device, family, index, &queue);
    if (out) *out = queue;
    // Remembered for later presents, which are given the queue handle alone and could not
    // otherwise tell its family.
    if (queue) guest_queues().store(queue, {device, family});
}

// The fence handles are the host's own and go straight through. The host's answer, a timeout
// included, is returned unchanged.
void WaitForFences(CPU& cpu) {
    const uint64_t start = bridge_now_ns();
    const auto wait = ::vkWaitForFences;
    const VkResult result =
        wait ? wait(host_handle<VkDevice>(cpu.x[0]), static_cast<uint32_t>(cpu.x[1]),
                    guest_ptr<const VkFence>(cpu.x[2]), static_cast<VkBool32>(cpu.x[3]), cpu.x[4])
             : VK_ERROR_INITIALIZATION_FAILED;
    // Added whether the wait succeeded or not, and by any guest thread; relaxed order is enough
    // for a plain sum.
    fence_time_ns().fetch_add(bridge_now_ns() - start, std::memory_order_relaxed);
    set_result(cpu, result);
}

} // namespace nx::vkbridge
