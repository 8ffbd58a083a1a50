/*
 * Turns a pipeline definition into a cached entry. GetReplayPipeline builds the native key from
 * definition and layout, compares it with the key of the previous request, then searches the map,
 * and on a miss calls the creator and stores what it returned. The default creator copies the
 * definition into a graphics-pipeline description and passes that to create_graphics_pipeline. The
 * map, the last-request shortcut and the creator sit in one shared object used without a lock, so
 * calls must not overlap.
 */
#include "nx/nvn/draw/replay_pipeline.h"

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/pipeline_key_hash.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/shader/vertex_input.h"

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <unordered_map>

namespace nx::nvn {

namespace {

struct KeyHash {
    size_t operator()(const NativePipelineKey& key) const { return replay_key_hash(key); }
};

struct ReplayPipelines {
    std::unordered_map<NativePipelineKey, ReplayPipelineEntry, KeyHash> map;
    // Both point into a node of the map. unordered_map keeps its nodes in place when it rehashes
    // and nothing is erased here, so they stay valid as the map grows.
    const NativePipelineKey* last_key = nullptr;
    ReplayPipelineEntry* last_entry = nullptr;
    ReplayPipelineCreator creator = create_replay_pipeline;
    std::set<const ShaderRecord*> traced_inputs;
};

// Made on first use and never destroyed: entries are handed out for good.
ReplayPipelines& pipelines() {
    static ReplayPipelines* const p = new ReplayPipelines;
    return *p;
}

const char* key_text(const ShaderRecord* record) {
    return record ? record->key.c_str() : "-";
}

void trace_creation(const NativePipelineDefinition& d,
                    const std::vector<VkVertexInputAttributeDescription>& attributes) {
    render_log("nvn/vk: new pipeline vs %s fs %s", key_text(d.vertex), key_text(d.fragment));
    // insert reports false for a shader already in the set, so a vertex shader shared by many
    // pipelines lists its inputs once.
    if (!d.vertex || !pipelines().traced_inputs.insert(d.vertex).second) return;
    const VertexAttributeBlock& block = d.vertex_input.attributes;
    std::string inputs;
    for (const VkVertexInputAttributeDescription& a : attributes) {
        VertexAttributeDescription e{};
        // A location outside the block's count or the first 16 keeps the zeroed description and
        // prints zeros instead of reading past the array.
        if (a.location < block.count && a.location < 16) e = block.attributes[a.location];
        char part[64];
        std::snprintf(part, sizeof part, " %u:vk%x/s%u+%u", a.location, e.format, e.binding,
                      e.offset);
        inputs += part;
    }
    render_log("nvn/vk: vs %s inputs (location:format/stream+offset)%s", key_text(d.vertex),
               inputs.c_str());
}

} // namespace

VkPipeline create_replay_pipeline(const NativePipelineDefinition& definition,
                                  const PipelineLayoutRecord& layout) {
    GraphicsPipelineDescription d;
    d.vertex = definition.vertex;
    d.fragment = definition.fragment;
    d.vertex_classes = definition.vertex_input.attributes.int_class;
    GuestVertexState state;
    static_assert(sizeof state == sizeof definition.vertex_input);
    // The copy is byte for byte between two types, so a field moved in one must move in the other;
    // the assertion notices only a difference in size.
    std::memcpy(static_cast<void*>(&state), &definition.vertex_input, sizeof state);
    vertex_input_descriptions(state, definition.vertex, d.attributes, d.bindings);
    d.topology = definition.vertex_input.topology;
    d.fixed = definition.fixed;
    d.color_count = definition.color_count;
    std::memcpy(d.color_formats, definition.color_formats, sizeof d.color_formats);
    d.depth_stencil_format = definition.depth_format;
    d.r11g11b10_mask = definition.r11g11b10_mask;
    d.samples = definition.sample_count;
    d.layout = &layout;
    // Traced before creation, so the log names the shaders even when creation fails.
    if (trace_pipelines()) trace_creation(definition, d.attributes);
    return create_graphics_pipeline(d);
}

uint64_t replay_key_hash(const NativePipelineKey& key) {
    return hash_key_words(key.words, key.count);
}

void set_replay_pipeline_creator(ReplayPipelineCreator creator) {
    // Entries already in the map keep the pipelines an earlier creator made; the change reaches
    // only keys not yet requested.
    pipelines().creator = creator ? creator : create_replay_pipeline;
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
    // A null result is stored like any other, so a failed key is not tried again: later requests
    // for it count as hits and get the null pipeline.
    entry.pipeline = p.creator ? p.creator(definition, layout) : VK_NULL_HANDLE;
    entry.layout = layout.layout;
    entry.descriptor_buffers = layout.uses_descriptor_buffers() ? 1 : 0;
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
