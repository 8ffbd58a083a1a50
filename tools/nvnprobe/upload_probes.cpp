// The texture upload over a storage file: the renderer's own context on the
// first GPU (no window), a texture over the file's bytes, the image made and
// filled as a replayed draw would, and every level read back to a file, so
// outside tools can check what the GPU holds.
#include "guest/guest_driver.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/vulkan/capabilities.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tools/nvnprobe/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using namespace nx::nvn;
using ull = unsigned long long;

constexpr const char* kUsage =
    "error: upload takes IN OUT FORMAT WIDTH HEIGHT DEPTH LEVELS TARGET STRIDE [SWIZZLE]";

// The storage file's bytes as a memory pool of their own, as a game's
// texture lies in one: the uploader reads only storage inside its pool.
struct FilePool {
    MemoryPool pool;
    // The pool points at the caller's bytes and does not copy them, so the vector has to outlive
    // this object and must not be resized meanwhile.
    explicit FilePool(const std::vector<uint8_t>& bytes) {
        pool.memory = reinterpret_cast<uintptr_t>(bytes.data());
        pool.size = bytes.size();
        pool.gpu_address = allocate_gpu_range(pool.size);
        register_pool_gpu_range(&pool);
    }
    ~FilePool() { unregister_pool_gpu_range(&pool); }
    // The pool is registered by its own address, so a copy would unregister an address that was
    // never registered.
    FilePool(const FilePool&) = delete;
    FilePool& operator=(const FilePool&) = delete;
};

struct Buffer {
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    // Each handle is tested, so a buffer that make_readback left half made is cleaned up too. The
    // buffer goes before its memory, and freeing the memory also unmaps it.
    ~Buffer() {
        if (buffer) vkDestroyBuffer(vk_device(), buffer, nullptr);
        if (memory) vkFreeMemory(vk_device(), memory, nullptr);
    }
};

// On failure b keeps whatever was already created, and its destructor releases that. The caller
// just has to let it go out of scope.
bool make_readback(Buffer& b, uint64_t size) {
    auto info = vk_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
    info.size = size;
    info.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    if (vkCreateBuffer(vk_device(), &info, nullptr, &b.buffer) != VK_SUCCESS) return false;
    VkMemoryRequirements needs{};
    vkGetBufferMemoryRequirements(vk_device(), b.buffer, &needs);
    auto allocate = vk_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
    allocate.allocationSize = needs.size;
    // Host-coherent memory lets the CPU read the mapping without invalidating it first.
    allocate.memoryTypeIndex =
        find_memory_type(needs.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                                                   VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    // Each step needs the one before it, and && stops at the first failure, so the type index is
    // checked before it is used.
    return allocate.memoryTypeIndex != kNoMemoryType &&
           vkAllocateMemory(vk_device(), &allocate, nullptr, &b.memory) == VK_SUCCESS &&
           vkBindBufferMemory(vk_device(), b.buffer, b.memory, 0) == VK_SUCCESS &&
           vkMapMemory(vk_device(), b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped) == VK_SUCCESS;
}

// Bytes of one texel, or of one block of a compressed image, and the block.
struct Texel {
    uint32_t bytes, block;
};
Texel texel_of(VkFormat format) {
    // The BC formats are consecutive in Vulkan's enum, so a range test finds them. The four BC1
    // formats and the two BC4 ones have 8-byte blocks and the others 16: an 8x8 image has 4
    // blocks, so 32 bytes in BC1 and 64 in BC3.
    if (format >= VK_FORMAT_BC1_RGB_UNORM_BLOCK && format <= VK_FORMAT_BC7_SRGB_BLOCK) {
        const bool eight = format <= VK_FORMAT_BC1_RGBA_SRGB_BLOCK ||
                           format == VK_FORMAT_BC4_UNORM_BLOCK ||
                           format == VK_FORMAT_BC4_SNORM_BLOCK;
        return {eight ? 8u : 16u, 4};
    }
    switch (format) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SNORM:
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_S8_UINT:
        return {1, 1};
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_D16_UNORM:
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
        return {2, 1};
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
        return {8, 1};
    case VK_FORMAT_R32G32B32A32_SFLOAT:
        return {16, 1};
    // Every format without a case counts as 4 bytes. One of another size needs its own case, since
    // both the region offsets and the output size come from this.
    default:
        return {4, 1};
    }
}

std::string upload(const std::vector<std::string>& a) {
    if (a.size() != 9 && a.size() != 10) return kUsage;
    // Zeroed so that SWIZZLE is 0 when it is left out. Argument i goes to v[i - 2], which makes
    // v[0] FORMAT and v[7] SWIZZLE.
    uint64_t v[8] = {};
    for (size_t i = 2; i < a.size(); ++i)
        if (!parse_number(a[i], v[i - 2]) || v[i - 2] > 0xFFFFFFFFu) return kUsage;
    std::ifstream in(a[0], std::ios::binary);
    if (!in) return "error: cannot read " + a[0];
    // Declared before the pool and the texture, which hold its address, so it is destroyed after
    // them.
    std::vector<uint8_t> storage(std::istreambuf_iterator<char>(in), {});
    if (storage.empty()) return "error: " + a[0] + " is empty";

    fixture::install_guest_format_table();
    set_window_handle_source(nullptr);
    // Declared ahead of the pool, image and readback buffer, so the lock is released after they
    // are gone and their Vulkan objects are destroyed under it.
    VulkanLock lock;
    if (!create_vulkan_device()) return "error: no Vulkan device";

    Texture texture;
    texture.format = static_cast<uint32_t>(v[0]);
    texture.width = static_cast<uint32_t>(v[1]);
    texture.height = static_cast<uint32_t>(v[2]);
    texture.depth = static_cast<uint32_t>(v[3]);
    texture.levels = static_cast<uint32_t>(v[4]);
    texture.target = static_cast<uint32_t>(v[5]);
    texture.stride = static_cast<uint32_t>(v[6]);
    texture.view_swizzle = static_cast<uint32_t>(v[7]);
    const FilePool pool(storage);
    // The host address, GPU address and size are all those of the pool, which puts the texture at
    // the pool's start and lets it fill the pool.
    texture.host_address = reinterpret_cast<uintptr_t>(storage.data());
    texture.storage_size = storage.size();
    texture.gpu_address = pool.pool.gpu_address;
    const std::shared_ptr<GpuImage> image = image_for_texture(0, texture);
    if (!image) return "error: the GPU cannot make this texture (see the line above)";

    const Texel texel = texel_of(image->format);
    std::vector<VkBufferImageCopy> regions;
    uint64_t total = 0;
    for (uint32_t j = 0; j < image->level_count; ++j) {
        // Each level halves and stops at 1: a 20x5 image has 5x1 at level 2 and 2x1 at level 3.
        const uint32_t w = std::max(image->width >> j, 1u);
        const uint32_t h = std::max(image->height >> j, 1u);
        const uint32_t d = std::max(image->depth >> j, 1u);
        VkBufferImageCopy r{};
        r.bufferOffset = total;
        // A copy between image and buffer may name one of depth and stencil, not both. Aspect 6 is
        // the two together (2 + 4), so depth is read and stencil is left out.
        r.imageSubresource = {image->aspect_mask == 6 ? 2u : image->aspect_mask, j, 0,
                              image->layer_count};
        r.imageExtent = {w, h, d};
        regions.push_back(r);
        // Sizes are rounded up to whole blocks: a 10x6 level of one layer in BC1 takes 3 * 2 * 8 =
        // 48 bytes.
        total += uint64_t{(w + texel.block - 1) / texel.block} *
                 ((h + texel.block - 1) / texel.block) * d * image->layer_count * texel.bytes;
        // Vulkan wants a copy's buffer offset to be a multiple of the texel or block size, and 16
        // is one for each size texel_of returns. A 20-byte level makes the next start at 32. The
        // last level is padded too, and the total includes that.
        total = (total + 15) & ~uint64_t{15};
    }
    Buffer readback;
    if (!make_readback(readback, total)) return "error: no readback buffer";

    reset_upload_bump();
    VulkanContext& c = vulkan_context();
    vkResetCommandBuffer(c.command_buffer, 0);
    auto begin = vk_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    vkBeginCommandBuffer(c.command_buffer, &begin);
    upload_texture(c.command_buffer, texture, *image);
    // Has to sit between the upload and the copy, because the copy names this layout for the
    // image.
    transition_image(c.command_buffer, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    vkCmdCopyImageToBuffer(c.command_buffer, image->image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                           readback.buffer, static_cast<uint32_t>(regions.size()), regions.data());
    // The copy runs on the GPU, so the mapped bytes hold the image only once this wait has
    // succeeded.
    if (!submit_and_wait()) return "error: the submit failed";

    std::ofstream out(a[1], std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(readback.mapped), static_cast<std::streamsize>(total));
    if (!out) return "error: cannot write " + a[1];
    // Drops the texture's own reference; the local pointer keeps the image alive for the result
    // line below.
    texture.image.reset();
    char line[192];
    std::snprintf(line, sizeof line,
                  "upload format=%llu vk=%d size=%ux%ux%u layers=%u levels=%u fixed=%u bytes=%llu",
                  ull(v[0]), static_cast<int>(image->format), image->width, image->height,
                  image->depth, image->layer_count, image->level_count, image->fixed_swizzle,
                  ull(total));
    return line;
}

const ProbeCommands upload_commands{
    {"upload", "IN OUT FORMAT WIDTH HEIGHT DEPTH LEVELS TARGET STRIDE [SWIZZLE]",
     "uploads the guest storage bytes of IN (block-linear when STRIDE is 0) as a texture of NVN "
     "FORMAT and TARGET on the first GPU, with the pool SWIZZLE word if given, and writes every "
     "level read back from the image (each with all its layers, tightly packed texels or blocks, "
     "levels at multiples of 16 bytes) to OUT; prints the image's Vulkan format, size, layers, "
     "levels, fixed-swizzle flag and bytes written",
     kAnyArguments, upload},
};

} // namespace
} // namespace nx::probe
