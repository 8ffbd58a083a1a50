// Live resolution on the real renderer: role 1's main target of the fixture
// renderer is an NVN texture in the render heap's memory pool. A change of
// height re-makes it in its reserved block, the next submission clears it and
// draws its left half, and its GPU image reads back at the new size with
// exactly those texels. The image of the height left behind is parked, aged
// out, forgotten and destroyed, and nothing made from it survives: no view,
// and (with render-pass objects) no framebuffer. The validation layer stays
// silent.
#include "live_resolution_fixture.h"
#include "live_resolution_target.h"

#include "nx/core/guest_context.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/switches.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace {

using namespace nx::test;
namespace nvn = nx::nvn;
namespace pace = nx::pace;

// What the renderer made from images and has not destroyed yet, and the
// images it forgot, through wrappers of the function table's slots.
struct Made {
    std::mutex mutex;
    std::map<VkImageView, VkImage> views;
    std::map<VkFramebuffer, std::vector<VkImageView>> framebuffers;
    std::map<VkImageView, uint32_t> framebuffers_made_with; // ever, by view
    std::set<VkImage> forgotten;
};
Made& made() {
    static Made* const m = new Made;
    return *m;
}

PFN_vkCreateImageView real_create_view = nullptr;
PFN_vkDestroyImageView real_destroy_view = nullptr;
PFN_vkCreateFramebuffer real_create_framebuffer = nullptr;
PFN_vkDestroyFramebuffer real_destroy_framebuffer = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL noted_create_view(VkDevice d, const VkImageViewCreateInfo* info,
                                                 const VkAllocationCallbacks* a, VkImageView* v) {
    const VkResult r = real_create_view(d, info, a, v);
    if (r == VK_SUCCESS) {
        std::lock_guard lock(made().mutex);
        made().views[*v] = info->image;
    }
    return r;
}
VKAPI_ATTR void VKAPI_CALL noted_destroy_view(VkDevice d, VkImageView v,
                                              const VkAllocationCallbacks* a) {
    {
        std::lock_guard lock(made().mutex);
        made().views.erase(v);
    }
    real_destroy_view(d, v, a);
}
VKAPI_ATTR VkResult VKAPI_CALL noted_create_framebuffer(VkDevice d,
                                                        const VkFramebufferCreateInfo* info,
                                                        const VkAllocationCallbacks* a,
                                                        VkFramebuffer* f) {
    const VkResult r = real_create_framebuffer(d, info, a, f);
    if (r == VK_SUCCESS) {
        std::lock_guard lock(made().mutex);
        std::vector<VkImageView>& views = made().framebuffers[*f];
        views.assign(info->pAttachments, info->pAttachments + info->attachmentCount);
        for (VkImageView v : views) ++made().framebuffers_made_with[v];
    }
    return r;
}
VKAPI_ATTR void VKAPI_CALL noted_destroy_framebuffer(VkDevice d, VkFramebuffer f,
                                                     const VkAllocationCallbacks* a) {
    {
        std::lock_guard lock(made().mutex);
        made().framebuffers.erase(f);
    }
    real_destroy_framebuffer(d, f, a);
}
void note_forgotten(VkImage image, VkImageView) {
    std::lock_guard lock(made().mutex);
    made().forgotten.insert(image);
}

struct ImageSeen {
    std::weak_ptr<nvn::GpuImage> image;
    VkImage handle = VK_NULL_HANDLE;
    std::set<VkImageView> views; // every view the renderer made of it
};
ImageSeen role1_image() {
    ImageSeen seen;
    std::shared_ptr<nvn::GpuImage> image;
    {
        nvn::VulkanLock lock;
        image = nvn::texture_image_uncached(role1_texture());
    }
    if (!image) return seen;
    seen.image = image;
    seen.handle = image->image;
    std::lock_guard lock(made().mutex);
    for (const auto& [view, of] : made().views)
        if (of == seen.handle) seen.views.insert(view);
    return seen;
}

// Role 1's texture is an RGBA8 texture of the renderer's size whose storage
// lies inside role 1's allocation record.
std::string texture_problem() {
    const uint64_t record = current_record(1);
    const uint64_t block = *reinterpret_cast<const uint64_t*>(record);
    const uint32_t block_size = *reinterpret_cast<const uint32_t*>(record + 16);
    const uint64_t base = *reinterpret_cast<const uint64_t*>(render_heap());
    // Only this thread makes textures: the one found stays while it is read.
    const nvn::Texture* t = nvn::find_texture(role1_texture());
    if (!t) return "role 1 has no texture";
    if (t->memory_pool != render_heap_pool()) return "the texture is not in the heap's pool";
    if (t->width != renderer_width() || t->height != renderer_height())
        return "the texture is " + std::to_string(t->width) + "x" + std::to_string(t->height);
    if (t->memory_offset < block - base ||
        t->memory_offset + t->storage_size > block - base + block_size)
        return "the texture's storage lies outside role 1's block";
    return {};
}

class LiveResolutionTarget : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        installed_ = install_target_road();
        if (!installed_) return;
        nvn::add_image_purge(&note_forgotten);
        nvn::VulkanLock lock;
        real_create_view = ::vkCreateImageView;
        ::vkCreateImageView = &noted_create_view;
        real_destroy_view = ::vkDestroyImageView;
        ::vkDestroyImageView = &noted_destroy_view;
        real_create_framebuffer = ::vkCreateFramebuffer;
        ::vkCreateFramebuffer = &noted_create_framebuffer;
        real_destroy_framebuffer = ::vkDestroyFramebuffer;
        ::vkDestroyFramebuffer = &noted_destroy_framebuffer;
    }
    void SetUp() override {
        ASSERT_TRUE(validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(installed_);
    }
    void TearDown() override {
        for (const std::string& error : take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    // Asks for the height and runs the main loop's pass that claims it.
    static void change_to(nx::GuestContext* ctx, uint32_t height) {
        ASSERT_NE(pace::request_live_resolution(height), 0u);
        ASSERT_TRUE(main_loop_pass(ctx));
        ASSERT_EQ(pace::live_resolution_status(), pace::kLiveResolutionApplied);
        ASSERT_EQ(renderer_height(), height);
        // The rebuild took the reserved blocks, role 1's among them.
        EXPECT_EQ(render_fixture().redirected, 9u);
        EXPECT_EQ(render_fixture().faults, 0u);
        render_fixture().redirected = 0;
    }
    static inline bool installed_ = false;
};

TEST_F(LiveResolutionTarget, TheTargetIsMadeAgainAtEachHeightAndTheOldImageGoes) {
    nx::GuestContext ctx{};
    reset_renderer(720);
    pace::set_gpu_idle_wait_for_testing(nullptr); // the submission path's own wait
    ASSERT_EQ(texture_problem(), "");
    ASSERT_TRUE(draw_role1_target());
    TargetPicture picture = read_role1_target();
    EXPECT_EQ(picture.width, 1280u);
    EXPECT_EQ(half_split_problem(picture), "");

    change_to(&ctx, 1080);
    EXPECT_EQ(texture_problem(), "");
    ASSERT_TRUE(draw_role1_target());
    picture = read_role1_target();
    EXPECT_EQ(picture.width, 1920u);
    EXPECT_EQ(picture.height, 1080u);
    EXPECT_EQ(half_split_problem(picture), "");
    const ImageSeen tall = role1_image();
    ASSERT_NE(tall.handle, VK_NULL_HANDLE);
    ASSERT_FALSE(tall.views.empty());
    if (nvn::render_pass_objects_mode()) {
        std::lock_guard lock(made().mutex);
        uint32_t framebuffers = 0;
        for (VkImageView v : tall.views) framebuffers += made().framebuffers_made_with[v];
        EXPECT_GT(framebuffers, 0u) << "the pass drew through a framebuffer of the image";
    }

    const uint64_t steps_at_change = nvn::gpu_image_counters().aging_steps;
    change_to(&ctx, 720);
    EXPECT_EQ(texture_problem(), "");
    ASSERT_TRUE(draw_role1_target());
    picture = read_role1_target();
    EXPECT_EQ(picture.width, 1280u);
    EXPECT_EQ(picture.height, 720u);
    EXPECT_EQ(half_split_problem(picture), "");
    EXPECT_NE(role1_image().handle, tall.handle);

    // The old image waits parked while frames go on, then goes: once its
    // texture is gone only the reuse map holds it, before the aging steps
    // could have retired it.
    bool parked = false;
    for (int frame = 0; frame < 40 && !tall.image.expired(); ++frame) {
        if (tall.image.use_count() == 1 &&
            nvn::gpu_image_counters().aging_steps < steps_at_change + 9)
            parked = true;
        ASSERT_TRUE(draw_role1_target());
    }
    EXPECT_TRUE(parked);
    EXPECT_TRUE(tall.image.expired());
    EXPECT_GE(nvn::gpu_image_counters().aging_steps - steps_at_change, 9u)
        << "a parked image goes only after eight aging steps unused";
    EXPECT_EQ(half_split_problem(read_role1_target()), "");
    std::lock_guard lock(made().mutex);
    EXPECT_EQ(made().forgotten.count(tall.handle), 1u);
    for (const auto& [view, of] : made().views) EXPECT_NE(of, tall.handle) << "a view survives";
    for (const auto& [framebuffer, views] : made().framebuffers)
        for (VkImageView v : views) EXPECT_EQ(tall.views.count(v), 0u) << "a framebuffer survives";
}

} // namespace
