/*
 * Turns a list of shader stages into a cached pipeline layout, with one descriptor set layout per
 * set. A lookup that misses merges the stages' reflected bindings into per-set maps, may turn
 * uniform buffers dynamic, decides whether the sets can live in descriptor buffers, and falls back
 * to ordinary sets when a step of that fails. Records, set layouts, binding offsets and binding
 * lists stay in one process-wide cache, so handles and pointers given out remain valid. That cache
 * has no lock of its own, so callers must serialise their calls.
 */
#include "nx/nvn/shader/pipeline_layout.h"

#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/layout_device.h"
#include "nx/nvn/shader/pipeline_switches.h"
#include "nx/nvn/shader/shader_switches.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

namespace nx::nvn {
namespace {

// The dynamic mask is one 64-bit word indexed by binding number, so a uniform buffer at binding 64
// or above stays static.
constexpr uint32_t kDynamicUboMaskBits = 64;
// Binding numbers below 128 take the ordinary descriptor-buffer path; 128 to 255 are accepted only
// through the extended path and its extra checks.
constexpr uint32_t kOrdinaryBindingLimit = 128;
constexpr uint32_t kExtendedBindingLimit = 256;
// Largest single descriptor, in bytes, that a descriptor-buffer layout is accepted with.
constexpr uint64_t kMaxDescriptorBytes = 128;
// Upper bound of 1 MiB, applied to each set's size and to the aligned sum of the sets.
constexpr uint64_t kDescriptorBufferBytes = 0x100000;

// Layouts whose vertex shaders read their uniform buffers in ways dynamic
// offsets do not serve well; they keep static uniform buffers.
constexpr const char* kTowerStaticKeys[] = {
    "45e7f81feab52bc4", "e64e368a3d84ea4f", "6d2a2e091313584e",
    "86925243ebd092ca", "e16573779a2ed545", "126cd0e955677f91",
};

using SetMap = std::map<uint32_t, VkDescriptorSetLayoutBinding>;
using BindingList = std::vector<VkDescriptorSetLayoutBinding>;

// Hashes the identity of the records, not their contents. Position counts, because each pointer is
// mixed in before the next multiply, and a null stage still changes the value through its
// multiply.
struct StageListHash {
    size_t operator()(const ShaderStageList& list) const {
        uint64_t h = list.size();
        for (const ShaderRecord* p : list) {
            h ^= reinterpret_cast<uintptr_t>(p);
            h *= 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        return static_cast<size_t>(h);
    }
};

// `records` owns everything a lookup returns. The index and `last` point at its map nodes, which
// std::map never moves, and the records sit behind unique_ptr, so their addresses can also serve
// as the keys of `lists`. Erasing a record would have to clear all three.
struct LayoutCaches {
    std::map<ShaderStageList, std::unique_ptr<DescriptorLayoutRecord>> records;
    using Node = std::pair<const ShaderStageList, std::unique_ptr<DescriptorLayoutRecord>>;
    std::unordered_map<ShaderStageList, Node*, StageListHash> index{8};
    // The node of the latest lookup; a run of draws with the same stages is answered by comparing
    // one list, without hashing.
    Node* last = nullptr;
    // Keyed by the descriptor-buffer flag and the raw bytes of the binding list, so layouts with
    // equal sets share one handle.
    std::map<std::pair<bool, std::string>, VkDescriptorSetLayout> set_layouts;
    // Keyed by handle, which is enough because one handle stands for one binding list.
    std::map<VkDescriptorSetLayout, std::unique_ptr<DescriptorSetLayoutOffsets>> offsets;
    // The final bindings of each set, dynamic types included, as layout_binding_lists() hands them
    // out.
    std::map<const DescriptorLayoutRecord*, std::array<BindingList, kLayoutSets>> lists;
    LayoutStatistics stats{};
};

LayoutCaches& caches() {
    static LayoutCaches c;
    return c;
}

// Any stage other than vertex and fragment is treated as compute.
VkShaderStageFlags stage_bit(const ShaderRecord& record) {
    switch (record.stage) {
    case ShaderStage::vertex:
        return VK_SHADER_STAGE_VERTEX_BIT;
    case ShaderStage::fragment:
        return VK_SHADER_STAGE_FRAGMENT_BIT;
    default:
        return VK_SHADER_STAGE_COMPUTE_BIT;
    }
}

// A reflected count of 0 still needs one descriptor, so it is raised to 1.
uint32_t reflected_count(const ShaderBinding& b) {
    return b.count == 0 ? 1 : b.count;
}

// The four set maps of the stages. A binding several stages declare takes the
// last stage's type, every stage's bit and the largest count: a smaller count
// would undersize the array an earlier stage indexes.
void build_set_maps(const ShaderStageList& stages, SetMap sets[kLayoutSets]) {
    for (const ShaderRecord* record : stages) {
        if (!record) continue;
        const VkShaderStageFlags bit = stage_bit(*record);
        for (const ShaderBinding& b : record->reflection.bindings) {
            if (b.set >= kLayoutSets) continue;
            // A new entry is value-initialised, so its stage flags start at 0 and can be or-ed
            // into. The map also orders bindings by number, which makes the byte key of equal sets
            // equal whatever order the shaders declared them in.
            auto [it, added] = sets[b.set].try_emplace(b.binding);
            VkDescriptorSetLayoutBinding& out = it->second;
            const uint32_t count = reflected_count(b);
            out.binding = b.binding;
            out.descriptorType = static_cast<VkDescriptorType>(b.descriptor_type);
            out.descriptorCount = added ? count : std::max(out.descriptorCount, count);
            out.stageFlags |= bit;
            out.pImmutableSamplers = nullptr;
        }
    }
}

// Marks the single uniform buffers of set 0 that may become dynamic: buffers at bindings 0 and 3
// give mask 9. Arrays are left out, as one bit stands for one dynamic offset. The range test comes
// first because shifting by 64 or more is undefined.
uint64_t uniform_buffer_mask(const SetMap& set0) {
    uint64_t mask = 0;
    for (const auto& [number, b] : set0)
        if (number < kDynamicUboMaskBits && b.descriptorType == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER &&
            b.descriptorCount == 1)
            mask |= uint64_t(1) << number;
    return mask;
}

// The expected type is passed separately because a binding turned dynamic differs from its
// reflected type on purpose; the other fields must agree.
bool same_binding(const VkDescriptorSetLayoutBinding& a, const VkDescriptorSetLayoutBinding& b,
                  VkDescriptorType expected_type) {
    return a.binding == b.binding && a.descriptorType == expected_type &&
           a.descriptorCount == b.descriptorCount && a.stageFlags == b.stageFlags &&
           a.pImmutableSamplers == b.pImmutableSamplers;
}

// Rebuilds the sets from reflection and checks that the dynamic step changed nothing but the type
// of the masked buffers. A difference is fatal. The dereferences after each failed lookup rely on
// fatal_graphics_error() not returning.
void verify_selective(const ShaderStageList& stages, const SetMap sets[kLayoutSets],
                      uint64_t dynamic_mask, bool classifier, uint32_t limit) {
    SetMap projection[kLayoutSets];
    build_set_maps(stages, projection);
    const uint64_t mask = uniform_buffer_mask(projection[0]);
    const bool projected_classifier = keeps_static_uniform_buffers(stages);
    // Dynamic buffers are all or nothing: a static classification or one buffer more than the
    // limit gives an expected mask of 0.
    const uint64_t expected = classifier || uint32_t(std::popcount(mask)) > limit ? 0 : mask;
    if (dynamic_mask != expected || classifier != projected_classifier)
        fatal_graphics_error("Selective dynamic UBO mask/classifier differs from immutable layout "
                             "projection");
    for (uint32_t s = 0; s < kLayoutSets; ++s) {
        // With equal sizes, finding each of our bindings in the projection also proves that none
        // was lost.
        if (sets[s].size() != projection[s].size())
            fatal_graphics_error("Selective dynamic UBO changed binding count");
        for (const auto& [number, b] : sets[s]) {
            auto it = projection[s].find(number);
            if (it == projection[s].end())
                fatal_graphics_error("Selective dynamic UBO added a binding");
            const bool dynamic =
                s == 0 && number < kDynamicUboMaskBits && (dynamic_mask >> number & 1) != 0;
            const VkDescriptorType type =
                dynamic ? VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC : it->second.descriptorType;
            if (!same_binding(b, it->second, type) || b.descriptorType != type)
                fatal_graphics_error("Selective dynamic UBO changed immutable binding meaning");
        }
    }
    ++caches().stats.compared;
}

// Checks the flattened lists against a fresh projection. The types must match the reflected ones
// exactly: an extended layout gets here only when no buffer was made dynamic.
void verify_extended(const ShaderStageList& stages, const BindingList lists[kLayoutSets]) {
    SetMap projection[kLayoutSets];
    build_set_maps(stages, projection);
    size_t projected = 0, listed = 0;
    for (uint32_t s = 0; s < kLayoutSets; ++s) {
        projected += projection[s].size();
        for (const VkDescriptorSetLayoutBinding& b : lists[s]) {
            ++listed;
            auto it = projection[s].find(b.binding);
            if (it == projection[s].end())
                fatal_graphics_error("Extended descriptor layout added a binding");
            if (!same_binding(b, it->second, it->second.descriptorType))
                fatal_graphics_error("Extended descriptor layout changed shader binding meaning");
        }
    }
    if (listed != projected) fatal_graphics_error("Extended descriptor layout dropped a binding");
    ++caches().stats.extended_compared;
}

// Descriptor totals by kind, in 64 bits so that adding 32-bit counts cannot wrap. A combined image
// sampler counts as a sampler and as a sampled image, so it enters sum() twice.
struct TypeCounts {
    uint64_t samplers = 0, uniform_buffers = 0, storage_buffers = 0, sampled_images = 0,
             storage_images = 0;
    void add(const VkDescriptorSetLayoutBinding& b) {
        switch (b.descriptorType) {
        case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
            samplers += b.descriptorCount;
            sampled_images += b.descriptorCount;
            break;
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER:
        case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
            uniform_buffers += b.descriptorCount;
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER:
        case VK_DESCRIPTOR_TYPE_STORAGE_BUFFER_DYNAMIC:
            storage_buffers += b.descriptorCount;
            break;
        case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            storage_images += b.descriptorCount;
            break;
        default:
            break;
        }
    }
    uint64_t sum() const {
        return samplers + uniform_buffers + storage_buffers + sampled_images + storage_images;
    }
};

// Compares the lists with the device limits, first over all sets together and then for each stage.
// A binding visible to several stages counts in full for each of them.
bool within_device_limits(const BindingList lists[kLayoutSets], const VkPhysicalDeviceLimits& l) {
    if (l.maxBoundDescriptorSets < kLayoutSets) return false;
    TypeCounts all;
    for (uint32_t s = 0; s < kLayoutSets; ++s)
        for (const auto& b : lists[s]) all.add(b);
    if (all.samplers > l.maxDescriptorSetSamplers ||
        all.uniform_buffers > l.maxDescriptorSetUniformBuffers ||
        all.storage_buffers > l.maxDescriptorSetStorageBuffers ||
        all.sampled_images > l.maxDescriptorSetSampledImages ||
        all.storage_images > l.maxDescriptorSetStorageImages)
        return false;
    const VkShaderStageFlags stages[] = {VK_SHADER_STAGE_VERTEX_BIT, VK_SHADER_STAGE_FRAGMENT_BIT,
                                         VK_SHADER_STAGE_COMPUTE_BIT};
    for (VkShaderStageFlags bit : stages) {
        TypeCounts stage;
        for (uint32_t s = 0; s < kLayoutSets; ++s)
            for (const auto& b : lists[s])
                if (b.stageFlags & bit) stage.add(b);
        if (stage.samplers > l.maxPerStageDescriptorSamplers ||
            stage.uniform_buffers > l.maxPerStageDescriptorUniformBuffers ||
            stage.storage_buffers > l.maxPerStageDescriptorStorageBuffers ||
            stage.sampled_images > l.maxPerStageDescriptorSampledImages ||
            stage.storage_images > l.maxPerStageDescriptorStorageImages)
            return false;
        // Vulkan counts the colour attachments among the fragment stage's resources; the device
        // maximum is added because the layout does not know how many a draw will use.
        const uint64_t resources =
            stage.sum() + (bit == VK_SHADER_STAGE_FRAGMENT_BIT ? l.maxColorAttachments : 0);
        if (resources > l.maxPerStageResources) return false;
    }
    return true;
}

// Queries each set as a descriptor-buffer layout; counts as it goes.
bool sets_supported(const BindingList lists[kLayoutSets], LayoutStatistics& stats) {
    // The core entry point is preferred and the KHR one is the substitute. With neither, support
    // cannot be shown and the layout is refused.
    PFN_vkGetDescriptorSetLayoutSupport query = vkGetDescriptorSetLayoutSupport;
    if (!query) query = vkGetDescriptorSetLayoutSupportKHR;
    if (!query) {
        ++stats.no_query;
        return false;
    }
    for (uint32_t s = 0; s < kLayoutSets; ++s) {
        VkDescriptorSetLayoutCreateInfo info{};
        info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT;
        info.bindingCount = static_cast<uint32_t>(lists[s].size());
        info.pBindings = lists[s].data();
        VkDescriptorSetLayoutSupport support{};
        support.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_SUPPORT;
        ++stats.support_queries;
        query(vk_device(), &info, &support);
        // The first refused set ends the loop: if set 1 is refused, this layout adds 2 to the
        // queries and 1 to `unsupported`.
        if (!support.supported) {
            ++stats.unsupported;
            return false;
        }
    }
    return true;
}

// Asks the driver for the set's size and the byte offset of each binding, once per handle. Null
// means the extension's functions are absent.
const DescriptorSetLayoutOffsets* offsets_of(VkDescriptorSetLayout layout,
                                             const BindingList& list) {
    LayoutCaches& c = caches();
    auto& slot = c.offsets[layout];
    if (slot) return slot.get();
    if (!vkGetDescriptorSetLayoutSizeEXT || !vkGetDescriptorSetLayoutBindingOffsetEXT) {
        // Removes the null entry that operator[] just made, so the cache holds finished records
        // only.
        c.offsets.erase(layout);
        return nullptr;
    }
    auto record = std::make_unique<DescriptorSetLayoutOffsets>();
    VkDeviceSize size = 0;
    vkGetDescriptorSetLayoutSizeEXT(vk_device(), layout, &size);
    record->size = size;
    uint32_t highest = 0;
    for (const auto& b : list) highest = std::max(highest, b.binding);
    // The table is indexed by binding number, so gaps take a slot too: bindings 0 and 5 give six
    // entries, with 1 to 4 left at 0. Readers must look up only bindings that are in the list.
    record->offsets.assign(list.empty() ? 0 : highest + 1, 0);
    for (const auto& b : list) {
        VkDeviceSize offset = 0;
        vkGetDescriptorSetLayoutBindingOffsetEXT(vk_device(), layout, b.binding, &offset);
        record->offsets[b.binding] = offset;
    }
    slot = std::move(record);
    return slot.get();
}

// The sets are passed in set-number order, and a set without bindings still needs a layout object,
// or the numbers of later sets would shift. Returns null when the function is absent or the call
// fails.
VkPipelineLayout create_pipeline_layout(const VkDescriptorSetLayout sets[kLayoutSets]) {
    VkPipelineLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    info.setLayoutCount = kLayoutSets;
    info.pSetLayouts = sets;
    VkPipelineLayout layout = VK_NULL_HANDLE;
    if (!vkCreatePipelineLayout) return VK_NULL_HANDLE;
    if (!vk_check(vkCreatePipelineLayout(vk_device(), &info, nullptr, &layout),
                  "vkCreatePipelineLayout"))
        return VK_NULL_HANDLE;
    return layout;
}

bool any_null(const VkDescriptorSetLayout sets[kLayoutSets]) {
    for (uint32_t s = 0; s < kLayoutSets; ++s)
        if (!sets[s]) return true;
    return false;
}

// Replaces all sets with layouts made without the descriptor-buffer flag and clears the offsets.
// The sets are switched together because Vulkan does not allow a pipeline layout to mix the two
// kinds.
void ordinary_sets(DescriptorLayoutRecord& record, const BindingList lists[kLayoutSets]) {
    for (uint32_t s = 0; s < kLayoutSets; ++s) {
        record.set_layouts[s] = get_descriptor_set_layout(lists[s], false);
        record.offsets[s] = nullptr;
    }
}

void print_selective(const LayoutStatistics& s) {
    render_log("Selective dynamic UBO: layouts %llu tower-static %llu dynamic %llu other-static "
               "%llu compared %llu",
               (unsigned long long)s.layouts, (unsigned long long)s.tower_static,
               (unsigned long long)s.dynamic, (unsigned long long)s.other_static,
               (unsigned long long)s.compared);
}

void print_extended(const LayoutStatistics& s) {
    render_log("Extended descriptor layouts: candidates %llu admitted %llu compared %llu "
               "support-queries %llu fallbacks scalar %llu limits %llu no-query %llu unsupported "
               "%llu create %llu offsets %llu pipeline %llu precheck %llu",
               (unsigned long long)s.candidates, (unsigned long long)s.admitted,
               (unsigned long long)s.extended_compared, (unsigned long long)s.support_queries,
               (unsigned long long)s.fallbacks_scalar, (unsigned long long)s.limits,
               (unsigned long long)s.no_query, (unsigned long long)s.unsupported,
               (unsigned long long)s.create, (unsigned long long)s.offsets,
               (unsigned long long)s.pipeline, (unsigned long long)s.precheck);
}

// Steps of one new layout: set maps, dynamic buffers, descriptor-buffer
// admission, set layouts and the pipeline layout.
void build_layout(const ShaderStageList& stages, DescriptorLayoutRecord& record) {
    LayoutCaches& c = caches();
    LayoutStatistics& stats = c.stats;
    const LayoutDeviceFacts& facts = layout_device_facts();
    SetMap sets[kLayoutSets];
    build_set_maps(stages, sets);

    const int selective = selective_dynamic_ubo_mode();
    const uint32_t limit = dynamic_ubo_limit();
    const uint64_t mask = uniform_buffer_mask(sets[0]);
    // The list of static keys counts only while the selective mode is on; with mode 0 it is
    // ignored.
    const bool classifier = selective != 0 && keeps_static_uniform_buffers(stages);
    record.dynamic_ubo_mask = 0;
    // Either each buffer in the mask becomes dynamic or none does. With a limit of 8, a mask of
    // nine buffers leaves all nine static and the record's mask at 0.
    if (mask != 0 && uint32_t(std::popcount(mask)) <= limit && !classifier) {
        for (auto& [number, b] : sets[0])
            if (number < kDynamicUboMaskBits && (mask >> number & 1) != 0)
                b.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        record.dynamic_ubo_mask = mask;
    }
    // Descriptor-buffer layouts may not contain dynamic buffers. In selective mode this layout's
    // own mask decides; otherwise any nonzero limit rules descriptor buffers out for every layout,
    // even one that has no uniform buffer.
    const uint64_t tested = selective != 0 ? record.dynamic_ubo_mask : limit;
    const bool candidate = !draw_slow_set() && facts.descriptor_buffers && tested == 0;

    // Must follow the type change above, since it checks the result of that step.
    if (selective == 2) verify_selective(stages, sets, record.dynamic_ubo_mask, classifier, limit);
    if (selective != 0) {
        ++stats.layouts;
        if (classifier)
            ++stats.tower_static;
        else if (record.dynamic_ubo_mask != 0)
            ++stats.dynamic;
        else
            ++stats.other_static;
        if (stats.layouts == 1 || stats.layouts % 64 == 0) print_selective(stats);
    }

    const int extended_mode = descriptor_layouts_mode();
    bool extended = false;
    // The maps are ordered, so the last key is the set's highest binding; one set reaching 128
    // makes the whole layout extended. With mode 0 such a layout keeps the limit of 128 and
    // therefore ends up with ordinary sets.
    if (extended_mode != 0)
        for (uint32_t s = 0; s < kLayoutSets && !extended; ++s)
            extended = !sets[s].empty() && sets[s].rbegin()->first >= kOrdinaryBindingLimit;
    if (extended) ++stats.candidates;

    bool eligible = candidate;
    const uint32_t binding_limit = extended ? kExtendedBindingLimit : kOrdinaryBindingLimit;
    for (uint32_t s = 0; s < kLayoutSets && eligible; ++s)
        for (const auto& [number, b] : sets[s]) {
            // Descriptor buffers are used for single descriptors only. A size of 0, like one above
            // 128 bytes, disqualifies the layout.
            const uint64_t size = descriptor_buffer_descriptor_size(facts, b.descriptorType);
            if (b.descriptorCount != 1 || size < 1 || size > kMaxDescriptorBytes ||
                number >= binding_limit) {
                eligible = false;
                break;
            }
        }

    // The lists are taken from the maps after the dynamic change, so they carry the final types.
    // They are appended to, which is right only because a record is built once. The pointer stays
    // good while other records are added, as map nodes do not move.
    BindingList* lists = c.lists[&record].data();
    for (uint32_t s = 0; s < kLayoutSets; ++s)
        for (const auto& [number, b] : sets[s]) lists[s].push_back(b);

    bool admitted = false;
    // Extended layouts pass further tests, cheapest first, and each refusal raises one counter:
    // precheck, scalar, limits, then no query or unsupported. Ordinary layouts skip this block.
    if (extended) {
        if (!eligible) {
            ++stats.precheck;
        } else {
            if (extended_mode == 2) verify_extended(stages, lists);
            bool scalar = true;
            // Reads the raw reflected count, where 0 has not been raised to 1. A binding reflected
            // with count 0 therefore passes the size loop above but is refused here.
            for (const ShaderRecord* r : stages)
                if (r)
                    for (const ShaderBinding& b : r->reflection.bindings)
                        if (b.set < kLayoutSets && b.count != 1) scalar = false;
            if (!scalar)
                ++stats.fallbacks_scalar;
            else if (!within_device_limits(lists, facts.limits))
                ++stats.limits;
            else
                admitted = sets_supported(lists, stats);
        }
    }

    const bool descriptor_buffer = eligible && (!extended || admitted);
    for (uint32_t s = 0; s < kLayoutSets; ++s)
        record.set_layouts[s] = get_descriptor_set_layout(lists[s], descriptor_buffer);
    bool uses = descriptor_buffer;
    // One failed set sends all of them back to ordinary layouts.
    if (uses && any_null(record.set_layouts)) {
        if (extended) ++stats.create;
        ordinary_sets(record, lists);
        uses = false;
    }
    // Offsets exist only for layouts made with the descriptor-buffer flag, so this must follow
    // their creation. If one set has no offsets, ordinary_sets() also clears those already stored
    // for the others.
    if (uses) {
        for (uint32_t s = 0; s < kLayoutSets; ++s) {
            record.offsets[s] = offsets_of(record.set_layouts[s], lists[s]);
            if (!record.offsets[s]) uses = false;
        }
        // The real sizes and offsets are known only now, so this test cannot move up to the
        // admission step.
        if (uses && extended && !descriptor_buffer_layout_fits(record.offsets, lists)) {
            ++stats.offsets;
            uses = false;
        }
        if (!uses) ordinary_sets(record, lists);
    }

    record.layout =
        any_null(record.set_layouts) ? VK_NULL_HANDLE : create_pipeline_layout(record.set_layouts);
    // An extended layout whose pipeline layout fails gets a second attempt with ordinary sets.
    // Other layouts keep a null handle here, and usable() tries again at a later lookup.
    if (!record.layout && uses && extended) {
        ++stats.pipeline;
        ordinary_sets(record, lists);
        uses = false;
        if (!any_null(record.set_layouts))
            record.layout = create_pipeline_layout(record.set_layouts);
    }
    // Counts as admitted only if descriptor buffers survived each fallback above, so `admitted`
    // can be lower than the number that passed the support query.
    if (extended) {
        if (uses) ++stats.admitted;
        if (stats.candidates == 1 || stats.candidates % 16 == 0) print_extended(stats);
    }
}

// A record whose set or pipeline layout failed tries again: the set layouts
// come from their own cache, so only what failed is made anew.
const DescriptorLayoutRecord* usable(DescriptorLayoutRecord& record) {
    if (record.layout) return &record;
    for (uint32_t s = 0; s < kLayoutSets; ++s)
        if (!record.set_layouts[s]) return nullptr;
    // The set layouts and offsets are kept as they are; once this succeeds, later lookups return
    // at the first test.
    record.layout = create_pipeline_layout(record.set_layouts);
    return record.layout ? &record : nullptr;
}

} // namespace

// Looks at the latest node, then the hash index, then builds. The result belongs to the cache and
// is null while the record has no pipeline layout, so a caller can ask again later.
const DescriptorLayoutRecord* get_pipeline_layout(const ShaderStageList& stages) {
    LayoutCaches& c = caches();
    // The sizes are compared first because std::equal reads as many elements from the second list
    // as the first one has.
    if (c.last && c.last->first.size() == stages.size() &&
        std::equal(stages.begin(), stages.end(), c.last->first.begin()))
        return usable(*c.last->second);
    if (auto it = c.index.find(stages); it != c.index.end()) {
        c.last = it->second;
        return usable(*c.last->second);
    }
    auto node = c.records.find(stages);
    if (node == c.records.end()) {
        // The record is built on the heap and then moved in by pointer. Its address does not
        // change, so the entry build_layout() made in `lists` under that address stays valid.
        auto record = std::make_unique<DescriptorLayoutRecord>();
        build_layout(stages, *record);
        // Stored even if the layout failed, so the stages are not merged and counted again at the
        // next lookup.
        node = c.records.emplace(stages, std::move(record)).first;
        c.index.emplace(node->first, &*node);
        c.last = &*node;
        return c.last->second->layout ? c.last->second.get() : nullptr;
    }
    c.index.emplace(node->first, &*node);
    c.last = &*node;
    return usable(*c.last->second);
}

// Returns the shared layout for this exact list and flag. The key covers the bytes in order, so
// the same bindings in another order would make a second layout; build_layout() passes them
// sorted. An empty list is valid and gets a layout without bindings.
VkDescriptorSetLayout get_descriptor_set_layout(const BindingList& bindings,
                                                bool descriptor_buffer) {
    LayoutCaches& c = caches();
    std::string bytes(reinterpret_cast<const char*>(bindings.data()),
                      bindings.size() * sizeof(VkDescriptorSetLayoutBinding));
    VkDescriptorSetLayout& slot = c.set_layouts[{descriptor_buffer, std::move(bytes)}];
    if (slot) return slot;
    if (!vkCreateDescriptorSetLayout) return VK_NULL_HANDLE;
    VkDescriptorSetLayoutCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    info.flags = descriptor_buffer ? VK_DESCRIPTOR_SET_LAYOUT_CREATE_DESCRIPTOR_BUFFER_BIT_EXT : 0;
    info.bindingCount = static_cast<uint32_t>(bindings.size());
    info.pBindings = bindings.data();
    VkDescriptorSetLayout layout = VK_NULL_HANDLE;
    // A failure leaves the slot null, so the next call with the same list tries again.
    if (vk_check(vkCreateDescriptorSetLayout(vk_device(), &info, nullptr, &layout),
                 "vkCreateDescriptorSetLayout"))
        slot = layout;
    return slot;
}

// The most uniform buffers a layout may bind with dynamic offsets, or 0 when they were not
// requested. The first call fixes the answer for the process, so the device facts must be
// available by then.
uint32_t dynamic_ubo_limit() {
    static const uint32_t limit = [] {
        if (!dynamic_ubo_requested()) return 0u;
        const uint32_t n = layout_device_facts().limits.maxDescriptorSetUniformBuffersDynamic;
        render_log("nvn/vk: uniform buffers bound with dynamic offsets (up to %u per layout)", n);
        return n;
    }();
    return limit;
}

// True when one vertex stage has a listed key. Null stages, other stages and keys that are not 16
// characters long are passed over.
bool keeps_static_uniform_buffers(const ShaderStageList& stages) {
    for (const ShaderRecord* r : stages) {
        if (!r || r->stage != ShaderStage::vertex || r->key.size() != 16) continue;
        for (const char* key : kTowerStaticKeys)
            if (r->key == key) return true;
    }
    return false;
}

// Checks that the driver's real sizes and offsets fit: each set alone, each descriptor inside its
// set, and the sets laid one after another in one buffer.
bool descriptor_buffer_layout_fits(const DescriptorSetLayoutOffsets* const offsets[kLayoutSets],
                                   const BindingList lists[kLayoutSets]) {
    const LayoutDeviceFacts& facts = layout_device_facts();
    const uint64_t alignment = facts.descriptor_buffer.descriptorBufferOffsetAlignment;
    // Rounding with a mask below works only for a power of two; an alignment of 0 is refused here
    // as well.
    if (!facts.descriptor_buffers || !std::has_single_bit(alignment)) return false;
    uint64_t total = 0;
    for (uint32_t s = 0; s < kLayoutSets; ++s) {
        const DescriptorSetLayoutOffsets* record = offsets[s];
        if (!record) return false;
        const uint64_t size = record->size;
        // Each set must fit both the resource and the sampler range, whatever kinds of descriptor
        // it holds.
        if (size > kDescriptorBufferBytes ||
            size > facts.descriptor_buffer.maxResourceDescriptorBufferRange ||
            size > facts.descriptor_buffer.maxSamplerDescriptorBufferRange)
            return false;
        for (const auto& b : lists[s]) {
            if (b.binding >= record->offsets.size()) return false;
            const uint64_t offset = record->offsets[b.binding];
            // The offset is tested first because the unsigned subtraction would wrap if it were
            // larger than the size.
            if (offset > size ||
                size - offset < descriptor_buffer_descriptor_size(facts, b.descriptorType))
                return false;
        }
        // Rounds the end of each set up to the next aligned start. With alignment 64 and sizes
        // 100, 0, 40 and 64, the total goes 128, 128, 192, 256.
        total = (total + size + alignment - 1) & ~(alignment - 1);
    }
    if (total > kDescriptorBufferBytes) return false;
    // A ring size of 0 means there is no such bound to apply.
    if (facts.upload_ring_bytes != 0 && total > facts.upload_ring_bytes) return false;
    return true;
}

// Points at the first of kLayoutSets consecutive lists, indexed by set number, or is null for an
// unknown record. It uses find() so that asking about an unknown record adds no entry.
const std::vector<VkDescriptorSetLayoutBinding>* layout_binding_lists(
    const DescriptorLayoutRecord* record) {
    const LayoutCaches& c = caches();
    auto it = c.lists.find(record);
    return it == c.lists.end() ? nullptr : it->second.data();
}

// Returns a copy, so the caller's numbers do not change as more layouts are built.
LayoutStatistics layout_statistics() {
    return caches().stats;
}

} // namespace nx::nvn
