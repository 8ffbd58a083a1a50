// The renderer diagnostics' parts of a submission and of a headless present:
// the GPU profile and the zero-draw queries around every submit, the draw
// snapshots and the target dumps after it, and the capture of a headless
// present at dump frames. Installed before the program starts: nothing
// references this unit, so whatever wants the dumps links it whole.
#include "nx/nvn/diag/draw_snapshots.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/diag/gpu_profile.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/vulkan/device_hooks.h"

#include <memory>

namespace nx::nvn {
namespace {

void collect_after_wait() {
    // Snapshots first: the submit's write-back step writes them.
    if (snapshots_pending()) write_draw_snapshots();
    gpu_profile_collect();
}
void mark_end(VkCommandBuffer cb) {
    gpu_profile_mark(cb, "end");
}
void report_profile(uint32_t frames) {
    gpu_profile_report(frames);
}
bool whole_submit() {
    return gpu_profile_enabled() || zero_draws_enabled() || snapshots_pending();
}
bool gpu_queries_on() {
    return gpu_profile_enabled() || zero_draws_enabled();
}

// A headless present has no swapchain image: its frame is the presented
// texture as it stands, captured as the windowed present captures it.
void headless_present_dumps(uint64_t texture, uint64_t present) {
    if (!frame_dump_due(present)) return;
    const std::shared_ptr<GpuImage> image = texture ? texture_image(texture) : nullptr;
    if (image && image->image && image->layout != VK_IMAGE_LAYOUT_UNDEFINED &&
        begin_present_command_buffer(false)) {
        const VkCommandBuffer cb = current_submit_command_buffer();
        transition_image(cb, *image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
        const bool captured = copy_to_capture_buffer(cb, *image);
        // A capture is read once the GPU has written it.
        if (asynchronous_submits())
            async_submit(VK_NULL_HANDLE, VK_NULL_HANDLE, {}, captured);
        else
            submit_and_wait();
        if (captured) write_capture_frame(*image, present);
    }
    dump_textures(present);
}

const bool installed = [] {
    SubmissionStageHooks hooks{};
    hooks.begin_profile_marks = &gpu_profile_begin_submit;
    hooks.begin_zero_draw_queries = &zero_draws_begin_submit;
    hooks.profile_mark_end = &mark_end;
    hooks.collect_profile = &collect_after_wait;
    hooks.collect_zero_draw_queries = &zero_draws_collect;
    hooks.print_profile_summary = &report_profile;
    hooks.print_zero_draw_summary = &zero_draws_report;
    hooks.whole_submit_wanted = &whole_submit;
    hooks.gpu_queries_on = &gpu_queries_on;
    // After each submit, with the count the draw replay keeps for it.
    hooks.dump_targets = &dump_target_every;
    add_submission_stage_hooks(hooks);
    set_present_dump_hook(&headless_present_dumps);
    return true;
}();

} // namespace
} // namespace nx::nvn
