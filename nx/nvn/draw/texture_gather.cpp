/*
 * Collects the texture handles a draw's shaders name, resolves them to images, and later turns the
 * result into descriptor image writes for sets 2 and 3. Two routes share the same helpers: one
 * walks shader reflection on each draw, the other follows a cached plan of recipes and can be
 * checked against the first. Both fill one process-wide gather whose entries, handles and records
 * run in parallel by index, so the writes for a draw have to be appended before the next gather
 * replaces it. Sampled textures are resolved during the gather, while storage images are resolved
 * when their writes are built. Replay state supplies the handles, and a submission-wide list of
 * native bindings lets the plan route reuse image and view lookups.
 */
#include "nx/nvn/draw/texture_gather.h"

#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/draw/material_recipe.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/dummy_images.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/image_leases.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/sampler_cache.h"
#include "nx/nvn/resources/submit_scopes.h"
#include "nx/nvn/resources/texel_writes.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/resources/texture_views.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/storage_images.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>

namespace nx::nvn {

namespace {

ImageMaterialCounts g_counts{};
// Swapped to true by the first unsupported plan, so the fallback line is logged once per process.
std::atomic<bool> g_fallback_said{false};

// These bounds keep the subtraction of 3 in compatibility_reader from going negative: cbuf 3
// becomes uniform slot 0 and cbuf 20 becomes slot 17.
bool uniform_handle_cbuf(int32_t cbuf) {
    return cbuf >= 3 && cbuf <= 20;
}

ShaderImageType image_type(const ShaderImageInfo& image) {
    return {image.dim, image.depth, image.arrayed};
}

// Doubles as the index into a cache entry's samplers: 1 for a depth-compare binding, 0 for the
// rest.
uint32_t compare_variant(const ShaderBinding& binding) {
    return binding.image.depth == 1 ? 1 : 0;
}

// The result points into the record itself, so it lasts no longer than the record does. The
// assertion checks size alone; a change to the fields of either struct has to be matched in the
// other by hand. Null means the handle carries no view of its own.
const TextureViewRecord* view_request(const GatheredTexture& record) {
    static_assert(sizeof(TextureViewRecord) == sizeof(PoolView));
    return record.has_view ? reinterpret_cast<const TextureViewRecord*>(&record.view) : nullptr;
}

// The handle's texture, sampler values and view, through the submission's
// handle cache when the thread replays.
struct Resolved {
    uint64_t texture = 0;
    Texture* object = nullptr;
};
// On a cache hit the record also gets a finished sampler. On a miss it gets sampler values and
// keeps a null sampler, which the write functions take as the sign to look one up from those
// values.
Resolved resolve_record(uint64_t handle, const ShaderBinding& binding, GatheredTexture& record) {
    if (HandleCacheEntry* e = cached_texture_handle(handle)) {
        record.sampler_values = e->sampler_values;
        record.view = e->view;
        record.has_view = e->has_view;
        const uint32_t variant = compare_variant(binding);
        // Samplers are made on first need and kept in the cache entry per variant, so one handle
        // read by both a plain and a depth-compare binding ends up with two, and later draws reuse
        // them.
        if (e->samplers[variant] == VK_NULL_HANDLE)
            e->samplers[variant] = e->sampler_plan
                                       ? sampler_plan_vk_sampler(*e->sampler_plan, variant)
                                       : vk_sampler_for_values(e->sampler_values, variant);
        record.sampler = e->samplers[variant];
        return {e->texture, e->texture_object};
    }
    DirectTextureAnswer direct;
    resolve_texture_handle_direct(handle, direct);
    record.sampler_values = direct.sampler_values;
    record.view = direct.view;
    record.has_view = direct.has_view ? 1 : 0;
    return {direct.texture, direct.texture_object};
}

bool has_depth_aspect(uint32_t format) {
    const AspectClass a = format_aspect_class(format);
    return a == AspectClass::Depth || a == AspectClass::DepthStencil;
}

// A depth-compare binding needs a format with a depth aspect. If such a binding resolves to a
// colour texture, the texture counts as unused and the binding gets a dummy image.
bool texture_used(const ShaderBinding& binding, const Resolved& r) {
    return r.object && r.texture != 0 &&
           (binding.image.depth != 1 || has_depth_aspect(r.object->format));
}

// What the draw must know of a used texture's image.
uint32_t attention(const GpuImage* image, bool ready) {
    // Tested first because it is the stronger answer. Callers OR the results together, and 3
    // already contains bit 0, so a draw with one texture answering 1 and another answering 3
    // reports 3.
    if (is_current_render_target(image)) return 3;
    if (!ready || attachment_written_in_pass(image)) return 1;
    return 0;
}

// One gathered entry: what it resolves to and what the draw must know.
uint32_t gather_one(const ShaderBinding& binding, uint64_t handle, GatheredTexture& record) {
    const Resolved r = resolve_record(handle, binding, record);
    if (!texture_used(binding, r)) {
        // Only the texture is dropped. The sampler or sampler values stay in the record, since the
        // descriptor write pairs them with the dummy view. The returned 1 asks for preparation
        // when that dummy does not exist yet.
        record.texture = 0;
        return dummy_image_exists(image_type(binding.image)) ? 0 : 1;
    }
    r.object->last_use.exchange(current_pass_stamp(), std::memory_order_acq_rel);
    record.texture = r.texture;
    // The shared pointer keeps the image alive while the raw pointer is used for the checks below.
    const std::shared_ptr<GpuImage> image = texture_image(r.texture);
    return attention(image.get(), texture_ready(r.object, image.get()));
}

// The thread's prepared texture-binding list while it belongs to the
// submission and mark being replayed.
TextureBindingScope* prepared_list() {
    TextureBindingScope* list = current_texture_binding_scope();
    if (!list || !list->active) return nullptr;
    const ObjectThreadState& ts = object_thread_state();
    // The thread moves through submissions and marks as it replays, and a list prepared for
    // another serial or mark may describe other texture contents. Null here sends callers to the
    // ordinary lookup by texture address.
    if (list->replay_serial != ts.replay_serial || list->replay_mark != ts.replay_mark)
        return nullptr;
    return list;
}

// The record's native binding, when its list is still the prepared one. A
// copy empties the list and later appends reuse the indices, so the entry
// must still name the record's texture.
TextureBinding* prepared_binding(const GatheredTexture& record) {
    // The index starts at -1 and is set by append_binding, so records from the reflection route
    // and records without a texture leave here at once.
    if (record.binding_index < 0) return nullptr;
    TextureBindingScope* list = prepared_list();
    // The publication id tells whether the list is still the one the index was taken from, and the
    // bound check guards the access below.
    if (!list || list->id != record.binding_publication ||
        uint64_t(record.binding_index) >= list->bindings.size())
        return nullptr;
    TextureBinding& b = list->bindings[size_t(record.binding_index)];
    return b.address == record.texture ? &b : nullptr;
}

// Stores the publication and index as a pair rather than a pointer, so prepared_binding can look
// the entry up again and notice when the list has changed since.
void append_binding(GatheredTexture& record, Texture* object, uint64_t handle) {
    TextureViewRecord view{};
    // The view is copied bytewise because the record holds it as a different type. Without a view
    // of its own, the handle is appended with an all-zero one.
    if (record.has_view) std::memcpy(&view, &record.view, sizeof view);
    const TextureBindingSlot slot =
        append_native_texture_binding(record.texture, object, handle, view);
    record.binding_publication = slot.publication;
    record.binding_index = slot.index;
}

// The same for a sampled recipe: a used texture joins the submission's
// native bindings, and while that list is current its image, readiness and
// view values come from the binding instead of a second lookup.
uint32_t gather_planned(const ImageRecipe& recipe, uint64_t handle, GatheredTexture& record) {
    const ShaderBinding& binding = *recipe.binding;
    const Resolved r = resolve_record(handle, binding, record);
    if (!texture_used(binding, r)) {
        record.texture = 0;
        return recipe.contract.has_dummy_image() ? 0 : 1;
    }
    r.object->last_use.exchange(current_pass_stamp(), std::memory_order_acq_rel);
    record.texture = r.texture;
    // Has to come before prepared_binding, which finds the entry through the publication and index
    // written here.
    append_binding(record, r.object, handle);
    if (TextureBinding* bound = prepared_binding(record)) {
        const std::shared_ptr<GpuImage> image = bound_texture_image(*bound);
        // The last argument is false for sampled use; the storage image path passes true. The
        // values are worked out during the gather, and the result is not needed here.
        if (image) bound_view_values(*bound, recipe.contract, *image, false);
        return attention(image.get(), texture_binding_ready(*bound));
    }
    // Reached when the list is not current for this thread. The answer then comes from the same
    // lookup gather_one uses.
    const std::shared_ptr<GpuImage> image = texture_image(r.texture);
    return attention(image.get(), texture_ready(r.object, image.get()));
}

void reset_lists(TextureGather& g) {
    // Both branches leave the lists empty. Clearing keeps the vectors' capacity for the next draw,
    // while the slow-draw switch replaces the whole object and gives its memory up.
    if (draw_slow_has(kDrawSlowLists)) {
        g = TextureGather{};
    } else {
        g.entries.clear();
        g.handles.clear();
        g.records.clear();
    }
}

uint32_t gather_entries(TextureGather& g) {
    // Resets each record to its defaults, so no sampler, view or binding index from an earlier
    // draw survives.
    g.records.assign(g.entries.size(), GatheredTexture{});
    uint32_t flags = 0;
    for (size_t i = 0; i < g.entries.size(); ++i)
        flags |= gather_one(*g.entries[i].binding, g.handles[i], g.records[i]);
    return flags;
}

// Decides where a binding's handle is read from. Set 3 accepts image slots 0 to 15; other sets
// accept a word in a uniform block or texture slots 0 to 31. Whatever falls outside these ranges
// gets the reader none, which later reads as handle 0 and so leads to a dummy or empty view rather
// than an out-of-range access.
HandleReader compatibility_reader(const ShaderBinding& b, uint32_t& slot, int64_t& offset) {
    // Both outputs are set before any return, so a reader of none still leaves defined values for
    // verify_plan to compare.
    slot = ImageRecipe::kNoHandleSlot;
    offset = 0;
    if (b.set == 3) {
        if (b.role == BindingKind::image_binding && b.slot >= 0 && b.slot <= 15) {
            slot = uint32_t(b.slot);
            return HandleReader::image_table;
        }
        return HandleReader::none;
    }
    if (b.role == BindingKind::handle_in_uniform_block && uniform_handle_cbuf(b.cbuf)) {
        slot = uint32_t(b.cbuf - 3);
        // The offset counts 32-bit words and is widened before the multiplication. A handle in
        // cbuf 5 at word 6 is read from uniform slot 2 at byte 24.
        offset = 4 * int64_t(b.handle_offset);
        return HandleReader::uniform_word;
    }
    if (b.role == BindingKind::sampler_binding && b.slot >= 0 && b.slot <= 31) {
        slot = uint32_t(b.slot);
        return HandleReader::texture_table;
    }
    return HandleReader::none;
}

uint64_t read_handle(HandleReader reader, int32_t stage, uint32_t slot, int64_t offset) {
    switch (reader) {
    case HandleReader::texture_table:
        return texture_handle_from_table(stage, slot);
    case HandleReader::image_table:
        return image_handle_from_table(stage, slot);
    case HandleReader::uniform_word:
        return texture_handle_from_uniform_block(stage, slot, offset);
    // The reader none ends here with handle 0.
    default:
        return 0;
    }
}

// Works out once what the reflection route derives on each draw. The recipe keeps pointers to the
// shader and binding, and plans are kept for the life of the process, so both must stay in place
// that long. The supported flag is only ever lowered here: one unsuitable binding rules out the
// whole plan.
ImageRecipe make_recipe(const ShaderRecord& shader, const ShaderBinding& b, bool& supported) {
    ImageRecipe r;
    r.shader = &shader;
    r.binding = &b;
    r.stage_index = stage_index_of(shader.stage);
    r.reader_stage = r.stage_index;
    r.descriptor_type = b.descriptor_type;
    r.set = b.set;
    r.binding_number = b.binding;
    r.count = b.count;
    r.contract =
        dummy_image_contract(VkImageViewType(binding_view_type(b.image)), b.image.depth == 1);
    // A block number above 20 or a negative offset has no usable reader, so the draw is left to
    // the reflection route. A block number below 3 does not clear the flag; it gets the reader
    // none.
    if (b.set == 2 && b.role == BindingKind::handle_in_uniform_block &&
        (b.cbuf > 20 || b.handle_offset < 0))
        supported = false;
    r.reader = compatibility_reader(b, r.reader_slot, r.reader_offset);
    // One recipe produces one image write, so descriptor arrays are not handled by plans.
    if (b.count != 1) supported = false;
    return r;
}

// Reads the handle twice from the same replay state, once through the stored reader and once
// through a reader derived afresh from the binding, and treats any difference as fatal. It also
// compares the write's destination and the image contract with the shader's declaration.
void verify_recipe(const ImageRecipe& r) {
    const ShaderBinding& b = *r.binding;
    uint32_t slot;
    int64_t offset;
    const HandleReader reader = compatibility_reader(b, slot, offset);
    const uint64_t legacy = b.set == 2 ? compatibility_texture_handle(*r.shader, b)
                                       : read_handle(reader, r.stage_index, slot, offset);
    if (read_image_handle(r) != legacy || r.descriptor_type != b.descriptor_type ||
        r.set != b.set || r.binding_number != b.binding)
        fatal_graphics_error("Native image material source/destination differs from legacy");
    if (r.contract.view_type != binding_view_type(b.image) ||
        r.contract.depth != (b.image.depth == 1 ? 1 : 0))
        fatal_graphics_error("Native image contract differs from shader image declaration");
    verify_image_contract(r.contract);
    ++g_counts.comparisons;
}

// Repeats the walk image_material_plan made, with one cursor per set, and demands the same shader
// and binding pointers in the same order. Order matters because the gather and the write functions
// match recipes to records by index alone.
void verify_plan(const ImageMaterialPlan& plan, const ProgramShaderList& shaders) {
    size_t sampled = 0, images = 0;
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        for (const ShaderBinding& b : shader->reflection.bindings) {
            if (b.set != 2 && b.set != 3) continue;
            const std::vector<ImageRecipe>& list = b.set == 2 ? plan.sampled : plan.images;
            // A reference, so the increment below moves the cursor of the set this binding belongs
            // to.
            size_t& at = b.set == 2 ? sampled : images;
            if (at >= list.size() || list[at].shader != shader || list[at].binding != &b)
                fatal_graphics_error(
                    "Native image recipe order/composition differs from reflection");
            const ImageRecipe& r = list[at++];
            uint32_t slot;
            int64_t offset;
            const HandleReader reader = compatibility_reader(b, slot, offset);
            if (reader != r.reader || r.stage_index != stage_index_of(shader->stage) ||
                slot != r.reader_slot || offset != r.reader_offset || r.count != b.count)
                fatal_graphics_error(
                    "Native image concrete handle reader differs from compatibility meaning");
        }
    }
    // A plan that is too short is caught inside the loop; this catches one with recipes left over.
    if (sampled != plan.sampled.size() || images != plan.images.size())
        fatal_graphics_error("Native image recipe count differs from reflection");
}

void print_image_material_stats() {
    // Logs at the first gather and at each multiple of 100000. The caller raises the count
    // beforehand, so it is at least 1 here.
    if (g_counts.gathers != 1 && g_counts.gathers % 100000 != 0) return;
    render_log("Native image materials: %llu plans, %llu gathers, %llu sampled writes, %llu "
               "storage writes, %llu comparisons, %llu compatibility fallbacks",
               static_cast<unsigned long long>(g_counts.plans),
               static_cast<unsigned long long>(g_counts.gathers),
               static_cast<unsigned long long>(g_counts.sampled_writes),
               static_cast<unsigned long long>(g_counts.storage_writes),
               static_cast<unsigned long long>(g_counts.comparisons),
               static_cast<unsigned long long>(g_counts.fallbacks));
}

} // namespace

TextureGather& texture_gather() {
    // Allocated once and not freed, so no destructor runs at exit while other code might still
    // hold the reference.
    static TextureGather* const gather = new TextureGather;
    return *gather;
}

// The start of the submission being replayed, so that every texture a
// submission binds carries one stamp however long its replay takes.
uint64_t current_pass_stamp() {
    return submit_clock();
}

uint32_t binding_view_type(const ShaderImageInfo& image) {
    // Dimension 1 and any value not listed are treated as 2D. A 3D image ignores the arrayed flag,
    // as Vulkan has no 3D array view.
    switch (image.dim) {
    case 0:
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
    case 2:
        return VK_IMAGE_VIEW_TYPE_3D;
    case 3:
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_CUBE_ARRAY : VK_IMAGE_VIEW_TYPE_CUBE;
    default:
        return image.arrayed ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
    }
}

uint64_t texture_handle_from_table(int32_t stage, uint32_t slot) {
    // The stage is tested for being negative before it is used as an index; a bad stage or slot
    // gives handle 0, the same as nothing bound.
    if (stage < 0 || stage >= int32_t(kReplayStages) || slot >= kTextureSlots) return 0;
    return replay_state().textures[stage][slot];
}

uint64_t image_handle_from_table(int32_t stage, uint32_t slot) {
    if (stage < 0 || stage >= int32_t(kReplayStages) || slot >= kImageSlots) return 0;
    return replay_state().images[stage][slot];
}

uint64_t texture_handle_from_uniform_block(int32_t stage, uint32_t slot, int64_t byte_offset) {
    // A negative offset lies before the bound range: nothing to read there.
    if (byte_offset < 0 || stage < 0 || stage >= int32_t(kReplayStages) || slot >= kUniformSlots)
        return 0;
    const BufferRange& r = replay_state().uniform[stage][slot];
    if (!r.address) return 0;
    const HostRange h = gpu_address_to_host_range(r.address);
    if (!h.host) return 0;
    // The readable part is the shorter of the bound range and what is mapped from its address.
    // With 64 readable bytes, offset 60 is the last that fits a word; offset 64 would need 68
    // bytes and gives 0.
    const uint64_t length = std::min(r.size, h.bytes_left);
    if (uint64_t(byte_offset) + 4 > length) return 0;
    uint32_t word;
    // Copied bytewise so the address needs no particular alignment. The 32-bit word is widened
    // with zeros.
    std::memcpy(&word, reinterpret_cast<const uint8_t*>(h.host) + byte_offset, 4);
    return word;
}

// Derives the reader from the binding on each call, whereas read_image_handle uses the one stored
// in the recipe. Both end in read_handle, so their results can be compared.
uint64_t compatibility_texture_handle(const ShaderRecord& shader, const ShaderBinding& b) {
    uint32_t slot;
    int64_t offset;
    const HandleReader reader = compatibility_reader(b, slot, offset);
    return read_handle(reader, stage_index_of(shader.stage), slot, offset);
}

uint64_t read_image_handle(const ImageRecipe& r) {
    return read_handle(r.reader, r.reader_stage, r.reader_slot, r.reader_offset);
}

uint32_t gather_textures(const ProgramShaderList& shaders) {
    TextureGather& g = texture_gather();
    reset_lists(g);
    uint32_t flags = 0;
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        for (const ShaderBinding& b : shader->reflection.bindings) {
            if (b.set == 2) g.entries.push_back({shader, &b});
            // Storage images are not gathered. Their presence alone raises bit 0, and their
            // handles are read when the writes are built.
            if (b.set == 3) flags = 1;
        }
    }
    // One handle per entry, in entry order, as gather_entries pairs them by index.
    g.handles.resize(g.entries.size());
    for (size_t i = 0; i < g.entries.size(); ++i)
        g.handles[i] = compatibility_texture_handle(*g.entries[i].shader, *g.entries[i].binding);
    return flags | gather_entries(g);
}

// The key is the list of shader pointers, order and nulls included, so the same shaders in another
// order get a plan of their own.
const ImageMaterialPlan& image_material_plan(const ProgramShaderList& shaders) {
    // Replay only; plans live for the process.
    static auto* const plans = new std::map<ProgramShaderList, ImageMaterialPlan>;
    // These point into the map's own nodes, which std::map does not move when others are inserted,
    // and no plan is erased. Consecutive draws with the same shaders therefore skip the search.
    static const ProgramShaderList* last_key = nullptr;
    static const ImageMaterialPlan* last_plan = nullptr;
    if (last_key && *last_key == shaders) return *last_plan;
    auto it = plans->find(shaders);
    if (it == plans->end()) {
        ImageMaterialPlan plan;
        for (const ShaderRecord* shader : shaders) {
            if (!shader) continue;
            for (const ShaderBinding& b : shader->reflection.bindings) {
                // Recipes follow shader order and then reflection order, which verify_plan checks
                // against.
                if (b.set == 2) plan.sampled.push_back(make_recipe(*shader, b, plan.supported));
                if (b.set == 3) plan.images.push_back(make_recipe(*shader, b, plan.supported));
            }
        }
        ++g_counts.plans;
        it = plans->emplace(shaders, std::move(plan)).first;
    }
    last_key = &it->first;
    last_plan = &it->second;
    return it->second;
}

bool image_plan_supported(const ImageMaterialPlan& plan) {
    if (plan.supported) return true;
    // The exchange returns the previous value, so of several callers just the first one logs.
    if (!g_fallback_said.exchange(true))
        render_log("Native image material compatibility fallback: array count or unsupported "
                   "uniform-handle source");
    return false;
}

// Builds entries, handles and records so that index i belongs to recipe i of the plan's sampled
// list. append_image_material_writes relies on that, and expects the same plan.
uint32_t gather_image_materials(const ImageMaterialPlan& plan) {
    TextureGather& g = texture_gather();
    reset_lists(g);
    const bool verify = image_materials_mode() == 2;
    for (const ImageRecipe& r : plan.sampled) {
        if (verify) verify_recipe(r);
        g.entries.push_back({r.shader, r.binding});
        g.handles.push_back(read_image_handle(r));
    }
    // Raised before the statistics call, which tests for the values 1 and multiples of 100000.
    ++g_counts.gathers;
    print_image_material_stats();
    g.records.assign(g.entries.size(), GatheredTexture{});
    // As in the reflection route, any storage image raises bit 0 before a texture is looked at.
    uint32_t flags = plan.images.empty() ? 0 : 1;
    for (size_t i = 0; i < plan.sampled.size(); ++i)
        flags |= gather_planned(plan.sampled[i], g.handles[i], g.records[i]);
    return flags;
}

// Mode 0 goes straight to reflection. Other modes use the plan, and mode 2 also checks it against
// reflection on each draw. An unsupported plan is counted as a fallback and gathered by reflection
// instead.
uint32_t gather_draw_textures(const ProgramShaderList& shaders) {
    if (image_materials_mode() != 0) {
        const ImageMaterialPlan& plan = image_material_plan(shaders);
        if (image_materials_mode() == 2) verify_plan(plan, shaders);
        if (image_plan_supported(plan)) return gather_image_materials(plan);
        ++g_counts.fallbacks;
    }
    return gather_textures(shaders);
}

void append_compatibility_image_writes(std::vector<ImageWrite>& out, VkCommandBuffer cb,
                                       const ProgramShaderList& shaders) {
    const TextureGather& g = texture_gather();
    for (size_t i = 0; i < g.entries.size(); ++i) {
        const ShaderBinding& b = *g.entries[i].binding;
        // An entry without a record gets the defaults: texture 0, and so a dummy view.
        const GatheredTexture record = i < g.records.size() ? g.records[i] : GatheredTexture{};
        VkDescriptorImageInfo info{};
        // Set ahead of the view because the layout is passed to the call that makes it.
        info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        info.imageView = record.texture
                             ? sampled_texture_view(cb, record.texture, image_type(b.image),
                                                    view_request(record), info.imageLayout)
                             : dummy_image_for_view_type(cb, image_type(b.image));
        // Null when the handle cache had no entry for this handle; the sampler then comes from the
        // stored values.
        info.sampler = record.sampler
                           ? record.sampler
                           : vk_sampler_for_values(record.sampler_values, compare_variant(b));
        out.push_back({2, b.binding, b.descriptor_type, info});
        ++g_counts.sampled_writes;
    }
    for (const ShaderRecord* shader : shaders) {
        if (!shader) continue;
        for (const ShaderBinding& b : shader->reflection.bindings) {
            if (b.set != 3) continue;
            // The handle is read from replay state now, not during the gather, so the draw's image
            // bindings must still be in place when this runs.
            const uint64_t handle =
                b.role == BindingKind::image_binding && b.slot >= 0 && b.slot <= 15
                    ? image_handle_from_table(stage_index_of(shader->stage), uint32_t(b.slot))
                    : 0;
            GatheredTexture record;
            const Resolved r = resolve_record(handle, b, record);
            VkDescriptorImageInfo info{};
            // Vulkan requires a layout that allows storage access, which the read-only layout used
            // for sampled images does not.
            info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
            // Without a texture object the address passed is 0. The depth-format test of
            // texture_used does not apply to storage images.
            info.imageView =
                storage_image_view(cb, r.object ? r.texture : 0, b.image, view_request(record));
            out.push_back({3, b.binding, b.descriptor_type, info});
            ++g_counts.storage_writes;
        }
    }
}

void append_image_material_writes(std::vector<ImageWrite>& out, VkCommandBuffer cb,
                                  const ImageMaterialPlan& plan) {
    const TextureGather& g = texture_gather();
    const bool verify = image_materials_mode() == 2;
    // Records are matched to recipes by index, so a gather made for another plan would pair
    // textures with the wrong bindings or run past the end. This compares sizes in every mode;
    // mode 2 also compares each entry below.
    if (g.records.size() != plan.sampled.size())
        fatal_graphics_error("Native image material gather/build composition differs");
    for (size_t i = 0; i < plan.sampled.size(); ++i) {
        const ImageRecipe& r = plan.sampled[i];
        if (verify) {
            if (r.contract.view_type != binding_view_type(r.binding->image) ||
                r.contract.depth != (r.binding->image.depth == 1 ? 1 : 0))
                fatal_graphics_error("Native image contract differs from shader image declaration");
            if (!(g.entries[i] == GatherEntry{r.shader, r.binding}))
                fatal_graphics_error(
                    "Native sampled material ordering differs from gather projection");
        }
        const GatheredTexture& record = g.records[i];
        VkDescriptorImageInfo info{};
        info.imageLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
        // Tries the native binding first, then a lookup by texture address, then the dummy. The
        // binding is looked up again here because the list may have been copied or moved on since
        // the gather.
        if (TextureBinding* bound = prepared_binding(record))
            info.imageView = sampled_bound_texture_view(cb, *bound, r.contract, info.imageLayout);
        else if (record.texture)
            info.imageView = sampled_texture_view_for_contract(
                cb, record.texture, r.contract, view_request(record), info.imageLayout);
        else
            info.imageView = dummy_image_for_contract(cb, r.contract);
        info.sampler = record.sampler
                           ? record.sampler
                           : vk_sampler_for_values(record.sampler_values, r.contract.depth ? 1 : 0);
        out.push_back({r.set, r.binding_number, r.descriptor_type, info});
        ++g_counts.sampled_writes;
    }
    for (const ImageRecipe& r : plan.images) {
        if (verify) verify_recipe(r);
        const uint64_t handle = read_image_handle(r);
        GatheredTexture record;
        const Resolved resolved = resolve_record(handle, *r.binding, record);
        // A texture address without an object is turned into 0. It is then not appended, its index
        // stays -1, and the view is requested below for texture 0.
        record.texture = resolved.object ? resolved.texture : 0;
        // Storage images join the native list at this point, since the gather handles just the
        // sampled recipes.
        if (record.texture) append_binding(record, resolved.object, handle);
        VkDescriptorImageInfo info{};
        info.imageLayout = VK_IMAGE_LAYOUT_GENERAL;
        if (TextureBinding* bound = prepared_binding(record)) {
            // View values need an image to work from. Without one this step is skipped, yet the
            // view is still requested from the binding.
            if (const std::shared_ptr<GpuImage> image = bound_texture_image(*bound))
                bound_view_values(*bound, r.contract, *image, true);
            info.imageView = storage_image_view_for_binding(cb, *bound, r.contract);
        } else {
            info.imageView = storage_image_view_for_contract(cb, record.texture, r.contract,
                                                             view_request(record));
        }
        out.push_back({r.set, r.binding_number, r.descriptor_type, info});
        ++g_counts.storage_writes;
    }
}

ImageMaterialCounts image_material_counts() {
    // Returned by value, so the caller holds a snapshot that later draws do not change.
    return g_counts;
}

} // namespace nx::nvn
