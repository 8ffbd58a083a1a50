/*
 * Finds, makes, shares and retires the Vulkan images behind guest textures. A lookup tries the
 * lease hook, then the image the texture already holds, an image alive under the same key, a
 * parked one, and last a newly created one. A released image is parked for reuse when it was a
 * render target and otherwise retired under a submit serial. age_reusable_images must run
 * regularly with the last completed serial: it is the step that retires stale parked images,
 * destroys retired ones and recycles staging buffers. One process-wide state holds the maps,
 * lists, counters and hooks, and its mutex is not held during the Vulkan destroy calls.
 */
#include "nx/nvn/resources/gpu_image.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/image_switches.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/submit_serials.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace nx::nvn {
namespace {

// The stamp is a count of aging steps, not a submit serial, so the two must not be compared with
// each other.
struct ParkedImage {
    uint64_t stamp;
    std::shared_ptr<GpuImage> image;
};
// Destroyed once the completed serial has reached `serial`, and then only if this entry holds the
// last reference.
struct RetiredImage {
    uint64_t serial;
    std::shared_ptr<GpuImage> image;
};
// Plain handles with no destructor, so a buffer must sit in exactly one of the two staging lists.
// Dropping an entry without destroying it would leak the buffer and its memory.
struct StagingBuffer {
    VkDeviceMemory memory;
    VkBuffer buffer;
    uint64_t serial;
    uint64_t size = 0;
    void* mapped = nullptr;
};

// Finished staging buffers kept for the next large uploads: a fresh buffer
// costs an allocation and first-touch faults over every page it maps.
constexpr uint64_t kKeptStagingBytes = 64ull << 20;

struct ImageState {
    // Replay thread only.
    std::map<ImageKey, std::weak_ptr<GpuImage>> share;
    // Pairs of guest format and usage already logged. Usage 0 stands for a format that got no
    // image at all, which cannot clash with a real usage because those have at least the transfer
    // and sampled bits.
    std::set<std::pair<uint32_t, uint32_t>> reported;
    // The mutex guards the three lists below: textures die on whatever thread
    // reclaims retired objects, and staging buffers are made by uploads.
    std::mutex mutex;
    // One parked image per key, held strongly. The same image stays reachable through the weak
    // entry in `share`.
    std::map<ImageKey, ParkedImage> reuse;
    std::vector<RetiredImage> retired;
    std::vector<StagingBuffer> staging;
    std::vector<StagingBuffer> free_staging;
    // The sum of the sizes in free_staging. It must change with that list, or the 64 MiB limit
    // drifts.
    uint64_t free_staging_bytes = 0;
    // The clock for parked images: one tick per call of age_reusable_images.
    uint64_t aging_steps = 0;
    std::atomic<uint64_t> images_reused{0};
    std::atomic<uint64_t> textures_shared{0};
    std::atomic<uint64_t> images_created{0};
    std::atomic<uint64_t> staging_buffers{0};
    std::atomic<uint64_t> staging_bytes{0};
    GpuImageHooks hooks{};
};

ImageState& state() {
    static ImageState* const instance = new ImageState; // textures may die at exit
    return *instance;
}
const bool hooks_counted =
    nx::census::members("nx/nvn/resources", "set_gpu_image_hooks", "GpuImageHooks", state().hooks,
                        {"submit_image_lease", "record_image_lease", "invalidate_image_lease",
                         "end_open_pass", "release_msaa_image", "profile_mark", "note_astc_decode"});

// The serial a retired object waits for: the submit queued next, which is the
// earliest that can still hold commands recorded before the retirement.
uint64_t retire_serial() {
    return last_submitted_serial() + 1;
}

// Must run before a texture gets a different image, as texture_image would otherwise go on
// returning the one leased earlier for the address.
void drop_lease(uint64_t address) {
    if (auto invalidate = state().hooks.invalidate_image_lease) invalidate(address);
}

// Such a texture gets an R8G8B8A8 image from create_image, unlike other textures of format 1. The
// view swizzle is not part of ImageKey, so code that matches by key has to ask for this case
// separately.
bool r8_alpha_case(const Texture& t) {
    return t.format == 1 && t.view_swizzle.load(std::memory_order_relaxed) == 0x02010101u;
}

// Host address 0 identifies no memory, so unrelated textures would meet under one key. In the
// strict mode any non-zero view swizzle prevents sharing, in the other mode only the special R8
// case does.
bool shareable(const Texture& t) {
    if (!image_share_enabled() || t.host_address == 0) return false;
    if (share_needs_no_pool_swizzle()) return t.view_swizzle.load(std::memory_order_relaxed) == 0;
    return !r8_alpha_case(t);
}

// Values above 5 are treated as 5. For example 2 (R) becomes 3, VK_COMPONENT_SWIZZLE_R, and 9
// becomes 6, VK_COMPONENT_SWIZZLE_A. Vulkan's 0, IDENTITY, is not produced.
VkComponentSwizzle to_vk_swizzle(uint8_t nvn) {
    // NVN 0 ZERO, 1 ONE, 2 R, 3 G, 4 B, 5 A are Vulkan's 1 to 6.
    return static_cast<VkComponentSwizzle>(std::min<uint32_t>(nvn, 5) + 1);
}

// Target 3 is the 1D array, 9 the cube array, and 4 and 6 get 2D array views. The single cube, 8,
// is left out, so callers that count layers test for it themselves.
bool array_target(uint32_t target) {
    return target == 3 || target == 4 || target == 6 || target == 9;
}

// 0 and 1 both give 0, and 1920 gives 10 because 1024 <= 1920 < 2048.
uint32_t floor_log2(uint32_t v) {
    uint32_t r = 0;
    while (v >>= 1) ++r;
    return r;
}

// A successful query only says that the combination exists. The device may still allow fewer
// levels or layers or a smaller extent than `info` asks for, so those are compared too.
bool probe_usage(VkFormat format, VkImageType type, VkImageUsageFlags usage,
                 VkImageCreateFlags flags, const VkImageCreateInfo& info) {
    VkImageFormatProperties limits{};
    if (vkGetPhysicalDeviceImageFormatProperties(vk_physical_device(), format, type,
                                                 VK_IMAGE_TILING_OPTIMAL, usage, flags,
                                                 &limits) != VK_SUCCESS)
        return false;
    return info.mipLevels <= limits.maxMipLevels && info.arrayLayers <= limits.maxArrayLayers &&
           info.extent.width <= limits.maxExtent.width &&
           info.extent.height <= limits.maxExtent.height &&
           info.extent.depth <= limits.maxExtent.depth;
}

// True the first time a pair is seen. It takes no lock, so it belongs on the replay thread like
// the set it fills.
bool report_once(uint32_t nvn_format, uint32_t usage) {
    return state().reported.insert({nvn_format, usage}).second;
}

// Accepts a partly built image, since null handles are skipped. The handles are nulled afterwards
// so that a repeated call does nothing and a holder can tell from a null `image` that the objects
// are gone.
void destroy_image_objects(GpuImage& image) {
    const VkDevice device = vk_device();
    if (image.default_view) vkDestroyImageView(device, image.default_view, nullptr);
    if (image.image) vkDestroyImage(device, image.image, nullptr);
    if (image.memory) vkFreeMemory(device, image.memory, nullptr);
    image.default_view = VK_NULL_HANDLE;
    image.image = VK_NULL_HANDLE;
    image.memory = VK_NULL_HANDLE;
}

// Returns null when the GPU supports no usable variant or when an image or memory call fails,
// after destroying what was made. The new image is in no map or list yet: image_for_texture
// registers it.
std::shared_ptr<GpuImage> create_image(uint64_t address, const Texture& t) {
    auto gi = std::make_shared<GpuImage>();
    GpuImage& g = *gi;
    const bool one_d = one_d_images_enabled();
    const uint32_t target = t.target;

    // An image decoded on the CPU takes the decoded Vulkan format, while nvn_format below keeps
    // the guest's compressed one.
    VkFormat format = bc_decoded_on_cpu(t.format)
                          ? static_cast<VkFormat>(bc_decoded_format(t.format))
                          : to_vk_format(t.format);
    g.nvn_format = t.format;
    if (r8_alpha_case(t)) {
        format = VK_FORMAT_R8G8B8A8_UNORM;
        g.fixed_swizzle = 1;
    }
    // Indexed by aspect class, in VkImageAspectFlags bits: 1 colour, 2 depth, 4 stencil, 6 depth
    // with stencil. The mask with 3 keeps the index inside the table.
    static constexpr uint32_t kAspects[4] = {1, 2, 4, 6};
    g.aspect_mask = kAspects[static_cast<uint32_t>(format_aspect_class(t.format)) & 3];
    if (g.fixed_swizzle) g.aspect_mask = 1;

    g.width = std::max(t.width, 1u);
    g.height = (one_d || (target != 0 && target != 3)) ? std::max(t.height, 1u) : 1u;

    uint32_t layers_or_depth = t.depth;
    // With 1D images off, a 1D array is made as a 2D array one texel high, and its layer count may
    // stand in either field. Depth 1 and height 6 give 6 layers, while depth 4 gives 4 whatever
    // the height.
    if (target == 3 && !one_d) layers_or_depth = t.depth >= 2 ? t.depth : t.height;
    layers_or_depth = std::max(layers_or_depth, 1u);
    if (target == 2) {
        g.layer_count = 1;
        g.depth = layers_or_depth;
    } else {
        g.depth = 1;
        g.layer_count = (array_target(target) || target == 8) ? layers_or_depth : 1;
        // Vulkan requires at least six layers for a cube-compatible image, so a cube declared with
        // depth 1 is raised to 6.
        if ((target == 8 || target == 9) && g.layer_count < 6) g.layer_count = 6;
    }
    const uint32_t largest = std::max({g.width, g.height, g.depth});
    // Vulkan rejects more levels than the full chain has. A 256x64 texture that declares 12 levels
    // gets floor_log2(256) + 1 = 9.
    g.level_count = std::min(std::max(t.levels, 1u), floor_log2(largest) + 1);

    // The order matters: array_target is also true for 9 and 3, so the cube array and the 1D array
    // have to be picked before the general 2D array case.
    if (target == 2)
        g.view_type = VK_IMAGE_VIEW_TYPE_3D;
    else if (target == 9)
        g.view_type = VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
    else if (target == 8)
        g.view_type = VK_IMAGE_VIEW_TYPE_CUBE;
    else if (one_d && target == 3)
        g.view_type = VK_IMAGE_VIEW_TYPE_1D_ARRAY;
    else if (one_d && target == 0)
        g.view_type = VK_IMAGE_VIEW_TYPE_1D;
    else if (array_target(target))
        g.view_type = VK_IMAGE_VIEW_TYPE_2D_ARRAY;
    else
        g.view_type = VK_IMAGE_VIEW_TYPE_2D;

    // An unknown format still yields a colour image, so the texture has something to bind. This
    // has to come before `colour` and the usage bits are derived from the aspect.
    if (format == VK_FORMAT_UNDEFINED) {
        render_log("nvn/vk: texture %llx has format %#x with no Vulkan equivalent",
                   static_cast<unsigned long long>(address), t.format);
        format = VK_FORMAT_R8G8B8A8_UNORM;
        g.aspect_mask = 1;
    }
    g.format = format;
    const bool colour = g.aspect_mask == 1;

    const FormatBlock block = format_block_info(t.format);
    // By the guest's table: an image decoded on the CPU keeps the usage of
    // its compressed format.
    const bool compressed = block.width >= 2 || block.height >= 2;

    // A format list names exactly the formats views may reinterpret the
    // image as, which lets drivers keep compression they would drop for an
    // open-ended MUTABLE_FORMAT.
    VkFormat list_formats[2] = {};
    auto format_list =
        vk_struct<VkImageFormatListCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_FORMAT_LIST_CREATE_INFO);
    // Depth and stencil images and those with a fixed swizzle are viewed in their own format only.
    bool mutable_format = colour && !g.fixed_swizzle;
    if (mutable_format && ubwc_format_lists()) {
        if (format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R8G8B8A8_SRGB) {
            list_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
            list_formats[1] = VK_FORMAT_R8G8B8A8_SRGB;
        } else if (format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB) {
            list_formats[0] = VK_FORMAT_B8G8R8A8_UNORM;
            list_formats[1] = VK_FORMAT_B8G8R8A8_SRGB;
        } else {
            // With format lists on, only the two UNORM and SRGB pairs above are listed. Other
            // uncompressed formats lose the mutable flag, and compressed ones keep it without a
            // list.
            mutable_format = compressed;
        }
        // VK_FORMAT_UNDEFINED is 0, so a non-zero first entry means that one of the pairs was
        // filled in.
        if (list_formats[0]) {
            format_list.viewFormatCount = 2;
            format_list.pViewFormats = list_formats;
        }
    }
    g.mutable_format = mutable_format ? 1 : 0;

    VkImageCreateFlags flags = 0;
    if (target == 8 || target == 9) flags |= VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    // Lets 2D and 2D array views be made of the slices of a 3D image.
    if (target == 2) flags |= VK_IMAGE_CREATE_2D_ARRAY_COMPATIBLE_BIT;
    if (mutable_format) flags |= VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT;

    const bool image_1d = one_d && (target == 0 || target == 3);
    const VkImageType type =
        target == 2 ? VK_IMAGE_TYPE_3D : (image_1d ? VK_IMAGE_TYPE_1D : VK_IMAGE_TYPE_2D);

    auto info = vk_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
    // The list and its formats are locals that Vulkan reads through pointers, so they must stay in
    // scope until vkCreateImage returns.
    info.pNext = format_list.viewFormatCount ? &format_list : nullptr;
    info.flags = flags;
    info.imageType = type;
    info.format = format;
    info.extent = {g.width, image_1d ? 1u : g.height, g.depth};
    info.mipLevels = g.level_count;
    info.arrayLayers = g.layer_count;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    VkImageUsageFlags usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                              VK_IMAGE_USAGE_SAMPLED_BIT;
    // Block-compressed formats cannot be rendered to, so they get neither attachment bit. An image
    // decoded on the CPU is treated the same way, because `compressed` follows the guest format.
    if (!compressed)
        usage |= colour ? VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT
                        : VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(vk_physical_device(), format, &properties);
    if ((properties.optimalTilingFeatures & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT) && colour &&
        !compressed) {
        usage |= VK_IMAGE_USAGE_STORAGE_BIT;
        g.storage = 1;
    }

    // From the full usage down: without storage, then without storage and attachments. The first
    // one the device accepts wins, so a texture that can merely be sampled and copied is preferred
    // to none.
    const VkImageUsageFlags tries[3] = {
        usage, usage & ~VkImageUsageFlags{VK_IMAGE_USAGE_STORAGE_BIT},
        usage &
            ~VkImageUsageFlags{VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT |
                               VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT}};
    int chosen = -1;
    for (int i = 0; i < 3 && chosen < 0; ++i) {
        // Skips a probe that would repeat the last one. A depth image never had the storage bit,
        // so its second try equals the first, and for a compressed format all three are equal.
        if (i > 0 && tries[i] == tries[i - 1]) continue;
        if (probe_usage(format, type, tries[i], flags, info)) chosen = i;
    }
    if (chosen < 0) {
        if (report_once(t.format, 0))
            render_log("nvn/vk: format %#x (Vulkan %d) %ux%ux%u, %u levels, %u layers, type %d, "
                       "flags %#x: not supported by this GPU, texture left without an image",
                       t.format, static_cast<int>(format), g.width, info.extent.height, g.depth,
                       g.level_count, g.layer_count, static_cast<int>(type), flags);
        return nullptr;
    }
    if (chosen > 0) {
        if (report_once(t.format, tries[chosen]))
            render_log("nvn/vk: format %#x (Vulkan %d): usage %#x not supported, made with %#x",
                       t.format, static_cast<int>(format), usage, tries[chosen]);
        // The record must match the usage the image really has, or a storage view could be
        // requested on an image made without that bit.
        if (!(tries[chosen] & VK_IMAGE_USAGE_STORAGE_BIT)) g.storage = 0;
    }
    info.usage = tries[chosen];

    const VkDevice device = vk_device();
    if (!vk_check(vkCreateImage(device, &info, nullptr, &g.image), "vkCreateImage")) {
        g.image = VK_NULL_HANDLE;
        return nullptr;
    }
    VkMemoryRequirements needs{};
    vkGetImageMemoryRequirements(device, g.image, &needs);
    const uint32_t type_index =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type_index == kNoMemoryType) {
        render_log("nvn/vk: no device-local memory type for an image (types %#x)",
                   needs.memoryTypeBits);
        destroy_image_objects(g);
        return nullptr;
    }
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    allocate.memoryTypeIndex = type_index;
    if (!vk_check(vkAllocateMemory(device, &allocate, nullptr, &g.memory), "vkAllocateMemory")) {
        // destroy_image_objects frees any non-null handle, so memory that was not allocated has to
        // read as null before the call.
        g.memory = VK_NULL_HANDLE;
        destroy_image_objects(g);
        return nullptr;
    }
    if (!vk_check(vkBindImageMemory(device, g.image, g.memory, 0), "vkBindImageMemory")) {
        destroy_image_objects(g);
        return nullptr;
    }

    // The guest's swizzle is only recorded here. The default view below does not apply it.
    for (int i = 0; i < 4; ++i) g.swizzle[i] = to_vk_swizzle(t.swizzle[i]);

    auto view = vk_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    view.image = g.image;
    view.viewType = static_cast<VkImageViewType>(g.view_type);
    view.format = format;
    // A view used for sampling may name only one of depth and stencil, so a combined image is
    // viewed by its depth. Barriers still use the full aspect mask.
    view.subresourceRange.aspectMask = g.aspect_mask == 6 ? 2u : g.aspect_mask;
    view.subresourceRange.levelCount = VK_REMAINING_MIP_LEVELS;
    view.subresourceRange.layerCount = VK_REMAINING_ARRAY_LAYERS;
    // A failed view does not fail the image: it is returned with a null default_view, which users
    // of that field must expect.
    if (!vk_check(vkCreateImageView(device, &view, nullptr, &g.default_view), "vkCreateImageView"))
        g.default_view = VK_NULL_HANDLE;

    const uint64_t count = state().images_created.fetch_add(1, std::memory_order_relaxed) + 1;
    if (count % 1000 == 0)
        render_log("nvn/vk: image %llu for texture %llx (memory %llx): %ux%u x%u layers, %u "
                   "levels, target %u format %#x -> %d",
                   static_cast<unsigned long long>(count), static_cast<unsigned long long>(address),
                   static_cast<unsigned long long>(t.host_address), g.width, g.height,
                   g.layer_count, g.level_count, target, t.format, static_cast<int>(format));
    return gi;
}

// Takes the parked entry away only if it holds this very image. False means that the image came
// from a live texture or from the retired list, which the caller counts as sharing and not as
// reuse. The caller holds its own reference, so the erase cannot drop the last one.
bool unpark(const ImageKey& key, const GpuImage* image) {
    ImageState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.reuse.find(key);
    if (it == s.reuse.end() || it->second.image.get() != image) return false;
    s.reuse.erase(it);
    s.images_reused.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// A texture's image reference is also written by the registry's writers
// (slot copies borrow their source's image), so the replay reads and stores
// it under the registry's lock, shared.
std::shared_ptr<GpuImage> held_image(const Texture& texture) {
    SharedRegistryLock lock;
    return texture.image;
}

// The first image stored wins. The caller must go on with the returned image, which may differ
// from the one it passed in.
std::shared_ptr<GpuImage> store_image(Texture& texture, std::shared_ptr<GpuImage> image) {
    std::shared_ptr<GpuImage> lost;
    std::shared_ptr<GpuImage> result;
    {
        SharedRegistryLock lock;
        if (texture.image) {
            lost = std::move(image); // given one meanwhile: keep that
        } else {
            texture.image = std::move(image);
        }
        result = texture.image;
    }
    // A losing image that nobody else holds goes through the retired list, because only the aging
    // step destroys its Vulkan objects. If another holder exists, dropping this reference is
    // enough. The registry lock has already been let go when the mutex is taken.
    if (lost && lost.use_count() == 1 && lost->image) {
        std::lock_guard<std::mutex> guard(state().mutex);
        state().retired.push_back({retire_serial(), std::move(lost)});
    }
    return result;
}

void release_hook(Texture& texture) {
    release_texture_image(texture);
}

// The function-local static makes the registration happen once. image_for_texture calls this
// before it hands out an image, so that a dying texture returns its image through
// release_texture_image.
void install_release_hook() {
    static const bool installed = [] {
        set_texture_image_release(&release_hook);
        return true;
    }();
    (void)installed;
}

} // namespace

// Says which textures may use the same image: same host memory, format, shape and samples. With
// the swizzle key on, {2, 3, 4, 5} adds 0x05040302. With it off the word stays 0, and textures
// that differ only in swizzle match.
ImageKey image_key(const Texture& t) {
    uint32_t swizzle_word = 0;
    if (key_swizzle_enabled())
        swizzle_word = uint32_t{t.swizzle[0]} | uint32_t{t.swizzle[1]} << 8 |
                       uint32_t{t.swizzle[2]} << 16 | uint32_t{t.swizzle[3]} << 24;
    return {t.host_address, t.format, t.width,   t.height,    t.depth,
            t.levels,       t.target, t.samples, swizzle_word};
}

// Replay thread only, since `share` is read and written without a lock. Null means that no image
// could be made. The texture then stays without one, so the next uncached lookup tries again.
std::shared_ptr<GpuImage> image_for_texture(uint64_t address, Texture& texture) {
    if (std::shared_ptr<GpuImage> held = held_image(texture)) return held;
    install_release_hook();
    ImageState& s = state();
    const ImageKey key = image_key(texture);
    if (shareable(texture)) {
        const auto it = s.share.find(key);
        if (it != s.share.end()) {
            // The lock can also revive an image waiting in the retired list. The aging step then
            // finds more than one reference and drops its entry without destroying anything.
            std::shared_ptr<GpuImage> shared = it->second.lock();
            // A held record may already have lost its Vulkan image. An image with a fixed swizzle
            // can sit under the same key as a plain texture, as the key has no view swizzle, so it
            // is refused here.
            if (shared && shared->image && !shared->fixed_swizzle) {
                // A parked image is still in the share map: taking it from
                // there is a reuse, and the reuse map must let go of it, or
                // aging would retire an image a live texture holds.
                if (!unpark(key, shared.get())) {
                    const uint64_t before =
                        s.textures_shared.fetch_add(1, std::memory_order_relaxed);
                    // Tests the count before the increment, so the first sharing is logged, then
                    // the 1001st.
                    if (before % 1000 == 0)
                        render_log("nvn/vk: %llu textures shared an image with another",
                                   static_cast<unsigned long long>(before + 1));
                }
                drop_lease(address);
                return store_image(texture, std::move(shared));
            }
        }
    }
    // Also reached by textures that may not share: a parked image has no live owner, so taking it
    // over is not sharing.
    if (std::shared_ptr<GpuImage> parked = take_reusable_image(texture)) {
        drop_lease(address);
        return store_image(texture, std::move(parked));
    }
    std::shared_ptr<GpuImage> made = create_image(address, texture);
    if (!made) return nullptr;
    drop_lease(address);
    // Registered even if this texture may not share, because the check is made on lookup. It
    // replaces an older entry for the key, and must come before `made` is moved from.
    if (texture.host_address) s.share[key] = made;
    return store_image(texture, std::move(made));
}

// Ownership passes to the caller. With the entry gone, aging can no longer retire the image while
// it is in use. Takes the mutex itself, so it must not be called with it held.
std::shared_ptr<GpuImage> take_reusable_image(const Texture& texture) {
    if (!image_reuse_enabled() || texture.host_address == 0) return nullptr;
    ImageState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto it = s.reuse.find(image_key(texture));
    if (it == s.reuse.end()) return nullptr;
    std::shared_ptr<GpuImage> image = std::move(it->second.image);
    s.reuse.erase(it);
    s.images_reused.fetch_add(1, std::memory_order_relaxed);
    return image;
}

std::shared_ptr<GpuImage> texture_image_uncached(uint64_t address) {
    Texture* texture = find_texture(address);
    return texture ? image_for_texture(address, *texture) : nullptr;
}

// A null lease means there is no answer yet, so the full lookup runs. Its result is passed to the
// record hook even when it is null. Recording comes after image_for_texture has invalidated the
// old lease, so the new one is not wiped.
std::shared_ptr<GpuImage> texture_image(uint64_t address) {
    const GpuImageHooks& hooks = state().hooks;
    if (hooks.submit_image_lease)
        if (std::shared_ptr<GpuImage> leased = hooks.submit_image_lease(address)) return leased;
    std::shared_ptr<GpuImage> image = texture_image_uncached(address);
    if (hooks.record_image_lease) hooks.record_image_lease(address, image);
    return image;
}

// One layout is tracked for the whole image, so the barrier covers all its levels, layers and
// aspects. The field changes when the command is recorded, not when it runs, so command buffers
// must be submitted in the order they were recorded.
void transition_image(VkCommandBuffer cb, GpuImage& image, VkImageLayout layout) {
    // Stands before the early return so that the flag is cleared even when the image is already in
    // the transfer layout.
    if (layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL) image.multisample_pending = 0;
    // No barrier is recorded for an unchanged layout. Two writes in the same layout that depend on
    // each other need their own synchronisation.
    if (image.layout == static_cast<uint32_t>(layout)) return;
    // A layout change is not allowed inside a render pass instance, so an open pass is ended
    // first, and only when a barrier really follows.
    if (auto end = state().hooks.end_open_pass) end(cb);
    auto barrier = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    barrier.oldLayout = static_cast<VkImageLayout>(image.layout);
    barrier.newLayout = layout;
    barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    barrier.image = image.image;
    barrier.subresourceRange = {image.aspect_mask, 0, VK_REMAINING_MIP_LEVELS, 0,
                                VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &barrier);
    image.layout = static_cast<uint32_t>(layout);
}

// Leaves the texture without an image. Render targets with a host address are parked, since a
// texture with the same key can take them over. The rest wait for the GPU in the retired list.
void release_texture_image(Texture& texture) {
    if (!texture.image) return;
    ImageState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (texture.image->render_target && texture.image->image && texture.host_address) {
        ParkedImage& parked = s.reuse[image_key(texture)];
        // The key may already hold a parked image, which moves to the retired list. If two
        // textures shared one image and both die, the second displaces the first's reference to
        // that same image. Aging then sees two references and drops one.
        if (parked.image) s.retired.push_back({retire_serial(), std::move(parked.image)});
        parked.stamp = s.aging_steps;
        parked.image = std::move(texture.image);
    } else {
        s.retired.push_back({retire_serial(), std::move(texture.image)});
    }
    texture.image.reset();
}

// `completed` is the highest submit serial the GPU has finished. Finished entries are collected
// under the mutex and destroyed after it is released, so other threads do not wait for the driver.
void age_reusable_images(uint64_t completed) {
    ImageState& s = state();
    std::vector<RetiredImage> images;
    std::vector<StagingBuffer> buffers;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const uint64_t step = ++s.aging_steps;
        for (auto it = s.reuse.begin(); it != s.reuse.end();) {
            // An image parked at step 10 survives through step 18 and is retired at step 19. It
            // then gets a fresh serial, so the next submit has to finish too before it is
            // destroyed.
            if (it->second.stamp + 8 < step) {
                s.retired.push_back({retire_serial(), std::move(it->second.image)});
                it = s.reuse.erase(it);
            } else {
                ++it;
            }
        }
        const uint64_t reused = s.images_reused.load(std::memory_order_relaxed);
        if (step % 3600 == 0 && reused != 0)
            render_log("nvn/vk: %llu images reused", static_cast<unsigned long long>(reused));
        // Entries still pending move to the front in their old order, and the finished ones form
        // the tail that is cut off.
        const auto done =
            std::stable_partition(s.retired.begin(), s.retired.end(),
                                  [&](const RetiredImage& r) { return r.serial > completed; });
        images.assign(std::make_move_iterator(done), std::make_move_iterator(s.retired.end()));
        s.retired.erase(done, s.retired.end());
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto done =
            std::stable_partition(s.staging.begin(), s.staging.end(),
                                  [&](const StagingBuffer& b) { return b.serial > completed; });
        for (auto it = done; it != s.staging.end(); ++it) {
            // With 40 MiB kept, a finished buffer of 24 MiB still fits the 64 MiB limit and one of
            // 30 MiB is destroyed. Kept buffers stay mapped.
            if (it->mapped && s.free_staging_bytes + it->size <= kKeptStagingBytes) {
                s.free_staging_bytes += it->size;
                s.free_staging.push_back(*it);
            } else {
                buffers.push_back(*it);
            }
        }
        s.staging.erase(done, s.staging.end());
    }
    const VkDevice device = vk_device();
    // Freeing the memory also unmaps it, so no separate unmap is needed.
    for (const StagingBuffer& b : buffers) {
        vkDestroyBuffer(device, b.buffer, nullptr);
        vkFreeMemory(device, b.memory, nullptr);
    }
    for (RetiredImage& r : images) {
        GpuImage* image = r.image.get();
        // Another texture that shares the image still holds it: it comes back
        // through that texture's destruction. So may an entry taken out in
        // this same step: let go at once, so that the last one destroys it.
        if (!image || !image->image || r.image.use_count() != 1) {
            r.image.reset();
            continue;
        }
        // The hook and forget_image need the live handles, so both come before
        // destroy_image_objects nulls them.
        if (auto release = s.hooks.release_msaa_image) release(*image);
        forget_image(image->image, image->default_view);
        destroy_image_objects(*image);
    }
}

// Returns mapped memory to write the upload into. It stays reserved until the submit after the
// last one completes, so the copy must be recorded for that submit and not for a later one. The
// counters include requests served from a kept buffer or by the fallback.
UploadAllocation alloc_staging_buffer(uint64_t size) {
    ImageState& s = state();
    s.staging_buffers.fetch_add(1, std::memory_order_relaxed);
    s.staging_bytes.fetch_add(size, std::memory_order_relaxed);
    {
        // The smallest kept buffer that holds the upload without wasting
        // more than its size again.
        std::lock_guard<std::mutex> lock(s.mutex);
        auto best = s.free_staging.end();
        for (auto it = s.free_staging.begin(); it != s.free_staging.end(); ++it)
            if (it->size >= size && it->size <= 2 * size &&
                (best == s.free_staging.end() || it->size < best->size))
                best = it;
        if (best != s.free_staging.end()) {
            StagingBuffer b = *best;
            s.free_staging.erase(best);
            s.free_staging_bytes -= b.size;
            // The old serial has already completed. Without a new one the next aging step would
            // recycle the buffer while the GPU may still read it.
            b.serial = retire_serial();
            s.staging.push_back(b);
            return {b.buffer, 0, static_cast<uint8_t*>(b.mapped)};
        }
    }
    const VkDevice device = vk_device();
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    // Vulkan does not allow a buffer of size 0, so an empty request goes straight to upload_alloc.
    bool made = size != 0 && vkCreateBuffer(device, &info, nullptr, &buffer) == VK_SUCCESS;
    if (made) {
        VkMemoryRequirements needs{};
        vkGetBufferMemoryRequirements(device, buffer, &needs);
        // Coherent memory makes the caller's writes visible to the device without a flush.
        const uint32_t type =
            find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                       VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
        auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
        allocate.allocationSize = needs.size;
        allocate.memoryTypeIndex = type;
        // The order matters: each step needs the one before it, and the first failure skips the
        // rest. The handles made so far are then released below.
        made = type != kNoMemoryType &&
               vkAllocateMemory(device, &allocate, nullptr, &memory) == VK_SUCCESS &&
               vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS &&
               vkMapMemory(device, memory, 0, VK_WHOLE_SIZE, 0, &mapped) == VK_SUCCESS;
    }
    if (!made) {
        if (buffer) vkDestroyBuffer(device, buffer, nullptr);
        if (memory) vkFreeMemory(device, memory, nullptr);
        return upload_alloc(size, 16);
    }
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // From here the list owns the buffer and its memory. The full size and the mapping are
        // kept so that the aging step can offer the buffer again.
        s.staging.push_back({memory, buffer, retire_serial(), size, mapped});
    }
    return {buffer, 0, static_cast<uint8_t*>(mapped)};
}

// Replaces the whole set, so a hook installed earlier by one of the setters below is lost unless
// `hooks` carries it.
void set_gpu_image_hooks(const GpuImageHooks& hooks) {
    state().hooks = hooks;
}

// Refers to the live set: later changes show through the returned reference.
const GpuImageHooks& gpu_image_hooks() {
    return state().hooks;
}

// The three are set together because they work on the same leases: one looks them up, one records
// them and one drops them. Null pointers turn leasing off.
void set_image_lease_hooks(std::shared_ptr<GpuImage> (*submit_image_lease)(uint64_t),
                           void (*record_image_lease)(uint64_t, const std::shared_ptr<GpuImage>&),
                           void (*invalidate_image_lease)(uint64_t)) {
    GpuImageHooks& h = state().hooks;
    h.submit_image_lease = submit_image_lease;
    h.record_image_lease = record_image_lease;
    h.invalidate_image_lease = invalidate_image_lease;
}

// With no hook set, transition_image ends no pass itself, so its callers must then be outside one.
void set_image_pass_end_hook(void (*end_open_pass)(VkCommandBuffer cb)) {
    state().hooks.end_open_pass = end_open_pass;
}

// The hook runs in the aging step, without the mutex held, while the image's handles are still
// valid.
void set_msaa_release_hook(void (*release_msaa_image)(GpuImage& image)) {
    state().hooks.release_msaa_image = release_msaa_image;
}

void set_image_profile_mark_hook(void (*profile_mark)(VkCommandBuffer cb, const char* name)) {
    state().hooks.profile_mark = profile_mark;
}

void set_astc_decode_note_hook(void (*note_astc_decode)(uint64_t nanoseconds)) {
    state().hooks.note_astc_decode = note_astc_decode;
}

// The mutex covers aging_steps. The other values are relaxed atomics that may advance between the
// reads, so they need not belong to one moment.
GpuImageCounters gpu_image_counters() {
    ImageState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return {s.aging_steps,
            s.images_reused.load(std::memory_order_relaxed),
            s.textures_shared.load(std::memory_order_relaxed),
            s.images_created.load(std::memory_order_relaxed),
            s.staging_buffers.load(std::memory_order_relaxed),
            s.staging_bytes.load(std::memory_order_relaxed)};
}

// Subtracts what was read and does not store zero, so that requests counted in between are kept.
// If 5 were read and 2 more arrive, 2 remain for the next take. Only the two staging counters
// restart, and two takes at once would subtract the same amount twice.
GpuImageCounters take_staging_counters() {
    GpuImageCounters c = gpu_image_counters();
    state().staging_buffers.fetch_sub(c.staging_buffers, std::memory_order_relaxed);
    state().staging_bytes.fetch_sub(c.staging_bytes, std::memory_order_relaxed);
    return c;
}

size_t reusable_image_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().reuse.size();
}

// Counts entries, not distinct images: an image released by several textures can be listed more
// than once.
size_t retired_image_count() {
    std::lock_guard<std::mutex> lock(state().mutex);
    return state().retired.size();
}

} // namespace nx::nvn
