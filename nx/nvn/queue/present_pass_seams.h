// What tests steer and read in the present pass: whether the picker overlay
// counts as open, a setup step made to fail, and the push constants the pass
// gives its fragment shader.
#pragma once

#include "nx/nvn/queue/window.h"
#include "nx/nvn/vulkan/vulkan_headers.h"

#include <cstdint>

namespace nx::nvn {

enum class PresentPassStep { render_pass, sampler, set_layout, pipeline_layout, pipeline, view };

struct PresentPassSeams {
    bool (*overlay_open)() = nullptr;                  // null: the picker's own state
    bool (*fail_step)(PresentPassStep step) = nullptr; // true: that creation fails
    int32_t (*anti_aliasing)() = nullptr;              // null: the setting
};
void set_present_pass_seams(const PresentPassSeams& seams);

// Five vec4: the orientation's two columns, its translation (then 0 and the
// output's aspect), the letterbox rectangle, the source rectangle in texture
// coordinates, and (1/W, 1/H, edge filter, overlay).
struct PresentPassConstants {
    float values[20];
};
static_assert(sizeof(PresentPassConstants) == 80);
// `crop` is used only when it lies inside the source.
PresentPassConstants present_pass_constants(VkSurfaceTransformFlagBitsKHR transform,
                                            VkExtent2D extent, uint32_t source_width,
                                            uint32_t source_height, const CropRect* crop,
                                            bool edge_filter, bool overlay);

} // namespace nx::nvn
