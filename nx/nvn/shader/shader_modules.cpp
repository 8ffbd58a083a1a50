/*
 * Makes Vulkan shader modules from records and caches one per combination of record, vertex input
 * classes and unwritten inputs. A miss rewrites the record's words for the pipeline, checks them
 * and passes them to the driver. The cache has no lock of its own, so calls must not overlap.
 */
#include "nx/nvn/shader/shader_modules.h"

#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/spirv_check.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

namespace nx::nvn {
namespace {

// Upper limit on log lines about integer vertex inputs; the counter itself goes on past it.
constexpr uint64_t kIntegerInputLines = 20;

using ModuleKey = std::tuple<const ShaderRecord*, std::array<uint8_t, 16>, uint32_t>;

// A null handle in `modules` means that no module exists yet; `refused` tells which of those
// combinations failed the SPIR-V check.
struct ModuleCache {
    std::map<ModuleKey, VkShaderModule> modules;
    std::set<ModuleKey> refused;
    ShaderModuleStatistics stats{};
};

ModuleCache& module_cache() {
    static ModuleCache cache;
    return cache;
}

} // namespace

VkShaderModule get_shader_module(const ShaderRecord& record, const uint8_t* vertex_classes,
                                 uint32_t unwritten_inputs) {
    ModuleCache& cache = module_cache();
    std::array<uint8_t, 16> classes{};
    // Null classes and a disabled switch both leave zeros, so such calls share one module.
    if (vertex_classes && integer_vertex_inputs_enabled())
        std::memcpy(classes.data(), vertex_classes, classes.size());
    const bool any_class = classes != std::array<uint8_t, 16>{};
    // The record is identified by its address, so it must stay alive and in place as long as its
    // modules are cached.
    const ModuleKey key{&record, classes, unwritten_inputs};
    VkShaderModule& slot = cache.modules[key];
    if (slot) return slot;
    if (cache.refused.count(key)) return VK_NULL_HANDLE;

    bool integer_inputs = false;
    std::vector<uint32_t> words = patch_shader_for_pipeline(
        record, any_class ? classes.data() : nullptr, unwritten_inputs, &integer_inputs);
    if (record.stage == ShaderStage::vertex) maybe_patch_clip_z(record, words);
    // The words as rewritten for this pipeline are what the driver gets, so
    // they are what is checked; a refusal is final for the combination.
    std::string error;
    if (!check_spirv_module(words.data(), words.size(), error)) {
        cache.refused.insert(key);
        ++cache.stats.rejected;
        render_log("nvn/vk: shader %s rejected: %s", record.key.c_str(), error.c_str());
        return VK_NULL_HANDLE;
    }

    VkShaderModuleCreateInfo info{};

    info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    info.codeSize = words.size() * sizeof(uint32_t);
    info.pCode = words.data();
    VkShaderModule module = VK_NULL_HANDLE;
    if (!vkCreateShaderModule ||
        vkCreateShaderModule(vk_device(), &info, nullptr, &module) != VK_SUCCESS || !module) {
        // Unlike a failed check, this does not enter `refused`: the slot stays null and the next
        // call tries again.
        ++cache.stats.rejected;
        render_log("nvn/vk: shader %s rejected", record.key.c_str());
        return VK_NULL_HANDLE;
    }
    slot = module;
    ++cache.stats.created;
    // The counter rises only for modules whose vertex inputs were changed, because && skips the
    // increment otherwise.
    if (integer_inputs && ++cache.stats.integer_inputs <= kIntegerInputLines)
        render_log("nvn/vk: shader %s: integer vertex inputs", record.key.c_str());
    return slot;
}

ShaderModuleStatistics shader_module_statistics() {
    return module_cache().stats;
}

} // namespace nx::nvn
