/*
 * Finds or creates the pipeline entry for a pipeline definition and its layout. A lookup builds a
 * key, tries the entry returned last, then the map, and makes a new entry only when both miss. The
 * creator has to be set before the first lookup, because an entry made without one keeps a null
 * handle.
 */
#include "nx/nvn/shader/replay_pipeline.h"

#include <cstring>
#include <unordered_map>

namespace nx::nvn {

namespace {

struct KeyHash {
    size_t operator()(const NativePipelineKey& key) const { return replay_key_hash(key); }
};

struct ReplayPipelines {
    std::unordered_map<NativePipelineKey, ReplayPipelineEntry, KeyHash> map;
    // Both point into a map node, and nodes stay put through a rehash, so they remain valid as the
    // map grows.
    const NativePipelineKey* last_key = nullptr;
    ReplayPipelineEntry* last_entry = nullptr;
    ReplayPipelineCreator creator = nullptr;
};

// Made on first use and never destroyed: entries are handed out for good.
ReplayPipelines& pipelines() {
    static ReplayPipelines* const p = new ReplayPipelines;
    return *p;
}

} // namespace

uint64_t replay_key_hash(const NativePipelineKey& key) {
    // Seeding with the count makes keys of different lengths start from different values.
    uint64_t h = 0xcbf29ce484222325ull ^ key.count;
    for (uint32_t i = 0; i < key.count; ++i) {
        h ^= key.words[i];
        h *= 0x100000001B3ull;
    }
    // Folds the high half into the low bits, so that a bucket chosen from the low bits depends on
    // both.
    return h ^ (h >> 32);
}

void set_replay_pipeline_creator(ReplayPipelineCreator creator) {
    pipelines().creator = creator;
}

size_t replay_pipeline_count() {
    return pipelines().map.size();
}

const ReplayPipelineEntry* GetReplayPipeline(const NativePipelineDefinition& definition,
                                             const PipelineLayoutRecord& layout) {
    ReplayPipelines& p = pipelines();
    NativePipelineKey key;
    build_native_pipeline_key(key, definition, layout);
    NativePipelineCounters& counters = native_pipeline_counters();
    if (p.last_key && *p.last_key == key) {
        ++counters.hits;
        return p.last_entry;
    }
    auto found = p.map.find(key);
    if (found != p.map.end()) {
        ++counters.hits;
        p.last_key = &found->first;
        p.last_entry = &found->second;
        return p.last_entry;
    }
    ++counters.creations;
    ReplayPipelineEntry entry;
    std::memcpy(&entry.definition, &definition, sizeof definition);
    entry.pipeline = p.creator ? p.creator(definition, layout) : VK_NULL_HANDLE;
    entry.layout = layout.layout;
    entry.descriptor_buffers = uses_descriptor_buffers(layout) ? 1 : 0;
    // A null handle is stored like any other, so a creation that failed is not tried again for
    // this key.
    auto inserted = p.map.emplace(key, entry).first;
    p.last_key = &inserted->first;
    p.last_entry = &inserted->second;
    return p.last_entry;
}

VkPipeline GetReplayPipelineHandle(const NativePipelineDefinition& definition,
                                   const PipelineLayoutRecord& layout) {
    return GetReplayPipeline(definition, layout)->pipeline;
}

} // namespace nx::nvn
