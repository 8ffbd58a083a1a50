// Multisampled passes: when the anti-aliasing setting asks for 2, 4 or 8
// samples, a pass whose targets qualify renders into multisampled companions
// of its single-sample targets and resolves into them at its end. Decided
// per pass while the pass code begins it; companions live with their owner
// image across frames. Replay thread only.
#pragma once

#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>
#include <memory>

namespace nx::nvn {

class GpuImage;

// The sample count the pass uses (1: single-sampled, nothing changed). Above
// 1 the descriptions were rewired onto the companions with resolves into the
// former views; the caller then sets every colour image's in-sync flag to
// (result != 1) and the depth image's when the result is above 1.
uint32_t begin_msaa_pass(VkCommandBuffer cb, GpuImage* const images[9], uint32_t requested,
                         uint32_t colour_count, const VkFormat colour_formats[8], VkExtent2D extent,
                         VkRenderingAttachmentInfo colour[8], VkRenderingAttachmentInfo& depth,
                         VkRenderingAttachmentInfo& stencil);

// Image retirement: destroys the image's companion at once and takes both
// sizes off the companion total.
void release_msaa_image(GpuImage& image);

// The pieces of the decision, for the pass code's own checks and tests.
bool msaa_companion_possible(const GpuImage& image, VkFormat format, uint32_t samples,
                             VkExtent2D extent, bool strict);
bool create_msaa_companion(GpuImage& owner, VkFormat format, uint32_t samples);
bool load_msaa_companion(VkCommandBuffer cb, const VkRenderingAttachmentInfo& attachment,
                         GpuImage& companion);
void count_msaa_pass(uint32_t requested, uint32_t actual, VkExtent2D extent);

// Bytes held by companions, against the 2 GiB cap.
inline constexpr uint64_t kMsaaCompanionCap = 0x80000000ull;
uint64_t msaa_companion_bytes();

// Presents so far, for the statistics line's 600-present rhythm (set by the
// present path; null: never advances).
void set_msaa_present_count_source(uint64_t (*source)());

struct MsaaPassCounters {
    uint64_t single_passes, multisample_passes; // since the last print
    uint64_t loads;                             // companion load draws
};
MsaaPassCounters msaa_pass_counters();

namespace testing {
// Presets the companion total (the cap's test).
void set_msaa_companion_bytes(uint64_t bytes);
} // namespace testing

} // namespace nx::nvn
