// Render passes on the software driver with read-back: images made by the
// test stand behind the target addresses, a small stand-in of the
// multisample code makes 4-sample companions, and every vkCmdBeginRendering
// is recorded. The validation layer's log must stay clean.
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn;

// Width and height of each test image, in texels.
constexpr uint32_t kSize = 8;

// What the tests check of one vkCmdBeginRendering call. The values are copied out because the
// driver structures are valid only during the call. With no colour attachment, load0 keeps
// MAX_ENUM, which equals no real load operation.
struct Begun {
    uint32_t color_count = 0;
    VkAttachmentLoadOp load0 = VK_ATTACHMENT_LOAD_OP_MAX_ENUM;
    VkResolveModeFlagBits resolve0 = VK_RESOLVE_MODE_NONE;
    bool depth = false, stencil = false;
    VkResolveModeFlagBits depth_resolve = VK_RESOLVE_MODE_NONE;
    VkResolveModeFlagBits stencil_resolve = VK_RESOLVE_MODE_NONE;
};

struct World {
    // The driver's function, saved before record_begin takes its place.
    PFN_vkCmdBeginRendering real_begin = nullptr;
    std::vector<Begun> begun;
    // Keyed by guest address and never emptied, so images and the addresses handed out for them
    // last for the whole process.
    std::map<uint64_t, std::shared_ptr<GpuImage>> images;
    // The sample count the pass code is told to use. The hook reads it at each call, so a test can
    // set it at any time before it begins a pass.
    uint32_t msaa = 1;
    // The colour that fake_begin_msaa clears each companion to. No test draws, so this is the
    // colour a resolve delivers.
    VkClearColorValue msaa_clear{};
    VkCommandPool pool = VK_NULL_HANDLE;
    std::vector<VkImage> made;
};
World& world() {
    static World w;
    return w;
}

VKAPI_ATTR void VKAPI_CALL record_begin(VkCommandBuffer cb, const VkRenderingInfo* info) {
    Begun b;
    b.color_count = info->colorAttachmentCount;
    if (info->colorAttachmentCount) {
        b.load0 = info->pColorAttachments[0].loadOp;
        b.resolve0 = info->pColorAttachments[0].resolveMode;
    }
    // Presence is judged by the pointer, so a format without stencil is recorded as having none
    // only if the pass code passes a null attachment.
    b.depth = info->pDepthAttachment != nullptr;
    b.stencil = info->pStencilAttachment != nullptr;
    if (b.depth) b.depth_resolve = info->pDepthAttachment->resolveMode;
    if (b.stencil) b.stencil_resolve = info->pStencilAttachment->resolveMode;
    world().begun.push_back(b);
    // Forwards the call unchanged after recording it, so the pixels read back are the driver's
    // real result.
    world().real_begin(cb, info);
}

uint32_t aspect_of(VkFormat format) {
    switch (format) {
    case VK_FORMAT_D32_SFLOAT:
        return VK_IMAGE_ASPECT_DEPTH_BIT;
    case VK_FORMAT_D32_SFLOAT_S8_UINT:
        // The combined format needs both bits in its barriers and views; leaving one out would
        // cover only half of the image.
        return VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    default:
        return VK_IMAGE_ASPECT_COLOR_BIT;
    }
}

// An image with its memory and default view; never destroyed (the views the
// pass code makes live in caches for the process).
std::shared_ptr<GpuImage> make_image(VkFormat format, uint32_t samples = 1) {
    auto image = std::make_shared<GpuImage>();
    const uint32_t aspect = aspect_of(format);
    const bool color = aspect == VK_IMAGE_ASPECT_COLOR_BIT;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {kSize, kSize, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = static_cast<VkSampleCountFlagBits>(samples);
    // The transfer bits let fill clear the image and read_texel copy from it, on top of its use as
    // an attachment.
    info.usage = (color ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                        : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) |
                 VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    // Only the single-sampled images stand for textures a draw could sample; the companions are
    // attachments.
    if (samples == 1) info.usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
    EXPECT_EQ(vkCreateImage(vk_device(), &info, nullptr, &image->image), VK_SUCCESS);
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(vk_device(), image->image, &needs);
    VkMemoryAllocateInfo allocate{};
    allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    allocate.allocationSize = needs.size;
    // Asks for no memory properties, so any type the image allows will do; the contents are
    // reached through copies, never by mapping.
    allocate.memoryTypeIndex = find_memory_type(needs.memoryTypeBits, 0);
    EXPECT_EQ(vkAllocateMemory(vk_device(), &allocate, nullptr, &image->memory), VK_SUCCESS);
    vkBindImageMemory(vk_device(), image->image, image->memory, 0);
    VkImageViewCreateInfo view{};
    view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view.image = image->image;
    view.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view.format = format;
    view.subresourceRange = {aspect, 0, 1, 0, 1};
    EXPECT_EQ(vkCreateImageView(vk_device(), &view, nullptr, &image->default_view), VK_SUCCESS);
    image->format = format;
    image->aspect_mask = aspect;
    image->width = image->height = kSize;
    image->view_type = VK_IMAGE_VIEW_TYPE_2D;
    image->sample_count = samples;
    image->mutable_format = 0;
    world().made.push_back(image->image);
    return image;
}

// Moves the whole image to the general layout and notes that in the image. The old layout is given
// as undefined, which lets the driver discard the contents, so it suits only new images or ones
// about to be overwritten in full.
void to_general(VkCommandBuffer cb, GpuImage& image) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_GENERAL;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image.image;
    b.subresourceRange = {image.aspect_mask, 0, 1, 0, 1};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
    // The pass code and fill go by this field, so it has to change together with the barrier.
    image.layout = VK_IMAGE_LAYOUT_GENERAL;
}

// The stand-in of the multisample code: a companion per attachment at the
// requested count, the descriptions moved onto it with resolves into the
// guest's views (colour averaged, depth and stencil sample zero).
uint32_t fake_begin_msaa(VkCommandBuffer cb, GpuImage* const images[9], uint32_t requested,
                         uint32_t count, const VkFormat*, VkExtent2D,
                         VkRenderingAttachmentInfo colour[8], VkRenderingAttachmentInfo& depth,
                         VkRenderingAttachmentInfo& stencil) {
    // Makes the companion on the first pass over an image and returns the same one from then on.
    // The barrier goes into the command buffer, so this must run before rendering begins, as
    // barriers of this kind are not allowed inside it.
    auto companion_of = [&](GpuImage& owner) -> GpuImage& {
        if (!owner.multisampled_companion) {
            owner.multisampled_companion = make_image(owner.format, requested);
            to_general(cb, *owner.multisampled_companion);
        }
        return *owner.multisampled_companion;
    };
    for (uint32_t i = 0; i < count; ++i) {
        // An empty slot has no image to take a format from and keeps its description as it was.
        if (!images[i]) continue;
        GpuImage& companion = companion_of(*images[i]);
        // The guest's view has to be saved as the resolve target before imageView is replaced by
        // the companion's view two steps below.
        colour[i].resolveImageView = colour[i].imageView;
        colour[i].resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
        colour[i].resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
        colour[i].imageView = companion.default_view;
        // Clearing gives the companion known contents without a draw: after the resolve, the
        // guest's image holds msaa_clear.
        colour[i].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
        colour[i].clearValue.color = world().msaa_clear;
    }
    // Index 8 is the depth image; indices 0 to 7 are the colour targets.
    if (GpuImage* d = images[8]) {
        GpuImage& companion = companion_of(*d);
        for (VkRenderingAttachmentInfo* a : {&depth, &stencil}) {
            // A depth-only image leaves the stencil view null, and such a description must not
            // gain a resolve. When both are present they share the one companion.
            if (!a->imageView) continue;
            a->resolveImageView = a->imageView;
            a->resolveImageLayout = VK_IMAGE_LAYOUT_GENERAL;
            a->resolveMode = VK_RESOLVE_MODE_SAMPLE_ZERO_BIT;
            a->imageView = companion.default_view;
            a->loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
            // The depth test expects exactly these two values after the resolve.
            a->clearValue.depthStencil = {0.25f, 7};
        }
    }
    return requested;
}

// Answers the pass code's question for the image behind a target address. An unknown address gives
// null and, unlike operator[], adds no entry to the map.
std::shared_ptr<GpuImage> image_at(uint64_t address) {
    auto it = world().images.find(address);
    return it == world().images.end() ? nullptr : it->second;
}

TargetSet targets(std::initializer_list<uint64_t> colors, uint64_t depth = 0) {
    TargetSet t;
    // Zeroes the unused colour slots too, so sets built from the same addresses agree in each
    // field. The list must not be longer than the colour array, as the loop does not check.
    std::memset(&t, 0, sizeof t);
    for (uint64_t c : colors) t.color[t.color_count++] = c;
    t.depth = depth;
    return t;
}

class RenderPasses : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The images are the render targets, so no window is needed to create the device.
        set_window_handle_source(nullptr);
        std::lock_guard hold(vulkan_mutex());
        ASSERT_TRUE(create_vulkan_device());
        // Has to follow the creation of the device and run once: the saved pointer must be the
        // driver's function, not record_begin, which would then call itself.
        world().real_begin = vkCmdBeginRendering;
        vkCmdBeginRendering = &record_begin;
        VkCommandPoolCreateInfo pool{};
        pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
        // Allows a single command buffer to be reset, which run does after each submission.
        pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
        pool.queueFamilyIndex = vk_queue_family();
        ASSERT_EQ(vkCreateCommandPool(vk_device(), &pool, nullptr, &world().pool), VK_SUCCESS);
        set_render_pass_hooks(test_hooks());
    }
    static RenderPassHooks test_hooks() {
        // Starts from empty hooks, so the deferred-clear entries stay unset unless a test fills
        // them in.
        RenderPassHooks hooks{};
        hooks.target_image = &image_at;
        hooks.msaa_count = [] { return world().msaa; };
        hooks.begin_msaa_pass = &fake_begin_msaa;
        // Takes the reference and lets it go at once.
        hooks.retire_companion = [](std::shared_ptr<GpuImage>) {};
        return hooks;
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        // Forgets an open pass, pending resolves and similar state of the test before, which
        // referred to a command buffer that has since been freed.
        nx::nvn::testing::reset_render_pass_state();
        world().begun.clear();
        // Back to single-sampled passes; the multisample tests set 4 themselves.
        world().msaa = 1;
        world().msaa_clear = {};
        VkCommandBufferAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
        allocate.commandPool = world().pool;
        allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
        allocate.commandBufferCount = 1;
        ASSERT_EQ(vkAllocateCommandBuffers(vk_device(), &allocate, &cb), VK_SUCCESS);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        // From here on cb is recording, so a test can begin a pass straight away.
        vkBeginCommandBuffer(cb, &begin);
    }
    void TearDown() override {
        // The tests end with run or read_texel, which wait for the queue, so the buffer is
        // recording and not in use by the driver when it is freed.
        if (cb) vkFreeCommandBuffers(vk_device(), world().pool, 1, &cb);
        const std::vector<std::string> errors = nx::test::take_validation_errors();
        // errors.front() is evaluated only when the check fails, so an empty list is not touched.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    uint64_t add(VkFormat format) {
        // Derived from the number of images: the first gets 0x10001000, the next 0x10002000. As no
        // entry is ever removed, an address is not given out twice, even across tests.
        const uint64_t address = 0x10000000 + 0x1000 * (world().images.size() + 1);
        world().images[address] = make_image(format);
        return address;
    }
    // The address must come from add; the map has no image for others.
    GpuImage& image(uint64_t address) { return *world().images[address]; }

    // Ends the buffer, runs it and waits; then a fresh buffer to record into.
    void run() {
        vkEndCommandBuffer(cb);
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &cb;
        ASSERT_EQ(queue_submit(vk_queue(), 1, &submit, VK_NULL_HANDLE), VK_SUCCESS);
        // A buffer may not be reset while it is still executing, and read_texel maps its memory
        // right after run returns.
        ASSERT_EQ(queue_wait_idle(vk_queue()), VK_SUCCESS);
        vkResetCommandBuffer(cb, 0);
        VkCommandBufferBeginInfo begin{};
        begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
        vkBeginCommandBuffer(cb, &begin);
    }

    // Texel (0, 0) of a colour image, or the depth of a depth image.
    uint32_t read_texel(GpuImage& image, VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
        VkBufferCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        // Eight bytes per texel, 512 in all, more than any format used here needs for one aspect.
        info.size = kSize * kSize * 8;
        info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
        VkBuffer buffer;
        vkCreateBuffer(vk_device(), &info, nullptr, &buffer);
        VkMemoryRequirements needs;
        vkGetBufferMemoryRequirements(vk_device(), buffer, &needs);
        VkMemoryAllocateInfo allocate{};
        allocate.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex =
            find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        VkDeviceMemory memory;
        vkAllocateMemory(vk_device(), &allocate, nullptr, &memory);
        vkBindBufferMemory(vk_device(), buffer, memory, 0);
        VkBufferImageCopy copy{};
        copy.imageSubresource = {aspect, 0, 0, 1};
        copy.imageExtent = {kSize, kSize, 1};
        vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, buffer, 1, &copy);
        run();
        void* mapped = nullptr;
        vkMapMemory(vk_device(), memory, 0, VK_WHOLE_SIZE, 0, &mapped);
        uint32_t texel = 0;
        // Texel (0, 0) is at the start of the buffer. A stencil copy is packed one byte per texel,
        // so there only the lowest byte belongs to it and the caller masks the rest.
        std::memcpy(&texel, mapped, 4);
        vkUnmapMemory(vk_device(), memory);
        // Allowed only because run has waited; the copy would otherwise still be using the buffer.
        vkDestroyBuffer(vk_device(), buffer, nullptr);
        vkFreeMemory(vk_device(), memory, nullptr);
        return texel;
    }

    // Fills a colour image with the value outside any pass.
    void fill(GpuImage& image, float value) {
        // A transition that discards the contents is harmless here, since the clear replaces all
        // of them.
        if (image.layout != VK_IMAGE_LAYOUT_GENERAL) to_general(cb, image);
        VkClearColorValue c{{value, value, value, value}};
        VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        vkCmdClearColorImage(cb, image.image, VK_IMAGE_LAYOUT_GENERAL, &c, 1, &range);
        run();
    }

    // Recording whenever a test body has control: SetUp begins it and run begins it again after
    // each submission.
    VkCommandBuffer cb = VK_NULL_HANDLE;
};

TEST_F(RenderPasses, EqualTargetsShareOnePassAndACopyEndsIt) {
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const TargetSet t = targets({a});
    const auto before = render_pass_counters();
    // The first round opens the pass; in the second the targets match, so nothing is begun and one
    // recorded begin remains.
    for (int draw = 0; draw < 2; ++draw)
        if (!open_pass_matches(t)) begin_pass(cb, t, true);
    EXPECT_EQ(world().begun.size(), 1u);
    EXPECT_TRUE(pass_is_open());
    EXPECT_EQ(pass_extent().width, kSize);
    close_pass(cb, pass_end::copy);
    EXPECT_FALSE(pass_is_open());
    const auto after = render_pass_counters();
    // Index 5 is the entry counted for the close with pass_end::copy above.
    EXPECT_EQ(after.ends[5], before.ends[5] + 1);
    EXPECT_EQ(after.serial, before.serial + 1);
    // The image carries the serial of the last pass that used it, which here is the only pass of
    // the test.
    EXPECT_EQ(image(a).last_pass_serial, after.serial);
    run();
}

TEST_F(RenderPasses, OtherTargetsEndTheOpenPassFirst) {
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const uint64_t b = add(VK_FORMAT_R8G8B8A8_UNORM);
    const auto before = render_pass_counters();
    begin_pass(cb, targets({a}), false);
    // Called with the first pass still open: begin_pass has to end that one itself, and counts it
    // under the draw reason.
    begin_pass(cb, targets({b}), false);
    EXPECT_TRUE(open_pass_matches(targets({b})));
    EXPECT_EQ(render_pass_counters().ends[pass_end::draw], before.ends[pass_end::draw] + 1);
    end_render_pass(cb, pass_end::submit_end);
    EXPECT_EQ(world().begun.size(), 2u);
    run();
}

TEST_F(RenderPasses, AFreshTargetBeginsCleared) {
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    // White makes the outcomes differ: a pass that loads leaves 0xFFFFFFFF, one that clears leaves
    // 0.
    fill(image(a), 1.0f);
    // The image's contents exist, but the guest never used it.
    image(a).layout = VK_IMAGE_LAYOUT_UNDEFINED;
    begin_pass(cb, targets({a}), true);
    const bool keeps = std::getenv("NX_UNDEFINED_LOAD") != nullptr;
    ASSERT_EQ(world().begun.size(), 1u);
    EXPECT_EQ(world().begun[0].load0,
              keeps ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR);
    // The clear already counts as a write to the attachment in this pass; a load does not.
    EXPECT_EQ(attachment_written_in_pass(&image(a)), !keeps);
    end_render_pass(cb, pass_end::draw);
    EXPECT_EQ(read_texel(image(a)), keeps ? 0xFFFFFFFFu : 0u);
}

// The pass trace sees each begin with its masks and each end with its
// reason, both with the pass's targets.
struct TracedPass {
    std::string event;
    // Zero when the pass has no colour target.
    uint64_t colour0;
    // Their meaning depends on the event: the cleared and the fresh mask for a begin, the reason
    // and 0 for an end.
    uint32_t a, b;
};
// Global because the trace hook is a plain function pointer, and a lambda converted to one cannot
// capture.
std::vector<TracedPass> traced_passes;

TEST_F(RenderPasses, BeginAndEndAreTracedWithThePassTargets) {
    RenderPassHooks hooks = test_hooks();
    hooks.trace_pass = [](const char* event, const TargetSet& t, uint32_t a, uint32_t b) {
        traced_passes.push_back({event, t.color_count ? t.color[0] : 0, a, b});
    };
    set_render_pass_hooks(hooks);
    traced_passes.clear();
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const uint64_t b = add(VK_FORMAT_R8G8B8A8_UNORM);
    // Leaves the second image in the general layout, so it is not fresh and its begin shows a zero
    // mask.
    fill(image(b), 1.0f);
    image(a).layout = VK_IMAGE_LAYOUT_UNDEFINED; // fresh: begins cleared
    begin_pass(cb, targets({a}), false);
    begin_pass(cb, targets({b}), false); // ends the first
    end_render_pass(cb, pass_end::copy);
    end_render_pass(cb, pass_end::copy); // nothing open: no line
    // Hooks are process-wide; later tests must not go on writing to the trace.
    set_render_pass_hooks(test_hooks());
    run();
    // Bit 0 is colour target 0. When fresh targets are loaded instead, the mask stays empty.
    const uint32_t fresh = std::getenv("NX_UNDEFINED_LOAD") ? 0u : 1u;
    ASSERT_EQ(traced_passes.size(), 4u);
    // Four lines in order: the first begin, its end forced by the second begin with the draw
    // reason, the second begin, and its end with the copy reason. The last end adds none.
    const TracedPass expected[] = {{"begin: cleared, fresh", a, 0, fresh},
                                   {"end: reason", a, pass_end::draw, 0},
                                   {"begin: cleared, fresh", b, 0, 0},
                                   {"end: reason", b, pass_end::copy, 0}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(traced_passes[i].event, expected[i].event) << i;
        EXPECT_EQ(traced_passes[i].colour0, expected[i].colour0) << i;
        EXPECT_EQ(traced_passes[i].a, expected[i].a) << i;
        EXPECT_EQ(traced_passes[i].b, expected[i].b) << i;
    }
}

TEST_F(RenderPasses, AResolveFlushedForSamplingGivesResolvedPixels) {
    world().msaa = 4;
    world().msaa_clear = {{1.0f, 0.0f, 0.0f, 1.0f}};
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    // Black beforehand, so the red read at the end can have come only through the resolve.
    fill(image(a), 0.0f);
    begin_pass(cb, targets({a}), true);
    EXPECT_EQ(pass_sample_count(), 4u);
    ASSERT_EQ(world().begun.size(), 1u);
    // fake_begin_msaa asked for an averaging resolve, yet the pass was begun without one: the pass
    // code held it back to do later, if still needed.
    EXPECT_EQ(world().begun[0].resolve0, VK_RESOLVE_MODE_NONE) << "the resolve waits";
    const auto before = render_pass_counters();
    end_render_pass(cb, pass_end::draw);
    EXPECT_EQ(pending_lazy_records(), 1u);
    EXPECT_TRUE(image(a).multisample_pending);
    // A draw about to sample the image.
    flush_lazy_resolves_of_image(cb, &image(a), lazy_flush::sampled);
    EXPECT_EQ(pending_lazy_records(), 0u);
    // The flush is a pass of its own that loads the companion's samples and resolves them, drawing
    // nothing. Clearing on load would lose what the first pass rendered.
    ASSERT_EQ(world().begun.size(), 2u);
    EXPECT_EQ(world().begun[1].resolve0, VK_RESOLVE_MODE_AVERAGE_BIT);
    EXPECT_EQ(world().begun[1].load0, VK_ATTACHMENT_LOAD_OP_LOAD);
    const auto after = render_pass_counters();
    EXPECT_EQ(after.deferred, before.deferred + 1);
    EXPECT_EQ(after.flushed[lazy_flush::sampled], before.flushed[lazy_flush::sampled] + 1);
    EXPECT_EQ(after.resolve_passes, before.resolve_passes + 1);
    // Opaque red: 0xFF in the lowest byte for red and 0xFF in the highest for alpha.
    EXPECT_EQ(read_texel(image(a)), 0xFF0000FFu);
}

TEST_F(RenderPasses, ASecondMultisampledPassOnTheTargetsDropsTheFirstResolve) {
    world().msaa = 4;
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const TargetSet t = targets({a});
    const auto before = render_pass_counters();
    begin_pass(cb, t, true);
    end_render_pass(cb, pass_end::draw);
    begin_pass(cb, t, true);
    // The second pass resolves to the same image later, so the first result would be overwritten
    // unseen. It is dropped when the pass begins, without a resolve pass.
    EXPECT_EQ(render_pass_counters().dropped, before.dropped + 1);
    EXPECT_EQ(render_pass_counters().resolve_passes, before.resolve_passes);
    end_render_pass(cb, pass_end::submit_end);
    const auto after = render_pass_counters();
    // Ending for the submit does not leave the second resolve waiting: it is recorded at once, and
    // the two passes cost one resolve pass in total.
    EXPECT_EQ(after.flushed[lazy_flush::submit_end], before.flushed[lazy_flush::submit_end] + 1);
    EXPECT_EQ(after.resolve_passes, before.resolve_passes + 1);
    EXPECT_EQ(pending_lazy_records(), 0u);
    run();
}

TEST_F(RenderPasses, AFullClearDropsThePendingResolve) {
    world().msaa = 4;
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const TargetSet t = targets({a});
    begin_pass(cb, t, true);
    end_render_pass(cb, pass_end::draw);
    const auto before = render_pass_counters();
    Cmd clear{};
    clear.op = static_cast<uint8_t>(CmdOp::ClearColor);
    clear.n = 0;
    // All four channels of colour target 0 are overwritten, so the pixels waiting to be resolved
    // would be lost anyway.
    clear.mask = 0xF;
    lazy_pass_before_clear(cb, clear, t);
    const auto after = render_pass_counters();
    EXPECT_EQ(after.dropped_by_clears, before.dropped_by_clears + 1);
    EXPECT_EQ(after.resolve_passes, before.resolve_passes);
    EXPECT_EQ(pending_lazy_records(), 0u);
    run();
}

TEST_F(RenderPasses, APartialClearResolvesFirst) {
    world().msaa = 4;
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const TargetSet t = targets({a});
    begin_pass(cb, t, true);
    end_render_pass(cb, pass_end::draw);
    const auto before = render_pass_counters();
    Cmd clear{};
    clear.op = static_cast<uint8_t>(CmdOp::ClearColor);
    // 0x7 has the alpha bit off. The image's alpha must survive the clear, and its current value
    // is still in the companion, so the resolve has to come first.
    clear.mask = 0x7; // red, green, blue: alpha stays
    lazy_pass_before_clear(cb, clear, t);
    const auto after = render_pass_counters();
    EXPECT_EQ(after.dropped_by_clears, before.dropped_by_clears);
    EXPECT_EQ(after.flushed[lazy_flush::clear_copy], before.flushed[lazy_flush::clear_copy] + 1);
    run();
}

TEST_F(RenderPasses, ACopyOfThePendingImageResolvesItFirst) {
    world().msaa = 4;
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const uint64_t other = add(VK_FORMAT_R8G8B8A8_UNORM);
    begin_pass(cb, targets({a}), true);
    end_render_pass(cb, pass_end::draw);
    const auto before = render_pass_counters();
    Cmd copy{};
    copy.op = static_cast<uint8_t>(CmdOp::CopyTextureToTexture);
    // Both addresses name the other image, so the pending one is not involved and its record must
    // stay.
    copy.a0 = other;
    copy.a1 = other;
    lazy_pass_before_transfer(cb, copy);
    EXPECT_EQ(pending_lazy_records(), 1u) << "an unrelated copy leaves it";
    // Now one of the two addresses is the pending image, which is enough to force the resolve
    // before the copy touches it.
    copy.a0 = a;
    lazy_pass_before_transfer(cb, copy);
    EXPECT_EQ(pending_lazy_records(), 0u);
    EXPECT_EQ(render_pass_counters().flushed[lazy_flush::clear_copy],
              before.flushed[lazy_flush::clear_copy] + 1);
    run();
}

TEST_F(RenderPasses, DepthAndStencilResolveSampleZeroOnBothAspects) {
    world().msaa = 4;
    const uint64_t c = add(VK_FORMAT_R8G8B8A8_UNORM);
    const uint64_t d = add(VK_FORMAT_D32_SFLOAT_S8_UINT);
    begin_pass(cb, targets({c}, d), true);
    ASSERT_EQ(world().begun.size(), 1u);
    EXPECT_TRUE(world().begun[0].depth && world().begun[0].stencil);
    EXPECT_EQ(world().begun[0].depth_resolve, VK_RESOLVE_MODE_NONE);
    // Ending for the submit flushes in the same call, so the second recorded begin is the resolve
    // pass.
    end_render_pass(cb, pass_end::submit_end);
    ASSERT_EQ(world().begun.size(), 2u);
    const Begun& resolve = world().begun[1];
    EXPECT_TRUE(resolve.depth && resolve.stencil);
    EXPECT_EQ(resolve.depth_resolve, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT);
    EXPECT_EQ(resolve.stencil_resolve, VK_RESOLVE_MODE_SAMPLE_ZERO_BIT);
    const uint32_t depth_bits = read_texel(image(d), VK_IMAGE_ASPECT_DEPTH_BIT);
    float depth;
    std::memcpy(&depth, &depth_bits, 4);
    // An exact comparison works, as 0.25 has an exact float form and sample zero is taken without
    // averaging.
    EXPECT_EQ(depth, 0.25f);
    EXPECT_EQ(read_texel(image(d), VK_IMAGE_ASPECT_STENCIL_BIT) & 0xFF, 7u);
}

// Also run with NX_PASS_BARRIER_NARROW: one global barrier to the fragment,
// compute and transfer stages, and the next vertex read must wait.
TEST_F(RenderPasses, ASingleSampledPassEndsWithOneBarrierAsSwitched) {
    const bool narrow = std::getenv("NX_PASS_BARRIER_NARROW") != nullptr;
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    const uint64_t d = add(VK_FORMAT_D32_SFLOAT);
    const auto before = render_pass_counters();
    begin_pass(cb, targets({a}, d), false);
    ASSERT_EQ(world().begun.size(), 1u);
    EXPECT_TRUE(world().begun[0].depth);
    // D32_SFLOAT has no stencil, so the pass must be begun without a stencil attachment.
    EXPECT_FALSE(world().begun[0].stencil);
    end_render_pass(cb, pass_end::draw);
    const auto after = render_pass_counters();
    // One barrier command is expected for colour and depth together, counted either as an
    // attachment or as a global barrier.
    EXPECT_EQ(after.attachment_barriers, before.attachment_barriers + (narrow ? 0 : 1))
        << "lavapipe reports synchronization2";
    EXPECT_EQ(after.global_barriers, before.global_barriers + (narrow ? 1 : 0));
    // The narrow barrier leaves out the vertex stages, so this flag has to remember that a later
    // vertex read still needs one.
    EXPECT_EQ(vertex_read_barrier_pending(), narrow);
    run();
}

// A frame of clears alone: the clear waits for a pass that never comes, so
// the submit's close runs it in a pass of its own. Multisampled, that pass's
// resolve must not outlive the submit: nothing would resolve it before the
// image is presented or read.
TEST_F(RenderPasses, AClearRunAloneAtTheSubmitEndIsResolvedBeforeItEnds) {
    RenderPassHooks hooks = test_hooks();
    // Connects the real deferred-clear functions, which test_hooks leaves out. The pass code needs
    // them to notice and run the waiting clear.
    hooks.deferred_clear_pending = deferred_clear_pending;
    hooks.deferred_clear_matches_pass = deferred_clear_matches_pass;
    hooks.fold_deferred_clear_into_pass = fold_deferred_clear_into_pass;
    hooks.flush_deferred_clear = flush_deferred_clear;
    hooks.deferred_clear_targets = deferred_clear_targets;
    set_render_pass_hooks(hooks);
    // The other direction: the clear code opens and closes passes through these functions.
    set_pass_hooks({pass_is_open, open_pass_matches, pass_extent, pass_sample_count,
                    begin_pass_for_targets, end_render_pass, close_pass, reset_target_state,
                    nullptr, nullptr});
    set_replay_image_source({&image_at, nullptr});
    world().msaa = 4;
    // fake_begin_msaa replaces the clear value of the pass with this colour, so it is set to the
    // same blue as the command below.
    world().msaa_clear = {{0.0f, 0.0f, 1.0f, 1.0f}}; // the companion's clear
    const uint64_t a = add(VK_FORMAT_R8G8B8A8_UNORM);
    fill(image(a), 0.0f);
    Cmd clear{};
    clear.op = static_cast<uint8_t>(CmdOp::ClearColor);
    clear.mask = 0xF;
    const float blue[4] = {0.0f, 0.0f, 1.0f, 1.0f};
    std::memcpy(clear.f, blue, sizeof blue);
    // With no pass open the clear is only noted, not recorded, as the next check shows.
    replay_clear_command(cb, targets({a}), clear);
    EXPECT_TRUE(deferred_clear_pending());

    // Runs the waiting clear in a pass of its own, ends that pass and resolves it, all before
    // returning. A record left over would show in the count below.
    close_pass(cb, pass_end::submit_end);
    EXPECT_FALSE(deferred_clear_pending());
    EXPECT_EQ(pending_lazy_records(), 0u);
    // Opaque blue: 0xFF in the third byte for blue and in the highest for alpha. The black fill
    // would have given 0.
    EXPECT_EQ(read_texel(image(a)), 0xFFFF0000u);

    // Puts the hooks back for the tests that follow, which expect no deferred clears.
    set_render_pass_hooks(test_hooks());
    set_pass_hooks({});
    set_replay_image_source({});
}

// Needs no device or fixture. Each counter gets a different number from 1 to 15, so two fields
// swapped in the text would be noticed; the seven flush reasons take 3 to 9 in index order.
TEST(Lazy148, TheStatisticsLine) {
    RenderPassCounters c{};
    c.deferred = 1;
    c.dropped = 2;
    for (uint64_t i = 0; i < 7; ++i) c.flushed[i] = 3 + i;
    c.resolve_passes = 10;
    c.anomalies = 11;
    c.pending_while_open = 12;
    c.depth_stencil_kept = 13;
    c.draw_breaks = 14;
    c.dropped_by_clears = 15;
    EXPECT_EQ(lazy148_statistics_line(c),
              "lazy148: deferred 1, dropped 2, flushed: begin-other 3 begin-single 4 dispatch 5 "
              "clear/copy 6 submit-end 7 invalid 8 sampled 9 (10 resolve passes), anomalies 11, "
              "pending-while-open 12; cmd153: depth/stencil kept past other passes 13, draw breaks "
              "14; cmd157: dropped by clears 15");
}

} // namespace
