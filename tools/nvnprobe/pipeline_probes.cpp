// Probes of the pipeline layouts and the pipeline cache file on the real
// device (headless), under the caller's switches: what layout a set of
// shaders gets, and what the cache file does over a few pipelines and ten
// creation reports.
#include "nx/nvn/shader/graphics_pipeline.h"
#include "nx/nvn/shader/pipeline_cache.h"
#include "nx/nvn/shader/pipeline_layout.h"
#include "nx/nvn/shader/shader_reflection.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/device_hooks.h"
#include "tools/nvnprobe/probe.h"
#include "tools/nvnprobe/probe_device.h"

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using ull = unsigned long long;

// Record keys are the base plus the record's number, so with base 1 the first shader loaded gets a
// key ending in 1 and not an all-zero one.
const nvn::ShaderRecord* load_shader(const std::string& path, std::string& error) {
    return load_probe_shader(path, 1, error);
}

// The names are in the order of Vulkan's core descriptor types 0 to 9, so the type is the index: 6
// is "uniform". Input attachments (10) and the large values of extension types fall to "other".
const char* type_name(uint32_t type) {
    static const char* const names[] = {
        "sampler",       "image+sampler", "sampled", "storage-image",   "uniform-texel",
        "storage-texel", "uniform",       "storage", "uniform-dynamic", "storage-dynamic"};
    return type < 10 ? names[type] : "other";
}

// Letters are added in a fixed order, so a binding seen by both vertex and fragment stages reads
// "vf". Bits of other stages add nothing.
std::string stages_of(VkShaderStageFlags flags) {
    std::string s;
    if (flags & VK_SHADER_STAGE_VERTEX_BIT) s += 'v';
    if (flags & VK_SHADER_STAGE_FRAGMENT_BIT) s += 'f';
    if (flags & VK_SHADER_STAGE_COMPUTE_BIT) s += 'c';
    return s;
}

// Loads and reflects every file first, then asks for the device, so a bad file is reported without
// starting Vulkan. The order of the files is the order of the stage list given to
// get_pipeline_layout.
std::string layout(const std::vector<std::string>& files) {
    if (files.empty()) return "error: layout takes FILE.spv...";
    nvn::ShaderStageList stages;
    for (const std::string& file : files) {
        std::string error;
        const nvn::ShaderRecord* r = load_shader(file, error);
        if (!r) return "error: " + error;
        stages.push_back(r);
    }
    if (!probe_device()) return "error: no Vulkan device";
    const nvn::DescriptorLayoutRecord* record = nvn::get_pipeline_layout(stages);
    if (!record) return "error: the pipeline layout could not be made";
    const auto* lists = nvn::layout_binding_lists(record);
    char head[128];
    std::snprintf(head, sizeof head, "layout stages=%zu dynamic=%#llx descriptor-buffers=%s",
                  stages.size(), ull(record->dynamic_ubo_mask),
                  record->uses_descriptor_buffers() ? "yes" : "no");
    std::string out = head;
    for (uint32_t s = 0; s < nvn::kLayoutSets; ++s) {
        // Each set starts with its own newline, so the result is a head line plus one line per
        // set, and run_script adds the last line end.
        out += "\nset " + std::to_string(s) + ":";
        static const std::vector<VkDescriptorSetLayoutBinding> none;
        // The binding lists may be null. The static empty vector gives the reference something
        // that outlives the statement, and each set then prints "-".
        const auto& list = lists ? lists[s] : none;
        if (list.empty()) out += " -";
        for (const VkDescriptorSetLayoutBinding& b : list) {
            char part[96];
            std::snprintf(part, sizeof part, " %u:%s*%u/%s", b.binding, type_name(b.descriptorType),
                          b.descriptorCount, stages_of(b.stageFlags).c_str());
            out += part;
        }
        // Only sets with an offsets record have a size to show; the others end after their
        // bindings.
        if (record->offsets[s]) {
            char part[48];
            std::snprintf(part, sizeof part, " (%llu bytes)", ull(record->offsets[s]->size));
            out += part;
        }
    }
    return out;
}

// Measures the cache file around a batch of new pipelines: takes the known size after the cache is
// loaded, creates the pipelines, runs the reports, then reads the state again. The steps have to
// stay in this order for the loaded and saved figures to mean different moments.
std::string pipeline_cache(const std::vector<std::string>& a) {
    uint64_t count = 0;
    if (!parse_number(a[2], count) || count == 0 || count > 1000)
        return "error: pipeline-cache takes VERT.spv FRAG.spv COUNT(1..1000)";
    std::string error;
    const nvn::ShaderRecord* vs = load_shader(a[0], error);
    // The fragment shader is not tried when the vertex shader failed, so error still holds the
    // first reason.
    const nvn::ShaderRecord* fs = vs ? load_shader(a[1], error) : nullptr;
    if (!vs || !fs) return "error: " + error;
    if (!probe_device()) return "error: no Vulkan device";
    // Taken after probe_device, which locks the same mutex itself on its first call; locking
    // before it would take the mutex twice on one thread. It is then held to the end, through the
    // pipeline creation and the reports.
    std::lock_guard hold(nvn::vulkan_mutex());
    const VkPipelineCache cache = nvn::get_pipeline_cache();
    // Has to follow get_pipeline_cache and come before the first new pipeline, since saved_size is
    // read again after the reports and may have changed by then.
    const uint64_t loaded = nvn::pipeline_cache_state().saved_size;
    const nvn::DescriptorLayoutRecord* record = nvn::get_pipeline_layout({vs, fs});
    if (!record) return "error: the pipeline layout could not be made";
    uint64_t made = 0;
    for (uint64_t i = 0; i < count; ++i) {
        nvn::PipelineStateKey key;
        // Clears the padding as well as the fields, so two keys with equal fields also have equal
        // bytes. Everything not set below stays zero.
        std::memset(&key, 0, sizeof key);
        key.vertex_shader = reinterpret_cast<uintptr_t>(vs);
        key.fragment_shader = reinterpret_cast<uintptr_t>(fs);
        key.primitive = 4;
        // The stride is what makes each key different: COUNT 3 gives 16, 32 and 48. With a
        // constant stride the later rounds would ask for the same pipeline again.
        key.streams[0].stride = static_cast<uint32_t>(16 * (i + 1));
        key.color_count = 1;
        key.color_formats[0] = VK_FORMAT_R8G8B8A8_UNORM;
        key.channel_mask.mask[0] = 0xF;
        key.samples = 1;
        // Fills every blend record alike, although color_count names just one target.
        for (auto& b : key.blend) b = {0, 2, 1, 2, 1, 1, 1};
        // Adds 1 or 0, so a pipeline that fails does not stop the loop and shows as, say, 3/4 in
        // the result.
        made += nvn::GetGraphicsPipeline(key, *record) != VK_NULL_HANDLE;
    }
    // Ten rounds because the file is saved on the tenth; with fewer, the state read below would
    // not include that save.
    for (int report = 0; report < 10; ++report) nvn::print_creation_statistics(60);
    const nvn::PipelineCacheState state = nvn::pipeline_cache_state();
    char line[512];
    std::snprintf(line, sizeof line,
                  "pipeline-cache file=%s cache=%s matched=%llu pipelines=%llu/%llu saved=%llu "
                  "reports=%llu",
                  state.path.c_str(), cache ? "yes" : "no", ull(loaded), ull(made), ull(count),
                  ull(state.saved_size), ull(state.reports));
    return line;
}

// Constructing this object before main is what puts the commands in the table. Nothing uses the
// object afterwards.
const ProbeCommands pipeline_commands{
    {"layout", "FILE.spv...",
     "makes the pipeline layout of the SPIR-V modules as one program (stage from each module) on "
     "the Vulkan device, under the caller's layout switches; prints the dynamic uniform-buffer "
     "mask and whether descriptor buffers are used, then per set its bindings as "
     "binding:type*count/stages (v vertex, f fragment, c compute) and, for a descriptor-buffer "
     "set, its size",
     kAnyArguments, layout},
    {"pipeline-cache", "VERT.spv FRAG.spv COUNT",
     "loads the pipeline cache file of the device from NX_DATA_ROOT (its line goes to standard "
     "error), makes COUNT pipelines of the two shaders differing in their vertex stride, then "
     "runs ten creation reports (the tenth saves the file); prints the file, whether a cache "
     "exists, the bytes loaded that the device wrote, the pipelines made, the bytes now known to "
     "be in the file and the reports so far",
     3, pipeline_cache},
};

} // namespace
} // namespace nx::probe
