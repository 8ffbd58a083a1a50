/*
 * Turns NVN format codes into Vulkan formats by table lookup and answers questions about the
 * result: aspect, texel bytes, number kind and ASTC block. One stored policy decides for an ASTC
 * code whether to_vk_format gives the compressed format or an RGBA8 one that holds CPU-decoded
 * texels, so the policy has to be set before the first texture asks. texture_view_format builds on
 * these lookups: it compares the view's format with the image's and falls back to the image's own
 * format when Vulkan could not view it that way. The policy is read without a lock, while the sets
 * that keep the view log short have a mutex.
 */
#include "nx/nvn/resources/vk_formats.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/bc_decode.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace nx::nvn {
namespace {

// The aspect sits beside the format so that one index serves both to_vk_format and
// format_aspect_class, and the two cannot disagree about a code.
struct TextureFormat {
    VkFormat format;
    AspectClass aspect;
};

constexpr AspectClass C = AspectClass::Colour;

// NVN codes 0 to 80 in code order. No 24-bit depth format is ever created:
// both depth formats without stencil past D16 and both depth-stencil formats
// use the 32-bit float depth formats.
constexpr TextureFormat kTextureFormats[81] = {
    {VK_FORMAT_UNDEFINED, C},
    {VK_FORMAT_R8_UNORM, C},
    {VK_FORMAT_R8_SNORM, C},
    {VK_FORMAT_R8_UINT, C},
    {VK_FORMAT_R8_SINT, C},
    {VK_FORMAT_R16_SFLOAT, C},
    {VK_FORMAT_R16_UNORM, C},
    {VK_FORMAT_R16_SNORM, C},
    {VK_FORMAT_R16_UINT, C},
    {VK_FORMAT_R16_SINT, C},
    {VK_FORMAT_R32_SFLOAT, C},
    {VK_FORMAT_R32_UINT, C},
    {VK_FORMAT_R32_SINT, C},
    {VK_FORMAT_R8G8_UNORM, C},
    {VK_FORMAT_R8G8_SNORM, C},
    {VK_FORMAT_R8G8_UINT, C},
    {VK_FORMAT_R8G8_SINT, C},
    {VK_FORMAT_R16G16_SFLOAT, C},
    {VK_FORMAT_R16G16_UNORM, C},
    {VK_FORMAT_R16G16_SNORM, C},
    {VK_FORMAT_R16G16_UINT, C},
    {VK_FORMAT_R16G16_SINT, C},
    {VK_FORMAT_R32G32_SFLOAT, C},
    {VK_FORMAT_R32G32_UINT, C},
    {VK_FORMAT_R32G32_SINT, C},
    {VK_FORMAT_R8G8B8_UNORM, C},
    {VK_FORMAT_R8G8B8_SNORM, C},
    {VK_FORMAT_R8G8B8_UINT, C},
    {VK_FORMAT_R8G8B8_SINT, C},
    {VK_FORMAT_R16G16B16_SFLOAT, C},
    {VK_FORMAT_R16G16B16_UNORM, C},
    {VK_FORMAT_R16G16B16_SNORM, C},
    {VK_FORMAT_R16G16B16_UINT, C},
    {VK_FORMAT_R16G16B16_SINT, C},
    {VK_FORMAT_R32G32B32_SFLOAT, C},
    {VK_FORMAT_R32G32B32_UINT, C},
    {VK_FORMAT_R32G32B32_SINT, C},
    {VK_FORMAT_R8G8B8A8_UNORM, C},
    {VK_FORMAT_R8G8B8A8_SNORM, C},
    {VK_FORMAT_R8G8B8A8_UINT, C},
    {VK_FORMAT_R8G8B8A8_SINT, C},
    {VK_FORMAT_R16G16B16A16_SFLOAT, C},
    {VK_FORMAT_R16G16B16A16_UNORM, C},
    {VK_FORMAT_R16G16B16A16_SNORM, C},
    {VK_FORMAT_R16G16B16A16_UINT, C},
    {VK_FORMAT_R16G16B16A16_SINT, C},
    {VK_FORMAT_R32G32B32A32_SFLOAT, C},
    {VK_FORMAT_R32G32B32A32_UINT, C},
    {VK_FORMAT_R32G32B32A32_SINT, C},
    {VK_FORMAT_S8_UINT, AspectClass::Stencil},
    {VK_FORMAT_D16_UNORM, AspectClass::Depth},
    {VK_FORMAT_D32_SFLOAT, AspectClass::Depth},
    {VK_FORMAT_D32_SFLOAT, AspectClass::Depth},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, AspectClass::DepthStencil},
    {VK_FORMAT_D32_SFLOAT_S8_UINT, AspectClass::DepthStencil},
    {VK_FORMAT_R8G8B8A8_SRGB, C},
    {VK_FORMAT_R8G8B8A8_SRGB, C},
    {VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT, C},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, C},
    {VK_FORMAT_A1R5G5B5_UNORM_PACK16, C},
    {VK_FORMAT_R5G6B5_UNORM_PACK16, C},
    {VK_FORMAT_A2B10G10R10_UNORM_PACK32, C},
    {VK_FORMAT_A2B10G10R10_UINT_PACK32, C},
    // The packed 11-11-10 float format is carried in a 16-bit float image.
    {VK_FORMAT_R16G16B16A16_SFLOAT, C},
    {VK_FORMAT_E5B9G9R9_UFLOAT_PACK32, C},
    {VK_FORMAT_BC1_RGB_UNORM_BLOCK, C},
    {VK_FORMAT_BC1_RGBA_UNORM_BLOCK, C},
    {VK_FORMAT_BC2_UNORM_BLOCK, C},
    {VK_FORMAT_BC3_UNORM_BLOCK, C},
    {VK_FORMAT_BC1_RGB_SRGB_BLOCK, C},
    {VK_FORMAT_BC1_RGBA_SRGB_BLOCK, C},
    {VK_FORMAT_BC2_SRGB_BLOCK, C},
    {VK_FORMAT_BC3_SRGB_BLOCK, C},
    {VK_FORMAT_BC4_UNORM_BLOCK, C},
    {VK_FORMAT_BC4_SNORM_BLOCK, C},
    {VK_FORMAT_BC5_UNORM_BLOCK, C},
    {VK_FORMAT_BC5_SNORM_BLOCK, C},
    {VK_FORMAT_BC7_UNORM_BLOCK, C},
    {VK_FORMAT_BC7_SRGB_BLOCK, C},
    {VK_FORMAT_BC6H_SFLOAT_BLOCK, C},
    {VK_FORMAT_BC6H_UFLOAT_BLOCK, C},
};

// NVN codes 149 to 156.
constexpr VkFormat kBgrFormats[8] = {
    VK_FORMAT_B5G6R5_UNORM_PACK16,   VK_FORMAT_B5G5R5A1_UNORM_PACK16,
    VK_FORMAT_B5G5R5A1_UNORM_PACK16, VK_FORMAT_A1R5G5B5_UNORM_PACK16,
    VK_FORMAT_B8G8R8A8_UNORM,        VK_FORMAT_B8G8R8A8_UNORM,
    VK_FORMAT_B8G8R8A8_SRGB,         VK_FORMAT_B8G8R8A8_SRGB,
};

// NVN attribute codes 81 to 108. Vulkan has no scaled 32-bit formats: the
// 32-bit integer-to-float formats read as the 32-bit integer formats.
constexpr VkFormat kVertexFormats[28] = {
    VK_FORMAT_R8_USCALED,
    VK_FORMAT_R8_SSCALED,
    VK_FORMAT_R16_USCALED,
    VK_FORMAT_R16_SSCALED,
    VK_FORMAT_R32_UINT,
    VK_FORMAT_R32_SINT,
    VK_FORMAT_R8G8_USCALED,
    VK_FORMAT_R8G8_SSCALED,
    VK_FORMAT_R16G16_USCALED,
    VK_FORMAT_R16G16_SSCALED,
    VK_FORMAT_R32G32_UINT,
    VK_FORMAT_R32G32_SINT,
    VK_FORMAT_R8G8B8_USCALED,
    VK_FORMAT_R8G8B8_SSCALED,
    VK_FORMAT_R16G16B16_USCALED,
    VK_FORMAT_R16G16B16_SSCALED,
    VK_FORMAT_R32G32B32_UINT,
    VK_FORMAT_R32G32B32_SINT,
    VK_FORMAT_R8G8B8A8_USCALED,
    VK_FORMAT_R8G8B8A8_SSCALED,
    VK_FORMAT_R16G16B16A16_USCALED,
    VK_FORMAT_R16G16B16A16_SSCALED,
    VK_FORMAT_R32G32B32A32_UINT,
    VK_FORMAT_R32G32B32A32_SINT,
    VK_FORMAT_A2B10G10R10_SNORM_PACK32,
    VK_FORMAT_A2B10G10R10_SINT_PACK32,
    VK_FORMAT_A2B10G10R10_USCALED_PACK32,
    VK_FORMAT_A2B10G10R10_SSCALED_PACK32,
};

// ASTC blocks in NVN's (and Vulkan's) order.
constexpr AstcBlock kAstcBlocks[14] = {{4, 4},  {5, 4},   {5, 5},   {6, 5},  {6, 6},
                                       {8, 5},  {8, 6},   {8, 8},   {10, 5}, {10, 6},
                                       {10, 8}, {10, 10}, {12, 10}, {12, 12}};

// Written once at device creation, before any texture exists; read without
// synchronisation afterwards.
AstcPolicy g_policy{true, 3, {}, 0};
// The device tells whether it samples ASTC textures as it is made, before
// any texture exists.
const bool g_sampling_hook_added =
    (add_device_fact_hooks({&init_astc_policy, nullptr, nullptr}), true);

// Tells whether the CPU decodes this ASTC code. Codes that are not ASTC and a native policy are
// ruled out first; then a list, if there is one, decides alone, and the mode bits count only
// without one.
bool policy_decodes(const AstcPolicy& p, uint32_t code) {
    if (!is_astc_format(code) || p.native) return false;
    if (p.list_count != 0) {
        for (uint32_t i = 0; i < p.list_count; ++i) {
            if (p.list[i] == code) return true;
        }
        // A list replaces the mode instead of adding to it: with a list holding only 121, code 135
        // is not decoded although mode is 3.
        return false;
    }
    // Codes up to 134 are linear and test bit 0, the rest are sRGB and test bit 1. With mode 1,
    // code 121 gives 1 & 1 and is decoded, while code 140 gives 1 & 2 and stays compressed.
    return (p.mode & (code <= 134 ? 1u : 2u)) != 0;
}

// switch NX_VIEW_NVN_SIZES [off]: Present: view compatibility compares the NVN formats' block sizes
// instead of the Vulkan texel sizes.
bool view_nvn_sizes() {
    // Read at the first call and kept, so the view rule cannot change between two views of one
    // image.
    static const bool on = nx::env::present("NX_VIEW_NVN_SIZES");
    return on;
}

// Pairs of image code and view code that were already logged, so that a view made again and again
// is reported once. One mutex guards both sets, since views may be asked for on several threads.
struct ViewLogSets {
    std::mutex lock;
    std::set<std::pair<uint32_t, uint32_t>> seen;      // the viewed and not-compatible lines
    std::set<std::pair<uint32_t, uint32_t>> immutable; // the not-mutable line
};
// The sets are never deleted, so no destructor runs at exit while another thread could still be
// logging.
ViewLogSets& view_log_sets() {
    static ViewLogSets* sets = new ViewLogSets; // lives for the process
    return *sets;
}

// Counts distinct pairs, compatible and incompatible together: the 40th new pair is still logged,
// the 41st is not.
constexpr size_t kViewLogCap = 40;

// Logs a pair once, whatever its suffix: the suffix is not part of the key, so the first outcome
// seen for a pair is the one reported.
void log_view(uint32_t image, uint32_t view, const char* suffix) {
    ViewLogSets& s = view_log_sets();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.seen.insert({image, view}).second || s.seen.size() > kViewLogCap) return;
    // The lock is dropped before logging, so that slow output does not hold up other threads
    // creating views.
    hold.unlock();
    render_log("nvn/vk: texture format %#x viewed as %#x%s", image, view, suffix);
}

// Uses its own set so that a pair already in the other one still gets this line. There is no cap
// here; only the number of distinct pairs limits the output.
void log_not_mutable(uint32_t image, uint32_t view) {
    ViewLogSets& s = view_log_sets();
    std::unique_lock<std::mutex> hold(s.lock);
    if (!s.immutable.insert({image, view}).second) return;
    hold.unlock();
    render_log("nvn/vk: texture format %#x viewed as %#x, but the image is not mutable: its own "
               "format",
               image, view);
}

} // namespace

// Tries the dense table, then ASTC, then the BGR codes. Codes 81 to 120 and those above 156 fall
// through to VK_FORMAT_UNDEFINED, which callers have to check before creating anything with it.
VkFormat to_vk_format(uint32_t code) {
    if (code <= 80) return kTextureFormats[code].format;
    if (is_astc_format(code)) {
        const bool srgb = code >= 135;
        // The index counts block sizes within the linear or the sRGB half: code 137 gives 137 -
        // 135 = 2, the 5x5 block.
        const uint32_t index = code - (srgb ? 135 : 121);
        if (policy_decodes(g_policy, code)) {
            // Decoded texels are plain RGBA8. The sRGB half keeps an sRGB format so that sampling
            // still converts to linear.
            return srgb ? VK_FORMAT_R8G8B8A8_SRGB : VK_FORMAT_R8G8B8A8_UNORM;
        }
        // Vulkan numbers the ASTC formats as UNORM and SRGB pairs in block order, hence two steps
        // per block. Code 137 gives the 4x4 UNORM value plus 4 plus 1, which is the 5x5 SRGB
        // format.
        return static_cast<VkFormat>(VK_FORMAT_ASTC_4x4_UNORM_BLOCK + 2 * index + (srgb ? 1 : 0));
    }
    if (code >= 149 && code <= 156) return kBgrFormats[code - 149];
    return VK_FORMAT_UNDEFINED;
}

// Only 81 to 108 have a meaning of their own for attributes: code 85 picks entry 4,
// VK_FORMAT_R32_UINT. The other codes, undefined ones included, get the texture answer.
VkFormat to_vk_vertex_format(uint32_t code) {
    if (code >= 81 && code <= 108) return kVertexFormats[code - 81];
    return to_vk_format(code);
}

// Codes past the table answer Colour even when no format exists for them, so Colour does not prove
// a code valid. texture_view_format therefore tests for VK_FORMAT_UNDEFINED as well.
AspectClass format_aspect_class(uint32_t code) {
    return code <= 80 ? kTextureFormats[code].aspect : AspectClass::Colour;
}

// Zero means that the format has no single texel size, not that it is empty. texture_view_format
// then compares the NVN block sizes instead; a caller that divides by the result must test it
// first.
uint32_t vk_format_texel_bytes(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8_UNORM:
    case VK_FORMAT_R8_SNORM:
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_S8_UINT:
        return 1;
    case VK_FORMAT_R5G6B5_UNORM_PACK16:
    case VK_FORMAT_B5G6R5_UNORM_PACK16:
    case VK_FORMAT_B5G5R5A1_UNORM_PACK16:
    case VK_FORMAT_A1R5G5B5_UNORM_PACK16:
    case VK_FORMAT_A4B4G4R4_UNORM_PACK16_EXT:
    case VK_FORMAT_R8G8_UNORM:
    case VK_FORMAT_R8G8_SNORM:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R16_UNORM:
    case VK_FORMAT_R16_SNORM:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16_SFLOAT:
    case VK_FORMAT_D16_UNORM:
        return 2;
    case VK_FORMAT_R8G8B8_UNORM:
    case VK_FORMAT_R8G8B8_SNORM:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_R8G8B8_SINT:
        return 3;
    case VK_FORMAT_R8G8B8A8_UNORM:
    case VK_FORMAT_R8G8B8A8_SNORM:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_R8G8B8A8_SRGB:
    case VK_FORMAT_B8G8R8A8_UNORM:
    case VK_FORMAT_B8G8R8A8_SRGB:
    case VK_FORMAT_A2B10G10R10_UNORM_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16G16_UNORM:
    case VK_FORMAT_R16G16_SNORM:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16_SFLOAT:
    case VK_FORMAT_R32_SFLOAT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32_SINT:
    // The code table never yields this format: it stores the packed 11-11-10 code 63 as RGBA16
    // float, which counts as 8 bytes here, not 4.
    case VK_FORMAT_B10G11R11_UFLOAT_PACK32:
    case VK_FORMAT_E5B9G9R9_UFLOAT_PACK32:
    case VK_FORMAT_D32_SFLOAT:
        return 4;
    case VK_FORMAT_R16G16B16_UNORM:
    case VK_FORMAT_R16G16B16_SNORM:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16_SFLOAT:
        return 6;
    case VK_FORMAT_R16G16B16A16_UNORM:
    case VK_FORMAT_R16G16B16A16_SNORM:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    case VK_FORMAT_R32G32_SFLOAT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32_SINT:
        return 8;
    case VK_FORMAT_R32G32B32_SFLOAT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32_SINT:
        return 12;
    case VK_FORMAT_R32G32B32A32_SFLOAT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R32G32B32A32_SINT:
        return 16;
    default:
        return 0;
    }
}

// Lists the integer formats and lets everything else be Float. An integer format added to the
// tables needs a case here too, or it would be reported as Float and treated as filterable.
FormatNumbers vk_format_numbers(VkFormat f) {
    switch (f) {
    case VK_FORMAT_R8_UINT:
    case VK_FORMAT_R8G8_UINT:
    case VK_FORMAT_R8G8B8_UINT:
    case VK_FORMAT_B8G8R8_UINT:
    case VK_FORMAT_R8G8B8A8_UINT:
    case VK_FORMAT_B8G8R8A8_UINT:
    case VK_FORMAT_A8B8G8R8_UINT_PACK32:
    case VK_FORMAT_A2R10G10B10_UINT_PACK32:
    case VK_FORMAT_A2B10G10R10_UINT_PACK32:
    case VK_FORMAT_R16_UINT:
    case VK_FORMAT_R16G16_UINT:
    case VK_FORMAT_R16G16B16_UINT:
    case VK_FORMAT_R16G16B16A16_UINT:
    case VK_FORMAT_R32_UINT:
    case VK_FORMAT_R32G32_UINT:
    case VK_FORMAT_R32G32B32_UINT:
    case VK_FORMAT_R32G32B32A32_UINT:
    case VK_FORMAT_R64_UINT:
    case VK_FORMAT_R64G64_UINT:
    case VK_FORMAT_R64G64B64_UINT:
    case VK_FORMAT_R64G64B64A64_UINT:
    case VK_FORMAT_S8_UINT:
        return FormatNumbers::Uint;
    case VK_FORMAT_R8_SINT:
    case VK_FORMAT_R8G8_SINT:
    case VK_FORMAT_R8G8B8_SINT:
    case VK_FORMAT_B8G8R8_SINT:
    case VK_FORMAT_R8G8B8A8_SINT:
    case VK_FORMAT_B8G8R8A8_SINT:
    case VK_FORMAT_A8B8G8R8_SINT_PACK32:
    case VK_FORMAT_A2R10G10B10_SINT_PACK32:
    case VK_FORMAT_A2B10G10R10_SINT_PACK32:
    case VK_FORMAT_R16_SINT:
    case VK_FORMAT_R16G16_SINT:
    case VK_FORMAT_R16G16B16_SINT:
    case VK_FORMAT_R16G16B16A16_SINT:
    case VK_FORMAT_R32_SINT:
    case VK_FORMAT_R32G32_SINT:
    case VK_FORMAT_R32G32B32_SINT:
    case VK_FORMAT_R32G32B32A32_SINT:
    case VK_FORMAT_R64_SINT:
    case VK_FORMAT_R64G64_SINT:
    case VK_FORMAT_R64G64B64_SINT:
    case VK_FORMAT_R64G64B64A64_SINT:
        return FormatNumbers::Sint;
    // Also reached by VK_FORMAT_UNDEFINED and by combined depth-stencil formats, whose depth part
    // reads as float although their stencil part is an integer.
    default:
        return FormatNumbers::Float;
    }
}

// The sRGB codes repeat the linear block order, so the remainder folds both halves onto one table:
// 137 - 121 = 16, and 16 % 14 = 2 gives 5x5, as code 123 does.
AstcBlock astc_block_size(uint32_t code) {
    if (!is_astc_format(code)) return {0, 0};
    return kAstcBlocks[(code - 121) % 14];
}

// Builds a policy without touching the stored one. A device that cannot sample ASTC gets native
// false, mode 3 and no list, so every ASTC code is decoded and the value is ignored. A device that
// can stays native unless a value is given.
AstcPolicy make_astc_policy(bool device_samples_astc, const char* value) {
    AstcPolicy p{device_samples_astc, 3, {}, 0};
    if (!device_samples_astc || value == nullptr) return p;
    p.native = false;
    // A list of codes also ends up with mode 3, which has no effect once the list has an entry.
    p.mode = std::strcmp(value, "linear") == 0 ? 1 : std::strcmp(value, "srgb") == 0 ? 2 : 3;
    const char* at = value;
    for (;;) {
        const char* comma = std::strchr(at, ',');
        // Parsing stops at the first character that is not a hexadecimal digit, so a comma ends an
        // element. "79,87" yields 121 and then 135.
        const unsigned long code = std::strtoul(at, nullptr, 16);
        // The words "linear" and "srgb" parse as 0 and leave the list empty, so the mode applies.
        // The test also drops a last element below 2, such as the nothing after a trailing comma.
        if (comma == nullptr && code < 2) break;
        // Further elements past the eighth are skipped, not an error.
        if (p.list_count < 8) p.list[p.list_count++] = static_cast<uint32_t>(code);
        if (comma == nullptr) break;
        at = comma + 1;
    }
    return p;
}

// A plain copy with no lock: no other thread may be reading the policy meanwhile, and textures
// already made keep the format the old policy gave them.
void set_astc_policy(const AstcPolicy& policy) {
    g_policy = policy;
}

// switch NX_ASTC_DECODE [off]: On a GPU that samples ASTC: ASTC textures are decoded on the CPU
// after all: "linear" the linear formats, "srgb" the sRGB ones, else both; or a comma-separated
// list of hexadecimal format codes.
void init_astc_policy(bool device_samples_astc) {
    // Held in a local so that the c_str pointer stays valid during the call. An unset variable is
    // passed as null, which leaves a capable device native.
    const std::optional<std::string> value = nx::env::value("NX_ASTC_DECODE");
    set_astc_policy(make_astc_policy(device_samples_astc, value ? value->c_str() : nullptr));
}

AstcPolicy astc_policy() {
    return g_policy;
}

// False does not mean that every ASTC code is decoded: a list or a single mode bit leaves the
// others compressed. Use astc_decoded_on_cpu for one code.
bool astc_native() {
    return g_policy.native;
}

bool astc_decoded_on_cpu(uint32_t code) {
    return policy_decodes(g_policy, code);
}

// Chooses the format for a view of an image. Every refusal returns the image's own format, so the
// caller always has something to create a view with.
VkFormat texture_view_format(const ImageFormats& image, uint32_t view) {
    // The block-compressed rule comes first, and its answer is final where it applies, before the
    // checks for mutability and size below.
    const BcViewFormat bc = bc_view_format(image, view);
    if (bc.applies) return static_cast<VkFormat>(bc.vk_format);
    // No format asked for, or the image's own, needs no conversion. A fixed-swizzle image stores
    // one channel as four, so a view format chosen for the guest's layout would not fit it, and
    // depth or stencil images are not reinterpreted.
    if (view == 0 || view == image.nvn_format || image.fixed_swizzle ||
        image.aspect_mask != VK_IMAGE_ASPECT_COLOR_BIT) {
        return image.vk_format;
    }
    const VkFormat candidate = to_vk_format(view);
    const FormatBlock vb = format_block_info(view);
    const FormatBlock ib = format_block_info(image.nvn_format);
    uint32_t view_bytes = vb.bytes, image_bytes = ib.bytes;
    // Vulkan judges the formats really stored, which can differ in size from the guest's. An image
    // of code 63 is stored with 8-byte texels, so a view as code 37, RGBA8 with 4 bytes, is
    // refused here.
    if (!view_nvn_sizes()) {
        const uint32_t vt = vk_format_texel_bytes(candidate);
        const uint32_t it = vk_format_texel_bytes(image.vk_format);
        // Both sizes are replaced or neither: a compressed format reports 0, and a texel size must
        // not be compared with a block size.
        if (vt != 0 && it != 0) {
            view_bytes = vt;
            image_bytes = it;
        }
    }
    // Bytes alone are not enough: a BC1 block and an RGBA16 texel both take 8 bytes, but one
    // covers 4x4 texels and the other a single one.
    const bool compatible =
        candidate != VK_FORMAT_UNDEFINED && format_aspect_class(view) == AspectClass::Colour &&
        vb.width == ib.width && vb.height == ib.height && view_bytes == image_bytes;
    if (!compatible) {
        log_view(image.nvn_format, view, " (not compatible: ignored)");
        return image.vk_format;
    }
    // Two codes can share one Vulkan format, as 55 and 56 do, and such a view is allowed even on
    // an image created without mutability.
    if (candidate == image.vk_format || image.mutable_format) {
        log_view(image.nvn_format, view, "");
        return candidate;
    }
    // Vulkan forbids a view in another format on an image created without the mutable flag, so the
    // image's own format is used.
    log_not_mutable(image.nvn_format, view);
    return image.vk_format;
}

// The dimension follows SPIR-V's Dim numbering, where 1 is 2D; that and every value not listed
// take the 2D default. The depth flag is not needed, as comparison does not change the view type.
VkImageViewType view_type_for_image_dim(ShaderImageType type) {
    const bool arrayed = type.arrayed != 0;
    switch (type.dim) {
    case 0:
        return arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    // Vulkan has no arrayed 3D view type, so the arrayed flag is ignored here.
    case 2:
        return VK_IMAGE_VIEW_TYPE_3D;
    case 3:
        return arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    }
}

} // namespace nx::nvn
