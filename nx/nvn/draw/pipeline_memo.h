// The native pipeline memo: recently returned replay pipelines in a small
// set-associative table, each compared directly with the current producer
// state, so that a draw whose state did not change finds its pipeline without
// assembling a definition or building its key.
#pragma once

#include "nx/nvn/draw/replay_pipeline.h"

#include <cstdint>

namespace nx::nvn {

struct NativePipelineRequest {
    const ShaderRecord* vertex;
    const ShaderRecord* fragment;
    const Cmd* draw; // carries the producer topology
    const PipelineLayoutRecord* layout;
    const uint32_t* color_formats; // 8
    uint32_t depth_format;
    uint32_t color_count;
    uint32_t r11g11b10_mask;
    uint32_t sample_count;
    const PipelineStateKey* key;        // null unless the caller checks definitions
    const ProducerFixedState* producer; // the current producer blocks
};

struct NativePipelineResult {
    VkPipeline pipeline;
    const ReplayPipelineEntry* entry;
};

NativePipelineResult native_pipeline_memo_lookup(const NativePipelineRequest& request);
// The request as the draw makes it, over the current producer state.
NativePipelineResult native_pipeline_memo_lookup(const ShaderRecord* vertex,
                                                 const ShaderRecord* fragment, const Cmd& draw,
                                                 const PipelineLayoutRecord& layout,
                                                 const uint32_t color_formats[8],
                                                 uint32_t depth_format, uint32_t color_count,
                                                 uint32_t r11g11b10_mask, uint32_t sample_count,
                                                 const PipelineStateKey* key);

bool memo_entry_matches(const NativePipelineRequest& request, const ReplayPipelineEntry* entry);

// The bucket of a request (0 to 63).
uint32_t memo_bucket(const NativePipelineRequest& request);

// CRC-32C of one 64-bit step, as the SSE4.2 instruction computes it (no
// inversion before or after): by the instruction when the CPU has it.
uint32_t crc32c_step(uint32_t crc, uint64_t value);
uint32_t crc32c_step_software(uint32_t crc, uint64_t value);
bool crc32c_hardware_available();

struct NativePipelineMemoCounters {
    uint64_t requests, hits, misses, compared, associative, collisions, evictions;
};
NativePipelineMemoCounters& native_pipeline_memo_counters();

// VORELIN_VULKAN_PIPELINE_STATE_BUCKETS exactly "1", read once.
bool pipeline_state_buckets_enabled();

namespace testing {
// Replaces the match test (null restores it): a test makes the memo accept an
// entry the current state does not give, to see the comparison catch it.
void set_memo_matcher(bool (*matcher)(const NativePipelineRequest&, const ReplayPipelineEntry*));
// Empties the table and its last entry.
void clear_native_pipeline_memo();
// The entries of a bucket's four ways.
const ReplayPipelineEntry* memo_way(uint32_t bucket, uint32_t way);
} // namespace testing

} // namespace nx::nvn
