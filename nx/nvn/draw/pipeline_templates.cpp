/*
 * Records the complete state of a draw in a template slot and prepares an instanced pipeline for
 * it. capture_template passes a draw through a row of refusals, picks a slot by key hash, copies
 * the state and the guest memory it reads, and publishes the slot last.
 * prepare_template_instancing must follow for the same draw while the replay state is unchanged;
 * it finds the slot through the shared `current` index. The comparison functions then test the
 * current state against what a template recorded. Templates expire without being touched, when the
 * batching epoch or the render pass serial moves on.
 */
#include "nx/nvn/draw/pipeline_templates.h"

#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/draw/skinning_hooks.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace nx::nvn {
namespace {

constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr uint32_t kVkCompareAlways = 7; // VK_COMPARE_OP_ALWAYS

// The three tables (some 26 MB), made at the first capture attempt, so that a
// game without block draws never pays for them.
struct Slots {
    Template templates[kTemplateSlots];
    PreparedVariant prepared[kTemplateSlots];
    // Indexed by the hash's home slot, while the template itself may lie in any of the four slots
    // of that group.
    AdmissionEntry admission[kTemplateSlots];
};

Slots& slots() {
    static Slots* s = new Slots; // kept for the process
    return *s;
}

struct Tables {
    TemplateCounters counters{};
    // Starts at 1 and only grows, so a slot whose epoch is 0 is never live.
    uint64_t epoch = 1;
    // The slot chosen by the latest capture attempt, or -1 when the attempt was refused before a
    // slot was chosen. A later refusal leaves the index set and the slot's state at 0.
    int32_t current = -1;
    TemplateHooks hooks{};
    std::vector<TemplateUniformBinding> bindings; // the enumeration's scratch
};

Tables& tables() {
    static Tables* t = new Tables; // kept for the process
    return *t;
}

// Lists the uniform buffers of the draw in a fixed order, from the material plan when plans are on
// and a layout exists, else from shader reflection. Positions in the list matter: the instance
// index is one, and the captured ranges follow the same order.
bool default_visit_uniform_bindings(const TemplateDraw& draw,
                                    std::vector<TemplateUniformBinding>& out) {
    auto add = [&](const ShaderBinding& b, int32_t stage, bool candidate) {
        if (b.descriptor_type != descriptor::uniform_buffer) return;
        TemplateUniformBinding u;
        u.stage = stage;
        u.set = b.set;
        u.binding = b.binding;
        // Only uniform blocks have a slot; others get -1. They stay in the list as unused, so that
        // they still take up a position.
        u.slot = b.role == BindingKind::uniform_block ? b.slot : -1;
        u.used = u.slot >= 0 && u.slot < int32_t(kUniformSlots);
        // The per-instance block is recognised by its place alone: vertex stage, set 0, binding 4,
        // in a shader that is a batch candidate.
        u.per_instance = candidate && stage == 0 && b.set == 0 && b.binding == 4;
        out.push_back(u);
    };
    if (!draw.stages) return false;
    if (material_plans_enabled_mode() != 0 && draw.layout) {
        const MaterialPlan& plan = find_material_plan(*draw.stages, draw.layout);
        for (const LinkedBinding& l : plan.linked) {
            if (!l.recipe) continue;
            const MaterialRecipe& r = l.recipe->recipe;
            if (!r.binding || !r.shader) continue;
            add(*r.binding, r.stage_index,
                r.stage_index == 0 && is_batch_candidate_shader(r.shader));
        }
        return true;
    }
    for (const ShaderRecord* shader : *draw.stages) {
        if (!shader) continue;
        const int32_t stage = stage_index_of(shader->stage);
        const bool candidate = stage == 0 && is_batch_candidate_shader(shader);
        for (const ShaderBinding& b : shader->reflection.bindings) add(b, stage, candidate);
    }
    return true;
}

TemplateResourceSummary default_resource_summary(const TemplateDraw& draw) {
    TemplateResourceSummary s;
    if (!draw.stages) return s;
    const MaterialPlanSummary m = material_plan_summary(*draw.stages, draw.layout);
    for (int k = 0; k < 2; ++k) {
        s.texture_mask[k] = m.texture_mask[k];
        s.image_mask[k] = m.image_mask[k];
    }
    s.unsupported = m.unsupported;
    s.storage_sourced = m.has_storage_slot;
    s.images = m.has_images;
    return s;
}

bool default_descriptor_snapshot(std::vector<CompactDescriptorValue>& values,
                                 VkDescriptorSet (&sets)[kLayoutSets]) {
    // The sets are filled whether or not the values can be taken, because a layout without
    // descriptor buffers needs only the sets.
    current_material_sets(sets);
    return take_compact_descriptor_values(values);
}

uint64_t default_pass_serial() {
    return render_pass_counters().serial;
}

const TemplateHooks& hooks() {
    return tables().hooks;
}

uint64_t current_pass_serial() {
    return hooks().pass_serial ? hooks().pass_serial() : default_pass_serial();
}
bool current_pass_open() {
    return hooks().pass_open ? hooks().pass_open() : pass_is_open();
}

uint32_t index_bytes(uint32_t nvn_type) {
    return nvn_type == 0 ? 1 : nvn_type == 1 ? 2 : 4;
}

// A zero or negative count gives an empty range. With i[0] = 36 and type 1 the range is 36 * 2 =
// 72 bytes.
uint64_t index_range_size(const Cmd& draw) {
    const uint64_t count = draw.i[0] > 0 ? uint64_t(draw.i[0]) : 0;
    return count * index_bytes(draw.mask);
}

// Copies a range of guest memory for later comparison. An empty range succeeds without a copy; one
// that is unmapped or written by compute work refuses the capture.
bool capture_range(CapturedRange& range, uint64_t address, uint64_t size, uint32_t kind) {
    range.address = address;
    range.size = size;
    range.bytes.clear();
    if (size == 0) return true;
    const uint8_t* host = mapped_guest_range(address, size);
    if (!host || range_in_compute_output(host, size)) return false;
    const uint32_t mask = template_check_mask();
    // `kind` is 2 for vertex and 4 for index data. A mask of 2 records a vertex range without its
    // bytes, and unchanged() then accepts it unseen; a mask of 10 has bit 8 as well and copies the
    // bytes.
    if ((mask & kind) && !(mask & 8)) return true;
    range.bytes.assign(host, host + size);
    return true;
}

// A stage or slot out of range gives an empty range, so the -1 of a binding without a slot is
// harmless.
BufferRange uniform_at(const ReplayState& s, int32_t stage, int32_t slot) {
    if (stage < 0 || stage >= int32_t(kReplayStages) || slot < 0 || slot >= int32_t(kUniformSlots))
        return {};
    return s.uniform[stage][slot];
}

void print_attempt_lines(const TemplateCounters& c) {
    render_log("cmd97: %llu live templates evicted by another key",
               static_cast<unsigned long long>(c.evictions));
    render_log("cmd96: %llu captures tried; vertex refusals: null %llu, over 64 KB %llu, written "
               "%llu; early vertex refusals %llu",
               static_cast<unsigned long long>(c.attempts), 0ull, 0ull, 0ull,
               static_cast<unsigned long long>(c.early_vertex_refusals));
}

} // namespace

// A range without bytes counts as unchanged, whether it was empty or its copy was skipped. Equal
// bytes are not enough when compute work writes the range.
bool CapturedRange::unchanged() const {
    if (bytes.empty()) return true;
    const uint8_t* host = mapped_guest_range(address, bytes.size());
    return host && std::memcmp(host, bytes.data(), bytes.size()) == 0 &&
           !range_in_compute_output(host, bytes.size());
}

Template& template_slot(uint32_t slot) {
    return slots().templates[slot % kTemplateSlots];
}
PreparedVariant& prepared_variant(uint32_t slot) {
    return slots().prepared[slot % kTemplateSlots];
}
AdmissionEntry& admission_entry(uint32_t slot) {
    return slots().admission[slot % kTemplateSlots];
}
uint64_t batching_state_epoch() {
    return tables().epoch;
}
// Expires every template and admission entry at once, since both are compared with the epoch
// before use.
void change_batching_epoch() {
    ++tables().epoch;
}
int32_t current_template() {
    return tables().current;
}
TemplateCounters& template_counters() {
    return tables().counters;
}

void set_template_hooks(const TemplateHooks& h) {
    tables().hooks = h;
}
const TemplateHooks& template_hooks() {
    return tables().hooks;
}

// Returns null unless the whole range lies in one mapping. With size 0 only the address has to
// resolve.
const uint8_t* mapped_guest_range(uint64_t address, uint64_t size) {
    if (address == 0) return nullptr;
    const HostRange r = gpu_address_to_host_range(address);
    // A range that runs past its pool is not the pool's: treat it as unmapped.
    if (r.host == 0 || r.bytes_left < size) return nullptr;
    return reinterpret_cast<const uint8_t*>(r.host);
}

// False for null or empty ranges, so callers test for an unmapped address separately.
bool range_in_compute_output(const void* host, uint64_t size) {
    return host && size && replay::cpu_skinning().range_has_compute_writes(host, size);
}

// The block runs from blend[0] to the end of depth_stencil_values and is copied as raw bytes.
// ReplayState must keep those members in this order, and whatever is placed between them becomes
// part of each template.
const uint8_t* fixed_function_block(const ReplayState& s) {
    return reinterpret_cast<const uint8_t*>(&s.blend[0]);
}
uint8_t* fixed_function_block(ReplayState& s) {
    return reinterpret_cast<uint8_t*>(&s.blend[0]);
}
size_t fixed_function_block_size() {
    static const ReplayState probe;
    return size_t(reinterpret_cast<const uint8_t*>(&probe.depth_stencil_values + 1) -
                  reinterpret_cast<const uint8_t*>(&probe.blend[0]));
}

// Covers shaders, layout, primitive, the draw's a0 and count, the first eight textures of stage 1,
// four vertex buffer addresses and the stencil references. Uniform buffers, among others, are left
// out, so an equal hash selects a slot but does not prove equal state.
uint64_t template_key_hash(const ShaderRecord* vertex, const ShaderRecord* fragment,
                           const PipelineLayoutRecord* layout, uint32_t primitive, bool indexed,
                           const Cmd& draw) {
    const ReplayState& s = replay_state();
    uint64_t h = reinterpret_cast<uint64_t>(vertex) * 0x9E3779B97F4A7C15ull ^
                 reinterpret_cast<uint64_t>(fragment) * 0xC2B2AE3D27D4EB4Full ^
                 reinterpret_cast<uint64_t>(layout) * 0x165667B19E3779F9ull ^
                 (uint64_t(primitive) * 2 + (indexed ? 1 : 0)) ^ draw.a0 ^
                 (uint64_t(uint32_t(draw.i[0])) << 20);
    for (uint32_t slot = 0; slot < 8; ++slot) h = (h ^ s.textures[1][slot]) * kFnvPrime;
    for (uint32_t k = 0; k < 4; ++k) h = (h ^ s.vertex_buffers[k].address) * kFnvPrime;
    const DepthStencilReplayState& v = s.depth_stencil_values;
    h = (h ^ (uint64_t(v.stencil_reference[0]) | uint64_t(v.stencil_reference[1]) << 8)) *
        kFnvPrime;
    // The slot is taken from the top bits, and this last multiplication carries the lower bits up
    // into them.
    return (h ^ (h >> 29)) * 0xBF58476D1CE4E5B9ull;
}

// The acquire load pairs with the release store that ends a capture: whoever sees state 1 also
// sees the fields written before it.
bool template_is_live(const Template& t) {
    return t.state.load(std::memory_order_acquire) == 1 && t.epoch == batching_state_epoch() &&
           t.pass_serial == current_pass_serial();
}

// The top 13 bits give the home slot, and XOR with 0 to 3 stays within its group of four: home 5
// tries 5, 4, 7, 6. An equal hash wins even when that template has expired, then the first slot
// that is not live, and a full group gives up the home slot.
uint32_t choose_template_slot(uint64_t hash) {
    const uint32_t home = uint32_t(hash >> 51);
    for (uint32_t k = 0; k < 4; ++k)
        if (template_slot(home ^ k).hash == hash) return home ^ k;
    for (uint32_t k = 0; k < 4; ++k)
        if (!template_is_live(template_slot(home ^ k))) return home ^ k;
    return home;
}

bool visit_uniform_bindings(const TemplateDraw& draw, std::vector<TemplateUniformBinding>& out) {
    out.clear();
    return hooks().visit_uniform_bindings ? hooks().visit_uniform_bindings(draw, out)
                                          : default_visit_uniform_bindings(draw, out);
}

void capture_template(const TemplateDraw& d) {
    Tables& tb = tables();
    TemplateCounters& c = tb.counters;
    // Cleared first, so that after an early refusal prepare_template_instancing does not take up
    // an older draw's slot.
    tb.current = -1;
    const uint64_t before = c.attempts++;
    // True at attempt 262,144 and each multiple of it.
    if ((before & 0x3FFFF) == 0x3FFFF) print_attempt_lines(c);

    if (template_mode() == 0 || !current_pass_open()) {
        ++c.refused_rendering;
        return;
    }
    if (d.texture_status != 0) {
        ++c.refused_textures;
        return;
    }
    // The null test has to come before the dynamic mask is read, and the code below relies on
    // d.layout not being null.
    if (d.primitive == 7 || d.quads || !d.layout || d.layout->dynamic_ubo_mask != 0) {
        ++c.refused_layout;
        return;
    }
    const Cmd& draw = *d.draw;
    // Read once, so that the admission entry and the template are stamped with the same values.
    const uint64_t epoch = batching_state_epoch();
    const uint64_t generation = upload_generation().load(std::memory_order_relaxed);
    const uint64_t serial = current_pass_serial();
    uint64_t h = 0;
    // Admission lets a key through only when it repeats under the same epoch, pass, upload
    // generation and command buffer. The first draw leaves its mark and is skipped, the second and
    // later ones are captured, so a draw seen once costs no copying.
    if (template_admission_enabled()) {
        h = template_key_hash(d.vertex, d.fragment, d.layout, d.primitive, d.indexed, draw);
        ++c.considered;
        AdmissionEntry& e = admission_entry(uint32_t(h >> 51));
        bool go_on = false;
        if (e.state != 0 && e.epoch == epoch && e.pass_serial == serial &&
            e.upload_generation == generation && e.command_buffer == d.command_buffer) {
            if (e.hash == h) {
                e.state = 2;
                ++c.eligible;
                go_on = true;
            } else {
                ++c.collisions;
            }
        }
        if (!go_on) {
            // Taken for a first sight, for an entry gone stale and for another key in the same
            // entry; in each case the present key starts over at state 1.
            e = {h, epoch, serial, generation, d.command_buffer, 1};
            ++c.skipped;
            return;
        }
    }
    const TemplateResourceSummary summary =
        hooks().resource_summary ? hooks().resource_summary(d) : default_resource_summary(d);
    if (summary.storage_sourced || summary.images) {
        ++c.refused_storage;
        return;
    }
    // With admission on, the hash was already computed above. The switch has to give the same
    // answer both times within a call.
    if (!template_admission_enabled())
        h = template_key_hash(d.vertex, d.fragment, d.layout, d.primitive, d.indexed, draw);
    const uint32_t slot = choose_template_slot(h);
    tb.current = int32_t(slot);
    Template& t = template_slot(slot);
    if (t.state.load(std::memory_order_relaxed) == 1 && t.hash != h && template_is_live(t))
        ++c.evictions;
    // Withdrawn before anything is overwritten, and each refusal below leaves it at 0, so a
    // half-written template is never taken for live.
    t.state.store(0, std::memory_order_release);
    // Stays even if the capture is refused, so the same key comes back to this slot.
    t.hash = h;

    const ReplayState& s = replay_state();
    // Keeps bits 0 to 14, at most fifteen streams.
    const uint32_t used_streams = d.streams ? d.streams->used_mask & 0x7FFF : 0;
    // Makes the mapping and compute tests before the costly work, so a draw that would fail them
    // later is refused without having copied descriptors or uniforms.
    if (early_capture_checks()) {
        for (uint32_t k = 0; k < kTemplateVertexStreams; ++k) {
            // An empty stream is passed over because capture_range accepts it too.
            if (!(used_streams >> k & 1) || s.vertex_buffers[k].size == 0) continue;
            const uint8_t* host =
                mapped_guest_range(s.vertex_buffers[k].address, s.vertex_buffers[k].size);
            if (!host || range_in_compute_output(host, s.vertex_buffers[k].size)) {
                ++c.refused_vertex;
                ++c.early_vertex_refusals;
                return;
            }
        }
        if (d.indexed) {
            const uint64_t bytes = index_range_size(draw);
            const uint8_t* host = mapped_guest_range(draw.a0, bytes);
            if (!host || range_in_compute_output(host, bytes)) {
                ++c.refused_index;
                return;
            }
        }
    }

    t.descriptor_values.clear();
    std::fill(std::begin(t.descriptor_sets), std::end(t.descriptor_sets), VK_NULL_HANDLE);
    VkDescriptorSet sets[kLayoutSets] = {};
    // A reference into the slot: the snapshot is written straight into the template.
    std::vector<CompactDescriptorValue>& values = t.descriptor_values;
    const bool snapshot_valid = hooks().descriptor_snapshot
                                    ? hooks().descriptor_snapshot(values, sets)
                                    : default_descriptor_snapshot(values, sets);
    // A template keeps one form of descriptors only: values for layouts with descriptor buffers,
    // set handles for the others. The unused form is left empty, which prevents leftovers from the
    // slot's previous draw.
    if (d.layout->uses_descriptor_buffers()) {
        if (!snapshot_valid) {
            ++c.refused_values;
            return;
        }
        t.no_descriptor_values = false;
    } else {
        t.no_descriptor_values = true;
        values.clear();
        std::copy(std::begin(sets), std::end(sets), t.descriptor_sets);
    }

    t.uniforms.clear();
    t.instance_index = -1;
    t.instance_address = 0;
    t.instance_binding = {};
    bool enumerated = visit_uniform_bindings(d, tb.bindings);
    for (size_t k = 0; enumerated && k < tb.bindings.size(); ++k) {
        const TemplateUniformBinding& b = tb.bindings[k];
        if (!b.used) continue;
        if (b.per_instance) {
            // A second per-instance binding refuses the capture, since only one block can vary
            // between instances.
            if (t.instance_index >= 0) {
                enumerated = false;
                break;
            }
            t.instance_index = int32_t(k);
            // Only the address is kept and no contents, because this is the block expected to
            // differ from draw to draw.
            t.instance_address = uniform_at(s, b.stage, b.slot).address;
            t.instance_binding = b;
            continue;
        }
        const BufferRange u = uniform_at(s, b.stage, b.slot);
        // Added before the mapping is checked: compare_template_uniforms walks this list in step
        // with the bindings, so an unmapped buffer needs its place as well.
        CapturedRange& r = t.uniforms.emplace_back();
        r.address = u.address;
        // Bytes past the limit are neither copied nor compared later.
        const uint64_t size = std::min(u.size, kCapturedUniformLimit);
        const uint8_t* host = mapped_guest_range(u.address, size);
        if (!host || size == 0) continue; // unmapped: an empty range with that address
        if (range_in_compute_output(host, size)) {
            enumerated = false;
            break;
        }
        r.size = size;
        r.bytes.assign(host, host + size);
    }
    // When descriptor values are kept, the instance index must also be a valid position among
    // them.
    if (!enumerated ||
        (!t.no_descriptor_values && t.instance_index >= int32_t(t.descriptor_values.size()))) {
        ++c.refused_uniforms;
        return;
    }

    t.vertex_ranges.clear();
    for (uint32_t k = 0; k < kTemplateVertexStreams; ++k) {
        if (!(used_streams >> k & 1)) continue;
        // Ranges are packed in stream order, so a range number is not a stream number: with
        // streams 0 and 2 in use they become ranges 0 and 1.
        if (!capture_range(t.vertex_ranges.emplace_back(), s.vertex_buffers[k].address,
                           s.vertex_buffers[k].size, 2)) {
            ++c.refused_vertex;
            return;
        }
    }
    if (d.indexed) {
        if (!capture_range(t.index_range, draw.a0, index_range_size(draw), 4)) {
            ++c.refused_index;
            return;
        }
    } else {
        // The slot is reused, so an index range left by an earlier draw has to go.
        t.index_range = {};
    }

    t.epoch = epoch;
    t.upload_generation = generation;
    t.pass_serial = serial;
    t.command_buffer = d.command_buffer;
    t.targets = d.targets ? *d.targets : TargetSet{};
    t.primitive = d.primitive;
    t.indexed = d.indexed;
    t.draw = draw;
    t.layout = d.layout;
    t.stages = d.stages ? *d.stages : ShaderStageList{};
    t.vertex_attributes = s.vertex_attributes;
    t.vertex_streams = s.vertex_streams;
    t.program = s.program;
    for (int k = 0; k < 2; ++k) {
        std::copy(std::begin(s.storage[k]), std::end(s.storage[k]), t.storage[k]);
        std::copy(std::begin(s.textures[k]), std::end(s.textures[k]), t.textures[k]);
        std::copy(std::begin(s.images[k]), std::end(s.images[k]), t.images[k]);
        std::copy(std::begin(s.uniform[k]), std::end(s.uniform[k]), t.uniform_buffers[k]);
    }
    std::copy(std::begin(s.vertex_buffers), std::end(s.vertex_buffers), t.vertex_buffers);
    t.texture_pool = s.texture_pool;
    t.sampler_pool = s.sampler_pool;
    t.fixed.assign(fixed_function_block(s), fixed_function_block(s) + fixed_function_block_size());
    t.summary = summary;
    // Copied, because the next capture overwrites the scratch list.
    t.uniform_bindings = tb.bindings;
    t.streams = d.streams ? *d.streams : TemplateVertexStreams{};
    t.index_binding = d.index;
    t.pipeline = d.pipeline;
    // Must stay the last write to the template: the release publishes the fields above to a reader
    // that loads the state with acquire.
    t.state.store(1, std::memory_order_release);
    ++c.captures;
}

bool state_is_order_insensitive(uint32_t color_count) {
    const ReplayState& s = replay_state();
    const DepthStencilRecord ds = replay_depth_stencil_record(s);
    // The nearest fragment wins whatever the order only when every draw
    // tests depth and writes it (else a later-flushed batch covers a nearer
    // draw), replaces each channel of every target it draws (else a channel
    // it leaves shows a farther draw's through) and tests nothing the order
    // changes: no depth bounds (they test the stored depth), no blending.
    if (!ds.depth_test || !ds.depth_write || (ds.depth_func != 2 && ds.depth_func != 4))
        return false;
    if (s.depth_stencil_values.depth_bounds_enable) return false;
    for (uint32_t k = 0; k < kBlendTargets; ++k)
        if (s.color_state[k]) return false; // the colour state's blend-enable bytes
    // The count is capped at the size of the mask array. A mask of 0x7 leaves one channel
    // unwritten and is refused.
    for (uint32_t k = 0; k < std::min(color_count, kBlendTargets); ++k)
        if ((s.channel_mask[k] & 0xF) != 0xF) return false;
    if (s.multisample_enable) return false; // alpha to coverage
    if (!ds.stencil_test) return true;
    // Stencil testing narrows the choice: function 4, accepted above, is refused here.
    if (ds.depth_func != 2) return false;
    const uint8_t* write_masks = s.depth_stencil_values.stencil_write_mask;
    // Both faces must pass. A pass_op of 1 needs no further test, 3 needs the two conditions
    // below, and any other value is refused.
    for (int f = 0; f < 2; ++f) {
        if (ds.fail_op[f] != 1 || ds.depth_fail_op[f] != 1) return false;
        if (ds.pass_op[f] == 1) continue;
        if (ds.pass_op[f] != 3) return false;
        // A replaced stencil value is the nearest draw's only when no stencil
        // test reads what an earlier draw replaced and all of it is written.
        if (to_vk_compare_op(ds.stencil_func[f]) != kVkCompareAlways || write_masks[f] != 0xFF)
            return false;
    }
    return true;
}

void build_tower_packet(TowerPacket& out, const ReplayState& s, const Cmd& draw,
                        uint32_t color_count, uint32_t pass_width, uint32_t pass_height) {
    // Gives padding and any field not set below a fixed value.
    std::memset(&out, 0, sizeof out);
    RasterState raster;
    raster_state_for_draw(raster, s, pass_width, pass_height);
    out.record = raster.record;
    std::memcpy(out.blend_constants, raster.blend_constants, sizeof out.blend_constants);
    std::memcpy(out.viewport, raster.viewport, sizeof out.viewport);
    std::memcpy(out.depth_range, raster.depth_range, sizeof out.depth_range);
    std::memcpy(out.scissor, raster.scissor, sizeof out.scissor);
    out.viewport_default = raster.viewport_default;
    out.scissor_default = raster.scissor_default;
    // Draws carrying the tag hold the index count in a6 and the signed vertex offset in the upper
    // half of a7, so an upper half of 0xFFFFFFFF is -1. Other draws use i[0] and i[1].
    if (draw.op == uint8_t(CmdOp::DrawElements) && draw.a5 == kIndexedDrawTag) {
        out.index_count = uint32_t(draw.a6);
        out.vertex_offset = int32_t(uint32_t(draw.a7 >> 32));
    } else {
        out.index_count = uint32_t(draw.i[0]);
        out.vertex_offset = draw.i[1];
    }
    const uint32_t colours = std::min<uint32_t>(color_count, 8);
    // One bit per colour target and bit 8 for depth or stencil: three targets with a depth write
    // give 0x107. The limit of eight keeps colour bits out of bit 8.
    out.color_mask = ((1u << colours) - 1) | (raster.depth_or_stencil_write ? 0x100u : 0u);
}

// Builds the instanced counterpart of the draw just captured. Each return before the end leaves
// `ready` false, so a reader must test it before using the other fields.
void prepare_template_instancing(const TemplateDraw& d, const DrawPipelineRequest& request) {
    Tables& tb = tables();
    TemplateCounters& c = tb.counters;
    if (tb.current < 0) return;
    const uint32_t slot = uint32_t(tb.current);
    ++c.after_capture;
    PreparedVariant& p = prepared_variant(slot);
    // Reset before the checks, so that a variant prepared for the slot's previous template cannot
    // be used with this one.
    p.ready = false;
    const Template& t = template_slot(slot);
    if (t.state.load(std::memory_order_acquire) != 1 ||
        (t.no_descriptor_values && t.descriptor_sets[0] == VK_NULL_HANDLE)) {
        ++c.template_refused;
        return;
    }
    const Cmd& draw = *d.draw;
    // Accepts only indexed draws with a per-instance block, i[2] equal to 0 and i[3] at most 1.
    if (!d.indexed || t.instance_index < 0 || draw.i[2] != 0 || draw.i[3] > 1) {
        ++c.shape;
        return;
    }
    if (!state_is_order_insensitive(t.targets.color_count)) {
        ++c.order_sensitive;
        return;
    }
    const TemplateUniformBinding& ib = t.instance_binding;
    // The block must be exactly 64 bytes, the amount extract_template_instance delivers. Index 0
    // is the vertex stage, the only one whose bindings the default enumeration marks per-instance.
    if (ib.slot < 0 || ib.slot >= int32_t(kUniformSlots) ||
        t.uniform_buffers[0][ib.slot].size != 64) {
        ++c.matrix_size;
        return;
    }
    const ShaderRecord* variant = instanced_variant(d.vertex);
    if (!variant) {
        ++c.no_variant;
        return;
    }
    p.variant = variant;
    p.has_tower_packet = false;
    if (tower_packet_mode() != 0) {
        const VkExtent2D extent = hooks().pass_extent ? hooks().pass_extent() : pass_extent();
        // Reads the live replay state and not the template's copy, which is why nothing may change
        // that state between capture and preparation.
        build_tower_packet(p.tower, replay_state(), draw, t.targets.color_count, extent.width,
                           extent.height);
        p.has_tower_packet = true;
    }
    VkPipeline pipeline = VK_NULL_HANDLE;
    DrawPipelineRequest r = request;
    // Only the vertex shader is exchanged; the rest of the pipeline request stays that of the
    // original draw.
    r.vertex = variant;
    // Uses a definition built from the named fields when one is available for the draw, else the
    // ordinary pipeline path. With part of the request missing, neither runs and the variant stays
    // not ready.
    if (r.draw && r.layout && r.formats && r.targets && r.state &&
        native_definition_available(*r.draw)) {
        NativePipelineDefinition definition;
        assemble_native_definition(definition, variant, r.fragment, *r.draw, producer_fixed_state(),
                                   r.formats->color, r.formats->depth, r.targets->color_count,
                                   r.formats->r11g11b10_mask, r.sample_count);
        NativePipelineCounters& n = native_pipeline_counters();
        if (native_pipeline_compare_wanted()) {
            PipelineStateKey key;
            build_pipeline_state_key(key, variant, r.fragment, r.primitive, *r.targets, *r.formats,
                                     *r.state, r.sample_count);
            verify_native_pipeline_definition(definition, key, *r.layout);
            ++n.compared;
        }
        ++n.tower;
        pipeline = GetReplayPipelineHandle(definition, *r.layout);
        print_native_pipeline_statistics();
    } else if (r.draw && r.layout && r.formats && r.targets && r.state) {
        pipeline = draw_pipeline(r);
    }
    if (!pipeline) return;
    p.pipeline = pipeline;
    // The number of the capture this variant belongs to, by which it can be told from one made for
    // a later capture.
    p.capture_stamp = c.captures;
    p.ready = true;
}

// Repeats the capture's walk with the same filter, so the k-th range meets the k-th used binding
// that is not per-instance. Contents decide and not addresses: a buffer bound elsewhere with the
// same captured bytes still matches.
bool compare_template_uniforms(const TemplateDraw&, const Template& t) {
    const ReplayState& s = replay_state();
    size_t k = 0;
    for (const TemplateUniformBinding& b : t.uniform_bindings) {
        if (!b.used || b.per_instance) continue;
        if (k >= t.uniforms.size()) return false;
        const CapturedRange& r = t.uniforms[k++];
        const BufferRange u = uniform_at(s, b.stage, b.slot);
        if (r.bytes.empty()) {
            // Unmapped as the capture judged it: the range as bound, up to the cap.
            if (u.address == 0 || u.size == 0 ||
                !mapped_guest_range(u.address, std::min(u.size, kCapturedUniformLimit)))
                continue;
            return false;
        }
        const uint8_t* host = mapped_guest_range(u.address, r.bytes.size());
        if (!host || std::memcmp(host, r.bytes.data(), r.bytes.size()) != 0 ||
            range_in_compute_output(host, r.bytes.size()))
            return false;
    }
    // Ranges left over mean that the bindings and the capture do not correspond.
    return k == t.uniforms.size();
}

// Compares only the fields listed; a5, a6 and a7, which tagged indexed draws use, do not take
// part.
bool same_draw_command(const Cmd& a, const Cmd& b) {
    return a.op == b.op && a.n == b.n && a.mask == b.mask && a.a0 == b.a0 && a.i[0] == b.i[0] &&
           a.i[1] == b.i[1] && a.i[2] == b.i[2] && a.i[3] == b.i[3];
}

bool same_byte_vectors(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    // An empty vector's data() may be null, so memcmp is not called for it.
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool same_stage_lists(const ShaderStageList& a, const ShaderStageList& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// Takes only the stages and the binding's place from the template and leaves the reading to
// read_draw_transform; the captured instance address is not used.
bool extract_template_instance(const Template& t, uint8_t out[64]) {
    const TemplateUniformBinding& b = t.instance_binding;
    return read_draw_transform(t.stages, b.stage, b.set, b.binding, out);
}

namespace testing {
void reset_templates() {
    Tables& tb = tables();
    for (uint32_t k = 0; k < kTemplateSlots; ++k) {
        template_slot(k).state.store(0);
        template_slot(k).hash = 0;
        template_slot(k).epoch = 0;
        prepared_variant(k) = {};
        admission_entry(k) = {};
    }
    tb.counters = {};
    tb.current = -1;
    // Advanced and not set back to 1, so a stamp taken before the reset cannot match again. The
    // hooks stay installed.
    ++tb.epoch;
}
} // namespace testing

} // namespace nx::nvn
