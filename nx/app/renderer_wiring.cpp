// The renderer's units meet here: each folder offers hooks for what lies
// above it, and this unit, linked whole into the program, sets them once
// before the program starts. One place, so that a setter replacing a whole
// set of hooks is called once, with every member its owners provide.
#include "nx/core/os.h"
#include "nx/core/process_exit.h"
#include "nx/dev/overlay_picker.h"
#include "nx/dev/picker.h"
#include "nx/fast/chain_memo.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/uniform_staging.h"
#include "nx/movie/movie_frames.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/msaa_pass.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/render_pass_objects.h"
#include "nx/nvn/cmd/replay_switches.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/diag/draw_snapshots.h"
#include "nx/nvn/diag/frame_dump_watcher.h"
#include "nx/nvn/diag/frame_dumps.h"
#include "nx/nvn/diag/fs_swap_skip.h"
#include "nx/nvn/diag/gpu_profile.h"
#include "nx/nvn/diag/perf_capture.h"
#include "nx/nvn/diag/replay_traces.h"
#include "nx/nvn/diag/submit_audit.h"
#include "nx/nvn/draw/batch_hooks.h"
#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/draw_batches.h"
#include "nx/nvn/draw/draw_replay.h"
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/snapshot_versions.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/draw/texture_gather.h"
#include "nx/nvn/queue/async_submit.h"
#include "nx/nvn/queue/present_frame.h"
#include "nx/nvn/queue/present_pacing.h"
#include "nx/nvn/queue/present_thread.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/queue/subsystem_hooks.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_prompt_art.h"
#include "nx/nvn/resources/janitor.h"
#include "nx/nvn/resources/movie_frame_hooks.h"
#include "nx/nvn/resources/presented_frames.h"
#include "nx/nvn/resources/shared_texture_watch.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/texture_prepare.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/resources/textures.h"
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/msaa.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/pace/clock.h"
#include "nx/pace/pace.h"
#include "nx/pace/skin_palette.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/skin_dispatch_hooks.h"
#include "nx/skin/write_back.h"
#include "nx/vkdefer/install.h"

#include <type_traits>

namespace nx::nvn {
namespace {

uint64_t presented_frame_count() {
    return presented_frames().load(std::memory_order_relaxed);
}

void take_staging_statistics(uint64_t& buffers, uint64_t& bytes) {
    const GpuImageCounters c = take_staging_counters();
    buffers = c.staging_buffers;
    bytes = c.staging_bytes;
}

uint64_t presents_so_far() {
    return present_count().load(std::memory_order_relaxed);
}

// The draws' mirror of host-ready skin copies lives in the frame's
// device-local scratch chunks.
replay::DeviceScratch skin_mirror_scratch(uint64_t size) {
    const ScratchAllocation a = async_upload_alloc(size);
    return {a.buffer, a.offset};
}

// A buffer-to-texture copy of a whole level offers its bytes to the prompt
// art as the other uploads do.
void recognize_copied_prompt_art(VkCommandBuffer, GpuImage& image, uint8_t* texels, size_t size) {
    recognize_image_prompt_artwork(image, texels, size);
}

// Texture initialisation and finalisation under NX_REINIT_WAITS_REPLAY: the
// Vulkan mutex, taken the way the replay takes it, so that a ticket wait
// inside is caught. Held once per thread however the guards nest; the
// pointer is plain for emulated TLS.
thread_local VulkanLock* reinit_hold = nullptr;
thread_local uint32_t reinit_depth = 0;
static_assert(std::is_trivially_destructible_v<decltype(reinit_hold)>);
void hold_vulkan_mutex_for_texture(bool lock) {
    if (lock) {
        if (reinit_depth++ == 0) reinit_hold = new VulkanLock;
    } else if (reinit_depth != 0 && --reinit_depth == 0) {
        delete reinit_hold;
        reinit_hold = nullptr;
    }
}

// Copies, clears and layout changes of an image end the open pass.
void end_pass_for_image(VkCommandBuffer cb) {
    end_render_pass(cb, 5);
}

void close_pass_at_submit(VkCommandBuffer cb, int reason) {
    close_pass(cb, static_cast<uint32_t>(reason));
}

void print_pipeline_creations(uint32_t frames) {
    print_creation_statistics(frames);
}

void replay_dispatch(VkCommandBuffer cb, const Cmd& cmd, const CmdList&, TargetSet&) {
    dispatch_compute(cb, cmd);
}

// Bytes the replay itself wrote into guest memory, for CPU skinning's
// compute-written ranges.
// What a CPU skin reads of the compute stage's bindings.
constexpr uint32_t kComputeStage = 5;
BufferRange compute_uniform_binding(uint32_t slot) {
    return slot < kUniformSlots ? replay_state().uniform[kComputeStage][slot] : BufferRange{};
}
BufferRange compute_storage_binding(uint32_t slot) {
    return slot < kStorageSlots ? replay_state().storage[kComputeStage][slot] : BufferRange{};
}
const ShaderRecord* bound_compute_program() {
    return replay_state().compute;
}

void note_replay_write(uint64_t, const void* host, uint64_t size) {
    replay::note_buffer_update(host, size);
}

// The deferred-bind words the submission being replayed took at submit.
size_t deferred_snapshot_words(uint64_t key, const uint64_t** words) {
    const SnapshotMap* map = replay_snapshot_map();
    if (!map) return 0;
    const auto found = map->deferred_binds.find(key);
    if (found == map->deferred_binds.end()) return 0;
    *words = found->second.data();
    return found->second.size();
}

bool last_scissor(int32_t rect[4]) {
    const ReplayState& s = replay_state();
    if (!s.scissor_set) return false;
    for (int i = 0; i < 4; ++i) rect[i] = s.scissor[i];
    return true;
}

// A drawn draw as the traces take it, its sampled textures from the gather.
TraceDraw trace_view(const DrawView& d, std::vector<TraceTexture>& textures) {
    const TextureGather& g = texture_gather();
    textures.clear();
    for (size_t k = 0; k < g.records.size(); ++k) {
        const GatheredTexture& r = g.records[k];
        TraceTexture t;
        t.id = k < g.handles.size() ? g.handles[k] : 0;
        t.address = r.texture;
        t.view_base_level = r.view.base_level;
        t.view_levels = r.view.level_count;
        t.view_base_layer = r.view.min_layer;
        t.view_layers = r.view.layer_count;
        t.view_swizzle = r.view.swizzle;
        t.view_format = r.view.format;
        const SamplerValues& v = r.sampler_values;
        t.min_filter = v.min_filter;
        t.mag_filter = v.mag_filter;
        t.wrap[0] = v.wrap_s;
        t.wrap[1] = v.wrap_t;
        t.wrap[2] = v.wrap_r;
        t.compare_enable = v.compare_mode;
        t.compare_function = v.compare_function;
        t.reduction = v.reduction_filter;
        t.lod_min = v.min_lod;
        t.lod_max = v.max_lod;
        t.lod_bias = v.lod_bias;
        t.anisotropy = v.max_anisotropy;
        textures.push_back(t);
    }
    TraceDraw t;
    t.targets = d.targets;
    t.mode = d.mode;
    t.indexed = d.indexed;
    t.command = d.command;
    t.vertex = d.vertex;
    t.fragment = d.fragment;
    t.textures = textures.data();
    t.texture_count = textures.size();
    return t;
}

// The replay thread's one scratch list (never destroyed).
std::vector<TraceTexture>& trace_textures() {
    static auto* list = new std::vector<TraceTexture>;
    return *list;
}

void trace_drawn(const DrawView& d) {
    set_trace_draw_number(d.draw_number);
    trace_draw(trace_view(d, trace_textures()));
}

void trace_skinned(const DrawView& d) {
    trace_skin_draw(trace_view(d, trace_textures()));
}

bool follow_snapshot(const DrawView& d) {
    return snap_follow_draw(trace_view(d, trace_textures()));
}

const bool wired = [] {
    RenderPassHooks passes{};
    passes.deferred_clear_pending = deferred_clear_pending;
    passes.deferred_clear_matches_pass = deferred_clear_matches_pass;
    passes.fold_deferred_clear_into_pass = fold_deferred_clear_into_pass;
    passes.flush_deferred_clear = flush_deferred_clear;
    passes.deferred_clear_targets = deferred_clear_targets;
    passes.msaa_count = submit_msaa_count;
    passes.begin_msaa_pass = begin_msaa_pass;
    passes.render_pass_objects_mode = render_pass_objects_mode;
    passes.begin_render_pass_object = begin_render_pass_object;
    passes.presented_frames = presented_frame_count;
    passes.profile_mark = gpu_profile_mark;
    passes.trace_pass = trace_pass_event;
    passes.forget_bind_state = forget_draw_bind_state;
    passes.forget_pass_attachment_key = forget_pass_attachment_key;
    passes.flush_block_batches = flush_draw_batches;
    passes.change_batching_epoch = change_batching_epoch;
    set_render_pass_hooks(passes);

    ReplayHooks replay{};
    replay.draw = replay_draw_command;
    replay.draws_done = draws_done;
    replay.dispatch = replay_dispatch;
    replay.submit_start_ns = submit_clock;
    replay.replay_pass = nx::fast::current_replay_pass;
    replay.buffer_updated = note_replay_write;
    replay.deferred_snapshot = deferred_snapshot_words;
    set_replay_hooks(replay);
    // The list replay's typed draws, its profiled transfers and its audited
    // calls and buffer copies; its other members are set by their owners.
    ListReplayHooks lists = list_replay_hooks();
    lists.draw = replay_typed_draw;
    lists.gpu_profile_enabled = gpu_profile_enabled;
    lists.gpu_profile_mark = gpu_profile_mark;
    lists.count_audit_call = audit_count_call_commands;
    lists.count_audit_buffer_copy = audit_count_buffer_to_texture_copy;
    set_list_replay_hooks(lists);

    DrawReplayHooks draws{};
    draws.sequence_letter = trace_seq_append;
    draws.swap_or_skip_fragment = apply_fs_swap_and_skip;
    draws.snapshot_target = snapshot_draw_target;
    draws.snap_draw_requested = snap_draw_requested;
    draws.snap_follow_draw = follow_snapshot;
    draws.add_dump_image = add_dump_image;
    draws.presented_frames = presented_frame_count;
    draws.profile_enabled = gpu_profile_enabled;
    draws.profile_mark = gpu_profile_mark;
    draws.zero_draws_enabled = zero_draws_enabled;
    draws.zero_draws_begin = zero_draws_begin_query;
    draws.zero_draws_end = zero_draws_end_query;
    draws.trace_skin_draw = trace_skinned;
    draws.trace_draw = trace_drawn;
    draws.try_join_batch = join_block_batch;
    draws.capture_template = capture_block_template;
    draws.shader_in_scope = shader_in_pass_scope;
    set_draw_replay_hooks(draws);

    set_draw_batch_hooks(draw_batch_hooks_over_bind_state());

    set_pass_hooks({pass_is_open, open_pass_matches, pass_extent, pass_sample_count,
                    begin_pass_for_targets, end_render_pass, close_pass, reset_target_state,
                    trace_pass_event, last_scissor});

    PipelineRenderPassHooks pipelines{};
    pipelines.render_pass_objects_mode = render_pass_objects_mode;
    pipelines.get_render_pass = get_render_pass;
    set_pipeline_render_pass_hooks(pipelines);

    set_image_pass_end_hook(end_pass_for_image);
    set_msaa_release_hook(release_msaa_image);
    set_image_profile_mark_hook(gpu_profile_mark);
    set_astc_decode_note_hook(note_astc_decode);
    set_msaa_present_count_source(presents_so_far);

    TransferHooks transfers{};
    transfers.recognize_prompt_artwork = recognize_copied_prompt_art;
    transfers.bound_image = bound_copy_image;
    set_transfer_hooks(transfers);
    set_texture_vulkan_mutex(hold_vulkan_mutex_for_texture);
    set_staging_statistics_source(take_staging_statistics);

    SubmissionStageHooks stages{};
    stages.age_reusable_images = age_reusable_images;
    stages.close_pass = close_pass_at_submit;
    stages.print_pipeline_statistics = print_pipeline_creations;
    stages.take_write_backs = take_pending_write_backs;
    stages.finish_write_backs = finish_submit_write_backs;
    stages.take_dump_on_target_count = take_dump_target_draw;
    stages.print_pass_draw_statistics = print_pass_and_draw_statistics;
    add_submission_stage_hooks(stages);
    set_submission_start_hook(begin_submit_batching);
    set_submission_restart_hook(restart_submit_recording);

    SubmitHooks submits{};
    submits.change_batching_epoch = change_batching_epoch;
    submits.adapt_batching = adapt_batching;
    submits.drop_batches = drop_leftover_batches;
    submits.print_batching_statistics = print_batching_statistics;
    submits.anti_aliasing = nx::os::anti_aliasing;
    submits.forget_bind_state = forget_draw_bind_state;
    submits.take_dump_on_target_draw = take_dump_on_target_draw;
    submits.begin_list_replay = begin_list_replay_submission;
    submits.drop_deferred_clear = drop_deferred_clear;
    submits.write_draw_snapshots = write_draw_snapshots;
    submits.nan_trace_scan_write_back = nan_trace_scan_write_back;
    submits.print_render_pass_object_statistics = log_render_pass_statistics;
    submits.print_clear_statistics = log_clear_statistics;
    set_submit_hooks(submits);

    DispatchHooks dispatches{};
    dispatches.flush_block_batches = flush_draw_batches;
    dispatches.change_batching_epoch = change_batching_epoch;
    dispatches.trace_compute = trace_compute;
    dispatches.nan_trace_note_writers = nan_trace_note_writers;
    dispatches.append_perf_sequence = trace_seq_append;
    dispatches.gpu_profile_enabled = gpu_profile_enabled;
    dispatches.profile_mark = gpu_profile_mark;
    set_dispatch_hooks(dispatches);

    PresentDiagnosticsHooks presents{};
    presents.frame_dump_due = frame_dump_due;
    presents.copy_to_capture_buffer = copy_to_capture_buffer;
    presents.write_capture_frame = write_capture_frame;
    presents.dump_textures = dump_textures;
    presents.frame_signature_end = frame_signature_end;
    set_present_diagnostics_hooks(presents);

    set_view_destroy_hook(drop_framebuffers_for_view);
    // Published pools' snapshot versions go once replay has passed them.
    set_snapshot_version_pruner(prune_snapshot_versions);
    set_snapshot_versions_added_hook(note_snapshot_versions_added);
    // The texture trace and the shared texture watch count presented frames.
    set_presented_frames_source(presented_frame_count);
    set_shared_texture_watch(shared_texture_watch);
    set_replay_frame_source(replay_frame_number);
    {
        // The recognised palettes CPU skinning smooths between ticks follow
        // the submission being replayed.
        replay::CpuSkinningHooks skinning = replay::cpu_skinning();
        skinning.replay_frame_number = replay_frame_number;
        skinning.replay_pacing_word = replay_pacing_word;
        replay::set_cpu_skinning_hooks(skinning);
    }
    replay::set_write_back_scan(nan_trace_scan_write_back);
    // Staged ranges the GPU may write join the submission's write-backs.
    nx::fast::set_staging_write_back(queue_pending_write_back);
    // What the renderer takes of pacing, the movie player, the developer
    // picker and the call-deferral layer above it.
    set_skin_palette_smoother(smooth_skin_palette);
    replay::set_skin_dispatch_hooks({compute_uniform_binding, compute_storage_binding,
                                     gpu_address_to_host_range, async_gpu_enabled,
                                     cpu_async_compute_enabled, presents_so_far,
                                     smooth_skin_palette, bound_compute_program,
                                     skin_mirror_scratch});
    set_chain_uniform_memo_hooks(
        {nx::fast::make_chain_uniform_memo, nx::fast::chain_uniform_memo_lookup_erased});
    set_queue_subsystem_hooks({nx::pace::pacing_word_for_renderer, nx::pace::story_movie_or_ui_busy,
                               nx::movie::fmv_override_rate, nx::dev::overlay_open,
                               nx::dev::draw_overlay_picker, nx::vkdefer::setup_done});
    // Later passes over the Vulkan function table keep the deferral wrappers.
    nx::nvn::set_vulkan_slot_refill(nx::vkdefer::refill_behind_wrapper);
    set_movie_frame_hooks({nx::movie::fmv_select_present_frame,
                           nx::movie::fmv_interpolated_available,
                           nx::movie::fmv_take_interpolated});

    // The renderer's threads stop before the static destructors take apart
    // what they use. The hooks run in reverse: the replay thread first, since
    // it feeds the present and janitor threads, the device's idle wait last.
    nx::add_pre_exit_hook(idle_device_for_exit);
    nx::add_pre_exit_hook([] { stop_frame_dump_watcher_for_exit(); });
    nx::add_pre_exit_hook([] { stop_janitor_for_exit(); });
    nx::add_pre_exit_hook([] { stop_present_thread_for_exit(); });
    nx::add_pre_exit_hook([] { stop_replay_queue_for_exit(); });
    return true;
}();

} // namespace
} // namespace nx::nvn
