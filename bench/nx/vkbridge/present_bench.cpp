// CPU time of the game's own frame on the game window through a virtual
// swapchain (four host images, each frame copied into the host's) against a
// direct one (three, the host's own), both 1280x720 under FIFO on the
// software driver, measured in the same run. A frame is an acquire, an empty
// submission handing the acquire's semaphore on, the present and the wait
// for the frame's fence; the process's CPU time counts the driver's threads.
#include <windows.h>

#include <cstdio>
#include <initializer_list>
#include <vector>

#include "guest/guest_functions.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/plat/window.h"
#include "nx/vkbridge/surfaces.h"
#include "tests/nx/vkbridge/swapchain_device_info.h"

namespace {

// Calls guest code through one GuestContext kept for the object's life. Arguments go into x[0]
// upwards and the result comes back in x[0], so pointers, handles and plain integers all travel as
// uint64_t.
class Guest {
public:
    // x[0] is both the first argument and the result. Registers past the given arguments keep what
    // earlier calls left in them, so a caller must pass every parameter the target reads, zeros
    // included.
    uint64_t call(uint64_t target, std::initializer_list<uint64_t> args) {
        unsigned i = 0;
        for (uint64_t a : args) ctx_.x[i++] = a;
        nx::fixture::call_indirect(&ctx_, target, 0x7000000004);
        return ctx_.x[0];
    }
    uint64_t vk(const char* name, std::initializer_list<uint64_t> args) {
        // The entry is looked up by name on each call, so every Vulkan call costs two guest calls.
        // Both swapchain measurements carry that cost equally. A missing entry ends the process,
        // so callers only see results of calls that were made.
        const uint64_t target = call(get_proc_, {instance, reinterpret_cast<uint64_t>(name)});
        if (!target) {
            std::printf("present bench: %s not found\n", name);
            std::exit(1);
        }
        return call(target, args);
    }
    // Zero until main stores the created instance. A null instance is what vkGetInstanceProcAddr
    // takes for global commands such as vkCreateInstance; the instance and device commands after
    // it need the real handle.
    uint64_t instance = 0;

private:
    nx::GuestContext ctx_{};
    uint64_t get_proc_ = nx::nvn::graphics_proc_address("vkGetInstanceProcAddr");
};

// Converts the pointer's value. An HWND is itself a pointer type, so addr(window) passes the
// handle, while addr(&x) passes where x lives.
template <typename T> uint64_t addr(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

double process_cpu_ms() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto ticks = [](FILETIME t) {
        // The two 32-bit halves are joined by hand into one count of 100 ns units.
        return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    };
    // 10,000 units make a millisecond: 50,000 kernel and 30,000 user units give 8.0 ms.
    return static_cast<double>(ticks(kernel) + ticks(user)) / 1e4;
}

// Handles shared by both measurements. The semaphores and the fence are passed by the address of
// these fields, as arrays of one, so main can fill them in after the object is built.
struct Loop {
    Guest& g;
    uint64_t device, queue, surface, acquired, rendered, fence;

    // CPU milliseconds per frame over `frames`, after a few to settle.
    double frame_ms(uint32_t min_images, int frames) {
        auto sc = nx::nvn::vk_struct<VkSwapchainCreateInfoKHR>(
            VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
        sc.surface = reinterpret_cast<VkSurfaceKHR>(surface);
        // The one setting that differs between main's two calls.
        sc.minImageCount = min_images;
        sc.imageFormat = VK_FORMAT_B8G8R8A8_UNORM;
        sc.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
        sc.imageExtent = {1280, 720};
        sc.imageArrayLayers = 1;
        sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        sc.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
        sc.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
        sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
        sc.presentMode = VK_PRESENT_MODE_FIFO_KHR;
        sc.clipped = VK_TRUE;
        uint64_t swapchain = 0;
        if (g.vk("vkCreateSwapchainKHR", {device, addr(&sc), 0, addr(&swapchain)}) != 0) {
            std::printf("present bench: no swapchain\n");
            std::exit(1);
        }
        // One frame is in flight at a time: the fence wait at its end lets the next frame reuse
        // the same acquire semaphore and fence.
        const auto frame = [&] {
            uint32_t index = 0;
            g.vk("vkAcquireNextImageKHR",
                 {device, swapchain, UINT64_MAX, acquired, 0, addr(&index)});
            const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
            auto submit = nx::nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
            submit.waitSemaphoreCount = 1;
            submit.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&acquired);
            submit.pWaitDstStageMask = &stage;
            submit.signalSemaphoreCount = 1;
            submit.pSignalSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
            g.vk("vkQueueSubmit", {queue, 1, addr(&submit), fence});
            auto present = nx::nvn::vk_struct<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
            present.waitSemaphoreCount = 1;
            present.pWaitSemaphores = reinterpret_cast<const VkSemaphore*>(&rendered);
            present.swapchainCount = 1;
            present.pSwapchains = reinterpret_cast<const VkSwapchainKHR*>(&swapchain);
            present.pImageIndices = &index;
            g.vk("vkQueuePresentKHR", {queue, addr(&present)});
            g.vk("vkWaitForFences", {device, 1, addr(&fence), 1, UINT64_MAX});
            // A submission needs an unsignaled fence; left signaled, it would also let the next
            // wait return at once.
            g.vk("vkResetFences", {device, 1, addr(&fence)});
        };
        for (int i = 0; i < 5; ++i) frame();
        const double start = process_cpu_ms();
        for (int i = 0; i < frames; ++i) frame();
        // Read before the idle wait and the destruction, as the start is read after creation, so
        // setup and teardown stay out of the figure. 30 ms over 60 frames gives 0.5 ms.
        const double spent = process_cpu_ms() - start;
        // The fence covers the submission, not the present queued after it, so the queue is
        // drained before the swapchain goes.
        g.vk("vkQueueWaitIdle", {queue});
        // A surface takes one live swapchain at a time, so this one must be gone before the next
        // call creates its own.
        g.vk("vkDestroySwapchainKHR", {device, swapchain, 0});
        return spent / frames;
    }
};

} // namespace

int main() {
    const HWND window = nx::plat::window_start();
    if (!window) {
        std::printf("present bench: no game window\n");
        return 1;
    }
    Guest g;
    const char* extensions[] = {"VK_KHR_surface", "VK_NN_vi_surface"};
    auto app = nx::nvn::vk_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_1;
    auto info = nx::nvn::vk_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    info.pApplicationInfo = &app;
    info.enabledExtensionCount = 2;
    info.ppEnabledExtensionNames = extensions;
    uint64_t instance = 0;
    if (g.vk("vkCreateInstance", {addr(&info), 0, addr(&instance)}) != 0) return 1;
    g.instance = instance;
    // Room for one handle: the first device listed is used, and gpu stays 0 if there is none,
    // which is checked before the device is created.
    uint32_t count = 1;
    uint64_t gpu = 0;
    g.vk("vkEnumeratePhysicalDevices", {instance, addr(&count), addr(&gpu)});
    nx::vkbridge::GuestViSurfaceCreateInfo surface_info{1000062000, 0, 0, addr(window)};
    uint64_t surface = 0;
    g.vk("vkCreateViSurfaceNN", {instance, addr(&surface_info), 0, addr(&surface)});
    const nx::test::SwapchainDeviceInfo device_info;
    uint64_t device = 0;
    if (!gpu || !surface ||
        g.vk("vkCreateDevice", {gpu, addr(&device_info.device), 0, addr(&device)}) != 0)
        return 1;
    uint64_t queue = 0;
    g.vk("vkGetDeviceQueue", {device, 0, 0, addr(&queue)});
    const auto semaphore_info =
        nx::nvn::vk_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
    const auto fence_info =
        nx::nvn::vk_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    Loop loop{g, device, queue, surface, 0, 0, 0};
    // Written straight into loop, which must happen before the first frame_ms.
    g.vk("vkCreateSemaphore", {device, addr(&semaphore_info), 0, addr(&loop.acquired)});
    g.vk("vkCreateSemaphore", {device, addr(&semaphore_info), 0, addr(&loop.rendered)});
    g.vk("vkCreateFence", {device, addr(&fence_info), 0, addr(&loop.fence)});

    constexpr int kFrames = 60;
    // Three images give the direct swapchain, four the virtual one. At 0.8 ms and 1.2 ms the
    // printed ratio is 1.50x.
    const double direct = loop.frame_ms(3, kFrames);
    const double copied = loop.frame_ms(4, kFrames);
    std::printf("present through a virtual swapchain: %.2fx a direct one (%.3f ms vs %.3f ms CPU "
                "per 1280x720 frame)\n",
                copied / direct, copied, direct);

    // Children go before their parents: fence and semaphores, device, surface, instance. The
    // instance is last also because each of these calls is looked up through it.
    g.vk("vkDestroyFence", {device, loop.fence, 0});
    g.vk("vkDestroySemaphore", {device, loop.acquired, 0});
    g.vk("vkDestroySemaphore", {device, loop.rendered, 0});
    g.vk("vkDestroyDevice", {device, 0});
    g.vk("vkDestroySurfaceKHR", {instance, surface, 0});
    g.vk("vkDestroyInstance", {instance, 0});
    return 0;
}
