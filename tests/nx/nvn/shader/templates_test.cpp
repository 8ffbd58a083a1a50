// Pipeline templates without a device: the capture's refusals and counters,
// admission, slot choice and eviction, the instanced variant and its
// remembered absence, the preparation's checks, the comparisons of a later
// draw, bytes read only inside their memory pool, and the shader-scope
// cache. Guest bytes live in a host memory pool of the test.
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/batch_candidates.h"
#include "nx/nvn/draw/draw_services.h"
#include "nx/nvn/draw/native_pipeline.h"
#include "nx/nvn/draw/pipeline_templates.h"
#include "nx/nvn/draw/replay_pipeline.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/draw/template_switches.h"
#include "nx/nvn/entry/state_getters.h"
#include "nx/skin/replay_ranges.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/nvn/shader/shader_fixtures.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Registered in SetUp as a candidate together with the block shader's words. Two uniform tests
// reuse the key for a record with other words, which is enough there because they capture but do
// not prepare.
constexpr char kBlockKey[] = "feedfacecafe0001";
constexpr uint64_t kPoolSize = 1 << 16;
alignas(4096) uint8_t g_memory[kPoolSize];

// The function-local static installs the pool on the first call only, so each SetUp in the process
// gets the same guest address for g_memory.
uint64_t pool_gpu() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7400000000, g_memory);
    return gpu;
}

// Variants go to "template-variants" beside the executables, which spirv-val
// checks after the tests.
void write_variant(const std::string& name, const std::vector<uint32_t>& words) {
    const std::filesystem::path folder = nx::test::executable_folder() / "template-variants";
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / (name + ".spv"), std::ios::binary | std::ios::trunc);
    // The stream counts bytes and the module is held in 32-bit words, hence the factor of four.
    // The words go out in host byte order, and trunc drops what an earlier run left.
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
}

// Failures are reported with EXPECT because ASSERT returns nothing and cannot be used in a
// function that returns a value. A record whose reflection failed is therefore still returned,
// with the test already marked as failed.
ShaderRecord make_record(const char* key, ShaderStage stage, const std::string& fixture) {
    ShaderRecord r;
    r.key = key;
    r.stage = stage;
    r.words = test::fixture_words(fixture);
    std::string error;
    EXPECT_TRUE(ReflectSpirv(r.words.data(), r.words.size(), r.reflection, error)) << error;
    r.complete = true;
    return r;
}

// The draw's world: pass state, hooks and a candidate whose module is the
// test's block shader.
struct World {
    bool pass_open = true;
    uint64_t pass_serial = 7;
    std::vector<TemplateUniformBinding> extra_instance; // bindings a test adds
    bool two_instances = false;
    TemplateResourceSummary summary{};
};
// The hooks capture nothing, so a test steers their answers through this global. SetUp puts the
// defaults back before it installs the hooks, which keeps one case's settings out of the next.
World g_world;

// Lists the uniform buffers of the draw's stages from their reflection and skips the other
// descriptor types. It walks the stage list, not draw.vertex, so a test that swaps the vertex
// shader has to change both.
bool visit_with_extra(const TemplateDraw& draw, std::vector<TemplateUniformBinding>& out) {
    for (const ShaderRecord* s : *draw.stages) {
        for (const ShaderBinding& b : s->reflection.bindings) {
            if (b.descriptor_type != descriptor::uniform_buffer) continue;
            TemplateUniformBinding u;
            u.stage = s->stage == ShaderStage::fragment ? 1 : 0;
            // A uniform buffer that is not a guest uniform block has no slot. It gets -1, and the
            // used flag below then comes out false.
            u.slot = b.role == BindingKind::uniform_block ? b.slot : -1;
            u.set = b.set;
            u.binding = b.binding;
            u.used = u.slot >= 0;
            // The per-instance binding is the matrix block: set 0, binding 4, not in the fragment
            // stage. SetUp backs it with uniform[0][0], so its address is the instance address a
            // capture records.
            u.per_instance = u.stage == 0 && b.set == 0 && b.binding == 4;
            out.push_back(u);
            // Reporting the same binding twice is enough to look like two per-instance bindings,
            // which the capture refuses under refused_uniforms.
            if (g_world.two_instances && u.per_instance) out.push_back(u);
        }
    }
    return true;
}

// Takes the driver's place: no pipeline is built, and the recognisable non-null value lets the
// preparation test see that the handle it finds came from this request.
VkPipeline fake_graphics_pipeline(const PipelineStateKey&, const PipelineLayoutRecord&,
                                  const VertexInputBlock*, const FixedFunctionState*) {
    return reinterpret_cast<VkPipeline>(uintptr_t{0x5151});
}

// SetUp builds a complete draw that captures on its second sighting and then prepares. Each test
// changes one thing in that draw, so a refusal or a failed comparison can be traced to that
// change. The tables of cases call SetUp again before each entry to return to this state.
class Templates : public ::testing::Test {
protected:
    void SetUp() override {
        gpu = pool_gpu();
        // Tests write single bytes into the pool. Zeroing it here keeps a byte left by one test
        // from changing what another one captures or compares.
        std::memset(g_memory, 0, sizeof g_memory);
        nx::test::clear_compute_written();
        // Counters, the admission memory and the slots outlive a test, and the tests expect exact
        // counts, so they have to start from nothing each time.
        testing::reset_templates();
        g_world = World{};
        TemplateHooks hooks{};
        hooks.visit_uniform_bindings = visit_with_extra;
        hooks.resource_summary = [](const TemplateDraw&) { return g_world.summary; };
        // Answers false, meaning the descriptor values are not valid, but still hands out a
        // non-null first set. The baseline layout has no offsets, so the capture accepts this, and
        // preparation needs only the set. Other tests replace this hook to break one or the other.
        hooks.descriptor_snapshot = [](std::vector<CompactDescriptorValue>& values,
                                       VkDescriptorSet(&sets)[kLayoutSets]) {
            values.clear();
            for (auto& s : sets) s = VK_NULL_HANDLE;
            sets[0] = reinterpret_cast<VkDescriptorSet>(uintptr_t{0x7070});
            return false;
        };
        hooks.pass_open = [] { return g_world.pass_open; };
        hooks.pass_serial = [] { return g_world.pass_serial; };
        hooks.pass_extent = [] { return VkExtent2D{64, 64}; };
        set_template_hooks(hooks);
        set_graphics_pipeline_request(fake_graphics_pipeline);

        // Static, because SetUp runs once per test and again for each table entry: the fixture is
        // read and reflected once, the candidate is registered once, and the record keeps its
        // address.
        static ShaderRecord vs = [] {
            ShaderRecord r = make_record(kBlockKey, ShaderStage::vertex, "template_block_vert");
            testing::add_batch_candidate(kBlockKey, r.words);
            return r;
        }();
        static ShaderRecord fs =
            make_record("00000000000000f5", ShaderStage::fragment, "template_solid_frag");
        vertex = &vs;
        fragment = &fs;
        stages = {&vs, &fs};

        ReplayState& s = replay_state();
        s = ReplayState{};
        s.graphics_stages = stages;
        // Matrix rows at 0x100, vertices at 0x1000, indices at 0x2000.
        s.uniform[0][0] = {gpu + 0x100, 64};
        // Stream 0 covers 0x1000 to 0x12FF, inside the pool and clear of the matrix and the
        // indices. The refusal cases move it or mark part of it as written.
        s.vertex_buffers[0] = {gpu + 0x1000, 0x300};
        s.channel_mask[0] = 0xF; // an opaque block: every channel written
        DepthStencilRecord ds{};
        ds.depth_test = 1;
        ds.depth_write = 1;
        // Function 2 is "less" in the table of OrderInsensitiveState. With depth test and depth
        // write on, and no blending, the baseline passes the order check that preparation makes.
        ds.depth_func = 2;
        // Only the first 32 bytes of the record live in this field. The remaining eight belong in
        // depth_stencil_extra and stay zero here, as stencil is off.
        std::memcpy(s.depth_stencil, &ds, 32);
        // Triangle list, 36 indices at 0x2000 and one instance. In the command, i[0] holds the
        // index count, i[2] the first instance and i[3] the instance count, which is what the
        // tests below alter.
        command = indexed_draw_command(4, 1, 36, gpu + 0x2000, 0, 0, 1);
        streams.used_mask = 1;
        targets = TargetSet{};
        targets.color_count = 1;
        targets.color[0] = 0x1234;

        // The cases edit the draw and the layout in place, so both are rebuilt from their defaults
        // instead of being patched field by field.
        draw = TemplateDraw{};
        layout = DescriptorLayoutRecord{};
        draw.command_buffer = reinterpret_cast<VkCommandBuffer>(uintptr_t{0xcb});
        draw.targets = &targets;
        draw.primitive = 4;
        draw.indexed = true;
        draw.draw = &command;
        draw.stages = &stages;
        draw.vertex = vertex;
        draw.fragment = fragment;
        draw.layout = &layout;
        draw.pipeline = reinterpret_cast<VkPipeline>(uintptr_t{0x99});
        draw.streams = &streams;

        request.vertex = vertex;
        request.fragment = fragment;
        request.draw = &command;
        request.primitive = 4;
        request.targets = &targets;
        request.formats = &formats;
        // Points at the live global state, so what a case changes after SetUp is what the
        // preparation reads.
        request.state = &replay_state();
        request.sample_count = 1;
        request.layout = &layout;
    }

    // Computes the key of the unmodified draw from the members. It uses the fixture's vertex
    // record, so it does not follow a test that puts another shader into draw.vertex.
    uint64_t hash() const { return template_key_hash(vertex, fragment, &layout, 4, true, command); }

public:
    // The members are public because the case tables reach them through a Templates reference
    // inside plain lambdas, where protected access from the derived test class is not allowed.
    uint64_t gpu = 0;
    const ShaderRecord* vertex = nullptr;
    const ShaderRecord* fragment = nullptr;
    ShaderStageList stages;
    DescriptorLayoutRecord layout{};
    Cmd command{};
    TemplateVertexStreams streams{};
    TargetSet targets{};
    TargetFormats formats{};
    TemplateDraw draw{};
    DrawPipelineRequest request{};
};

TEST_F(Templates, AdmissionSkipsTheFirstSightingAndCapturesTheSecond) {
    ASSERT_TRUE(template_admission_enabled());
    capture_template(draw);
    // Held by reference, so the checks after the second capture read the updated counters without
    // fetching them again.
    TemplateCounters& c = template_counters();
    EXPECT_EQ(c.considered, 1u);
    EXPECT_EQ(c.skipped, 1u);
    EXPECT_EQ(c.captures, 0u);
    // A skipped attempt leaves no current template, which is told by -1. The tests therefore check
    // for a value of at least zero before they use it as a slot number.
    EXPECT_EQ(current_template(), -1);

    capture_template(draw);
    EXPECT_EQ(c.eligible, 1u);
    EXPECT_EQ(c.captures, 1u);
    ASSERT_GE(current_template(), 0);
    const Template& t = template_slot(uint32_t(current_template()));
    EXPECT_EQ(t.state.load(), 1);
    EXPECT_EQ(t.hash, hash());
    EXPECT_EQ(t.instance_index, 0);
    EXPECT_EQ(t.instance_address, gpu + 0x100);
    // The only uniform block of this shader is the per-instance one. It is remembered by its
    // address and left out of the compared ranges, since its contents are what may differ from
    // draw to draw.
    EXPECT_TRUE(t.uniforms.empty());
    ASSERT_EQ(t.vertex_ranges.size(), 1u);
    // The default check mask neither copies vertex nor index bytes.
    EXPECT_TRUE(t.vertex_ranges[0].bytes.empty());
    // 36 indices of two bytes each make 72 bytes.
    EXPECT_EQ(t.index_range.size, 72u);
    EXPECT_TRUE(t.index_range.bytes.empty());
    // The fixed-function block is compared four bytes at a time.
    EXPECT_EQ(t.fixed.size(), fixed_function_block_size());
    EXPECT_EQ(t.fixed.size() % 4, 0u);

    // A new pass forgets what was seen: the key counts as skipped again.
    ++g_world.pass_serial;
    capture_template(draw);
    EXPECT_EQ(c.skipped, 2u);
}

// The admission entry is chosen by the top bits of the key's hash: shifting a 64-bit value right
// by 51 leaves 13 bits, so 8192 entries. Two keys with equal top bits share one entry, and the
// later one replaces the earlier.
TEST_F(Templates, AnotherKeyOnTheAdmissionEntryCountsACollision) {
    capture_template(draw);
    // Same home entry, other key: found by varying the index count.
    const uint64_t home = hash() >> 51;
    Cmd other = command;
    // Starts at 37 because 36 is the draw's own count. About one count in 8192 lands on the wanted
    // entry, so a million tries are ample, and the ASSERT below stops the test should none do so.
    for (int32_t count = 37; count < 1 << 20; ++count) {
        other.i[0] = count;
        if (template_key_hash(vertex, fragment, &layout, 4, true, other) >> 51 == home) break;
    }
    ASSERT_EQ(template_key_hash(vertex, fragment, &layout, 4, true, other) >> 51, home);
    TemplateDraw d = draw;
    d.draw = &other;
    // This finds the first draw's key in the entry, so it counts a collision, and it is a first
    // sighting itself, so it is skipped as well.
    capture_template(d);
    EXPECT_EQ(template_counters().collisions, 1u);
    EXPECT_EQ(template_counters().skipped, 2u);
    capture_template(draw); // the entry now holds the other key
    EXPECT_EQ(template_counters().skipped, 3u);
}

// One refusal per case, each counted under its reason and nothing captured.
TEST_F(Templates, RefusalsCountTheirReason) {
    // The arrange step is a plain function pointer and the counter a pointer to member, so one
    // loop can set up each case and check exactly the counter it names.
    struct Case {
        const char* name;
        void (*arrange)(Templates&);
        uint64_t TemplateCounters::*counter;
    };
    const Case cases[] = {
        {"no pass", [](Templates&) { g_world.pass_open = false; },
         &TemplateCounters::refused_rendering},
        {"texture status", [](Templates& f) { f.draw.texture_status = 1; },
         &TemplateCounters::refused_textures},
        {"quads", [](Templates& f) { f.draw.primitive = 7; }, &TemplateCounters::refused_layout},
        {"dynamic uniform buffers", [](Templates& f) { f.layout.dynamic_ubo_mask = 1; },
         &TemplateCounters::refused_layout},
        {"storage-sourced buffers", [](Templates&) { g_world.summary.storage_sourced = true; },
         &TemplateCounters::refused_storage},
        {"images", [](Templates&) { g_world.summary.images = true; },
         &TemplateCounters::refused_storage},
        {"two instance bindings", [](Templates&) { g_world.two_instances = true; },
         &TemplateCounters::refused_uniforms},
        {"descriptor values not valid",
         [](Templates& f) {
             // The layout stores only a pointer to the offsets, so they are static in order to
             // outlive the lambda that sets them.
             static const DescriptorSetLayoutOffsets offsets;
             f.layout.offsets[0] = &offsets;
         },
         &TemplateCounters::refused_values},
        {"instance binding beyond the descriptor values",
         [](Templates& f) {
             static const DescriptorSetLayoutOffsets offsets;
             f.layout.offsets[0] = &offsets;
             // Copies the installed hooks and replaces just the snapshot, so the others keep
             // answering as before. The SetUp of the next case installs the default one again.
             TemplateHooks h = template_hooks();
             h.descriptor_snapshot = [](std::vector<CompactDescriptorValue>& values,
                                        VkDescriptorSet(&)[kLayoutSets]) {
                 values.clear();
                 // The values are declared valid but the list is empty, so the instance binding
                 // has no entry in it. This gets past the check of the previous case and reaches
                 // the uniform one.
                 return true;
             };
             set_template_hooks(h);
         },
         &TemplateCounters::refused_uniforms},
        {"vertex stream unmapped", [](Templates&) { replay_state().vertex_buffers[0].address = 8; },
         &TemplateCounters::refused_vertex},
        {"vertex stream past its pool",
         [](Templates& f) {
             // Starts 0x100 bytes before the end and asks for 0x200, so the first half is mapped
             // and the second is not. A start address inside the pool must not be enough.
             replay_state().vertex_buffers[0] = {f.gpu + kPoolSize - 0x100, 0x200};
         },
         &TemplateCounters::refused_vertex},
        {"index range past its pool", [](Templates& f) { f.command.a0 = f.gpu + kPoolSize - 8; },
         &TemplateCounters::refused_index},
        {"index range in compute output",
         [](Templates&) { nx::test::insert_compute_written(g_memory + 0x2000, 72); },
         &TemplateCounters::refused_index},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has run SetUp only once for the whole test. Calling it here undoes the
        // previous case and sets the counters to zero, without which the exact counts below would
        // add up across cases.
        SetUp();
        c.arrange(*this);
        capture_template(draw); // admission's first sighting
        // Some refusals come before admission and count on the first attempt, others only after a
        // key was seen once. Trying again only while the counter is zero keeps the expected count
        // at one for both kinds.
        if (!(template_counters().*c.counter)) capture_template(draw);
        EXPECT_EQ(template_counters().*c.counter, 1u);
        EXPECT_EQ(template_counters().captures, 0u);
    }
}

TEST_F(Templates, AVertexStreamInComputeOutputIsAnEarlyRefusal) {
    ASSERT_TRUE(early_capture_checks());
    // Marks just the first 16 bytes of the 0x300-byte stream: a partial overlap with compute
    // output is enough for the refusal.
    nx::test::insert_compute_written(g_memory + 0x1000, 16);
    capture_template(draw);
    capture_template(draw);
    EXPECT_EQ(template_counters().refused_vertex, 1u);
    EXPECT_EQ(template_counters().early_vertex_refusals, 1u);
    // The refusal came after the slot choice: that slot holds the new key,
    // not valid.
    ASSERT_GE(current_template(), 0);
    EXPECT_EQ(template_slot(uint32_t(current_template())).hash, hash());
    EXPECT_EQ(template_slot(uint32_t(current_template())).state.load(), 0);
}

TEST_F(Templates, AFifthKeyInAFullSetEvictsTheHomeSlot) {
    const uint64_t h = hash();
    const uint32_t home = uint32_t(h >> 51);
    // A set is the home slot and the three others reached by flipping its two lowest bits. For
    // home 102 the order is 102, 103, 100, 101.
    for (uint32_t k = 0; k < 4; ++k) {
        Template& t = template_slot(home ^ k);
        // Gives each slot a hash that differs from h, so none can be taken as a match. Epoch, pass
        // serial and state are then made current, so none counts as free either, and the home slot
        // is what remains.
        t.hash = h + 1 + k;
        t.epoch = batching_state_epoch();
        t.pass_serial = g_world.pass_serial;
        t.state.store(1);
    }
    EXPECT_EQ(choose_template_slot(h), home);
    // The first attempt is stopped by admission and leaves the set alone. The second one takes the
    // home slot and counts the single eviction.
    capture_template(draw);
    capture_template(draw);
    EXPECT_EQ(template_counters().evictions, 1u);
    EXPECT_EQ(current_template(), int32_t(home));
    EXPECT_EQ(template_slot(home).hash, h);

    // Stale templates are not live: an older epoch frees its slot.
    for (uint32_t k = 1; k < 4; ++k) template_slot(home ^ k).hash = h + 10 + k;
    // Slot home ^ 2 is now the only stale one. It is chosen before the home slot, which still
    // holds the valid template captured above.
    template_slot(home ^ 2).epoch = 0;
    EXPECT_EQ(choose_template_slot(h + 99), home ^ 2);
    // A stored hash wins over a free slot, valid or not.
    template_slot(home ^ 3).hash = h + 99;
    template_slot(home ^ 3).state.store(0);
    EXPECT_EQ(choose_template_slot(h + 99), home ^ 3);
}

TEST_F(Templates, AUniformRangePastItsPoolIsCapturedAsUnmapped) {
    // A second block at binding 5 (constant buffer 4) whose bound size runs
    // past the pool's end.
    static ShaderRecord vs =
        make_record(kBlockKey, ShaderStage::vertex, "template_block_indexed_vert");
    // The draw reaches its vertex shader by two ways, the stage list and the vertex pointer, so
    // both are changed together.
    stages[0] = &vs;
    draw.vertex = &vs;
    // Only 0x40 of the 0x1000 bytes lie inside the pool. Unlike a vertex or index range past the
    // end, this does not refuse the capture.
    replay_state().uniform[0][1] = {gpu + kPoolSize - 0x40, 0x1000};
    capture_template(draw);
    capture_template(draw);
    ASSERT_EQ(template_counters().captures, 1u);
    const Template& t = template_slot(uint32_t(current_template()));
    ASSERT_EQ(t.uniforms.size(), 1u);
    EXPECT_EQ(t.uniforms[0].address, gpu + kPoolSize - 0x40);
    // An address with no bytes is how the template marks a uniform range it could not read.
    EXPECT_TRUE(t.uniforms[0].bytes.empty());
    // An empty range tolerates the same unmapped binding, not a mapped one.
    EXPECT_TRUE(compare_template_uniforms(draw, t));
    // The binding now lies wholly inside the pool, so its bytes can be read but there is no copy
    // to hold them against. The comparison has to fail, not pass for lack of data.
    replay_state().uniform[0][1] = {gpu + 0x800, 0x40};
    EXPECT_FALSE(compare_template_uniforms(draw, t));
}

TEST_F(Templates, UniformBytesAreComparedWithTheCopy) {
    static ShaderRecord vs =
        make_record(kBlockKey, ShaderStage::vertex, "template_block_indexed_vert");
    stages[0] = &vs;
    draw.vertex = &vs;
    // The second block covers 0x800 to 0x83F, with one non-zero byte so that the copy is not all
    // zeros.
    replay_state().uniform[0][1] = {gpu + 0x800, 0x40};
    g_memory[0x800] = 5;
    capture_template(draw);
    capture_template(draw);
    ASSERT_EQ(template_counters().captures, 1u);
    const Template& t = template_slot(uint32_t(current_template()));
    ASSERT_EQ(t.uniforms.size(), 1u);
    EXPECT_EQ(t.uniforms[0].bytes.size(), 0x40u);
    EXPECT_TRUE(compare_template_uniforms(draw, t));
    // The matrix itself is never compared.
    g_memory[0x100] = 9;
    EXPECT_TRUE(compare_template_uniforms(draw, t));
    // The last byte of the range, 0x800 + 0x40 - 1, shows that the comparison runs to the very
    // end.
    g_memory[0x83f] = 1;
    EXPECT_FALSE(compare_template_uniforms(draw, t));
    // Puts the byte back, so the next failure can come only from the compute mark. It must come
    // although the bytes in the pool equal the copy again.
    g_memory[0x83f] = 0;
    nx::test::insert_compute_written(g_memory + 0x800, 4);
    EXPECT_FALSE(compare_template_uniforms(draw, t));
}

TEST_F(Templates, CapturedRangesAreUnchangedOnlyWhileTheirBytesAre) {
    CapturedRange r{gpu + 0x40, 4, {1, 2, 3, 4}};
    std::memcpy(g_memory + 0x40, r.bytes.data(), 4);
    EXPECT_TRUE(r.unchanged());
    // Changes the last of the four bytes, so a comparison that stopped early would miss it.
    g_memory[0x43] = 7;
    EXPECT_FALSE(r.unchanged());
    // A range without bytes has nothing to compare and counts as unchanged.
    EXPECT_TRUE(CapturedRange{}.unchanged());
    // Two of the four bytes lie past the pool. The copy is all zeros, as is the pool's end, so a
    // match on the readable part cannot explain the answer: the bounds check has to reject the
    // range.
    CapturedRange past{gpu + kPoolSize - 2, 4, {0, 0, 0, 0}};
    EXPECT_FALSE(past.unchanged());
}

TEST_F(Templates, PreparationMakesTheVariantPipeline) {
    capture_template(draw);
    capture_template(draw);
    prepare_template_instancing(draw, request);
    const TemplateCounters& c = template_counters();
    EXPECT_EQ(c.after_capture, 1u);
    // Prepared variants are numbered like the templates, so the slot of the current template finds
    // the one that belongs to it.
    const PreparedVariant& p = prepared_variant(uint32_t(current_template()));
    ASSERT_TRUE(p.ready);
    EXPECT_EQ(p.pipeline, reinterpret_cast<VkPipeline>(uintptr_t{0x5151}));
    ASSERT_NE(p.variant, nullptr);
    EXPECT_EQ(p.variant->key, kBlockKey);
    // The variant keeps the shader's key but not its code: the words are a rewritten copy, and the
    // record given in stays as it was.
    EXPECT_NE(p.variant->words, vertex->words);
    EXPECT_EQ(p.capture_stamp, 1u);
    ASSERT_TRUE(p.has_tower_packet);
    EXPECT_EQ(p.tower.index_count, 36u);
    EXPECT_EQ(p.tower.color_mask, 0x101u);
    write_variant("template_block_variant", p.variant->words);
}

// Each of these draws is captured without complaint and is turned down only by the preparation.
// That is why the loop asserts one capture first: it shows that the counter was raised in the
// later step.
TEST_F(Templates, PreparationChecksShapeStateAndMatrix) {
    struct Case {
        const char* name;
        void (*arrange)(Templates&);
        uint64_t TemplateCounters::*counter;
    };
    const Case cases[] = {
        {"instanced draw", [](Templates& f) { f.command.i[3] = 2; }, &TemplateCounters::shape},
        {"first instance", [](Templates& f) { f.command.i[2] = 1; }, &TemplateCounters::shape},
        {"blending", [](Templates&) { replay_state().color_state[3] = 1; },
         &TemplateCounters::order_sensitive},
        {"128-byte matrix", [](Templates&) { replay_state().uniform[0][0].size = 128; },
         &TemplateCounters::matrix_size},
        {"no first set",
         [](Templates&) {
             TemplateHooks h = template_hooks();
             h.descriptor_snapshot = [](std::vector<CompactDescriptorValue>&,
                                        VkDescriptorSet(&sets)[kLayoutSets]) {
                 // Clears the set that the default hook hands out. The capture still succeeds,
                 // since it does not depend on the set.
                 for (auto& s : sets) s = VK_NULL_HANDLE;
                 return false;
             };
             set_template_hooks(h);
         },
         &TemplateCounters::template_refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.arrange(*this);
        capture_template(draw);
        capture_template(draw);
        ASSERT_EQ(template_counters().captures, 1u);
        prepare_template_instancing(draw, request);
        EXPECT_EQ(template_counters().*c.counter, 1u);
        // A refused preparation must not leave a variant marked ready in the template's slot, as
        // the slot number alone leads to it.
        EXPECT_FALSE(prepared_variant(uint32_t(current_template())).ready);
    }
}

TEST_F(Templates, ACandidateWithOtherWordsHasNoVariantRemembered) {
    static ShaderRecord other = [] {
        ShaderRecord r =
            make_record("feedfacecafe0002", ShaderStage::vertex, "template_block_vert");
        std::vector<uint32_t> expected = r.words;
        // Flipping one bit of the last word is enough: the module has the right key and length but
        // is not word for word the expected one.
        expected.back() ^= 1; // the table expects a module that is not this one
        testing::add_batch_candidate(r.key, expected);
        return r;
    }();
    // Being a candidate depends on the key alone. The words are compared only when the variant is
    // made, which is where this record fails.
    EXPECT_TRUE(is_batch_candidate_shader(&other));
    stages[0] = &other;
    draw.vertex = &other;
    request.vertex = &other;
    capture_template(draw);
    capture_template(draw);
    prepare_template_instancing(draw, request);
    EXPECT_EQ(template_counters().no_variant, 1u);
    EXPECT_FALSE(prepared_variant(uint32_t(current_template())).ready);
    // Remembered: a row matching it added afterwards changes nothing.
    testing::add_batch_candidate(other.key, other.words);
    // The absence was stored for this record, so the answer stays null although a matching row now
    // exists. Rows therefore have to be in place before a shader is first asked about.
    EXPECT_EQ(instanced_variant(&other), nullptr);
}

TEST_F(Templates, CandidatesAreKnownByTheirSixteenCharacterKey) {
    ShaderRecord r;
    r.key = "45e7f81feab52bc4";
    EXPECT_TRUE(is_batch_candidate_shader(&r));
    // The known rows carry no module yet: no variant for anything.
    EXPECT_EQ(instanced_variant(&r), nullptr);
    // A trailing space makes 17 characters. A comparison of just the first sixteen would accept
    // it.
    r.key = "45e7f81feab52bc4 ";
    EXPECT_FALSE(is_batch_candidate_shader(&r));
    // Keys are compared as text, so the same digits in upper case are another key.
    r.key = "45E7F81FEAB52BC4";
    EXPECT_FALSE(is_batch_candidate_shader(&r));
    EXPECT_FALSE(is_batch_candidate_shader(nullptr));
    EXPECT_EQ(known_batch_candidates().size(), 6u);
}

TEST_F(Templates, TheRewriteLeavesModulesWithoutTheBlockAlone) {
    std::vector<uint32_t> words = test::fixture_words("template_solid_frag");
    const std::vector<uint32_t> before = words;
    // The return value tells whether the module was rewritten. On false the words must be left
    // untouched, so the caller can go on using them.
    EXPECT_FALSE(rewrite_for_instancing(words));
    EXPECT_EQ(words, before);
    // Five header words with the SPIR-V magic number, then an instruction whose high half claims
    // 65535 words where only one is present. The walk over the instructions has to check that
    // length against the end of the module.
    std::vector<uint32_t> junk = {0x07230203, 0x10000, 0, 10, 0, 0xFFFF0011};
    EXPECT_FALSE(rewrite_for_instancing(junk));
    std::vector<uint32_t> indexed = test::fixture_words("template_block_indexed_vert");
    ASSERT_TRUE(rewrite_for_instancing(indexed));
    write_variant("template_block_indexed_variant", indexed);
}

TEST_F(Templates, The262144thAttemptPrintsBothLines) {
    g_world.pass_open = false;
    test::StderrCapture capture;
    // With the pass closed each attempt is refused at once, but it still counts as tried. One
    // short of 262144, which is 2 to the power of 18, nothing may have been printed.
    for (uint32_t k = 0; k < 262143; ++k) capture_template(draw);
    EXPECT_EQ(capture.text().find("cmd96"), std::string::npos);
    capture_template(draw);
    const std::string text = capture.text();
    EXPECT_NE(text.find("cmd97: 0 live templates evicted by another key"), std::string::npos);
    EXPECT_NE(text.find("cmd96: 262144 captures tried; vertex refusals: null 0, over 64 KB 0, "
                        "written 0; early vertex refusals 0"),
              std::string::npos)
        << text;
}

// Only state under which the nearest fragment wins whatever the order: a
// draw that leaves depth or a channel unwritten, or tests what an earlier
// draw left, is order-sensitive.
TEST(OrderInsensitiveState, OnlyWhereTheNearestFragmentWinsInAnyOrder) {
    constexpr uint32_t kAlways = 8, kEqual = 3;
    // The table fills these fields by position. In "stencil replace" the 2 is the depth function,
    // the next two values 1 and 1 keep the stencil on a failed stencil or depth test, and 3
    // replaces it on a pass. The fields with defaults are given only by cases that need them.
    struct Case {
        const char* name;
        uint8_t depth_test, depth_write, stencil;
        uint32_t func, fail, depth_fail, pass;
        bool blend, coverage, expected;
        uint8_t second_channels = 0xF; // target 1 of two
        bool depth_bounds = false;
        uint32_t stencil_func = kAlways;
        uint8_t stencil_write_mask = 0xFF;
    };
    const Case cases[] = {
        {"less", 1, 1, 0, 2, 0, 0, 0, false, false, true},
        {"lequal", 1, 1, 0, 4, 0, 0, 0, false, false, true},
        {"no depth write", 1, 0, 0, 2, 0, 0, 0, false, false, false},
        {"lequal without depth write", 1, 0, 0, 4, 0, 0, 0, false, false, false},
        {"no depth test", 0, 1, 0, 2, 0, 0, 0, false, false, false},
        {"greater", 1, 1, 0, 5, 0, 0, 0, false, false, false},
        {"blending", 1, 1, 0, 2, 0, 0, 0, true, false, false},
        {"alpha to coverage", 1, 1, 0, 2, 0, 0, 0, false, true, false},
        {"a target's alpha left alone", 1, 1, 0, 2, 0, 0, 0, false, false, false, 0x7},
        {"a target not written", 1, 1, 0, 2, 0, 0, 0, false, false, false, 0x0},
        {"depth bounds", 1, 1, 0, 2, 0, 0, 0, false, false, false, 0xF, true},
        {"stencil keep", 1, 1, 1, 2, 1, 1, 1, false, false, true},
        {"stencil keep, any test", 1, 1, 1, 2, 1, 1, 1, false, false, true, 0xF, false, kEqual},
        {"stencil replace", 1, 1, 1, 2, 1, 1, 3, false, false, true},
        {"stencil replace after a test", 1, 1, 1, 2, 1, 1, 3, false, false, false, 0xF, false,
         kEqual},
        {"stencil replace of some bits", 1, 1, 1, 2, 1, 1, 3, false, false, false, 0xF, false,
         kAlways, 0x0F},
        {"stencil lequal", 1, 1, 1, 4, 1, 1, 1, false, false, false},
        {"stencil no depth write", 1, 0, 1, 2, 1, 1, 1, false, false, false},
        {"stencil fail zero", 1, 1, 1, 2, 2, 1, 1, false, false, false},
        {"stencil incr", 1, 1, 1, 2, 1, 1, 4, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReplayState& s = replay_state();
        s = ReplayState{};
        DepthStencilRecord ds{};
        ds.depth_test = c.depth_test;
        ds.depth_write = c.depth_write;
        ds.stencil_test = c.stencil;
        ds.depth_func = c.func;
        // Both faces get the same stencil values, so each case tests one rule and not a difference
        // between front and back.
        ds.stencil_func[0] = ds.stencil_func[1] = c.stencil_func;
        ds.fail_op[0] = ds.fail_op[1] = c.fail;
        ds.depth_fail_op[0] = ds.depth_fail_op[1] = c.depth_fail;
        ds.pass_op[0] = ds.pass_op[1] = c.pass;
        std::memcpy(s.depth_stencil, &ds, 32);
        // The record is split in two in the replay state: bytes 0 to 31 above, and bytes 32 to 39
        // here. Without the second copy the tail of the stencil settings would stay zero.
        std::memcpy(&s.depth_stencil_extra, reinterpret_cast<uint8_t*>(&ds) + 32, 8);
        s.color_state[7] = c.blend ? 1 : 0;
        s.multisample_enable = c.coverage;
        s.channel_mask[0] = 0xF;
        s.channel_mask[1] = c.second_channels;
        s.depth_stencil_values.depth_bounds_enable = c.depth_bounds;
        s.depth_stencil_values.stencil_write_mask[0] = c.stencil_write_mask;
        s.depth_stencil_values.stencil_write_mask[1] = c.stencil_write_mask;
        // With two targets, the mask of target 1 takes part. In "a target not written" that mask
        // is 0, so the answer here is false, while the same state asked about one target gives
        // true.
        EXPECT_EQ(state_is_order_insensitive(2), c.expected);
        // Masks of targets the pass does not have do not count.
        EXPECT_EQ(state_is_order_insensitive(1), c.expected || c.second_channels != 0xF);
    }
}

TEST(DrawCommands, AgreeInOpModeMaskAddressAndIntegers) {
    const Cmd a = indexed_draw_command(4, 1, 36, 0x1000, 0, 0, 1);
    Cmd b = a;
    b.f[0] = 1.0f; // not part of the comparison
    EXPECT_TRUE(same_draw_command(a, b));
    // Adds one to each of the four integers in turn, starting from a fresh copy, so every one of
    // them has to take part in the comparison.
    for (int k = 0; k < 4; ++k) {
        b = a;
        b.i[k] += 1;
        EXPECT_FALSE(same_draw_command(a, b));
    }
    b = a;
    // One 16-bit index further on: the same count read from another place is another draw.
    b.a0 += 2;
    EXPECT_FALSE(same_draw_command(a, b));
    b = a;
    b.mask = 2;
    EXPECT_FALSE(same_draw_command(a, b));
    EXPECT_TRUE(same_byte_vectors({1, 2}, {1, 2}));
    // Equal up to the shorter length is not equal, so the sizes have to be compared as well.
    EXPECT_FALSE(same_byte_vectors({1, 2}, {1, 2, 0}));
}

// The scope cache asks the test once per record while it stays cached; the
// second way keeps a record that a colliding one pushed out.
int g_scope_calls = 0;
// Counts each real question, which lets the test tell a cached answer from a fresh one. Only the
// key "in" is in scope.
bool counted_scope(const ShaderRecord* r) {
    ++g_scope_calls;
    return r->key == "in";
}

TEST(ShaderScope, CachesAnswersInTwoWays) {
    ASSERT_TRUE(shader_scope_two_way());
    testing::set_shader_scope_test(counted_scope);
    // Two records that share a cache index, found among many.
    auto index = [](const ShaderRecord* r) {
        // Must stay the same as the cache's own index, or the two records found would not collide
        // there. It folds two parts of the address into 256 values: 0x1230 gives (0x123 ^ 0x1) &
        // 0xFF, which is 0x22.
        const uintptr_t a = reinterpret_cast<uintptr_t>(r);
        return ((a >> 4) ^ (a >> 12)) & 0xFF;
    };
    // 4096 records over 256 indices give about sixteen for each, so a partner for the first is
    // found. Being static, the records keep their addresses valid after the test.
    static std::vector<ShaderRecord> pool(4096);
    ShaderRecord* first = &pool[0];
    ShaderRecord* second = nullptr;
    for (ShaderRecord& r : pool)
        if (&r != first && index(&r) == index(first)) {
            second = &r;
            break;
        }
    ASSERT_NE(second, nullptr);
    first->key = "in";
    second->key = "out";
    EXPECT_TRUE(shader_scope_cached(first));
    EXPECT_TRUE(shader_scope_cached(first));
    EXPECT_EQ(g_scope_calls, 1);
    EXPECT_FALSE(shader_scope_cached(second)); // first moves to way 2
    EXPECT_TRUE(shader_scope_cached(first));   // hit in way 2
    // Two calls for two records: the first was not asked again after the second took its place in
    // way 1. With a single way this would be a third call.
    EXPECT_EQ(g_scope_calls, 2);
    // Without a shader the answer is true, and neither the cache nor the counting test is
    // consulted for it.
    EXPECT_TRUE(shader_scope_cached(nullptr));
    EXPECT_EQ(g_scope_calls, 2);
    // Removes the counting test again, as the setting is global and would reach later tests in the
    // process.
    testing::set_shader_scope_test(nullptr);
}

} // namespace
} // namespace nx::nvn
