// A device on the software driver for the replay-side clears, multisampled
// passes and transfers: GPU images made by hand and named by made-up texture
// addresses, a small pass code of the draw path's shape behind the pass
// hooks, counting wrappers in the function-table slots, and readback.
#pragma once

#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/cmd/target_set.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nx::test {

// Calls counted in the slots while a fixture runs.
struct VkCallCounts {
    int begin_rendering = 0, begin_render_pass = 0, clear_attachments = 0;
    int clear_colour_image = 0, clear_depth_stencil_image = 0;
    int copy_image = 0, blit_image = 0, copy_buffer_to_image = 0, draw = 0;
    int create_render_pass = 0, create_framebuffer = 0, destroy_framebuffer = 0;
    int create_graphics_pipelines = 0;
    // The load operations of the colour attachments of the last begin.
    std::vector<VkAttachmentLoadOp> last_colour_loads;
    VkAttachmentLoadOp last_depth_load = VK_ATTACHMENT_LOAD_OP_MAX_ENUM;
    // The last VkClearRect given to vkCmdClearAttachments.
    VkClearRect last_clear_rect{};
    // Fail the next creations of these with VK_ERROR_OUT_OF_DEVICE_MEMORY.
    bool fail_graphics_pipelines = false;
    bool fail_render_pass = false;
};
VkCallCounts& vk_calls();

// The small pass code: what the draw path does at pass begin and end, as far
// as clears and multisampled passes rely on it.
struct FakePasses {
    bool open = false;
    nx::nvn::TargetSet targets{};
    VkExtent2D extent{};
    uint32_t samples = 1;
    uint32_t requested_samples = 1; // the submission's AntiAliasing
    bool render_pass_object = false;
    uint32_t last_fold = 0;
    uint32_t cleared = 0;
    int begun = 0;
    bool scissor_set = false;
    int32_t scissor[4] = {};
};
FakePasses& fake_passes();

// The image a fixture made for the address, or null.
std::shared_ptr<nx::nvn::GpuImage> fixture_image(uint64_t address);

class ReplayDevice : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    // A 2D image with its default view, named by `address`.
    std::shared_ptr<nx::nvn::GpuImage> make_image(uint64_t address, VkFormat format, uint32_t width,
                                                  uint32_t height, uint32_t levels = 1,
                                                  uint32_t layers = 1);
    // A texture object for the address (ClearTexture and uploads look it up).
    void make_texture(uint64_t address, uint32_t nvn_format, uint32_t target = 1,
                      uint32_t samples = 0);

    // Starts recording into the context's command buffer.
    VkCommandBuffer begin();
    // Ends an open pass, submits and waits.
    void submit();
    // Texels of level/layer, tightly packed (colour, or depth as floats, or
    // stencil bytes with `aspect`).
    std::vector<uint8_t> read(nx::nvn::GpuImage& image, uint32_t level = 0, uint32_t layer = 0,
                              VkImageAspectFlags aspect = 0);
    // Fills every level and layer by transfer.
    void fill(nx::nvn::GpuImage& image, const float colour[4]);

    static nx::nvn::TargetSet targets(std::initializer_list<uint64_t> colour, uint64_t depth = 0);

    VkCommandBuffer cb_ = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<nx::nvn::GpuImage>> images_;
    static inline bool created_ = false;
};

// The texel at (x, y) of RGBA8 rows `width` wide.
std::array<uint8_t, 4> rgba_at(const std::vector<uint8_t>& texels, uint32_t width, uint32_t x,
                               uint32_t y);

// The NVN texture format whose Vulkan format is `format` (the first).
uint32_t nvn_format_of(VkFormat format);

nx::nvn::Cmd clear_colour_cmd(uint32_t slot, const float colour[4], uint32_t mask = 0xF);
nx::nvn::Cmd clear_depth_stencil_cmd(float depth, bool depth_write, uint32_t stencil,
                                     uint32_t stencil_mask);

} // namespace nx::test
