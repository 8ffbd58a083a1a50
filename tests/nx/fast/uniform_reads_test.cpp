// The reads of a draw's uniform blocks over the replay's binding state: the
// vertex cbuf 3 chain (skin memo, background substitution, the owned upload,
// the actor capture, the rigid shortcut), the small-clean rule of the
// material memo, the staging of chosen bytes, and that every reader of a
// draw's transform sees the bytes the chain chose.
#include "nx/fast/fast_paths.h"
#include "nx/fast/rigid_smoothing.h"
#include "nx/fast/uniform_reads.h"
#include "nx/fast/uniform_staging.h"
#include "nx/nvn/draw/buffer_sources.h"
#include "nx/nvn/draw/material_plans.h"
#include "nx/nvn/draw/material_switches.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/skin/replay_ranges.h"
#include "nx/skin/shadow_ranges.h"
#include "nx/skin/skin_output_memo.h"
#include "tests/nx/nvn/draw/host_pool.h"
#include "tests/nx/skin/compute_written.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace nx::fast {
namespace {

using nvn::BindingKind;
using nvn::ReplayState;
using nvn::ShaderBinding;
using nvn::ShaderRecord;
using nvn::ShaderStage;

// The pool's backing bytes: 128 KiB, page-aligned, handed to install_host_pool by SetUp. The
// largest binding the tests make, 100000 bytes from kBlock (0x6000 = 24576), ends at 124576 and so
// stays inside the array's 131072.
alignas(4096) uint8_t g_memory[1 << 17];
// The address install_host_pool gives for g_memory. An offset means the same on both sides: g_gpu
// + kBlock is bound, g_memory + kBlock holds the bytes.
uint64_t g_gpu = 0;
constexpr uint64_t kBlock = 0x6000;
constexpr uint64_t kVertices = 0x7000;

// The rigid smoothing's answer in these tests: a transform of its own, so
// that a reached shortcut shows in the bytes.
uint8_t g_smoothed[64];
// SetUp zeroes this, so a test reads it as the number of shortcut calls since then.
int g_shortcut_calls = 0;
// The arguments are ignored: the tests care whether the chain came here, not what it passed. A hit
// shows both in the counter and in the returned bytes.
const void* smoothed(const void*, uint64_t, const void*, uint64_t, uint32_t, const ShaderRecord*) {
    ++g_shortcut_calls;
    return g_smoothed;
}

// Stagings land in an arena of the test's own.
alignas(256) uint8_t g_arena[1 << 16];
uint64_t g_arena_used = 0;
// A bump allocator. The buffer handle is the made-up value 0x1000, which
// EveryReaderOfATransformSeesTheChainsChoice compares against to tell that a staging landed here.
// A full arena answers with an empty binding, whose null host arena_upload checks for.
nvn::replay::RangeBinding arena_alloc(uint64_t size, uint64_t alignment) {
    // Rounds the cursor up to the next multiple: with 20 bytes used and an alignment of 256 it
    // moves to 256, while 256 stays at 256.
    g_arena_used = (g_arena_used + alignment - 1) / alignment * alignment;
    if (g_arena_used + size > sizeof g_arena) return {};
    nvn::replay::RangeBinding b{reinterpret_cast<VkBuffer>(uintptr_t{0x1000}), g_arena_used, size,
                                g_arena + g_arena_used};
    g_arena_used += size;
    std::memset(b.host, 0xcd, size); // the staging must zero its padding
    return b;
}
// Reserves the padded size but copies just the source's own length, so the bytes between keep the
// arena's 0xcd. A null source or a full arena skips the copy.
nvn::UploadAllocation arena_upload(uint64_t source, uint64_t length, uint64_t padded,
                                   uint64_t alignment) {
    const nvn::replay::RangeBinding b = arena_alloc(padded, alignment);
    if (b.host && source) std::memcpy(b.host, reinterpret_cast<const void*>(source), length);
    return {b.buffer, b.offset, b.host};
}
// Filled by the hook SetUp installs, so a test sees which regions a staging asked to have written
// back, without a real write.
std::vector<nvn::replay::WriteBackRegion> g_write_backs;
// Names of the range calls the observer saw, in call order. It stays empty while no observer is
// installed.
std::vector<std::string> g_range_calls;

// Builds a shader whose reflection holds exactly one uniform block, so the tests can take
// bindings[0]. Stage and cbuf decide whether that block counts as the vertex transform; set and
// binding number are fixed.
ShaderRecord shader_of(ShaderStage stage, int32_t cbuf, int32_t slot) {
    ShaderRecord shader;
    shader.stage = stage;
    ShaderBinding b;
    b.set = 0;
    b.binding = 4;
    b.descriptor_type = nvn::descriptor::uniform_buffer;
    b.role = BindingKind::uniform_block;
    b.cbuf = cbuf;
    b.slot = slot;
    shader.reflection.bindings.push_back(b);
    return shader;
}

// Each test starts from a state in which the rigid shortcut is reached: a 64-byte block, attribute
// 0 on stream 1, and a vertex buffer bound to that stream. A test then changes one condition and
// watches where the chain ends.
class UniformReads : public ::testing::Test {
protected:
    // It must be safe to run more than once in a test, as the chain test calls it again before
    // each of its cases. That is why it clears the records and counters along with installing the
    // hooks.
    void SetUp() override {
        g_gpu = nx::test::install_host_pool(0x7200000000, g_memory);
        set_rigid_full_path_for_testing(&smoothed);
        set_staging_alloc(&arena_alloc);
        nvn::replay::set_range_upload(&arena_upload);
        set_staging_write_back([](nvn::replay::WriteBackRegion r) { g_write_backs.push_back(r); });
        nvn::replay::set_range_call_observer(
            [](const char* call, const void*, uint64_t) { g_range_calls.push_back(call); });
        set_write_back_all_stagings(false);
        g_arena_used = 0;
        g_write_backs.clear();
        g_range_calls.clear();
        g_shortcut_calls = 0;
        // The two patterns differ at every index: 200 - i falls while i + 7 rises, and they would
        // meet only at i = 96.5, beyond the 64 bytes. A comparison therefore tells exactly which
        // source was read.
        for (int i = 0; i < 64; ++i) g_smoothed[i] = uint8_t(200 - i);
        for (int i = 0; i < 64; ++i) g_memory[kBlock + i] = uint8_t(i + 7);
        // Replacing the whole state and the captures drops whatever an earlier case bound or
        // captured. It has to come before the default bindings below, which would otherwise be
        // wiped.
        nvn::replay_state() = ReplayState{};
        nvn::fast_path_captures() = nvn::FastPathCaptures{};
        nx::test::clear_compute_written();
        bind_block(64);
        attribute(0, 1);
        nvn::replay_state().vertex_buffers[1] = {g_gpu + kVertices, 256};
    }
    // The hooks are process-wide, so the shortcut, the observer and the write-back are taken out
    // before another suite runs.
    void TearDown() override {
        set_rigid_full_path_for_testing(nullptr);
        nvn::replay::set_range_call_observer(nullptr);
        set_staging_write_back(nullptr);
    }
    static void bind_block(uint64_t size) {
        nvn::replay_state().uniform[0][0] = {g_gpu + kBlock, size};
    }
    // Attribute 0 at `offset` of `stream`; streams 0 to 2 have strides 16,
    // 32 and 48.
    static void attribute(uint32_t offset, uint32_t stream) {
        // Both tables are built as 32-bit words and stored as raw bytes. The second attribute
        // stays on stream 0 whatever the arguments are, so a reader that took the wrong attribute
        // would report stream 0.
        const uint32_t attributes[2][3] = {{37, offset, stream}, {37, 12, 0}};
        const uint32_t streams[3][2] = {{16, 0}, {32, 1}, {48, 1}};
        ReplayState& s = nvn::replay_state();
        s.vertex_attributes.assign(reinterpret_cast<const uint8_t*>(attributes),
                                   reinterpret_cast<const uint8_t*>(attributes) +
                                       sizeof attributes);
        s.vertex_streams.assign(reinterpret_cast<const uint8_t*>(streams),
                                reinterpret_cast<const uint8_t*>(streams) + sizeof streams);
    }
    // A vertex shader with cbuf 3 in slot 0: the one combination here whose block goes through the
    // transform chain.
    const ShaderRecord c3_ = shader_of(ShaderStage::vertex, 3, 0);
};

// The order matters: the chain test fills the actor capture for every value from actor_this_pass
// on, so a new value that is not an actor capture belongs before it.
enum class Capture { none, owned, actor_this_pass, actor_earlier_pass, actor_other_bytes };

// One draw set-up and what the chain must do with it. The two outcomes are separate: in the
// 48-byte case the shortcut is called and yet no 64-byte block is read.
struct ChainCase {
    const char* name;
    uint64_t size;
    uint32_t offset, stream;
    bool skin_output, compute_written;
    Capture capture;
    bool read;       // a 64-byte block is read
    bool shortcut;   // the rigid shortcut chose the bytes
    uint64_t bypass; // generic bypasses counted
};

// Each row turns on one reason to stop early or to fall through. An owned upload or an actor
// capture normally keeps the shortcut from running, but once the block is compute-written both are
// passed over and the shortcut is called again. A capture also loses when it comes from an earlier
// pass or holds other bytes.
TEST_F(UniformReads, AVertexTransformGoesThroughTheChainInOrder) {
    const ChainCase cases[] = {
        {"48 bytes", 48, 0, 1, false, false, Capture::none, false, true, 0},
        {"plain", 64, 0, 1, false, false, Capture::none, true, true, 0},
        {"offset 12", 64, 12, 1, false, false, Capture::none, true, true, 0},
        {"stream 2 unbound", 64, 0, 2, false, false, Capture::none, true, false, 0},
        {"skinned output", 64, 0, 1, true, false, Capture::none, true, false, 0},
        {"owned upload", 64, 0, 1, false, false, Capture::owned, true, false, 1},
        {"owned, compute-written", 64, 0, 1, false, true, Capture::owned, true, true, 0},
        {"actor, this pass", 64, 0, 1, false, false, Capture::actor_this_pass, true, false, 0},
        {"actor, earlier pass", 64, 0, 1, false, false, Capture::actor_earlier_pass, true, true, 0},
        {"actor, other bytes", 64, 0, 1, false, false, Capture::actor_other_bytes, true, true, 0},
        {"actor, compute-written", 64, 0, 1, false, true, Capture::actor_this_pass, true, true, 0},
    };
    // Two passes are opened so that the earlier one has a real number to put into a stale capture.
    // The value returned here is given back at the end, which leaves the pass state as the test
    // found it.
    const uint64_t outside = begin_replay_pass();
    const uint64_t earlier = current_replay_pass();
    begin_replay_pass();
    const uint64_t pass = current_replay_pass();
    ASSERT_NE(earlier, pass);
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A full reset for each row: without it the capture, the compute-written range and the
        // shortcut count of one row would decide the next.
        SetUp();
        bind_block(c.size);
        attribute(c.offset, c.stream);
        if (c.skin_output)
            nvn::replay::add_memo_output(g_memory + kVertices, 8, 32, g_memory + kVertices);
        // Covers exactly the 64 bytes of the block, the mark that makes the chain distrust both
        // kinds of capture.
        if (c.compute_written) nx::test::insert_compute_written(g_memory + kBlock, 64);
        nvn::FastPathCaptures& captured = nvn::fast_path_captures();
        if (c.capture == Capture::owned) captured.owned = {g_gpu + kBlock, 64, 1};
        if (c.capture >= Capture::actor_this_pass) {
            captured.transform.address = g_gpu + kBlock;
            captured.transform.size = 64;
            captured.transform.pass = c.capture == Capture::actor_earlier_pass ? earlier : pass;
            captured.transform.valid = 1;
            // The capture carries the bytes memory holds now, since it is used only while they
            // agree with the block.
            std::memcpy(captured.transform.tail, g_memory + kBlock, 64);
            // One flipped bit is enough: byte 5 of the block is 5 + 7 = 12, and the capture then
            // says 13.
            if (c.capture == Capture::actor_other_bytes) captured.transform.tail[5] ^= 1;
        }
        // SetUp does not reset this counter, so the row is judged by the difference across the
        // read.
        const uint64_t bypass = nvn::qa_generic_bypass_count();
        uint8_t out[64] = {};
        EXPECT_EQ(read_uniform_block_for_draw(&c3_, c3_.reflection.bindings[0], 0, out), c.read);
        EXPECT_EQ(g_shortcut_calls, c.shortcut ? 1 : 0);
        EXPECT_EQ(nvn::qa_generic_bypass_count() - bypass, c.bypass);
        if (c.read) {
            EXPECT_EQ(std::memcmp(out, c.shortcut ? g_smoothed : g_memory + kBlock, 64), 0);
        }
        // SetUp leaves the skin memo alone. Reporting a write into the range retires the output,
        // or the later rows, which use the same vertices, would still count as skinned.
        if (c.skin_output) nvn::replay::note_memo_range_written(g_memory + kVertices, 4);
    }
    restore_replay_pass(outside);
}

// The stream comes from attribute 0, not from a fixed index: with attribute 0 on stream 2 the
// input is stream 2 and its stride of 48, although attribute 1 sits on stream 0.
TEST_F(UniformReads, TheInstanceStreamIsTheFirstAttributesStream) {
    attribute(0, 2);
    const nvn::InstanceStreamInput input = nvn::instance_stream_input(nvn::replay_state());
    EXPECT_EQ(input.stream, 2);
    EXPECT_EQ(input.value, 48u);
    // Only stream 2's buffer leads into the chain.
    nvn::replay_state().vertex_buffers[2] = {g_gpu + kVertices, 256};
    // Unbinding stream 1 makes the read below conclusive: a chain that still looked there would
    // find no buffer and skip the shortcut.
    nvn::replay_state().vertex_buffers[1] = {};
    uint8_t out[64];
    EXPECT_TRUE(read_uniform_block_for_draw(&c3_, c3_.reflection.bindings[0], 0, out));
    EXPECT_EQ(g_shortcut_calls, 1);
}

// The rule is limited to blocks outside the transform chain: vertex c3 is refused outright with no
// bytes, while c3 of a fragment shader passes. A refusal for size or for compute writes still
// reports host and length, the length capped at 65536. An unbound block counts as clean with
// length 0 and a null host.
TEST_F(UniformReads, OnlyOtherBlocksAreSmallAndCleanUpTo256UntouchedBytes) {
    const ShaderRecord fragment = shader_of(ShaderStage::fragment, 3, 0);
    const ShaderRecord other = shader_of(ShaderStage::vertex, 4, 0);
    struct Case {
        const char* name;
        const ShaderRecord* shader;
        uint64_t bound;
        bool compute_written;
        bool clean;
        uint64_t length;
    } const cases[] = {
        {"vertex c3", &c3_, 64, false, false, 0},
        {"fragment c3", &fragment, 64, false, true, 64},
        {"100,000 bytes", &other, 100000, false, false, 65536},
        {"compute-written 256", &other, 256, true, false, 256},
        {"257", &other, 257, false, false, 257},
        {"256", &other, 256, false, true, 256},
        {"nothing bound", &other, 0, false, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The range marked for the compute-written row would otherwise cover the 257 and 256 rows
        // too, and the last of these expects clean bytes.
        nx::test::clear_compute_written();
        bind_block(c.bound);
        if (c.compute_written) nx::test::insert_compute_written(g_memory + kBlock, c.bound);
        // Both outputs start with a value that no row expects, so the test also proves they are
        // written on a refusal.
        const void* host = reinterpret_cast<const void*>(1);
        uint64_t length = 1;
        EXPECT_EQ(small_clean_uniform_block(c.shader, c.shader->reflection.bindings[0], 0, &host,
                                            &length),
                  c.clean);
        EXPECT_EQ(length, c.length);
        EXPECT_EQ(host, c.length ? static_cast<const void*>(g_memory + kBlock) : nullptr);
    }
    EXPECT_EQ(g_shortcut_calls, 0) << "the memo never runs the chain";
}

// The inline staging road reads one byte for "the program's own upload and
// no observer": a setter of either hook that left it stale would let a
// staging skip the observer or call the wrong upload.
TEST_F(UniformReads, OwnStagingFollowsEachRangeHookSetter) {
    const nvn::replay::RangeCallObserver observer = [](const char* call, const void*, uint64_t) {
        g_range_calls.push_back(call);
    };
    // upload_changes picks the hook, set picks its new value, and road is the byte expected
    // afterwards.
    struct Step {
        const char* name;
        bool upload_changes; // else the observer does
        bool set;            // the program's upload, or an observer
        bool road;
    };
    // From the fixture's test upload and observer, one hook changed a step.
    const Step steps[] = {
        {"the program's upload, an observer", true, true, false},
        {"the observer cleared", false, false, true},
        {"an observer again", false, true, false},
        {"the observer cleared again", false, false, true},
        {"the test's upload", true, false, false},
        {"the program's upload again", true, true, true},
        {"the test's upload again", true, false, false},
    };
    // The hooks carry over from step to step, so the order is part of the test. The fifth step,
    // for example, has no observer but goes back to the test's upload, and that alone turns the
    // road off; the sixth restores it.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        if (step.upload_changes)
            nvn::replay::set_range_upload(step.set ? &nvn::upload_guest_range : &arena_upload);
        else
            nvn::replay::set_range_call_observer(step.set ? observer : nullptr);
        EXPECT_EQ(nvn::replay::detail::program_range_road.load(), step.road);
    }
    // The map's part: the road needs it empty, and every way in or out of
    // empty moves the byte.
    nvn::replay::set_range_upload(&nvn::upload_guest_range);
    nvn::replay::set_range_call_observer(nullptr);
    ASSERT_TRUE(nvn::replay::detail::program_range_road.load());
    nvn::replay::ShadowRangeMap& map = nvn::replay::shadow_ranges();
    // The map is keyed by the host address at which a range starts, so a block can be erased only
    // by the address it was inserted with.
    const auto erase_at = [&](int block) {
        map.erase(map.find(reinterpret_cast<uintptr_t>(g_memory + kBlock + block * 256)));
    };
    // A step performs one insert, erase or clear. The expected road doubles as the expectation
    // that the map is empty.
    struct MapStep {
        const char* name;
        int insert, erase; // the block of 256 bytes put in or taken out, or -1
        bool clear, road;
    };
    // Blocks 0 and 1 go in, then 0 comes out: one range is left and the road stays off. Taking out
    // block 1 empties the map and turns it on. Clearing an already empty map must leave it on.
    const MapStep map_steps[] = {
        {"one range", 0, -1, false, false},         {"two ranges", 1, -1, false, false},
        {"one erased", -1, 0, false, false},        {"the last erased", -1, 1, false, true},
        {"one again", 0, -1, false, false},         {"cleared", -1, -1, true, true},
        {"cleared when empty", -1, -1, true, true},
    };
    for (const MapStep& step : map_steps) {
        SCOPED_TRACE(step.name);
        if (step.insert >= 0)
            nx::test::insert_compute_written(g_memory + kBlock + step.insert * 256, 64);
        if (step.erase >= 0) erase_at(step.erase);
        if (step.clear) nx::test::clear_compute_written();
        EXPECT_EQ(map.empty(), step.road);
        EXPECT_EQ(nvn::replay::detail::program_range_road.load(), step.road);
    }
    // Goes back to the arena, so that the staging below has to call the installed upload.
    nvn::replay::set_range_upload(&arena_upload);
    ASSERT_FALSE(nvn::replay::detail::program_range_road.load());
    // The test's upload, no observer: an own range is the test's upload's.
    const uint64_t used = g_arena_used;
    const nvn::replay::RangeBinding b =
        stage_uniform_bytes(VK_NULL_HANDLE, g_memory + kBlock, 64, 16, false, true);
    // The staging asks for an alignment of 256: with 64 bytes used before, the range starts at
    // 256; with none used, at 0.
    EXPECT_EQ(b.host, g_arena + (used + 255) / 256 * 256);
    EXPECT_EQ(b.range, 64u);
    EXPECT_EQ(std::memcmp(b.host, g_memory + kBlock, 64), 0);
    EXPECT_TRUE(g_range_calls.empty());
}

// The flags are the inputs of one staging. A false source stands for a null pointer, and staged is
// the range after rounding, not the byte count asked for.
struct StageCase {
    const char* name;
    bool source, own, written, write_back_all;
    uint64_t length, minimum;
    const char* range_call; // "" for a fresh allocation
    uint64_t staged;
    bool write_back;
};

// Sizes round up to a multiple of 16: 20 bytes take 32, and an empty staging still gets the
// minimum of 16. A write-back needs a shader that writes, own bytes, a source and a length above
// zero; dropping any of these gives none, and the "u" setting does not override that.
TEST_F(UniformReads, StagingChoosesTheRangeAndWritesBackOnlyOwnBytes) {
    // With the separate compute path on, written own bytes take a fresh allocation instead of
    // going through the range resolver, so that row's expected call depends on the setting.
    const bool separate = nvn::replay::compute_separate_enabled();
    const StageCase cases[] = {
        {"20 bytes, minimum 16", true, false, false, false, 20, 16, "", 32, false},
        {"a substitute", true, false, false, false, 64, 16, "", 64, false},
        {"a substitute under u", true, false, false, true, 64, 16, "", 64, false},
        // Unwritten own bytes are bound where they are, even under "u".
        {"own bytes", true, true, false, false, 64, 16, "bind_buffer_range", 64, false},
        {"own bytes under u", true, true, false, true, 64, 16, "bind_buffer_range", 64, false},
        // Nothing compute-written covers it: the range falls back to a copy.
        {"written own bytes", true, true, true, false, 64, 16,
         separate ? "" : "resolve_range_for_graphics", 64, true},
        {"written, no source", false, true, true, false, 64, 16, "", 64, false},
        {"written, no bytes", true, true, true, false, 0, 16, "", 16, false},
    };
    for (const StageCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_range_calls.clear();
        g_write_backs.clear();
        set_write_back_all_stagings(c.write_back_all);
        const uint8_t* source = c.source ? g_memory + kBlock : nullptr;
        const nvn::replay::RangeBinding b =
            stage_uniform_bytes(VK_NULL_HANDLE, source, c.length, c.minimum, c.written, c.own);
        EXPECT_EQ(b.range, c.staged);
        ASSERT_NE(b.host, nullptr);
        if (c.range_call[0]) {
            // Only the first observed call is compared, as the chosen range function may lead to
            // further ones.
            ASSERT_FALSE(g_range_calls.empty());
            EXPECT_EQ(g_range_calls.front(), c.range_call);
        } else {
            EXPECT_TRUE(g_range_calls.empty());
        }
        const uint64_t copied = c.source ? c.length : 0;
        if (copied) {
            EXPECT_EQ(std::memcmp(b.host, source, copied), 0);
        }
        // The padding must be zeroed although the arena hands out 0xcd: the 20-byte row checks
        // bytes 20 to 31, and the row without a source checks all 64.
        if (!c.range_call[0] || c.written) {
            for (uint64_t i = copied; i < c.staged; ++i) {
                ASSERT_EQ(b.host[i], 0) << i;
            }
        }
        ASSERT_EQ(g_write_backs.size(), c.write_back ? 1u : 0u);
        if (c.write_back) {
            // The region leads from the staged copy back to the source address, with the unrounded
            // length, so padding is not written over the bytes behind the block.
            EXPECT_EQ(g_write_backs[0].source, b.host);
            EXPECT_EQ(g_write_backs[0].guest, reinterpret_cast<uint64_t>(source));
            EXPECT_EQ(g_write_backs[0].size, c.length);
        }
    }
    set_write_back_all_stagings(false);
}

// For the same replay state, the draw's staged bytes, the recipe's 64 bytes
// and the fast paths' read agree on the substitute, whatever the plans mode.
TEST_F(UniformReads, EveryReaderOfATransformSeesTheChainsChoice) {
    // The recipe describes the shader's block, not its bytes. They are resolved at each use below,
    // against the same replay state.
    const nvn::MaterialRecipe recipe =
        nvn::make_material_recipe_for_shader(c3_, c3_.reflection.bindings[0]);
    uint8_t read[64] = {}, recipe_bytes[64] = {};
    ASSERT_TRUE(read_uniform_block_for_draw(&c3_, c3_.reflection.bindings[0], 0, read));
    ASSERT_TRUE(nvn::recipe_uniform_bytes64(recipe, recipe_bytes));
    nvn::MaterialBufferBinding staged;
    nvn::MaterialBuildScratch scratch;
    nvn::material_build_for_role(BindingKind::uniform_block)(staged, VK_NULL_HANDLE, recipe,
                                                             scratch);
    ASSERT_EQ(staged.buffer, reinterpret_cast<VkBuffer>(uintptr_t{0x1000}))
        << "plans mode " << nvn::material_plans_mode();
    EXPECT_EQ(std::memcmp(read, g_smoothed, 64), 0);
    EXPECT_EQ(std::memcmp(recipe_bytes, g_smoothed, 64), 0);
    // The handle was just shown to be the arena's, so the staged offset can index g_arena
    // directly.
    EXPECT_EQ(std::memcmp(g_arena + staged.offset, g_smoothed, 64), 0);
    EXPECT_TRUE(g_write_backs.empty()) << "a substitute is never written back";
}

} // namespace
} // namespace nx::fast
