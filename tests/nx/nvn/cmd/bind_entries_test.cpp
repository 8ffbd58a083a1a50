// Resource binds, raster state and the device timestamps, as recorded; the
// native snapshots a bind may carry, from installed answers.
#include "recording_fixture.h"

#include "nx/core/guest_context.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/bind_snapshot_hooks.h"

#include <windows.h>

#include <array>

namespace nx::nvn {
namespace {

using test::record_one;
using test::registers;

// Registers carry plain 64-bit numbers and the entries read arrays through them, so an array
// passed this way must live until the recording call returns.
uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

// What the installed native paths answer.
struct Answers {
    // Zero means that no range is owned by a motion smoother.
    static inline uint64_t motion_address = 0;
    static inline bool transform = false;
    static inline bool instance = false;
    static inline uint64_t instance_resets = 0;
    // Laid out as the records they stand for: the binds read them in place.
    alignas(
        PuzzleDrawRecord) static inline std::array<uint8_t, kPuzzleDrawRecordBytes> draw_record{};
    static inline bool draw_record_set = false;
    alignas(PuzzlePaletteBlock) static inline std::array<uint8_t, kPuzzleMatricesBytes> matrices{};
    static inline bool matrices_set = false;

    // The test for zero keeps an unset motion_address from claiming a bind whose own address is
    // zero.
    static int motion(uint64_t a, uint64_t) { return a != 0 && a == motion_address; }
    static int snapshot(uint64_t, Cmd& c, uint8_t* out) {
        // Refuses a command that already carries a kind, and any size but 64, so a 48-byte bind
        // falls through to the instance match even with transform on.
        if (!transform || c.mask != 0 || c.a1 != 64) return 0;
        std::memset(out, 0xC3, kTransformSnapshotBytes);
        // This hook marks the command itself. The match hook below is given no command, so there
        // the kind has to be set by the code that calls it.
        c.mask = kBindTransformSnapshot;
        return 1;
    }
    static int match(uint64_t, uint64_t a, uint64_t, uint8_t* out) {
        // A zero address is the reset call, not a lookup: it is counted and answers no match,
        // whatever `instance` says.
        if (a == 0) {
            ++instance_resets;
            return 0;
        }
        if (!instance) return 0;
        std::memset(out, 0x44, kInstanceDescriptionBytes);
        return 1;
    }
    // Null until a test sets the flag, which stands for a thread that has no draw record. The
    // bytes are read in place, hence the alignment of the array.
    static const PuzzleDrawRecord* record() {
        return draw_record_set ? reinterpret_cast<const PuzzleDrawRecord*>(draw_record.data())
                               : nullptr;
    }
    static const PuzzlePaletteBlock* capture() {
        return matrices_set ? reinterpret_cast<const PuzzlePaletteBlock*>(matrices.data())
                            : nullptr;
    }
    // The reset count is left running, so tests compare it before and after a call and don't
    // expect an absolute number.
    static void reset() {
        motion_address = 0;
        transform = instance = draw_record_set = matrices_set = false;
        draw_record.fill(0);
        matrices.fill(0);
    }
};

// A filled record of the kind for the palette at `buffer`, as the registry
// leaves it on the thread.
void set_puzzle_head(uint8_t* bytes, uint32_t kind, uint32_t variant, uint64_t buffer) {
    // The record is built whole and copied over the start of the array, so bytes beyond it keep
    // their values. The same head serves both arrays, since a palette block is read by its leading
    // record too.
    PuzzleDrawRecord r{};
    r.set = 1;
    r.sequence = 7;
    r.kind = kind;
    r.variant = variant;
    r.palette_address = buffer;
    std::memcpy(bytes, &r, sizeof r);
}
// Writes the two check words at their offsets and leaves the rest of the block alone. Both must be
// filled in for a block to count as a capture; a test below leaves them zero.
void set_block_numbers(uint8_t* bytes, uint64_t capture_number, uint64_t palette) {
    std::memcpy(bytes + offsetof(PuzzlePaletteBlock, capture_number), &capture_number, 8);
    std::memcpy(bytes + offsetof(PuzzlePaletteBlock, palette_address), &palette, 8);
}

class BindEntriesTest : public ::testing::Test {
protected:
    // The answers are static and outlive each test, so they are cleared before the hooks that read
    // them go in.
    void SetUp() override {
        Answers::reset();
        set_bind_snapshot_hooks({&Answers::motion, &Answers::snapshot, &Answers::match,
                                 &Answers::record, &Answers::capture});
    }
    // Empty hooks take the answers away again, so tests of other fixtures in this process don't
    // record through them.
    void TearDown() override { set_bind_snapshot_hooks({}); }
};

// The registers after the command buffer are stage 2, first slot 4, count 3 and the array. Element
// k becomes a command of its own at slot 4 + k, so the three handles land on slots 4, 5 and 6.
TEST_F(BindEntriesTest, HandleArraysRecordOneCommandPerElement) {
    const uint64_t handles[3] = {0x111, 0x222, 0x333};
    for (auto [entry, op] : {std::pair{&CommandBufferBindTextures, CmdOp::BindTextures},
                             std::pair{&CommandBufferBindImages, CmdOp::BindImages}}) {
        const CmdListRef list = record_one(entry, registers({0, 2, 4, 3, addr(handles)}));
        ASSERT_EQ(list->commands.size(), 3u);
        for (int k = 0; k < 3; ++k) {
            const Cmd& c = list->commands[k];
            EXPECT_EQ(c.op, uint8_t(op));
            EXPECT_EQ(c.a0, handles[k]);
            EXPECT_EQ(c.i[0], 2);
            EXPECT_EQ(c.i[1], 4 + k);
        }
        // A zero count, a null array and a negative count each record nothing. The last arrives as
        // all ones in the register and must not be taken for a huge unsigned count.
        EXPECT_TRUE(record_one(entry, registers({0, 2, 4, 0, addr(handles)}))->commands.empty());
        EXPECT_TRUE(record_one(entry, registers({0, 2, 4, 3, 0}))->commands.empty());
        EXPECT_TRUE(
            record_one(entry, registers({0, 2, 4, uint64_t(-1), addr(handles)}))->commands.empty());
    }
}

// The array holds pairs of address and size, and vertex binds have no stage, so i[0] is the slot.
// With first slot 3, the second pair (0x2000, 128) goes to slot 4.
TEST_F(BindEntriesTest, VertexBufferArraysTakeAddressAndSize) {
    const uint64_t ranges[4] = {0x1000, 64, 0x2000, 128};
    const CmdListRef list =
        record_one(&CommandBufferBindVertexBuffers, registers({0, 3, 2, addr(ranges)}));
    ASSERT_EQ(list->commands.size(), 2u);
    EXPECT_EQ(list->commands[1].a0, 0x2000u);
    EXPECT_EQ(list->commands[1].a1, 128u);
    EXPECT_EQ(list->commands[1].i[0], 4);
}

// The table fixes the order in which the native paths are asked: motion claim, then transform
// snapshot, then instance description. A claim wins with both others switched on and carries no
// payload. At slot 1 the claim no longer applies although the address matches, but the transform
// snapshot still does. At stage 1 the instance match isn't used.
TEST_F(BindEntriesTest, UniformBindKindsAtTheFirstSlot) {
    struct Case {
        const char* what;
        uint64_t motion, size;
        bool transform, instance;
        uint32_t stage, slot;
        uint32_t kind;
        size_t payload; // 0: none
    };
    const uint64_t a = 0x5000;
    for (const Case k : {
             Case{"plain", 0, 64, false, false, 0, 0, 0, 0},
             Case{"claimed by motion smoothing", a, 64, true, true, 0, 0, kBindMotionClaimed, 0},
             Case{"transform snapshot", 0, 64, true, true, 0, 0, kBindTransformSnapshot, 160},
             Case{"instance description", 0, 48, true, true, 0, 0, kBindInstanceDescription, 344},
             Case{"another slot", a, 64, true, true, 0, 1, kBindTransformSnapshot, 160},
             Case{"another stage", 0, 48, false, true, 1, 0, 0, 0},
         }) {
        // All three answers are assigned for each case, so nothing carries over from the case
        // before.
        Answers::motion_address = k.motion;
        Answers::transform = k.transform;
        Answers::instance = k.instance;
        const CmdListRef list =
            record_one(&CommandBufferBindUniformBuffer, registers({0, k.stage, k.slot, a, k.size}));
        ASSERT_EQ(list->commands.size(), 1u) << k.what;
        const Cmd& c = list->commands[0];
        EXPECT_EQ(c.op, uint8_t(CmdOp::BindUniformBuffers)) << k.what;
        EXPECT_EQ(c.mask, k.kind) << k.what;
        EXPECT_EQ(c.a0, a);
        EXPECT_EQ(c.a1, k.size);
        // A plain or claimed bind must leave the list without any payload, not merely with an
        // empty one.
        if (k.payload)
            EXPECT_EQ(test::payload_of(*list, c).size(), k.payload) << k.what;
        else
            EXPECT_TRUE(list->payloads.empty()) << k.what;
    }
}

// A claimed bind skips the instance lookup but still makes the zero-address call, so a match from
// an earlier bind can't carry on past it. Exactly one reset is expected.
TEST_F(BindEntriesTest, AClaimedBindResetsTheInstanceMatch) {
    Answers::motion_address = 0x5000;
    Answers::instance = true;
    const uint64_t before = Answers::instance_resets;
    record_one(&CommandBufferBindUniformBuffer, registers({0, 0, 0, 0x5000, 64}));
    EXPECT_EQ(Answers::instance_resets - before, 1u);
}

// A capture needs the bound address to equal the record's palette address and a size that suits
// the kind. Kind 12 goes with 960 bytes and not with 1280, while kind 3 is taken at 1280. An
// address 16 bytes off or a size of 512 gives a plain bind.
TEST_F(BindEntriesTest, StoragePuzzleCaptures) {
    const uint64_t buffer = 0x9000;
    struct Case {
        const char* what;
        uint64_t size;
        bool matrices;
        uint32_t kind, sub_kind;
        uint64_t bound;
        uint32_t expected;
        size_t payload;
    };
    for (const Case k : {
             Case{"matrices of kind 12", 960, true, 12, 0, buffer, kBindPuzzleMatrices, 1344},
             Case{"matrices of kind 1/9", 960, true, 1, 9, buffer, kBindPuzzleMatrices, 1344},
             Case{"draw record kind 12 at 960", 960, false, 12, 0, buffer, kBindPuzzleDraw, 192},
             Case{"kind 12 at 1280 stays plain", 1280, false, 12, 0, buffer, 0, 0},
             Case{"kind 3 at 1280", 1280, false, 3, 0, buffer, kBindPuzzleDraw, 192},
             Case{"another buffer", 960, false, 12, 0, buffer + 16, 0, 0},
             Case{"another size", 512, false, 12, 0, buffer, 0, 0},
         }) {
        Answers::reset();
        // The draw record is present in every case, so the matrices cases also show that a valid
        // matrices block is preferred to it.
        set_puzzle_head(Answers::draw_record.data(), k.kind, k.sub_kind, k.bound);
        Answers::draw_record_set = true;
        if (k.matrices) {
            set_puzzle_head(Answers::matrices.data(), k.kind, k.sub_kind, k.bound);
            // Nonzero check words make the block valid, and the marker at byte 1000 lies far
            // enough in to show that more than the head is copied.
            set_block_numbers(Answers::matrices.data(), 1, 0x4000);
            Answers::matrices[1000] = 0x5A;
            Answers::matrices_set = true;
        }
        const CmdListRef list =
            record_one(&CommandBufferBindStorageBuffer, registers({0, 5, 0, buffer, k.size}));
        const Cmd& c = list->commands.at(0);
        EXPECT_EQ(c.op, uint8_t(CmdOp::BindStorageBuffers));
        EXPECT_EQ(c.mask, k.expected) << k.what;
        EXPECT_EQ(c.i[0], 5);
        if (!k.payload) {
            EXPECT_TRUE(list->payloads.empty()) << k.what;
            continue;
        }
        const CmdPayload& p = test::payload_of(*list, c);
        ASSERT_EQ(p.size(), k.payload) << k.what;
        // The bound address and size follow the record as two 64-bit words, in both kinds of
        // payload.
        uint64_t bound[2];
        std::memcpy(bound, p.data() + kPuzzleDrawRecordBytes, 16);
        EXPECT_EQ(bound[0], buffer);
        EXPECT_EQ(bound[1], k.size);
        // In the larger payload the matrices block starts at byte 192, so its byte 1000 is found
        // at 1192. The block's 1152 bytes and those 192 make up the 1344.
        if (k.payload == 1344) {
            EXPECT_EQ(p[192 + 1000], 0x5A) << "the whole capture follows";
        }
    }
}

// Kind, address and size all fit a matrices capture here. Only the zero check words rule it out,
// and the bind then takes the draw record instead of staying plain.
TEST_F(BindEntriesTest, MatricesWithoutTheirCheckWordsFallBackToTheDrawRecord) {
    set_puzzle_head(Answers::matrices.data(), 12, 0, 0x9000);
    Answers::matrices_set = true; // check words left zero
    set_puzzle_head(Answers::draw_record.data(), 12, 0, 0x9000);
    Answers::draw_record_set = true;
    const CmdListRef list =
        record_one(&CommandBufferBindStorageBuffer, registers({0, 5, 0, 0x9000, 960}));
    EXPECT_EQ(list->commands.at(0).mask, kBindPuzzleDraw);
}

// An array bind may get a native snapshot only for the element that lands on slot 0. The second
// range has the same 48 bytes and the match hook is still on, yet it is recorded plain at slot 1.
TEST_F(BindEntriesTest, BufferArraysOfferTheFirstSlotsToTheNativePaths) {
    Answers::instance = true;
    const uint64_t ranges[4] = {0x1000, 48, 0x2000, 48};
    CmdListRef list =
        record_one(&CommandBufferBindUniformBuffers, registers({0, 0, 0, 2, addr(ranges)}));
    ASSERT_EQ(list->commands.size(), 2u);
    EXPECT_EQ(list->commands[0].mask, kBindInstanceDescription);
    EXPECT_EQ(list->commands[1].mask, 0u);
    EXPECT_EQ(list->commands[1].i[1], 1);

    // The array's first slot takes the single bind's rule: a range a motion
    // smoother owns is claimed, and only resets the match.
    Answers::motion_address = 0x1000;
    const uint64_t resets = Answers::instance_resets;
    // The instance answer is still on, so this also shows the claim winning over it. The reset
    // count goes up by one for the whole array, not once per element.
    list = record_one(&CommandBufferBindUniformBuffers, registers({0, 0, 0, 2, addr(ranges)}));
    ASSERT_EQ(list->commands.size(), 2u);
    EXPECT_EQ(list->commands[0].mask, kBindMotionClaimed);
    EXPECT_TRUE(list->payloads.empty());
    EXPECT_EQ(Answers::instance_resets - resets, 1u);
    // The storage range below begins at the same 0x1000, so the claim is lifted before it is
    // bound.
    Answers::motion_address = 0;

    // Storage binds through an array follow the rule of the single bind: kind 2 with 1280 bytes at
    // the matching address takes the draw record.
    set_puzzle_head(Answers::draw_record.data(), 2, 0, 0x1000);
    Answers::draw_record_set = true;
    const uint64_t storage[2] = {0x1000, 1280};
    list = record_one(&CommandBufferBindStorageBuffers, registers({0, 5, 0, 1, addr(storage)}));
    EXPECT_EQ(list->commands.at(0).mask, kBindPuzzleDraw);
}

// The registers give the buffer 0x4000, its size 256, offset 16, length 8 and the source. The
// first three go into the command; the source bytes go into a payload.
TEST_F(BindEntriesTest, UniformUpdateBytesAreThoseAtRecordTime) {
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    CPU cpu = registers({cb, 0x4000, 256, 16, 8, addr(data)});
    CommandBufferUpdateUniformBuffer(cpu);
    // The source changes while the list is still open. Had the entry kept only the pointer, the
    // payload would begin with 99 and not 1.
    data[0] = 99;
    const CmdListRef list = test::end_and_peek(cb);
    const Cmd& c = list->commands.at(0);
    EXPECT_EQ(c.a0, 0x4000u);
    EXPECT_EQ(c.a1, 256u);
    EXPECT_EQ(c.a2, 16u);
    const CmdPayload& p = test::payload_of(*list, c);
    ASSERT_EQ(p.size(), 8u);
    EXPECT_EQ(p[0], 1);
}

// A null source must still get an entry among the payloads. Without one, its index could name the
// payload of the update before it, and the four 9s would be written a second time.
TEST_F(BindEntriesTest, UniformUpdateWithoutDataHasAnEmptyPayloadOfItsOwn) {
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    const uint8_t other[4] = {9, 9, 9, 9};
    CPU blend = registers({cb, addr(other)});
    // A command without payload comes first, so command numbers and payload numbers differ in this
    // list.
    CommandBufferSetBlendColor(blend); // no payload
    CPU first = registers({cb, 0x4000, 256, 0, 4, addr(other)});
    CommandBufferUpdateUniformBuffer(first);
    CPU null_data = registers({cb, 0x4000, 256, 0, 4, 0});
    CommandBufferUpdateUniformBuffer(null_data);
    const CmdListRef list = test::end_and_peek(cb);
    ASSERT_EQ(list->commands.size(), 3u);
    const Cmd& c = list->commands[2];
    EXPECT_NE(c.payload_index, list->commands[1].payload_index);
    EXPECT_TRUE(test::payload_of(*list, c).empty());
}

// A first index other than 0 or a count of 0 records nothing. With a count of 2, only the first
// viewport reaches the command; the 9s of the second are dropped.
TEST_F(BindEntriesTest, ViewportsScissorsAndDepthRangesFromIndexZeroOnly) {
    const float viewports[8] = {0.5f, 1.5f, -2.5f, 720.4f, 9, 9, 9, 9};
    EXPECT_TRUE(record_one(&CommandBufferSetViewports, registers({0, 1, 2, addr(viewports)}))
                    ->commands.empty());
    EXPECT_TRUE(record_one(&CommandBufferSetViewports, registers({0, 0, 0, addr(viewports)}))
                    ->commands.empty());
    // The line count belongs to the process and printing stops at ten, so the number before the
    // call decides whether a line can be expected at all.
    const uint32_t lines = bind_statistics().negative_viewport_lines;
    testing::internal::CaptureStderr();
    const CmdListRef list =
        record_one(&CommandBufferSetViewports, registers({0, 0, 2, addr(viewports)}));
    const std::string log = testing::internal::GetCapturedStderr();
    const Cmd& c = list->commands.at(0);
    EXPECT_EQ(c.op, uint8_t(CmdOp::SetViewports));
    // Halves round away from zero: 0.5 gives 1, 1.5 gives 2 and -2.5 gives -3. Rounding halves to
    // even would give 0, 2 and -2. The negative width is logged but still recorded.
    EXPECT_EQ((std::array{c.i[0], c.i[1], c.i[2], c.i[3]}), (std::array{1, 2, -3, 720}));
    if (lines < 10) {
        EXPECT_NE(log.find("nvn: SetViewports with a negative size: 1 2 -3 720\n"),
                  std::string::npos);
    }

    const int32_t scissors[4] = {-1, 2, 30, 40};
    const Cmd s =
        record_one(&CommandBufferSetScissors, registers({0, 0, 1, addr(scissors)}))->commands.at(0);
    // Scissors are integers already and pass unchanged, a negative origin included.
    EXPECT_EQ((std::array{s.i[0], s.i[1], s.i[2], s.i[3]}), (std::array{-1, 2, 30, 40}));
    const float ranges[2] = {0.25f, 0.75f};
    const Cmd d = record_one(&CommandBufferSetDepthRanges, registers({0, 0, 1, addr(ranges)}))
                      ->commands.at(0);
    EXPECT_EQ(d.op, uint8_t(CmdOp::SetDepthRanges));
    // Depth ranges stay floats; rounding them as viewports are rounded would turn 0.25 into 0.
    EXPECT_EQ(d.f[0], 0.25f);
    EXPECT_EQ(d.f[1], 0.75f);
}

// The expected number of lines depends on what ran earlier in the process. If one line was counted
// before, nine of these eleven calls print and the count ends at 12, since it goes on rising after
// printing has stopped.
TEST_F(BindEntriesTest, NegativeViewportLinesStopAtTen) {
    const float viewport[4] = {0, 0, -1, 1};
    const uint32_t before = bind_statistics().negative_viewport_lines; // the process's count
    testing::internal::CaptureStderr();
    for (int k = 0; k < 11; ++k)
        record_one(&CommandBufferSetViewports, registers({0, 0, 1, addr(viewport)}));
    const std::string log = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Stepping one character past each hit makes the next search find the following line instead
    // of the same one again.
    for (size_t at = 0; (at = log.find("negative size: 0 0 -1 1\n", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, before >= 10 ? 0u : 10u - before);
    EXPECT_EQ(bind_statistics().negative_viewport_lines, before + 11);
}

// The switches are stored as 0 or 1, not as passed: discard turns 3 into 1. Render enable turns 2
// into 0, so being nonzero isn't enough to enable. The conditional form, given zeros, records an
// enable. For a counter report, n holds the counter and a0 the address.
TEST_F(BindEntriesTest, RasterStateAndPools) {
    struct Case {
        void (*entry)(CPU&);
        CPU cpu;
        CmdOp op;
        uint32_t n;
        uint64_t a0;
    };
    for (const Case& k : {
             Case{&CommandBufferSetRasterizerDiscard, registers({0, 3}),
                  CmdOp::SetRasterizerDiscard, 1, 0},
             Case{&CommandBufferSetRenderEnable, registers({0, 2}), CmdOp::SetRenderEnable, 0, 0},
             Case{&CommandBufferSetRenderEnableConditional, registers({0, 0, 0}),
                  CmdOp::SetRenderEnable, 1, 0},
             Case{&CommandBufferSetTexturePool, registers({0, 0x700}), CmdOp::SetTexturePool, 0,
                  0x700},
             Case{&CommandBufferSetSamplerPool, registers({0, 0x800}), CmdOp::SetSamplerPool, 0,
                  0x800},
             Case{&CommandBufferReportCounter, registers({0, 6, 0x900}), CmdOp::ReportCounter, 6,
                  0x900},
         }) {
        const Cmd c = record_one(k.entry, k.cpu)->commands.at(0);
        EXPECT_EQ(c.op, uint8_t(k.op));
        EXPECT_EQ(c.n, k.n) << int(k.op);
        EXPECT_EQ(c.a0, k.a0);
    }
    // A barrier leaves no command in the list, whereas a blend colour with a null pointer is still
    // recorded, with an alpha of 0.
    EXPECT_TRUE(record_one(&CommandBufferBarrier, registers({0, 1}))->commands.empty());
    const Cmd blend = record_one(&CommandBufferSetBlendColor, registers({0, 0}))->commands.at(0);
    EXPECT_EQ(blend.f[3], 0.0f);
}

// A counter report is two 64-bit words and the time is the second, so the answer is 123456789 and
// not 5. A null report answers 0. Argument and answer share x[0], so the registers are set up
// afresh for the second query.
TEST_F(BindEntriesTest, TimestampQueries) {
    const uint64_t counter[2] = {5, 123456789};
    CPU cpu = registers({0x3000, addr(counter)});
    DeviceGetTimestampInNanoseconds(cpu);
    EXPECT_EQ(cpu.x[0], 123456789u);
    cpu = registers({0x3000, 0});
    DeviceGetTimestampInNanoseconds(cpu);
    EXPECT_EQ(cpu.x[0], 0u);
    // x[0] still holds 0 from the null query, so a first value above 0 shows that this call wrote
    // it. The second reading may equal the first but not be lower.
    DeviceGetCurrentTimestampInNanoseconds(cpu);
    const uint64_t first = cpu.x[0];
    DeviceGetCurrentTimestampInNanoseconds(cpu);
    EXPECT_GE(cpu.x[0], first);
    EXPECT_GT(first, 0u);
}

// Each entry has a twin that takes the guest context in place of the CPU. One set of registers
// serves all seven pairs, and no native path answers here, so the binds are plain.
TEST_F(BindEntriesTest, DirectVariantsRecordWhatTheirEntriesRecord) {
    struct Pair {
        void (*entry)(CPU&);
        void (*direct)(GuestContext*);
    };
    for (const Pair& p :
         {Pair{&CommandBufferBindTexture, &CommandBufferBindTextureDirect},
          Pair{&CommandBufferBindUniformBuffer, &CommandBufferBindUniformBufferDirect},
          Pair{&CommandBufferBindStorageBuffer, &CommandBufferBindStorageBufferDirect},
          Pair{&CommandBufferBindVertexBuffer, &CommandBufferBindVertexBufferDirect},
          Pair{&CommandBufferSetTexturePool, &CommandBufferSetTexturePoolDirect},
          Pair{&CommandBufferSetSamplerPool, &CommandBufferSetSamplerPoolDirect},
          Pair{&CommandBufferReportCounter, &CommandBufferReportCounterDirect}}) {
        const CPU cpu = registers({0, 3, 4, 0x5000, 0x40, 0x60});
        const CmdListRef a = record_one(p.entry, cpu);
        const uint64_t cb = test::new_command_buffer();
        begin_recording(cb);
        GuestContext ctx{};
        std::memcpy(ctx.x, cpu.x, sizeof(ctx.x));
        // Only the command buffer differs between the two runs. A fresh one makes both lists start
        // empty, so any index stored in the command agrees as well.
        ctx.x[0] = cb;
        p.direct(&ctx);
        const CmdListRef b = test::end_and_peek(cb);
        ASSERT_EQ(a->commands.size(), 1u);
        ASSERT_EQ(b->commands.size(), 1u);
        // The comparison covers every byte of the command, including fields the entry doesn't use
        // and any padding, so both paths have to initialise it alike.
        EXPECT_EQ(std::memcmp(&a->commands[0], &b->commands[0], sizeof(Cmd)), 0);
    }
}

} // namespace
} // namespace nx::nvn
