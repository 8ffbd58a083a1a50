/*
 * Brings a texture's GPU image up to date just before replayed commands read it. A lookup by
 * address or by binding yields the texture and its image, and one common step then decides between
 * a guest upload, a clear and an interpolated movie frame, applies queued texel writes on top and
 * makes sure the image has left the undefined layout. A small table of slots remembers which
 * images hold an interpolated frame and which one, so that a frame is not copied twice and the
 * guest's own frame can be put back later. The movie logic, the rate and the frame number come in
 * through hooks, which may be unset.
 */
#include "nx/nvn/resources/texture_prepare.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/resources/draw_texture_switches.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/image_prompt_art.h"
#include "nx/nvn/resources/image_purge.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/settings/settings.h"

#include <atomic>

namespace nx::nvn {

namespace {

// A slot with a null image is free. A filled slot means that the image currently holds that
// interpolated frame instead of the guest's texels.
MovieSlot g_slots[kMovieSlots] = {};
// Stored with release and read with acquire, so a source set on another thread is seen together
// with what was written before it was set. Null selects the fallback.
std::atomic<MovieRateSource> g_rate_source{nullptr};
std::atomic<ReplayFrameSource> g_frame_source{nullptr};
const bool hook_counted =
    nx::census::hook("nx/nvn/resources", "set_replay_frame_source", g_frame_source);
// A null member turns its step off: the wrapper around it returns false, and the movie path falls
// back to the ordinary upload.
MovieFrameHooks g_movie{};
const bool movie_hooks_counted =
    nx::census::members("nx/nvn/resources", "set_movie_frame_hooks", "MovieFrameHooks", g_movie,
                        {"select_present_frame", "interpolated_available", "take_interpolated"});

// The frame is copied as one tightly packed RGBA8 block, so padded rows, mip levels, layers or an
// image of another size rule a texture out. At 1920 texels wide the stride must be exactly 7680,
// and at 1080 rows the storage must hold at least 8294400 bytes.
bool movie_candidate(const Texture& t, const GpuImage& g) {
    constexpr uint32_t kNvnRgba8 = 37;
    return t.format == kNvnRgba8 && t.stride != 0 && uint64_t{t.stride} == uint64_t{4} * t.width &&
           !g.render_target && g.width == t.width && g.height == t.height && g.layer_count == 1 &&
           g.level_count == 1 && g.format == VK_FORMAT_R8G8B8A8_UNORM &&
           t.storage_size >= uint64_t{t.stride} * t.height;
}

// Only these four fields identify a frame. Any other field of the choice may differ without
// causing a new copy.
bool same_selection(const movie::FmvPresentChoice& a, const movie::FmvPresentChoice& b) {
    return a.generation == b.generation && a.right_frame_number == b.right_frame_number &&
           a.phase_count == b.phase_count && a.phase == b.phase;
}

// A slot must not outlive its image: a new image could get the same handle.
void purge_movie_slots(VkImage image, VkImageView) {
    for (MovieSlot& slot : g_slots)
        if (slot.image == image) slot = {};
}

// The initialiser runs for its side effect: it registers the purge during static initialisation.
const bool g_purge_registered = [] {
    add_image_purge(&purge_movie_slots);
    return true;
}();

uint32_t first_empty_slot() {
    for (uint32_t i = 0; i < kMovieSlots; ++i)
        if (g_slots[i].image == VK_NULL_HANDLE) return i;
    return kMovieSlots;
}

// Acquire makes what the writer stored before raising the count visible here.
bool texel_writes_queued(const Texture& texture) {
    return __atomic_load_n(&texture.writes_pending, __ATOMIC_ACQUIRE) != 0;
}

} // namespace

const MovieSlot& movie_slot(uint32_t index) {
    // An index past the end yields slot 0 instead of reading outside the table.
    return g_slots[index < kMovieSlots ? index : 0];
}

uint32_t find_movie_slot(VkImage image) {
    // Free slots hold a null handle, so without this test a null image would match the first free
    // slot.
    if (image == VK_NULL_HANDLE) return kMovieSlots;
    for (uint32_t i = 0; i < kMovieSlots; ++i)
        if (g_slots[i].image == image) return i;
    return kMovieSlots;
}

void reset_movie_slots() {
    (void)g_purge_registered;
    for (MovieSlot& slot : g_slots) slot = {};
}

void set_movie_rate_source(MovieRateSource source) {
    g_rate_source.store(source, std::memory_order_release);
}

void set_replay_frame_source(ReplayFrameSource source) {
    g_frame_source.store(source, std::memory_order_release);
}

void set_movie_frame_hooks(const MovieFrameHooks& hooks) {
    (void)movie_hooks_counted;
    g_movie = hooks;
}

bool select_movie_frame(uint64_t storage_address, uint32_t width, uint32_t height, uint32_t stride,
                        uint64_t present, movie::FmvPresentChoice& choice) {
    // Cleared even when no hook is set, so the caller can compare the choice whatever the result.
    choice = {};
    // Guest memory is mapped at its own addresses: the storage address is
    // the pointer the movie path recognised.
    return g_movie.select_present_frame &&
           g_movie.select_present_frame(reinterpret_cast<const uint8_t*>(storage_address),
                                        static_cast<int32_t>(width), static_cast<int32_t>(height),
                                        static_cast<int32_t>(stride), present, choice) == 1;
}

bool movie_frame_available(const movie::FmvPresentChoice& choice) {
    return g_movie.interpolated_available && g_movie.interpolated_available(choice) == 1;
}

bool copy_movie_frame(const movie::FmvPresentChoice& choice, void* destination, uint64_t bytes,
                      uint64_t present) {
    return g_movie.take_interpolated &&
           g_movie.take_interpolated(choice, destination, bytes, present) == 1;
}

// An installed source wins over the settings store, and it is asked again on each call, so a
// change of rate takes effect at the next texture prepared.
int32_t movie_interpolation_rate_now() {
    if (MovieRateSource source = g_rate_source.load(std::memory_order_acquire)) return source();
    return nx::settings::movie_interpolation_rate();
}

uint64_t replay_frame_now() {
    if (ReplayFrameSource source = g_frame_source.load(std::memory_order_acquire)) return source();
    return 0;
}

// Picks the frame for this present, then keeps, replaces or gives up the interpolated frame the
// image shows. A false return leaves the decision to the ordinary upload, and upload_needed is
// only ever raised here, never lowered.
bool upload_interpolated_movie_frame(VkCommandBuffer cb, Texture& texture, GpuImage& image,
                                     bool& upload_needed) {
    if (!movie_candidate(texture, image)) return false;
    const uint32_t found = find_movie_slot(image.image);
    movie::FmvPresentChoice selection{};
    const uint64_t frame = replay_frame_now();
    // With interpolation off or texel writes queued the selection stays empty. An image that still
    // shows an interpolated frame then normally falls through to the release at the end and gets
    // its guest texels back.
    if (movie_interpolation_rate_now() != 0 && !texel_writes_queued(texture)) {
        select_movie_frame(texture.host_address, texture.width, texture.height, texture.stride,
                           frame, selection);
    }
    // The image already holds this very frame, so neither a copy nor a guest upload is wanted.
    if (found < kMovieSlots && same_selection(g_slots[found].selection, selection)) return true;

    if (selection.phase != 0 && movie_frame_available(selection)) {
        // An image keeps the slot it has, so it never occupies two. When the table is full the
        // image is left to the ordinary upload.
        const uint32_t slot = found < kMovieSlots ? found : first_empty_slot();
        if (slot == kMovieSlots) return false;
        const uint64_t bytes = uint64_t{texture.stride} * texture.height;
        const UploadAllocation a = upload_alloc(bytes, 16);
        // Nothing is recorded until the frame has been copied to staging memory, so a failure here
        // leaves the image and its slot as they were.
        if (a.host && copy_movie_frame(selection, a.host, bytes, frame)) {
            transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
            VkBufferImageCopy region{};
            region.bufferOffset = a.offset;
            region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            region.imageExtent = {texture.width, texture.height, 1};
            vkCmdCopyBufferToImage(cb, a.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                                   1, &region);
            // Without this the next prepare would take the image for one never filled and ask for
            // a guest upload.
            image.uploaded = 1;
            g_slots[slot] = {image.image, selection};
            return true;
        }
    }

    if (found == kMovieSlots) return false;
    const movie::FmvPresentChoice& shown = g_slots[found].selection;
    // Within one pair of frames the phase may only move forward. If phase 1 is shown and phase 2
    // is not available, phase 1 stays, since going back to the guest frame would make the picture
    // jump.
    if (shown.generation == selection.generation &&
        shown.right_frame_number == selection.right_frame_number &&
        shown.phase_count == selection.phase_count && shown.phase < selection.phase) {
        return true; // the wanted phase is not there yet: keep showing this one
    }
    // The guest's dirty flag may have been used up while the interpolated frame was showing, so
    // the upload has to be forced or the old interpolated frame would remain.
    g_slots[found] = {};
    upload_needed = true;
    return false;
}

void prepare_texture_image(VkCommandBuffer cb, Texture& texture, GpuImage& image) {
    // The flag is taken before the texels are read. A guest write that arrives during the upload
    // sets it again and is picked up by the next prepare.
    const bool was_dirty = texture.written_by_cpu.exchange(0, std::memory_order_acq_rel) != 0;
    bool upload;
    if (image.render_target) {
        upload = false;
    } else if (image.uploaded && was_dirty) {
        // Guest memory does not hold what the GPU has drawn, so a dirty texture the GPU has
        // written keeps its image unless texels_reupload() says otherwise.
        upload = !image.gpu_written || texels_reupload();
    } else {
        upload = !image.uploaded;
    }
    constexpr uint32_t kTextureAliasFlag = 8;
    // An alias texture that nobody has written has no texels of its own yet, so it is cleared
    // instead of uploaded. It counts as uploaded from then on, and a later guest write brings a
    // real upload.
    if (upload && !rt_upload() && (texture.flags & kTextureAliasFlag) && !image.uploaded &&
        !image.gpu_written && !was_dirty && !texel_writes_queued(texture)) {
        clear_image(cb, image, alias_magenta());
        image.uploaded = 1;
        upload = false;
    }
    const bool handled = upload_interpolated_movie_frame(cb, texture, image, upload);
    if (!handled && upload) upload_texture(cb, texture, image);
    // Queued writes change parts of the texture, so they must follow the full upload, which would
    // otherwise overwrite them.
    flush_pending_texel_writes(cb, texture, image);
    refresh_image_prompt_artwork(cb, image);
    if (image.layout == VK_IMAGE_LAYOUT_UNDEFINED) {
        // Nothing was ever written: colour reads transparent black (zero
        // blocks for compressed images, which take no clear command).
        if (image.aspect_mask == VK_IMAGE_ASPECT_COLOR_BIT)
            clear_image(cb, image, false);
        else
            transition_image(cb, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    }
}

// The returned pointer shares ownership, so the image cannot be destroyed while the caller holds
// it.
std::shared_ptr<GpuImage> prepare_texture(VkCommandBuffer cb, uint64_t address) {
    Texture* texture = find_texture(address);
    if (!texture) return nullptr;
    std::shared_ptr<GpuImage> image = texture_image(address);
    if (!image || image->image == VK_NULL_HANDLE) return nullptr;
    prepare_texture_image(cb, *texture, *image);
    return image;
}

std::shared_ptr<GpuImage> prepare_bound_texture(VkCommandBuffer cb, TextureBinding& binding) {
    Texture* texture = bound_texture_object(binding);
    if (!texture) return nullptr;
    std::shared_ptr<GpuImage> image = bound_texture_image(binding);
    if (!image || image->image == VK_NULL_HANDLE) return nullptr;
    prepare_texture_image(cb, *texture, *image);
    return image;
}

} // namespace nx::nvn
