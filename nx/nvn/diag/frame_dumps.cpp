/*
 * Copies GPU images into host-visible buffers and writes them as PPM or raw files to the frames
 * folder. Texture dumps record, submit and wait on their own command buffer, one image at a time.
 * The staging readback functions split that work, so that a caller can record the copy into its
 * own command buffer and write the file once the submission has finished. Captured frames take a
 * third path through one reused buffer, filled by copy_to_capture_buffer and written by
 * write_capture_frame. Each path ends in open_frames_file, which first clears out the dumps of an
 * earlier run.
 */
#include "nx/nvn/diag/frame_dumps.h"

#include "nx/core/env_switch.h"
#include "nx/core/os.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/diag/trace_text.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/queue_lock.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string_view>

namespace nx::nvn {
namespace {

constexpr VkImageSubresourceRange kColourRange{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// Made at the first dump that has something to dump; kept for the process.
struct Dumper {
    VkCommandPool pool = VK_NULL_HANDLE;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    VkFence fence = VK_NULL_HANDLE;
    // Set once the pool, the command buffer and the fence all exist, so dump_one can rely on the
    // three together.
    bool made = false;
    VkBuffer capture = VK_NULL_HANDLE;
    VkDeviceMemory capture_memory = VK_NULL_HANDLE;
    // The capacity of the capture buffer, not the size of the last frame. It grows when a larger
    // image comes and does not shrink for a smaller one.
    uint64_t capture_bytes = 0;
    // Addresses queued by add_dump_image for a single dump; the next dump_textures call takes and
    // clears them.
    std::vector<uint64_t> pending;
};

Dumper& dumper() {
    static Dumper* const instance = new Dumper; // dumps may run at exit
    return *instance;
}

// switch NX_DUMP_TEXTURES [off]: Hexadecimal texture addresses dumped with each dump frame as
// frames/NNNNN_<address>.ppm.
const std::vector<uint64_t>& dump_list() {
    static const std::vector<uint64_t> list = [] {
        const auto v = nx::env::value("NX_DUMP_TEXTURES");
        return v ? parse_dump_texture_list(*v) : std::vector<uint64_t>{};
    }();
    return list;
}

bool make_dumper(Dumper& d) {
    if (d.made) return true;
    const VulkanContext& c = vulkan_context();
    VkCommandPoolCreateInfo pool{};
    pool.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    // dump_one resets and records the same command buffer for each image, which Vulkan allows only
    // for pools made with this flag.
    pool.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
    pool.queueFamilyIndex = c.queue_family;
    if (!vk_check(vkCreateCommandPool(c.device, &pool, nullptr, &d.pool), "vkCreateCommandPool"))
        return false;
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = d.pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = 1;
    // The fence starts unsignalled and is reset before each submission, so a wait always refers to
    // the copy just submitted.
    VkFenceCreateInfo fence{};
    fence.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    if (!vk_check(vkAllocateCommandBuffers(c.device, &alloc, &d.cb), "vkAllocateCommandBuffers") ||
        !vk_check(vkCreateFence(c.device, &fence, nullptr, &d.fence), "vkCreateFence"))
        return false;
    d.made = true;
    return true;
}

// Gives the buffer memory the CPU can map. Coherent memory is required in either case, which is
// why the writers map and read without invalidating ranges first. Cached memory is a preference
// that speeds up CPU reads, with a fallback to any coherent type. If binding fails after the
// allocation, the memory is left in the output parameter for the caller to free.
bool bind_buffer_memory(VkBuffer buffer, VkDeviceMemory& memory, bool prefer_cached) {
    const VkDevice device = vulkan_context().device;
    VkMemoryRequirements needs;
    vkGetBufferMemoryRequirements(device, buffer, &needs);
    const uint32_t coherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    uint32_t type = kNoMemoryType;
    if (prefer_cached)
        type =
            find_memory_type(needs.memoryTypeBits, coherent | VK_MEMORY_PROPERTY_HOST_CACHED_BIT);
    if (type == kNoMemoryType) type = find_memory_type(needs.memoryTypeBits, coherent);
    if (type == kNoMemoryType) return false;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (vkAllocateMemory(device, &alloc, nullptr, &memory) != VK_SUCCESS) return false;
    return vkBindBufferMemory(device, buffer, memory, 0) == VK_SUCCESS;
}

VkBuffer make_buffer(uint64_t size) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer buffer = VK_NULL_HANDLE;
    if (vkCreateBuffer(vulkan_context().device, &info, nullptr, &buffer) != VK_SUCCESS)
        return VK_NULL_HANDLE;
    return buffer;
}

// Moves every mip level and array layer of the image to another layout, waiting on all earlier
// commands and holding back all later ones. That is slower than a precise barrier, but the callers
// need not know how the image was used before. A source layout of UNDEFINED lets the contents be
// discarded.
void barrier(VkCommandBuffer cb, VkImage image, VkImageLayout from, VkImageLayout to,
             VkImageAspectFlags aspect = VK_IMAGE_ASPECT_COLOR_BIT) {
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcAccessMask = VK_ACCESS_MEMORY_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;
    b.oldLayout = from;
    b.newLayout = to;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = image;
    b.subresourceRange = {aspect, 0, VK_REMAINING_MIP_LEVELS, 0, VK_REMAINING_ARRAY_LAYERS};
    vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT,
                         0, 0, nullptr, 0, nullptr, 1, &b);
}

// The row length and image height stay 0, which tells Vulkan to pack the rows tightly. The buffer
// sizes and the file writers count on this: each row is width * 4 bytes, with no padding.
VkBufferImageCopy whole_copy(uint32_t width, uint32_t height) {
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.imageExtent = {width, height, 1};
    return region;
}

// A dump's file name: the frame number (five digits or more), then "_" and a
// lower-case hexadecimal id or nothing, then ".ppm" or ".raw".
bool dump_file_name(std::string_view name) {
    // Accepts "00012.ppm" and "00012_1f.raw"; refuses "0012.ppm" (four digits), "00012_.ppm" (no
    // id) and "00012_1F.ppm" (upper case). The test is strict because start_run_in deletes
    // whatever passes it, and it has to keep matching the names the writers below produce.
    if (name.size() < 4) return false;
    const std::string_view ending = name.substr(name.size() - 4);
    if (ending != ".ppm" && ending != ".raw") return false;
    name.remove_suffix(4);
    size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9') ++digits;
    if (digits < 5) return false;
    name.remove_prefix(digits);
    if (name.empty()) return true;
    if (name[0] != '_' || name.size() == 1) return false;
    return std::all_of(name.begin() + 1, name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A second run's dumps would mix with the first's under the same names and
// numbers: the run's first dump into a folder removes the dumps an earlier
// run left there. Other files stay.
void start_run_in(const std::string& folder) {
    static std::mutex lock;
    static std::vector<std::string> started;
    std::lock_guard hold(lock);
    if (std::find(started.begin(), started.end(), folder) != started.end()) return;
    // Noted before the scan, so a folder is cleared once per process even if the scan fails. A
    // second clearing would delete this run's own dumps.
    started.push_back(folder);
    namespace fs = std::filesystem;
    // The folder name is UTF-8. Built from plain char, the path would be read in the system code
    // page on Windows and could miss folders with other characters.
    const fs::path path(
        std::u8string(reinterpret_cast<const char8_t*>(folder.data()), folder.size()));
    std::error_code error;
    // The names are collected first and removed after the walk, since deleting entries while a
    // directory iterator runs leaves it unspecified what the iterator still returns.
    std::vector<fs::path> earlier;
    // Errors are reported through the error code, not thrown: a folder that does not exist simply
    // ends the loop with nothing collected.
    for (fs::directory_iterator it(path, error), end; !error && it != end; it.increment(error)) {
        const std::u8string name = it->path().filename().u8string();
        if (it->is_regular_file(error) &&
            dump_file_name({reinterpret_cast<const char*>(name.data()), name.size()}))
            earlier.push_back(it->path());
    }
    for (const fs::path& file : earlier) fs::remove(file, error);
    if (!earlier.empty())
        render_log("frames: removed %llu dump files of an earlier run",
                   static_cast<unsigned long long>(earlier.size()));
}

std::FILE* open_frames_file(const char* name, bool make_folder) {
    const std::string folder = nx::os::data_root() + "/frames";
    if (make_folder) nx::os::create_directories(folder);
    // Must come before the file is opened, or the run's first dump would be deleted together with
    // the old ones.
    start_run_in(folder);
    return nx::os::open_file_utf8(folder + "/" + name, "wb");
}

// R, G, B of each 4-byte pixel; BGRA swaps the first and third.
void write_ppm(std::FILE* f, const uint8_t* pixels, uint32_t width, uint32_t height, bool bgra) {
    std::fprintf(f, "P6\n%u %u\n255\n", width, height);
    // One packed row of three bytes per pixel, reused for each line; the fourth byte of the source
    // pixel is dropped, because PPM has no alpha.
    std::vector<uint8_t> row(size_t{width} * 3);
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* p = pixels + size_t{y} * width * 4;
        for (uint32_t x = 0; x < width; ++x) {
            row[3 * x] = p[4 * x + (bgra ? 2 : 0)];
            row[3 * x + 1] = p[4 * x + 1];
            row[3 * x + 2] = p[4 * x + (bgra ? 0 : 2)];
        }
        std::fwrite(row.data(), 1, row.size(), f);
    }
}

// The formats that may be copied without conversion. Each has 4 bytes per texel, the size that the
// staging buffer and write_readback_raw assume, so a format of another size cannot simply be added
// here.
bool raw_format(VkFormat format) {
    return format == VK_FORMAT_R8G8B8A8_UNORM || format == VK_FORMAT_R16G16_SFLOAT ||
           format == VK_FORMAT_R32_UINT || format == VK_FORMAT_R32_SFLOAT;
}

// Integer colour formats: Vulkan blits them only into integer formats.
bool integer_format(VkFormat format) {
    switch (format) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8_SINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_A2R10G10B10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32_SINT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return true;
    default:
        return false;
    }
}

// A converted dump blits into RGBA8: only non-integer formats Vulkan can blit
// from (block-compressed ones have no blit-source feature here).
bool blit_source(VkFormat format) {
    // Refused before the driver is asked: a driver may well report integer formats as blit
    // sources, but that holds for integer destinations, and the staging image is UNORM.
    if (integer_format(format)) return false;
    VkFormatProperties properties{};
    vkGetPhysicalDeviceFormatProperties(vulkan_context().physical_device, format, &properties);
    return (properties.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) != 0;
}

// switch NX_DUMP_RAW [off]: Present: textures of 4-byte formats are dumped raw (width, height,
// Vulkan format, then the texels).
void dump_one(Dumper& d, uint64_t address, uint64_t frame) {
    // The shared pointer is held to the end of the function, so the image cannot be freed while
    // the GPU copies from it.
    const std::shared_ptr<GpuImage> image = texture_image(address);
    const char* state = !image                                       ? "no image"
                        : image->layout == VK_IMAGE_LAYOUT_UNDEFINED ? "undefined"
                                                                     : "ok";
    render_log("nvn: dump %llx at %llu: %s", static_cast<unsigned long long>(address),
               static_cast<unsigned long long>(frame), state);
    // An image in the undefined layout has no contents to keep, and the copies below address the
    // colour aspect.
    if (!image || image->image == VK_NULL_HANDLE || image->layout == VK_IMAGE_LAYOUT_UNDEFINED ||
        !(image->aspect_mask & VK_IMAGE_ASPECT_COLOR_BIT))
        return;
    const bool raw = nx::env::present("NX_DUMP_RAW") && raw_format(image->format);
    // Raw output needs no conversion, so the blit test applies only to images that become PPM
    // files.
    if (!raw && !blit_source(image->format)) {
        render_log("nvn: dump %llx: format %d cannot be converted: skipped",
                   static_cast<unsigned long long>(address), static_cast<int>(image->format));
        return;
    }
    StagingReadback staging;
    if (!create_staging_readback(staging, image->width, image->height)) {
        // A failed creation can leave some of its objects behind, so the record is destroyed here
        // as well.
        destroy_staging_readback(staging);
        return;
    }
    const VkDevice device = vulkan_context().device;
    // The one command buffer can be reused because each dump waits for its own submission before
    // it returns.
    vkResetCommandBuffer(d.cb, 0);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    bool ok = vkBeginCommandBuffer(d.cb, &begin) == VK_SUCCESS;
    if (ok) {
        // The layout is noted and restored after the copy, so that the dump leaves the image as
        // later commands expect to find it. An image that was already a transfer source needs no
        // second transition.
        const VkImageLayout remembered = static_cast<VkImageLayout>(image->layout);
        transition_image(d.cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        record_readback(d.cb, image->image, {0, 0}, staging, raw);
        if (remembered != VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL)
            transition_image(d.cb, *image, remembered);
        // The fence is reset only after recording succeeded, right before the submission that will
        // signal it.
        ok = vkEndCommandBuffer(d.cb) == VK_SUCCESS &&
             vkResetFences(device, 1, &d.fence) == VK_SUCCESS;
    }
    if (ok) {
        VkSubmitInfo submit{};
        submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
        submit.commandBufferCount = 1;
        submit.pCommandBuffers = &d.cb;
        ok = queue_submit(vulkan_context().queue, 1, &submit, d.fence) == VK_SUCCESS;
        if (ok) {
            // A GPU that does not finish a copy in 2 s has hung, as for submits.
            const VkResult waited = vkWaitForFences(device, 1, &d.fence, VK_TRUE, 2'000'000'000ull);
            if (waited == VK_TIMEOUT) stop_on_gpu_hang("a texture dump did not finish in 2 s");
            ok = waited == VK_SUCCESS;
        }
    }
    // Files are written only after the wait succeeded; before that the buffer might hold half a
    // copy. The staging objects are released below whether or not a file was written.
    if (ok && !raw) {
        write_readback_ppm(staging, image->width, image->height, frame, address);
    } else if (ok) {
        // The format goes into the file header, since the reader of a raw file cannot tell
        // otherwise how to interpret the four bytes of a texel.
        staging.raw_format = static_cast<uint32_t>(image->format);
        write_readback_raw(staging, frame, address);
    }
    destroy_staging_readback(staging);
}

} // namespace

// Addresses are read in base 16, unlike the draw numbers of the snapshots, which are decimal.
std::vector<uint64_t> parse_dump_texture_list(const std::string& text) {
    return parse_number_list(text, 16);
}

// Records the copy of a rectangle, as large as the staging record, from mip 0 and layer 0 of a
// colour image. The image must already be in the transfer source layout, and no render pass may be
// open, as Vulkan forbids these commands inside one. Raw copies go straight to the buffer; others
// are blitted into the RGBA8 staging image first, which converts the format. The buffer may be
// read once the submission has finished.
void record_readback(VkCommandBuffer cb, VkImage image, VkOffset2D offset,
                     const StagingReadback& staging, bool raw) {
    if (raw) {
        VkBufferImageCopy region = whole_copy(staging.width, staging.height);
        region.imageOffset = {offset.x, offset.y, 0};
        vkCmdCopyImageToBuffer(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1,
                               &region);
        return;
    }
    // The old contents of the staging image are not needed, so UNDEFINED is right whatever layout
    // it is in.
    barrier(cb, staging.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageBlit blit{};
    blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    blit.srcOffsets[0] = {offset.x, offset.y, 0};
    // The second corner is the offset plus the size: offset (100, 50) with a 640 x 360 record
    // covers (100, 50) to (740, 410). Source and destination are equally large, so the blit
    // converts without scaling and nearest filtering loses nothing.
    blit.srcOffsets[1] = {offset.x + static_cast<int32_t>(staging.width),
                          offset.y + static_cast<int32_t>(staging.height), 1};
    blit.dstSubresource = blit.srcSubresource;
    blit.dstOffsets[1] = {static_cast<int32_t>(staging.width), static_cast<int32_t>(staging.height),
                          1};
    vkCmdBlitImage(cb, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit, VK_FILTER_NEAREST);
    // Makes the blit's result visible to the copy that follows and puts the staging image into the
    // layout that copy names.
    barrier(cb, staging.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
            VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const VkBufferImageCopy region = whole_copy(staging.width, staging.height);
    vkCmdCopyImageToBuffer(cb, staging.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer,
                           1, &region);
}

bool readback_convertible(VkFormat format) {
    return blit_source(format);
}

bool readback_raw_format(VkFormat format) {
    return raw_format(format);
}

// Makes the RGBA8 image for the conversion and the mappable buffer that receives the pixels. On
// false the record may be partly filled, and the caller has to pass it to
// destroy_staging_readback, which copes with missing parts.
bool create_staging_readback(StagingReadback& record, uint32_t width, uint32_t height) {
    const VkDevice device = vulkan_context().device;
    record.width = width;
    record.height = height;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = VK_FORMAT_R8G8B8A8_UNORM;
    info.extent = {width, height, 1};
    info.mipLevels = info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (vkCreateImage(device, &info, nullptr, &record.image) != VK_SUCCESS) return false;
    VkMemoryRequirements needs;
    vkGetImageMemoryRequirements(device, record.image, &needs);
    const uint32_t type =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (type == kNoMemoryType) return false;
    VkMemoryAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    alloc.allocationSize = needs.size;
    alloc.memoryTypeIndex = type;
    if (vkAllocateMemory(device, &alloc, nullptr, &record.image_memory) != VK_SUCCESS ||
        vkBindImageMemory(device, record.image, record.image_memory, 0) != VK_SUCCESS)
        return false;
    // Four bytes per pixel, multiplied in 64 bits: 1920 x 1080 needs 8,294,400 bytes. Both the
    // converted and the raw path fit, as raw formats also have 4-byte texels.
    record.buffer = make_buffer(uint64_t{width} * height * 4);
    return record.buffer != VK_NULL_HANDLE &&
           bind_buffer_memory(record.buffer, record.buffer_memory, false);
}

// Frees whichever parts exist, so it serves complete and half-made records alike. The GPU must
// have finished with them. Clearing the record at the end makes a second call do nothing.
void destroy_staging_readback(StagingReadback& record) {
    const VkDevice device = vulkan_context().device;
    if (record.image) vkDestroyImage(device, record.image, nullptr);
    if (record.image_memory) vkFreeMemory(device, record.image_memory, nullptr);
    if (record.buffer) vkDestroyBuffer(device, record.buffer, nullptr);
    if (record.buffer_memory) vkFreeMemory(device, record.buffer_memory, nullptr);
    record = {};
}

// Call it only after the submission that recorded the copy has finished. If the memory cannot be
// mapped or the file cannot be opened, nothing is written and no error is reported.
void write_readback_raw(const StagingReadback& record, uint64_t frame, uint64_t id) {
    const VkDevice device = vulkan_context().device;
    void* mapped = nullptr;
    if (vkMapMemory(device, record.buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return;
    char name[64];
    // Frame 12 with id 0x1f gives "00012_1f.raw", a form dump_file_name recognises, so a later run
    // can remove it.
    std::snprintf(name, sizeof name, "%05llu_%llx.raw", static_cast<unsigned long long>(frame),
                  static_cast<unsigned long long>(id));
    // Raw dumps would be lost silently while the folder does not exist: they
    // make it as the PPM writers do.
    if (std::FILE* f = open_frames_file(name, true)) {
        // Three 32-bit words in the host's byte order, 12 bytes in all, followed by the texels
        // without row padding.
        const uint32_t header[3] = {record.width, record.height, record.raw_format};
        std::fwrite(header, 4, 3, f);
        std::fwrite(mapped, 1, size_t{record.width} * record.height * 4, f);
        std::fclose(f);
    }
    vkUnmapMemory(device, record.buffer_memory);
}

void write_readback_ppm(const StagingReadback& record, uint32_t width, uint32_t height,
                        uint64_t frame, uint64_t id) {
    const VkDevice device = vulkan_context().device;
    void* mapped = nullptr;
    if (vkMapMemory(device, record.buffer_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return;
    char name[64];
    std::snprintf(name, sizeof name, "%05llu_%llx.ppm", static_cast<unsigned long long>(frame),
                  static_cast<unsigned long long>(id));
    if (std::FILE* f = open_frames_file(name, true)) {
        // The width and height must be those the record was made with, because the rows are read
        // as tightly packed. No channel swap is needed: the blit has already produced RGBA order.
        write_ppm(f, static_cast<const uint8_t*>(mapped), width, height, false);
        std::fclose(f);
    }
    vkUnmapMemory(device, record.buffer_memory);
}

// Records a direct copy of the image into the shared capture buffer. There is no conversion, so
// only formats with four 8-bit channels in a known order are taken; on false no copy was recorded.
// The image must be in the transfer source layout.
bool copy_to_capture_buffer(VkCommandBuffer cb, const GpuImage& image) {
    if (image.format != VK_FORMAT_R8G8B8A8_UNORM && image.format != VK_FORMAT_R8G8B8A8_SRGB &&
        image.format != VK_FORMAT_B8G8R8A8_UNORM)
        return false;
    Dumper& d = dumper();
    const uint64_t size = uint64_t{image.width} * image.height * 4;
    // Grows the buffer when the image does not fit. The old one is destroyed at once, so no
    // earlier capture may still be in flight at that moment.
    if (d.capture_bytes < size) {
        const VkDevice device = vulkan_context().device;
        if (d.capture) vkDestroyBuffer(device, d.capture, nullptr);
        if (d.capture_memory) vkFreeMemory(device, d.capture_memory, nullptr);
        // Cleared before the new buffer is tried: if that fails, the dumper holds no capture
        // buffer, write_capture_frame returns early and the next capture tries again.
        d.capture = VK_NULL_HANDLE;
        d.capture_memory = VK_NULL_HANDLE;
        d.capture_bytes = 0;
        VkBuffer buffer = make_buffer(size);
        VkDeviceMemory memory = VK_NULL_HANDLE;
        // Cached memory is preferred here because the CPU reads back the whole frame.
        if (buffer == VK_NULL_HANDLE || !bind_buffer_memory(buffer, memory, true)) {
            if (buffer) vkDestroyBuffer(device, buffer, nullptr);
            if (memory) vkFreeMemory(device, memory, nullptr);
            return false;
        }
        d.capture = buffer;
        d.capture_memory = memory;
        d.capture_bytes = size;
    }
    const VkBufferImageCopy region = whole_copy(image.width, image.height);
    vkCmdCopyImageToBuffer(cb, image.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, d.capture, 1,
                           &region);
    return true;
}

// switch VORELIN_TRACE_MOVIE [off]: Present: each captured movie frame logs "Movie capture frame
// ..." with its time, and each host-served movie codec prints its construction, configuration,
// calls, packets and outputs ("Movie 0x... call ...") on standard output.
void write_capture_frame(const GpuImage& image, uint64_t present) {
    // Writes the frame that copy_to_capture_buffer recorded, after its submission has finished.
    // The image supplies only the size and the channel order, so it has to be the one that was
    // copied.
    Dumper& d = dumper();
    if (nx::env::present("VORELIN_TRACE_MOVIE"))
        render_log("Movie capture frame %llu monotonic_ns %llu",
                   static_cast<unsigned long long>(present),
                   static_cast<unsigned long long>(nx::os::monotonic_ns()));
    const VkDevice device = vulkan_context().device;
    void* mapped = nullptr;
    if (d.capture_memory == VK_NULL_HANDLE ||
        vkMapMemory(device, d.capture_memory, 0, VK_WHOLE_SIZE, 0, &mapped) != VK_SUCCESS)
        return;
    char name[32];
    // A captured frame carries no id: present 12 becomes "00012.ppm", so it cannot clash with a
    // texture dump of the same frame.
    std::snprintf(name, sizeof name, "%05llu.ppm", static_cast<unsigned long long>(present));
    if (std::FILE* f = open_frames_file(name, true)) {
        write_ppm(f, static_cast<const uint8_t*>(mapped), image.width, image.height,
                  image.format == VK_FORMAT_B8G8R8A8_UNORM);
        std::fclose(f);
    }
    vkUnmapMemory(device, d.capture_memory);
}

void dump_textures(uint64_t frame) {
    Dumper& d = dumper();
    // Works on a copy, so the list from the switch stays as it is and the queued addresses are
    // added for this dump alone. They are cleared even if the dumper cannot be made, so they are
    // not tried again.
    std::vector<uint64_t> addresses = dump_list();
    addresses.insert(addresses.end(), d.pending.begin(), d.pending.end());
    d.pending.clear();
    // With no address to dump, the Vulkan objects are not created.
    if (addresses.empty() || !make_dumper(d)) return;
    for (const uint64_t address : addresses) dump_one(d, address, frame);
}

void dump_target_every(uint64_t draw_count) {
    const uint64_t period = dump_target_period();
    // Zero is excluded by itself, since 0 is divisible by any period. The draw count takes the
    // place of the frame number in the file names.
    if (draw_count != 0 && period != 0 && draw_count % period == 0) dump_textures(draw_count);
}

void add_dump_image(uint64_t texture_address) {
    std::vector<uint64_t>& pending = dumper().pending;
    // Queuing an address twice before the next dump has no further effect; the list from the
    // switch is not compared.
    if (std::find(pending.begin(), pending.end(), texture_address) == pending.end())
        pending.push_back(texture_address);
}

} // namespace nx::nvn
