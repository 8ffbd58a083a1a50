#include "nx/nvn/queue/present_frame.h"

#include "nx/core/hook_census.h"
#include "nx/core/os.h"
#include "nx/nvn/diag/perf_capture.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/entry/render_thread_boost.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/present_pass.h"
#include "nx/nvn/queue/present_thread.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/swapchain.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/submit_serials.h"
#include "nx/plat/window.h"

namespace nx::nvn {
namespace {

// The never-written colour: a texture the game has not drawn yet shows as
// this dark grey instead of whatever the memory held.
constexpr VkClearColorValue kUnwrittenColour{{0.08f, 0.08f, 0.10f, 1.0f}};

PresentFrameSeams& seams() {
    static PresentFrameSeams s;
    return s;
}

bool headless() {
    return seams().headless ? seams().headless() : nx::plat::is_headless();
}
bool minimized() {
    return seams().minimized ? seams().minimized() : nx::plat::window_is_minimized();
}

// Adds the time from construction to the frame statistics' present word.
class PresentTimer {
public:
    PresentTimer() : start_(nx::os::monotonic_ns()) {}
    ~PresentTimer() { frame_statistics().present_ns += nx::os::monotonic_ns() - start_; }
    PresentTimer(const PresentTimer&) = delete;
    PresentTimer& operator=(const PresentTimer&) = delete;

private:
    uint64_t start_;
};

// A texture never written shows the fixed colour.
void clear_if_unwritten(VkCommandBuffer cb, GpuImage& image) {
    if (image.layout != VK_IMAGE_LAYOUT_UNDEFINED) return;
    transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &kUnwrittenColour,
                         1, &range);
}

bool crop_fits(const CropRect& crop, const GpuImage& image) {
    return crop.width > 0 && crop.height > 0 && crop.x >= 0 && crop.y >= 0 &&
           int64_t{crop.x} + crop.width <= int64_t{image.width} &&
           int64_t{crop.y} + crop.height <= int64_t{image.height};
}

void blit(VkCommandBuffer cb, GpuImage& source, const CropRect& crop, VkImage target,
          VkExtent2D extent) {
    VkImageBlit region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    if (crop_fits(crop, source)) {
        region.srcOffsets[0] = {crop.x, crop.y, 0};
        region.srcOffsets[1] = {crop.x + crop.width, crop.y + crop.height, 1};
    } else {
        region.srcOffsets[1] = {static_cast<int32_t>(source.width),
                                static_cast<int32_t>(source.height), 1};
    }
    region.dstOffsets[1] = {static_cast<int32_t>(extent.width), static_cast<int32_t>(extent.height),
                            1};
    vkCmdBlitImage(cb, source.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region, VK_FILTER_LINEAR);
}

void age_images() {
    if (async_gpu_enabled() && !pipelined_submits()) return;
    age_reusable_images(asynchronous_submits() ? completed_serial() : ~uint64_t{0});
}

PresentDiagnosticsHooks g_diagnostics{};
const bool hooks_counted = nx::census::members(
    "nx/nvn/queue", "set_present_diagnostics_hooks", "PresentDiagnosticsHooks", g_diagnostics,
    {"frame_dump_due", "copy_to_capture_buffer", "write_capture_frame", "dump_textures",
     "frame_signature_end"});

void submit_frame(VkSemaphore wait, VkSemaphore signal, bool wait_now) {
    if (asynchronous_submits())
        async_submit(wait, signal, {}, wait_now);
    else
        submit_and_wait(wait, signal);
}

// The headless target, when a test asked for one: the pass draws the frame
// into it, so that it can be read back.
void draw_test_target(uint64_t texture, const CropRect& crop) {
    const PresentTestTarget* target = present_test_target();
    if (!target) return;
    if (!begin_present_command_buffer(false)) return;
    const VkCommandBuffer cb = current_submit_command_buffer();
    std::shared_ptr<GpuImage> image = texture_image(texture);
    if (image) {
        clear_if_unwritten(cb, *image);
        if (ensure_present_pass(target->format, {target->image}, {target->width, target->height},
                                target->transform))
            draw_present_pass(cb, *image, &crop, 0);
    }
    submit_frame(VK_NULL_HANDLE, VK_NULL_HANDLE, true);
}

// An acquired image whose frame cannot be recorded. The acquire's signal
// must be waited for before its semaphore is used again, and an image that
// is never presented comes back only with a new swapchain: kept, it would
// leave the next acquires short of images, and in the end waiting forever.
void give_back_acquired_image(VkSemaphore acquire) {
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    auto info = vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &acquire;
    info.pWaitDstStageMask = &stage;
    vk_check(queue_submit(vulkan_context().queue, 1, &info, VK_NULL_HANDLE), "vkQueueSubmit");
    // The old swapchain goes after the device is idle: that wait included.
    create_swapchain();
}

void handle_present_result(VkResult result) {
    if (result == VK_ERROR_OUT_OF_DATE_KHR)
        create_swapchain();
    else if (result == VK_SUBOPTIMAL_KHR)
        check_suboptimal_swapchain();
    else
        vk_check(result, "vkQueuePresentKHR");
}

} // namespace

void set_present_frame_seams(const PresentFrameSeams& s) {
    seams() = s;
}

void present_frame(uint64_t texture, CropRect crop) {
    trace_perf22_sequence();
    boost_render_thread();
    VulkanLock held;
    PresentSwapchain& s = present_swapchain();
    const bool threaded = present_thread_enabled();
    if (threaded) {
        const PresentResult previous = take_present_result();
        if (previous.ready && s.swapchain) handle_present_result(previous.result);
    }
    PresentTimer timer;
    reclaim_retired_objects();
    if (!create_vulkan_device()) return;
    age_images();

    if (headless()) {
        count_presented_frame(texture);
        draw_test_target(texture, crop);
        return;
    }
    if (minimized()) return;
    check_window_resized();
    if (!s.swapchain && !create_swapchain()) return;

    VulkanContext& c = vulkan_context();
    const VkSemaphore acquire =
        asynchronous_submits() ? async_acquire_semaphore() : c.acquire_semaphore;
    uint32_t index = 0;
    VkResult acquired =
        vkAcquireNextImageKHR(c.device, s.swapchain, UINT64_MAX, acquire, VK_NULL_HANDLE, &index);
    // A window resized or mapped late outdates the swapchain at once; the
    // frame goes to the new one, so a present is not lost to the resize (the
    // present count numbers the dumps and the pacing's frames).
    if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
        if (!create_swapchain()) return;
        acquired = vkAcquireNextImageKHR(c.device, s.swapchain, UINT64_MAX, acquire,
                                         VK_NULL_HANDLE, &index);
        if (acquired == VK_ERROR_OUT_OF_DATE_KHR) {
            create_swapchain();
            return;
        }
    }
    if (!vk_check(acquired, "vkAcquireNextImageKHR")) return;

    if (!begin_present_command_buffer(false)) {
        give_back_acquired_image(acquire);
        return;
    }
    const VkCommandBuffer cb = current_submit_command_buffer();
    std::shared_ptr<GpuImage> image = texture ? texture_image(texture) : nullptr;
    if (image) clear_if_unwritten(cb, *image);

    const VkImage target = s.images[index];
    if (prepare_present_pass() && !present_pass_failed())
        ensure_present_pass(s.format, s.images, s.extent, s.transform);
    if (!(image && draw_present_pass(cb, *image, &crop, index))) {
        if (image) transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        present_image_barrier(cb, target, VK_IMAGE_LAYOUT_UNDEFINED,
                              VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (image) blit(cb, *image, crop, target, s.extent);
        present_image_barrier(cb, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                              VK_IMAGE_LAYOUT_PRESENT_SRC_KHR);
    }

    const uint64_t n = ++s.frame_counter;
    print_periodic_frame_lines(n);
    const PresentDiagnosticsHooks& d = g_diagnostics;
    const bool dump = d.frame_dump_due && d.frame_dump_due(n);
    bool captured = false;
    if (dump && image && d.copy_to_capture_buffer) {
        transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        captured = d.copy_to_capture_buffer(cb, *image);
    }

    const VkSemaphore ready = s.present_semaphores[index];
    // A capture is read once the GPU has written it.
    submit_frame(acquire, ready, captured);
    if (captured && d.write_capture_frame) d.write_capture_frame(*image, n);
    if (dump && d.dump_textures) d.dump_textures(n);
    if (d.frame_signature_end) d.frame_signature_end(n);

    if (threaded) {
        post_present(s.swapchain, index, ready, n);
        nx::os::count_present();
        return;
    }
    auto info = vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
    info.waitSemaphoreCount = 1;
    info.pWaitSemaphores = &ready;
    info.swapchainCount = 1;
    info.pSwapchains = &s.swapchain;
    info.pImageIndices = &index;
    const VkResult presented = queue_present(c.queue, &info);
    perf_capture_record(n, presented);
    nx::os::count_present();
    if (presented != VK_SUCCESS) handle_present_result(presented);
}

void set_present_diagnostics_hooks(const PresentDiagnosticsHooks& hooks) {
    g_diagnostics = hooks;
}

} // namespace nx::nvn
