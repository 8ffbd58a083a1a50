// The present pass on the software driver, read back from the headless test
// target: the letterbox, crops, the turned outputs, the edge filter and the
// overlay composited over the frame. Each run names its target in
// NX_PRESENT_TEST (the target is made once per process).
#include "nx/core/env_switch.h"
#include "nx/dev/overlay_picker.h"
#include "nx/nvn/queue/overlay_canvas.h"
#include "nx/nvn/queue/present_pass.h"
#include "nx/nvn/queue/present_pass_seams.h"
#include "nx/nvn/queue/subsystem_hooks.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;
using Rgb = std::array<int, 3>;

// The source is 16:9 while the upright target is 1920x1200, so the fit leaves bars and the tests
// can check them.
constexpr uint32_t kSourceWidth = 1280, kSourceHeight = 720;
// The source's quadrants.
constexpr Rgb kRed{255, 0, 0}, kGreen{0, 255, 0}, kBlue{0, 0, 255}, kWhite{255, 255, 255};
constexpr Rgb kBlack{0, 0, 0};

// Moves the first mip and layer of a colour image between layouts. It waits for all earlier
// commands and makes their writes visible to later reads, so the copy that follows sees the
// finished frame. The old layout must be the image's real one, or the contents may be lost.
void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to) {
    auto b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_HOST_READ_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    // Both indices are ignored because the image stays on one queue family; no ownership is handed
    // over.
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         VK_PIPELINE_STAGE_ALL_COMMANDS_BIT | VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                         nullptr, 0, nullptr, 1, &b);
}

// A target read back as tightly packed rows of four bytes. It is empty when the draw failed, and
// at() checks no bounds, so a test must know the size before it reads pixels.
struct Picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
    Rgb at(uint32_t x, uint32_t y) const {
        const uint8_t* p = &bytes[(size_t{y} * width + x) * 4];
        return {p[0], p[1], p[2]};
    }
};

// Compares channel by channel. The default of 2 allows for rounding in sampling and blending,
// while the bars are compared exactly.
bool close_to(const Rgb& a, const Rgb& b, int tolerance = 2) {
    for (int i = 0; i < 3; ++i)
        if (std::abs(a[i] - b[i]) > tolerance) return false;
    return true;
}

std::string text(const Rgb& c) {
    return "(" + std::to_string(c[0]) + ", " + std::to_string(c[1]) + ", " + std::to_string(c[2]) +
           ")";
}

// The two switches the pass reads through its seams. They are globals because the lambdas capture
// nothing, and a test sets them before it draws.
int32_t g_anti_aliasing = 0;
bool g_overlay_open = false;

class PresentPass : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // No window handle source is given, so the presentation runs headless and the frames go to
        // the test target.
        set_window_handle_source(nullptr);
        PresentPassSeams seams;
        seams.anti_aliasing = [] { return g_anti_aliasing; };
        seams.overlay_open = [] { return g_overlay_open; };
        set_present_pass_seams(seams);
        // The program's wiring hands the queue the picker's drawing.
        QueueSubsystemHooks hooks = queue_subsystem_hooks();
        hooks.draw_overlay_picker = nx::dev::draw_overlay_picker;
        set_queue_subsystem_hooks(hooks);
        // Held over device creation and the source upload, as make_source records and submits
        // commands without taking the lock itself.
        std::lock_guard lock(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
        make_source();
    }
    void TearDown() override {
        // Puts both switches and the picker back, so a test that leaves early cannot change the
        // next one's picture.
        g_anti_aliasing = 0;
        g_overlay_open = false;
        nx::dev::set_overlay_picker_drawing(nullptr);
        if (nx::test::validation_log_configured()) {
            const std::vector<std::string> errors = nx::test::take_validation_errors();
            // The message is evaluated only when the expectation fails, so front() is never called
            // on an empty list.
            EXPECT_TRUE(errors.empty()) << errors.front();
        }
    }

    // 1280x720, red, green, blue and white quadrants, uploaded once.
    static void make_source() {
        GpuImage& s = source();
        const VkDevice device = vk_device();
        auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
        info.imageType = VK_IMAGE_TYPE_2D;
        info.format = VK_FORMAT_R8G8B8A8_UNORM;
        info.extent = {kSourceWidth, kSourceHeight, 1};
        info.mipLevels = info.arrayLayers = 1;
        info.samples = VK_SAMPLE_COUNT_1_BIT;
        // Transfer destination for the one upload, sampled for the pass that reads it.
        info.usage = VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        ASSERT_EQ(vkCreateImage(device, &info, nullptr, &s.image), VK_SUCCESS);
        VkMemoryRequirements needs{};
        vkGetImageMemoryRequirements(device, s.image, &needs);
        auto alloc = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        alloc.allocationSize = needs.size;
        // Takes the first memory type the image allows, whatever its properties. That is enough
        // because the CPU never maps this memory; the pixels arrive through the staging copy.
        for (uint32_t i = 0; i < vk_memory_properties().memoryTypeCount; ++i)
            if (needs.memoryTypeBits & (1u << i)) {
                alloc.memoryTypeIndex = i;
                break;
            }
        ASSERT_EQ(vkAllocateMemory(device, &alloc, nullptr, &s.memory), VK_SUCCESS);
        ASSERT_EQ(vkBindImageMemory(device, s.image, s.memory, 0), VK_SUCCESS);
        auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
        view.image = s.image;
        view.viewType = VK_IMAGE_VIEW_TYPE_2D;
        view.format = info.format;
        view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        ASSERT_EQ(vkCreateImageView(device, &view, nullptr, &s.default_view), VK_SUCCESS);
        // The image is built by hand, so the fields the pass relies on are filled in by hand as
        // well.
        s.format = info.format;
        s.width = kSourceWidth;
        s.height = kSourceHeight;

        ASSERT_TRUE(begin_present_command_buffer(false));
        const VkCommandBuffer cb = current_submit_command_buffer();
        const uint64_t bytes = uint64_t{kSourceWidth} * kSourceHeight * 4;
        // 1280 x 720 x 4 = 3'686'400 bytes. The allocation is a slice of a larger buffer, which is
        // why the copy below has to start at its offset.
        const UploadAllocation staging = upload_alloc(bytes, 256);
        ASSERT_NE(staging.host, nullptr);
        for (uint32_t y = 0; y < kSourceHeight; ++y)
            for (uint32_t x = 0; x < kSourceWidth; ++x) {
                // The halves start at column 640 and row 360. Pixel (700, 100) is right but not
                // bottom, hence green; (100, 400) is bottom left, hence blue.
                const bool right = x >= kSourceWidth / 2, bottom = y >= kSourceHeight / 2;
                const Rgb c = bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
                uint8_t* p = staging.host + (size_t{y} * kSourceWidth + x) * 4;
                p[0] = static_cast<uint8_t>(c[0]);
                p[1] = static_cast<uint8_t>(c[1]);
                p[2] = static_cast<uint8_t>(c[2]);
                p[3] = 255;
            }
        transition_image(cb, s, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        // Row length and image height stay 0, which tells Vulkan that the rows are packed without
        // gaps, as the loop wrote them.
        VkBufferImageCopy region{};
        region.bufferOffset = staging.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {kSourceWidth, kSourceHeight, 1};
        vkCmdCopyBufferToImage(cb, staging.buffer, s.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                               &region);
        // Waits for the copy, so the source is complete before the first test samples it.
        ASSERT_TRUE(submit_and_wait());
    }
    static GpuImage& source() {
        static GpuImage image;
        return image;
    }

    // The pass draws the source into the test target, which is read back.
    static Picture draw(const CropRect* crop = nullptr) {
        // Held until the bytes are copied out, so no other user of the device can record into this
        // command buffer or take over the readback memory in between.
        std::lock_guard lock(vulkan_mutex());
        Picture out;
        const PresentTestTarget* t = present_test_target();
        // A missing target is reported once here. The caller still gets an empty picture and has
        // to cope with it.
        if (!t) {
            ADD_FAILURE() << "no present test target";
            return out;
        }
        if (!begin_present_command_buffer(false)) return out;
        const VkCommandBuffer cb = current_submit_command_buffer();
        // The pass is set up for a list holding just the target, and the 0 passed to the draw
        // picks that image. Format, size and transform come from the target, so one function
        // serves upright and turned runs.
        EXPECT_TRUE(
            ensure_present_pass(t->format, {t->image}, {t->width, t->height}, t->transform));
        EXPECT_TRUE(draw_present_pass(cb, source(), crop, 0));
        // The pass leaves its image ready to present, and a copy needs it as a transfer source.
        // Without this step the copy would read from the wrong layout.
        barrier(cb, t->image, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const uint64_t bytes = uint64_t{t->width} * t->height * 4;
        const UploadAllocation readback = upload_alloc(bytes, 256);
        VkBufferImageCopy region{};
        region.bufferOffset = readback.offset;
        region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
        region.imageExtent = {t->width, t->height, 1};
        vkCmdCopyImageToBuffer(cb, t->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback.buffer,
                               1, &region);
        // The readback memory holds the frame only once the GPU is done, so the wait has to come
        // before the assign below.
        EXPECT_TRUE(submit_and_wait());
        out.width = t->width;
        out.height = t->height;
        out.bytes.assign(readback.host, readback.host + bytes);
        return out;
    }
    // Reads the turn from NX_PRESENT_TEST, written as width, x, height, colon, degrees:
    // 1080x1920:90 gives 90. If the switch is unset or the text does not match, d stays 0 and the
    // run counts as upright.
    static uint32_t degrees() {
        const std::string spec = nx::env::value("NX_PRESENT_TEST").value_or("");
        unsigned w = 0, h = 0, d = 0;
        std::sscanf(spec.c_str(), "%ux%u:%u", &w, &h, &d);
        return d;
    }
};

TEST_F(PresentPass, AWideTargetLetterboxesTheFrame) {
    if (degrees() != 0) GTEST_SKIP() << "a run of a turned target";
    CaptureStderr();
    const Picture p = draw();
    EXPECT_NE(GetCapturedStderr().find("nvn/vk: present test: 1920x1200, turned 0 degrees"),
              std::string::npos);
    // Stops the test before at() reads rows that a failed draw would not have.
    ASSERT_EQ(p.height, 1200u);
    for (uint32_t y : {0u, 30u, 59u, 1140u, 1199u})
        for (uint32_t x : {0u, 960u, 1919u}) EXPECT_EQ(p.at(x, y), kBlack) << x << "," << y;
    // The frame at 1.5x between: each quadrant 960x540, the rows 60 and 1139
    // are the frame's first and last.
    EXPECT_TRUE(close_to(p.at(480, 60), kRed)) << text(p.at(480, 60));
    EXPECT_TRUE(close_to(p.at(480, 330), kRed));
    EXPECT_TRUE(close_to(p.at(1440, 330), kGreen));
    EXPECT_TRUE(close_to(p.at(480, 870), kBlue));
    EXPECT_TRUE(close_to(p.at(1440, 1139), kWhite)) << text(p.at(1440, 1139));
    // The halves meet at output column 960. Five pixels to either side is close enough to catch a
    // shifted frame, yet clear of any blending at the seam itself.
    EXPECT_TRUE(close_to(p.at(955, 330), kRed));
    EXPECT_TRUE(close_to(p.at(965, 330), kGreen));
}

TEST_F(PresentPass, ACropPastTheSourceIsIgnoredAndOneInsideFillsTheFrame) {
    if (degrees() != 0) GTEST_SKIP() << "a run of a turned target";
    const Picture whole = draw();
    const CropRect past{100, 0, 1280, 720};
    // Compared byte for byte: an ignored crop must give the very same draw, not merely a similar
    // one.
    EXPECT_EQ(draw(&past).bytes, whole.bytes);
    // 640x360 is 16:9 as well, so the crop is scaled by 3 to 1920x1080 and the bars keep their 60
    // rows.
    const CropRect quadrant{640, 360, 640, 360}; // the white quadrant alone
    const Picture white = draw(&quadrant);
    // Samples just inside the frame's borders, where a crop off by a pixel would let a
    // neighbouring quadrant show.
    for (uint32_t y : {61u, 600u, 1138u})
        for (uint32_t x : {2u, 960u, 1917u})
            EXPECT_TRUE(close_to(white.at(x, y), kWhite)) << x << "," << y;
    EXPECT_EQ(white.at(960, 30), kBlack);
}

TEST_F(PresentPass, TheEdgeFilterChangesOnlyEdgePixels) {
    if (degrees() != 0) GTEST_SKIP() << "a run of a turned target";
    const Picture plain = draw();
    g_anti_aliasing = 1;
    const Picture filtered = draw();
    size_t changed = 0, away_from_edges = 0;
    for (uint32_t y = 0; y < plain.height; ++y)
        for (uint32_t x = 0; x < plain.width; ++x) {
            if (plain.at(x, y) == filtered.at(x, y)) continue;
            ++changed;
            // The quadrants meet at x 960 and y 600 (output pixels).
            const bool at_edge = (x >= 948 && x <= 972) || (y >= 588 && y <= 612);
            if (!at_edge) ++away_from_edges;
        }
    // Without this the test would also pass with a filter that did nothing.
    EXPECT_GT(changed, 0u);
    EXPECT_EQ(away_from_edges, 0u);
}

// Stands in for the picker: it draws through the two callbacks and has to hand each of them the
// context it was given. The rectangle is pure blue at alpha 128, and the text is white.
void draw_picker(void* context, nx::dev::OverlayRectCallback rect,
                 nx::dev::OverlayTextCallback text) {
    rect(context, 0, 0, 100, 100, 0x0000FF80); // the first item: written premultiplied
    text(context, 200, 200, 5, "Levels", 0xFFFFFFFF);
}

TEST_F(PresentPass, TheOverlayIsCompositedPremultipliedOverTheFrame) {
    if (degrees() != 0) GTEST_SKIP() << "a run of a turned target";
    g_overlay_open = true;
    nx::dev::set_overlay_picker_drawing(&draw_picker);
    const Picture p = draw();
    // Canvas (50, 50) lies at output (50, 110): blue at alpha 128 over red.
    EXPECT_TRUE(close_to(p.at(50, 110), Rgb{127, 0, 128}, 3)) << text(p.at(50, 110));
    EXPECT_TRUE(close_to(p.at(300, 110), kRed)) << text(p.at(300, 110));
    EXPECT_EQ(p.at(50, 30), kBlack); // the bars carry no overlay
    // The size-5 text was drawn at size 8 somewhere right of and below (200, 200).
    size_t lit = 0;
    // Canvas row 200 is output row 260. The frame is pure red there, so green can come only from
    // the white text, and counting it needs no knowledge of the glyph shapes.
    for (uint32_t y = 260; y < 290; ++y)
        for (uint32_t x = 200; x < 260; ++x) lit += p.at(x, y)[1] > 40;
    EXPECT_GT(lit, 5u);
    EXPECT_EQ(overlay_text_key(5, "Levels"), "8:Levels");
    // An unchanged overlay is neither redrawn nor uploaded again.
    const uint64_t generation = overlay_canvas().generation;
    // The picker draws the same items again, so the pass has to recognise them as unchanged.
    draw();
    EXPECT_EQ(overlay_canvas().generation, generation);
}

TEST_F(PresentPass, ATurnedTargetShowsTheFrameAsTheMatrixTurnsIt) {
    const uint32_t d = degrees();
    if (d == 0) GTEST_SKIP() << "a run of an upright target";
    const Picture p = draw();
    // The source's quadrant at each quarter of the target, TL, TR, BL, BR.
    struct Case {
        uint32_t degrees;
        std::array<Rgb, 4> seen;
    };
    // At 90 degrees the target's top left shows the source's bottom left, blue, and its top right
    // the source's top left, red. The order follows the matrices of the push constants, so a
    // change to one needs the same change in the other.
    const Case cases[] = {
        {90, {kBlue, kRed, kWhite, kGreen}},
        {180, {kWhite, kBlue, kGreen, kRed}},
        {270, {kGreen, kWhite, kRed, kBlue}},
    };
    for (const Case& c : cases) {
        if (c.degrees != d) continue;
        const uint32_t w = p.width, h = p.height;
        // The centre of each quarter lies as far as possible from the seams, so neither filtering
        // nor rounding can mix two colours there.
        const std::array<std::array<uint32_t, 2>, 4> points = {
            {{w / 4, h / 4}, {3 * w / 4, h / 4}, {w / 4, 3 * h / 4}, {3 * w / 4, 3 * h / 4}}};
        for (size_t i = 0; i < 4; ++i)
            EXPECT_TRUE(close_to(p.at(points[i][0], points[i][1]), c.seen[i]))
                << d << " degrees, quarter " << i << ": " << text(p.at(points[i][0], points[i][1]));
    }
}

// Without NX_PRESENT_PASS the pass is not wanted: no test target.
TEST_F(PresentPass, WithoutThePassThereIsNoTestTarget) {
    // The switch is read from the environment, so this case needs a run of its own without it; the
    // drawing tests need the opposite.
    if (nx::env::first_character("NX_PRESENT_PASS") == '1') GTEST_SKIP() << "the pass is on";
    // The target is asked for under the same lock that draw takes.
    std::lock_guard lock(vulkan_mutex());
    CaptureStderr();
    EXPECT_EQ(present_test_target(), nullptr);
    EXPECT_NE(GetCapturedStderr().find("nvn/vk: present test: the pass is off (NX_PRESENT_PASS=1)"),
              std::string::npos);
}

} // namespace
} // namespace nx::nvn
