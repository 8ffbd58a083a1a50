// The replay traces from draws and dispatches built in the test over a
// memory pool of host bytes. The switches are read once per process: the
// default run sees only the always-on lines, the traced run turns the others
// on (see diag.cmake).
#include "nx/core/env_switch.h"
#include "nx/nvn/cmd/cmd.h"
#include "nx/nvn/diag/replay_traces.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/gpu_image.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"
#include "nx/nvn/resources/texture.h"
#include "nx/nvn/shader/shader_record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Hands made-up draws, dispatches and write-backs to the trace functions and compares the text
// they print to stderr. The inputs are plain structs, entries in the global replay state and
// objects registered at invented addresses; nothing is submitted to a GPU. Counters, the draw
// number and the frame signature outlive a test, so tests that bind state reset it afterwards, and
// the signature tests first close the frame that earlier draws fell into. Where a switch is
// missing, a test either skips or checks that its lines stay away.
constexpr uint64_t kPoolSize = 0x10000;

// One pool of host bytes at a GPU address of its own.
struct Pool {
    // Must not be resized after construction, since the pool keeps a raw pointer to these bytes.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kPoolSize);
    MemoryPool* pool = nullptr;
    Pool() {
        pool = initialize_object<MemoryPool>(0x1300000000);
        pool->memory = reinterpret_cast<uintptr_t>(bytes.data());
        pool->size = kPoolSize;
        pool->gpu_address = 0x7700000000;
        // Comes last because it is given nothing but the pool: address and size have to be filled
        // in by then.
        register_pool_gpu_range(pool);
    }
    uint64_t gpu(uint64_t offset) const { return pool->gpu_address + offset; }
    // The offset is not checked: offset + 4 * count must stay within kPoolSize. At kPoolSize - 8,
    // for instance, exactly two floats fit.
    void put_floats(uint64_t offset, std::initializer_list<float> values) {
        for (float f : values) {
            std::memcpy(bytes.data() + offset, &f, 4);
            offset += 4;
        }
    }
};
// Made on first use and not deleted, because the registered range refers to its bytes for the rest
// of the process.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

ShaderRecord record(const char* key) {
    ShaderRecord r;
    r.key = key;
    return r;
}

// Only the vertex count and the instance count are filled in; the other arguments stay zero.
Cmd arrays(int32_t count, int32_t instances) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.i[1] = count;
    c.i[3] = instances;
    return c;
}

// Zero means no colour target at all, with a count of 0 rather than one empty entry. Depth is left
// at 0 in both cases.
TargetSet targets(uint64_t colour) {
    TargetSet t{};
    t.color_count = colour ? 1 : 0;
    t.color[0] = colour;
    return t;
}

// Must not be called while a capture is already running, as gtest allows one stderr capture at a
// time.
std::string traced(const TraceDraw& d) {
    CaptureStderr();
    trace_draw(d);
    return GetCapturedStderr();
}

bool traces_on() {
    return nx::env::present("NX_TRACE_DRAWS");
}

const ShaderRecord vs = record("0123456789abcdef");
// Keys are 16 hex digits. The frame signature shows just the first six, so this one appears there
// as "fedcba".
const ShaderRecord fs = record("fedcba9876543210");

TEST(ReplayTraces, HugeDrawsAreSaidFortyTimesAtMost) {
    const TargetSet t = targets(0);
    // The cases bracket two limits: a count above 262144 is huge by itself, and so is count times
    // instances above 1048576. 1024 x 1024 is exactly 1048576 and passes, while 1024 x 1025 =
    // 1049600 does not. Zero instances are not huge.
    const struct {
        int32_t count, instances;
        bool huge;
    } cases[] = {{262144, 1, false},  {262145, 1, true},  {1024, 1025, true},
                 {1024, 1024, false}, {1048576, 1, true}, {100, 0, false}};
    for (const auto& c : cases) {
        const Cmd cmd = arrays(c.count, c.instances);
        // The fragment shader is null here, so the line must also work for a draw without one.
        const std::string out = traced({&t, 4, false, &cmd, &vs, nullptr, nullptr, 0});
        EXPECT_EQ(out.find("nvn: huge draw") != std::string::npos, c.huge) << c.count;
    }
    const Cmd cmd = arrays(262145, 1);
    EXPECT_NE(traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0})
                  .find("vs 0123456789abcdef fs fedcba9876543210 arrays count 262145 x1"),
              std::string::npos);
    // The limit counts over the whole process: 3 huge cases above, 1 checked draw and these 36
    // make 40.
    for (int i = 0; i < 36; ++i) traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0});
    EXPECT_EQ(traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0}), ""); // the 41st
}

TEST(ReplayTraces, PassLinesStartAtTheSwitchsDraw) {
    set_trace_draw_number(0);
    // The test makes no texture at this address, so the expected line shows zeros for its size and
    // format instead of failing.
    const TargetSet t = targets(0x10000a0000);
    CaptureStderr();
    trace_pass_event("end: reason", t, 5, 0);
    const std::string out = GetCapturedStderr();
    if (!traces_on()) {
        EXPECT_EQ(out, "");
        return;
    }
    // A word starts the trace at draw 0.
    EXPECT_EQ(out, "pass: end: reason 5 0 after draw 0: 1 colours, 0 = 10000a0000 (0x0 f0 L0 l0 "
                   "view f0) depth 0\n");
}

TEST(ReplayTraces, TheDrawTraceReadsOnlyInsidePoolsAndStopsAfterItsCount) {
    if (!traces_on()) GTEST_SKIP() << "needs NX_TRACE_DRAWS";
    Pool& p = pool();
    ReplayState& s = replay_state();
    // Storage 0 runs 8 bytes past the pool's end: two floats, then -1s.
    p.put_floats(kPoolSize - 8, {2.5f, 3.5f});
    // 32 bytes are asked for, which is eight floats, but only the first 8 bytes lie inside the
    // pool.
    s.storage[0][0] = {p.gpu(kPoolSize - 8), 32};
    // Vertex c3 fits: its line; fragment c3 of 40 bytes: two rows.
    p.put_floats(0, {1, 2, 3, 4, 5, 6, 7, 8});
    s.uniform[0][0] = {p.gpu(0), 64};
    // 40 bytes hold two whole rows of 16 bytes, with 8 bytes left over.
    s.uniform[1][0] = {p.gpu(0), 40};
    const TargetSet t = targets(0x10000a0000);
    const Cmd cmd = arrays(3, 1);
    set_trace_draw_number(5);
    const std::string out = traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0});
    // 0x7700000000 + 0xfff8 gives 770000fff8, and the size 32 prints in hex as 20. The six floats
    // past the pool's end show as -1 and are not read.
    EXPECT_NE(out.find("  vs s0 @" + std::string("7700") + "00fff8+20: 2.5 3.5 -1 -1 -1 -1 -1 -1"),
              std::string::npos)
        << out;
    // Uniform slot 0 is printed as c3, so the number shown is the slot plus 3.
    EXPECT_NE(out.find("  vs c3 @7700000000: 1 2 3 4 | 5 6 7 8"), std::string::npos) << out;
    EXPECT_NE(out.find("  fs c3[1] @7700000000: 5 6 7 8"), std::string::npos) << out;
    // Row 2 would need bytes 32 to 47, past the 40 that are bound, so it must be absent.
    EXPECT_EQ(out.find("  fs c3[2]"), std::string::npos) << out;
    EXPECT_NE(out.find("draw 5: vs 0123456789abcdef fs fedcba9876543210 mode 4 arrays count 3 x1 "
                       "targets 1:10000a0000 depth 0"),
              std::string::npos)
        << out;
    // 80 draws in all (this one included), then silence.
    for (int i = 0; i < 79; ++i) EXPECT_NE(traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0}), "");
    // The first draw and the 79 of the loop make 80; this is the 81st. Just the draw line is ruled
    // out here, not other output.
    EXPECT_EQ(traced({&t, 4, false, &cmd, &vs, &fs, nullptr, 0}).find("draw "), std::string::npos);
    // The state is global: bindings left in it would show up in the lines of later tests.
    s = ReplayState{};
}

// NX_TRACE_SAMPLERS (a run of its own): the sampler line ends with the
// texture's pool word, the swizzle its pool slot gave it.
TEST(ReplayTraces, TheSamplerLineShowsTheTexturesPoolWord) {
    if (!traces_on() || !nx::env::present("NX_TRACE_SAMPLERS"))
        GTEST_SKIP() << "needs NX_TRACE_DRAWS and NX_TRACE_SAMPLERS";
    Texture* texture = initialize_object<Texture>(0x1300100000);
    texture->levels = 3;
    // Expected back as eight hex digits with the leading zero kept: 05040302.
    texture->view_swizzle = 0x05040302;
    TraceTexture sampled;
    sampled.id = 9;
    sampled.address = 0x1300100000;
    const TargetSet t = targets(0x10000a0000);
    const Cmd cmd = arrays(3, 1);
    set_trace_draw_number(5);
    const std::string out = traced({&t, 4, false, &cmd, &vs, &fs, &sampled, 1});
    EXPECT_NE(out.find("; texture levels 3 swizzle 2345 pool 05040302\n"), std::string::npos)
        << out;
    // The address has to be freed, because a later test registers a descriptor pool at the same
    // one.
    destroy_object(0x1300100000);
}

TEST(ReplayTraces, FollowMatchesWholeKeysAndSnapsItsTargetForItsCount) {
    // An unset switch reads as empty. Shader keys have 16 characters, so anything shorter cannot
    // hold a whole one.
    const std::string follow = nx::env::value("NX_SNAP_FOLLOW").value_or("");
    const TargetSet mine = targets(0x10000b0000), other = targets(0x10000c0000);
    const Cmd cmd = arrays(3, 1);
    // Both draws use the same shaders and differ only in their target, so the answers below show
    // when the target decides.
    const TraceDraw first{&other, 4, false, &cmd, &vs, &fs, nullptr, 0};
    const TraceDraw next{&mine, 4, false, &cmd, &vs, &fs, nullptr, 0};
    set_trace_draw_number(10);
    CaptureStderr();
    // The order of the four calls matters, since what is followed and how often is remembered
    // between them.
    const bool a = snap_follow_draw(first);
    const bool b = snap_follow_draw(next);
    const bool c = snap_follow_draw(first);
    const bool d = snap_follow_draw(first);
    const std::string out = GetCapturedStderr();
    if (follow.size() < 16) { // no switch, or a key too short to match anything
        EXPECT_FALSE(a || b || c || d);
        EXPECT_EQ(out, "");
        return;
    }
    // The first match picks its target; count 2 follows that target twice.
    EXPECT_TRUE(a);
    // The shaders match, but the first draw has already fixed the target, and this one has
    // another.
    EXPECT_FALSE(b);
    EXPECT_TRUE(c);
    // The right target again, but the first and third calls have used up the count of 2.
    EXPECT_FALSE(d);
    EXPECT_NE(out.find("follow: draw 10 vs 0123456789abcdef fs fedcba9876543210"),
              std::string::npos);
}

TEST(ReplayTraces, NanScansWholeWordsAndNamesTheLastWriter) {
    // As floats these are 2^39 and 2^40: the exponent fields are 166 and 167, less the bias of
    // 127. The first must pass as an ordinary value and the second must be reported.
    const uint32_t bits_2_39 = 0x53000000, bits_2_40 = 0x53800000;
    std::vector<uint32_t> words = {0, bits_2_39, 0x7f800000, 0};
    Pool& p = pool();
    ShaderRecord cs = record("c0ffee0000000001");
    // Stage 5 is the compute stage. The binding must be in place before the writers are noted, as
    // the noting call is given only the shader.
    replay_state().storage[5][0] = {p.gpu(0x100), 64};
    nan_trace_note_writers(cs);
    // The host address of the same bytes that are bound above by GPU address, 0x100 into the pool.
    // The trace has to bring the two together to name the shader.
    const uint64_t destination = reinterpret_cast<uintptr_t>(p.bytes.data()) + 0x100;
    CaptureStderr();
    nan_trace_scan_write_back(words.data(), destination, 3);  // never scanned
    nan_trace_scan_write_back(words.data(), destination, 8);  // 2^39 is fine
    nan_trace_scan_write_back(words.data(), destination, 11); // infinity is word 2, cut
    words[2] = bits_2_40;
    // 13 / 4 = 3 whole words, so word 2 is now inside the scan and the odd last byte is ignored.
    // Above, 11 / 4 = 2 stopped short of it.
    nan_trace_scan_write_back(words.data(), destination, 13); // three words: word 2
    const std::string out = GetCapturedStderr();
    // Reset before the early return, so the binding is gone in either kind of run.
    replay_state() = ReplayState{};
    if (!nx::env::present("NX_TRACE_NAN")) {
        EXPECT_EQ(out, "");
        return;
    }
    // One line for four calls shows that the first three printed nothing.
    ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    EXPECT_NE(out.find("(13 bytes): 1 suspicious floats, first at word 2 = 53800000, cs "
                       "c0ffee0000000001"),
              std::string::npos)
        << out;
}

TEST(ReplayTraces, TheFrameSignatureDiffsPrefixesAgainstTheLastFrame) {
    const TargetSet t = targets(0x10000a0000);
    const Cmd cmd = arrays(3, 1);
    const ShaderRecord other = record("bbbbbb0000000000");
    CaptureStderr();
    // Closes the frame that collected earlier tests' draws, so that frame 1 holds exactly the
    // three below.
    frame_signature_end(0); // what earlier tests drew
    trace_draw({&t, 4, false, &cmd, &vs, &fs, nullptr, 0});
    trace_draw({&t, 4, false, &cmd, &vs, &fs, nullptr, 0});
    trace_draw({&t, 4, false, &cmd, &vs, &other, nullptr, 0});
    frame_signature_end(1);
    trace_draw({&t, 4, false, &cmd, &vs, &fs, nullptr, 0});
    frame_signature_end(2);
    const std::string out = GetCapturedStderr();
    if (!nx::env::present("NX_FRAME_SIG")) {
        EXPECT_EQ(out.find("fsig"), std::string::npos);
        return;
    }
    EXPECT_NE(out.find("fsig 1: "), std::string::npos) << out;
    EXPECT_NE(out.find(", 3 draws, order "), std::string::npos) << out;
    const size_t second = out.find("fsig 2: ");
    // Later searches start from here, so text from frame 1 cannot satisfy a check meant for frame
    // 2.
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find(", 1 draws, order ", second), std::string::npos) << out;
    // fedcba went from 2 to 1; bbbbbb was only in the previous frame.
    EXPECT_NE(out.find("| diff fedcba*-1 bbbbbb*-1\n", second), std::string::npos) << out;
}

// NX_FRAME_SIG naming the fragment prefix details its draw once a frame;
// with a "+" a rendered texture also shows its pool entry (runs of their
// own).
TEST(ReplayTraces, TheWatchDetailsARenderedTexturesPoolEntry) {
    constexpr uint64_t kTexture = 0x7000123450, kPool = 0x1300100000;
    // The objects are made once per process, so repeating the test does not register them again at
    // the same addresses.
    static const bool made = [] {
        Texture* t = initialize_object<Texture>(kTexture);
        t->width = 64;
        t->height = 32;
        t->format = 0x25;
        t->host_address = 0x1000123000;
        t->image = std::make_shared<GpuImage>();
        // Marks the texture as rendered; together with the pass serial 9 it is what the expected
        // "r9" shows.
        t->image->render_target = 1;
        t->image->last_pass_serial = 9;
        DescriptorPool* p = initialize_object<DescriptorPool>(kPool);
        ExclusiveRegistryLock lock;
        // Slot 5 matches the id given to the sampled texture below, so the lookup through the
        // current pool finds this same texture.
        p->registered_textures[5] = kTexture;
        return true;
    }();
    ASSERT_TRUE(made);
    replay_state().texture_pool = kPool;
    TraceTexture texture;
    texture.id = 5;
    texture.address = kTexture;
    const TargetSet t = targets(0x10000a0000);
    const Cmd cmd = arrays(3, 1);
    CaptureStderr();
    frame_signature_end(0); // what earlier tests drew
    trace_draw({&t, 4, false, &cmd, &vs, &fs, &texture, 1});
    trace_draw({&t, 4, false, &cmd, &vs, &fs, &texture, 1}); // detailed once a frame
    frame_signature_end(1);
    const std::string out = GetCapturedStderr();
    replay_state() = ReplayState{};
    const std::string sig = nx::env::value("NX_FRAME_SIG").value_or("");
    const size_t line = out.find("fsig 1: ");
    // A short value such as "1" turns the signature on without naming a shader, so no details may
    // appear.
    if (sig.size() <= 2 || sig.find("fedcba") == std::string::npos) {
        EXPECT_EQ(out.find(" [fedcba"), std::string::npos) << out;
        return;
    }
    ASSERT_NE(line, std::string::npos) << out;
    const std::string watch = out.substr(line);
    // The texture is shown by the last five hex digits of its address: 0x7000123450 becomes 23450.
    const size_t item = watch.find(" [fedcba t0=23450/");
    ASSERT_NE(item, std::string::npos) << out;
    // The same draw was traced twice, but a second bracket in this frame would mean it was
    // detailed twice.
    EXPECT_EQ(watch.find(" [fedcba", item + 1), std::string::npos) << out;
    // Cut at the closing bracket, so the checks below cannot match text that belongs to another
    // part of the line.
    const std::string details = watch.substr(item, watch.find(']', item) - item);
    EXPECT_NE(details.find(" 64x32 f25 r9"), std::string::npos) << out;
    // Ends before the value after "now", which the test does not fix.
    const char pool_entry[] = "r9{id 5 mark 0 now ";
    if (sig.find('+') == std::string::npos) {
        EXPECT_EQ(details.find('{'), std::string::npos) << out;
        return;
    }
    EXPECT_NE(details.find(pool_entry), std::string::npos) << out;
    EXPECT_NE(details.find(": current 23450(64x32 f25 m1000123000) snap none}"), std::string::npos)
        << out;
}

TEST(ReplayTraces, TheComputeLineIsPrintedOncePerKey) {
    // The line appears once per key in a process, so this key must not be traced by another test
    // before. No switch is needed for it.
    ShaderRecord cs = record("c0ffee0000000002");
    ShaderBinding b;
    b.name = "ssbo0";
    b.set = 0;
    b.role = BindingKind::storage_buffer;
    // Slot 1 leads to the second compute storage entry set below; the binding's name, "ssbo0",
    // plays no part in that lookup.
    b.slot = 1;
    cs.reflection.bindings.push_back(b);
    replay_state().storage[5][1] = {0x7700000040, 0x80};
    CaptureStderr();
    trace_compute(cs, 2, 1, 1);
    trace_compute(cs, 2, 1, 1);
    const std::string out = GetCapturedStderr();
    replay_state() = ReplayState{};
    // Comparing the whole output shows that the second call added nothing. The address and size
    // print in hex, and the local size is 1x1x1 because the record sets none.
    EXPECT_EQ(out, "nvn: compute c0ffee0000000002 groups 2x1x1 local 1x1x1: ssbo0(s0)\n"
                   "  ssbo0: storage buffer 1 -> 7700000040+80\n");
}

} // namespace
} // namespace nx::nvn
