// Probes of the draw-time textures on the machine's Vulkan driver: which view
// a shader's sampled image gets for a texture and a view request (or which
// dummy stands in), and what queued texel writes leave in an image's levels
// and layers, read back raw.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tools/nvnprobe/probe.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using ull = unsigned long long;

// Holds only the guest address; the commands look the texture object up again through the registry
// each time they need it.
struct ProbeTexture {
    uint64_t address;
};
// Maps the names given to vk-texture to their addresses. The map is built on first use and lives
// as long as the program, which is what lets later commands in a script refer to earlier textures.
std::map<std::string, ProbeTexture>& textures() {
    static std::map<std::string, ProbeTexture> named;
    return named;
}

// The device and one command buffer recording at a time.
bool device_ready(std::string& error) {
    // The device is created once, by the first command that needs it, and the outcome is kept:
    // after a failure every later call reports the error without another attempt.
    static bool tried = false, ready = false;
    if (!tried) {
        tried = true;
        nx::fixture::install_guest_format_table();
        // Held only until the end of this block. The commands take the same mutex after
        // device_ready has returned, not around it, because it is locked in here as well.
        std::lock_guard lock(nvn::vulkan_mutex());
        ready = nvn::create_vulkan_device();
        // Supplies a movie rate of 0 for the whole run, as no movie plays in the probe.
        nvn::set_movie_rate_source([] { return int32_t{0}; });
    }
    if (!ready) error = "error: no Vulkan device";
    return ready;
}

// Starts recording into the context's single command buffer. The caller holds vulkan_mutex and
// must call finish before the next begin, on error paths too, because buffer and fence are shared
// by all commands.
VkCommandBuffer begin() {
    const nvn::VulkanContext& c = nvn::vulkan_context();
    // Upload space is handed out from the start again, so memory from an earlier upload_alloc must
    // not be read after this point.
    nvn::reset_upload_bump();
    auto info =
        nvn::vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(c.command_buffer, &info);
    return c.command_buffer;
}

// Ends, submits and waits, so when it returns true the GPU work is complete and results can be
// read. False means that the submit failed or the wait did not succeed.
bool finish() {
    const nvn::VulkanContext& c = nvn::vulkan_context();
    vkEndCommandBuffer(c.command_buffer);
    auto info = nvn::vk_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    info.commandBufferCount = 1;
    info.pCommandBuffers = &c.command_buffer;
    if (nx::nvn::queue_submit(c.queue, 1, &info, c.submit_fence) != VK_SUCCESS) return false;
    // The timeout is in nanoseconds: 10,000,000,000 is 10 seconds, which keeps a script from
    // hanging forever on a stuck GPU.
    const bool done =
        vkWaitForFences(c.device, 1, &c.submit_fence, VK_TRUE, 10'000'000'000ull) == VK_SUCCESS;
    // A fence must be unsignalled when it is submitted again, so it is reset here for the next
    // command.
    vkResetFences(c.device, 1, &c.submit_fence);
    return done;
}

// Parses everything from index from to the end, so with from = 1 the name is skipped and out[0] is
// a[1]. The number of values is not checked here; callers compare the size themselves.
bool numbers(const std::vector<std::string>& a, size_t from, std::vector<uint64_t>& out) {
    out.clear();
    for (size_t i = from; i < a.size(); ++i) {
        uint64_t v;
        if (!parse_number(a[i], v)) return false;
        out.push_back(v);
    }
    return true;
}

// The names stand in the order of Vulkan's VkImageViewType values, 0 to 6, so the type indexes
// them directly: 5 gives "2d-array". Larger values give "?" instead of reading past the table.
const char* view_type_name(uint32_t type) {
    static const char* names[] = {"1d", "2d", "3d", "cube", "1d-array", "2d-array", "cube-array"};
    return type < 7 ? names[type] : "?";
}

std::string texture_command(const std::vector<std::string>& a) {
    std::vector<uint64_t> n;
    if (!numbers(a, 1, n) || n.size() != 6)
        return "error: vk-texture takes NAME TARGET FORMAT WIDTH HEIGHT DEPTH LEVELS";
    std::string error;
    if (!device_ready(error)) return error;
    const uint64_t address = 0x3000100000 + textures().size() * 0x1000;
    {
        // The braces release the registry lock before initialize_object is called and before the
        // Vulkan mutex is taken further down.
        nvn::ExclusiveRegistryLock lock;
        nvn::record_object_change(address);
    }
    nvn::Texture* t = nvn::initialize_object<nvn::Texture>(address);
    t->target = static_cast<uint32_t>(n[0]);
    t->format = static_cast<uint32_t>(n[1]);
    t->width = static_cast<uint32_t>(n[2]);
    t->height = static_cast<uint32_t>(n[3]);
    t->depth = static_cast<uint32_t>(n[4]);
    t->levels = static_cast<uint32_t>(n[5]);
    // Not an argument of the command: each probe texture is single-sampled.
    t->samples = 1;
    // Stored before the image is made, so the name stays known to the other commands even when the
    // result is image=none. Giving a name again points it at the new texture.
    textures()[a[0]] = {address};
    std::lock_guard lock(nvn::vulkan_mutex());
    const std::shared_ptr<nvn::GpuImage> image = nvn::texture_image(address);
    // An image that cannot be made is a result to print, not an error, so a script can test
    // formats the driver lacks.
    if (!image) return "vk-texture " + a[0] + " image=none";
    char line[200];
    std::snprintf(line, sizeof line,
                  "vk-texture %s image=yes format=%d view=%s size=%ux%u levels=%u layers=%u "
                  "depth=%u",
                  a[0].c_str(), static_cast<int>(image->format), view_type_name(image->view_type),
                  image->width, image->height, image->level_count, image->layer_count,
                  image->depth);
    return line;
}

// Takes either NAME and three numbers or those plus all six request fields; nothing in between is
// accepted. It asks for the view the way a draw would, then works out the view's parameters
// separately, since a VkImageView handle cannot be queried for them.
std::string view_command(const std::vector<std::string>& a) {
    std::vector<uint64_t> n;
    if (a.size() != 4 && a.size() != 10)
        return "error: vk-view takes NAME|- DIM DEPTH ARRAYED [BASELEVEL LEVELS BASELAYER "
               "LAYERS SWIZZLE FORMAT]";
    if (!numbers(a, 1, n)) return "error: vk-view takes numbers after NAME";
    std::string error;
    if (!device_ready(error)) return error;
    // Address 0 stands for no texture, which is how "-" reaches sampled_texture_view.
    uint64_t address = 0;
    if (a[0] != "-") {
        const auto it = textures().find(a[0]);
        if (it == textures().end()) return "error: no texture " + a[0];
        address = it->second.address;
    }
    const nvn::ShaderImageType type{static_cast<uint8_t>(n[0]), static_cast<uint8_t>(n[1]),
                                    static_cast<uint8_t>(n[2])};
    nvn::TextureViewRecord request{};
    // Three shader values and six request fields make nine. The braces below fill the record by
    // position, so the order of the arguments has to follow the order of its fields.
    const bool has_request = n.size() == 9;
    if (has_request) {
        request = {static_cast<uint32_t>(n[3]), static_cast<uint32_t>(n[4]),
                   static_cast<uint32_t>(n[5]), static_cast<uint32_t>(n[6]),
                   static_cast<uint32_t>(n[7]), static_cast<uint32_t>(n[8])};
    }
    std::lock_guard lock(nvn::vulkan_mutex());
    const VkCommandBuffer cb = begin();
    VkImageLayout layout;
    // Gets the open command buffer and returns the layout through its last argument, so it has to
    // run between begin and finish. Without a request it receives null, which is not the same as a
    // request full of zeros.
    const VkImageView view =
        nvn::sampled_texture_view(cb, address, type, has_request ? &request : nullptr, layout);
    // Submitted before the result is examined, so none of the returns below can leave the command
    // buffer open.
    if (!finish()) return "error: the submit failed";
    const VkImageViewType wanted = nvn::view_type_for_image_dim(type);
    const nvn::GpuImage* dummy = nvn::dummy_image(wanted, type.depth != 0);
    char line[240];
    // A dummy is recognised by its view handle, since the returned view does not say where it came
    // from. The null check covers view types for which there is no dummy.
    if (dummy && dummy->default_view == view) {
        std::snprintf(line, sizeof line, "vk-view %s dummy %s %u", a[0].c_str(),
                      view_type_name(wanted), type.depth ? 1u : 0u);
        return line;
    }
    nvn::Texture* t = nvn::find_texture(address);
    if (!t || !t->image) return "error: no image for " + a[0];
    // The same decision the view came from, for its values.
    const nvn::TextureViewRecord* r = has_request ? &request : nullptr;
    nvn::SwizzleSource s{};
    s.request_swizzle = r ? r->swizzle : 0;
    // Needed beside request_swizzle because a missing request and a request with swizzle 0 both
    // store 0 there.
    s.request_given = r != nullptr;
    s.pool_swizzle = t->view_swizzle.load();
    for (int i = 0; i < 4; ++i) s.texture_selectors[i] = t->swizzle[i];
    s.image_fixed_swizzle = t->image->fixed_swizzle != 0;
    s.image_nvn_format = t->image->nvn_format;
    s.request_format = r ? r->format : 0;
    // Starts from the request, or from zeros without one, and then takes the resolved swizzle in
    // place of the requested one. choose_view therefore gets a record in both cases.
    nvn::TextureViewRecord effective = r ? *r : nvn::TextureViewRecord{};
    effective.swizzle = nvn::sampled_swizzle_word(s);
    const nvn::ViewChoice c = nvn::choose_view(nvn::view_image_of(*t->image), wanted, &effective);
    const VkImageSubresourceRange& range = c.create.subresourceRange;
    // Ranges print as base+count, so levels=2+3 covers levels 2, 3 and 4. The swizzle is four
    // VkComponentSwizzle numbers of one digit each; 3456 is plain red, green, blue, alpha.
    std::snprintf(line, sizeof line,
                  "vk-view %s view %s format=%d levels=%u+%u layers=%u+%u swizzle=%d%d%d%d "
                  "default=%s layout=%d",
                  a[0].c_str(), view_type_name(wanted), static_cast<int>(c.create.format),
                  range.baseMipLevel, range.levelCount, range.baseArrayLayer, range.layerCount,
                  c.create.components.r, c.create.components.g, c.create.components.b,
                  c.create.components.a, view == t->image->default_view ? "yes" : "no",
                  static_cast<int>(layout));
    return line;
}

// Only queues the write on the texture object and needs no device; the data reaches the image when
// the texture is next prepared, as vk-dump does. The region is not compared with the texture's
// size here.
std::string write_command(const std::vector<std::string>& a) {
    std::vector<uint64_t> n;
    if (!numbers(a, 1, n) || n.size() != 8 || n[7] > 255)
        return "error: vk-write takes NAME LEVEL X Y Z WIDTH HEIGHT DEPTH BYTE";
    const auto it = textures().find(a[0]);
    if (it == textures().end()) return "error: no texture " + a[0];
    nvn::Texture* t = nvn::find_texture(it->second.address);
    if (!t) return "error: no texture " + a[0];
    const nvn::FormatBlock block = nvn::format_block_info(t->format);
    nvn::PendingTexelWrite w;
    w.level = static_cast<uint32_t>(n[0]);
    w.x = static_cast<uint32_t>(n[1]);
    w.y = static_cast<uint32_t>(n[2]);
    w.z = static_cast<uint32_t>(n[3]);
    w.width = static_cast<uint32_t>(n[4]);
    w.height = static_cast<uint32_t>(n[5]);
    // A depth of 0 is taken as 1, so a 2D region may give either.
    w.depth = n[6] ? static_cast<uint32_t>(n[6]) : 1;
    // Sizes are rounded up to whole format blocks. With 4x4 blocks of 8 bytes, a 10x6 region is 3
    // blocks wide and 2 high: 3 * 8 * 2 = 48 bytes. Width and height are widened to 64 bits first,
    // so the rounding cannot wrap at 32 bits.
    const uint64_t bytes = (uint64_t{w.width} + block.width - 1) / block.width * block.bytes *
                           ((uint64_t{w.height} + block.height - 1) / block.height) * w.depth;
    // Tested before the buffer is allocated, so a mistyped size gives a message instead of a huge
    // allocation.
    if (bytes > (64u << 20)) return "error: vk-write of more than 64 MiB";
    w.bytes.assign(bytes, static_cast<uint8_t>(n[7]));
    // Held while the write is queued and the flag is set, so that both change together for code
    // that takes this lock. The byte count is kept in a variable because w has been moved from by
    // the time it is printed.
    nvn::ExclusiveRegistryLock lock;
    t->pending_writes.push_back(std::move(w));
    t->writes_pending = 1;
    return "vk-write " + a[0] + " queued bytes=" + std::to_string(bytes);
}

// Records the preparation, the copy and a barrier into one command buffer, submits it, and prints
// the bytes from host memory. Every return after begin goes through finish, so the recording is
// closed and the preparation still runs when the dump itself is refused.
std::string dump_command(const std::vector<std::string>& a) {
    std::vector<uint64_t> n;
    if (!numbers(a, 1, n) || n.size() != 2) return "error: vk-dump takes NAME LEVEL LAYER";
    std::string error;
    if (!device_ready(error)) return error;
    const auto it = textures().find(a[0]);
    if (it == textures().end()) return "error: no texture " + a[0];
    std::lock_guard lock(nvn::vulkan_mutex());
    VkCommandBuffer cb = begin();
    const std::shared_ptr<nvn::GpuImage> image = nvn::prepare_texture(cb, it->second.address);
    if (!image) {
        finish();
        return "vk-dump " + a[0] + " image=none";
    }
    const uint32_t level = static_cast<uint32_t>(n[0]), layer = static_cast<uint32_t>(n[1]);
    // For a 3D image the LAYER argument selects a depth slice, as such an image has no array
    // layers to choose from.
    const bool volume = image->view_type == VK_IMAGE_VIEW_TYPE_3D;
    // The number of slices halves with each level: depth 8 leaves 2 at level 2, so only 0 and 1
    // are accepted there. The level is tested first, which keeps the shift below within the
    // image's level count.
    if (level >= image->level_count || (!volume && layer >= image->layer_count) ||
        (volume && layer >= std::max(image->depth >> level, 1u))) {
        finish();
        return "error: vk-dump level or layer outside the image";
    }
    // A level is never smaller than 1 texel: a width of 100 gives 12 at level 3, and a width of 4
    // gives 1 instead of 0.
    const uint32_t width = std::max(image->width >> level, 1u);
    const uint32_t height = std::max(image->height >> level, 1u);
    const uint32_t texel = nvn::vk_format_texel_bytes(image->format);
    // A size of 0 marks a format whose texels cannot be addressed one by one, so the row
    // arithmetic below would not work.
    if (texel == 0) {
        finish();
        return "error: vk-dump reads uncompressed formats only";
    }
    const uint64_t bytes = uint64_t{width} * height * texel;
    nvn::transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const nvn::UploadAllocation out = nvn::upload_alloc(bytes, 256);
    if (!out.host) {
        finish();
        return "error: no room to read back";
    }
    // bufferRowLength and bufferImageHeight stay 0, which tells Vulkan that the rows are packed
    // without gaps. The printing loop relies on this when it steps by width * texel.
    VkBufferImageCopy region{};
    region.bufferOffset = out.offset;
    // A copy to a buffer may name only one of depth and stencil. The mask 6 is both bits, depth 2
    // and stencil 4, so depth is read for such images. A slice of a 3D image is chosen by the z
    // offset below, with the array layer left at 0.
    region.imageSubresource = {image->aspect_mask == 6 ? 2u : image->aspect_mask, level,
                               volume ? 0 : layer, 1};
    region.imageOffset = {0, 0, volume ? static_cast<int32_t>(layer) : 0};
    region.imageExtent = {width, height, 1};
    vkCmdCopyImageToBuffer(cb, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, out.buffer, 1,
                           &region);
    // Makes the copied bytes visible to the CPU. Waiting for the fence shows that the copy has
    // finished but does not by itself make its writes available to host reads.
    auto barrier = nvn::vk_struct<VkMemoryBarrier>(VK_STRUCTURE_TYPE_MEMORY_BARRIER);
    barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    barrier.dstAccessMask = VK_ACCESS_HOST_READ_BIT;
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1,
                         &barrier, 0, nullptr, 0, nullptr);
    // out.host may be read only after this succeeds and before the next begin hands the space out
    // again; the mutex is held to the end of the function.
    if (!finish()) return "error: the submit failed";
    std::string line = "vk-dump " + a[0] + " level=" + std::to_string(level) +
                       " layer=" + std::to_string(layer) + " size=" + std::to_string(width) + "x" +
                       std::to_string(height) + " texel=" + std::to_string(texel) + " rows=";
    char hex[3];
    for (uint32_t y = 0; y < height; ++y) {
        if (y) line += ',';
        // Bytes are printed in memory order, with no regard to channels. A 2x2 level of 4-byte
        // texels gives two groups of 16 digits separated by one comma.
        for (uint64_t i = 0; i < uint64_t{width} * texel; ++i) {
            std::snprintf(hex, sizeof hex, "%02x", out.host[uint64_t{y} * width * texel + i]);
            line += hex;
        }
    }
    return line;
}

// vk-view is listed with kAnyArguments because it takes 4 or 10 and checks that itself; the others
// have one fixed count, the name included. vk-texture has to run first for a name, as the other
// commands only look names up.
const ProbeCommands draw_texture_commands{
    {"vk-texture", "NAME TARGET FORMAT WIDTH HEIGHT DEPTH LEVELS",
     "makes a guest texture of NVN TARGET (0 1D .. 9 cube array) and FORMAT with no guest storage, "
     "named NAME for the commands below, and its GPU image on the Vulkan driver; prints the "
     "image's Vulkan format, default view type, size, levels, layers and depth (image=none when "
     "the driver cannot make it)",
     7, texture_command},
    {"vk-view", "NAME|- DIM DEPTH ARRAYED [BASELEVEL LEVELS BASELAYER LAYERS SWIZZLE FORMAT]",
     "the sampled view a shader image of SPIR-V DIM (0 1D, 1 2D, 2 3D, 3 cube), DEPTH (0|1) and "
     "ARRAYED (0|1) gets for the texture (- for none), with the optional texture-view request "
     "(SWIZZLE four NVN selectors, red in the low byte; 0 fields for the texture's own); prints "
     "'view TYPE format=VK levels=BASE+COUNT layers=BASE+COUNT swizzle=RGBA default=yes|no "
     "layout=L' with Vulkan component values, or 'dummy TYPE DEPTH' when a dummy stands in",
     kAnyArguments, view_command},
    {"vk-write", "NAME LEVEL X Y Z WIDTH HEIGHT DEPTH BYTE",
     "queues a CPU texel write of the region, every byte BYTE, packed as the texture's format "
     "packs it; prints the bytes queued",
     9, write_command},
    {"vk-dump", "NAME LEVEL LAYER",
     "prepares the texture (queued writes copied, a never-written image cleared) and reads back "
     "one level and layer (slice of a 3D image); prints the size, bytes per texel and the rows in "
     "hexadecimal, separated by commas",
     3, dump_command},
};

} // namespace
} // namespace nx::probe
