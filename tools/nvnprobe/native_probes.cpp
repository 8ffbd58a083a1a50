// Probes of the native pipeline key with its memo bucket, and of the
// descriptor-buffer payload writer on a recording stand-in of the driver's
// descriptor calls (no device), both from JSON files.
#include "nx/nvn/draw/descriptor_payload.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_thread_state.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "tools/nvnprobe/json.h"
#include "tools/nvnprobe/probe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace nx::probe {
namespace {

using ull = unsigned long long;

// A number, or a string holding one (for 0x handles).
uint64_t number_of(const Json* j, uint64_t fallback = 0) {
    // Missing values, other JSON kinds and strings that do not parse all yield the fallback, never
    // an error. A misspelt number in a file therefore behaves like an absent one: "0x333" gives
    // 0x333, "abc" gives the fallback.
    if (!j) return fallback;
    if (j->kind == Json::Kind::number || j->kind == Json::Kind::boolean)
        return static_cast<uint64_t>(j->number);
    // Left unset on purpose of use: it is read only after parse_number has reported success.
    uint64_t v;
    if (j->kind == Json::Kind::string && parse_number(j->text, v)) return v;
    return fallback;
}

// A name that is not in the object takes the same route as a bad value, through the null check in
// number_of, so call sites can state their default in one place.
uint64_t member(const Json& j, const char* name, uint64_t fallback = 0) {
    return number_of(j.find(name), fallback);
}

bool read_json(const std::string& path, Json& out, std::string& error) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    // The text is a named local because the reader works on it during the call below; it must stay
    // alive until read() has returned.
    const std::string text{std::istreambuf_iterator<char>(f), {}};
    JsonReader reader(text);
    if (!reader.read(out, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

// ---- native-key ----

void words_of(const Json* array, uint32_t* out, size_t count) {
    // Writes at most count words and leaves the rest of out alone. That makes it an overlay: a
    // request with color_formats [44] changes formats[0] and keeps formats[1] to formats[7] from
    // the definition.
    if (!array) return;
    for (size_t i = 0; i < count && i < array->items.size(); ++i)
        out[i] = static_cast<uint32_t>(number_of(&array->items[i]));
}

void read_definition(const Json& j, nvn::NativePipelineDefinition& d) {
    // Clears padding as well as fields, so whatever the file leaves out is zero and two reads of
    // one file give identical bytes. The exceptions are the defaults set below: slot indices,
    // topology 3 and one sample.
    std::memset(&d, 0, sizeof d);
    // The numbers become pointer values that serve as identities. Nothing in this function reads
    // through them, and the file may use arbitrary ones.
    d.vertex = reinterpret_cast<const nvn::ShaderRecord*>(member(j, "vertex"));
    d.fragment = reinterpret_cast<const nvn::ShaderRecord*>(member(j, "fragment"));
    nvn::VertexAttributeBlock& a = d.vertex_input.attributes;
    // All sixteen slots get their own index as location, also those beyond count. With two
    // attributes in the file, slots 2 to 15 still carry locations 2 to 15 and zeros elsewhere.
    for (uint32_t i = 0; i < 16; ++i) a.attributes[i].location = i;
    if (const Json* list = j.find("attributes")) {
        // Entries past the sixteenth are dropped, which keeps the loop inside the fixed arrays.
        a.count = static_cast<uint32_t>(std::min<size_t>(list->items.size(), 16));
        for (uint32_t i = 0; i < a.count; ++i) {
            const Json& e = list->items[i];
            a.attributes[i] = {static_cast<uint32_t>(member(e, "location", i)),
                               static_cast<uint32_t>(member(e, "binding")),
                               static_cast<uint32_t>(member(e, "format")),
                               static_cast<uint32_t>(member(e, "offset"))};
            // The class sits in an array beside the attributes, under the same index, so both must
            // be written for the same i.
            a.int_class[i] = static_cast<uint8_t>(member(e, "class"));
        }
    }
    nvn::VertexStreamBlock& b = d.vertex_input.bindings;
    // Same scheme as the attributes: unused slots keep their own number as binding, with zero
    // stride and rate.
    for (uint32_t i = 0; i < 16; ++i) b.bindings[i].binding = i;
    if (const Json* list = j.find("bindings")) {
        b.count = static_cast<uint32_t>(std::min<size_t>(list->items.size(), 16));
        for (uint32_t i = 0; i < b.count; ++i) {
            const Json& e = list->items[i];
            b.bindings[i] = {static_cast<uint32_t>(member(e, "binding", i)),
                             static_cast<uint32_t>(member(e, "stride")),
                             static_cast<uint32_t>(member(e, "rate"))};
        }
    }
    d.vertex_input.topology = static_cast<uint32_t>(member(j, "topology", 3));
    // The position in the list is the target number. Targets past the end of the list stay zero,
    // and an entry that omits write_mask gets a mask of 0 rather than a full one.
    if (const Json* list = j.find("blend"))
        for (size_t t = 0; t < 8 && t < list->items.size(); ++t) {
            const Json& e = list->items[t];
            d.fixed.attachments[t] = {static_cast<uint32_t>(member(e, "enable")),
                                      static_cast<uint32_t>(member(e, "src_color")),
                                      static_cast<uint32_t>(member(e, "dst_color")),
                                      static_cast<uint32_t>(member(e, "color_op")),
                                      static_cast<uint32_t>(member(e, "src_alpha")),
                                      static_cast<uint32_t>(member(e, "dst_alpha")),
                                      static_cast<uint32_t>(member(e, "alpha_op")),
                                      static_cast<uint32_t>(member(e, "write_mask"))};
        }
    if (const Json* ds = j.find("depth")) {
        nvn::DepthStencilBlock& b2 = d.fixed.depth_stencil;
        b2.depth_test = static_cast<uint32_t>(member(*ds, "test"));
        b2.depth_write = static_cast<uint32_t>(member(*ds, "write"));
        b2.stencil_test = static_cast<uint32_t>(member(*ds, "stencil"));
        b2.depth_compare_op = static_cast<uint32_t>(member(*ds, "compare"));
        b2.slack = static_cast<uint32_t>(member(*ds, "slack"));
        // Writes seven consecutive words starting at fail_op, so the face's fields must remain
        // seven uint32_t without gaps, in the order the file lists them. A shorter list leaves the
        // remaining fields zero.
        words_of(ds->find("front"), &b2.front.fail_op, 7);
        words_of(ds->find("back"), &b2.back.fail_op, 7);
    }
    d.fixed.polygon_mode = static_cast<uint32_t>(member(j, "polygon_mode"));
    d.fixed.cull_mode = static_cast<uint32_t>(member(j, "cull_mode"));
    d.fixed.front_face = static_cast<uint32_t>(member(j, "front_face"));
    d.fixed.depth_bias_enable = static_cast<uint32_t>(member(j, "depth_bias"));
    d.fixed.depth_clamp_enable = static_cast<uint32_t>(member(j, "depth_clamp"));
    d.fixed.alpha_to_coverage_enable = static_cast<uint32_t>(member(j, "alpha_to_coverage"));
    words_of(j.find("color_formats"), d.color_formats, 8);
    d.depth_format = static_cast<uint32_t>(member(j, "depth_format"));
    // Taken as given, not derived from the length of color_formats, so a file can pair a count
    // with more or fewer formats than it uses.
    d.color_count = static_cast<uint32_t>(member(j, "color_count"));
    d.r11g11b10_mask = static_cast<uint32_t>(member(j, "r11g11b10_mask"));
    d.sample_count = static_cast<uint32_t>(member(j, "sample_count", 1));
}

// Builds the key from the definition alone, then makes a memo entry from the definition and a
// request from the definition plus overrides. The bucket comes from the request, and "matches"
// compares request and entry, so changing one request field shows whether the memo tells the two
// apart.
std::string native_key(const std::vector<std::string>& a) {
    Json root;
    std::string error;
    if (!read_json(a[0], root, error)) return "error: " + error;
    const Json* definition = root.find("definition");
    if (!definition || definition->kind != Json::Kind::object)
        return "error: " + a[0] + " has no \"definition\" object";
    nvn::NativePipelineDefinition d;
    read_definition(*definition, d);
    // One empty record is enough for all sets. It is static so that the pointers stored in the
    // layout stay good for the whole call.
    static const nvn::DescriptorSetLayoutOffsets offsets{};
    nvn::PipelineLayoutRecord layout;
    // Stands in for an absent "layout" or "request" object: each lookup in it misses and yields
    // its fallback, so the code below needs no null checks.
    const Json empty;
    const Json* l = root.find("layout");
    if (!l) l = &empty;
    layout.layout = reinterpret_cast<VkPipelineLayout>(member(*l, "pipeline_layout"));
    // Without the flag the offset pointers keep the layout record's defaults. The entry's
    // descriptor_buffers value further down is read back from this same layout.
    if (member(*l, "descriptor_buffers"))
        for (auto& o : layout.offsets) o = &offsets;
    nvn::NativePipelineKey key;
    nvn::build_native_pipeline_key(key, d, layout);

    // The memo request: the definition's values unless the request says
    // otherwise; the producer blocks are the definition's own.
    const Json* r = root.find("request");
    if (!r) r = &empty;
    nvn::ProducerFixedState producer{};
    producer.attributes = d.vertex_input.attributes;
    producer.streams = d.vertex_input.bindings;
    producer.fixed = d.fixed;
    nvn::Cmd draw{};
    // A requested topology goes in through the draw only. With 3 in the definition and 4 in the
    // request, the producer blocks and the entry still hold the definition's state.
    draw.a2 = member(*r, "topology", d.vertex_input.topology);
    draw.a3 = nvn::cmd_tag("UVKPTOP1");
    uint32_t formats[8];
    // A copy, because the overrides must not touch d: the entry below is filled from d and has to
    // keep the original formats.
    std::memcpy(formats, d.color_formats, sizeof formats);
    words_of(r->find("color_formats"), formats, 8);
    // Keeps the definition's offsets and swaps only the handle. The handle is looked up in the
    // request first, then in the layout object, and is 0 if neither has it.
    nvn::PipelineLayoutRecord request_layout = layout;
    request_layout.layout = reinterpret_cast<VkPipelineLayout>(
        member(*r, "pipeline_layout", member(*l, "pipeline_layout")));
    // Holds addresses of the locals above (draw, layout, formats, producer), so these must outlive
    // both memo calls below. The values are matched to fields by position, and reordering them
    // would compile silently where the types agree.
    const nvn::NativePipelineRequest request{
        reinterpret_cast<const nvn::ShaderRecord*>(
            member(*r, "vertex", reinterpret_cast<uintptr_t>(d.vertex))),
        reinterpret_cast<const nvn::ShaderRecord*>(
            member(*r, "fragment", reinterpret_cast<uintptr_t>(d.fragment))),
        &draw,
        &request_layout,
        formats,
        static_cast<uint32_t>(member(*r, "depth_format", d.depth_format)),
        static_cast<uint32_t>(member(*r, "color_count", d.color_count)),
        static_cast<uint32_t>(member(*r, "r11g11b10_mask", d.r11g11b10_mask)),
        static_cast<uint32_t>(member(*r, "sample_count", d.sample_count)),
        nullptr,
        &producer};
    // Filled from the definition and its layout, never from the request; otherwise an override
    // would change both sides and the comparison would say nothing.
    nvn::ReplayPipelineEntry entry{};
    entry.definition = d;
    entry.layout = layout.layout;
    entry.descriptor_buffers = layout.uses_descriptor_buffers() ? 1 : 0;

    std::string line = "native-key words=" + std::to_string(key.count) + " key=";
    char part[16];
    // Words are printed in hex without a prefix, separated by commas: 0x1f followed by 0 becomes
    // "1f,0". The longest piece, a comma and eight digits, fits the buffer.
    for (uint32_t i = 0; i < key.count; ++i) {
        std::snprintf(part, sizeof part, i ? ",%x" : "%x", key.words[i]);
        line += part;
    }
    // The bucket is decimal, unlike the key words.
    std::snprintf(part, sizeof part, "%u", nvn::memo_bucket(request));
    line += std::string(" bucket=") + part +
            (nvn::pipeline_state_buckets_enabled() ? " (refined)" : " (plain)") +
            " matches=" + (nvn::memo_entry_matches(request, &entry) ? "yes" : "no");
    return line;
}

// ---- descriptor-payload ----

constexpr uint64_t kProbeAddress = 0x7700000000;

struct Recorded {
    std::string calls;
};
Recorded recorded;

// The bytes depend only on type, resource values and position, which lets the check after each
// draw recompute them without having kept a copy. The hash has eight bytes and repeats beyond
// that; mixing in i keeps the halves of a 16-byte descriptor apart, as byte 8 is byte 0 with bit 3
// flipped.
uint8_t probe_byte(uint32_t type, uint64_t a, uint64_t b, uint64_t c, size_t i) {
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 31) ^ (c << 7) ^ (uint64_t{type} << 40);
    // Folds the high bits down, so that the type, placed from bit 40 up, also affects the low
    // bytes.
    h ^= h >> 29;
    return static_cast<uint8_t>(h >> (8 * (i % 8))) ^ static_cast<uint8_t>(i);
}

VKAPI_ATTR void VKAPI_CALL probe_get_descriptor(VkDevice, const VkDescriptorGetInfoEXT* info,
                                                size_t size, void* out) {
    uint64_t a = 0, b = 0, c = 0;
    if (info->type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
        info->type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER) {
        // The descriptor data is a union whose uniform and storage buffer members are pointers to
        // the same address structure, so reading the uniform one serves both types.
        a = info->data.pUniformBuffer->address;
        b = info->data.pUniformBuffer->range;
    } else {
        // The same holds for images: the combined sampler and storage image members both point to
        // a VkDescriptorImageInfo.
        a = reinterpret_cast<uint64_t>(info->data.pCombinedImageSampler->sampler);
        b = reinterpret_cast<uint64_t>(info->data.pCombinedImageSampler->imageView);
        c = info->data.pCombinedImageSampler->imageLayout;
    }
    // Fills exactly the size the writer asked for, so a wrong size shows up in the bytes or in
    // those of the neighbouring descriptor.
    for (size_t i = 0; i < size; ++i)
        static_cast<uint8_t*>(out)[i] = probe_byte(info->type, a, b, c, i);
    char line[96];
    std::snprintf(line, sizeof line, "; encode type=%u", info->type);
    recorded.calls += line;
}

VKAPI_ATTR void VKAPI_CALL probe_bind(VkCommandBuffer cb, uint32_t count,
                                      const VkDescriptorBufferBindingInfoEXT* infos) {
    char line[128];
    // Logs the number of buffers but the address and usage of the first one only, so at least one
    // binding info is required.
    std::snprintf(line, sizeof line, "; bind cb=%llx buffers=%u address=%llx usage=%llx",
                  ull(reinterpret_cast<uintptr_t>(cb)), count, ull(infos[0].address),
                  ull(infos[0].usage));
    recorded.calls += line;
}

std::vector<VkDeviceSize> last_offsets;

VKAPI_ATTR void VKAPI_CALL probe_offsets(VkCommandBuffer cb, VkPipelineBindPoint point,
                                         VkPipelineLayout layout, uint32_t first, uint32_t count,
                                         const uint32_t*, const VkDeviceSize* offsets) {
    char line[192];
    std::snprintf(line, sizeof line, "; offsets cb=%llx point=%u layout=%llx first=%u sets=",
                  ull(reinterpret_cast<uintptr_t>(cb)), point,
                  ull(reinterpret_cast<uintptr_t>(layout)), first);
    recorded.calls += line;
    // Copied, since the array belongs to the writer and need not exist once this call returns. The
    // buffer index array is neither kept nor logged.
    last_offsets.assign(offsets, offsets + count);
    for (uint32_t k = 0; k < count; ++k) {
        std::snprintf(line, sizeof line, k ? ",%llu" : "%llu", ull(offsets[k]));
        recorded.calls += line;
    }
}

// An unknown name gives a value that is no descriptor type. Such a write is then not treated as a
// buffer and is filled from the image fields.
uint32_t type_named(const std::string& name) {
    if (name == "combined_image_sampler") return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    if (name == "storage_image") return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
    if (name == "uniform_buffer") return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    if (name == "storage_buffer") return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    return 0xFFFFFFFFu;
}

std::string descriptor_payload(const std::vector<std::string>& a) {
    Json root;
    std::string error;
    if (!read_json(a[0], root, error)) return "error: " + error;
    const Json* l = root.find("layout");
    const Json* draws = root.find("draws");
    if (!l || !draws || draws->kind != Json::Kind::array)
        return "error: " + a[0] + " needs \"layout\" and \"draws\"";

    // The stand-in device: a host block as the upload ring, a made-up
    // device address, the file's descriptor sizes and alignment.
    static std::vector<uint8_t> memory(1 << 20);
    // Static like the memory block, because the writer is given its address and uses it across all
    // draws.
    static nvn::UploadRing ring;
    nvn::VulkanContext& c = nvn::vulkan_context();
    // An invented handle that only has to be consistent: writes without a "buffer" member use the
    // same 0xB0F and so refer to the upload block.
    c.upload.buffer = reinterpret_cast<VkBuffer>(0xB0F);
    c.upload.mapped = memory.data();
    c.upload.device_address = kProbeAddress;
    c.descriptor_buffers = true;
    const Json empty;
    const Json* sizes = root.find("sizes");
    if (!sizes) sizes = &empty;
    auto& p = c.descriptor_buffer_properties;
    p.combinedImageSamplerDescriptorSize = member(*sizes, "combined_image_sampler", 32);
    p.storageImageDescriptorSize = member(*sizes, "storage_image", 16);
    // The plain and robust sizes are kept equal, so the layout of the payload does not depend on
    // which of the two the writer picks. Storage buffers get the same treatment.
    p.uniformBufferDescriptorSize = p.robustUniformBufferDescriptorSize =
        member(*sizes, "uniform_buffer", 16);
    p.storageBufferDescriptorSize = p.robustStorageBufferDescriptorSize =
        member(*sizes, "storage_buffer", 16);
    p.descriptorBufferOffsetAlignment = member(root, "alignment", 64);
    // These are the global entry points the writer calls, so they must be replaced before the
    // first draw.
    vkGetDescriptorEXT = probe_get_descriptor;
    vkCmdBindDescriptorBuffersEXT = probe_bind;
    vkCmdSetDescriptorBufferOffsetsEXT = probe_offsets;
    // Refilled on each run with the fields after the size at zero, so positions do not continue
    // from where an earlier run stopped.
    ring = {c.upload.buffer, memory.data(), memory.size(), 0, 0, 0, 0};
    nvn::set_upload_ring(&ring, {});
    // Forgets the buffer bound in an earlier run; without this the first draw might find it still
    // bound and log no bind.
    nvn::reset_descriptor_buffer_binding();
    nvn::set_thread_replay_marks(1, 1);

    // Always four sets, whatever the file lists; missing ones have size 0 and no offsets, so
    // writes to them are reported as skipped. The layout keeps pointers to these elements, so the
    // vector must not grow afterwards.
    std::vector<nvn::DescriptorSetLayoutOffsets> sets(4);
    if (const Json* list = l->find("sets"))
        for (size_t k = 0; k < 4 && k < list->items.size(); ++k) {
            const Json& s = list->items[k];
            sets[k].size = member(s, "size");
            if (const Json* o = s.find("offsets"))
                for (const Json& e : o->items) sets[k].offsets.push_back(number_of(&e));
        }
    nvn::PipelineLayoutRecord layout;
    layout.layout = reinterpret_cast<VkPipelineLayout>(member(*l, "pipeline_layout", 0x333));
    layout.dynamic_ubo_mask = member(*l, "dynamic_ubo_mask");
    for (uint32_t k = 0; k < 4; ++k) {
        layout.offsets[k] = &sets[k];
        // Made-up but distinct handles, 0x220 to 0x223, so that the sets can be told apart.
        layout.set_layouts[k] = reinterpret_cast<VkDescriptorSetLayout>(0x220 + k);
    }

    recorded = {};
    // Collected apart from the log, so that the result lists all calls first and the positions
    // after them.
    std::string positions;
    for (size_t n = 0; n < draws->items.size(); ++n) {
        const Json& draw = draws->items[n];
        const Json* writes = draw.find("writes");
        // A draw may also be a bare array of writes; command buffer and submit then take their
        // defaults of 1 and 0.
        if (!writes) writes = &draw;
        std::vector<nvn::CompactDescriptorValue> values;
        for (const Json& w : writes->items) {
            nvn::CompactDescriptorValue v{};
            const Json* type = w.find("type");
            v.type = type && type->kind == Json::Kind::string
                         ? type_named(type->text)
                         : static_cast<uint32_t>(number_of(type));
            v.binding = static_cast<uint32_t>(member(w, "binding"));
            v.set = static_cast<uint8_t>(member(w, "set"));
            // Decides which half of the value is filled here and which resource values the check
            // below expects, so both places must agree on it.
            v.is_buffer = v.type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
                          v.type == VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
            if (v.is_buffer)
                v.buffer = {reinterpret_cast<VkBuffer>(member(w, "buffer", 0xB0F)),
                            member(w, "offset"), member(w, "range", 256)};
            else
                v.image = {reinterpret_cast<VkSampler>(member(w, "sampler")),
                           reinterpret_cast<VkImageView>(member(w, "view")),
                           static_cast<VkImageLayout>(member(w, "layout", 5))};
            values.push_back(v);
        }
        const uint64_t cb = member(draw, "command_buffer", 1);
        // Imitates a new submit ahead of the draw: the bound buffer is forgotten and the first
        // replay mark moves on, to 3 for draw 2. Both must happen before the write, which is what
        // reacts to them.
        if (member(draw, "submit")) {
            nvn::reset_descriptor_buffer_binding();
            nvn::set_thread_replay_marks(1 + n, 1);
        }
        last_offsets.clear();
        recorded.calls += "; draw " + std::to_string(n);
        nvn::write_descriptor_buffer_sets_compact(reinterpret_cast<VkCommandBuffer>(cb),
                                                  VK_PIPELINE_BIND_POINT_GRAPHICS, layout, values);
        // Where each descriptor landed, checked against the stand-in's bytes.
        for (const nvn::CompactDescriptorValue& v : values) {
            char part[160];
            // Falling back to set 0 only keeps the reference valid; a set above 3 is turned away
            // by the test that follows.
            const nvn::DescriptorSetLayoutOffsets& s = sets[v.set < 4 ? v.set : 0];
            const uint64_t size = nvn::descriptor_size(static_cast<VkDescriptorType>(v.type));
            // A position is worked out only if the draw set all four offsets and the descriptor
            // fits its set. With offsets [0, 32] and size 48, a 16-byte descriptor at binding 1
            // ends at 48 and is checked, while a 32-byte one would end at 64 and is skipped.
            if (last_offsets.size() != 4 || v.set > 3 || v.binding >= s.offsets.size() ||
                s.offsets[v.binding] + size > s.size || size == 0) {
                std::snprintf(part, sizeof part, "; draw %zu set %u binding %u skipped", n, v.set,
                              v.binding);
                positions += part;
                continue;
            }
            // The set's place in the block plus the binding's place in the set: 128 and 32 give
            // 160.
            const uint64_t at = last_offsets[v.set] + s.offsets[v.binding];
            // Tested first because the loop runs only while same is true, so a position past the
            // block is reported as "differs" without being read.
            bool same = at + size <= memory.size();
            for (uint64_t i = 0; same && i < size; ++i) {
                // The expected address is the block's base plus the write's offset, so offset
                // 0x100 means 0x7700000100. These three values must be formed just as
                // probe_get_descriptor() receives them, with 0 as the third for buffers.
                const uint64_t r1 = v.is_buffer ? kProbeAddress + v.buffer.offset
                                                : reinterpret_cast<uint64_t>(v.image.sampler);
                const uint64_t r2 =
                    v.is_buffer ? v.buffer.range : reinterpret_cast<uint64_t>(v.image.imageView);
                const uint64_t r3 = v.is_buffer ? 0 : v.image.imageLayout;
                same = memory[at + i] == probe_byte(v.type, r1, r2, r3, i);
            }
            std::snprintf(part, sizeof part, "; draw %zu set %u binding %u at=%llu size=%llu %s", n,
                          v.set, v.binding, ull(at), ull(size), same ? "ok" : "differs");
            positions += part;
        }
    }
    // Detaches the ring once the last draw is checked, so that later uploads do not go into the
    // probe's block.
    nvn::set_upload_ring(nullptr, {});
    // Read after the last draw, so the totals cover all of them.
    const nvn::DescriptorByteCounters bytes = nvn::descriptor_byte_counters();
    const nvn::Set2ReuseCounters& r = nvn::set2_reuse_counters();
    char tail[192];
    std::snprintf(tail, sizeof tail,
                  "; reused %llu generated %llu; set2 mode %d hits %llu misses %llu unsupported "
                  "%llu guarded %llu",
                  ull(bytes.reused), ull(bytes.generated), nvn::descriptor_set2_reuse_mode(),
                  ull(r.hits), ull(r.misses), ull(r.unsupported), ull(r.guarded));
    return "descriptor-payload" + recorded.calls + positions + tail;
}

// The help repeats facts held in the code, such as the limit of 16 entries, the device address and
// the default sources, and has to be kept in step by hand. The word count printed by native-key
// comes from the key itself, not from this text.
const ProbeCommands commands{
    {"native-key", "FILE.json",
     "Builds the 239-word native pipeline key of a definition and the memo bucket of a request. "
     "FILE.json: {\"definition\": {vertex, fragment (record identities as numbers), attributes: "
     "[{location, binding, format, offset, class}] (count = entries, at most 16), bindings: "
     "[{binding, stride, rate}], topology, blend: [{enable, src_color, dst_color, color_op, "
     "src_alpha, dst_alpha, alpha_op, write_mask}] (by target), depth: {test, write, stencil, "
     "compare, slack, front: [7 words], back: [7 words]}, polygon_mode, cull_mode, front_face, "
     "depth_bias, depth_clamp, alpha_to_coverage, color_formats: [8 VkFormats], depth_format, "
     "color_count, r11g11b10_mask, sample_count}, \"layout\": {pipeline_layout, "
     "descriptor_buffers}, \"request\": {any of vertex, fragment, pipeline_layout, topology, "
     "color_formats, depth_format, color_count, r11g11b10_mask, sample_count; the rest from the "
     "definition}}. Values are numbers or \"0x..\" strings, Vulkan values. Result: words=N "
     "key=<hex words> bucket=B (refined|plain, by VORELIN_VULKAN_PIPELINE_STATE_BUCKETS) "
     "matches=yes|no (whether the memo takes the definition's entry for the request).",
     1, native_key},
    {"descriptor-payload", "FILE.json",
     "Writes descriptor-buffer payloads on a stand-in of the driver's descriptor calls (a host "
     "block as the upload ring, device address 0x7700000000, bytes made from type and "
     "resource). FILE.json: {\"alignment\": 64, \"sizes\": {combined_image_sampler, "
     "storage_image, uniform_buffer, storage_buffer}, \"layout\": {pipeline_layout, "
     "dynamic_ubo_mask, sets: [4 x {size, offsets: [by binding]}]}, \"draws\": [{command_buffer, "
     "submit (1: a new submit first), writes: [{set, binding, type (combined_image_sampler, "
     "storage_image, uniform_buffer, storage_buffer), buffer, offset, range | sampler, view, "
     "layout}]}]}. Result: the recorded calls in order (encode, bind, offsets with the four set "
     "addresses), then each descriptor's byte position in the upload block and whether the "
     "bytes there are its own (ok|differs|skipped), then the byte-cache and set-2 counters; "
     "set-2 reuse follows VORELIN_VULKAN_DESCRIPTOR_SET2_REUSE.",
     1, descriptor_payload},
};

} // namespace
} // namespace nx::probe
