// The present path on the game window under Xvfb: the swapchain made for the
// real surface (lavapipe's answers), a resized window making it again, a
// minimised one dropping frames without acquiring, the never-written colour
// on the screen, a failed present from the present thread, and thousands of
// uncapped presents on the present thread beside the replay thread's submits
// with the validation layer watching the queue.
#include <cstdlib>

#include "guest/guest_driver.h"
#include "nx/core/env_switch.h"
#include "nx/nvn/diag/perf_capture.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/present_frame.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/present_pass.h"
#include "nx/nvn/queue/present_pass_seams.h"
#include "nx/nvn/queue/present_thread.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/subsystem_hooks.h"
#include "nx/nvn/queue/swapchain.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/plat/window.h"
#include "nx/vkdefer/install.h"
#include "tests/nx/nvn/entry/driver_test_support.h"
#include "tests/nx/nvn/resources/guest_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

using nx::test::driver::BridgedScope;
using nx::test::driver::count_of;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

constexpr uint64_t kPool = 0x6000;
constexpr uint64_t kTexture = 0x7000;
constexpr uint64_t kWindow = 0x8000;
constexpr uint64_t kQueue = 0x9000;

using Builder = nx::test::GuestBuilder;

uint64_t entry(BridgedScope& call, const char* name, std::initializer_list<uint64_t> x) {
    const HostEntryFunction f = registered_host_function(name);
    EXPECT_NE(f, nullptr) << name;
    uint32_t i = 0;
    for (uint64_t v : x) call.cpu.x[i++] = v;
    if (f) f(call.cpu);
    return call.cpu.x[0];
}

// The game's 1280x720 RGBA8 window texture in a pool of its own, and a
// window of that one texture.
void make_window_texture(BridgedScope& call) {
    static std::vector<uint8_t> storage(1280 * 720 * 4 + 0x10000);
    nx::fixture::install_guest_format_table();
    MemoryPool* pool = initialize_object<MemoryPool>(kPool);
    pool->gpu_address = 0x50000000;
    pool->size = storage.size();
    pool->memory = reinterpret_cast<uintptr_t>(storage.data());
    Builder b;
    b.set32(32, 0x15).set32(36, 1).set32(40, 1280).set32(44, 720).set32(48, 1);
    b.set32(52, 1).set32(56, nx::fixture::kFormatRgba8).set32(60, 1);
    b.set64(16, kPool).set64(24, 0);
    b.set32(64, 2).set32(68, 3).set32(72, 4).set32(76, 5);
    ASSERT_EQ(entry(call, "nvnTextureInitialize", {kTexture, b.address()}), 1u);

    alignas(8) static uint8_t window_builder[48] = {};
    static uint64_t textures[1] = {kTexture};
    const int32_t one = 1, zero = 0;
    std::memcpy(window_builder + 16, &one, 4);
    std::memcpy(window_builder + 20, &one, 4);
    const uint64_t array = reinterpret_cast<uintptr_t>(textures);
    std::memcpy(window_builder + 24, &array, 8);
    std::memcpy(window_builder + 40, &zero, 4);
    ASSERT_EQ(
        entry(call, "nvnWindowInitialize", {kWindow, reinterpret_cast<uintptr_t>(window_builder)}),
        1u);
}

std::atomic<int> acquires{0};
PFN_vkAcquireNextImageKHR real_acquire = nullptr;
VkResult VKAPI_PTR counting_acquire(VkDevice d, VkSwapchainKHR s, uint64_t t, VkSemaphore sem,
                                    VkFence f, uint32_t* i) {
    ++acquires;
    return real_acquire(d, s, t, sem, f, i);
}

std::atomic<int> failed_presents{0};
PFN_vkQueuePresentKHR real_present = nullptr;
VkResult VKAPI_PTR failing_present(VkQueue q, const VkPresentInfoKHR* info) {
    const VkResult r = real_present(q, info);
    return failed_presents.fetch_sub(1) > 0 ? VK_ERROR_SURFACE_LOST_KHR : r;
}

// Every queue call the renderer makes, wrapped: how many are inside at once.
// The validation layer's thread checks see an overlap only when both calls
// are inside it at the same moment, which the software driver's quick calls
// make rare; these wrappers widen each call a little and count.
std::atomic<int> inside{0};
std::atomic<int> overlaps{0};
std::atomic<int> widen{0};
PFN_vkQueueSubmit real_submit = nullptr;
PFN_vkQueuePresentKHR real_thread_present = nullptr;
PFN_vkDeviceWaitIdle real_device_idle = nullptr;
struct Inside {
    Inside() {
        if (inside.fetch_add(1) != 0) ++overlaps;
        for (int i = 0; i < 2000; ++i) widen.fetch_add(1, std::memory_order_relaxed);
    }
    ~Inside() { inside.fetch_sub(1); }
};
VkResult VKAPI_PTR watched_submit(VkQueue q, uint32_t n, const VkSubmitInfo* s, VkFence f) {
    Inside in;
    return real_submit(q, n, s, f);
}
VkResult VKAPI_PTR watched_present(VkQueue q, const VkPresentInfoKHR* info) {
    Inside in;
    return real_thread_present(q, info);
}
VkResult VKAPI_PTR watched_device_idle(VkDevice d) {
    Inside in;
    return real_device_idle(d);
}

// The pixel of the screen at the window's client point, through GDI.
COLORREF screen_pixel(HWND window, int x, int y) {
    POINT p{x, y};
    ClientToScreen(window, &p);
    HDC screen = GetDC(nullptr);
    const COLORREF c = GetPixel(screen, p.x, p.y);
    ReleaseDC(nullptr, screen);
    return c;
}

void resize_client(int width, int height) {
    const HWND window = nx::plat::window_handle();
    RECT rect{0, 0, width, height};
    AdjustWindowRectEx(&rect, static_cast<DWORD>(GetWindowLongPtrW(window, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(window, GWL_EXSTYLE)));
    SetWindowPos(window, nullptr, 0, 0, rect.right - rect.left, rect.bottom - rect.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    Sleep(200);
}

class PresentWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        set_window_handle_source(nx::plat::window_start);
        // As the program's wiring: the present thread waits for the
        // call-deferral layer's set-up.
        QueueSubsystemHooks hooks = queue_subsystem_hooks();
        hooks.deferral_setup_done = nx::vkdefer::setup_done;
        set_queue_subsystem_hooks(hooks);
        CaptureStderr();
        {
            std::lock_guard lock(vulkan_mutex());
            created_ = create_vulkan_device();
        }
        device_log_ = GetCapturedStderr();
    }
    void SetUp() override {
        ASSERT_TRUE(created_) << device_log_;
        if (!texture_made_) {
            make_window_texture(call_);
            texture_made_ = true;
        }
    }
    void TearDown() override {
        if (nx::test::validation_log_configured()) {
            const std::vector<std::string> errors = nx::test::take_validation_errors();
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }
    static void present_inline(int frames) {
        for (int i = 0; i < frames; ++i) present_frame(kTexture, {});
    }
    static inline bool created_ = false, texture_made_ = false;
    static inline std::string device_log_;
    BridgedScope call_;
};

TEST_F(PresentWindow, TheRealSurfaceGetsItsSwapchainAndShowsTheNeverWrittenColour) {
    EXPECT_EQ(count_of(device_log_, "nvn/vk: surface: 2 formats offered, swapchain format 44\n"),
              1u)
        << device_log_;
    CaptureStderr();
    present_inline(3);
    const std::string log = GetCapturedStderr();
    // NX_FIFO set to anything, 0 included, asks for FIFO (a run of its own).
    const char* mode = nx::env::present("NX_FIFO") ? "FIFO" : "MAILBOX";
    EXPECT_EQ(count_of(log, std::string("nvn/vk: present mode ") + mode + " (4 modes offered)\n"),
              1u)
        << log;
    // With NX_PRESENT_PASS=1 (a run of its own) the pass draws the frame.
    const char* label = nx::env::first_character("NX_PRESENT_PASS") == '1'
                            ? "drawn by the present pass"
                            : "blitted";
    EXPECT_EQ(count_of(log, std::string("nvn/vk: swapchain 1280x720, 3 images, transform 1, ") +
                                label + "\n"),
              1u)
        << log;
    EXPECT_EQ(count_of(log, "nvn/vk: surface 1280x720 (current 1280x720), transform 1 of 0x1"), 1u)
        << log;
    // The window texture was never written: (0.08, 0.08, 0.10) on the screen.
    // The presents reach the X server asynchronously, later on a loaded machine:
    // wait for the colour (up to 10 s) before looking at each point.
    const HWND window = nx::plat::window_handle();
    const auto shows_it = [](COLORREF c) {
        return std::abs(GetRValue(c) - 20) <= 1 && std::abs(GetGValue(c) - 20) <= 1 &&
               std::abs(GetBValue(c) - 26) <= 1;
    };
    for (int waited = 0; waited < 10000 && !shows_it(screen_pixel(window, 640, 360)); waited += 50)
        Sleep(50);
    for (const POINT p : {POINT{10, 10}, POINT{640, 360}, POINT{1270, 710}}) {
        const COLORREF c = screen_pixel(window, p.x, p.y);
        EXPECT_NEAR(GetRValue(c), 20, 1) << p.x << "," << p.y << ": " << std::hex << c;
        EXPECT_NEAR(GetGValue(c), 20, 1);
        EXPECT_NEAR(GetBValue(c), 26, 1);
    }
}

// The surface's queries and the swapchain's creation, faked around the real
// ones: the choices reach the create call, and failures leave no swapchain.
std::vector<VkSurfaceFormatKHR> fake_formats;
VkResult VKAPI_PTR offered_formats(VkPhysicalDevice, VkSurfaceKHR, uint32_t* count,
                                   VkSurfaceFormatKHR* formats) {
    if (formats)
        for (uint32_t i = 0; i < *count && i < fake_formats.size(); ++i)
            formats[i] = fake_formats[i];
    *count = static_cast<uint32_t>(fake_formats.size());
    return VK_SUCCESS;
}
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR real_caps = nullptr;
uint32_t fake_min = 0, fake_max = 0;
VkResult VKAPI_PTR offered_caps(VkPhysicalDevice gpu, VkSurfaceKHR surface,
                                VkSurfaceCapabilitiesKHR* caps) {
    const VkResult r = real_caps(gpu, surface, caps);
    caps->minImageCount = fake_min;
    caps->maxImageCount = fake_max;
    return r;
}
VkSwapchainCreateInfoKHR created_with{};
VkResult VKAPI_PTR refused_swapchain(VkDevice, const VkSwapchainCreateInfoKHR* info,
                                     const VkAllocationCallbacks*, VkSwapchainKHR*) {
    created_with = *info;
    return VK_ERROR_INITIALIZATION_FAILED;
}

TEST_F(PresentWindow, TheSurfaceQueriesDecideTheFormatAndTheImageCount) {
    present_inline(1);
    VulkanLock held;
    take_present_result();
    destroy_swapchain();
    const PFN_vkGetPhysicalDeviceSurfaceFormatsKHR real_formats =
        vkGetPhysicalDeviceSurfaceFormatsKHR;
    vkGetPhysicalDeviceSurfaceFormatsKHR = &offered_formats;
    struct FormatCase {
        std::vector<VkFormat> offered;
        const char* line;
        VkFormat chosen;
    };
    const FormatCase formats[] = {
        {{VK_FORMAT_R8G8B8A8_SRGB},
         "nvn/vk: surface: 1 formats offered, swapchain format 43\n",
         VK_FORMAT_R8G8B8A8_SRGB},
        {{}, "nvn/vk: surface: 0 formats offered, swapchain format 44\n", VK_FORMAT_B8G8R8A8_UNORM},
    };
    for (const FormatCase& c : formats) {
        fake_formats.clear();
        for (VkFormat f : c.offered) fake_formats.push_back({f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR});
        CaptureStderr();
        EXPECT_TRUE(create_window_surface());
        EXPECT_EQ(count_of(GetCapturedStderr(), c.line), 1u) << c.line;
        EXPECT_EQ(vulkan_context().surface_format, c.chosen);
    }
    vkGetPhysicalDeviceSurfaceFormatsKHR = real_formats;
    ASSERT_TRUE(create_window_surface());

    real_caps = vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
    const PFN_vkCreateSwapchainKHR real_create = vkCreateSwapchainKHR;
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR = &offered_caps;
    vkCreateSwapchainKHR = &refused_swapchain;
    struct CountCase {
        uint32_t min, max, asked;
    };
    for (const CountCase c : {CountCase{2, 0, 3}, {4, 0, 4}, {2, 2, 2}}) {
        fake_min = c.min;
        fake_max = c.max;
        created_with = {};
        CaptureStderr();
        EXPECT_FALSE(create_swapchain());
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(created_with.minImageCount, c.asked) << c.min << " " << c.max;
        EXPECT_EQ(created_with.imageFormat, VK_FORMAT_B8G8R8A8_UNORM);
        EXPECT_EQ(created_with.imageExtent.width, 1280u);
        EXPECT_EQ(count_of(log, "nvn/vk: vkCreateSwapchainKHR failed (-3)\n"), 1u) << log;
        EXPECT_EQ(present_swapchain().swapchain, VK_NULL_HANDLE);
    }
    vkGetPhysicalDeviceSurfaceCapabilitiesKHR = real_caps;
    vkCreateSwapchainKHR = real_create;
    // The next present makes it for real.
    present_inline(2);
    EXPECT_NE(present_swapchain().swapchain, VK_NULL_HANDLE);
}

// A pass that cannot be set up for the swapchain's images: one line, the
// swapchain made again for the blit, and blits from then on.
TEST_F(PresentWindow, APassThatFailsFallsBackToTheBlit) {
    if (nx::env::first_character("NX_PRESENT_PASS") != '1') GTEST_SKIP() << "the pass is off";
    present_inline(1);
    PresentPassSeams seams;
    seams.fail_step = [](PresentPassStep step) { return step == PresentPassStep::view; };
    set_present_pass_seams(seams);
    {
        VulkanLock held;
        take_present_result();
        CaptureStderr();
        EXPECT_TRUE(create_swapchain());
        const std::string log = GetCapturedStderr();
        EXPECT_EQ(count_of(log, "nvn/vk: present pass unavailable: frames are blitted\n"), 1u)
            << log;
        EXPECT_EQ(count_of(log, "nvn/vk: present pass failed: swapchain made again for the blit\n"),
                  1u);
        EXPECT_EQ(count_of(log, "nvn/vk: swapchain 1280x720, 3 images, transform 1, blitted\n"),
                  1u);
        EXPECT_TRUE(present_pass_failed());
    }
    set_present_pass_seams({});
    present_inline(2);
    EXPECT_NE(present_swapchain().swapchain, VK_NULL_HANDLE);
}

TEST_F(PresentWindow, AResizedWindowMakesTheSwapchainAgain) {
    present_inline(1);
    resize_client(800, 600);
    CaptureStderr();
    present_inline(4);
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "nvn/vk: swapchain 800x600, 3 images, transform 1, blitted\n"), 1u)
        << log;
    EXPECT_EQ(present_swapchain().extent.width, 800u);
    resize_client(1280, 720);
    present_inline(2);
    EXPECT_EQ(present_swapchain().extent.width, 1280u);
}

TEST_F(PresentWindow, AMinimisedWindowDropsFramesWithoutAcquiring) {
    present_inline(1);
    const HWND window = nx::plat::window_handle();
    ShowWindow(window, SW_MINIMIZE);
    Sleep(200);
    ASSERT_TRUE(nx::plat::window_is_minimized());
    real_acquire = vkAcquireNextImageKHR;
    vkAcquireNextImageKHR = &counting_acquire;
    acquires = 0;
    const uint64_t counted = present_swapchain().frame_counter;
    present_inline(3);
    EXPECT_EQ(acquires.load(), 0);
    EXPECT_EQ(present_swapchain().frame_counter, counted);
    ShowWindow(window, SW_RESTORE);
    Sleep(200);
    present_inline(2);
    vkAcquireNextImageKHR = real_acquire;
    EXPECT_GE(acquires.load(), 1);
}

// The frame's command buffer cannot begin once the image was acquired: the
// acquire's semaphore is waited for and the image comes back with a new
// swapchain, so the next presents (enough to use every frame slot's
// semaphore again) acquire and present without a fault or a wait.
std::atomic<int> failed_begins{0};
PFN_vkBeginCommandBuffer real_begin = nullptr;
VkResult VKAPI_PTR failing_begin(VkCommandBuffer cb, const VkCommandBufferBeginInfo* info) {
    if (failed_begins.fetch_sub(1) > 0) return VK_ERROR_OUT_OF_HOST_MEMORY;
    return real_begin(cb, info);
}

TEST_F(PresentWindow, AFrameWhoseCommandBufferCannotBeginGivesItsImageBack) {
    present_inline(1);
    real_acquire = vkAcquireNextImageKHR;
    vkAcquireNextImageKHR = &counting_acquire;
    acquires = 0;
    const uint64_t counted = present_swapchain().frame_counter;
    real_begin = vkBeginCommandBuffer;
    vkBeginCommandBuffer = &failing_begin;
    failed_begins = 1;
    CaptureStderr();
    present_inline(1);
    const std::string log = GetCapturedStderr();
    vkBeginCommandBuffer = real_begin;
    EXPECT_EQ(acquires.load(), 1);
    EXPECT_NE(log.find("vkBeginCommandBuffer failed"), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "nvn/vk: swapchain 1280x720, "), 1u) << log;
    EXPECT_EQ(present_swapchain().frame_counter, counted);
    present_inline(12);
    vkAcquireNextImageKHR = real_acquire;
    EXPECT_EQ(acquires.load(), 13);
    EXPECT_EQ(present_swapchain().frame_counter, counted + 12);
}

// Presents run on the present thread once the deferral set-up has run; a
// failed present there is logged by the next frame, as an inline one is.
TEST_F(PresentWindow, AFailedPresentOnThePresentThreadIsLoggedByTheNextFrame) {
    nx::vkdefer::mark_setup_done_without_installing();
    ASSERT_TRUE(present_thread_enabled());
    real_present = vkQueuePresentKHR;
    vkQueuePresentKHR = &failing_present;
    failed_presents = 1;
    const uint64_t posted = thread_presents_posted();
    CaptureStderr();
    present_inline(3);
    const std::string log = GetCapturedStderr();
    vkQueuePresentKHR = real_present;
    EXPECT_EQ(thread_presents_posted(), posted + 3);
    EXPECT_EQ(count_of(log, "nvn/vk: vkQueuePresentKHR failed (-1000000000)\n"), 1u) << log;
}

// The replay thread submits while the present thread presents: the queue
// lock keeps them apart (the validation layer's thread checks would see any
// overlap), and nothing deadlocks.
TEST_F(PresentWindow, TwoThousandUncappedPresentsBesideReplaySubmits) {
    nx::vkdefer::mark_setup_done_without_installing();
    ASSERT_TRUE(present_thread_enabled());
    ASSERT_TRUE(replay_queue().threaded());
    PresentPacingHooks hooks;
    hooks.target_frame_rate = [] { return int32_t{0}; };
    set_present_pacing_hooks(hooks);
    reset_present_pacing();
    // A small window keeps each frame's copy and present cheap.
    resize_client(320, 180);
    take_present_result(); // the last test's present is done
    const uint64_t done_before = thread_presents_done();
    real_submit = vkQueueSubmit;
    real_thread_present = vkQueuePresentKHR;
    real_device_idle = vkDeviceWaitIdle;
    vkQueueSubmit = &watched_submit;
    vkQueuePresentKHR = &watched_present;
    vkDeviceWaitIdle = &watched_device_idle;
    std::atomic<bool> stop{false};
    std::thread submitter([&] {
        BridgedScope call;
        // As a game's frames do: submit, then wait for the replay.
        while (!stop.load()) {
            entry(call, "nvnQueueSubmitCommands", {kQueue, 0, 0});
            entry(call, "nvnQueueFinish", {kQueue});
        }
    });
    for (int i = 0; i < 2000; ++i) entry(call_, "nvnQueuePresentTexture", {kQueue, kWindow, 0});
    stop = true;
    submitter.join();
    wait_replay_idle();
    take_present_result();
    vkQueueSubmit = real_submit;
    vkQueuePresentKHR = real_thread_present;
    vkDeviceWaitIdle = real_device_idle;
    set_present_pacing_hooks({});
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(present_count().load(), 2000u);
    EXPECT_EQ(thread_presents_done() - done_before, 2000u);
    resize_client(1280, 720);
}

// Run with VORELIN_PERF_CAPTURE=1: every present leaves a record, inline on
// the presenting thread and later on the present thread, and an outside
// reader polling meanwhile never takes a record the count covers before its
// fields are written.
TEST_F(PresentWindow, EveryPresentIsRecordedForAReaderPollingMeanwhile) {
    const PerfCaptureHeader* header = open_perf_capture();
    if (header == nullptr) GTEST_SKIP() << "needs VORELIN_PERF_CAPTURE=1";
    const auto* records = reinterpret_cast<const PerfCaptureRecord*>(header + 1);
    if (!present_thread_enabled()) {
        present_inline(1); // the swapchain is made
        const uint64_t first = header->records;
        present_inline(3);
        ASSERT_EQ(header->records, first + 3);
        const uint64_t last_frame = present_swapchain().frame_counter;
        for (uint64_t k = 0; k < 3; ++k) {
            const PerfCaptureRecord& r = records[first + k];
            EXPECT_EQ(r.sequence, first + k + 1);
            EXPECT_EQ(r.present, last_frame - 2 + k);
            EXPECT_EQ(r.result, VK_SUCCESS);
            EXPECT_EQ(r.thread_id, GetCurrentThreadId());
        }
    }

    nx::vkdefer::mark_setup_done_without_installing();
    ASSERT_TRUE(present_thread_enabled());
    resize_client(320, 180); // cheap frames
    take_present_result();
    constexpr uint64_t kPresents = 400;
    const uint64_t before = header->records;
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture_stdout;
    nx::test::ChildProcess reader;
    ASSERT_TRUE(reader.start((nx::test::executable_folder() / "shared_block_reader.exe").wstring(),
                             L"poll " + std::to_wstring(GetCurrentProcessId()) + L" " +
                                 std::to_wstring(before + kPresents),
                             options));
    present_inline(static_cast<int>(kPresents));
    take_present_result(); // the last one presented and recorded
    const nx::test::ChildResult polled = reader.wait();
    unsigned long long polls = 0, seen = 0, torn = 1;
    ASSERT_EQ(std::sscanf(polled.output.c_str(), "polls %llu records %llu torn %llu", &polls, &seen,
                          &torn),
              3)
        << polled.output;
    EXPECT_GT(polls, 0u);
    EXPECT_EQ(seen, before + kPresents);
    EXPECT_EQ(torn, 0u);
    EXPECT_EQ(header->records, before + kPresents);
    EXPECT_NE(records[before].thread_id, GetCurrentThreadId()) << "the present thread's record";
    EXPECT_EQ(records[before + kPresents - 1].present, present_swapchain().frame_counter);
    resize_client(1280, 720);
}

// Run with VORELIN_TRACE_SEQ=1: the line comes at the start of a thread's
// first present with what that thread replayed before it, and is emptied.
TEST_F(PresentWindow, ThePerf22LineOpensAThreadsFirstPresent) {
    if (!nx::env::present("VORELIN_TRACE_SEQ")) GTEST_SKIP() << "needs VORELIN_TRACE_SEQ=1";
    CaptureStderr();
    std::thread([] {
        trace_seq_append('D');
        trace_seq_append('c');
        present_frame(kTexture, {});
        trace_seq_append('D');
        present_frame(kTexture, {}); // the thread's second: not printed
    }).join();
    take_present_result();
    const std::string log = GetCapturedStderr();
    EXPECT_EQ(count_of(log, "perf22 seq: "), 1u) << log;
    EXPECT_EQ(count_of(log, "perf22 seq: Dc\n"), 1u) << log;
}

} // namespace
} // namespace nx::nvn
