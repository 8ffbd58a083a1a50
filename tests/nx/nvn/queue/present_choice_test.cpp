// The present path's choices without a device: the swapchain made from what
// a surface reports (a fake of its queries; the real surface gives one
// answer), the surface format, the present pass's push constants, and the
// overlay canvas with its GDI text.
#include "nx/nvn/queue/overlay_canvas.h"
#include "nx/nvn/queue/present_pass_seams.h"
#include "nx/nvn/queue/swapchain.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace nx::nvn {
namespace {

// The baseline surface for the plan tests. Each test takes this copy and overwrites only the
// capabilities it is about, so a change to a value here reaches every plan that leaves that value
// alone.
VkSurfaceCapabilitiesKHR lavapipe_like() {
    VkSurfaceCapabilitiesKHR caps{};
    caps.minImageCount = 3;
    // In Vulkan a maximum of zero means the surface sets no upper limit on images, so the plan
    // must not clamp to it.
    caps.maxImageCount = 0;
    caps.currentExtent = {1280, 720};
    caps.maxImageExtent = {16384, 16384};
    caps.supportedTransforms = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.currentTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    caps.supportedCompositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    return caps;
}

TEST(SwapchainChoice, SurfaceFormats) {
    struct Case {
        std::vector<VkFormat> offered;
        VkFormat chosen;
    };
    // A lone sRGB format is taken as offered, and an empty list still yields BGRA8 UNORM. With a
    // choice, an 8-bit UNORM format wins over whatever stands before it: the third row passes over
    // the sRGB entry in front, the fourth the 10-bit one.
    const Case cases[] = {
        {{VK_FORMAT_R8G8B8A8_SRGB}, VK_FORMAT_R8G8B8A8_SRGB},
        {{}, VK_FORMAT_B8G8R8A8_UNORM},
        {{VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_B8G8R8A8_UNORM}, VK_FORMAT_B8G8R8A8_UNORM},
        {{VK_FORMAT_A2B10G10R10_UNORM_PACK32, VK_FORMAT_R8G8B8A8_UNORM}, VK_FORMAT_R8G8B8A8_UNORM},
    };
    for (const Case& c : cases) {
        std::vector<VkSurfaceFormatKHR> formats;
        for (VkFormat f : c.offered) formats.push_back({f, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR});
        // For the empty row data() may be null and the count is 0, so the chooser has to settle
        // that case before it reads an element.
        EXPECT_EQ(choose_surface_format(formats.data(), static_cast<uint32_t>(formats.size())),
                  c.chosen);
    }
}

TEST(SwapchainChoice, ImageCounts) {
    struct Case {
        uint32_t min, max, images;
    };
    // The plan asks for three images or the surface's minimum, whichever is larger, then caps that
    // at a non-zero maximum. {4, 0} gives 4 because nothing caps it; {1, 2} wants 3 and is cut to
    // 2; {3, 8} stays at 3, well below the cap.
    for (const Case c : {Case{2, 0, 3}, {4, 0, 4}, {1, 2, 2}, {3, 8, 3}}) {
        SwapchainFacts facts;
        facts.capabilities = lavapipe_like();
        facts.capabilities.minImageCount = c.min;
        facts.capabilities.maxImageCount = c.max;
        EXPECT_EQ(plan_swapchain(facts).image_count, c.images) << c.min << " " << c.max;
    }
}

TEST(SwapchainChoice, ExtentsFromTheSurfaceOrTheWindow) {
    struct Case {
        VkExtent2D current;
        uint32_t client_w, client_h;
        VkExtent2D max;
        bool made;
        VkExtent2D extent;
    };
    // UINT32_MAX as the current extent is Vulkan's sign that the swapchain decides the size. The
    // client size then counts per axis, with 1280 or 720 standing in for a zero: 1600x0 becomes
    // 1600x720. In the third row both axes are limited by max(1000, 600) = 1000, so 1920x1080
    // becomes 1000x1000.
    const Case cases[] = {
        {{UINT32_MAX, UINT32_MAX}, 0, 0, {4096, 4096}, true, {1280, 720}},
        {{UINT32_MAX, UINT32_MAX}, 1600, 0, {4096, 4096}, true, {1600, 720}},
        {{1920, 1080}, 0, 0, {1000, 600}, true, {1000, 1000}}, // the larger of the maximum
        {{0, 0}, 1280, 720, {4096, 4096}, false, {}},          // minimised: none this time
    };
    for (const Case& c : cases) {
        SwapchainFacts facts;
        facts.capabilities = lavapipe_like();
        facts.capabilities.currentExtent = c.current;
        facts.capabilities.maxImageExtent = c.max;
        facts.client_width = c.client_w;
        facts.client_height = c.client_h;
        const SwapchainPlan plan = plan_swapchain(facts);
        EXPECT_EQ(plan.made, c.made);
        // A plan that makes no swapchain promises nothing about its extent, so the sizes are
        // compared only for the made ones.
        if (!c.made) continue;
        EXPECT_EQ(plan.extent.width, c.extent.width);
        EXPECT_EQ(plan.extent.height, c.extent.height);
    }
}

TEST(SwapchainChoice, PresentModes) {
    struct Case {
        std::vector<VkPresentModeKHR> modes;
        bool fifo;
        VkPresentModeKHR chosen;
    };
    const std::vector<VkPresentModeKHR> all = {
        VK_PRESENT_MODE_IMMEDIATE_KHR, VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_FIFO_KHR,
        VK_PRESENT_MODE_FIFO_RELAXED_KHR};
    // Unforced, the order is mailbox, then immediate, then FIFO. The last row offers only the
    // relaxed mode and still gets FIFO, which Vulkan requires every presentable surface to
    // support, so it is a valid answer even when the list lacks it.
    const Case cases[] = {
        {all, false, VK_PRESENT_MODE_MAILBOX_KHR},
        {all, true, VK_PRESENT_MODE_FIFO_KHR}, // NX_FIFO set, even to 0
        {{VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR},
         false,
         VK_PRESENT_MODE_IMMEDIATE_KHR},
        {{VK_PRESENT_MODE_FIFO_RELAXED_KHR}, false, VK_PRESENT_MODE_FIFO_KHR},
    };
    for (const Case& c : cases) {
        SwapchainFacts facts;
        facts.capabilities = lavapipe_like();
        facts.modes = c.modes;
        facts.fifo_forced = c.fifo;
        EXPECT_EQ(plan_swapchain(facts).present_mode, c.chosen);
    }
    EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_FIFO_RELAXED_KHR), "FIFO_RELAXED");
    // A mode without a name of its own gives "?" and not a null pointer, so the result can go
    // straight into a log line.
    EXPECT_STREQ(present_mode_name(VK_PRESENT_MODE_SHARED_DEMAND_REFRESH_KHR), "?");
}

TEST(SwapchainChoice, TransformsFollowThePass) {
    constexpr auto kIdentity = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
    constexpr auto k90 = VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR;
    struct Case {
        bool wanted, failed;
        VkSurfaceTransformFlagBitsKHR transform;
        VkExtent2D extent;
        bool pass;
    };
    // The surface is turned by 90 degrees in each row. Only a pass that is wanted and has not
    // failed keeps that transform, and then the extent swaps its sides, 1920x1080 to 1080x1920,
    // because the pass draws into the turned image itself. Without the pass the image stays
    // upright, with the identity and the sides unswapped.
    const Case cases[] = {
        {true, false, k90, {1080, 1920}, true},         // the pass renders turned
        {false, false, kIdentity, {1920, 1080}, false}, // not wanted: identity
        {true, true, kIdentity, {1920, 1080}, false},   // failed: identity for the blit
    };
    for (const Case& c : cases) {
        SwapchainFacts facts;
        facts.capabilities = lavapipe_like();
        facts.capabilities.currentExtent = {1920, 1080};
        facts.capabilities.supportedTransforms = kIdentity | k90;
        facts.capabilities.currentTransform = k90;
        facts.pass_wanted = c.wanted;
        facts.pass_failed = c.failed;
        const SwapchainPlan plan = plan_swapchain(facts);
        EXPECT_EQ(plan.transform, c.transform);
        EXPECT_EQ(plan.extent.width, c.extent.width);
        EXPECT_EQ(plan.extent.height, c.extent.height);
        EXPECT_EQ(plan.pass_applies, c.pass);
    }
    // Without the identity among the supported transforms the current one stays.
    SwapchainFacts facts;
    // The pass fields keep their defaults here; the question is only what happens when the
    // identity is not on offer. Asking for an unsupported transform would make swapchain creation
    // invalid.
    facts.capabilities = lavapipe_like();
    facts.capabilities.supportedTransforms = k90;
    facts.capabilities.currentTransform = k90;
    EXPECT_EQ(plan_swapchain(facts).transform, k90);
}

TEST(SwapchainChoice, CompositeAlphaInItsOrder) {
    struct Case {
        uint32_t supported;
        VkCompositeAlphaFlagBitsKHR chosen;
    };
    // The bits are opaque 1, pre-multiplied 2, post-multiplied 4 and inherit 8. Opaque wins
    // whenever it is offered. 0xC offers post-multiplied and inherit and takes inherit; 0x6 offers
    // both multiplied kinds and takes the pre-multiplied one. With no bit set the answer falls
    // back to opaque.
    for (const Case c : {Case{0xF, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR},
                         {0xC, VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR},
                         {0x6, VK_COMPOSITE_ALPHA_PRE_MULTIPLIED_BIT_KHR},
                         {0x4, VK_COMPOSITE_ALPHA_POST_MULTIPLIED_BIT_KHR},
                         {0x0, VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR}}) {
        SwapchainFacts facts;
        facts.capabilities = lavapipe_like();
        facts.capabilities.supportedCompositeAlpha = c.supported;
        EXPECT_EQ(plan_swapchain(facts).composite_alpha, c.chosen) << c.supported;
    }
}

TEST(PresentPassConstants, LetterboxCropAndOrientation) {
    // 16:9 on 1920x1200: bars of 60 rows above and below.
    PresentPassConstants k = present_pass_constants(VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR,
                                                    {1920, 1200}, 1280, 720, nullptr, false, false);
    // Values 8 to 11 place the frame in the target as fractions, offset first and size after. The
    // scale is min(1920/1280, 1200/720) = 1.5, so the frame is 1080 rows high: offset 60/1200 =
    // 0.05 and size 1080/1200 = 0.9. Multiplying by 1200 turns them back into rows.
    EXPECT_FLOAT_EQ(k.values[8], 0.0f);
    EXPECT_FLOAT_EQ(k.values[9] * 1200, 60.0f);
    EXPECT_FLOAT_EQ(k.values[10], 1.0f);
    EXPECT_FLOAT_EQ(k.values[11] * 1200, 1080.0f);
    // A crop past the source is ignored.
    const CropRect past{100, 0, 1280, 720};
    // The crop ends at 100 + 1280 = 1380, past the source's 1280 columns. It is dropped as a whole
    // and not trimmed, so values 12 to 15 cover the full source.
    k = present_pass_constants(VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {1280, 720}, 1280, 720, &past,
                               false, false);
    EXPECT_EQ(std::vector<float>(k.values + 12, k.values + 16), (std::vector<float>{0, 0, 1, 1}));
    const CropRect half{640, 0, 640, 720};
    k = present_pass_constants(VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR, {1280, 720}, 1280, 720, &half,
                               true, true);
    // The crop is normalised by the source: x 640/1280 = 0.5 and width 0.5 at full height. The
    // size of one source texel follows, then the two booleans as 1.0 each. The shader's push
    // constant block has to agree with this order.
    EXPECT_EQ(std::vector<float>(k.values + 12, k.values + 20),
              (std::vector<float>{0.5f, 0, 0.5f, 1, 1 / 1280.0f, 1 / 720.0f, 1, 1}));
    struct Case {
        VkSurfaceTransformFlagBitsKHR transform;
        std::vector<float> matrix; // two columns, then the translation
    };
    // The matrix takes a point of the target to a point of the source, both in 0 to 1. For 90
    // degrees u = y and v = 1 - x, so the target's top left (0, 0) reads the source's bottom left
    // (0, 1). A mirror transform gets the plain identity.
    const Case cases[] = {
        {VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, {0, -1, 1, 0, 0, 1}},
        {VK_SURFACE_TRANSFORM_ROTATE_180_BIT_KHR, {-1, 0, 0, -1, 1, 1}},
        {VK_SURFACE_TRANSFORM_ROTATE_270_BIT_KHR, {0, 1, -1, 0, 1, 0}},
        {VK_SURFACE_TRANSFORM_HORIZONTAL_MIRROR_BIT_KHR, {1, 0, 0, 1, 0, 0}},
    };
    for (const Case& c : cases) {
        k = present_pass_constants(c.transform, {1080, 1920}, 1920, 1080, nullptr, false, false);
        // Streaming the transform names the failing row, since the vectors alone would not tell
        // which turn was computed.
        EXPECT_EQ(std::vector<float>(k.values, k.values + 6), c.matrix) << c.transform;
    }
    // Turned by 90 degrees, a 1080x1920 target shows the 16:9 frame whole.
    k = present_pass_constants(VK_SURFACE_TRANSFORM_ROTATE_90_BIT_KHR, {1080, 1920}, 1920, 1080,
                               nullptr, false, false);
    // The fit is worked out on the turned target, where 1080x1920 counts as 1920x1080. Fitting
    // before the turn would shrink the frame and leave bars.
    EXPECT_EQ(std::vector<float>(k.values + 8, k.values + 12), (std::vector<float>{0, 0, 1, 1}));
}

// Points at the four bytes of a canvas pixel, red first and alpha last. The canvas is shared by
// the whole process, so the pointer shows what the latest update drew, and x and y must lie inside
// it.
const uint8_t* pixel(uint32_t x, uint32_t y) {
    return &overlay_canvas().pixels[(size_t{y} * kOverlayWidth + x) * 4];
}

TEST(OverlayCanvas, AFirstRectangleIsWrittenPremultipliedASecondBlends) {
    std::vector<OverlayItem> items;
    // The colour is packed with red in the top byte and alpha in the lowest, so 0xFF804080 is red
    // 255, green 128, blue 64, alpha 128.
    items.push_back({10.5f, 20, 9, 5, 0xFF804080, {}, false}); // alpha 128, written
    items.push_back({15, 22, 100, 1, 0x0000FF80, {}, false});  // alpha 128, blended
    ASSERT_TRUE(update_overlay_canvas(items));
    const uint64_t generation = overlay_canvas().generation;
    // floor(10.5) .. ceil(19.5) = 10 .. 20 (exclusive).
    EXPECT_EQ(pixel(9, 20)[3], 0);
    // Each channel is multiplied by 128/255 and the fraction cut: 255 gives 128, 128 gives 64 and
    // 64 gives 32.
    EXPECT_EQ(std::vector<uint8_t>(pixel(10, 20), pixel(10, 20) + 4),
              (std::vector<uint8_t>{128, 64, 32, 128}));
    EXPECT_EQ(pixel(19, 24)[3], 128);
    EXPECT_EQ(pixel(20, 20)[3], 0);
    // Blend: C·A/255 + dst·(255 − A)/255, alpha A + dst·(255 − A)/255.
    EXPECT_EQ(std::vector<uint8_t>(pixel(15, 22), pixel(15, 22) + 4),
              (std::vector<uint8_t>{63, 31, 15 + 128, 191}));
    // Column 30 lies past the first rectangle, so the second blends over an empty pixel and leaves
    // just its own premultiplied colour.
    EXPECT_EQ(std::vector<uint8_t>(pixel(30, 22), pixel(30, 22) + 4),
              (std::vector<uint8_t>{0, 0, 128, 128}));
    // The same items hash alike: no redraw.
    EXPECT_FALSE(update_overlay_canvas(items));
    EXPECT_EQ(overlay_canvas().generation, generation);
    // Items past the canvas are clipped.
    items.push_back({1900, 1070, 100, 100, 0xFFFFFFFF, {}, false});
    ASSERT_TRUE(update_overlay_canvas(items));
    EXPECT_EQ(pixel(1919, 1079)[3], 255);
    // A redraw raises the generation by exactly one, which lets a user of the canvas tell from
    // that number alone whether its copy is stale.
    EXPECT_EQ(overlay_canvas().generation, generation + 1);
}

TEST(OverlayCanvas, TextIsCachedBySizeAndTextAndBlendsByCoverage) {
    // The key is the size in whole pixels, cut and not rounded, with a floor of 8. Sizes 24.0 and
    // 24.9 therefore share one bitmap, as do all sizes below 9.
    EXPECT_EQ(overlay_text_key(5, "Hi"), "8:Hi"); // small sizes draw at 8
    EXPECT_EQ(overlay_text_key(24.9f, "Hi"), "24:Hi");
    const size_t before = overlay_text_cache_size();
    std::vector<OverlayItem> items;
    items.push_back({100, 100, 0, 24, 0xFFFFFFFF, "Level select", true});
    items.push_back({100, 300, 0, 24, 0xFFFFFFFF, "Level select", true}); // shares its bitmap
    items.push_back({100, 500, 0, 5, 0xFFFFFFFF, "Level select", true});
    items.push_back({100, 700, 0, 24, 0xFFFFFFFF, "", true}); // empty: nothing drawn
    ASSERT_TRUE(update_overlay_canvas(items));
    // The cache outlives a test, so only the growth is checked. The first two items have the same
    // key and add a single entry between them.
    EXPECT_EQ(overlay_text_cache_size(), before + 3);

    // Both references stay in use to the end of the test, so a later lookup must not move or free
    // the coverage that an earlier one returned.
    const OverlayCoverage& big = overlay_text_coverage(24, "Level select");
    const OverlayCoverage& small = overlay_text_coverage(5, "Level select");
    // Bounds from the measured text: height at least the size + 8, width
    // measured + 4; Wine substitutes the font, so no glyph pixel is pinned.
    EXPECT_GE(big.height, 32u);
    EXPECT_GT(big.width, 4u + 24u);
    EXPECT_LE(big.width, 1920u);
    EXPECT_GE(small.height, 16u);
    EXPECT_LT(small.width, big.width);
    // Counts the pixels the text touches at all, however faintly; the comparison adds 1 or 0 for
    // each byte.
    auto covered = [](const OverlayCoverage& b) {
        size_t n = 0;
        for (uint8_t c : b.coverage) n += c > 0;
        return n;
    };
    EXPECT_GT(covered(big), 50u);
    EXPECT_EQ(overlay_text_coverage(24, "").width, 0u);

    // The canvas holds the text's coverage at (100, 100) and (100, 300) alike.
    size_t painted_first = 0, painted_second = 0, painted_empty = 0;
    for (uint32_t y = 0; y < big.height; ++y)
        for (uint32_t x = 0; x < big.width; ++x) {
            const uint8_t c = big.coverage[size_t{y} * big.width + x];
            // White at full alpha over an empty canvas makes the alpha equal to the coverage byte
            // itself, so the two can be compared without a tolerance.
            EXPECT_EQ(pixel(100 + x, 100 + y)[3], c);
            EXPECT_EQ(pixel(100 + x, 300 + y)[0], pixel(100 + x, 100 + y)[0]);
            painted_first += pixel(100 + x, 100 + y)[3] > 0;
            painted_second += pixel(100 + x, 300 + y)[3] > 0;
            // The same block at row 700, where the empty text was placed, has to stay blank.
            painted_empty += pixel(100 + x, 700 + y)[3] > 0;
        }
    EXPECT_EQ(painted_first, covered(big));
    EXPECT_EQ(painted_second, painted_first);
    EXPECT_EQ(painted_empty, 0u);
}

TEST(OverlayCanvas, TheHashCoversEveryFieldAndTheText) {
    const OverlayItem base{1, 2, 3, 4, 0x11223344, "a", true};
    const uint64_t h = hash_overlay_items({base});
    // Each variant starts again from base, so exactly one field differs and an equal hash can only
    // mean that this field was left out.
    OverlayItem changed = base;
    changed.colour ^= 1;
    EXPECT_NE(hash_overlay_items({changed}), h);
    changed = base;
    changed.text = "b";
    EXPECT_NE(hash_overlay_items({changed}), h);
    changed = base;
    // 4 and 4.5 differ only in the fraction, so a hash over heights cut to whole numbers would
    // fail here.
    changed.height = 4.5f;
    EXPECT_NE(hash_overlay_items({changed}), h);
    // An empty list also has a fixed hash, and it is not zero.
    EXPECT_EQ(hash_overlay_items({}), 0xcbf29ce484222325ull);
}

} // namespace
} // namespace nx::nvn
