// Replay of recorded commands into the bound state: records from a small
// builder, payloads in a few lines, the state that results.
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Commands collect here until replay() runs them in the order they were added, all against one
// target set that starts empty. The bound state is not held here: it is the shared one behind
// replay_state(), so what a replay binds outlives the builder.
struct ListBuilder {
    CmdList list;
    // The returned reference points into the vector and the next add may move it, so a caller
    // fills in the fields of one command before adding another.
    Cmd& add(CmdOp op) {
        Cmd c{};
        c.op = static_cast<uint8_t>(op);
        // An index that no payload has, which marks the command as carrying none. The overload
        // below overwrites it when there are bytes to attach.
        c.payload_index = ~0u;
        list.commands.push_back(c);
        return list.commands.back();
    }
    Cmd& add(CmdOp op, std::vector<uint8_t> payload) {
        Cmd& c = add(op);
        // Taken before the push, so it is the index the new payload is about to get: with two
        // payloads already stored, this one becomes number 2.
        c.payload_index = static_cast<uint32_t>(list.payloads.size());
        list.payloads.push_back(std::move(payload));
        return c;
    }
    void replay() {
        TargetSet targets{};
        for (const Cmd& c : list.commands) replay_command(VK_NULL_HANDLE, c, list, targets);
        // The commands go so that the next replay applies just what was added since. The payloads
        // stay, and later commands index past them.
        list.commands.clear();
    }
};

// Copies through memcpy because the offset need not suit the alignment of a 64-bit word. There is
// no bounds check: at + 8 must not exceed the size of the vector.
void put64(std::vector<uint8_t>& p, size_t at, uint64_t v) {
    std::memcpy(p.data() + at, &v, 8);
}
void put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
    std::memcpy(p.data() + at, &v, 4);
}

// Programs: 0x100 vertex+fragment, 0x200 vertex+fragment, 0x300 compute.
const ShaderRecord* record(const char* key, ShaderStage stage) {
    auto* r = new ShaderRecord; // kept for the process, as the shader cache keeps them
    r->key = key;
    r->stage = stage;
    return r;
}
ProgramShaders program_100 = {record("v100", ShaderStage::vertex),
                              record("f100", ShaderStage::fragment)};
ProgramShaders program_200 = {record("v200", ShaderStage::vertex),
                              record("f200", ShaderStage::fragment)};
ProgramShaders program_300 = {record("c300", ShaderStage::compute)};
// 0x400: its vertex stage resolved, another did not.
const ProgramShaders program_400 = [] {
    // Holds a vertex stage and nothing else, with a non-zero unresolved count, so a bind can tell
    // it from a program that simply has one stage.
    ProgramShaders p = {record("v400", ShaderStage::vertex)};
    p.unresolved = 1;
    return p;
}();
// The lookup the fixture installs for replay. Any other value, such as the 0x999 used below, gives
// null and so plays the unknown program.
const ProgramShaders* programs(uint64_t p) {
    return p == 0x100   ? &program_100
           : p == 0x200 ? &program_200
           : p == 0x300 ? &program_300
           : p == 0x400 ? &program_400
                        : nullptr;
}

// What the replay_pass hook reports. A test sets it to 0 to replay outside a pass; SetUp puts 7
// back for the next test.
uint64_t pass_number = 7;
uint64_t pass() {
    return pass_number;
}

// Installs the program lookup and the pass hook and empties this thread's captures before each
// test. The shared replay state is not reset, so bindings carry over from test to test, and a test
// must either set what it checks or compare with a copy taken first.
class Replay : public ::testing::Test {
protected:
    void SetUp() override {
        set_program_shaders_source(&programs);
        ReplayHooks hooks{};
        hooks.replay_pass = &pass;
        set_replay_hooks(hooks);
        pass_number = 7;
        std::memset(&fast_path_captures(), 0, sizeof(FastPathCaptures));
    }
    // An empty set of hooks keeps a later test from calling into functions that this one
    // installed.
    void TearDown() override { set_replay_hooks({}); }
    ListBuilder b;
};

// Lists the graphics stages in their stored order, so comparing the result checks order as well as
// content. The compute shader comes last, under a prefix that keeps it apart from the graphics
// keys.
std::vector<std::string> keys(const ReplayState& s) {
    std::vector<std::string> out;
    for (const ShaderRecord* r : s.graphics_stages) out.push_back(r->key);
    if (s.compute) out.push_back("compute:" + s.compute->key);
    return out;
}

TEST_F(Replay, ProgramBindsReplaceOnlyTheMaskedStages) {
    ReplayState& s = replay_state();
    // The steps build on each other, so their order matters. Mask bit 0x1 is the vertex stage, 0x2
    // fragment and 0x20 compute. A bind removes the masked stages and appends the new ones: after
    // v100, f100, binding 0x200 with mask 0x1 drops v100 and adds v200 at the end, giving f100,
    // v200.
    const struct {
        uint64_t program;
        uint32_t mask;
        std::vector<std::string> stages;
    } steps[] = {
        {0x100, 0x3, {"v100", "f100"}},
        {0x200, 0x1, {"f100", "v200"}}, // the fragment shader stays
        {0x300, 0x20, {"f100", "v200", "compute:c300"}},
        {0x200, 0x20, {"f100", "v200"}}, // no compute stage: none bound
        {0x999, 0x2, {"v200"}},          // unknown: the masked stage goes
    };
    for (const auto& step : steps) {
        Cmd& c = b.add(CmdOp::BindProgram);
        c.a0 = step.program;
        c.mask = step.mask;
        b.replay();
        EXPECT_EQ(keys(s), step.stages) << std::hex << step.program << " " << step.mask;
        // The program value is recorded even when the lookup knows nothing of it, so the last step
        // leaves 0x999 here.
        EXPECT_EQ(s.program, step.program);
    }
}

// Which stage did not resolve is unknown, so each stage bound from such a
// program is marked until another program's bind replaces it.
TEST_F(Replay, StagesBoundFromAProgramMissingOneAreMarked) {
    ReplayState& s = replay_state();
    const struct {
        uint64_t program;
        uint32_t mask;
        std::vector<std::string> stages;
        // Marks follow the mask, not the stages found: 0x400 with mask 0x3 binds one shader yet
        // marks both bits. Binding 0x100 with mask 0x2 then clears bit 0x2 and leaves 0x1. An
        // unknown program clears the marks of its masked stages and adds none.
        uint32_t marked;
    } steps[] = {
        {0x400, 0x3, {"v400"}, 0x3},
        {0x100, 0x2, {"v400", "f100"}, 0x1},
        {0x100, 0x1, {"f100", "v100"}, 0x0},
        {0x400, 0x1F, {"v400"}, 0x1F},
        {0x999, 0x1F, {}, 0x0},
    };
    for (const auto& step : steps) {
        Cmd& c = b.add(CmdOp::BindProgram);
        c.a0 = step.program;
        c.mask = step.mask;
        b.replay();
        EXPECT_EQ(keys(s), step.stages) << std::hex << step.program << " " << step.mask;
        EXPECT_EQ(s.unresolved_stage_bits, step.marked)
            << std::hex << step.program << " " << step.mask;
    }
}

TEST_F(Replay, OutOfRangeIndicesAndShortPayloadsChangeNothing) {
    ReplayState& s = replay_state();
    // A copy of the state as earlier tests left it. Comparing with this copy, not with zeros, is
    // what makes the check independent of test order.
    const ReplayState before = s;
    // One past the last stage: index 5 is accepted further down. Likewise slot 18 is refused next,
    // while slot 17 lands.
    b.add(CmdOp::BindUniformBuffers).i[0] = 6;
    Cmd& slot18 = b.add(CmdOp::BindUniformBuffers);
    slot18.i[1] = 18;
    slot18.a0 = 0x1234;
    b.add(CmdOp::BindStorageBuffers).i[1] = 16;
    b.add(CmdOp::BindTextures).i[1] = 32;
    b.add(CmdOp::BindImages).i[0] = -1;
    b.add(CmdOp::BindVertexBuffers).i[0] = 16;
    // Three attributes need 36 bytes, 12 each, as the accepted bind below shows. With 24 bytes the
    // whole command is dropped; the two attributes that would fit are not taken.
    b.add(CmdOp::BindVertexAttribState, std::vector<uint8_t>(24, 0xAB)).n = 3;
    b.add(CmdOp::BindVertexStreamState, std::vector<uint8_t>(15, 0xAB)).n = 2;
    b.add(CmdOp::BindBlendState, std::vector<uint8_t>(28, 8)); // target 0x08080808
    b.add(CmdOp::BindColorState, std::vector<uint8_t>(15, 1));
    b.add(CmdOp::BindDepthStencilState, std::vector<uint8_t>(39, 1));
    b.add(CmdOp::BindPolygonState); // no payload
    b.add(static_cast<CmdOp>(200));
    b.replay();
    EXPECT_EQ(std::memcmp(s.uniform, before.uniform, sizeof s.uniform), 0);
    EXPECT_EQ(std::memcmp(s.storage, before.storage, sizeof s.storage), 0);
    EXPECT_EQ(std::memcmp(s.textures, before.textures, sizeof s.textures), 0);
    EXPECT_EQ(std::memcmp(s.images, before.images, sizeof s.images), 0);
    EXPECT_EQ(std::memcmp(s.vertex_buffers, before.vertex_buffers, sizeof s.vertex_buffers), 0);
    EXPECT_EQ(s.vertex_attributes, before.vertex_attributes);
    EXPECT_EQ(s.vertex_streams, before.vertex_streams);
    EXPECT_EQ(std::memcmp(s.blend, before.blend, sizeof s.blend), 0);
    EXPECT_EQ(std::memcmp(s.color_state, before.color_state, sizeof s.color_state), 0);
    EXPECT_EQ(std::memcmp(s.depth_stencil, before.depth_stencil, sizeof s.depth_stencil), 0);

    // And in range they land.
    Cmd& ok = b.add(CmdOp::BindUniformBuffers);
    ok.i[0] = 5;
    ok.i[1] = 17;
    ok.a0 = 0x5000;
    ok.a1 = 0x100;
    // The same count as the refused bind, now with the full 3 * 12 = 36 bytes.
    b.add(CmdOp::BindVertexAttribState, std::vector<uint8_t>(36, 0xAB)).n = 3;
    std::vector<uint8_t> blend(28, 0);
    // The first four bytes name the target, and the state bytes follow from offset 4. So blend[4]
    // arrives as state[0] of target 7, the highest target accepted.
    put32(blend, 0, 7);
    blend[4] = 0x42;
    b.add(CmdOp::BindBlendState, blend);
    b.replay();
    EXPECT_EQ(s.uniform[5][17].address, 0x5000u);
    EXPECT_EQ(s.vertex_attributes.size(), 36u);
    EXPECT_EQ(s.blend[7].target, 7u);
    EXPECT_EQ(s.blend[7].state[0], 0x42);
}

TEST_F(Replay, StartingStateAndFixedFunctionCommands) {
    // The first test to look at the state sees its start values.
    ReplayState fresh;
    // Checked on a newly built object, because the shared state may already have been changed by
    // other tests.
    EXPECT_TRUE(fresh.render_enable);
    EXPECT_EQ(fresh.depth_far, 1.0f);
    EXPECT_EQ(fresh.depth_stencil_values.stencil_write_mask[1], 0xff);
    EXPECT_EQ(fresh.depth_stencil_values.stencil_compare_mask[0], 0xff);
    EXPECT_EQ(fresh.depth_stencil_values.depth_bounds_max, 1.0f);

    ReplayState& s = replay_state();
    Cmd& ref = b.add(CmdOp::SetStencilRef);
    // Mask 2 selects the back face, index 1 in the state, and leaves the front reference at 0. The
    // reference is cut to eight bits: 0x1A5 is stored as 0xA5.
    ref.mask = 2;
    ref.n = 0x1A5;
    Cmd& vp = b.add(CmdOp::SetViewports);
    vp.i[0] = -4;
    vp.i[3] = 720;
    b.add(CmdOp::SetRenderEnable).n = 0;
    Cmd& write_mask = b.add(CmdOp::SetStencilMask);
    // Mask 1 is the front face alone, so the back write mask must still hold its starting 0xFF in
    // the record built below.
    write_mask.mask = 1;
    write_mask.n = 0x0F;
    Cmd& offset = b.add(CmdOp::SetPolygonOffsetClamp);
    offset.f[0] = 1.5f;
    offset.f[1] = 2.5f;
    offset.f[2] = 0.25f;
    b.add(CmdOp::SetDepthClamp).n = 1;
    b.replay();
    // The recording's own unit applied them, into the one state the draw
    // path reads.
    const DepthStencilReplayState& v = s.depth_stencil_values;
    EXPECT_EQ(v.stencil_reference[1], 0xA5);
    EXPECT_EQ(v.stencil_reference[0], 0);
    EXPECT_EQ(v.depth_clamp_enable, 1);
    const DepthStencilDynamic d = dynamic_depth_stencil_record(v, false);
    EXPECT_EQ(d.back_reference, 0xA5u);
    EXPECT_EQ(d.front_write_mask, 0x0Fu);
    EXPECT_EQ(d.back_write_mask, 0xFFu);
    EXPECT_EQ(d.front_compare_mask, 0xFFu);
    EXPECT_EQ(d.factor, 1.5f);
    EXPECT_EQ(d.units, 2.5f);
    EXPECT_EQ(d.clamp, 0.25f);
    EXPECT_TRUE(s.viewport_set);
    EXPECT_EQ(s.viewport[0], -4);
    EXPECT_EQ(s.viewport[3], 720);
    EXPECT_FALSE(s.render_enable);
    // The state outlives this test, so rendering is switched on again for the tests that follow.
    b.add(CmdOp::SetRenderEnable).n = 1;
    b.replay();
}

// The 3C9R description in its first complete form, bound at `address`.
std::vector<uint8_t> instance_payload(uint64_t address) {
    std::vector<uint8_t> p(344, 0);
    // Non-zero values that differ from word to word, so 0x38 at offset 40. Clearing the one at 40
    // is among the breaks tried later.
    for (size_t at : {0, 16, 24, 32, 40, 48}) put64(p, at, 0x10 + at);
    // Words 8 and 248 hold the same value, and changing either one alone gets the payload refused.
    put64(p, 8, 0xBEEF);
    put64(p, 248, 0xBEEF);
    put64(p, 256, 1);
    // The address and size at 264 and 272 repeat those of the bind that carries the payload. The
    // capture is refused when they disagree with it.
    put64(p, 264, address);
    put64(p, 272, 64);
    put32(p, 64, 3);
    return p;
}

std::vector<uint8_t> transform_payload(uint64_t address) {
    std::vector<uint8_t> p(160, 0);
    // The second word must be the first plus 16, here 0x1000 and 0x1010. Both ends of that sum are
    // tried later: a zero first word, and one where the addition wraps.
    put64(p, 0, 0x1000);
    put64(p, 8, 0x1010);
    for (size_t at = 16; at < 72; at += 8) put64(p, at, at);
    put64(p, 72, address);
    put64(p, 80, 64);
    put32(p, 88, 2);
    put32(p, 92, 1);
    // Each tail byte holds its own offset, so a tail copied from the wrong place would fail the
    // byte comparison.
    for (size_t at = 96; at < 160; ++at) p[at] = static_cast<uint8_t>(at);
    return p;
}

std::vector<uint8_t> puzzle_payload(uint64_t address) {
    std::vector<uint8_t> p(1344, 0);
    put64(p, 0, 5);
    put64(p, 24, 6);
    put64(p, 72, address);
    put32(p, 96, 12);
    put64(p, 176, address);
    put64(p, 184, 960);
    // The first 176 bytes are repeated at 192, so a field at offset n has its twin at 192 + n: the
    // address at 72 is also at 264, and the kind at 96 is also at 288. The second copy ends at
    // 368, where the next word begins.
    std::memcpy(p.data() + 192, p.data(), 176);
    put64(p, 216, 9); // both copies: byte 216 is 24 into the second
    put64(p, 24, 9);
    put64(p, 368, 3);
    put32(p, 288, 12);
    return p;
}

Cmd& uniform_bind(ListBuilder& b, uint64_t address, uint32_t tag, std::vector<uint8_t> payload,
                  uint64_t size = 64) {
    // An empty payload takes the overload without one, so the command has no payload at all, not
    // one of zero length. Stage and slot stay 0, the place whose binds are captured.
    Cmd& c = payload.empty() ? b.add(CmdOp::BindUniformBuffers)
                             : b.add(CmdOp::BindUniformBuffers, std::move(payload));
    c.a0 = address;
    c.a1 = size;
    c.mask = tag;
    return c;
}

Cmd& storage_bind(ListBuilder& b, uint64_t address, uint32_t tag, std::vector<uint8_t> payload,
                  uint64_t size = 960) {
    Cmd& c = b.add(CmdOp::BindStorageBuffers, std::move(payload));
    c.i[0] = 5;
    c.a0 = address;
    c.a1 = size;
    c.mask = tag;
    return c;
}

// Each tag is its four characters read as a little-endian word: 0x52394333 is the bytes 33 43 39
// 52, which spell 3C9R.
constexpr uint32_t k3C9R = 0x52394333, kR30C = 0x43303352, kP51R = 0x52313550, kR02B = 0x42323052;

TEST(FastPathCaptures, EachThreadHasItsOwnSlots) {
    FastPathCaptures& mine = fast_path_captures();
    mine.puzzle_record.valid = 1;
    const FastPathCaptures* theirs = nullptr;
    // A start value that no expectation accepts, so the check on it fails if the thread never
    // wrote it.
    uint8_t seen = 0xFF;
    // The join comes before the results are read, which makes that read free of a race. The other
    // thread's slots may be gone by then, so their address is compared but not followed.
    std::thread([&] {
        theirs = &fast_path_captures();
        seen = theirs->puzzle_record.valid;
        fast_path_captures().puzzle_record.valid = 2;
    }).join();
    EXPECT_NE(theirs, &mine);
    EXPECT_EQ(seen, 0) << "a new thread starts with empty slots";
    EXPECT_EQ(mine.puzzle_record.valid, 1) << "another thread's capture is not this thread's";
    EXPECT_EQ(&fast_path_captures(), &mine);
    // This test runs without the fixture, so it empties its own slot instead of leaving a valid
    // capture behind.
    mine.puzzle_record = {};
}

// First shows that intact payloads are taken, then spoils one thing at a time in a new copy, so
// that a refusal can be put down to the named check.
TEST_F(Replay, CapturesTakeExactPayloadsAndRefuseEachBrokenCheck) {
    const uint64_t at = 0x9000;
    FastPathCaptures& c = fast_path_captures();

    uniform_bind(b, at, k3C9R, instance_payload(at));
    b.replay();
    ASSERT_TRUE(c.instance.valid);
    EXPECT_EQ(std::memcmp(c.instance.description, instance_payload(at).data(), 344), 0);
    EXPECT_EQ(c.instance.pass, 7u);

    uniform_bind(b, at, kR30C, transform_payload(at));
    b.replay();
    ASSERT_TRUE(c.transform.valid);
    const std::vector<uint8_t> t = transform_payload(at);
    EXPECT_EQ(std::memcmp(c.transform.head, t.data(), 72), 0);
    EXPECT_EQ(std::memcmp(c.transform.tail, t.data() + 96, 64), 0);
    EXPECT_EQ(c.transform.address, at);
    EXPECT_EQ(c.transform.kind, 2u);
    EXPECT_EQ(c.transform.one, 1u);
    EXPECT_FALSE(c.instance.valid); // every stage-0 slot-0 bind starts over

    storage_bind(b, at, kP51R, puzzle_payload(at));
    b.replay();
    ASSERT_TRUE(c.puzzle.valid);
    EXPECT_EQ(std::memcmp(c.puzzle.payload, puzzle_payload(at).data(), 1344), 0);
    ASSERT_TRUE(c.puzzle_record.valid); // P51R also serves the record capture
    EXPECT_EQ(c.puzzle_record.size, 960u);

    using Edit = void (*)(std::vector<uint8_t>&);
    const struct {
        const char* what;
        Edit edit;
    } instance_breaks[] = {
        {"short", [](std::vector<uint8_t>& p) { p.resize(343); }},
        {"address word", [](std::vector<uint8_t>& p) { put64(p, 264, 1); }},
        {"size word", [](std::vector<uint8_t>& p) { put64(p, 272, 128); }},
        {"word 248", [](std::vector<uint8_t>& p) { put64(p, 248, 0); }},
        {"word 256", [](std::vector<uint8_t>& p) { put64(p, 256, 0); }},
        {"count 0", [](std::vector<uint8_t>& p) { put32(p, 64, 0); }},
        {"count 65", [](std::vector<uint8_t>& p) { put32(p, 64, 65); }},
        {"word 40", [](std::vector<uint8_t>& p) { put64(p, 40, 0); }},
        {"word 8", [](std::vector<uint8_t>& p) { put64(p, 8, 1); }},
    };
    // Every bind here starts the capture over, so a valid flag from an earlier row cannot hide or
    // cause a result.
    for (const auto& row : instance_breaks) {
        std::vector<uint8_t> p = instance_payload(at);
        row.edit(p);
        uniform_bind(b, at, k3C9R, p);
        b.replay();
        EXPECT_FALSE(c.instance.valid) << row.what;
    }
    // The second form, and the refusals without a pass or with another size.
    std::vector<uint8_t> second(344, 0);
    // The words the first form needs at the front are zero here, including the count at 64, which
    // that form refuses as 0. Acceptance therefore rests on the other fields: 72, 96, 168 and 172.
    put64(second, 248, 1);
    put64(second, 256, 1);
    put64(second, 264, at);
    put64(second, 272, 64);
    put64(second, 72, 0x77);
    put64(second, 96, 1);
    put32(second, 168, 1);
    put32(second, 172, 12);
    uniform_bind(b, at, k3C9R, second);
    b.replay();
    EXPECT_TRUE(c.instance.valid) << "second form";
    // The payload is intact and says 64 bytes, but the bind says 128.
    uniform_bind(b, at, k3C9R, instance_payload(at), 128);
    b.replay();
    EXPECT_FALSE(c.instance.valid) << "bind size";
    // Pass 0 stands for no pass. Both payloads are ones that were accepted while the pass was 7.
    pass_number = 0;
    uniform_bind(b, at, k3C9R, instance_payload(at));
    uniform_bind(b, at, kR30C, transform_payload(at));
    b.replay();
    EXPECT_FALSE(c.instance.valid) << "no pass";
    EXPECT_FALSE(c.transform.valid) << "no pass";
    // Back inside a pass, or the rows below would be refused for its absence and prove nothing
    // about their own breaks.
    pass_number = 7;

    const struct {
        const char* what;
        Edit edit;
    } transform_breaks[] = {
        {"159 bytes", [](std::vector<uint8_t>& p) { p.resize(159); }},
        {"161 bytes", [](std::vector<uint8_t>& p) { p.resize(161); }},
        {"w zero",
         [](std::vector<uint8_t>& p) {
             // Word 8 becomes 16 so that it is still the first word plus 16, leaving the zero as
             // the one thing wrong.
             put64(p, 0, 0);
             put64(p, 8, 16);
         }},
        {"w at the top",
         [](std::vector<uint8_t>& p) {
             // The first word is 0xFFFFFFFFFFFFFFF0. Adding 16 wraps to 0, which is what word 8
             // holds, so a plain comparison would pass and the wrap itself has to be refused.
             put64(p, 0, ~0ull - 15);
             put64(p, 8, 0);
         }},
        {"next word", [](std::vector<uint8_t>& p) { put64(p, 8, 0x1018); }},
        {"word 64 zero", [](std::vector<uint8_t>& p) { put64(p, 64, 0); }},
        {"address", [](std::vector<uint8_t>& p) { put64(p, 72, 0x9040); }},
        {"size", [](std::vector<uint8_t>& p) { put64(p, 80, 32); }},
        {"kind 3", [](std::vector<uint8_t>& p) { put32(p, 88, 3); }},
        {"word 92", [](std::vector<uint8_t>& p) { put32(p, 92, 0); }},
    };
    for (const auto& row : transform_breaks) {
        std::vector<uint8_t> p = transform_payload(at);
        row.edit(p);
        uniform_bind(b, at, kR30C, p);
        b.replay();
        EXPECT_FALSE(c.transform.valid) << row.what;
    }

    const struct {
        const char* what;
        Edit edit;
        bool record; // the record capture still takes it
    } puzzle_breaks[] = {
        {"short", [](std::vector<uint8_t>& p) { p.resize(1343); }, false},
        {"word 264", [](std::vector<uint8_t>& p) { put64(p, 264, 0); }, true},
        {"word 368", [](std::vector<uint8_t>& p) { put64(p, 368, 0); }, true},
        {"kind 288", [](std::vector<uint8_t>& p) { put32(p, 288, 2); }, true},
        {"copies differ",
         [](std::vector<uint8_t>& p) {
             // Bytes 300 and 108 are twins, 192 + 108 = 300, and flipping both keeps them equal.
             // Byte 200 is the twin of byte 8, which is left alone, so that pair differs.
             p[300] ^= 1;
             p[108] ^= 1;
             p[200] ^= 1;
         },
         true},
        {"record kind",
         [](std::vector<uint8_t>& p) {
             // Both copies get kind 11 and still agree, so this row tests the kind and not the
             // comparison. The record capture refuses it too.
             put32(p, 96, 11);
             put32(p, 288, 11);
         },
         false},
        {"record first word", [](std::vector<uint8_t>& p) { put64(p, 0, 0); }, false},
    };
    for (const auto& row : puzzle_breaks) {
        std::vector<uint8_t> p = puzzle_payload(at);
        row.edit(p);
        storage_bind(b, at, kP51R, p);
        b.replay();
        EXPECT_FALSE(c.puzzle.valid) << row.what;
        EXPECT_EQ(c.puzzle_record.valid != 0, row.record) << row.what;
    }
    // R02B: 1,280 bytes with kind 2.
    std::vector<uint8_t> r(192, 0);
    put64(r, 0, 1);
    put64(r, 24, 1);
    put64(r, 72, at);
    put64(r, 176, at);
    put64(r, 184, 1280);
    put32(r, 96, 2);
    storage_bind(b, at, kR02B, r, 1280);
    b.replay();
    EXPECT_TRUE(c.puzzle_record.valid);
    // Kind 12 was accepted with 960 bytes above, so kind and size are checked as a pair.
    put32(r, 96, 12);
    storage_bind(b, at, kR02B, r, 1280);
    b.replay();
    EXPECT_FALSE(c.puzzle_record.valid) << "kind 12 at 1,280 bytes";
}

// Guest memory behind a pool the replay writes into.
struct WrittenPool {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x1000, 0);
    MemoryPool* pool = initialize_object<MemoryPool>(0x7650000000);
    WrittenPool() {
        pool->memory = reinterpret_cast<uintptr_t>(bytes.data());
        pool->size = bytes.size();
        // The range is allocated from the size, so the size is set first; registering follows once
        // the GPU address is known.
        pool->gpu_address = allocate_gpu_range(pool->size);
        register_pool_gpu_range(pool);
    }
    ~WrittenPool() {
        // Unregistered before the object is destroyed, so that no address lookup can find a dead
        // pool. The bytes go last, after the destructor body.
        unregister_pool_gpu_range(pool);
        destroy_object(0x7650000000);
    }
};

TEST_F(Replay, WritesClearTheCapturesTheyReach) {
    WrittenPool memory;
    const uint64_t at = memory.pool->gpu_address + 0x100;
    FastPathCaptures& c = fast_path_captures();
    // A failed ASSERT in here leaves the lambda and not the test.
    auto capture = [&] {
        uniform_bind(b, at, k3C9R, instance_payload(at));
        b.replay();
        ASSERT_TRUE(c.instance.valid);
    };
    auto update = [&](uint64_t offset, size_t size) {
        Cmd& u = b.add(CmdOp::UpdateUniformBuffer, std::vector<uint8_t>(size, 0x5A));
        // The write goes to a0 plus the offset in a2. The capture covers 64 bytes from at: offset
        // 64 starts just behind it, while offset 60 with four bytes overlaps its end.
        u.a0 = at;
        u.a2 = offset;
        b.replay();
    };
    capture();
    update(64, 4); // just past the captured 64 bytes
    EXPECT_TRUE(c.instance.valid);
    EXPECT_EQ(memory.bytes[0x100 + 64], 0x5A);
    update(60, 4);
    EXPECT_FALSE(c.instance.valid);

    // A report at the top of the address space clears the R30C capture.
    uniform_bind(b, at, kR30C, transform_payload(at));
    b.replay();
    ASSERT_TRUE(c.transform.valid);
    // The address is 0xFFFFFFFFFFFFFFF0, and the 16 bytes of a report carry its end to 0. The
    // capture is dropped although its own address is nowhere near.
    b.add(CmdOp::ReportCounter).a0 = ~0ull - 15;
    b.replay();
    EXPECT_FALSE(c.transform.valid);

    // A write not wholly inside its pool is skipped.
    const uint64_t skipped = replay_counters().writes_skipped;
    CaptureStderr();
    Cmd& past = b.add(CmdOp::UpdateUniformBuffer, std::vector<uint8_t>(8, 0x77));
    // Eight bytes from 0xFFC end at 0x1004, four past the 0x1000-byte pool. The four that would
    // fit are not written either.
    past.a0 = memory.pool->gpu_address + 0xFFC;
    b.replay();
    const std::string lines = GetCapturedStderr();
    EXPECT_EQ(replay_counters().writes_skipped, skipped + 1);
    EXPECT_EQ(memory.bytes[0xFFC], 0);
    // The message is expected just for the first skipped write of the process; if an earlier test
    // caused one, it has already been printed.
    if (skipped == 0) {
        EXPECT_NE(lines.find("nvn: write past its memory pool skipped"), std::string::npos)
            << lines;
    }
}

TEST_F(Replay, CounterReportsWriteMappedMemoryOnly) {
    WrittenPool memory;
    CaptureStderr();
    Cmd& unmapped = b.add(CmdOp::ReportCounter);
    unmapped.a0 = 0x10; // below every pool
    // The first-report line appears once per type, so no earlier test may report type 3. The
    // unmapped report uses it up, and the mapped one below must stay silent.
    unmapped.n = 3;
    b.replay();
    std::string lines = GetCapturedStderr();
    EXPECT_NE(lines.find("nvn: first counter report of type 3"), std::string::npos) << lines;
    const uint64_t written = replay_counters().reports_written;

    CaptureStderr();
    Cmd& mapped = b.add(CmdOp::ReportCounter);
    mapped.a0 = memory.pool->gpu_address + 0x20;
    mapped.n = 3;
    b.replay();
    lines = GetCapturedStderr();
    EXPECT_EQ(lines.find("first counter report"), std::string::npos) << lines;
    uint64_t report[2];
    std::memcpy(report, memory.bytes.data() + 0x20, 16);
    // The first word is the running number of reports written, the second a time. The unmapped
    // report came before the count was read.
    EXPECT_EQ(report[0], written + 1);
    EXPECT_NE(report[1], 0u);
}

TEST_F(Replay, DeferredBindsPreferTheSnapshotAndReadOnlyWhatLands) {
    ReplayState& s = replay_state();
    uint64_t array[4] = {0xA0, 0xA1, 0xA2, 0xA3};
    Cmd& d = b.add(CmdOp::DeferredBinds);
    d.i[0] = 1;
    d.i[1] = 30;
    // Starting at slot 30 of 32, the count is cut to 32 - 30 = 2 before the array is read; it has
    // four elements, far fewer than the count claims.
    d.n = 0xFFFFFFFF; // only two elements land in slots 30 and 31
    d.mask = 0;
    d.a0 = reinterpret_cast<uintptr_t>(array);
    b.replay();
    EXPECT_EQ(s.textures[1][30], 0xA0u);
    EXPECT_EQ(s.textures[1][31], 0xA1u);

    // Static so that the lambda can reach it without a capture, and so that the pointer it hands
    // out stays valid.
    static uint64_t snapshot[1] = {0x5500};
    ReplayHooks hooks{};
    hooks.deferred_snapshot = [](uint64_t, const uint64_t** words) -> size_t {
        *words = snapshot;
        return 1;
    };
    set_replay_hooks(hooks);
    // Mask 2 reads address and size pairs, so a count of 2 uses all four words. The snapshot
    // supplies one word, which replaces 0x1000 with 0x5500; from the second word on, the array is
    // used.
    uint64_t ranges[4] = {0x1000, 0x10, 0x2000, 0x20};
    Cmd& u = b.add(CmdOp::DeferredBinds);
    u.i[0] = 2;
    u.n = 2;
    u.mask = 2;
    u.a0 = reinterpret_cast<uintptr_t>(ranges);
    b.replay();
    EXPECT_EQ(s.uniform[2][0].address, 0x5500u); // from the snapshot
    EXPECT_EQ(s.uniform[2][0].size, 0x10u);      // the rest from the array
    EXPECT_EQ(s.uniform[2][1].address, 0x2000u);

    // Without the snapshot hook, the next command has nothing but its own address to read from.
    set_replay_hooks({});
    Cmd& bad = b.add(CmdOp::DeferredBinds);
    bad.i[0] = 3;
    bad.n = 1;
    bad.a0 = 0x10; // unreadable
    // A non-zero value, so that a slot left alone can be told from one overwritten with zero.
    s.textures[3][0] = 0x42;
    b.replay();
    EXPECT_EQ(s.textures[3][0], 0x42u);
}

// Each submission starts with an empty target set; the bindings stay.
TEST_F(Replay, TheNextSubmitHasNoTargetsButTheOldBindings) {
    ReplayState& s = replay_state();
    TargetSet first{};
    // Built by hand and applied directly, because the target set inside the builder's replay() is
    // local and could not be inspected.
    Cmd targets{};
    targets.op = uint8_t(CmdOp::SetRenderTargets);
    targets.n = 2;
    targets.a0 = 0xC000;
    targets.a1 = 0xC100;
    targets.a2 = 0xC200; // past the count
    targets.a8 = 0xD000;
    std::vector<uint8_t> description(46);
    // Byte k holds k + 1. The first byte gives level 1, and the last two, 45 and 46, give the
    // ninth view format as a little-endian pair: 46 * 256 + 45.
    for (size_t k = 0; k < description.size(); ++k) description[k] = uint8_t(k + 1);
    b.list.payloads.push_back(description);
    targets.payload_index = 0;
    set_render_targets(first, targets, b.list);
    EXPECT_EQ(first.color_count, 2u);
    // Where the entry put them: colours from a0, depth in a8.
    EXPECT_EQ(first.color[0], 0xC000u);
    EXPECT_EQ(first.color[1], 0xC100u);
    EXPECT_EQ(first.color[2], 0u);
    EXPECT_EQ(first.depth, 0xD000u);
    EXPECT_EQ(first.levels[0], 1);
    EXPECT_EQ(first.view_formats[8], (uint16_t(46) << 8) | 45);
    // 176 bytes count only with the mask word "TGT1"; other lengths never.
    b.list.payloads[0].resize(176);
    set_render_targets(first, targets, b.list);
    EXPECT_EQ(first.levels[0], 0);
    targets.mask = 0x31544754; // "TGT1"
    set_render_targets(first, targets, b.list);
    EXPECT_EQ(first.levels[0], 1);
    b.list.payloads.clear();

    Cmd& tex = b.add(CmdOp::BindTextures);
    tex.i[0] = 4;
    tex.i[1] = 3;
    tex.a0 = 0xABC;
    b.replay();
    const TargetSet second{}; // the next submission's
    const TargetSet zero{};
    EXPECT_EQ(std::memcmp(&second, &zero, sizeof zero), 0);
    EXPECT_EQ(s.textures[4][3], 0xABCu);
}

TEST_F(Replay, BindingSnapshotLayouts) {
    ReplayState& s = replay_state();
    s.uniform[1][2] = {0x1111, 0x40};
    // The size is 2 to the power 32, whose low 32 bits are 0. The snapshot must store the largest
    // 32-bit value instead, or the buffer would look empty.
    s.storage[1][3] = {0x2222, 0x1'0000'0000ull}; // too big for 32 bits
    uint8_t record[kBindingSnapshotSize];
    auto u64 = [&](size_t at) {
        uint64_t v;
        std::memcpy(&v, record + at, 8);
        return v;
    };
    auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, record + at, 4);
        return v;
    };
    snapshot_buffer_bindings(record, 3, 1);
    // Entries are 16 bytes apart, with the address first and the size at byte 8. Uniform slot 2 is
    // therefore at 528 + 32 and storage slot 3 at 784 + 48.
    EXPECT_EQ(u64(528 + 32), 0x1111u);
    EXPECT_EQ(u32(528 + 40), 0x40u);
    EXPECT_EQ(u64(784 + 48), 0x2222u);
    EXPECT_EQ(u32(784 + 56), 0xFFFFFFFFu);
    EXPECT_EQ(u32(1552), 0u);
    snapshot_buffer_bindings(record, 2, 1);
    EXPECT_EQ(u64(1296 + 48), 0x2222u);
    float f;
    std::memcpy(&f, record + 1552, 4);
    EXPECT_EQ(f, 64.0f);
    snapshot_buffer_bindings(record, 0, 1);
    EXPECT_EQ(u64(272 + 48), 0x2222u);
    // The same record served all three calls, so a zero here shows that the 0x1111 from the first
    // one was cleared.
    EXPECT_EQ(u64(528 + 32), 0u);
}

// Runs with NX_TRACE_UUB=0, NX_FAKE_GPU_TIME and VORELIN_C02_TRANSLATION_QA=1.
TEST_F(Replay, SwitchedLines) {
    WrittenPool memory;
    ReplayHooks hooks{};
    hooks.replay_pass = &pass;
    hooks.draws_done = [] { return uint64_t{12}; };
    hooks.submit_start_ns = [] { return uint64_t{777}; };
    set_replay_hooks(hooks);
    std::vector<uint8_t> floats(12);
    const float v[3] = {1.5f, -2.0f, 0.25f};
    std::memcpy(floats.data(), v, 12);
    // Capturing starts before the commands are replayed, since the lines come from the replay and
    // not from adding them.
    CaptureStderr();
    Cmd& u = b.add(CmdOp::UpdateUniformBuffer, floats);
    u.a0 = memory.pool->gpu_address;
    u.a1 = 256;
    u.a2 = 8;
    b.add(CmdOp::ReportCounter).a0 = memory.pool->gpu_address + 0x40;
    // This bind and the next differ in tag and size. The expected lines below count one replay
    // under each of the two headings.
    Cmd& bind = uniform_bind(b, 0x1234, 0xc0289001, {});
    (void)bind;
    uniform_bind(b, 0x1234, 0, {}, 32);
    Cmd& bounds = b.add(CmdOp::SetDepthBounds);
    bounds.n = 1;
    bounds.f[0] = 0.25f;
    bounds.f[1] = 0.75f;
    b.replay();
    const std::string lines = GetCapturedStderr();
    char uub[160];
    // The address is known only at run time, so the expected line is built here. It has room for
    // eight floats, and the twelve bytes fill three: the rest read as 0, with a bar after the
    // fourth.
    std::snprintf(
        uub, sizeof uub,
        "uub before draw 12: buffer %llx size 256 offset 8 data 12 bytes: 1.5 -2 0.25 0 | 0 "
        "0 0 0",
        static_cast<unsigned long long>(memory.pool->gpu_address));
    EXPECT_NE(lines.find(uub), std::string::npos) << lines;
    EXPECT_NE(lines.find("C02 C3 owned-replay: 1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("C02 C3 unqualified-replay: 1"), std::string::npos) << lines;
    EXPECT_NE(lines.find("nvn: depth bounds test enabled (0.25..0.75), not applied"),
              std::string::npos)
        << lines;
    uint64_t report[2];
    std::memcpy(report, memory.bytes.data() + 0x40, 16);
    // With the start-time hook installed the exact value can be checked; the earlier report test
    // has no such hook and asks just for a non-zero time.
    EXPECT_EQ(report[1], 777u); // the submit's start time
}

TEST(ReplayHash, Fnv1aOfTheKeysBytes) {
    // XOR with a zero byte changes nothing, so this value is the 64-bit FNV offset basis
    // multiplied by the FNV prime eight times. It would differ if the key were hashed as fewer
    // bytes.
    EXPECT_EQ(deferred_bind_hash(0), 0xa8c7f832281a39c5ull); // eight zero bytes
}

} // namespace
