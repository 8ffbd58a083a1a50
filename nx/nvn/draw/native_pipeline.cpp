/*
 * Finds the Vulkan pipeline for a draw. draw_pipeline takes one of three roads: a native
 * definition assembled from producer state when all of it is valid and the draw carries its
 * topology; a two-entry memo of recent compatibility inputs; or a full state key built from the
 * replay state, with producer blocks laid over it where a mode allows. Modes set to 2 add
 * comparisons between producer state and key, ending the process on a difference. The hook,
 * counters and memo are process-wide and used without a lock, so draws must be resolved by one
 * thread at a time.
 */
#include "nx/nvn/draw/native_pipeline.h"

#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/draw/producer_checks.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/vk_conversions.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_masks.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {

namespace {

// A draw whose a3 holds this tag carries a ready Vulkan topology in a2; with any other a3, a2 must
// not be read as one.
constexpr uint64_t kTopologyTag = cmd_tag("UVKPTOP1");

int read_mode(const char* name, int fallback) {
    return static_cast<int>(env::decimal(name, fallback, -1000000, 1000000));
}

// Appends words; the table's 239 words never reach the capacity, which the
// end of the build checks once.
struct KeyWriter {
    uint32_t* words;
    uint32_t count = 0;
    void put(uint32_t word) {
        // Counting goes on past the capacity while storing stops, so an overflow cannot write
        // outside the array and still shows in count at the end.
        if (count < kNativeKeyCapacity) words[count] = word;
        ++count;
    }
    // Low half first: 0x1122334455667788 is stored as 0x55667788, then 0x11223344.
    void put64(uint64_t value) {
        put(static_cast<uint32_t>(value));
        put(static_cast<uint32_t>(value >> 32));
    }
    template <size_t N> void put_words(const void* source) {
        uint32_t w[N];
        std::memcpy(w, source, sizeof w);
        for (size_t i = 0; i < N; ++i) put(w[i]);
    }
};

BoundFixedState bound_state_of(const PipelineStateKey& key) {
    BoundFixedState in{};
    for (int t = 0; t < 8; ++t) in.blend[t] = key.blend[t];
    in.color = key.color;
    in.channel_mask = key.channel_mask;
    in.depth_stencil = key.depth_stencil;
    in.polygon = key.polygon;
    in.depth_clamp = key.depth_clamp;
    in.alpha_to_coverage = key.alpha_to_coverage;
    return in;
}

// All 16 entries enter the native key, so unused ones need fixed contents: with a count of 3,
// entry 5 holds location 5 and zeros. The count is capped at 16 to match the arrays, and
// attributes beyond that are dropped.
void attributes_from_key(VertexAttributeBlock& out, const PipelineStateKey& key) {
    std::memset(&out, 0, sizeof out);
    out.count = std::min<uint32_t>(key.attribute_count, 16);
    for (uint32_t i = 0; i < 16; ++i) {
        VertexAttributeDescription& d = out.attributes[i];
        d.location = i;
        if (i >= out.count) continue;
        d.binding = key.attributes[i].stream;
        d.format = static_cast<uint32_t>(to_vk_vertex_format(key.attributes[i].format));
        d.offset = key.attributes[i].relative_offset;
        out.int_class[i] = vertex_format_int_class(key.attributes[i].format);
    }
}

void bindings_from_key(VertexStreamBlock& out, const PipelineStateKey& key) {
    std::memset(&out, 0, sizeof out);
    out.count = std::min<uint32_t>(key.stream_count, 16);
    for (uint32_t j = 0; j < 16; ++j) {
        VertexBindingDescription& d = out.bindings[j];
        d.binding = j;
        if (j >= out.count) continue;
        d.stride = key.streams[j].stride;
        // Rate 1 is Vulkan's per-instance rate and 0 the per-vertex one, so a zero divisor means
        // per vertex.
        d.input_rate = key.streams[j].divisor != 0 ? 1 : 0;
    }
}

// Copies the parts of `from` whose presence bits are clear in `mask`.
void fill_missing_parts(FixedFunctionState& out, const FixedFunctionState& from, uint32_t mask) {
    // Bits 0 to 7 stand for the blend factors and operations of one target each; the higher bits
    // cover a whole group. Mask 0x3FFE therefore copies only target 0's six factor and operation
    // fields and leaves its enable and write mask alone.
    for (int t = 0; t < 8; ++t) {
        if (mask & (1u << t)) continue;
        BlendAttachment& a = out.attachments[t];
        const BlendAttachment& b = from.attachments[t];
        a.src_color_factor = b.src_color_factor;
        a.dst_color_factor = b.dst_color_factor;
        a.color_op = b.color_op;
        a.src_alpha_factor = b.src_alpha_factor;
        a.dst_alpha_factor = b.dst_alpha_factor;
        a.alpha_op = b.alpha_op;
    }
    // Enables and write masks have one bit for all eight targets, apart from the factor bits, so a
    // target can take its factors from one source and its enable from the other.
    if (!(mask & 0x100))
        for (int t = 0; t < 8; ++t)
            out.attachments[t].blend_enable = from.attachments[t].blend_enable;
    if (!(mask & 0x200))
        for (int t = 0; t < 8; ++t) out.attachments[t].write_mask = from.attachments[t].write_mask;
    if (!(mask & 0x400)) out.depth_stencil = from.depth_stencil;
    if (!(mask & 0x800)) {
        out.polygon_mode = from.polygon_mode;
        out.cull_mode = from.cull_mode;
        out.front_face = from.front_face;
        out.depth_bias_enable = from.depth_bias_enable;
    }
    if (!(mask & 0x1000)) out.depth_clamp_enable = from.depth_clamp_enable;
    if (!(mask & 0x2000)) out.alpha_to_coverage_enable = from.alpha_to_coverage_enable;
}

} // namespace

NativePipelineCounters& native_pipeline_counters() {
    static NativePipelineCounters counters{};
    return counters;
}

// switch VORELIN_VULKAN_NATIVE_PIPELINE [1]: Native pipeline definitions: 0 off, 1 on, 2 every
// definition checked against the compatibility inputs (a difference ends the process).
int native_pipeline_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_NATIVE_PIPELINE", 1);
    return mode;
}

// switch VORELIN_VULKAN_NATIVE_PIPELINE_MEMO [1]: The native pipeline memo: 0 off, 1 on, 2 checked.
int native_pipeline_memo_mode() {
    static const int mode = read_mode("VORELIN_VULKAN_NATIVE_PIPELINE_MEMO", 1);
    return mode;
}

// Flattens a definition into words so that equality covers values and not struct padding. Shaders
// and the layout enter as addresses, so two records with equal contents still make different keys.
// A new field that changes the pipeline must be added here, or two different definitions would
// share a key.
void build_native_pipeline_key(NativePipelineKey& out, const NativePipelineDefinition& d,
                               const PipelineLayoutRecord& layout) {
    KeyWriter w{out.words};
    w.put64(reinterpret_cast<uint64_t>(d.vertex));
    w.put64(reinterpret_cast<uint64_t>(d.fragment));
    w.put64(reinterpret_cast<uint64_t>(layout.layout));
    w.put(layout.uses_descriptor_buffers() ? 1 : 0);
    const VertexAttributeBlock& a = d.vertex_input.attributes;
    w.put(a.count);
    // Entries past the count are written too, which keeps every later word at a fixed position: 16
    // attributes of 5 words take 80 words whatever the count.
    for (uint32_t i = 0; i < 16; ++i) {
        const VertexAttributeDescription& e = a.attributes[i];
        w.put(e.location);
        w.put(e.binding);
        w.put(e.format);
        w.put(e.offset);
        w.put(a.int_class[i]);
    }
    const VertexStreamBlock& b = d.vertex_input.bindings;
    w.put(b.count);
    for (uint32_t j = 0; j < 16; ++j) {
        w.put(b.bindings[j].binding);
        w.put(b.bindings[j].stride);
        w.put(b.bindings[j].input_rate);
    }
    w.put(d.vertex_input.topology);
    w.put_words<64>(d.fixed.attachments);
    const DepthStencilBlock& ds = d.fixed.depth_stencil;
    w.put(ds.depth_test);
    w.put(ds.depth_write);
    w.put(ds.stencil_test);
    w.put(ds.depth_compare_op);
    w.put(ds.slack);
    w.put_words<7>(&ds.front);
    w.put_words<7>(&ds.back);
    w.put(d.fixed.polygon_mode);
    w.put(d.fixed.cull_mode);
    w.put(d.fixed.front_face);
    w.put(d.fixed.depth_bias_enable);
    w.put(d.fixed.depth_clamp_enable);
    w.put(d.fixed.alpha_to_coverage_enable);
    w.put_words<8>(d.color_formats);
    w.put(d.depth_format);
    w.put(d.color_count);
    w.put(d.r11g11b10_mask);
    w.put(d.sample_count);
    // The count includes words that put refused to store, so this must run before the fill below,
    // whose start would otherwise lie beyond the end of the array.
    if (w.count > kNativeKeyCapacity) fatal_graphics_error("Native pipeline key overflow");
    out.count = w.count;
    // Callers may pass a key with stale contents; a zero tail makes equal definitions equal over
    // the whole array.
    std::fill(out.words + w.count, out.words + kNativeKeyCapacity, 0u);
}

// Builds the compatibility key straight from the replay's raw state bytes. The copies rely on the
// key's members having the same layout as the replay's records, so a change to either side must be
// made in both.
void build_pipeline_state_key(PipelineStateKey& out, const ShaderRecord* vertex,
                              const ShaderRecord* fragment, uint32_t primitive,
                              const TargetSet& targets, const TargetFormats& formats,
                              const ReplayState& s, uint32_t sample_count) {
    // Clears the unused attribute and stream records and any padding, which would otherwise differ
    // between equal states.
    std::memset(&out, 0, sizeof out);
    out.vertex_shader = reinterpret_cast<uint64_t>(vertex);
    out.fragment_shader = reinterpret_cast<uint64_t>(fragment);
    out.primitive = primitive;
    // A partial record at the end is dropped: 40 bytes hold three 12-byte attributes, so 36 are
    // copied. The cap of 16 matches the key's arrays.
    const uint32_t attributes =
        static_cast<uint32_t>(std::min<size_t>(s.vertex_attributes.size() / 12, 16));
    std::memcpy(out.attributes, s.vertex_attributes.data(), attributes * 12);
    out.attribute_count = attributes;
    const uint32_t streams =
        static_cast<uint32_t>(std::min<size_t>(s.vertex_streams.size() / 8, 16));
    std::memcpy(out.streams, s.vertex_streams.data(), streams * 8);
    out.stream_count = streams;
    for (uint32_t t = 0; t < kBlendTargets; ++t) {
        uint8_t* blend = reinterpret_cast<uint8_t*>(&out.blend[t]);
        std::memcpy(blend, &s.blend[t].target, 4);
        std::memcpy(blend + 4, s.blend[t].state, 24);
    }
    std::memcpy(&out.color, s.color_state, 16);
    std::memcpy(&out.channel_mask, s.channel_mask, 8);
    std::memcpy(&out.depth_stencil, s.depth_stencil, 32);
    std::memcpy(reinterpret_cast<uint8_t*>(&out.depth_stencil) + 32, &s.depth_stencil_extra, 8);
    std::memcpy(&out.polygon, s.polygon_state, 16);
    std::memcpy(out.color_formats, formats.color, sizeof out.color_formats);
    out.depth_stencil_format = formats.depth;
    out.r11g11b10_mask = formats.r11g11b10_mask;
    out.color_count = targets.color_count;
    // Reduced to 0 or 1 so that different nonzero values do not split equal states into two keys.
    out.depth_clamp = s.depth_stencil_values.depth_clamp_enable ? 1 : 0;
    out.alpha_to_coverage = s.multisample_enable ? 1 : 0;
    out.samples = sample_count;
    // Counted here for every build, which is why the memo's answer in draw_pipeline has to add its
    // own.
    ++native_pipeline_counters().legacy_keys;
}

FixedFunctionState& fill_fixed_function_state(FixedFunctionState& out,
                                              const PipelineStateKey& key) {
    return fill_fixed_function_state(out, bound_state_of(key));
}

// Uses the key alone, with no producer state, which makes it the reference for the checks as well
// as the fallback.
void vertex_input_from_key(VertexInputBlock& out, const PipelineStateKey& key) {
    attributes_from_key(out.attributes, key);
    bindings_from_key(out.bindings, key);
    out.topology = to_vk_topology(key.primitive);
}

bool draw_has_producer_topology(const Cmd& draw) {
    return draw.a3 == kTopologyTag;
}

uint64_t producer_topology_word(const Cmd& draw) {
    return draw.a2;
}

// Chooses per part and not per draw: valid attributes from the producer can go with bindings
// rebuilt from the key. Mode 0 ignores the producer altogether, topology word included.
void vertex_input_for_draw(VertexInputBlock& out, const PipelineStateKey& key, const Cmd& draw,
                           const ProducerFixedState& producer) {
    if (producer_pipeline_mode() == 0) {
        vertex_input_from_key(out, key);
        return;
    }
    if (producer.attributes_valid)
        out.attributes = producer.attributes;
    else
        attributes_from_key(out.attributes, key);
    if (producer.streams_valid)
        out.bindings = producer.streams;
    else
        bindings_from_key(out.bindings, key);
    // The tagged word is taken as it is, cut to its low 32 bits; without the tag the key's
    // primitive has to be converted.
    out.topology = draw_has_producer_topology(draw) ? static_cast<uint32_t>(draw.a2)
                                                    : to_vk_topology(key.primitive);
}

void vertex_input_for_draw(VertexInputBlock& out, const PipelineStateKey& key, const Cmd& draw) {
    vertex_input_for_draw(out, key, draw, producer_fixed_state());
}

// Starts from the producer's whole state and then overwrites the parts whose valid bits are clear,
// so nothing marked invalid is left in the result. The conversion from the key is skipped when all
// bits are set.
void fixed_function_state_for_draw(FixedFunctionState& out, const PipelineStateKey& key,
                                   const ProducerFixedState& producer) {
    if (producer_fixed_pipeline_mode() == 0) {
        fill_fixed_function_state(out, key);
        return;
    }
    out = producer.fixed;
    if (producer.valid_mask == kProducerAllValid) return;
    FixedFunctionState from_key;
    fill_fixed_function_state(from_key, key);
    fill_missing_parts(out, from_key, producer.valid_mask);
}

void fixed_function_state_for_draw(FixedFunctionState& out, const PipelineStateKey& key) {
    fixed_function_state_for_draw(out, key, producer_fixed_state());
}

// All or nothing: assemble_native_definition copies the producer blocks and a2 without looking at
// a single valid flag, so a draw that fails any condition here must take the compatibility road.
bool native_definition_available(const Cmd& draw, const ProducerFixedState& producer) {
    return native_pipeline_mode() != 0 && producer_pipeline_mode() != 0 &&
           producer_fixed_pipeline_mode() != 0 && producer.attributes_valid &&
           producer.streams_valid && producer.valid_mask == kProducerAllValid &&
           draw_has_producer_topology(draw);
}

bool native_definition_available(const Cmd& draw) {
    return native_definition_available(draw, producer_fixed_state());
}

bool native_pipeline_compare_wanted() {
    return native_pipeline_mode() == 2 || producer_pipeline_mode() == 2 ||
           producer_fixed_pipeline_mode() == 2;
}

void assemble_native_definition(NativePipelineDefinition& out, const ShaderRecord* vertex,
                                const ShaderRecord* fragment, const Cmd& draw,
                                const ProducerFixedState& producer, const uint32_t color_formats[8],
                                uint32_t depth_format, uint32_t color_count,
                                uint32_t r11g11b10_mask, uint32_t sample_count) {
    out.vertex = vertex;
    out.fragment = fragment;
    out.vertex_input.attributes = producer.attributes;
    out.vertex_input.bindings = producer.streams;
    out.vertex_input.topology = static_cast<uint32_t>(draw.a2);
    out.fixed = producer.fixed;
    std::memcpy(out.color_formats, color_formats, sizeof out.color_formats);
    out.depth_format = depth_format;
    out.color_count = color_count;
    out.r11g11b10_mask = r11g11b10_mask;
    out.sample_count = sample_count;
}

// Rebuilds the definition from the state key and compares both as native keys. Shaders and layout
// are handed to both sides, so a mismatch can only come from vertex input, fixed-function state,
// target formats and counts, or the sample count. The producer checks then run on the same two
// blocks.
void verify_native_pipeline_definition(const NativePipelineDefinition& definition,
                                       const PipelineStateKey& key,
                                       const PipelineLayoutRecord& layout) {
    NativePipelineKey k1;
    build_native_pipeline_key(k1, definition, layout);
    NativePipelineDefinition rebuilt;
    std::memset(&rebuilt, 0, sizeof rebuilt);
    rebuilt.vertex = definition.vertex;
    rebuilt.fragment = definition.fragment;
    vertex_input_from_key(rebuilt.vertex_input, key);
    fill_fixed_function_state(rebuilt.fixed, key);
    std::memcpy(rebuilt.color_formats, key.color_formats, sizeof rebuilt.color_formats);
    rebuilt.depth_format = key.depth_stencil_format;
    rebuilt.color_count = key.color_count;
    rebuilt.r11g11b10_mask = key.r11g11b10_mask;
    rebuilt.sample_count = key.samples;
    NativePipelineKey k2;
    build_native_pipeline_key(k2, rebuilt, layout);
    if (!(k1 == k2))
        fatal_graphics_error(
            "Native pipeline definition differs from original compatibility inputs");
    verify_producer_pipeline_input(key, definition.vertex_input);
    verify_producer_fixed_pipeline(key, definition.fixed);
}

namespace {
// Null selects the built-in GetGraphicsPipeline calls; a set hook replaces them and turns the memo
// off.
GraphicsPipelineRequest graphics_request = nullptr;

VkPipeline request_graphics_pipeline(const PipelineStateKey& key,
                                     const PipelineLayoutRecord& layout,
                                     const VertexInputBlock* vertex_input,
                                     const FixedFunctionState* fixed) {
    if (graphics_request) return graphics_request(key, layout, vertex_input, fixed);
    // On the built-in road the fixed state is looked at only when vertex input is present, so a
    // caller with a fixed block must pass both.
    if (!vertex_input) return GetGraphicsPipeline(key, layout);
    GuestVertexState state;
    // The copy below treats both types as the same bytes; the assert stops the build if their
    // sizes part, as the copy would then run short or over.
    static_assert(sizeof state == sizeof *vertex_input);
    std::memcpy(static_cast<void*>(&state), vertex_input, sizeof state);
    if (!fixed) return GetGraphicsPipeline(key, layout, state);
    return GetGraphicsPipeline(key, layout, state, *fixed);
}

// The graphics pipelines run the producer checks before they take blocks.
void check_producer_blocks(const PipelineStateKey& key, const GuestVertexState* vertex_state,
                           const FixedFunctionState* fixed) {
    if (vertex_state) {
        VertexInputBlock block;
        std::memcpy(&block, vertex_state, sizeof block);
        verify_producer_pipeline_input(key, block);
    }
    if (fixed) verify_producer_fixed_pipeline(key, *fixed);
}

// Runs during static initialization, so the check is in place without any call from startup code.
[[maybe_unused]] const bool producer_check_installed = [] {
    set_pipeline_producer_check(check_producer_blocks);
    return true;
}();

// The compatibility road's last two answers, each kept with the inputs its
// key was built from. Draws in a row usually share all of them (or take
// turns between two states), and comparing the few bytes they come from
// costs less than building the 712-byte key, its blocks and the map's own
// last-hit compare. Pipelines live for the process, so a kept handle stays
// good.
struct CompatibilityInputs {
    bool valid = false;
    const ShaderRecord* vertex;
    const ShaderRecord* fragment;
    const PipelineLayoutRecord* layout;
    uint32_t primitive, sample_count, color_count;
    TargetFormats formats;
    uint64_t topology_tag, topology_word;
    // Used lengths of the two arrays below; bytes beyond them are leftovers of earlier fills.
    uint32_t attribute_bytes, stream_bytes;
    uint8_t attributes[16 * 12];
    uint8_t streams[16 * 8];
    BlendTargetState blend[kBlendTargets];
    uint8_t color_state[16];
    uint8_t channel_mask[8];
    uint8_t depth_stencil[32];
    uint64_t depth_stencil_extra;
    uint8_t polygon_state[16];
    bool depth_clamp, multisample_enable;
    ProducerFixedState producer; // compared only when a producer mode reads it
    VkPipeline pipeline;
};

struct CompatibilityMemo {
    CompatibilityInputs entries[2];
    uint32_t last = 0; // the entry that answered or was filled last
    uint64_t answers = 0;
};

CompatibilityMemo& compatibility_memo() {
    static CompatibilityMemo* memo = new CompatibilityMemo;
    return *memo;
}

bool producer_read() {
    return producer_pipeline_mode() != 0 || producer_fixed_pipeline_mode() != 0;
}

// Whether the memo may answer at all: checks that run at every request and
// an installed request hook must see each one.
bool compatibility_memo_off = false;

// The modes cannot change after their first read, so that part is kept; the hook and the test
// switch can, so they are read at each call.
bool compatibility_memo_usable() {
    static const bool usable = producer_pipeline_mode() != 2 && producer_fixed_pipeline_mode() != 2;
    return usable && !graphics_request && !compatibility_memo_off;
}

// Length in bytes of the whole records the key would take. 40 bytes with a record of 12 and a most
// of 16 give 36, so trailing bytes the key ignores do not cause a miss.
uint32_t vector_bytes(const std::vector<uint8_t>& v, size_t record, size_t most) {
    return static_cast<uint32_t>(std::min(v.size() / record, most) * record);
}

// Has to cover everything the compatibility road reads: the inputs of build_pipeline_state_key,
// the draw's topology words and the producer state. An input added there but not here and in
// remember_compatibility_inputs could make the memo return the pipeline of a different state.
bool same_inputs(const CompatibilityInputs& m, const DrawPipelineRequest& r,
                 const ProducerFixedState& producer) {
    const ReplayState& s = *r.state;
    const Cmd& draw = *r.draw;
    if (!m.valid || m.vertex != r.vertex || m.fragment != r.fragment || m.layout != r.layout ||
        m.primitive != r.primitive || m.sample_count != r.sample_count ||
        m.color_count != r.targets->color_count || m.topology_tag != draw.a3 ||
        m.topology_word != draw.a2 ||
        m.depth_clamp != (s.depth_stencil_values.depth_clamp_enable != 0) ||
        m.multisample_enable != s.multisample_enable ||
        m.depth_stencil_extra != s.depth_stencil_extra)
        return false;
    const uint32_t attributes = vector_bytes(s.vertex_attributes, 12, 16);
    const uint32_t streams = vector_bytes(s.vertex_streams, 8, 16);
    // Lengths are compared before contents, so the memcmp calls on the two vectors read only bytes
    // that both sides hold.
    if (attributes != m.attribute_bytes || streams != m.stream_bytes ||
        std::memcmp(m.attributes, s.vertex_attributes.data(), attributes) != 0 ||
        std::memcmp(m.streams, s.vertex_streams.data(), streams) != 0 ||
        std::memcmp(&m.formats, r.formats, sizeof m.formats) != 0 ||
        std::memcmp(m.blend, s.blend, sizeof m.blend) != 0 ||
        std::memcmp(m.color_state, s.color_state, sizeof m.color_state) != 0 ||
        std::memcmp(m.channel_mask, s.channel_mask, sizeof m.channel_mask) != 0 ||
        std::memcmp(m.depth_stencil, s.depth_stencil, sizeof m.depth_stencil) != 0 ||
        std::memcmp(m.polygon_state, s.polygon_state, sizeof m.polygon_state) != 0)
        return false;
    // With both producer modes at 0 the pipeline depends on the key alone, and the stored producer
    // copy was never written, so it is left out.
    return !producer_read() || std::memcmp(&m.producer, &producer, sizeof producer) == 0;
}

// The entry whose inputs equal the request's, the last one tried first.
const CompatibilityInputs* compatibility_memo_hit(const DrawPipelineRequest& r,
                                                  const ProducerFixedState& producer) {
    CompatibilityMemo& memo = compatibility_memo();
    for (uint32_t k = 0; k < 2; ++k) {
        // XOR with 0 and then 1 visits the last entry, then the other: 1, 0 when last is 1.
        const uint32_t e = memo.last ^ k;
        if (same_inputs(memo.entries[e], r, producer)) {
            note_graphics_pipeline_hit(k == 0);
            // Marks the hit as most recent, so the next fill overwrites the other entry.
            memo.last = e;
            ++memo.answers;
            return &memo.entries[e];
        }
    }
    return nullptr;
}

// Fills the entry that did not answer last.
void remember_compatibility_inputs(const DrawPipelineRequest& r, const ProducerFixedState& producer,
                                   VkPipeline pipeline) {
    CompatibilityMemo& memo = compatibility_memo();
    // Filling A, then B from last = 0 puts A in entry 1 and B in entry 0. If A then answers, last
    // becomes 1 and a new state C replaces B, the one unused for longer.
    memo.last ^= 1;
    CompatibilityInputs& m = memo.entries[memo.last];
    const ReplayState& s = *r.state;
    m.vertex = r.vertex;
    m.fragment = r.fragment;
    m.layout = r.layout;
    m.primitive = r.primitive;
    m.sample_count = r.sample_count;
    m.color_count = r.targets->color_count;
    m.formats = *r.formats;
    m.topology_tag = r.draw->a3;
    m.topology_word = r.draw->a2;
    m.attribute_bytes = vector_bytes(s.vertex_attributes, 12, 16);
    m.stream_bytes = vector_bytes(s.vertex_streams, 8, 16);
    std::memcpy(m.attributes, s.vertex_attributes.data(), m.attribute_bytes);
    std::memcpy(m.streams, s.vertex_streams.data(), m.stream_bytes);
    std::memcpy(m.blend, s.blend, sizeof m.blend);
    std::memcpy(m.color_state, s.color_state, sizeof m.color_state);
    std::memcpy(m.channel_mask, s.channel_mask, sizeof m.channel_mask);
    std::memcpy(m.depth_stencil, s.depth_stencil, sizeof m.depth_stencil);
    m.depth_stencil_extra = s.depth_stencil_extra;
    std::memcpy(m.polygon_state, s.polygon_state, sizeof m.polygon_state);
    m.depth_clamp = s.depth_stencil_values.depth_clamp_enable != 0;
    m.multisample_enable = s.multisample_enable;
    if (producer_read()) std::memcpy(&m.producer, &producer, sizeof producer);
    m.pipeline = pipeline;
    m.valid = true;
}
} // namespace

void set_graphics_pipeline_request(GraphicsPipelineRequest request) {
    graphics_request = request;
}

// The request's draw, state, targets, formats and layout must not be null. Each call adds one to
// either ordinary or compatibility, on which the spacing of the statistics line depends.
VkPipeline draw_pipeline(const DrawPipelineRequest& r) {
    NativePipelineCounters& counters = native_pipeline_counters();
    const ProducerFixedState& producer = producer_fixed_state();
    const Cmd& draw = *r.draw;
    VkPipeline pipeline = VK_NULL_HANDLE;
    if (native_definition_available(draw, producer)) {
        // Left unfilled unless a comparison is wanted, so it may be read only behind compare.
        PipelineStateKey key;
        const bool compare = native_pipeline_compare_wanted();
        if (compare)
            build_pipeline_state_key(key, r.vertex, r.fragment, r.primitive, *r.targets, *r.formats,
                                     *r.state, r.sample_count);
        ++counters.ordinary;
        const uint32_t count = r.targets->color_count;
        // On a memo lookup no definition is assembled here; the key goes along only for comparison
        // and is null when none is wanted.
        if (native_pipeline_memo_mode() != 0) {
            pipeline =
                native_pipeline_memo_lookup(r.vertex, r.fragment, draw, *r.layout, r.formats->color,
                                            r.formats->depth, count, r.formats->r11g11b10_mask,
                                            r.sample_count, compare ? &key : nullptr)
                    .pipeline;
        } else {
            NativePipelineDefinition definition;
            assemble_native_definition(definition, r.vertex, r.fragment, draw, producer,
                                       r.formats->color, r.formats->depth, count,
                                       r.formats->r11g11b10_mask, r.sample_count);
            // Verified before the handle is requested, so a definition that differs does not get
            // as far as creating a pipeline.
            if (compare) verify_native_pipeline_definition(definition, key, *r.layout);
            pipeline = GetReplayPipelineHandle(definition, *r.layout);
        }
        if (compare) ++counters.compared;
    } else if (const CompatibilityInputs* hit =
                   compatibility_memo_usable() ? compatibility_memo_hit(r, producer) : nullptr) {
        // Counted as the key build it stands for.
        ++counters.compatibility;
        ++counters.legacy_keys;
        pipeline = hit->pipeline;
    } else {
        PipelineStateKey key;
        build_pipeline_state_key(key, r.vertex, r.fragment, r.primitive, *r.targets, *r.formats,
                                 *r.state, r.sample_count);
        ++counters.compatibility;
        // The fixed mode is tested first because its request carries both blocks; with the vertex
        // mode at 0, vertex_input_for_draw then fills its block from the key.
        if (producer_fixed_pipeline_mode() != 0) {
            FixedFunctionState fixed;
            VertexInputBlock vertex_input;
            fixed_function_state_for_draw(fixed, key, producer);
            vertex_input_for_draw(vertex_input, key, draw, producer);
            pipeline = request_graphics_pipeline(key, *r.layout, &vertex_input, &fixed);
        } else if (producer_pipeline_mode() != 0) {
            VertexInputBlock vertex_input;
            vertex_input_for_draw(vertex_input, key, draw, producer);
            pipeline = request_graphics_pipeline(key, *r.layout, &vertex_input, nullptr);
        } else {
            pipeline = request_graphics_pipeline(key, *r.layout, nullptr, nullptr);
        }
        if (compatibility_memo_usable()) remember_compatibility_inputs(r, producer, pipeline);
    }
    print_native_pipeline_statistics();
    return pipeline;
}

namespace testing {
void set_compatibility_pipeline_memo(bool on) {
    compatibility_memo_off = !on;
    // Both entries are dropped on either setting, so turning the memo on starts it empty.
    for (CompatibilityInputs& e : compatibility_memo().entries) e.valid = false;
}

uint64_t compatibility_pipeline_memo_answers() {
    return compatibility_memo().answers;
}
} // namespace testing

void print_native_pipeline_statistics() {
    const NativePipelineCounters& c = native_pipeline_counters();
    // The three counts together set the pace of the line; draw_pipeline raises the sum by one per
    // draw before calling.
    const uint64_t sum = c.ordinary + c.tower + c.compatibility;
    if (!first_or_every(sum, 100000)) return;
    render_log("Native pipeline definitions: ordinary %llu tower %llu compatibility %llu compared "
               "%llu hits %llu creations %llu legacy keys %llu",
               static_cast<unsigned long long>(c.ordinary),
               static_cast<unsigned long long>(c.tower),
               static_cast<unsigned long long>(c.compatibility),
               static_cast<unsigned long long>(c.compared), static_cast<unsigned long long>(c.hits),
               static_cast<unsigned long long>(c.creations),
               static_cast<unsigned long long>(c.legacy_keys));
}

} // namespace nx::nvn
