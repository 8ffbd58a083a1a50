// Native pipeline definitions: the 239-word key, the compatibility key and
// the blocks taken from it or from the producer state, the way a draw takes
// and its line, and the definition check (fatal in children). Switches are
// read once, so each setting runs in a child or in a ctest run of its own.
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pipeline_memo.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/resources/vk_formats.h"
#include "nx/nvn/shader/shader_record.h"
#include "tests/nx/nvn/shader/producer_state.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace nx::nvn {
namespace {

// Checks how a native pipeline definition becomes a lookup key, how replay pipelines are made and
// reused per key, and which way a draw takes to its pipeline. Small builders make one replay
// state, its compatibility key, the matching producer state and a full definition, and the tests
// then change single fields of these. A counting creator hands out made-up handles, so reuse shows
// up in plain numbers. The creator hook, the counters, the producer state and the stored pipelines
// belong to the process, so tests compare differences or reset the counters, and use layout
// handles that keep their keys apart.
const ShaderRecord& vertex_shader() {
    static ShaderRecord r = [] {
        ShaderRecord s;
        s.key = "00000000000000aa";
        s.stage = ShaderStage::vertex;
        return s;
    }();
    return r;
}

// Both shader records are function statics because the native key holds a record's address: it
// must stay the same for the whole process, or keys built from the same shaders would not match.
const ShaderRecord& fragment_shader() {
    static ShaderRecord r = [] {
        ShaderRecord s;
        s.key = "00000000000000bb";
        s.stage = ShaderStage::fragment;
        return s;
    }();
    return r;
}

// Appends the value's four bytes in the machine's own order, the form in which the replay state's
// byte vectors hold their words.
void put_u32(std::vector<uint8_t>& bytes, uint32_t value) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&value);
    bytes.insert(bytes.end(), p, p + 4);
}

// A replay state with `attributes` attributes (format 46 = RGBA32F, offset
// 16 k, stream k % 2), two streams (the second per instance) and an equal
// depth test without writes.
ReplayState sample_state(uint32_t attributes = 3) {
    ReplayState s;
    for (uint32_t k = 0; k < attributes; ++k) {
        // Each attribute is three words; k = 2 appends 46, 32 and 0.
        put_u32(s.vertex_attributes, 46);
        put_u32(s.vertex_attributes, 16 * k);
        put_u32(s.vertex_attributes, k % 2);
    }
    // Each stream is two words, stride then divisor: stream 0 gets 32 and 0, stream 1 gets 16 and
    // 1. The divisor decides the input rate the tests expect.
    put_u32(s.vertex_streams, 32);
    put_u32(s.vertex_streams, 0);
    put_u32(s.vertex_streams, 16);
    put_u32(s.vertex_streams, 1);
    DepthStencilRecord ds{};
    ds.depth_test = 1;
    ds.depth_func = 3; // EQUAL
    // The state holds the record as 32 raw bytes, so it is filled as a struct and copied in.
    // Zeroing it first keeps each field not named here at 0.
    std::memcpy(s.depth_stencil, &ds, 32);
    s.color_state[0] = 1;
    // Two different masks let the key test tell the attachments apart: 0xF must land in word 138 +
    // 7 and 0x7 in word 138 + 8 + 7.
    s.channel_mask[0] = 0xF;
    s.channel_mask[1] = 0x7;
    BlendRecord blend{0, 5, 6, 1, 1, 1, 1};
    // Copies 24 bytes, six words, beginning at src_color and not at the start of the record.
    std::memcpy(s.blend[0].state, &blend.src_color, 24);
    return s;
}

// One colour target, which is where the key's color_count of 1 comes from. The value 0x1000 only
// has to be non-zero.
TargetSet sample_targets() {
    TargetSet t{};
    t.color_count = 1;
    t.color[0] = 0x1000;
    return t;
}

// The first colour format and the depth format come back as words 227 and 235 of the native key.
TargetFormats sample_formats() {
    TargetFormats f{};
    f.color[0] = VK_FORMAT_R8G8B8A8_UNORM;
    f.depth = VK_FORMAT_D32_SFLOAT;
    return f;
}

// The 4 is the topology in the form the compatibility key takes; vertex_input_from_key turns it
// into a triangle list, which is 3 in Vulkan and the number tagged_draw(3) carries directly. The
// last argument is the sample count.
PipelineStateKey sample_key(const ReplayState& s) {
    PipelineStateKey key;
    build_pipeline_state_key(key, &vertex_shader(), &fragment_shader(), 4, sample_targets(),
                             sample_formats(), s, 1);
    return key;
}

// The producer state complete packets give for the key's state.
constexpr auto producer_for = test::complete_producer_state;

// A draw that carries its own Vulkan topology in a2. The tag in a3 says that a2 is valid: with a3
// at 0 the draw cannot take the native way.
Cmd tagged_draw(uint32_t topology) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.a2 = topology;
    c.a3 = cmd_tag("UVKPTOP1");
    return c;
}

// The handle is a plain number and must not reach a real Vulkan call. Filled offsets mark the
// layout as one for descriptor buffers, which the key shows in word 6 and the pipeline entry in
// descriptor_buffers. The offsets object is static because the returned record keeps pointers to
// it.
PipelineLayoutRecord fake_layout(uint64_t handle, bool descriptor_buffers) {
    static const DescriptorSetLayoutOffsets offsets{};
    PipelineLayoutRecord r;
    r.layout = reinterpret_cast<VkPipelineLayout>(handle);
    if (descriptor_buffers)
        for (auto& o : r.offsets) o = &offsets;
    return r;
}

// Counts over all tests of the process, so a test notes the value first and checks the difference.
uint64_t creations = 0;
// Each call returns a new non-null handle, 0x5001, then 0x5002 and so on, so two equal handles
// prove that a pipeline was reused.
VkPipeline counting_creator(const NativePipelineDefinition&, const PipelineLayoutRecord&) {
    ++creations;
    return reinterpret_cast<VkPipeline>(0x5000 + creations);
}

// Joins the shaders, a draw with topology 3 and complete producer state for the key into one
// definition. Formats, colour count, mask and sample count are passed on from the key.
NativePipelineDefinition definition_of(const PipelineStateKey& key) {
    NativePipelineDefinition d;
    // Clears padding as well as fields, since a later test compares whole definitions with memcmp.
    std::memset(&d, 0, sizeof d);
    const ProducerFixedState p = producer_for(key);
    assemble_native_definition(d, &vertex_shader(), &fragment_shader(), tagged_draw(3), p,
                               key.color_formats, key.depth_stencil_format, key.color_count,
                               key.r11g11b10_mask, key.samples);
    return d;
}

TEST(NativePipelineKey, HasTheTableWordsInOrder) {
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    NativePipelineDefinition d = definition_of(key);
    // These three fields get values of their own because the sample state does not give them
    // distinct ones; they are looked for in words 213, 226 and 237.
    d.fixed.depth_stencil.front.reference = 0x77;
    d.fixed.alpha_to_coverage_enable = 1;
    d.r11g11b10_mask = 0x5;
    NativePipelineKey k;
    // The handle is wider than 32 bits to check the split: the low word 0x3456789A goes to word 4
    // and the high word 0x12 to word 5.
    build_native_pipeline_key(k, d, fake_layout(0x123456789A, true));
    ASSERT_EQ(k.count, 239u);
    const uint64_t vs = reinterpret_cast<uint64_t>(&vertex_shader());
    // Attributes start at word 8 with five words each, streams at word 89 with three, attachments
    // at word 138 with eight. Attribute 2 thus has its offset, 32, in word 8 + 10 + 3 = 21.
    // Attribute 5 and stream 9 lie past the counts yet still carry their index. Word 205 is
    // LESS_OR_EQUAL although the state asks for EQUAL, because depth writes are off.
    struct Case {
        uint32_t word, value;
    } cases[] = {
        {0, static_cast<uint32_t>(vs)},
        {1, static_cast<uint32_t>(vs >> 32)},
        {4, 0x3456789A},
        {5, 0x12},
        {6, 1},
        {7, 3},
        {8 + 5 * 1 + 0, 1},
        {8 + 5 * 1 + 1, 1},
        {8 + 5 * 1 + 2, VK_FORMAT_R32G32B32A32_SFLOAT},
        {8 + 5 * 2 + 3, 32},
        {8 + 5 * 5 + 0, 5},
        {8 + 5 * 5 + 2, 0},
        {88, 2},
        {89 + 3 * 1 + 1, 16},
        {89 + 3 * 1 + 2, 1},
        {89 + 3 * 9 + 0, 9},
        {137, 3},
        {138, 1},
        {138 + 7, 0xF},
        {138 + 8 + 7, 0x7},
        {202, 1},
        {203, 0},
        {205, VK_COMPARE_OP_LESS_OR_EQUAL},
        {206, 1},
        {207 + 6, 0x77},
        {226, 1},
        {227, VK_FORMAT_R8G8B8A8_UNORM},
        {235, VK_FORMAT_D32_SFLOAT},
        {236, 1},
        {237, 5},
        {238, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(k.words[c.word], c.value) << "word " << c.word;
    // Words past the count must be zero, so that no leftover value can tell two equal keys apart.
    for (uint32_t w = 239; w < kNativeKeyCapacity; ++w) ASSERT_EQ(k.words[w], 0u);
}

// The key takes the whole attribute array, not just the counted part. A change in an unused entry
// therefore gives a different key, a second entry and a second pipeline, even though both
// definitions use the same three attributes.
TEST(NativePipelineKey, EntriesPastTheCountsTakePart) {
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    NativePipelineDefinition a = definition_of(key);
    NativePipelineDefinition b = a;
    b.vertex_input.attributes.attributes[10].offset = 4; // count is 3
    NativePipelineKey ka, kb;
    const PipelineLayoutRecord layout = fake_layout(0x10, false);
    build_native_pipeline_key(ka, a, layout);
    build_native_pipeline_key(kb, b, layout);
    EXPECT_FALSE(ka == kb);

    set_replay_pipeline_creator(counting_creator);
    const uint64_t before = creations;
    const ReplayPipelineEntry* ea = GetReplayPipeline(a, layout);
    const ReplayPipelineEntry* eb = GetReplayPipeline(b, layout);
    EXPECT_NE(ea, eb);
    EXPECT_NE(ea->pipeline, eb->pipeline);
    EXPECT_EQ(creations, before + 2);
    // The hook is shared by the process, so it is unset before the next test.
    set_replay_pipeline_creator(nullptr);
}

// Follows one definition through the three ways a request is answered: made new, equal to the last
// request, and found in the map after another definition came between.
TEST(ReplayPipelines, AreMadeOncePerKeyAndKeptForTheProcess) {
    const ReplayState s = sample_state(2);
    NativePipelineDefinition d = definition_of(sample_key(s));
    d.color_formats[3] = 99; // a definition no other test uses
    const PipelineLayoutRecord layout = fake_layout(0x20, true);
    set_replay_pipeline_creator(counting_creator);
    NativePipelineCounters& c = native_pipeline_counters();
    // c is a reference to the live counters and start a copy of them, so the checks hold whatever
    // earlier tests counted.
    const NativePipelineCounters start = c;
    const uint64_t made = creations;
    const ReplayPipelineEntry* first = GetReplayPipeline(d, layout);
    EXPECT_EQ(c.creations, start.creations + 1);
    EXPECT_EQ(first->layout, layout.layout);
    EXPECT_EQ(first->descriptor_buffers, 1);
    EXPECT_EQ(std::memcmp(&first->definition, &d, sizeof d), 0);
    EXPECT_EQ(GetReplayPipeline(d, layout), first); // last hit
    NativePipelineDefinition other = d;
    // A changed sample count makes a second key. Its request also replaces the remembered last
    // one, so the next request for d has to go through the map.
    other.sample_count = 4;
    GetReplayPipeline(other, layout);
    EXPECT_EQ(GetReplayPipeline(d, layout), first); // map hit
    EXPECT_EQ(GetReplayPipelineHandle(d, layout), first->pipeline);
    EXPECT_EQ(c.creations, start.creations + 2);
    // The hits are the repeat request, the map lookup and the call for the handle alone; the
    // creations are d and other.
    EXPECT_EQ(c.hits, start.hits + 3);
    EXPECT_EQ(creations, made + 2);
    set_replay_pipeline_creator(nullptr);
}

// Twenty attributes go in and sixteen are kept, the last with offset 16 * 15 = 240. The missing
// fragment shader must give 0 in the key.
TEST(CompatibilityKey, KeepsSixteenAttributesAndZeroesTheRest) {
    const ReplayState s = sample_state(20);
    const uint64_t legacy = native_pipeline_counters().legacy_keys;
    PipelineStateKey key;
    // Starting from 0xCD bytes shows that the builder itself clears the unused parts; on zeroed
    // memory a part it left out would go unnoticed.
    std::memset(&key, 0xCD, sizeof key);
    build_pipeline_state_key(key, &vertex_shader(), nullptr, 4, sample_targets(), sample_formats(),
                             s, 1);
    EXPECT_EQ(native_pipeline_counters().legacy_keys, legacy + 1);
    EXPECT_EQ(key.attribute_count, 16u);
    EXPECT_EQ(key.attributes[15].relative_offset, 16u * 15);
    EXPECT_EQ(key.stream_count, 2u);
    EXPECT_EQ(key.fragment_shader, 0u);
    EXPECT_EQ(key.samples, 1u);
    EXPECT_EQ(key.color_count, 1u);
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&key);
    // Two streams of two words fill 16 bytes; from there up to attribute_count each byte must be
    // zero.
    for (size_t i = offsetof(PipelineStateKey, streams) + 16;
         i < offsetof(PipelineStateKey, attribute_count); ++i)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(key.zero, 0u);

    VertexInputBlock block;
    vertex_input_from_key(block, key);
    EXPECT_EQ(block.attributes.count, 16u);
}

// Checks what is derived from the compatibility key alone. A divisor of 0 gives input rate 0 and a
// divisor of 1 gives rate 1, and entries past the counts keep their index with stride or format 0.
TEST(CompatibilityKey, GivesTheVertexInputAndFixedState) {
    ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    VertexInputBlock block;
    vertex_input_from_key(block, key);
    EXPECT_EQ(block.bindings.bindings[0].input_rate, 0u); // divisor 0
    EXPECT_EQ(block.bindings.bindings[1].input_rate, 1u); // divisor 1
    EXPECT_EQ(block.bindings.bindings[1].stride, 16u);
    EXPECT_EQ(block.bindings.bindings[7].binding, 7u);
    EXPECT_EQ(block.bindings.bindings[7].stride, 0u);
    EXPECT_EQ(block.attributes.attributes[9].location, 9u);
    EXPECT_EQ(block.attributes.attributes[9].format, 0u);
    EXPECT_EQ(block.topology, static_cast<uint32_t>(VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST));

    // With depth writes off, EQUAL is widened to LESS_OR_EQUAL; with writes on it stays EQUAL.
    // LESS without writes stays LESS, so the change belongs to EQUAL alone.
    struct Case {
        uint8_t write;
        uint32_t func, expected;
    } cases[] = {
        {0, 3, VK_COMPARE_OP_LESS_OR_EQUAL},
        {1, 3, VK_COMPARE_OP_EQUAL},
        {0, 2, VK_COMPARE_OP_LESS},
    };
    for (const Case& c : cases) {
        DepthStencilRecord ds{};
        ds.depth_test = 1;
        ds.depth_write = c.write;
        ds.depth_func = c.func;
        std::memcpy(s.depth_stencil, &ds, 32);
        FixedFunctionState f;
        // The key is built again on each pass because the record in the state has just changed.
        fill_fixed_function_state(f, sample_key(s));
        EXPECT_EQ(f.depth_stencil.depth_compare_op, c.expected) << int(c.write) << " " << c.func;
        EXPECT_EQ(f.depth_stencil.front.compare_mask, 0xFFu);
        EXPECT_EQ(f.depth_stencil.front.reference, 0u);
    }
}

// With the switches at their defaults every draw takes the compatibility
// way; the line comes at the first draw and at every 100,000th.
TEST(NativeWay, DefaultsTakeTheCompatibilityWay) {
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    // The producer state is complete and the draw is tagged, so only the switches can be what
    // keeps the native way closed.
    producer_fixed_state() = producer_for(key);
    const Cmd draw = tagged_draw(3);
    EXPECT_FALSE(native_definition_available(draw));
    // Static so that the lambda can count without a capture. The request must arrive with null
    // vertex input and fixed state, which marks the compatibility way.
    static int requests = 0;
    set_graphics_pipeline_request([](const PipelineStateKey&, const PipelineLayoutRecord&,
                                     const VertexInputBlock* v, const FixedFunctionState* f) {
        ++requests;
        EXPECT_EQ(v, nullptr);
        EXPECT_EQ(f, nullptr);
        return reinterpret_cast<VkPipeline>(0x77);
    });
    NativePipelineCounters& c = native_pipeline_counters();
    // The printed line holds absolute numbers, so the counters have to start from zero.
    c = {};
    const TargetSet targets = sample_targets();
    const TargetFormats formats = sample_formats();
    const PipelineLayoutRecord layout = fake_layout(0x30, false);
    // The request only points at the draw, targets, formats, state and layout, so these locals
    // must outlive each draw_pipeline call.
    const DrawPipelineRequest r{
        &vertex_shader(), &fragment_shader(), &draw, 4, &targets, &formats, &s, 1, &layout};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(draw_pipeline(r), reinterpret_cast<VkPipeline>(0x77));
    draw_pipeline(r);
    // Two draws have been counted; setting 99998 makes the next ones 99999 and 100000, and just
    // the latter prints. The legacy key count is left alone and so reads 4 in the second line.
    c.compatibility = 99998;
    draw_pipeline(r);
    draw_pipeline(r);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, "Native pipeline definitions: ordinary 0 tower 0 compatibility 1 compared 0 "
                   "hits 0 creations 0 legacy keys 1\n"
                   "Native pipeline definitions: ordinary 0 tower 0 compatibility 100000 "
                   "compared 0 hits 0 creations 0 legacy keys 4\n");
    EXPECT_EQ(c.ordinary, 0u);
    EXPECT_EQ(requests, 4);
    set_graphics_pipeline_request(nullptr);
}

// ---- runs with the producer switches on (see the CMake list) ----

bool switches_say(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

// VORELIN_VULKAN_NATIVE_PIPELINE=2 with both producer switches 1: complete
// packets take the native way, build both and count "compared".
TEST(NativeWayCompared, CompletePacketsBuildBoth) {
    if (!switches_say("VORELIN_VULKAN_NATIVE_PIPELINE", "2")) GTEST_SKIP() << "a run of its own";
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    producer_fixed_state() = producer_for(key);
    const Cmd draw = tagged_draw(3);
    ASSERT_TRUE(native_definition_available(draw));
    EXPECT_TRUE(native_pipeline_compare_wanted());
    set_replay_pipeline_creator(counting_creator);
    NativePipelineCounters& c = native_pipeline_counters();
    // Zeroed so that the two draws below give exact counts.
    c = {};
    const TargetSet targets = sample_targets();
    const TargetFormats formats = sample_formats();
    const PipelineLayoutRecord layout = fake_layout(0x40, false);
    const DrawPipelineRequest r{
        &vertex_shader(), &fragment_shader(), &draw, 4, &targets, &formats, &s, 1, &layout};
    // The first draw creates the replay pipeline and the second finds it, hence one creation and
    // one hit. Both still build a compatibility key for the comparison, so compared and
    // legacy_keys reach 2.
    const VkPipeline first = draw_pipeline(r);
    EXPECT_NE(first, VK_NULL_HANDLE);
    EXPECT_EQ(draw_pipeline(r), first);
    EXPECT_EQ(c.ordinary, 2u);
    EXPECT_EQ(c.compared, 2u);
    EXPECT_EQ(c.legacy_keys, 2u);
    EXPECT_EQ(c.creations, 1u);
    EXPECT_EQ(c.hits, 1u);
    // Without a draw topology the way is the compatibility one.
    Cmd untagged = draw;
    untagged.a3 = 0;
    EXPECT_FALSE(native_definition_available(untagged));
    ProducerFixedState partial = producer_for(key);
    // 0x3EFF has bits 0 to 13 set except bit 8. One missing part is enough to close the native
    // way, and so are stream bindings that are not valid.
    partial.valid_mask = 0x3EFF;
    EXPECT_FALSE(native_definition_available(draw, partial));
    partial = producer_for(key);
    partial.streams_valid = 0;
    EXPECT_FALSE(native_definition_available(draw, partial));
    set_replay_pipeline_creator(nullptr);
}

// A presence mask of 0x3EFF: the blend enables come from the key, every
// other part from the packets.
TEST(NativeWayCompared, MissingPartsComeFromTheKey) {
    if (!switches_say("VORELIN_VULKAN_NATIVE_PIPELINE", "2")) GTEST_SKIP() << "a run of its own";
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    ProducerFixedState p = producer_for(key);
    p.valid_mask = 0x3EFF;
    // 7 and 9 are marks that the key cannot give, so each result shows its source: an enable of 7
    // would mean the packet was used despite its missing bit.
    for (BlendAttachment& a : p.fixed.attachments) {
        a.blend_enable = 7;
        a.src_color_factor = 9;
    }
    p.fixed.cull_mode = 2;
    FixedFunctionState f;
    fixed_function_state_for_draw(f, key, p);
    EXPECT_EQ(f.attachments[0].blend_enable, 1u); // the key's
    EXPECT_EQ(f.attachments[1].blend_enable, 0u);
    EXPECT_EQ(f.attachments[0].src_color_factor, 9u); // the packet's
    EXPECT_EQ(f.cull_mode, 2u);

    // The vertex input takes the valid producer blocks and the draw topology.
    ProducerFixedState q = producer_for(key);
    q.attributes.attributes[0].offset = 44;
    // The streams are marked invalid and given a stride of 1234; the result must be the key's 32
    // instead. The attributes stay valid, so their changed offset of 44 is taken.
    q.streams_valid = 0;
    q.streams.bindings[0].stride = 1234;
    VertexInputBlock v;
    // The draw says topology 5 while the key stands for 3; the draw's value must win.
    vertex_input_for_draw(v, key, tagged_draw(5), q);
    EXPECT_EQ(v.attributes.attributes[0].offset, 44u);
    EXPECT_EQ(v.bindings.bindings[0].stride, 32u);
    EXPECT_EQ(v.topology, 5u);
}

// Runs only when the next test starts it by name, since the mismatch ends the process inside
// draw_pipeline.
TEST(NativeWayCompared, DISABLED_ChildChangesOnePacketWord) {
    const ReplayState s = sample_state();
    const PipelineStateKey key = sample_key(s);
    producer_fixed_state() = producer_for(key);
    // One write mask now differs from what the key gives. Attachment 2 lies past the single colour
    // target, so this also shows that unused attachments are compared.
    producer_fixed_state().fixed.attachments[2].write_mask = 3;
    const Cmd draw = tagged_draw(3);
    set_replay_pipeline_creator(counting_creator);
    const TargetSet targets = sample_targets();
    const TargetFormats formats = sample_formats();
    const PipelineLayoutRecord layout = fake_layout(0x40, false);
    const DrawPipelineRequest r{
        &vertex_shader(), &fragment_shader(), &draw, 4, &targets, &formats, &s, 1, &layout};
    draw_pipeline(r);
    // Reached only if the draw returns; the parent checks that this text is missing.
    std::printf("still running\n");
}

TEST(NativeWayCompared, OneChangedPacketWordEndsTheProcess) {
    if (!switches_say("VORELIN_VULKAN_NATIVE_PIPELINE", "2")) GTEST_SKIP() << "a run of its own";
    test::ChildOptions options;
    options.output = test::ChildOutput::capture;
    // The name must match the disabled test above, suite included, or the child would not run it.
    const test::ChildResult result =
        test::run_this_test(L"NativeWayCompared.DISABLED_ChildChangesOnePacketWord", options);
    // Exit code and message are checked together, so a child that ends for another reason does not
    // pass.
    EXPECT_EQ(result.exit_code, 4u) << result.output;
    EXPECT_NE(result.output.find(
                  "Native pipeline definition differs from original compatibility inputs\n"),
              std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("still running"), std::string::npos);
}

} // namespace
} // namespace nx::nvn
