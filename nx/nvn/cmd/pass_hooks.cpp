/*
 * Holds two replaceable tables, the pass code's functions and the image source for replayed clears
 * and transfers, and forwards calls through them. Image lookups prefer an installed function and
 * otherwise use the texture code's own.
 */
#include "nx/nvn/cmd/pass_hooks.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/vk_formats.h"

namespace nx::nvn {
namespace {

PassHooks& hooks() {
    static PassHooks h{};
    return h;
}
const bool hooks_counted =
    nx::census::members("nx/nvn/cmd", "set_pass_hooks", "PassHooks", hooks(),
                        {"pass_is_open", "open_pass_matches", "pass_extent", "pass_sample_count",
                         "begin_pass_for_targets", "end_render_pass", "?close_pass",
                         "reset_target_state", "?trace_pass_event", "last_scissor"});

ReplayImageSource& image_source() {
    static ReplayImageSource s{};
    return s;
}

} // namespace

// Replaces the whole table, so a member left null returns to the default path.
void set_replay_image_source(const ReplayImageSource& source) {
    image_source() = source;
}

std::shared_ptr<GpuImage> replay_texture_image(uint64_t address) {
    if (!address) return nullptr;
    const ReplayImageSource& s = image_source();
    return s.texture_image ? s.texture_image(address) : texture_image(address);
}

std::shared_ptr<GpuImage> replay_prepare_texture(VkCommandBuffer cb, uint64_t address) {
    if (!address) return nullptr;
    const ReplayImageSource& s = image_source();
    // The order matters: with only texture_image replaced, falling through to prepare_texture
    // would look past the replacement.
    if (s.prepare_texture) return s.prepare_texture(cb, address);
    // A test's own images come as they are.
    if (s.texture_image) return s.texture_image(address);
    return prepare_texture(cb, address);
}

VkFormat view_vk_format(const GpuImage& image, uint32_t nvn_view_format) {
    if (nvn_view_format == 0) return image.format;
    const ImageFormats formats{image.nvn_format, image.format, image.aspect_mask,
                               image.fixed_swizzle != 0, image.mutable_format != 0};
    return texture_view_format(formats, nvn_view_format);
}

void set_pass_hooks(const PassHooks& h) {
    hooks() = h;
}

const PassHooks& pass_hooks() {
    return hooks();
}

// An installed close_pass also flushes the deferred clear, hence the early return. Otherwise the
// pass ends first, so that the flush is recorded outside it.
void close_pass_through_hooks(VkCommandBuffer cb, uint32_t reason) {
    const PassHooks& h = hooks();
    if (h.close_pass) {
        h.close_pass(cb, reason);
        return;
    }
    if (h.end_render_pass) h.end_render_pass(cb, reason);
    flush_deferred_clear(cb);
}

} // namespace nx::nvn
