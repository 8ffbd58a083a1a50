// Buffer sources on the software driver: staged sizes from static extents
// and compute writes, shared zero blocks, the per-submission block caches,
// the storage chain's order and the generic-bypass counter.
#include "nx/fast/uniform_reads.h"
#include "nx/fast/uniform_staging.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/material_linker.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/submit_hooks.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"
#include "nx/nvn/vulkan/upload_buffer.h"
#include "nx/pace/skin_palette.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/skin_output_memo.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/skin/compute_written.h"
#include "tests/support/child_process.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

// Builds uniform, storage and driver blocks from the global replay state and hand-filled recipes,
// then checks the sizes, cache counts and observed calls that come out. The backing memory is one
// 64 KiB array installed as a pool, so g_gpu_base + x and g_memory + x name the same byte. Fixture
// tests share one Vulkan device and start each from a cleared replay state and a new submission.
// Behaviour that hangs on environment switches is tested in pairs: a parent test starts a
// DISABLED_ test by name in a child process with the variables set, then judges its exit code and
// captured output.
alignas(4096) uint8_t g_memory[1 << 16];
uint64_t g_gpu_base = 0;

// The function-local static makes the install happen once per process, however often this is
// called; later calls only store the same base again. The child-process tests do not use the
// fixture, so those that touch pool memory call this themselves.
void install_pool() {
    static const uint64_t gpu = nx::test::install_host_pool(0x7100000000, g_memory);
    g_gpu_base = gpu;
}

ShaderRecord record(ShaderStage stage) {
    ShaderRecord r;
    r.stage = stage;
    return r;
}

// The log is process-wide because the observers that fill it are free functions with no state of
// their own. SetUp empties it, and a test that loops over cases must clear it again for each case.
std::vector<std::string>& calls() {
    static std::vector<std::string> list;
    return list;
}

// The device lives for the whole suite, while everything a test can change (replay state, caches,
// compute-written ranges, call log) is put back before each one. No test may therefore count on
// what the one before it left.
class BufferSources : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // As the program's wiring joins the staging to the submission's list.
        fast::set_staging_write_back(queue_pending_write_back);
        std::lock_guard lock(vulkan_mutex());
        // Only the result is kept here. SetUp asserts it, so without a device each test of the
        // suite fails there and its body is skipped.
        created_ = create_vulkan_device();
    }
    static void TearDownTestSuite() { nx::nvn::testing::destroy_vulkan_context(); }
    void SetUp() override {
        ASSERT_TRUE(created_);
        install_pool();
        reset_upload_bump();
        // Opens a new submission for the buffer sources, which empties the per-submission caches.
        // Without it the tests that fill a table to its 32 entries would start with some of them
        // taken.
        begin_submit_buffer_sources();
        replay_state() = ReplayState{};
        nx::test::clear_compute_written();
        calls().clear();
    }
    // Validation messages become non-fatal failures, so a test fails on one even when all its own
    // expectations hold.
    void TearDown() override {
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    // A uniform block of a vertex shader at cbuf 3 + slot, bound to
    // `length` bytes at `offset` of the pool (0: nothing bound).
    MaterialRecipe uniform(uint32_t slot, uint64_t offset, uint64_t length, uint32_t extent) {
        // A length of 0 also forces the address to 0, whatever `offset` says, so the slot reads as
        // unbound rather than as an empty range inside the pool.
        replay_state().uniform[0][slot] = {length ? g_gpu_base + offset : 0, length};
        MaterialRecipe r;
        // The recipe only points at the fixture's shader record, so it must not outlive the test
        // that made it.
        r.shader = &vertex_;
        r.set = 0;
        // Binding numbers run one ahead of the cbuf: slot 0 is cbuf 3 at binding 4, slot 1 is cbuf
        // 4 at binding 5. transform_shader below uses the same pairing.
        r.binding_number = slot + 4;
        r.descriptor_type = 6;
        r.stage_index = 0;
        r.slot = slot;
        r.uniform_reader = 1;
        r.set0_uniform = 1;
        r.static_extent = extent;
        return r;
    }
    // Picks the builder by role, as opposed to calling one directly, and takes the Vulkan mutex
    // itself. Tests that already hold the mutex call the builders directly instead.
    MaterialBufferBinding build(const MaterialRecipe& r) {
        MaterialBufferBinding out;
        MaterialBuildScratch scratch;
        std::lock_guard lock(vulkan_mutex());
        material_build_for_role(BindingKind::uniform_block)(out, VK_NULL_HANDLE, r, scratch);
        return out;
    }
    static inline bool created_ = false;
    // Recipes keep its address, which is why it is a member and not a temporary.
    ShaderRecord vertex_ = record(ShaderStage::vertex);
};

// Each case resolves the source and then builds the binding from the same recipe. An extent of 96
// pads to 128 whether 256 or 40 bytes are bound; a compute-written range loses that bound and
// falls back to 4096, as does an extent of 0; a rewritten block takes 65536 with or without
// extents.
TEST_F(BufferSources, UniformBlocksAreStagedWithTheBytesTheShaderReads) {
    // Read from the running configuration, so the same table serves both settings: it picks which
    // of the two staged columns applies.
    const bool extents = uniform_static_extent_enabled();
    struct Case {
        const char* what;
        uint64_t length;
        uint32_t extent;
        bool compute_writes, rewritten;
        uint32_t staged, staged_without_extents;
    };
    for (const Case c : {Case{"whole block", 256, 96, false, false, 128, 4096},
                         Case{"40 bytes of 96", 40, 96, false, false, 128, 4096},
                         Case{"40 bytes of 96, compute-written", 40, 96, true, false, 4096, 4096},
                         Case{"rewritten", 40, 96, false, true, 65536, 65536},
                         Case{"unbounded", 40, 0, false, false, 4096, 4096}}) {
        // All cases use the same address, so a range noted by the compute-written case would
        // otherwise still be there for the cases after it.
        nx::test::clear_compute_written();
        MaterialRecipe r = uniform(1, 0x1000, c.length, c.extent);
        r.rewritten = c.rewritten;
        if (c.compute_writes) nx::test::insert_compute_written(g_memory + 0x1000, c.length);
        UniformSource source;
        resolve_uniform_source(source, r);
        EXPECT_EQ(source.bound, g_memory + 0x1000) << c.what;
        EXPECT_EQ(source.length, c.length) << c.what;
        EXPECT_EQ(source.padded, extents ? c.staged : c.staged_without_extents) << c.what;
        const MaterialBufferBinding b = build(r);
        EXPECT_NE(b.buffer, VK_NULL_HANDLE) << c.what;
        // The bound bytes are staged whole; the padded size is the least.
        EXPECT_EQ(b.range, std::max<uint64_t>(source.padded, c.length)) << c.what;
    }
}

// The first range starts 32 bytes before the pool's end, so 32 of its 4096 bytes remain. The
// second starts 64 KiB past the end and resolves as nothing bound. The same UniformSource is used
// twice, so the second call must overwrite the pointer and length the first one left.
TEST_F(BufferSources, ABoundRangeIsClampedToItsPool) {
    MaterialRecipe r = uniform(2, sizeof g_memory - 32, 4096, 0);
    UniformSource source;
    resolve_uniform_source(source, r);
    EXPECT_EQ(source.length, 32u);
    replay_state().uniform[0][2] = {g_gpu_base + sizeof g_memory + 0x10000, 64};
    resolve_uniform_source(source, r);
    EXPECT_EQ(source.bound, nullptr);
    EXPECT_EQ(source.length, 0u);
}

// The two recipes differ only in their slot, 3 and 4, and neither has anything bound. Sharing
// shows as the same buffer at the same offset; the expected 128 comes from the extent of 96, hence
// the skip when extents are off.
TEST_F(BufferSources, EmptyBlocksOfOneSizeShareOneUploadUnlessDedupIsOff) {
    if (!uniform_static_extent_enabled()) GTEST_SKIP() << "needs static extents";
    const MaterialRecipe a = uniform(3, 0, 0, 96);
    const MaterialRecipe b = uniform(4, 0, 0, 96);
    const MaterialBufferBinding first = build(a), second = build(b);
    EXPECT_EQ(first.range, 128u);
    EXPECT_EQ(second.range, 128u);
    const bool shared = first.buffer == second.buffer && first.offset == second.offset;
    EXPECT_EQ(shared, !no_dedup_switch());
}

// The cache holds 32 sizes per submission and does not evict. Widths 100 to 131 fill it, width 132
// is built fresh both times it is drawn, and width 100 is found again: 32 + 1 = 33 cached, 2
// fresh. The cached count thus includes the draw that first fills an entry.
TEST_F(BufferSources, ThirtyThreeRenderSizesLeaveTheLastOneFresh) {
    MaterialRecipe r;
    r.shader = &vertex_;
    std::lock_guard lock(vulkan_mutex());
    // The size travels as the bit pattern of two floats, so it is copied with memcpy, not
    // converted. The height stays at 720, leaving the width alone to tell the sizes apart.
    auto draw = [&](uint32_t size) {
        MaterialBuildScratch scratch;
        const float width = float(size), height = 720.0f;
        std::memcpy(&scratch.width_bits, &width, 4);
        std::memcpy(&scratch.height_bits, &height, 4);
        scratch.use_caches = !draw_slow_has(kDrawSlowUniforms);
        MaterialBufferBinding out;
        build_support_buffer_binding(out, VK_NULL_HANDLE, r, scratch);
        EXPECT_EQ(out.range, 1392u);
    };
    // The counters run on across the process, so only differences from this snapshot mean
    // anything.
    const BufferSourceCounts before = buffer_source_counts();
    for (uint32_t i = 0; i < 33; ++i) draw(100 + i);
    draw(132);
    draw(100);
    BufferSourceCounts now = buffer_source_counts();
    if (draw_slow_has(kDrawSlowUniforms)) { // no caches: every draw builds its own
        EXPECT_EQ(now.support_cached - before.support_cached, 0u);
        EXPECT_EQ(now.support_fresh - before.support_fresh, 35u);
        return;
    }
    EXPECT_EQ(now.support_cached - before.support_cached, 33u); // 32 sizes, one of them again
    EXPECT_EQ(now.support_fresh - before.support_fresh, 2u);
    // After a new submission the table is empty, so width 132, refused above, now gets an entry
    // and the cached count moves from 33 to 34.
    begin_submit_buffer_sources();
    draw(132);
    now = buffer_source_counts();
    EXPECT_EQ(now.support_cached - before.support_cached, 34u);
    // Both arguments are the bits of 2.0f, a size not drawn before; with one entry in use there is
    // room for it and a block comes back.
    EXPECT_NE(support_buffer_block(0x40000000, 0x40000000), nullptr);
}

// The address in storage slot 0 is what makes one table differ from the next. Offsets 0, 16, up to
// 496 fill the 32 entries; offset 48 is found again in the full cache, but offset 640 is new and
// gets null.
TEST_F(BufferSources, DriverConstantsAreCachedPerStorageTableButNeverForCompute) {
    std::lock_guard lock(vulkan_mutex());
    const ShaderRecord compute = record(ShaderStage::compute);
    for (uint32_t i = 0; i < 32; ++i) {
        replay_state().storage[0][0] = {g_gpu_base + 16 * i, 16};
        ASSERT_NE(driver_constants_block(vertex_, 0), nullptr) << i;
    }
    replay_state().storage[0][0] = {g_gpu_base + 16 * 3, 16};
    EXPECT_NE(driver_constants_block(vertex_, 0), nullptr); // one seen before
    replay_state().storage[0][0] = {g_gpu_base + 16 * 40, 16};
    EXPECT_EQ(driver_constants_block(vertex_, 0), nullptr);
    EXPECT_EQ(driver_constants_block(compute, 5), nullptr);
    begin_submit_buffer_sources();
    // Asked again right after the reset, so the null for compute comes from the stage and not from
    // a full cache.
    EXPECT_EQ(driver_constants_block(compute, 5), nullptr);
    const uint8_t* block = driver_constants_block(vertex_, 0);
    ASSERT_NE(block, nullptr);
    uint64_t address = 0;
    std::memcpy(&address, block + 272, 8); // storage slot 0 of a vertex shader
    EXPECT_EQ(address, g_gpu_base + 16 * 40);
}

// Logs only the size and the second key; the host pointer is left out, so the expected strings
// need no host address.
void record_palette(const void*, uint64_t size, uint64_t second_key) {
    calls().push_back("palette " + std::to_string(size) + " " + std::to_string(second_key));
}
void record_range(const char* call, const void*, uint64_t length) {
    calls().push_back(std::string(call) + " " + std::to_string(length));
}

TEST_F(BufferSources, ASpecialKeyStorageSourcePassesThePaletteAndTheSubstitutionsInOrder) {
    // As the program's wiring: the draw path's palettes go to the paced memo.
    set_skin_palette_smoother(smooth_skin_palette);
    set_skin_palette_observer(&record_palette);
    replay::set_range_call_observer(&record_range);
    const ShaderRecord compute = record(ShaderStage::compute);
    replay_state().storage[5][0] = {g_gpu_base + 0x2000, 6592};
    // The key expected in the palette entry is the address of slot 0, the slot being built, and
    // not this neighbour's.
    replay_state().storage[5][1] = {g_gpu_base + 0x4000, 64};
    MaterialRecipe r;
    r.shader = &compute;
    r.set = 1;
    r.stage_index = 5;
    r.slot = 0;
    r.storage_slot = r.compute = r.special_key = 1;
    MaterialBufferBinding out;
    MaterialBuildScratch scratch;
    {
        // The mutex is held for the build alone and is released before the observers are taken
        // down.
        std::lock_guard lock(vulkan_mutex());
        build_storage_slot_binding(out, VK_NULL_HANDLE, r, scratch);
    }
    // The smoother and both observers are process-wide, so leaving them set would log the builds
    // of later tests too. No fatal assertion stands between setting and clearing them, so these
    // lines are always reached.
    set_skin_palette_observer(nullptr);
    set_skin_palette_smoother(nullptr);
    replay::set_range_call_observer(nullptr);
    const std::vector<std::string> expected{
        "palette 6592 " + std::to_string(g_gpu_base + 0x2000),
        "substitute_known_uniforms_4160_1792 6592", "substitute_known_uniforms_192 6592",
        "substitute_known_uniforms_1280_960 6592", "bind_buffer_range 6592"};
    // The whole list is compared, so an extra, a missing or a reordered call fails. The palette
    // has to come first, then the three substitutions, and the range is bound last.
    EXPECT_EQ(calls(), expected);
    // The binding's range is 65536 although only 6592 bytes are bound.
    EXPECT_EQ(out.range, 65536u);
}

// Only a compute shader's storage is written back: its written bindings, or
// every one under NX_WRITE_BACK_ALL (a run of its own). A vertex or fragment
// shader's storage is the graphics storage the skinning must keep off, even
// when the shader's reflection marks it written.
TEST_F(BufferSources, GraphicsStorageIsNotedAndComputeStorageWrittenBack) {
    replay::set_range_call_observer(&record_range);
    struct Case {
        ShaderStage stage;
        int32_t stage_index;
        bool marked_written;
        bool noted, written_back;
    };
    const bool all = write_back_all_switch();
    for (const Case c : {Case{ShaderStage::vertex, 0, false, true, false},
                         Case{ShaderStage::vertex, 0, true, true, false},
                         Case{ShaderStage::fragment, 1, true, true, false},
                         Case{ShaderStage::compute, 5, true, false, true},
                         Case{ShaderStage::compute, 5, false, false, all}}) {
        SCOPED_TRACE(::testing::Message() << int(c.stage) << " written " << c.marked_written);
        const ShaderRecord shader = record(c.stage);
        // The stage index changes from case to case, so a binding left by an earlier case would
        // stay in another stage's table.
        replay_state() = ReplayState{};
        replay_state().storage[c.stage_index][2] = {g_gpu_base + 0x3000, 256};
        MaterialRecipe r;
        r.shader = &shader;
        r.set = 1;
        r.stage_index = c.stage_index;
        r.slot = 2;
        r.storage_slot = 1;
        r.compute = c.stage == ShaderStage::compute;
        r.written = c.marked_written;
        MaterialBufferBinding out;
        MaterialBuildScratch scratch;
        calls().clear();
        // Empties the pending list and drops what was in it, so the count checked after the build
        // belongs to this case only.
        replay::WriteBackRegions before;
        take_pending_write_backs(before);
        {
            std::lock_guard lock(vulkan_mutex());
            build_storage_slot_binding(out, VK_NULL_HANDLE, r, scratch);
        }
        EXPECT_EQ(std::count(calls().begin(), calls().end(), "note_graphics_storage_write 256"),
                  c.noted ? 1 : 0);
        // The submission's list: from the staged bytes back to the guest range.
        replay::WriteBackRegions pending;
        take_pending_write_backs(pending);
        // Fatal on purpose: the checks below index pending[0].
        ASSERT_EQ(pending.size(), c.written_back ? 1u : 0u);
        if (c.written_back) {
            EXPECT_NE(pending[0].source, nullptr);
            EXPECT_NE(pending[0].source, g_memory + 0x3000);
            // The destination is the host address of the guest bytes, held as an integer, and not
            // the GPU address that was put in the replay state. The source must be another place,
            // the staged copy.
            EXPECT_EQ(pending[0].guest, reinterpret_cast<uint64_t>(g_memory + 0x3000));
            EXPECT_EQ(pending[0].size, 256u);
        }
        EXPECT_EQ(out.range, 65536u);
    }
    replay::set_range_call_observer(nullptr);
}

TEST_F(BufferSources, TheDrawPathReadsARecipesRangeAndItsSixtyFourBytes) {
    // The values 0, 3, up to 189 do not wrap in a byte, so all 64 differ and a shifted or partial
    // copy cannot compare equal.
    for (uint32_t i = 0; i < 64; ++i) g_memory[0x5000 + i] = uint8_t(i * 3);
    MaterialRecipe r = uniform(0, 0x5000, 64, 0);
    const BufferRange range = recipe_uniform_range(r);
    EXPECT_EQ(range.address, g_gpu_base + 0x5000);
    EXPECT_EQ(range.size, 64u);
    uint8_t bytes[64] = {};
    ASSERT_TRUE(recipe_uniform_bytes64(r, bytes));
    EXPECT_EQ(std::memcmp(bytes, g_memory + 0x5000, 64), 0);
    // With 48 bytes bound the 64-byte read is refused outright instead of returning part of the
    // block.
    replay_state().uniform[0][0].size = 48;
    EXPECT_FALSE(recipe_uniform_bytes64(r, bytes));
    r.slot = 18;
    EXPECT_EQ(recipe_uniform_range(r).address, 0u);
    EXPECT_FALSE(recipe_uniform_bytes64(r, bytes));
}

// The value "11" shows that the whole string is compared, not just its first character. The parent
// looks for the reports at counts 1 and 10000 and checks that count 2 prints none.
TEST(GenericBypass, CountsOnlyUnderTheSwitch) {
    struct Case {
        const wchar_t* value;
        bool counted;
    };
    for (const Case c : {Case{L"1", true}, Case{L"11", false}, Case{L"", false}}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_C02_TRANSLATION_QA", c.value}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"GenericBypass.DISABLED_Counts", options);
        ASSERT_TRUE(r.started) << r.problem;
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        // The newline is part of the search text; without it the report for 10000 would also match
        // the one for 1.
        const bool first = r.output.find("C02 C3 generic-bypass: 1\n") != std::string::npos;
        const bool ten_thousand =
            r.output.find("C02 C3 generic-bypass: 10000\n") != std::string::npos;
        EXPECT_EQ(first, c.counted) << r.output;
        EXPECT_EQ(ten_thousand, c.counted) << r.output;
        EXPECT_EQ(r.output.find("generic-bypass: 2\n"), std::string::npos);
    }
}

// Left out of an ordinary run by its prefix and started by the test above. The loop makes exactly
// the 10000 calls that reach the second report.
TEST(GenericBypass, DISABLED_Counts) {
    for (int i = 0; i < 10000; ++i) qa_count_generic_bypass();
}

// A vertex shader's cbuf 3 transform block as a block draw binds it: the
// draw's transform, set 0, binding 4, slot 0.
ShaderRecord transform_shader() {
    ShaderRecord shader = record(ShaderStage::vertex);
    ShaderBinding b;
    b.set = 0;
    b.binding = 4;
    b.descriptor_type = descriptor::uniform_buffer;
    b.role = BindingKind::uniform_block;
    b.cbuf = 3;
    b.slot = 0;
    shader.reflection.bindings.push_back(b);
    return shader;
}

// The chain of transform shortcuts reads the stream of the first vertex
// attribute: with it bound, an upload the player translation owns is let
// through and counted (VORELIN_C02_TRANSLATION_QA "1"); with it unbound
// the chain is not entered.
TEST(VertexTransformShortcuts, TheFirstAttributesStreamLeadsIntoTheChain) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_C02_TRANSLATION_QA", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"VertexTransformShortcuts.DISABLED_Chain", options);
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    // The exit code alone is not enough, since a filter that matches no test can also end with 0.
    // This line proves that the child ran its test.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("C02 C3 generic-bypass: 1\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("generic-bypass: 2\n"), std::string::npos) << r.output;
}

// Resolves the same recipe twice, first with the stream of attribute 0 bound and then without it,
// and watches the bypass counter. It needs the switch its parent sets, because the count stays at
// 0 otherwise.
TEST(VertexTransformShortcuts, DISABLED_Chain) {
    install_pool();
    ReplayState& s = replay_state();
    s.uniform[0][0] = {g_gpu_base + 0x6000, 64};
    // Attribute 0 reads stream 1 at offset 0; stream 1's stride is 32.
    const uint32_t attributes[2][3] = {{37, 0, 1}, {37, 12, 0}};
    const uint32_t streams[2][2] = {{16, 0}, {32, 1}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    // Attribute 0 names stream 1, so the buffer goes into slot 1; one in slot 0 would not be the
    // stream the chain looks at.
    s.vertex_buffers[1] = {g_gpu_base + 0x7000, 256};
    const InstanceStreamInput input = instance_stream_input(s);
    EXPECT_EQ(input.stream, 1);
    EXPECT_EQ(input.offset, 0u);
    EXPECT_EQ(input.value, 32u);
    // The player translation's own upload of this block.
    fast_path_captures().owned = {g_gpu_base + 0x6000, 64, 1};
    const ShaderRecord shader = transform_shader();
    MaterialRecipe r;
    r.shader = &shader;
    r.binding = &shader.reflection.bindings[0];
    r.binding_number = 4;
    r.slot = 0;
    r.uniform_reader = r.set0_uniform = r.vertex_c3 = 1;
    UniformSource source;
    resolve_uniform_source(source, r);
    // The source still points at the guest bytes: the upload was let through with nothing put in
    // its place.
    EXPECT_EQ(source.bytes, g_memory + 0x6000);
    EXPECT_EQ(qa_generic_bypass_count(), 1u);
    // Taking the buffer away is the only change before the second resolve, so a counter still at 1
    // shows that the chain was not entered.
    s.vertex_buffers[1] = {};
    resolve_uniform_source(source, r);
    EXPECT_EQ(qa_generic_bypass_count(), 1u);
    std::fflush(stderr);
}

// A skinned output the memo holds at the first attribute's bytes is no
// transform to substitute: the chain is not entered until a write there makes
// the memo forget it (VORELIN_C02_TRANSLATION_QA "1" counts the chain's entry).
TEST(VertexTransformShortcuts, AMemoisedSkinOutputKeepsItsBytes) {
    nx::test::ChildOptions options;
    options.output = nx::test::ChildOutput::capture;
    options.environment = {{L"VORELIN_C02_TRANSLATION_QA", L"1"}};
    const nx::test::ChildResult r =
        nx::test::run_this_test(L"VertexTransformShortcuts.DISABLED_Memo", options);
    ASSERT_TRUE(r.started) << r.problem;
    EXPECT_EQ(r.exit_code, 0u) << r.output;
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

// Same set-up as the chain test, plus a memo entry over the stream. The first resolve must stop at
// the memo and leave the counter at 0; after a write to the range the second one goes on into the
// chain and counts 1.
TEST(VertexTransformShortcuts, DISABLED_Memo) {
    install_pool();
    ReplayState& s = replay_state();
    s = ReplayState{};
    s.uniform[0][0] = {g_gpu_base + 0x6000, 64};
    const uint32_t attributes[1][3] = {{37, 0, 1}};
    const uint32_t streams[2][2] = {{16, 0}, {32, 1}};
    s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                               reinterpret_cast<const uint8_t*>(attributes) + sizeof attributes);
    s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                            reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    s.vertex_buffers[1] = {g_gpu_base + 0x7000, 256};
    // The player translation's own upload of this block.
    fast_path_captures().owned = {g_gpu_base + 0x6000, 64, 1};
    // The entry starts at the very address attribute 0 reads, stream 1's base plus offset 0, which
    // is what makes the lookup hit.
    replay::add_memo_output(g_memory + 0x7000, 8, 32, g_memory + 0x7000);
    const ShaderRecord shader = transform_shader();
    MaterialRecipe r;
    r.shader = &shader;
    // Points into the shader's own binding list, so the record must stay alive and its list
    // unchanged while the recipe is in use.
    r.binding = &shader.reflection.bindings[0];
    r.binding_number = 4;
    r.slot = 0;
    r.uniform_reader = r.set0_uniform = r.vertex_c3 = 1;
    UniformSource source;
    resolve_uniform_source(source, r);
    EXPECT_EQ(source.bytes, g_memory + 0x6000);
    EXPECT_EQ(qa_generic_bypass_count(), 0u) << "the memo answered first";
    // Four bytes at the start are enough to drop the entry; the rest of the output need not be
    // written.
    replay::note_memo_range_written(g_memory + 0x7000, 4);
    resolve_uniform_source(source, r);
    EXPECT_EQ(qa_generic_bypass_count(), 1u);
    std::fflush(stderr);
}

// The per-instance record of a block draw: its transform binding's 64 bytes,
// through the fast paths' read of a draw's uniform block when plans are off.
TEST(DrawTransform, IsReadThroughTheRecipeOrWithPlansOffTheFastPaths) {
    for (const wchar_t* plans : {L"0", L"1"}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_VULKAN_MATERIAL_PLANS", plans}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"DrawTransform.DISABLED_Read", options);
        ASSERT_TRUE(r.started) << r.problem;
        EXPECT_EQ(r.exit_code, 0u) << r.output;
        EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
        // The child reports how often the fast-path hook ran: once with plans "0", not at all with
        // "1", where the recipe answers. The bytes must be right either way.
        EXPECT_NE(r.output.find(plans[0] == L'0' ? "fast path reads 1\n" : "fast path reads 0\n"),
                  std::string::npos)
            << r.output;
    }
}

TEST(DrawTransform, DISABLED_Read) {
    install_pool();
    // Static so that the lambda below can reach it without capturing anything.
    static int reads = 0;
    // Starts from the hooks already installed and swaps one for a wrapper that counts and then
    // forwards, so the result of the read does not change.
    FastPathHooks counted = fast_paths();
    counted.read_uniform_block_for_draw =
        [](const ShaderRecord* shader, const ShaderBinding& binding, uint32_t stage, uint8_t* out) {
            ++reads;
            return fast::read_uniform_block_for_draw(shader, binding, stage, out);
        };
    set_fast_path_hooks(counted);
    for (uint32_t i = 0; i < 64; ++i) g_memory[0x6000 + i] = uint8_t(i + 7);
    replay_state().uniform[0][0] = {g_gpu_base + 0x6000, 64};
    const ShaderRecord shader = transform_shader();
    const std::vector<const ShaderRecord*> stages{&shader};
    uint8_t out[64] = {};
    ASSERT_TRUE(read_draw_transform(stages, 0, 0, 4, out));
    EXPECT_EQ(std::memcmp(out, g_memory + 0x6000, 64), 0);
    // Printed right after the first read; the refusals below might pass through the hook as well
    // and would spoil the count the parent looks for.
    std::printf("fast path reads %d\n", reads);
    // No such binding, a fragment stage the list lacks, a block of 128 bytes,
    // or bytes a dispatch writes: no record.
    EXPECT_FALSE(read_draw_transform(stages, 0, 0, 5, out));
    EXPECT_FALSE(read_draw_transform(stages, 1, 0, 4, out));
    replay_state().uniform[0][0].size = 128;
    EXPECT_FALSE(read_draw_transform(stages, 0, 0, 4, out));
    // The size goes back to 64 first, so the next refusal can only come from the compute-written
    // range.
    replay_state().uniform[0][0].size = 64;
    nx::test::insert_compute_written(g_memory + 0x6000, 64);
    EXPECT_FALSE(read_draw_transform(stages, 0, 0, 4, out));
    nx::test::clear_compute_written();
    std::fflush(stdout);
}

// Plans verified: a recipe whose extent the shader does not have stages
// another size than the direct rules, which ends the process.
TEST(VerifiedUniformSources, ARecipeThatDiffersFromTheDirectRulesEndsTheRun) {
    // Both runs use the same switches and differ only in the recipe. The matching one must exit
    // with 0 and print no message, the differing one must exit with 4 and print it, so a check
    // that always or never fires is caught.
    for (const bool differ : {false, true}) {
        nx::test::ChildOptions options;
        options.output = nx::test::ChildOutput::capture;
        options.environment = {{L"VORELIN_VULKAN_MATERIAL_PLANS", L"2"},
                               {L"NX_UNIFORM_STATIC_EXTENT", L"1"},
                               {L"NX_TEST_RECIPE_DIFFERS", differ ? L"1" : L"0"}};
        const nx::test::ChildResult r =
            nx::test::run_this_test(L"VerifiedUniformSources.DISABLED_Resolve", options);
        ASSERT_TRUE(r.started) << r.problem;
        EXPECT_EQ(r.exit_code, differ ? 4u : 0u) << r.output;
        EXPECT_EQ(r.output.find("Native uniform source/bytes/padding differ from legacy") !=
                      std::string::npos,
                  differ)
            << r.output;
    }
}

TEST(VerifiedUniformSources, DISABLED_Resolve) {
    install_pool();
    ShaderRecord shader = record(ShaderStage::vertex);
    ShaderBinding b;
    b.set = 0;
    b.binding = 4;
    b.descriptor_type = descriptor::uniform_buffer;
    b.role = BindingKind::uniform_block;
    b.cbuf = 3;
    b.slot = 0;
    shader.reflection.bindings.push_back(b);
    replay_state().uniform[0][0] = {g_gpu_base + 0x100, 64};
    MaterialRecipe r;
    r.shader = &shader;
    r.binding = &shader.reflection.bindings[0];
    r.binding_number = 4;
    r.slot = 0;
    r.uniform_reader = r.set0_uniform = r.vertex_c3 = 1;
    const char* differs = std::getenv("NX_TEST_RECIPE_DIFFERS");
    // By the staging table tested above, an extent of 96 pads to 128 and no extent gives 4096, so
    // the recipe and the shader's own rules disagree on the size.
    r.static_extent = differs && differs[0] == '1' ? 96 : 0; // the module bounds nothing
    UniformSource source;
    resolve_uniform_source(source, r);
    // Reached only by the matching run. One resolve has made one comparison, which shows that the
    // two sides were compared and not that the check was skipped.
    EXPECT_EQ(buffer_source_counts().uniform_comparisons, 1u);
}

} // namespace
} // namespace nx::nvn
