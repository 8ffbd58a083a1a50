/*
 * Makes and caches 1x1 placeholder images, one for each pair of view type and colour or depth. A
 * request looks in the shared map first; on a miss, make_dummy creates the image, its memory and
 * view from a contract, clears it and stores it. Failures on the way end the process instead of
 * returning a null view. Entries are not removed, so a returned view or pointer stays valid. The
 * map has no lock of its own, so calls that may add an entry must not overlap with others.
 */
#include "nx/nvn/resources/dummy_images.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/resources/draw_texture_switches.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/one_time_commands.h"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace nx::nvn {

namespace {

using DummyKey = std::pair<uint32_t, uint8_t>;
using DummyMap = std::map<DummyKey, GpuImage*>;

// The key's second part is 1 for depth and 0 for colour; other nonzero depth values must be
// reduced to 1 before they are used here.
DummyMap* g_dummies = nullptr;

// Creates the map if needed before it is dereferenced, so lookups work even when
// dummy_image_map_init was not called earlier.
DummyMap& dummies() {
    dummy_image_map_init();
    return *g_dummies;
}

bool is_cube(uint32_t view_type) {
    return view_type == VK_IMAGE_VIEW_TYPE_CUBE || view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
}

// Cube and array types fall through to 2D, apart from 1D arrays: in Vulkan a cube view is made on
// a 2D image, and its faces are array layers.
VkImageType image_type_for(uint32_t view_type) {
    if (view_type == VK_IMAGE_VIEW_TYPE_3D) return VK_IMAGE_TYPE_3D;
    if (view_type == VK_IMAGE_VIEW_TYPE_1D || view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY)
        return VK_IMAGE_TYPE_1D;
    return VK_IMAGE_TYPE_2D;
}

// Works at any stage of make_dummy, since handles not yet made are null and skipped. The view goes
// before its image, and the image before the memory bound to it.
void destroy_partial(GpuImage& g) {
    const VkDevice device = vk_device();
    if (g.default_view) vkDestroyImageView(device, g.default_view, nullptr);
    if (g.image) vkDestroyImage(device, g.image, nullptr);
    if (g.memory) vkFreeMemory(device, g.memory, nullptr);
}

// Every failure ends the process: a null view bound in a descriptor is a
// device fault later, far from its cause.
[[noreturn]] void dummy_failed(GpuImage* g, uint32_t view_type, bool depth) {
    destroy_partial(*g);
    delete g;
    fatal_graphics_error("nvn/vk: dummy image for view type %u (depth %d) cannot be made",
                         view_type, depth ? 1 : 0);
}

// Builds one dummy and returns its view. The caller must have found no entry for the key, because
// storing the result would replace the old pointer without freeing its image.
VkImageView make_dummy(const DummyKey& key, const VkImageCreateInfo& image_info,
                       const VkImageViewCreateInfo& view_info, uint32_t aspect) {
    const VkDevice device = vk_device();
    const uint32_t view_type = key.first;
    const bool depth = key.second != 0;
    auto* g = new GpuImage;
    if (!vk_check(vkCreateImage(device, &image_info, nullptr, &g->image), "vkCreateImage") ||
        !g->image) {
        // After a failed call the output handle is not to be relied on. Resetting it keeps
        // destroy_partial from destroying something that was never made.
        g->image = VK_NULL_HANDLE;
        dummy_failed(g, view_type, depth);
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, g->image, &needs);
    // The type must be among those the image allows and also be device-local; there is no second
    // try with host memory.
    const uint32_t type =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == kNoMemoryType) dummy_failed(g, view_type, depth);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type;
    if (!vk_check(vkAllocateMemory(device, &allocate, nullptr, &g->memory), "vkAllocateMemory") ||
        !g->memory) {
        g->memory = VK_NULL_HANDLE;
        dummy_failed(g, view_type, depth);
    }
    // Memory has to be bound before the view is created, as Vulkan requires for a non-sparse
    // image.
    if (!vk_check(vkBindImageMemory(device, g->image, g->memory, 0), "vkBindImageMemory"))
        dummy_failed(g, view_type, depth);
    g->format = image_info.format;
    g->aspect_mask = aspect;
    g->layer_count = image_info.arrayLayers;
    g->width = g->height = 1;
    g->view_type = view_type;
    // The contract is written before any image exists, so the handle is filled in on a local copy.
    VkImageViewCreateInfo view = view_info;
    view.image = g->image;
    if (!vk_check(vkCreateImageView(device, &view, nullptr, &g->default_view),
                  "vkCreateImageView") ||
        !g->default_view) {
        g->default_view = VK_NULL_HANDLE;
        dummy_failed(g, view_type, depth);
    }

    // Cleared before it enters the map, so a lookup cannot find a dummy with undefined texels or
    // in a layout that shaders cannot read. The magenta switch is asked here and settles this
    // dummy's colour for good.
    clear_dummy_image(*g, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, dummy_magenta());
    dummies()[key] = g;
    return g->default_view;
}

// Waits on all earlier commands and covers every level and layer of the image. This is broad, but
// it runs just twice per clear.
void image_barrier(VkCommandBuffer cb, const GpuImage& g, VkImageLayout from, VkImageLayout to) {
    auto barrier = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = from;
    barrier.newLayout = to;
    barrier.srcQueueFamilyIndex = barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = g.image;
    barrier.subresourceRange = {g.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
}

const GpuImage* find_dummy(uint32_t view_type, bool depth) {
    const DummyMap& map = dummies();
    const auto it = map.find({view_type, depth ? uint8_t{1} : uint8_t{0}});
    // An entry without an image counts as missing.
    return it != map.end() && it->second && it->second->image ? it->second : nullptr;
}

} // namespace

// Moves the image to the transfer layout, clears it and moves it on to `layout`. The recorded
// layout is updated only after the commands succeeded, so it does not run ahead of the image.
void clear_dummy_image(GpuImage& g, VkImageLayout layout, bool magenta) {
    const VkImageSubresourceRange range{g.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                        VK_REMAINING_ARRAY_LAYERS};
    const bool cleared = run_one_time_commands([&](VkCommandBuffer once) {
        // Starting from the undefined layout lets the old texels be discarded, which is fine
        // because the clear overwrites the whole image.
        image_barrier(once, g, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
        if (g.aspect_mask & VK_IMAGE_ASPECT_DEPTH_BIT) {
            // Depth dummies are filled with 1.0, the far end of the usual range, and ignore the
            // magenta switch.
            const VkClearDepthStencilValue value{1.0f, 0};
            vkCmdClearDepthStencilImage(once, g.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value,
                                        1, &range);
        } else {
            VkClearColorValue value{};
            // Red, blue and alpha become 1 and green stays 0, giving (1, 0, 1, 1). Without the
            // switch the texels are (0, 0, 0, 0), with zero alpha.
            if (magenta) value.float32[0] = value.float32[2] = value.float32[3] = 1.0f;
            vkCmdClearColorImage(once, g.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &value, 1,
                                 &range);
        }
        image_barrier(once, g, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
    });
    if (!cleared)
        fatal_graphics_error("nvn/vk: dummy image for view type %u cannot be cleared", g.view_type);
    g.layout = static_cast<uint32_t>(layout);
}

void dummy_image_map_init() {
    if (!g_dummies) g_dummies = new DummyMap; // kept for the process, like its images
}

// Describes a dummy without calling Vulkan. A depth cube gives six layers, the cube flag and D32;
// a 2D colour view gives one layer of RGBA8. A cube array also gets six layers, which is exactly
// one cube.
ImageContract dummy_image_contract(VkImageViewType view_type, bool depth) {
    ImageContract c{};
    c.view_type = static_cast<uint32_t>(view_type);
    c.depth = depth ? 1 : 0;
    const uint32_t layers = is_cube(view_type) ? 6 : 1;
    const VkFormat format = depth ? VK_FORMAT_D32_SFLOAT : VK_FORMAT_R8G8B8A8_UNORM;
    c.image.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    c.image.flags = is_cube(view_type) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    c.image.imageType = image_type_for(view_type);
    c.image.format = format;
    c.image.extent = {1, 1, 1};
    c.image.mipLevels = 1;
    c.image.arrayLayers = layers;
    c.image.samples = VK_SAMPLE_COUNT_1_BIT;
    c.image.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Transfer destination is needed for the clear, sampled for the shaders that read the dummy.
    c.image.usage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    c.image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    c.image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    c.view.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    c.view.viewType = view_type;
    c.view.format = format;
    c.view.subresourceRange = {depth ? VkImageAspectFlags{VK_IMAGE_ASPECT_DEPTH_BIT}
                                     : VkImageAspectFlags{VK_IMAGE_ASPECT_COLOR_BIT},
                               0, 1, 0, layers};
    return c;
}

bool ImageContract::has_dummy_image() const {
    return dummy_image_exists(static_cast<VkImageViewType>(view_type), depth != 0);
}

VkImageView dummy_image_view(VkCommandBuffer cb, VkImageViewType view_type, bool depth) {
    if (const GpuImage* g = find_dummy(view_type, depth)) return g->default_view;
    const ImageContract c = dummy_image_contract(view_type, depth);
    (void)cb; // the clear runs on its own
    // The aspect is given as a number: 1 is Vulkan's colour bit and 2 its depth bit. It must agree
    // with the view's aspect, since the barriers and the clear use it.
    return make_dummy({c.view_type, c.depth}, c.image, c.view, depth ? 2 : 1);
}

VkImageView dummy_image_for_view_type(VkCommandBuffer cb, ShaderImageType type) {
    return dummy_image_view(cb, view_type_for_image_dim(type), type.depth != 0);
}

VkImageView dummy_image_for_contract(VkCommandBuffer cb, const ImageContract& contract) {
    // Checked before the lookup, so a wrong contract is caught even when its dummy already exists
    // and the contract's values would not be used.
    verify_image_contract(contract);
    if (const GpuImage* g = find_dummy(contract.view_type, contract.depth != 0))
        return g->default_view;
    VkImageCreateInfo image = contract.image;
    // Cleared on a local copy, so vkCreateImage follows no chained pointer from the contract and
    // the caller's contract stays as it was.
    image.pNext = nullptr;
    (void)cb; // the clear runs on its own
    // Depth is reduced to 0 or 1 to match the key find_dummy builds; a raw value of 2 would be
    // stored where no lookup finds it.
    return make_dummy({contract.view_type, contract.depth != 0 ? uint8_t{1} : uint8_t{0}}, image,
                      contract.view, contract.depth != 0 ? 2u : 1u);
}

bool dummy_image_exists(VkImageViewType view_type, bool depth) {
    return find_dummy(view_type, depth) != nullptr;
}

bool dummy_image_exists(ShaderImageType type) {
    return dummy_image_exists(view_type_for_image_dim(type), type.depth != 0);
}

// Only looks up: null means no dummy was made yet for this pair, and none is made here.
const GpuImage* dummy_image(VkImageViewType view_type, bool depth) {
    return find_dummy(view_type, depth);
}

// switch VORELIN_VULKAN_IMAGE_MATERIALS [1]: The texture gather's plans per shader list: 0 the
// compatibility road, 1 plans, 2 every plan and image contract checked.
int image_materials_mode() {
    static const int mode = [] {
        const std::optional<std::string> v = nx::env::value("VORELIN_VULKAN_IMAGE_MATERIALS");
        // Unset gives 1. Text that does not start with a number parses as 0, so a mistyped value
        // selects mode 0, not the default.
        return v ? static_cast<int>(std::strtol(v->c_str(), nullptr, 10)) : 1;
    }();
    return mode;
}

// Does nothing unless the mode is 2. It rebuilds the expected contract from the view type and
// depth alone, compares it field by field and ends the process on a difference.
void verify_image_contract(const ImageContract& contract) {
    if (image_materials_mode() != 2) return;
    const ImageContract want =
        dummy_image_contract(static_cast<VkImageViewType>(contract.view_type), contract.depth != 0);
    const VkImageCreateInfo &i = contract.image, &w = want.image;
    const VkImageViewCreateInfo &v = contract.view, &wv = want.view;
    // The literal ones and zeros are what dummy_image_contract sets for every kind. Tiling,
    // sharing mode and initial layout are not compared, so a difference there goes unnoticed. A
    // new field in the contract needs its own test here.
    const bool holds = i.sType == w.sType && i.pNext == nullptr && i.flags == w.flags &&
                       i.imageType == w.imageType && i.format == w.format && i.extent.width == 1 &&
                       i.extent.height == 1 && i.extent.depth == 1 && i.mipLevels == 1 &&
                       i.arrayLayers == w.arrayLayers && i.samples == w.samples &&
                       i.usage == w.usage && v.viewType == wv.viewType && v.format == w.format &&
                       v.subresourceRange.aspectMask == wv.subresourceRange.aspectMask &&
                       v.subresourceRange.baseMipLevel == 0 && v.subresourceRange.levelCount == 1 &&
                       v.subresourceRange.baseArrayLayer == 0 &&
                       v.subresourceRange.layerCount == w.arrayLayers;
    if (!holds)
        fatal_graphics_error("Native image allocation/view values differ from compatibility "
                             "contract");
}

} // namespace nx::nvn
