#include "nx/nvn/shader/storage_images.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <map>
#include <memory>

namespace nx::nvn {

namespace {

using DummyMap = std::map<uint32_t, GpuImage*>; // by VkImageViewType

// Both live for the process, like their images.
DummyMap& dummies() {
    static auto* map = new DummyMap;
    return *map;
}
DummyMap& contract_dummies() {
    static auto* map = new DummyMap;
    return *map;
}

bool is_cube(VkImageViewType type) {
    return type == VK_IMAGE_VIEW_TYPE_CUBE || type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
}

// A forgotten image may never be answered from a dummy map; the dummies
// themselves are never forgotten, so this only guards against a handle that
// was handed over by mistake.
void purge_dummies(VkImage image, VkImageView) {
    for (DummyMap* map : {&dummies(), &contract_dummies()})
        for (auto it = map->begin(); it != map->end();)
            it = it->second->image == image ? map->erase(it) : std::next(it);
}

void register_purge() {
    static const bool registered = [] {
        add_image_purge(&purge_dummies);
        return true;
    }();
    (void)registered;
}

// A dummy that cannot be made leaves a binding without a view, which the
// device faults on later, far from here: stop at the cause.
[[noreturn]] void dummy_failed(const char* what, int result) {
    fatal_graphics_error("nvn/vk: %s failed (%d)", what, result);
}

// The create values of the dummy of a view type: R32_UINT, one texel, the
// image type and layer count that view type needs (six cube-compatible
// layers for the cube types), storage use and the transfers of its clear.
void dummy_create_values(VkImageViewType type, VkImageCreateInfo& image,
                         VkImageViewCreateInfo& view) {
    const uint32_t layers = is_cube(type) ? 6 : 1;
    image = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    image.flags = is_cube(type) ? VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT : 0;
    image.imageType = type == VK_IMAGE_VIEW_TYPE_3D ? VK_IMAGE_TYPE_3D
                      : type == VK_IMAGE_VIEW_TYPE_1D || type == VK_IMAGE_VIEW_TYPE_1D_ARRAY
                          ? VK_IMAGE_TYPE_1D
                          : VK_IMAGE_TYPE_2D;
    image.format = VK_FORMAT_R32_UINT;
    image.extent = {1, 1, 1};
    image.mipLevels = 1;
    image.arrayLayers = layers;
    image.samples = VK_SAMPLE_COUNT_1_BIT;
    image.tiling = VK_IMAGE_TILING_OPTIMAL;
    image.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.viewType = type;
    view.format = VK_FORMAT_R32_UINT;
    view.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, layers};
}

bool storable_format(VkFormat format) {
    if (!vkGetPhysicalDeviceFormatProperties) return false;
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(vk_physical_device(), format, &properties);
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) != 0;
}

GpuImage* make_dummy(VkImageViewType type, VkImageCreateInfo image_info,
                     VkImageViewCreateInfo view_info) {
    register_purge();
    const VkDevice device = vk_device();
    auto g = std::make_unique<GpuImage>();
    image_info.pNext = nullptr;
    VkResult r = vkCreateImage(device, &image_info, nullptr, &g->image);
    if (r != VK_SUCCESS || !g->image) dummy_failed("vkCreateImage", r);
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, g->image, &needs);
    const uint32_t memory_type =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (memory_type == kNoMemoryType) dummy_failed("find_memory_type (device-local)", 0);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = memory_type;
    r = vkAllocateMemory(device, &allocate, nullptr, &g->memory);
    if (r != VK_SUCCESS || !g->memory) dummy_failed("vkAllocateMemory", r);
    r = vkBindImageMemory(device, g->image, g->memory, 0);
    if (r != VK_SUCCESS) dummy_failed("vkBindImageMemory", r);
    view_info.pNext = nullptr;
    view_info.image = g->image;
    r = vkCreateImageView(device, &view_info, nullptr, &g->default_view);
    if (r != VK_SUCCESS || !g->default_view) dummy_failed("vkCreateImageView", r);
    g->format = image_info.format;
    g->aspect_mask = VK_IMAGE_ASPECT_COLOR_BIT;
    g->width = g->height = 1;
    g->layer_count = image_info.arrayLayers;
    g->view_type = uint32_t(type);
    g->storage = 1;
    // Read before anything wrote it, a dummy must hold zero, not whatever its
    // memory held: cleared and waited for before any command buffer binds it.
    clear_dummy_image(*g, VK_IMAGE_LAYOUT_GENERAL, false);
    return g.release();
}

VkImageView use_dummy(VkCommandBuffer cb, GpuImage& dummy) {
    transition_image(cb, dummy, VK_IMAGE_LAYOUT_GENERAL);
    return dummy.default_view;
}

VkImageView dummy_view(VkCommandBuffer cb, VkImageViewType type) {
    GpuImage*& slot = dummies()[uint32_t(type)];
    if (!slot) {
        VkImageCreateInfo image;
        VkImageViewCreateInfo view;
        dummy_create_values(type, image, view);
        slot = make_dummy(type, image, view);
    }
    return use_dummy(cb, *slot);
}

// The contract's own create values, made writable: storage use added, and a
// format that cannot be stored to (depth, or no storage support) replaced by
// R32_UINT with the colour aspect.
VkImageView contract_dummy_view(VkCommandBuffer cb, const ImageContract& contract) {
    const auto type = static_cast<VkImageViewType>(contract.view_type);
    GpuImage*& slot = contract_dummies()[contract.view_type];
    if (!slot) {
        VkImageCreateInfo image = contract.image;
        VkImageViewCreateInfo view = contract.view;
        image.usage |= VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        if (contract.depth || !storable_format(image.format)) {
            image.format = view.format = VK_FORMAT_R32_UINT;
            view.subresourceRange.aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
        }
        view.components = {};
        slot = make_dummy(type, image, view);
    }
    return use_dummy(cb, *slot);
}

// An image a shader may write as it is: made with storage use, one sample,
// colour only, and viewed without a swizzle (storage views must be identity).
bool can_store(const GpuImage* image) {
    if (!image || !image->image || !image->storage || image->sample_count > 1) return false;
    if (image->aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT) return false;
    for (int i = 0; i < 4; ++i)
        if (image->swizzle[i] != VK_COMPONENT_SWIZZLE_IDENTITY &&
            image->swizzle[i] != VK_COMPONENT_SWIZZLE_R + i)
            return false;
    return true;
}

// Written by the GPU from now on: no upload or first-use clear may replace
// what a shader stores.
void take_for_storage(VkCommandBuffer cb, GpuImage& image) {
    transition_image(cb, image, VK_IMAGE_LAYOUT_GENERAL);
    image.gpu_written = 1;
    image.uploaded = 1;
}

VkImageView own_storage_view(VkCommandBuffer cb, GpuImage& image, VkImageViewType type,
                             const TextureViewRecord* view) {
    TextureViewRecord one = view ? *view : TextureViewRecord{};
    one.level_count = 1;
    one.swizzle = 0;
    const VkImageView v = image_view_for(image, type, &one);
    if (v) take_for_storage(cb, image);
    return v;
}

} // namespace

VkImageViewType storage_view_type(const ShaderImageInfo& image) {
    switch (image.dim) {
    case 0: // 1D
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case 2: // 3D
        return VK_IMAGE_VIEW_TYPE_3D;
    case 3: // Cube
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    }
}

VkImageView storage_image_view(VkCommandBuffer cb, uint64_t texture, const ShaderImageInfo& info,
                               const TextureViewRecord* view) {
    const VkImageViewType type = storage_view_type(info);
    if (texture != 0) {
        const std::shared_ptr<GpuImage> image = prepare_texture(cb, texture);
        if (can_store(image.get()))
            if (const VkImageView v = own_storage_view(cb, *image, type, view)) return v;
    }
    return dummy_view(cb, type);
}

VkImageView storage_image_view_for_contract(VkCommandBuffer cb, uint64_t texture,
                                            const ImageContract& contract,
                                            const TextureViewRecord* view) {
    verify_image_contract(contract);
    const auto type = static_cast<VkImageViewType>(contract.view_type);
    if (texture != 0) {
        const std::shared_ptr<GpuImage> image = prepare_texture(cb, texture);
        if (image_materials_mode() == 2) {
            const ImageLease lease = lookup_submit_resource(texture);
            if (lease.image && lease_is_current(lease) && lease.image != image.get())
                fatal_graphics_error("Native storage helper disagrees with submit image identity");
        }
        if (can_store(image.get()))
            if (const VkImageView v = own_storage_view(cb, *image, type, view)) return v;
    }
    return contract_dummy_view(cb, contract);
}

VkImageView storage_image_view_for_binding(VkCommandBuffer cb, TextureBinding& binding,
                                           const ImageContract& contract) {
    const std::shared_ptr<GpuImage> image = prepare_bound_texture(cb, binding);
    if (can_store(image.get())) {
        if (const VkImageView v = bound_texture_vk_view(binding, contract, *image, true)) {
            take_for_storage(cb, *image);
            return v;
        }
    }
    return storage_image_view_for_contract(cb, 0, contract, nullptr);
}

const GpuImage* storage_dummy(VkImageViewType view_type) {
    const auto it = dummies().find(uint32_t(view_type));
    return it == dummies().end() ? nullptr : it->second;
}

const GpuImage* storage_contract_dummy(VkImageViewType view_type) {
    const auto it = contract_dummies().find(uint32_t(view_type));
    return it == contract_dummies().end() ? nullptr : it->second;
}

} // namespace nx::nvn
