/*
 * Gathers block draws that repeat a captured template and records them later as instanced indexed
 * draws. batch_block_draw finds a template by key hash, compares it with the draw and the replay
 * state, and either appends the draw's transform to the template's slot or, where order may
 * matter, flushes what is pending before the caller records its own draw. A flush uploads a slot's
 * transforms, binds what the template captured and draws once. All of this shares one Batches
 * object, in which, between calls, a slot is on the pending list exactly while it holds instances.
 * At a submit start the epoch changes, the adaptive step runs and leftovers are dropped.
 */
#include "nx/nvn/draw/draw_batches.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/descriptors.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

// The number of instances is the byte size divided by 64, so the vector only ever grows by whole
// records.
struct BatchSlot {
    std::vector<uint8_t> instances; // 64-byte records; capacity kept after a flush
};

// Besides the slots and counters this holds scratch vectors (saved_fixed, copies, values) that are
// refilled on use and keep their capacity, which spares an allocation per flush.
struct Batches {
    BatchSlot slots[kTemplateSlots];
    std::vector<uint16_t> pending;
    BatchCounters counters{};
    BatchAdaptiveState adaptive{};
    DrawBatchHooks hooks{};
    void (*tower_seam)(TowerPacket&) = nullptr;
    // The replay state's own fixed-function block, held here while a slot is drawn with its
    // template's block in place.
    std::vector<uint8_t> saved_fixed;
    std::vector<VkCopyDescriptorSet> copies;
    std::vector<CompactDescriptorValue> values;
};

// Built on first use, because hooks_counted at the end of the file already reaches it during
// static initialisation.
Batches& batches() {
    static Batches* b = new Batches; // kept for the process
    return *b;
}

bool same_range(const BufferRange& a, const BufferRange& b) {
    return a.address == b.address && a.size == b.size;
}

// Everything but the bytes: identities first, then targets and state.
bool template_matches(const Template& t, const TemplateDraw& d, uint64_t serial) {
    // The epoch comes first because it changes at every submit start, which rules out older
    // templates before any of the larger comparisons.
    if (t.epoch != batching_state_epoch() ||
        t.upload_generation != upload_generation().load(std::memory_order_relaxed) ||
        t.pass_serial != serial || t.command_buffer != d.command_buffer || t.layout != d.layout ||
        t.primitive != d.primitive || t.indexed != d.indexed)
        return false;
    if (!same_draw_command(t.draw, *d.draw)) return false;
    if (!d.targets || !same_bytes(&t.targets, d.targets, sizeof(TargetSet))) return false;
    if (!d.stages || !same_stage_lists(t.stages, *d.stages)) return false;
    const ReplayState& s = replay_state();
    if (!same_byte_vectors(t.vertex_attributes, s.vertex_attributes) ||
        !same_byte_vectors(t.vertex_streams, s.vertex_streams))
        return false;
    if (t.program != s.program || t.texture_pool != s.texture_pool ||
        t.sampler_pool != s.sampler_pool)
        return false;
    // The size is compared first, so the byte comparison never reads past the end of a template's
    // stored block.
    const size_t fixed = fixed_function_block_size();
    if (t.fixed.size() != fixed || !same_bytes(t.fixed.data(), fixed_function_block(s), fixed))
        return false;
    // With unsupported set, the slot masks of the summary are not consulted. Both stages' tables
    // are compared whole, so a change even in a slot the shaders do not use refuses the match.
    if (t.summary.unsupported) {
        for (int k = 0; k < 2; ++k)
            if (std::memcmp(t.storage[k], s.storage[k], sizeof t.storage[k]) != 0 ||
                std::memcmp(t.textures[k], s.textures[k], sizeof t.textures[k]) != 0 ||
                std::memcmp(t.images[k], s.images[k], sizeof t.images[k]) != 0)
                return false;
        if (std::memcmp(t.vertex_buffers, s.vertex_buffers, sizeof t.vertex_buffers) != 0)
            return false;
    } else {
        // Walks the set bits from the lowest up, as m &= m - 1 clears the lowest one: a used_mask
        // of 0x8005 becomes 5 and visits streams 0 and 2. Bit 15 is masked off because the flush
        // binds its own buffer to stream 15.
        for (uint32_t m = t.streams.used_mask & 0x7FFF; m; m &= m - 1) {
            const uint32_t k = uint32_t(__builtin_ctz(m));
            if (!same_range(t.vertex_buffers[k], s.vertex_buffers[k])) return false;
        }
        for (int st = 0; st < 2; ++st) {
            for (uint32_t m = t.summary.texture_mask[st]; m; m &= m - 1) {
                const uint32_t k = uint32_t(__builtin_ctz(m));
                if (t.textures[st][k] != s.textures[st][k]) return false;
            }
            for (uint32_t m = t.summary.image_mask[st] & 0xFFFF; m; m &= m - 1) {
                const uint32_t k = uint32_t(__builtin_ctz(m));
                if (t.images[st][k] != s.images[st][k]) return false;
            }
            for (uint32_t m = t.summary.storage_mask[st] & 0xFFFF; m; m &= m - 1) {
                const uint32_t k = uint32_t(__builtin_ctz(m));
                if (!same_range(t.storage[st][k], s.storage[st][k])) return false;
            }
        }
    }
    // A uniform buffer may move and still match: only its size and whether it has an address at
    // all are compared. A 256-byte range at 0x1000 matches one of 256 bytes at 0x2000, but not an
    // unbound one. Differences in content are left to compare_template_uniforms.
    for (int st = 0; st < 2; ++st)
        for (uint32_t k = 0; k < kUniformSlots; ++k) {
            const BufferRange& a = t.uniform_buffers[st][k];
            const BufferRange& b = s.uniform[st][k];
            if (a.size != b.size || (a.address != 0) != (b.address != 0)) return false;
        }
    return true;
}

// The byte checks of VORELIN_PARALLEL104; false when an active check found
// a change.
bool bytes_unchanged(const Template& t, const TemplateDraw& d) {
    Batches& b = batches();
    const uint32_t mask = template_check_mask();
    // Bits 1, 2 and 4 switch off the uniform, vertex and index checks; bit 8 runs them all
    // regardless and counts what they find. Mask 3 leaves only the index check, while mask 11 runs
    // all three, and a change found by any of them then refuses the match.
    const bool verify = (mask & 8) != 0;
    bool uniform_changed = false, vertex_changed = false, index_changed = false;
    if (!(mask & 1) || verify) uniform_changed = !compare_template_uniforms(d, t);
    if (!(mask & 2) || verify)
        for (const CapturedRange& r : t.vertex_ranges)
            if (!r.unchanged()) {
                vertex_changed = true;
                break;
            }
    if (t.indexed && (!(mask & 4) || verify)) index_changed = !t.index_range.unchanged();
    if (verify) {
        BatchCounters& c = b.counters;
        // Counts each verified comparison, including those that go on to find a change. The flags
        // below add 0 or 1 each, and the line is logged once per 1048576 comparisons.
        ++c.verify_matches;
        c.uniform_changes += uniform_changed;
        c.vertex_changes += vertex_changed;
        c.index_changes += index_changed;
        if ((c.verify_matches & ((1u << 20) - 1)) == 0)
            render_log("cmd104 verify: %llu matches; bytes changed within a template life: uniform "
                       "%llu, vertex %llu, index %llu",
                       static_cast<unsigned long long>(c.verify_matches),
                       static_cast<unsigned long long>(c.uniform_changes),
                       static_cast<unsigned long long>(c.vertex_changes),
                       static_cast<unsigned long long>(c.index_changes));
    }
    return !uniform_changed && !vertex_changed && !index_changed;
}

// This and the next two helpers ask the template hooks first and fall back to the render pass
// code.
uint64_t pass_serial_now() {
    const TemplateHooks& h = template_hooks();
    return h.pass_serial ? h.pass_serial() : render_pass_counters().serial;
}
bool pass_open_now() {
    const TemplateHooks& h = template_hooks();
    return h.pass_open ? h.pass_open() : pass_is_open();
}
VkExtent2D pass_extent_now() {
    const TemplateHooks& h = template_hooks();
    return h.pass_extent ? h.pass_extent() : pass_extent();
}

// The flush's own calls when the draw path's bind cache is not wired.
void raw_bind_pipeline(VkCommandBuffer cb, VkPipeline pipeline) {
    vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
}
// The last parameter, the size, goes unused because vkCmdBindVertexBuffers takes only a buffer and
// an offset. It is there so that the signature fits the bind_vertex_stream hook.
void raw_bind_vertex_stream(VkCommandBuffer cb, uint32_t stream, VkBuffer buffer,
                            VkDeviceSize offset, VkDeviceSize) {
    vkCmdBindVertexBuffers(cb, stream, 1, &buffer, &offset);
}
void raw_bind_index_buffer(VkCommandBuffer cb, VkBuffer buffer, VkDeviceSize offset,
                           VkIndexType type) {
    vkCmdBindIndexBuffer(cb, buffer, offset, type);
}
void raw_set_dynamic_state(VkCommandBuffer cb, const VkViewport& viewport, const VkRect2D& scissor,
                           const DepthStencilDynamic& depth_stencil, const float blend[4]) {
    vkCmdSetViewport(cb, 0, 1, &viewport);
    vkCmdSetScissor(cb, 0, 1, &scissor);
    vkCmdSetBlendConstants(cb, blend);
    set_dynamic_depth_stencil(cb, depth_stencil);
}

// Ends in a fatal error, so a flush whose two packets disagree never reaches its draw.
[[noreturn]] void tower_packet_differs(uint32_t slot) {
    fatal_graphics_error("Vulkan tower packet differs from compatibility state at slot %u", slot);
}

bool same_packets(const TowerPacket& a, const TowerPacket& b) {
    return std::memcmp(a.viewport, b.viewport, sizeof a.viewport) == 0 &&
           std::memcmp(a.depth_range, b.depth_range, sizeof a.depth_range) == 0 &&
           std::memcmp(a.scissor, b.scissor, sizeof a.scissor) == 0 &&
           std::memcmp(&a.record, &b.record, sizeof a.record) == 0 &&
           std::memcmp(a.blend_constants, b.blend_constants, sizeof a.blend_constants) == 0 &&
           a.index_count == b.index_count && a.vertex_offset == b.vertex_offset &&
           a.color_mask == b.color_mask;
}

// The flush's state as the compatibility way derives it: from the replay
// state, which holds the template's fixed-function state while its slot is
// drawn. Never from a producer packet: the one current at a flush belongs to
// whichever draw was replayed last, not to the batched ones.
void compatibility_packet(TowerPacket& out, const ReplayState& s, const Template& t,
                          VkExtent2D extent) {
    std::memset(&out, 0, sizeof out);
    RasterState raster;
    raster_state_from_replay(raster, s, extent.width, extent.height);
    out.record = raster.record;
    std::memcpy(out.blend_constants, raster.blend_constants, sizeof out.blend_constants);
    std::memcpy(out.viewport, raster.viewport, sizeof out.viewport);
    std::memcpy(out.depth_range, raster.depth_range, sizeof out.depth_range);
    std::memcpy(out.scissor, raster.scissor, sizeof out.scissor);
    out.viewport_default = raster.viewport_default;
    out.scissor_default = raster.scissor_default;
    const Cmd& draw = t.draw;
    // The tagged indexed form carries the index count in the low half of a6 and the signed vertex
    // offset in the high half of a7: an a7 of 0xFFFFFFFC00000000 gives an offset of -4. Other
    // forms keep both in the i array.
    if (draw.op == uint8_t(CmdOp::DrawElements) && draw.a5 == kIndexedDrawTag) {
        out.index_count = uint32_t(draw.a6);
        out.vertex_offset = int32_t(uint32_t(draw.a7 >> 32));
    } else {
        out.index_count = uint32_t(draw.i[0]);
        out.vertex_offset = draw.i[1];
    }
    // One bit per colour target plus 0x100 for a depth or stencil write: two targets with depth
    // writes give 0x103. The cap of 8 keeps the colour bits within 0xFF, clear of the depth bit.
    const uint32_t colours = std::min<uint32_t>(t.targets.color_count, 8);
    out.color_mask = ((1u << colours) - 1) | (raster.depth_or_stencil_write ? 0x100u : 0u);
}

// The variant's descriptor sets: the template's, with the instance binding's
// set made afresh over the uploaded transforms. False when no set could be
// had.
bool bind_instance_sets(VkCommandBuffer cb, const Template& t, const UploadAllocation& upload,
                        VkDeviceSize bytes) {
    // The template's own set is only read here. A new set is allocated for each flush, so sets
    // bound by draws already recorded keep pointing at their own transforms.
    Batches& b = batches();
    const PipelineLayoutRecord& layout = *t.layout;
    const uint32_t set_index = t.instance_binding.set;
    if (set_index >= kLayoutSets || !layout.set_layouts[set_index]) return false;
    const VkDescriptorSet set = allocate_descriptor_set(layout.set_layouts[set_index]);
    if (!set) return false;
    // Every other binding of that set as the template's draw had it.
    b.copies.clear();
    const std::vector<VkDescriptorSetLayoutBinding>* lists = layout_binding_lists(&layout);
    const VkDescriptorSet source = t.descriptor_sets[set_index];
    // Without binding lists or a source set there is nothing to copy, and the new set receives the
    // instance binding alone.
    if (lists && source) {
        for (const VkDescriptorSetLayoutBinding& binding : lists[set_index]) {
            // The instance binding must stay out of the copies: vkUpdateDescriptorSets carries out
            // its writes before its copies, so copying it would put the template's old buffer back
            // over the new transforms. Bindings numbered 256 and up are not copied.
            if (binding.binding == t.instance_binding.binding || binding.binding >= 256) continue;
            auto copy = vk_struct<VkCopyDescriptorSet>(VK_STRUCTURE_TYPE_COPY_DESCRIPTOR_SET);
            copy.srcSet = source;
            copy.srcBinding = binding.binding;
            copy.dstSet = set;
            copy.dstBinding = binding.binding;
            copy.descriptorCount = binding.descriptorCount;
            b.copies.push_back(copy);
        }
    }
    VkDescriptorBufferInfo info{upload.buffer, upload.offset, bytes};
    auto write = vk_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    write.dstSet = set;
    write.dstBinding = t.instance_binding.binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(vk_device(), 1, &write, uint32_t(b.copies.size()),
                           b.copies.empty() ? nullptr : b.copies.data());
    // Ordinary sets replace what descriptor buffers this command buffer had.
    forget_descriptor_buffer_binding(cb);
    VkDescriptorSet sets[kLayoutSets];
    for (uint32_t k = 0; k < kLayoutSets; ++k) sets[k] = t.descriptor_sets[k];
    sets[set_index] = set;
    // Binds each run of consecutive sets with one call and steps over the gaps, so no null handle
    // is passed to Vulkan. Sets {A, B, null, C} give two calls: two sets from index 0, then one
    // from index 3.
    for (uint32_t first = 0; first < kLayoutSets;) {
        if (!sets[first]) {
            ++first;
            continue;
        }
        uint32_t end = first;
        while (end < kLayoutSets && sets[end]) ++end;
        vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout.layout, first,
                                end - first, sets + first, 0, nullptr);
        first = end;
    }
    return true;
}

// Descriptor-buffer layouts: the template's values, the instance binding's
// pointed at the uploaded transforms.
void write_instance_values(VkCommandBuffer cb, const Template& t, const UploadAllocation& upload,
                           VkDeviceSize bytes) {
    std::vector<CompactDescriptorValue>& values = batches().values;
    // Works on a copy, since the template's values must stay as captured for later flushes.
    values = t.descriptor_values;
    for (CompactDescriptorValue& v : values)
        if (v.set == t.instance_binding.set && v.binding == t.instance_binding.binding) {
            v.type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
            v.is_buffer = 1;
            v.buffer = {upload.buffer, upload.offset, bytes};
        }
    write_descriptor_buffer_sets_compact(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, *t.layout, values);
}

// Turns a slot's records into one instanced draw. If the variant is not ready, the upload fails or
// no descriptor set can be had, the slot is emptied without drawing, so its instances never carry
// over into a later flush.
void flush_slot(VkCommandBuffer cb, uint32_t slot) {
    Batches& b = batches();
    BatchSlot& batch = b.slots[slot];
    const uint64_t n = batch.instances.size() / 64;
    if (n == 0) return;
    const Template& t = template_slot(slot);
    const PreparedVariant& p = prepared_variant(slot);
    const DrawBatchHooks& h = b.hooks;
    const int mode = tower_packet_mode();
    ReplayState& state = replay_state();
    const size_t fixed = fixed_function_block_size();
    const bool load_state = mode != 1 && t.fixed.size() == fixed;
    // Every exit after this point has to call finish. It puts the replay state's own
    // fixed-function block back, without which later draws would be replayed with the template's
    // state, and it empties the slot.
    auto finish = [&] {
        if (load_state) std::memcpy(fixed_function_block(state), b.saved_fixed.data(), fixed);
        batch.instances.clear();
    };
    if (load_state) {
        // The save must come before the overwrite, as saved_fixed is the only copy finish can
        // restore from.
        b.saved_fixed.assign(fixed_function_block(state), fixed_function_block(state) + fixed);
        std::memcpy(fixed_function_block(state), t.fixed.data(), fixed);
    }
    if (!p.ready || !p.pipeline) {
        finish();
        return;
    }
    const UploadAllocation upload = upload_data(batch.instances.data(), n * 64, 256);
    if (!upload.host) {
        finish();
        return;
    }
    // The bind cache describes the command buffer it last recorded into. On a different one
    // nothing is bound yet, so the cache is cleared first; otherwise it could skip binds this
    // command buffer still needs.
    if (h.bound_command_buffer && h.bound_command_buffer() != cb && h.forget_bind_state)
        h.forget_bind_state();
    (h.bind_pipeline ? h.bind_pipeline : raw_bind_pipeline)(cb, p.pipeline);

    // Layouts with ordinary descriptor sets get a new set, which can fail, whereas the
    // descriptor-buffer path rewrites the captured values and reports no failure.
    if (t.no_descriptor_values) {
        if (!bind_instance_sets(cb, t, upload, n * 64)) {
            ++b.counters.descriptor_sets_missing;
            finish();
            return;
        }
    } else {
        write_instance_values(cb, t, upload, n * 64);
    }

    auto bind_stream = h.bind_vertex_stream ? h.bind_vertex_stream : raw_bind_vertex_stream;
    // A used stream the draw left without a buffer of its own keeps the one
    // bound before, as it did for the captured draw.
    for (uint32_t k = 0; k < kTemplateVertexStreams; ++k)
        if ((t.streams.used_mask >> k & 1) && t.streams.buffers[k] != VK_NULL_HANDLE)
            bind_stream(cb, k, t.streams.buffers[k], t.streams.offsets[k],
                        t.vertex_buffers[k].size);
    // Stream 15 is given the 64-byte default block at every flush, whatever the template's draw
    // had there; template_matches leaves that stream out of its masked comparison for the same
    // reason.
    const MaterialBufferBinding zero = default_uniform_block64();
    bind_stream(cb, 15, zero.buffer, zero.offset, 64);

    TowerPacket packet;
    if (mode == 1 && p.has_tower_packet) {
        packet = p.tower;
    } else {
        compatibility_packet(packet, state, t, pass_extent_now());
        // Mode 2 derives the packet from the replay state and demands that the prepared one agree,
        // a missing prepared packet counting as a mismatch. The seam runs before the comparison so
        // that a test can provoke a difference. Agreement is logged for the first batch and then
        // for every 10000th.
        if (mode == 2) {
            if (b.tower_seam) b.tower_seam(packet);
            if (!p.has_tower_packet || !same_packets(packet, p.tower)) tower_packet_differs(slot);
            const uint64_t verified = ++b.counters.tower_verified;
            if (verified == 1 || verified % 10000 == 0)
                render_log("Vulkan tower packet verified: %llu batches",
                           static_cast<unsigned long long>(verified));
        }
    }
    const VkViewport viewport{packet.viewport[0], packet.viewport[1],    packet.viewport[2],
                              packet.viewport[3], packet.depth_range[0], packet.depth_range[1]};
    // Vulkan's extent is unsigned, so negative sizes are raised to 0 first; a width of -5 would
    // otherwise turn into 4294967291.
    const VkRect2D scissor{
        {packet.scissor[0], packet.scissor[1]},
        {uint32_t(std::max(packet.scissor[2], 0)), uint32_t(std::max(packet.scissor[3], 0))}};
    (h.set_dynamic_state ? h.set_dynamic_state : raw_set_dynamic_state)(
        cb, viewport, scissor, packet.record, packet.blend_constants);
    (h.bind_index_buffer ? h.bind_index_buffer : raw_bind_index_buffer)(
        cb, t.index_binding.buffer, t.index_binding.offset,
        static_cast<VkIndexType>(t.index_binding.index_type));
    // One instance per record, with the first instance at 0 so that instance numbers line up with
    // the records from the start of the upload. The count fits 32 bits easily, as decide flushes
    // once a slot reaches kBatchInstanceLimit.
    vkCmdDrawIndexed(cb, packet.index_count, uint32_t(n), 0, packet.vertex_offset, 0);
    // The hook is given n rather than 1, because each instance stands for a draw that was never
    // recorded by itself.
    if (h.count_draws_done) h.count_draws_done(n);
    ++b.counters.instanced_draws;
    if (h.note_pass_written) h.note_pass_written(packet.color_mask);
    finish();
}

// Only the first record of an empty slot adds the slot to the pending list, which keeps the list
// free of duplicates. Any code that empties a slot must therefore take it off the list too, and
// the other way round.
void append_instance(uint32_t slot, const uint8_t record[64]) {
    Batches& b = batches();
    std::vector<uint8_t>& instances = b.slots[slot].instances;
    if (instances.empty()) b.pending.push_back(uint16_t(slot));
    instances.insert(instances.end(), record, record + 64);
    ++b.counters.block_draws_batched;
}

// A draw that did not join, while batches are pending.
void flush_for_unbatched(VkCommandBuffer cb, const TemplateDraw& d, bool candidate, uint64_t hash) {
    Batches& b = batches();
    if (b.pending.empty()) return;
    // Where the order of draws cannot show, pending batches may stay open past this draw. The
    // exception is a candidate whose capture would land in a slot that still holds instances:
    // those need the old template, so they are drawn before it is replaced. Without a target set
    // all kBlendTargets are taken into account.
    if (state_is_order_insensitive(d.targets ? d.targets->color_count : kBlendTargets)) {
        if (!candidate || b.slots[choose_template_slot(hash)].instances.empty()) return;
    }
    flush_draw_batches(cb);
}

// Returns candidate when no usable template exists or the one found no longer fits, so that the
// caller captures the draw, and not_candidate when a capture would not help. The hash is set on
// every path that returns candidate, the only result for which flush_for_unbatched reads it.
BatchStep decide(const TemplateDraw& d, uint64_t& hash) {
    Batches& b = batches();
    if (!batch91_enabled() || (batch91_adaptive() && b.adaptive.idle))
        return BatchStep::not_candidate;
    if (!is_batch_candidate_shader(d.vertex) || !d.draw) return BatchStep::not_candidate;
    hash = template_key_hash(d.vertex, d.fragment, d.layout, d.primitive, d.indexed, *d.draw);
    // The top 13 bits of the hash give a home slot from 0 to 8191. XOR with 0 to 3 then probes the
    // aligned group of four around it: home 18 tries 18, 19, 16 and 17.
    const uint32_t home = uint32_t(hash >> 51);
    int32_t found = -1;
    for (uint32_t k = 0; k < 4; ++k) {
        const Template& t = template_slot(home ^ k);
        if (t.hash == hash && t.state.load(std::memory_order_acquire) == 1) {
            found = int32_t(home ^ k);
            break;
        }
    }
    if (found < 0) return BatchStep::candidate;
    const uint32_t slot = uint32_t(found);
    const Template& t = template_slot(slot);
    // Nothing joins a batch outside an open pass, since the flush has to draw inside the pass the
    // template was captured in.
    if (!pass_open_now() || !template_matches(t, d, pass_serial_now())) return BatchStep::candidate;
    if (!bytes_unchanged(t, d)) return BatchStep::candidate;
    const PreparedVariant& p = prepared_variant(slot);
    uint8_t record[64];
    // The template still fits here, so capturing the draw again would gain nothing; it is simply
    // drawn the ordinary way.
    if (!p.ready || !extract_template_instance(t, record)) return BatchStep::not_candidate;
    append_instance(slot, record);
    // Checked after the append, so the draw that fills the slot is part of the flush and still
    // counts as batched. At 1024 instances the upload is 65536 bytes. The flush records all
    // pending slots, not just the full one.
    if (b.slots[slot].instances.size() / 64 >= kBatchInstanceLimit)
        flush_draw_batches(d.command_buffer);
    return BatchStep::batched;
}

// The batch figures are running totals, so the activity between two prints is the difference
// between them.
void print_statistics() {
    const Batches& b = batches();
    const BatchCounters& c = b.counters;
    const TemplateCounters& t = template_counters();
    render_log("batch91 adaptive: %s, %llu switches",
               b.adaptive.idle && batch91_adaptive() ? "idle" : "active",
               static_cast<unsigned long long>(b.adaptive.switches));
    render_log("batch91: %llu block draws batched into %llu instanced draws (%llu flushes), %llu "
               "captures, %llu ineligible",
               static_cast<unsigned long long>(c.block_draws_batched),
               static_cast<unsigned long long>(c.instanced_draws),
               static_cast<unsigned long long>(c.flushes),
               static_cast<unsigned long long>(t.captures), 0ull);
    if (template_admission_enabled())
        render_log("Template admission: considered %llu skipped %llu eligible %llu collisions %llu "
                   "captures %llu batched instances %llu instanced draws %llu",
                   static_cast<unsigned long long>(t.considered),
                   static_cast<unsigned long long>(t.skipped),
                   static_cast<unsigned long long>(t.eligible),
                   static_cast<unsigned long long>(t.collisions),
                   static_cast<unsigned long long>(t.captures),
                   static_cast<unsigned long long>(c.block_draws_batched),
                   static_cast<unsigned long long>(c.instanced_draws));
    render_log("batch91 why: after_capture %llu (template refused %llu, shape %llu, "
               "order-sensitive %llu, matrix size %llu, no variant %llu); capture refused: "
               "rendering %llu textures %llu layout %llu storage %llu values %llu uniforms %llu "
               "vertex %llu index %llu",
               static_cast<unsigned long long>(t.after_capture),
               static_cast<unsigned long long>(t.template_refused),
               static_cast<unsigned long long>(t.shape),
               static_cast<unsigned long long>(t.order_sensitive),
               static_cast<unsigned long long>(t.matrix_size),
               static_cast<unsigned long long>(t.no_variant),
               static_cast<unsigned long long>(t.refused_rendering),
               static_cast<unsigned long long>(t.refused_textures),
               static_cast<unsigned long long>(t.refused_layout),
               static_cast<unsigned long long>(t.refused_storage),
               static_cast<unsigned long long>(t.refused_values),
               static_cast<unsigned long long>(t.refused_uniforms),
               static_cast<unsigned long long>(t.refused_vertex),
               static_cast<unsigned long long>(t.refused_index));
}

} // namespace

BatchStep batch_block_draw(const TemplateDraw& d) {
    uint64_t hash = 0;
    const BatchStep step = decide(d, hash);
    // This runs before the caller records its own draw, so any batches that must be drawn first
    // enter the command buffer ahead of it.
    if (step != BatchStep::batched)
        flush_for_unbatched(d.command_buffer, d, step == BatchStep::candidate, hash);
    return step;
}

void flush_draw_batches(VkCommandBuffer cb) {
    Batches& b = batches();
    // A call with nothing pending is not counted as a flush, which lets callers flush freely.
    if (b.pending.empty()) return;
    ++b.counters.flushes;
    // Slots are flushed in the order of their first instance; a slot that
    // fills up during a flush cannot happen, since nothing appends here.
    for (uint16_t slot : b.pending) flush_slot(cb, slot);
    // flush_slot has emptied the slots by now, drawn or not, so clearing the list keeps the two in
    // step.
    b.pending.clear();
}

// Switches batching off for a while when it gains nothing. An active window of 60 counts down to 1
// over 59 submits and the 60th decides: if no draw was batched since the window began, batching
// idles for 1200 submits, else a new window of 60 starts. Idling ends without any test, because
// decide refuses every draw meanwhile and there would be nothing to measure.
void adapt_batching() {
    Batches& b = batches();
    if (!batch91_enabled()) return;
    // Counted before the adaptive test, as the statistics are timed by this number even when the
    // adaptive step is off.
    ++b.counters.submits;
    if (!batch91_adaptive()) return;
    BatchAdaptiveState& a = b.adaptive;
    const uint64_t batched = b.counters.block_draws_batched;
    if (a.window >= 2) {
        --a.window;
    } else if (a.idle) {
        a = {false, 60, batched, a.switches + 1};
    } else if (batched == a.window_start_draws) {
        a = {true, 1200, batched, a.switches + 1};
    } else {
        a.window = 60;
        a.window_start_draws = batched;
    }
}

void drop_leftover_batches() {
    Batches& b = batches();
    if (b.pending.empty()) return;
    const uint64_t dropped = ++b.counters.dropped_at_submit;
    render_log("batch91: %llu pending batches dropped at a submit (unexpected)",
               static_cast<unsigned long long>(dropped));
    // The slots must be emptied together with the list. A slot left with old instances would not
    // be listed again by append_instance, and its stale transforms would be drawn if it ever were.
    for (uint16_t slot : b.pending) b.slots[slot].instances.clear();
    b.pending.clear();
}

void print_batching_statistics() {
    const Batches& b = batches();
    // The zero test is needed because 0 % 600 is also 0, which would print before the first
    // counted submit.
    if (!batch91_enabled() || b.counters.submits == 0 || b.counters.submits % 600 != 0) return;
    print_statistics();
}

// adapt_batching has to run before the print, since it advances the submit count that the print
// tests. The leftovers are dropped without being drawn.
void batching_at_submit_start() {
    change_batching_epoch();
    adapt_batching();
    drop_leftover_batches();
    print_batching_statistics();
}

size_t pending_batch_count() {
    return batches().pending.size();
}
// The modulo keeps an out-of-range slot number inside the array.
size_t pending_instances(uint32_t slot) {
    return batches().slots[slot % kTemplateSlots].instances.size() / 64;
}
const BatchCounters& batch_counters() {
    return batches().counters;
}
const BatchAdaptiveState& batch_adaptive_state() {
    return batches().adaptive;
}
// Replaces the whole set at once: a member left null in the new struct goes back to its default
// even if it was set before.
void set_draw_batch_hooks(const DrawBatchHooks& hooks) {
    batches().hooks = hooks;
}

namespace testing {
// Hooks and the tower seam survive the reset. The adaptive state returns to active with a window
// of 60.
void reset_draw_batches() {
    Batches& b = batches();
    for (BatchSlot& s : b.slots) s.instances.clear();
    b.pending.clear();
    b.counters = {};
    b.adaptive = {};
}
void set_tower_packet_seam(void (*seam)(TowerPacket&)) {
    batches().tower_seam = seam;
}
} // namespace testing

namespace {
// Runs at static initialisation and passes the hook struct to the census with its member names.
// The names follow the declaration order of DrawBatchHooks and need to be kept in step with it
// when a member is added or moved.
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_draw_batch_hooks", "DrawBatchHooks", batches().hooks,
    {"forget_bind_state", "bound_command_buffer", "bind_pipeline", "bind_vertex_stream",
     "bind_index_buffer", "set_dynamic_state", "count_draws_done", "note_pass_written"});
} // namespace

} // namespace nx::nvn
