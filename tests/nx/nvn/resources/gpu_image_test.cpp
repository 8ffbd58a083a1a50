// GPU images on the software driver, with the validation layer's log checked
// after every test: what image a texture gets (shape, usage, sharing, the
// R8 alpha case, unsupported formats), parking and aging, transitions.
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

namespace nx::nvn {
namespace {

using namespace nx::test::images;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Passed to age_reusable_images as the completed submit number, the largest value makes any
// retired image count as finished by the GPU.
constexpr uint64_t kAll = ~uint64_t{0};

// Each test starts with empty call records and ends with the validation log drained, so an error
// is charged to the test that caused it.
class GpuImages : public ::testing::Test {
protected:
    void SetUp() override {
        // Without the log configured, TearDown would have no errors to find and the tests would
        // pass without having checked anything.
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(make_context());
        // Comes after make_context because the wrappers save the function pointers loaded at that
        // moment, and before the reset so that counting starts clean.
        wrap_slots();
        calls().reset();
        reset_upload_bump();
    }
    void TearDown() override {
        // Retired images are destroyed before the log is read, so that errors raised by the
        // destruction itself still fail this test and no retired image waits on into the next one.
        age_reusable_images(kAll);
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // The message is only evaluated when the expectation fails, so front() is not reached on
        // an empty list.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
};

bool sharing() {
    // Only the presence of the variable counts: setting it to 0 turns sharing off as well. Tests
    // that ask this are written to hold, or to skip, in either mode.
    return std::getenv("NX_NO_IMAGE_SHARE") == nullptr;
}

TEST_F(GpuImages, TexturesOverTheSameStorageAndKeyShareOneImage) {
    HostTexture a = host_texture(1, 37, 32, 32);
    a.set_storage(std::vector<uint8_t>(4096));
    HostTexture b = host_texture(1, 37, 32, 32);
    b->host_address = a->host_address;
    b->storage_size = a->storage_size;
    // Same bytes but another format, so the key differs and this texture must get its own image
    // whether or not sharing is on.
    HostTexture other_format = host_texture(1, 38, 32, 32);
    other_format->host_address = a->host_address;

    const auto first = image_for_texture(0x100, *a);
    const auto second = image_for_texture(0x200, *b);
    ASSERT_TRUE(first && second);
    // Compares two booleans, so the test demands one image with sharing on and two with it off.
    EXPECT_EQ(first == second, sharing());
    EXPECT_EQ(a->image, first);
    EXPECT_EQ(image_for_texture(0x100, *a), first); // already held
    EXPECT_NE(image_for_texture(0x300, *other_format), first);
}

// The swizzle is built into the converted texels, so the image cannot be reinterpreted in another
// format. That is why it has no mutable flag, and why two textures with equal address and swizzle
// still get separate images.
TEST_F(GpuImages, AnR8TextureWithThePoolSwizzleOneOneOneRBecomesFixedRgba8Unshared) {
    HostTexture a = host_texture(1, 1, 16, 16);
    a.set_storage(std::vector<uint8_t>(256));
    a->view_swizzle = 0x02010101;
    HostTexture b = host_texture(1, 1, 16, 16);
    b->host_address = a->host_address;
    b->view_swizzle = 0x02010101;
    const auto first = image_for_texture(0x100, *a);
    const auto second = image_for_texture(0x200, *b);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->format, VK_FORMAT_R8G8B8A8_UNORM);
    EXPECT_EQ(first->fixed_swizzle, 1);
    EXPECT_EQ(first->mutable_format, 0);
    EXPECT_NE(first, second);
    ASSERT_FALSE(calls().images.empty());
    EXPECT_FALSE(calls().images.back().flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT);
}

// One row of the table: what the texture asks for, then what the image must have. The two differ
// where sizes are clamped or the target changes their meaning.
struct Shape {
    const char* name;
    uint32_t target, format, width, height, depth, levels;
    uint32_t want_layers, want_depth, want_levels, want_height, want_view;
    VkImageType want_type;
    VkImageCreateFlags want_flags; // besides MUTABLE_FORMAT
};

TEST_F(GpuImages, TargetsGiveTheirShapes) {
    // Level counts are cut to the full chain: 16x8 goes 16, 8, 4, 2, 1, so 10 requested levels
    // become 5. A cube gets 6 layers even when its depth is 1. A 1D array takes its layers from
    // the depth when that is above 1 (3 here), otherwise from the height (4). Zero sizes count as
    // 1.
    const Shape shapes[] = {
        {"cube of one layer", 8, 37, 16, 16, 1, 1, 6, 1, 1, 16, VK_IMAGE_VIEW_TYPE_CUBE,
         VK_IMAGE_TYPE_2D, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
        {"cube array of 12", 9, 37, 16, 16, 12, 1, 12, 1, 1, 16, VK_IMAGE_VIEW_TYPE_CUBE_ARRAY,
         VK_IMAGE_TYPE_2D, VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT},
        {"16x8 with 10 levels", 1, 37, 16, 8, 1, 10, 1, 1, 5, 8, VK_IMAGE_VIEW_TYPE_2D,
         VK_IMAGE_TYPE_2D, 0},
        {"1D array of height 4", 3, 37, 64, 4, 1, 1, 4, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
         VK_IMAGE_TYPE_2D, 0},
        {"1D array of depth 3", 3, 37, 64, 4, 3, 1, 3, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
         VK_IMAGE_TYPE_2D, 0},
        {"1D", 0, 37, 64, 9, 1, 1, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_TYPE_2D, 0},
        {"3D of depth 4", 2, 37, 8, 8, 4, 8, 1, 4, 4, 8, VK_IMAGE_VIEW_TYPE_3D, VK_IMAGE_TYPE_3D,
         VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT},
        {"2D array of 5", 4, 37, 8, 8, 5, 1, 5, 1, 1, 8, VK_IMAGE_VIEW_TYPE_2D_ARRAY,
         VK_IMAGE_TYPE_2D, 0},
        {"zero size", 1, 37, 0, 0, 0, 0, 1, 1, 1, 1, VK_IMAGE_VIEW_TYPE_2D, VK_IMAGE_TYPE_2D, 0},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        HostTexture t = host_texture(s.target, s.format, s.width, s.height, s.depth, s.levels);
        // Reset per row, so that the single creation expected below is the one made for this
        // shape.
        calls().reset();
        const auto image = image_for_texture(0x100, *t);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->layer_count, s.want_layers);
        EXPECT_EQ(image->depth, s.want_depth);
        EXPECT_EQ(image->level_count, s.want_levels);
        EXPECT_EQ(image->height, s.want_height);
        EXPECT_EQ(image->view_type, s.want_view);
        EXPECT_NE(image->default_view, VK_NULL_HANDLE);
        ASSERT_EQ(calls().images.size(), 1u);
        const VkImageCreateInfo& info = calls().images[0];
        EXPECT_EQ(info.imageType, s.want_type);
        EXPECT_EQ(info.flags & ~VkImageCreateFlags{VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT},
                  s.want_flags);
        EXPECT_EQ(info.arrayLayers, s.want_layers);
        EXPECT_EQ(info.extent.depth, s.want_depth);
    }
}

// `must` lists bits that have to be present together, `must_not` bits of which none may be. Aspect
// values are Vulkan's: 1 colour, 2 depth, 4 stencil, 6 both of the latter.
struct Usage {
    const char* name;
    uint32_t format;
    VkImageUsageFlags must, must_not;
    bool storage, mutable_format;
    uint32_t aspect;
};

TEST_F(GpuImages, DepthNeverMutableOrStorageAndBlockFormatsNeverAttachments) {
    constexpr VkImageUsageFlags kAttachments =
        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    // Block formats are the split case: no storage and no attachment use, yet still mutable. The
    // S8 row demands no usage bit, only the absence of storage.
    const Usage usages[] = {
        {"RGBA8", 37, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 0, true,
         true, 1},
        {"D32", 51, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_USAGE_STORAGE_BIT, false,
         false, 2},
        {"D32S8", 53, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_USAGE_STORAGE_BIT,
         false, false, 6},
        {"S8", 49, 0, VK_IMAGE_USAGE_STORAGE_BIT, false, false, 4},
        {"BC1 native", 65, VK_IMAGE_USAGE_SAMPLED_BIT, kAttachments | VK_IMAGE_USAGE_STORAGE_BIT,
         false, true, 1},
        {"BC7 native", 77, VK_IMAGE_USAGE_SAMPLED_BIT, kAttachments | VK_IMAGE_USAGE_STORAGE_BIT,
         false, true, 1},
    };
    for (const Usage& u : usages) {
        SCOPED_TRACE(u.name);
        HostTexture t = host_texture(1, u.format, 16, 16);
        calls().reset();
        const auto image = image_for_texture(0x100, *t);
        if (!image) {
            // S8 alone is optional in Vulkan; nothing else here is.
            EXPECT_EQ(u.format, 49u);
            continue;
        }
        ASSERT_EQ(calls().images.size(), 1u);
        const VkImageCreateInfo& info = calls().images[0];
        // Comparing with `must` itself requires each of its bits; a plain non-zero test would
        // accept just one of them, and would fail for a row that asks for none.
        EXPECT_EQ(info.usage & u.must, u.must);
        EXPECT_EQ(info.usage & u.must_not, 0u);
        EXPECT_EQ(image->storage != 0, u.storage);
        EXPECT_EQ(image->mutable_format != 0, u.mutable_format);
        EXPECT_EQ((info.flags & VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT) != 0, u.mutable_format);
        EXPECT_EQ(image->aspect_mask, u.aspect);
    }
}

TEST_F(GpuImages, AFormatTheGpuCannotMakeIsSaidOnceAndTriedAgainAtEachUse) {
    HostTexture t = host_texture(1, 25, 64, 64); // R8G8B8_UNORM: no optimal tiling here
    CaptureStderr();
    EXPECT_EQ(image_for_texture(0x100, *t), nullptr);
    // The texture still holds no image, so this is a second full attempt; only the message is held
    // back.
    EXPECT_EQ(image_for_texture(0x100, *t), nullptr);
    const std::string log = GetCapturedStderr();
    // 0x19 is the texture's format 25, type 1 is a 2D image and flags 0x8 is the mutable-format
    // bit.
    const std::string line =
        "nvn/vk: format 0x19 (Vulkan 23) 64x64x1, 1 levels, 1 layers, type 1, flags 0x8: not "
        "supported by this GPU, texture left without an image\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last match being at the same place means there is exactly one, given that the
    // check above found it.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said twice";
    EXPECT_EQ(t->image, nullptr);
}

TEST_F(GpuImages, AnUnsupportedUsageIsDroppedWithOneLine) {
    HostTexture t = host_texture(1, 64, 16, 16); // E5B9G9R9: no colour attachment
    CaptureStderr();
    const auto image = image_for_texture(0x100, *t);
    // A second texture of the same format but another size shows that the message is given once
    // per format, not once per texture.
    HostTexture again = host_texture(1, 64, 8, 8);
    image_for_texture(0x200, *again);
    const std::string log = GetCapturedStderr();
    ASSERT_TRUE(image);
    // 0x17 is transfer source (1), transfer destination (2), sampled (4) and colour attachment
    // (0x10). Dropping the attachment bit leaves 0x7, which is the usage the image is then made
    // with.
    const std::string line = "nvn/vk: format 0x40 (Vulkan 123): usage 0x17 not supported, made "
                             "with 0x7\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));
    EXPECT_EQ(calls().images.at(0).usage, 7u);
}

TEST_F(GpuImages, AWidthPastTheDeviceLimitIsNotSupported) {
    // One past 16384, so the test relies on a device whose 2D limit is no higher than that.
    HostTexture t = host_texture(1, 37, 16385, 4);
    CaptureStderr();
    EXPECT_EQ(image_for_texture(0x100, *t), nullptr);
    const std::string log = GetCapturedStderr();
    EXPECT_NE(log.find("16385x4x1, 1 levels, 1 layers, type 1, flags 0x8: not supported by this "
                       "GPU"),
              std::string::npos)
        << log;
    // The wrapper records before it calls the driver, so an empty list shows that the size was
    // refused without trying vkCreateImage, which the validation layer would have reported.
    EXPECT_TRUE(calls().images.empty());
}

TEST_F(GpuImages, ARenderTargetReinitialisedWithinEightAgingStepsGetsItsImageBack) {
    // Declared outside the textures so that its address, and with it the image key, stays the same
    // from one texture to the next.
    std::vector<uint8_t> storage(64 * 64 * 4);
    auto make = [&] {
        HostTexture t = host_texture(1, 37, 64, 64);
        t->host_address = reinterpret_cast<uintptr_t>(storage.data());
        t->storage_size = storage.size();
        return t;
    };
    // Tests both sides of the limit: after 8 steps the image can still be taken back, at the ninth
    // it is retired.
    for (const uint32_t steps : {8u, 9u}) {
        SCOPED_TRACE(steps);
        HostTexture first = make();
        std::shared_ptr<GpuImage> image = image_for_texture(0x100, *first);
        ASSERT_TRUE(image);
        // Marks the image as rendered to, which is what gets it parked for reuse. The unmarked
        // image in the next test goes straight to the retired list.
        image->render_target = 1;
        // The counters are read after the first lookup because in the second round that lookup may
        // itself reuse the image which the first round parked.
        const uint64_t reused = gpu_image_counters().images_reused;
        const size_t retired = retired_image_count();
        first.texture.reset(); // finalised: parked under its key
        EXPECT_EQ(reusable_image_count(), 1u);
        // Completed submit 0 lets the age advance without letting anything be destroyed.
        for (uint32_t i = 0; i < steps; ++i) age_reusable_images(0);
        if (steps == 8) {
            HostTexture second = make();
            EXPECT_EQ(image_for_texture(0x200, *second), image);
            EXPECT_EQ(gpu_image_counters().images_reused, reused + 1);
            EXPECT_EQ(reusable_image_count(), 0u);
            EXPECT_EQ(retired_image_count(), retired);
        } else {
            // Retired at the ninth step, destroyed once its submit completed.
            EXPECT_EQ(reusable_image_count(), 0u);
            EXPECT_EQ(retired_image_count(), retired + 1);
            const std::weak_ptr<GpuImage> watch = image;
            // The test's own reference has to go before the aging step, or the image would outlive
            // it and the watch would not expire.
            image.reset();
            age_reusable_images(kAll);
            EXPECT_TRUE(watch.expired());
            HostTexture second = make();
            EXPECT_TRUE(image_for_texture(0x200, *second));
            EXPECT_EQ(gpu_image_counters().images_reused, reused);
        }
    }
}

// A global because the purge hook is a plain function without a context argument. The hook stays
// registered after its test, so the list is cleared before use.
std::vector<VkImage> g_forgotten;
void note_forgotten(VkImage image, VkImageView) {
    g_forgotten.push_back(image);
}

TEST_F(GpuImages, AgingDestroysRetiredImagesNothingElseHoldsAndForgetsThem) {
    add_image_purge(&note_forgotten);
    g_forgotten.clear();
    HostTexture a = host_texture(1, 37, 8, 8);
    a.set_storage(std::vector<uint8_t>(256));
    HostTexture b = host_texture(1, 37, 8, 8);
    b->host_address = a->host_address;
    std::shared_ptr<GpuImage> image = image_for_texture(0x100, *a);
    ASSERT_TRUE(image);
    // Kept by value, as the GpuImage is gone by the time the purge hook's record is compared with
    // it.
    const VkImage handle = image->image;
    if (sharing()) {
        ASSERT_EQ(image_for_texture(0x200, *b), image);
    }
    const std::weak_ptr<GpuImage> watch = image;
    image.reset(); // only textures hold it now

    const size_t before = retired_image_count();
    // This texture's reference moves to the retired list, where the image waits for its submit to
    // complete.
    a.texture.reset();
    EXPECT_EQ(retired_image_count(), before + 1);
    age_reusable_images(0); // its submit has not completed
    EXPECT_EQ(retired_image_count(), before + 1);
    age_reusable_images(kAll);
    EXPECT_EQ(retired_image_count(), 0u);
    if (sharing()) {
        // The other texture still holds it: only dropped from the list.
        ASSERT_FALSE(watch.expired());
        EXPECT_NE(watch.lock()->image, VK_NULL_HANDLE);
        EXPECT_TRUE(g_forgotten.empty());
        b.texture.reset();
        age_reusable_images(kAll);
    }
    EXPECT_TRUE(watch.expired());
    ASSERT_EQ(g_forgotten.size(), 1u);
    EXPECT_EQ(g_forgotten[0], handle);
}

// An image's Vulkan objects, to see them destroyed.
struct Handles {
    VkImage image;
    VkImageView view;
    VkDeviceMemory memory;
};
Handles handles_of(const GpuImage& image) {
    return {image.image, image.default_view, image.memory};
}
// How often each was destroyed since the last reset, all three alike.
void expect_destroyed(const Handles& h, long times) {
    const Calls& c = calls();
    // Counts this one handle instead of checking the size of the lists, so other images destroyed
    // in the same step do not matter.
    EXPECT_EQ(std::count(c.destroyed_images.begin(), c.destroyed_images.end(), h.image), times);
    EXPECT_EQ(std::count(c.destroyed_views.begin(), c.destroyed_views.end(), h.view), times);
    EXPECT_EQ(std::count(c.freed_memory.begin(), c.freed_memory.end(), h.memory), times);
}

TEST_F(GpuImages, TwoTexturesSharingAnImageRetiredInOneStepDestroyItOnce) {
    if (!sharing()) GTEST_SKIP() << "needs image sharing";
    HostTexture a = host_texture(1, 37, 8, 8);
    a.set_storage(std::vector<uint8_t>(256));
    HostTexture b = host_texture(1, 37, 8, 8);
    b->host_address = a->host_address;
    std::shared_ptr<GpuImage> image = image_for_texture(0x100, *a);
    ASSERT_TRUE(image);
    ASSERT_EQ(image_for_texture(0x200, *b), image);
    const Handles h = handles_of(*image);
    const std::weak_ptr<GpuImage> watch = image;
    image.reset();
    // Both list entries refer to one image. Destroying per entry would count 2, while letting each
    // entry count as an outside holder for the other would keep the image alive; the two checks at
    // the end rule out both.
    a.texture.reset();
    b.texture.reset(); // both on the retired list before an aging step
    age_reusable_images(kAll);
    EXPECT_TRUE(watch.expired());
    expect_destroyed(h, 1);
}

// Time moves only when a test changes this, so the hand-off can run out without any real waiting.
std::atomic<uint64_t> g_clock_ns{0};
uint64_t test_clock() {
    return g_clock_ns.load();
}

TEST_F(GpuImages, ACubeSlotCopysBorrowedImageIsDestroyedOnceTheHandOffEnds) {
    set_texture_clock(&test_clock);
    g_clock_ns = 10'000'000'000;
    constexpr uint64_t kCube = 0x1000b00000, kOther = 0x1000b10000;
    constexpr uint64_t kCopy = kSlotCopyKeys | 0xB000, kOtherCopy = kSlotCopyKeys | 0xB001;
    // The registry owns these textures; the pointer returned stays valid only until the key is
    // erased or destroyed. Hence `cube` must not be used after the erase below, while `copy` lasts
    // to the end.
    auto cube_texture = [](uint64_t key) {
        Texture* t = initialize_object<Texture>(key);
        t->target = 8;
        t->format = 37;
        t->width = t->height = 4;
        t->depth = t->levels = 1;
        return t;
    };
    Texture* cube = cube_texture(kCube);
    Texture* copy = cube_texture(kCopy);
    std::shared_ptr<GpuImage> image = image_for_texture(kCube, *cube);
    ASSERT_TRUE(image);
    const Handles h = handles_of(*image);
    image.reset();
    {
        // The cube map is finalised: its slot copy borrows the image.
        ExclusiveRegistryLock lock;
        add_slot_copy(kCube, kCopy);
        // Has to come before the erase, while the cube map is still registered and its image can
        // be handed to the copy.
        share_image_with_slot_copies(kCube);
        object_registry().erase(kCube);
    }
    age_reusable_images(kAll);
    // Even with each submit counted as complete nothing is destroyed, because the slot copy still
    // holds the image.
    expect_destroyed(h, 0);
    ASSERT_TRUE(copy->image);
    EXPECT_EQ(copy->image->image, h.image);

    // Two seconds on, another texture's change walks the hand-off queue.
    g_clock_ns += 2'000'000'000;
    cube_texture(kOther);
    {
        ExclusiveRegistryLock lock;
        add_slot_copy(kOther, kOtherCopy);
        share_image_with_slot_copies(kOther);
    }
    EXPECT_EQ(copy->image, nullptr);
    age_reusable_images(0); // retired until the next submit completes
    expect_destroyed(h, 0);
    age_reusable_images(kAll);
    expect_destroyed(h, 1);

    // Registered objects outlive the test unless removed. Destroying only retires them; the
    // highest replayed mark then lets the reclaim free them, and the clock hook is cleared last.
    destroy_object(kCopy);
    destroy_object(kOther);
    set_replayed_mark(~uint64_t{0});
    reclaim_retired_objects();
    set_texture_clock(nullptr);
}

TEST_F(GpuImages, ATransitionRecordsOneBarrierAndNothingIntoTheSameLayout) {
    HostTexture t = host_texture(1, 37, 8, 8);
    const auto image = image_for_texture(0x100, *t);
    ASSERT_TRUE(image);
    OneShot shot;
    // Set by hand so that the test can see the transition clear it.
    image->multisample_pending = 1;
    transition_image(shot.cb(), *image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(calls().barriers, 1u);
    EXPECT_EQ(image->layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(image->multisample_pending, 0);
    // The image remembers its layout, so asking for the current one records nothing and the count
    // stays at 1.
    transition_image(shot.cb(), *image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    EXPECT_EQ(calls().barriers, 1u);
    transition_image(shot.cb(), *image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    EXPECT_EQ(calls().barriers, 2u);
    // Running the commands lets the validation layer compare the recorded layouts with the real
    // ones; TearDown picks up what it reports.
    shot.submit();
}

TEST_F(GpuImages, TextureImageLeasesThroughTheHooksAndFindsRegisteredTextures) {
    // Static so that the hooks, which are lambdas without captures, can still reach them.
    static std::shared_ptr<GpuImage> leased;
    static uint64_t recorded = 0;
    set_image_lease_hooks(
        [](uint64_t) { return leased; },
        [](uint64_t address, const std::shared_ptr<GpuImage>&) { recorded = address; }, nullptr);
    constexpr uint64_t kAddress = 0x1000900000;
    Texture* texture = initialize_object<Texture>(kAddress);
    texture->target = 1;
    texture->format = 37;
    texture->width = texture->height = 4;
    // The lease hook returns null at this point, so the lookup goes on to the registry, and the
    // image it finds is reported to the second hook.
    const auto image = texture_image(kAddress);
    ASSERT_TRUE(image);
    EXPECT_EQ(recorded, kAddress);
    // An empty image without Vulkan objects is enough, since only the pointer is compared. From
    // here the hook's answer wins, even for an address where no texture exists; the uncached call
    // passes it by.
    leased = std::make_shared<GpuImage>();
    EXPECT_EQ(texture_image(kAddress), leased);
    EXPECT_EQ(texture_image_uncached(kAddress), image);
    EXPECT_EQ(texture_image(0x1000a00000), leased);
    leased.reset();
    EXPECT_EQ(texture_image(0x1000a00000), nullptr); // no texture there
    // The hooks are global, so they are removed before the test ends; otherwise later lookups
    // would still be answered from this test's variables.
    set_image_lease_hooks(nullptr, nullptr, nullptr);
    destroy_object(kAddress);
    set_replayed_mark(~uint64_t{0});
    reclaim_retired_objects();
}

} // namespace
} // namespace nx::nvn
