/*
 * Turns a texture address or binding plus a requested view into a Vulkan image view that a shader
 * can sample or store to. A request is clamped to the image and reduced to a key; the answer is
 * then the image's default view, a cached view or a newly created one. The sampling entry points
 * first prepare the image and move it to the layout they report, and hand out a dummy view when
 * there is no image or its type cannot serve. Bindings can keep the worked-out values, which count
 * only while their image lease is current. Cached views live until the purge for their image
 * destroys them.
 */
#include "nx/nvn/resources/texture_views.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/draw_texture_switches.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/resources_switches.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <tuple>
#include <unordered_map>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

struct ViewKeyHash {
    size_t operator()(const ViewKey& k) const {
        uint64_t h = reinterpret_cast<uint64_t>(k.image) * 0x9E3779B97F4A7C15ull;
        h ^= k.packed_range + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
        // The view type starts at bit 24 and can overlap the bits of a large format code. That
        // costs at most a collision, since key equality decides the match.
        h ^= (uint64_t{k.packed_swizzle} << 32 | uint64_t{k.view_type} << 24 |
              static_cast<uint32_t>(k.format)) +
             (h << 6) + (h >> 2);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// Key of a 2D view over one level and one layer. For a 3D image the layer is a depth slice of that
// level.
struct LevelLayerKey {
    VkFormat format;
    uint32_t layer;
    uint32_t level;
    VkImage image;
    bool operator==(const LevelLayerKey&) const = default;
};
struct LevelLayerHash {
    size_t operator()(const LevelLayerKey& k) const {
        uint64_t h = reinterpret_cast<uint64_t>(k.image) * 0x9E3779B97F4A7C15ull;
        h ^= (uint64_t{k.layer} << 40 | uint64_t{k.level} << 32 | static_cast<uint32_t>(k.format)) +
             (h << 6) + (h >> 2);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

struct FrontEntry {
    ViewKey key;
    VkImageView view; // null: empty
};

// The front array holds copies of handles that the views map owns, so an entry must be cleared
// whenever its map entry is erased.
struct ViewCaches {
    std::unordered_map<ViewKey, VkImageView, ViewKeyHash> views;
    FrontEntry front[kViewFrontEntries] = {};
    std::unordered_map<LevelLayerKey, VkImageView, LevelLayerHash> level_layer;
    uint64_t front_hits = 0;
    uint64_t created = 0;
    uint64_t creation_failures = 0;
    DummyFallbacks sampled{}, contract{}, bound{};
};

void purge_view_caches(VkImage image, VkImageView default_view);

ViewCaches& caches() {
    // Never destroyed: views outlive exit handlers. The purge comes with the
    // first cache, so no image's views can outlive it.
    static ViewCaches* c = [] {
        add_image_purge(&purge_view_caches);
        return new ViewCaches;
    }();
    return *c;
}

// Packs Vulkan component values, not guest selectors: R, G, B, A are 3, 4, 5, 6 in Vulkan and give
// 0x06050403, while four IDENTITY values give 0.
uint32_t pack_swizzle(const VkComponentSwizzle c[4]) {
    return uint32_t(c[0] & 0xFF) | uint32_t(c[1] & 0xFF) << 8 | uint32_t(c[2] & 0xFF) << 16 |
           uint32_t(c[3] & 0xFF) << 24;
}

bool is_cube(uint32_t view_type) {
    return view_type == VK_IMAGE_VIEW_TYPE_CUBE || view_type == VK_IMAGE_VIEW_TYPE_CUBE_ARRAY;
}
bool is_1d(uint32_t view_type) {
    return view_type == VK_IMAGE_VIEW_TYPE_1D || view_type == VK_IMAGE_VIEW_TYPE_1D_ARRAY;
}

// Fills in the image handle, which the prepared create info leaves null. When creation fails the
// caller's fallback comes back, so the result may be a view the caches do not own.
VkImageView create_view(const VkImageViewCreateInfo& create, VkImage image, VkImageView fallback) {
    VkImageViewCreateInfo info = create;
    info.image = image;
    VkImageView view = VK_NULL_HANDLE;
    ViewCaches& c = caches();
    if (!vk_check(vkCreateImageView(vk_device(), &info, nullptr, &view), "vkCreateImageView") ||
        view == VK_NULL_HANDLE) {
        c.creation_failures += 1;
        return fallback;
    }
    c.created += 1;
    return view;
}

// Front cache, then map; a miss creates the view when the type can view the
// image. Null when it cannot.
VkImageView cached_view(const ViewKey& key, const VkImageViewCreateInfo& create, bool compatible,
                        VkImageView default_view) {
    ViewCaches& c = caches();
    FrontEntry& front = c.front[view_front_index(key)];
    if (front.view != VK_NULL_HANDLE && front.key == key) {
        c.front_hits += 1;
        return front.view;
    }
    auto it = c.views.find(key);
    if (it == c.views.end()) {
        // A mismatch is not stored, so each such request comes back here and gets null without
        // asking Vulkan for an invalid view.
        if (!compatible) return VK_NULL_HANDLE;
        const VkImageView view = create_view(create, key.image, default_view);
        if (view == VK_NULL_HANDLE) return VK_NULL_HANDLE;
        // A fallback is stored like a created view, so a failed creation is not tried again for
        // this key until the image is purged.
        it = c.views.emplace(key, view).first;
    }
    // The slot is overwritten after a map hit too, so two keys sharing an index displace each
    // other there but both stay in the map.
    front = {key, it->second};
    return it->second;
}

std::atomic<ViewDestroyHook> g_view_destroy_hook{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/resources", "set_view_destroy_hook", g_view_destroy_hook);

// Removes what the caches hold for one image, in both maps and the front array. Entries must go
// along with the views, or a later image given the same handle would match old keys and receive
// destroyed views.
void purge_view_caches(VkImage image, VkImageView default_view) {
    ViewCaches& c = caches();
    const VkDevice device = vk_device();
    const ViewDestroyHook before_destroy = g_view_destroy_hook.load(std::memory_order_acquire);
    auto destroy = [&](VkImageView view) {
        // The default view is not the caches' to destroy, yet it can sit in either map as the
        // fallback of a failed creation.
        if (view == VK_NULL_HANDLE || view == default_view || !vkDestroyImageView) return;
        // A framebuffer made over the view must go with it: a new view may
        // take its handle and find the old framebuffer in the cache.
        if (before_destroy) before_destroy(view);
        vkDestroyImageView(device, view, nullptr);
    };
    for (auto it = c.views.begin(); it != c.views.end();) {
        if (it->first.image == image) {
            destroy(it->second);
            it = c.views.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = c.level_layer.begin(); it != c.level_layer.end();) {
        if (it->first.image == image) {
            destroy(it->second);
            it = c.level_layer.erase(it);
        } else {
            ++it;
        }
    }
    // Front entries are only cleared: their views were already destroyed through the map that owns
    // them.
    for (FrontEntry& e : c.front)
        if (e.key.image == image) e = {};
}

// The swizzle word of a binding or a texture: the given word, else the
// texture's own selectors (no pool swizzle for bindings).
TextureViewRecord sampled_request(const TextureViewRecord* request, const Texture& texture,
                                  const GpuImage& image, bool use_pool) {
    TextureViewRecord r = request ? *request : TextureViewRecord{};
    SwizzleSource source{};
    source.request_swizzle = r.swizzle;
    source.request_given = request != nullptr;
    // A zero here means no pool swizzle, which makes sampled_swizzle_word go on to the texture's
    // own selectors.
    source.pool_swizzle = use_pool ? texture.view_swizzle.load(std::memory_order_relaxed) : 0;
    std::memcpy(source.texture_selectors, texture.swizzle, 4);
    source.image_fixed_swizzle = image.fixed_swizzle != 0;
    source.image_nvn_format = image.nvn_format;
    source.request_format = r.format;
    r.swizzle = sampled_swizzle_word(source);
    return r;
}

// The count is tested before it is raised, so the 1st, 1001st and 2001st mismatches are logged.
void log_incompatible(DummyFallbacks& counts, uint64_t address, const GpuImage& image,
                      uint32_t requested) {
    if (counts.incompatible % 1000 == 0) {
        render_log("nvn/vk: texture %llx (%ux%u x%u, view type %d) sampled as view type %d: "
                   "dummy",
                   ull(address), image.width, image.height, image.layer_count,
                   static_cast<int>(image.view_type), static_cast<int>(requested));
    }
    counts.incompatible += 1;
}

// The decision is taken before the increment but the message is written after it, so the first
// line reports 1 and the next 100001.
void count_no_image(DummyFallbacks& counts) {
    const bool due = counts.no_image % 100000 == 0;
    counts.no_image += 1;
    if (due) {
        render_log("nvn/vk: dummy sampled: %llu with no image, %llu with an incompatible view",
                   ull(counts.no_image), ull(counts.incompatible));
    }
}

// Callers use this one answer both for the transition and for the layout they report, so the
// descriptor and the image agree.
VkImageLayout sampled_layout(const GpuImage& image) {
    return image.render_target ? VK_IMAGE_LAYOUT_GENERAL : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
}

// Compares what shapes the view, field by field. The lease, the valid mark and the null image
// handle in the create info are left out, since they do not describe the view.
bool same_values(const CachedViewValues& a, const CachedViewValues& b) {
    const VkImageViewCreateInfo &x = a.create, &y = b.create;
    return a.default_view == b.default_view && a.compatible == b.compatible &&
           a.packed_range == b.packed_range && a.packed_swizzle == b.packed_swizzle &&
           x.viewType == y.viewType && x.format == y.format && x.components.r == y.components.r &&
           x.components.g == y.components.g && x.components.b == y.components.b &&
           x.components.a == y.components.a &&
           x.subresourceRange.aspectMask == y.subresourceRange.aspectMask &&
           x.subresourceRange.baseMipLevel == y.subresourceRange.baseMipLevel &&
           x.subresourceRange.levelCount == y.subresourceRange.levelCount &&
           x.subresourceRange.baseArrayLayer == y.subresourceRange.baseArrayLayer &&
           x.subresourceRange.layerCount == y.subresourceRange.layerCount;
}

} // namespace

// Copies out what choose_view reads, so the choice itself depends on no GpuImage and touches no
// Vulkan object.
ViewImage view_image_of(const GpuImage& image) {
    ViewImage v{};
    v.image = image.image;
    v.format = image.format;
    v.nvn_format = image.nvn_format;
    v.aspect_mask = image.aspect_mask;
    v.level_count = image.level_count;
    v.layer_count = image.layer_count;
    v.depth = image.depth;
    v.view_type = image.view_type;
    std::memcpy(v.swizzle, image.swizzle, sizeof v.swizzle);
    v.fixed_swizzle = image.fixed_swizzle != 0;
    v.mutable_format = image.mutable_format != 0;
    return v;
}

namespace {

// The key half of a view decision, over a ViewImage or a GpuImage alike:
// what the front cache is probed with before anything else is worked out.
struct KeyParts {
    ViewKey key;
    VkComponentSwizzle components[4];
    // Here available is the number of layers left from base_layer, already cut to the request but
    // not yet to what the view type allows.
    uint32_t levels, base_level, level_count, layers, base_layer, available;
};

template <typename Image>
inline void key_parts(KeyParts& k, const Image& image, VkImageViewType view_type,
                      const TextureViewRecord& r, bool storage) {
    // Storage views ignore the requested swizzle and take the image's own components.
    const uint32_t word = storage ? 0 : r.swizzle;
    // A zero word means that no swizzle was asked for. An image with a fixed swizzle keeps its own
    // components whatever the request says.
    if (word != 0 && !image.fixed_swizzle) {
        for (int i = 0; i < 4; ++i)
            k.components[i] = vk_component_of_selector((word >> (8 * i)) & 0xFF);
    } else {
        std::memcpy(k.components, image.swizzle, sizeof k.components);
    }
    k.levels = std::max(image.level_count, 1u);
    // Base and count are clamped in this order so that the range stays inside the image. With 5
    // levels, base 3 and count 4 give levels 3 and 4; base 9 and count 0 give level 4 alone.
    k.base_level = std::min(r.base_level, k.levels - 1);
    k.level_count = r.level_count == 0 ? k.levels - k.base_level
                                       : std::min(r.level_count, k.levels - k.base_level);
    if (storage) k.level_count = 1;
    k.layers = std::max(image.layer_count, 1u);
    k.base_layer = std::min(r.first_layer, k.layers - 1);
    k.available = r.layer_count == 0 ? k.layers - k.base_layer
                                     : std::min(r.layer_count, k.layers - k.base_layer);
    VkFormat format = image.format;
    // The texture's own format needs no rule: it is the image's.
    if (r.format != 0 && r.format != image.nvn_format) {
        const ImageFormats formats{image.nvn_format, image.format, image.aspect_mask,
                                   image.fixed_swizzle != 0, image.mutable_format != 0};
        format = texture_view_format(formats, r.format);
    }
    // The range takes the requested layer count, not the clamped one. A count of 0 and the full
    // count are thus passed on as different values even where they select the same layers.
    // image_view_from_values rebuilds this key from stored values, so both must keep the same
    // fields.
    k.key = {format, pack_view_range(k.base_level, k.level_count, k.base_layer, r.layer_count),
             pack_swizzle(k.components), static_cast<uint32_t>(view_type), image.image};
}

} // namespace

// Works out the key, the create info and two verdicts without creating anything: whether the
// image's default view already is the answer, and whether this view type can view the image at
// all. A null request means the whole image. Callers must test default_view first, because the
// caches are meant for views that had to be made.
ViewChoice choose_view(const ViewImage& image, VkImageViewType view_type,
                       const TextureViewRecord* request, bool storage) {
    const TextureViewRecord r = request ? *request : TextureViewRecord{};
    ViewChoice choice{};
    KeyParts k;
    key_parts(k, image, view_type, r, storage);
    choice.key = k.key;
    const VkComponentSwizzle* components = k.components;
    const VkFormat format = k.key.format;
    const uint32_t levels = k.levels, base_level = k.base_level, level_count = k.level_count;
    const uint32_t layers = k.layers, base_layer = k.base_layer, available = k.available;

    // A component counts as identity either as the IDENTITY value or as its own channel spelled
    // out: R at 0, G at 1, B at 2, A at 3.
    bool identity = true;
    for (int i = 0; i < 4; ++i) {
        identity = identity && (components[i] == VK_COMPONENT_SWIZZLE_IDENTITY ||
                                components[i] == VK_COMPONENT_SWIZZLE_R + i);
    }
    // The layer test uses the requested count, so asking for 8 layers of a 6-layer image is not
    // whole, although the clamped range covers all 6.
    const bool whole = base_level == 0 && level_count == levels && base_layer == 0 &&
                       (r.layer_count == 0 || r.layer_count == layers);
    choice.default_view = static_cast<uint32_t>(view_type) == image.view_type && identity &&
                          whole && format == image.format;

    uint32_t layer_count = available;
    bool compatible;
    switch (view_type) {
    case VK_IMAGE_VIEW_TYPE_CUBE_ARRAY:
        // Fewer than six layers left cannot make a cube: such a view would
        // name layers the image does not have.
        compatible = is_cube(image.view_type) && available >= 6;
        // Rounds down to whole cubes: 14 layers left become 12.
        layer_count = available / 6 * 6;
        break;
    case VK_IMAGE_VIEW_TYPE_CUBE:
        compatible = is_cube(image.view_type) && available >= 6;
        layer_count = 6;
        break;
    case VK_IMAGE_VIEW_TYPE_1D:
        compatible = is_1d(image.view_type);
        layer_count = 1;
        break;
    case VK_IMAGE_VIEW_TYPE_1D_ARRAY:
        compatible = is_1d(image.view_type);
        break;
    case VK_IMAGE_VIEW_TYPE_3D:
        compatible = image.view_type == VK_IMAGE_VIEW_TYPE_3D;
        break;
    // A plain 2D view may look into an array or a cube, but sees just the base layer.
    case VK_IMAGE_VIEW_TYPE_2D:
        compatible = !is_1d(image.view_type) && image.view_type != VK_IMAGE_VIEW_TYPE_3D;
        layer_count = 1;
        break;
    // Array views of 2D and cube images arrive here and keep all the available layers.
    default:
        compatible = !is_1d(image.view_type) && image.view_type != VK_IMAGE_VIEW_TYPE_3D;
        break;
    }
    choice.compatible = compatible;
    // A cube array of a layer count the cubes do not divide is no valid view,
    // so the image's default view serves only when it is the whole answer.
    choice.default_view = choice.default_view && layer_count == layers;

    VkImageViewCreateInfo& c = choice.create;
    c.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    c.viewType = view_type;
    c.format = format;
    c.components = {components[0], components[1], components[2], components[3]};
    // A view read through a descriptor may name only one of depth and stencil, so a combined image
    // is viewed as depth.
    c.subresourceRange.aspectMask =
        image.aspect_mask == (VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT)
            ? uint32_t{VK_IMAGE_ASPECT_DEPTH_BIT}
            : image.aspect_mask;
    c.subresourceRange.baseMipLevel = base_level;
    c.subresourceRange.levelCount = level_count;
    c.subresourceRange.baseArrayLayer = base_layer;
    c.subresourceRange.layerCount = layer_count;
    return choice;
}

// Picks the swizzle by priority: the request's word, then the pool's, then the texture's selectors
// capped at 5. An image with a fixed swizzle skips the last two, and key_parts ignores the word
// for it in any case.
uint32_t sampled_swizzle_word(const SwizzleSource& s) {
    uint32_t word = s.request_swizzle;
    if (word == 0 && !s.image_fixed_swizzle) {
        // A request that was given but has no swizzle uses the pool's only when pool_swizzle_any()
        // allows it; without a request the pool's is taken whenever it is set.
        if ((!s.request_given || pool_swizzle_any()) && s.pool_swizzle != 0) {
            word = s.pool_swizzle;
        } else {
            for (int i = 0; i < 4; ++i)
                word |= uint32_t{std::min<uint8_t>(s.texture_selectors[i], 5)} << (8 * i);
        }
    }
    constexpr uint32_t kR11G11B10 = 63;
    if (!r11g11b10_raw() && !s.image_fixed_swizzle &&
        (s.image_nvn_format == kR11G11B10 || s.request_format == kR11G11B10)) {
        // A zero word would be read later as no swizzle at all and has no selector to replace, so
        // it is spelled out as identity first. The loop then turns each selector 5 into 1, as this
        // format stores no alpha: 0x05040302 becomes 0x01040302.
        if (word == 0) word = kIdentitySwizzleWord;
        for (int i = 0; i < 4; ++i) {
            if (((word >> (8 * i)) & 0xFF) == 5)
                word = (word & ~(0xFFu << (8 * i))) | 1u << (8 * i);
        }
    }
    return word;
}

// Returns null when the image has no handle or its type cannot serve the requested view type; the
// callers replace that with a dummy.
VkImageView image_view_for(const GpuImage& image, VkImageViewType view_type,
                           const TextureViewRecord* request) {
    if (image.image == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    // Only views that had to be made sit in the front cache, never default
    // views: a hit there is the whole answer.
    KeyParts k;
    // The probe builds the key with the same function as choose_view, so a repeated request is
    // answered without filling in a create info or searching the map.
    key_parts(k, image, view_type, request ? *request : TextureViewRecord{}, false);
    ViewCaches& c = caches();
    const FrontEntry& front = c.front[view_front_index(k.key)];
    if (front.view != VK_NULL_HANDLE && front.key == k.key) [[likely]] {
        c.front_hits += 1;
        return front.view;
    }
    const ViewChoice choice = choose_view(view_image_of(image), view_type, request);
    if (choice.default_view) return image.default_view;
    return cached_view(choice.key, choice.create, choice.compatible, image.default_view);
}

// Gives a 2D view of one level and one layer, with out-of-range indices clamped instead of
// refused. An undefined format means the image's own.
VkImageView image_level_layer_view(const GpuImage& image, uint32_t level, uint32_t layer,
                                   VkFormat format) {
    if (image.image == VK_NULL_HANDLE) return VK_NULL_HANDLE;
    const uint32_t levels = std::max(image.level_count, 1u);
    level = std::min(level, levels - 1);
    // A 3D image has fewer slices at each smaller level: depth 32 at level 3 leaves 4, so a layer
    // of 7 is clamped to 3.
    const uint32_t available = image.view_type == VK_IMAGE_VIEW_TYPE_3D
                                   ? std::max(image.depth >> level, 1u)
                                   : std::max(image.layer_count, 1u);
    layer = std::min(layer, available - 1);
    if (format == VK_FORMAT_UNDEFINED) format = image.format;
    // The default view serves only if it already is a 2D view of a single level and layer in this
    // format.
    if (level == 0 && layer == 0 && levels == 1 && image.layer_count <= 1 &&
        image.view_type == VK_IMAGE_VIEW_TYPE_2D && format == image.format) {
        return image.default_view;
    }
    ViewCaches& c = caches();
    const LevelLayerKey key{format, layer, level, image.image};
    auto it = c.level_layer.find(key);
    if (it != c.level_layer.end()) return it->second;
    auto info = VkImageViewCreateInfo{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    info.format = format;
    // The aspect mask stays whole here, so a combined image keeps both depth and stencil, unlike
    // in choose_view.
    info.subresourceRange = {image.aspect_mask, level, 1, layer, 1};
    const VkImageView view = create_view(info, image.image, image.default_view);
    // On failure this stores the default view, and later calls with the key return it without
    // another attempt.
    c.level_layer.emplace(key, view);
    return view;
}

// Works out the view values for a binding and stores them in it, without creating a view. It
// returns false before writing any values when the texture is gone, or when the current lease at
// the address belongs to another image.
bool bound_view_values(TextureBinding& binding, const ImageContract& contract,
                       const GpuImage& image, bool storage) {
    Texture* texture = bound_texture_object(binding);
    if (!texture) return false;
    const ImageLease lease = lookup_submit_resource(binding.address);
    if (!lease_is_current(lease) || lease.image != &image) return false;
    TextureViewRecord request = binding.view;
    // Bindings pass false for the pool swizzle. Storage needs no swizzle word, since key_parts
    // drops it.
    if (!storage) request = sampled_request(&binding.view, *texture, image, false);
    const ViewChoice choice = choose_view(
        view_image_of(image), static_cast<VkImageViewType>(contract.view_type), &request, storage);
    CachedViewValues& v = binding.values;
    // The lease is kept beside the values so that a later reader can tell whether they still
    // describe this image.
    v.lease = lease;
    v.create = choice.create;
    v.packed_range = choice.key.packed_range;
    v.packed_swizzle = choice.key.packed_swizzle;
    v.valid = 1;
    v.default_view = choice.default_view;
    v.compatible = choice.compatible;
    binding.prepared = 1;
    texture_binding_counters().prepared_views += 1;
    return true;
}

// Uses the values stored in the binding while their lease is current and names this image, and
// otherwise works them out again. Null means that they could not be worked out or that the type
// does not fit the image.
VkImageView bound_texture_vk_view(const TextureBinding& binding, const ImageContract& contract,
                                  const GpuImage& image, bool storage) {
    const CachedViewValues* values = &binding.values;
    TextureBinding copy;
    const bool usable =
        values->valid && lease_is_current(values->lease) && values->lease.image == &image;
    if (!usable) {
        texture_binding_counters().view_fallbacks += 1;
        // The binding is const, so the new values go into a local copy and are not kept: each
        // later call falls back again until the binding itself is prepared. The copy is declared
        // outside this block because values points into it afterwards.
        copy = binding;
        copy.values = empty_texture_binding().values;
        if (!bound_view_values(copy, contract, image, storage)) return VK_NULL_HANDLE;
        values = &copy.values;
    }
    // Mode 2 works the values out afresh, even right after a fallback, and stops with a fatal
    // error on any difference from those about to be used.
    if (texture_bindings_mode() == 2) {
        TextureBinding check = binding;
        check.values = empty_texture_binding().values;
        if (!bound_view_values(check, contract, image, storage))
            fatal_graphics_error("Native bound view lost its allocation identity");
        if (!same_values(check.values, *values))
            fatal_graphics_error("Native bound Vulkan view values differ at consumption");
        texture_binding_counters().comparisons += 1;
    }
    return image_view_from_values(image, *values);
}

// Checks the lease again, so stale values give null here even if a caller did not test them. The
// key is rebuilt from the stored values and so finds the same cached view as a request that went
// through choose_view.
VkImageView image_view_from_values(const GpuImage& image, const CachedViewValues& values) {
    if (!values.valid || !lease_is_current(values.lease) || values.lease.image != &image ||
        image.image == VK_NULL_HANDLE) {
        return VK_NULL_HANDLE;
    }
    if (values.default_view) return image.default_view;
    const ViewKey key{values.create.format, values.packed_range, values.packed_swizzle,
                      static_cast<uint32_t>(values.create.viewType), image.image};
    return cached_view(key, values.create, values.compatible != 0, image.default_view);
}

// Samples by address: prepares the texture, moves it to its sampling layout, then finds the view.
// The layout is an output that must go into the descriptor with the returned view, so each path
// sets it to suit either the image or the dummy.
VkImageView sampled_texture_view(VkCommandBuffer cb, uint64_t address, ShaderImageType type,
                                 const TextureViewRecord* request, VkImageLayout& layout) {
    ViewCaches& c = caches();
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const VkImageViewType view_type = view_type_for_image_dim(type);
    // Holding the shared pointer keeps the image object alive until the function returns.
    const std::shared_ptr<GpuImage> image = prepare_texture(cb, address);
    Texture* texture = image ? find_texture(address) : nullptr;
    if (!image || !texture) {
        count_no_image(c.sampled);
        return dummy_image_for_view_type(cb, type);
    }
    layout = sampled_layout(*image);
    transition_image(cb, *image, layout);
    const TextureViewRecord r = sampled_request(request, *texture, *image, true);
    const VkImageView view = image_view_for(*image, view_type, &r);
    if (view != VK_NULL_HANDLE) return view;
    // The dummy replaces the image, so the layout goes back to the dummy's; the image's own may
    // have been GENERAL.
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    log_incompatible(c.sampled, address, *image, view_type);
    return dummy_image_for_view_type(cb, type);
}

// Follows the same path as sampled_texture_view, but takes the view type and the dummy from the
// shader's contract and keeps its own fallback counts.
VkImageView sampled_texture_view_for_contract(VkCommandBuffer cb, uint64_t address,
                                              const ImageContract& contract,
                                              const TextureViewRecord* request,
                                              VkImageLayout& layout) {
    ViewCaches& c = caches();
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const auto view_type = static_cast<VkImageViewType>(contract.view_type);
    const std::shared_ptr<GpuImage> image = prepare_texture(cb, address);
    Texture* texture = image ? find_texture(address) : nullptr;
    if (!image || !texture) {
        count_no_image(c.contract);
        return dummy_image_for_contract(cb, contract);
    }
    // Mode 2 checks that the image prepared here is the one leased for the submit. A stale or
    // empty lease proves nothing and is passed over.
    if (image_materials_mode() == 2) {
        const ImageLease lease = lookup_submit_resource(address);
        if (lease_is_current(lease) && lease.image && lease.image != image.get())
            fatal_graphics_error("Native sampled helper disagrees with submit image identity");
    }
    layout = sampled_layout(*image);
    transition_image(cb, *image, layout);
    const TextureViewRecord r = sampled_request(request, *texture, *image, true);
    const VkImageView view = image_view_for(*image, view_type, &r);
    if (view != VK_NULL_HANDLE) return view;
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    log_incompatible(c.contract, address, *image, view_type);
    return dummy_image_for_contract(cb, contract);
}

// Samples through a binding, so values prepared earlier can be used instead of building the
// request again.
VkImageView sampled_bound_texture_view(VkCommandBuffer cb, TextureBinding& binding,
                                       const ImageContract& contract, VkImageLayout& layout) {
    ViewCaches& c = caches();
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    const std::shared_ptr<GpuImage> image = prepare_bound_texture(cb, binding);
    if (!image) {
        count_no_image(c.bound);
        return dummy_image_for_contract(cb, contract);
    }
    layout = sampled_layout(*image);
    transition_image(cb, *image, layout);
    const VkImageView view = bound_texture_vk_view(binding, contract, *image, false);
    // Null covers both a type that cannot view the image and values that could not be worked out;
    // either is counted as incompatible.
    if (view != VK_NULL_HANDLE) return view;
    layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    log_incompatible(c.bound, binding.address, *image, contract.view_type);
    return dummy_image_for_contract(cb, contract);
}

// The release store pairs with the acquire load in the purge, so a purge that sees the hook also
// sees what was written before it was set.
void set_view_destroy_hook(ViewDestroyHook hook) {
    g_view_destroy_hook.store(hook, std::memory_order_release);
}

void register_view_cache_purge() {
    add_image_purge(&purge_view_caches);
}

// The map sizes include entries that hold a fallback view, while created counts only the views
// Vulkan made, so the two need not agree even before a purge.
ViewCacheCounts view_cache_counts() {
    const ViewCaches& c = caches();
    return {c.views.size(), c.level_layer.size(), c.front_hits, c.created, c.creation_failures};
}

// The three sampling entry points count their dummies apart, so these getters show which path fell
// back. Each returns a copy that later draws do not change.
DummyFallbacks sampled_view_fallbacks() {
    return caches().sampled;
}
DummyFallbacks contract_view_fallbacks() {
    return caches().contract;
}
DummyFallbacks bound_sampled_view_fallbacks() {
    return caches().bound;
}

} // namespace nx::nvn
