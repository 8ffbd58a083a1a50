// The deferred calls over the fake driver: record layouts read from the ring,
// the same calls in the same order whether deferred or not, and the bounded
// kinds' conditions and replay pointers. The layer is installed once per
// process; the switch settings are separate runs (CMakeLists.txt).
#include "nx/core/host_thread_state.h"
#include "nx/nvn/vulkan/function_table.h"
#include "nx/nvn/vulkan/vulkan_function_table.h"
#include "nx/vkdefer/bounded_records.h"
#include "nx/vkdefer/install.h"
#include "nx/vkdefer/layer.h"
#include "nx/vkdefer/wrappers.h"
#include "tests/nx/vkdefer/deferred_calls.h"
#include "tests/nx/vkdefer/fake_driver.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::vkdefer;
namespace fake = nx::vkdefer::fake;
namespace calls = nx::vkdefer::calls;
using nx::nvn::vk_struct;

// An unset variable answers false whatever `value` is, so `!env_is(name, "0")` holds both when the
// switch is missing and when it has any value but "0".
bool env_is(const char* name, const char* value) {
    const char* v = std::getenv(name);
    return v && std::string(v) == value;
}

// The static initialiser runs its steps once per process, however many tests call this, so each
// test can start with it and still pass when run alone. The order matters: the fake table is
// filled and the refill hook set before on_submit() runs, so the driver entries the layer meets
// there are the fake ones.
void first_submit() {
    static const bool done = [] {
        fake::fill_table();
        nx::nvn::set_vulkan_slot_refill(refill_behind_wrapper);
        on_submit();
        return true;
    }();
    (void)done;
}

// A null ring pointer stands for "the layer is off in this run". Code that reads deferral_ring()
// through the helpers below must check this first, since they dereference it unchecked.
bool installed() {
    return deferral_ring() != nullptr;
}

// With the flag off, the same wrapped calls go straight to the driver on the calling thread. The
// tests use that to get a reference run. The thread that AnotherThreadsDrawReachesTheDriverAtOnce
// starts never sets it, and its call is expected not to be deferred.
void set_flag(bool on) {
    nx::host_thread_state().vk_deferring = on ? 1 : 0;
}

VkCommandBuffer command_buffer(uintptr_t n) {
    return reinterpret_cast<VkCommandBuffer>(n);
}
// The number goes through uintptr_t so that the reinterpret_cast starts from an integer as wide as
// a pointer. The results are only numbers in the shape of handles: tests compare them and must
// never dereference them.
template <typename Handle> Handle handle(uint64_t n) {
    return reinterpret_cast<Handle>(static_cast<uintptr_t>(n));
}

// A snapshot of the layer's running totals. The totals are not reset between tests, so checks take
// one snapshot before the call and compare the difference, never the absolute value.
struct Counters {
    uint64_t deferred, drains, fallbacks;
};
Counters counters() {
    Counters c{};
    read_counters(&c.deferred, &c.drains, &c.fallbacks);
    return c;
}

// Where the next record of `size` bytes will go, with the ring empty.
uint32_t next_record_offset(uint32_t size) {
    // write_pos is a running byte count that does not go back to zero at the end of the ring, so
    // the mask is what turns it into a place in the buffer.
    const uint32_t o = static_cast<uint32_t>(deferral_ring()->write_pos & kRingMask);
    // A record is not split across the end of the ring: if it does not fit in what is left, it
    // starts at offset 0. With 100 bytes left, 128 bytes go to 0, while exactly 100 bytes still
    // fit, as the test is "greater than". The 64-bit sum cannot wrap round.
    return o + uint64_t{size} > kRingBytes ? 0 : o;
}

std::byte* ring_at(uint32_t offset) {
    return deferral_ring()->base + offset;
}

// The fill byte that record_of() lays down before a wrapper writes its record. A byte that still
// reads 0xAB afterwards was left alone by the wrapper, which is how padding is told from a field.
constexpr uint8_t kUnwritten = 0xAB;

// Copies the bytes out instead of casting the pointer, so it works at whatever alignment and
// breaks no aliasing rule. T must be trivially copyable.
template <typename T> T read_at(const std::byte* p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// Each test starts with the layer installed, this thread deferring, the ring empty and the log
// clear, so that log indexes and ring positions can be checked exactly. Where the layer is off,
// the tests are skipped rather than failed.
class DeferredRecords : public ::testing::Test {
protected:
    void SetUp() override {
        first_submit();
        if (!installed()) GTEST_SKIP() << "the layer is off in this run";
        set_flag(true);
        // Drain before clearing: records left by an earlier test then run into the log that is
        // about to be thrown away. The other way round they would show up as this test's calls.
        drain();
        fake::clear_log();
    }
    void TearDown() override {
        // googletest calls TearDown even when SetUp skipped the test, so the ring may not exist
        // here. The flag is set again because a test that turned it off may have returned early.
        if (installed()) {
            set_flag(true);
            drain();
        }
    }
};

// --- layouts, read from the records the wrappers write --------------------

// Calls `make` on the deferring thread with the ring drained and the next
// record's bytes preset, and answers the record's first byte, unexecuted.
const std::byte* record_of(const std::function<void()>& make, uint32_t room = 1744) {
    // An empty ring makes the next record the only pending one, and leaves its bytes free to be
    // overwritten by the preset below.
    drain();
    const uint32_t o = next_record_offset(room);
    std::memset(ring_at(o), kUnwritten, room);
    // write_pos is read before the call so that a wrapper that fell back to a direct call, and so
    // wrote no record, is noticed: the position would not have moved.
    const uint64_t before = deferral_ring()->write_pos;
    make();
    // While the record is unpublished the recorder does not run it, so callers can read or even
    // change its bytes without a race. It stays so until the next drain, which is why record_of()
    // begins with one and callers need not end with one.
    EXPECT_EQ(deferral_ring()->pending_records, 1u) << "one record, not yet published";
    EXPECT_NE(deferral_ring()->write_pos, before);
    return ring_at(o);
}

// Builds two maps from name to record size, one from the expected list and one from the headers
// the wrappers really write, and compares them whole. A kind missing from either side fails just
// as a wrong size does.
TEST_F(DeferredRecords, EveryLocallyKnownKindHasItsListedSize) {
    std::map<std::string, uint32_t> listed;
    for (unsigned i = 0; i < calls::kListedSizeCount; ++i)
        if (calls::kListedSizes[i].in_table)
            listed[calls::kListedSizes[i].name] = calls::kListedSizes[i].size;
    std::map<std::string, uint32_t> measured;
    // The plain calls draw their arguments from this seeded generator, so the values are the same
    // on each run. Only the header is looked at here, not the arguments.
    calls::Arguments a{7};
    for (unsigned i = 0; i < calls::kPlainCallCount; ++i) {
        const calls::PlainCall& c = calls::kPlainCalls[i];
        // Each call drains the record of the previous one first, so `record` must be read before
        // the next turn of the loop.
        const std::byte* record = record_of([&] { c.call(a); });
        const RecordHeader header = read_at<RecordHeader>(record);
        EXPECT_NE(header.thunk, nullptr) << c.name;
        EXPECT_EQ(header.zero, 0u) << c.name;
        measured[c.name] = header.size;
    }
    // The hand-written kinds, with arguments that fit.
    const VkViewport viewport{};
    const VkRect2D scissor{};
    const VkBufferCopy region{};
    const auto image = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    const VkClearAttachment clear{};
    const VkClearRect rect{};
    const VkDescriptorSet set = handle<VkDescriptorSet>(3);
    const VkBuffer buffer = handle<VkBuffer>(4);
    const VkDeviceSize offset = 0;
    const uint32_t index = 0;
    const auto binding = vk_struct<VkDescriptorBufferBindingInfoEXT>(
        VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT);
    const auto rendering = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    const uint8_t values[4] = {};
    const VkCommandBuffer cb = command_buffer(1);
    // The lambdas hold the arrays and structures above by reference. The table must therefore be
    // used while those locals live, as the loop below does.
    const std::pair<const char*, std::function<void()>> bounded[] = {
        {"vkCmdSetViewport", [&] { ::vkCmdSetViewport(cb, 0, 1, &viewport); }},
        {"vkCmdSetScissor", [&] { ::vkCmdSetScissor(cb, 0, 1, &scissor); }},
        {"vkCmdCopyBuffer", [&] { ::vkCmdCopyBuffer(cb, buffer, buffer, 1, &region); }},
        {"vkCmdPipelineBarrier",
         [&] { ::vkCmdPipelineBarrier(cb, 1, 1, 0, 0, nullptr, 0, nullptr, 1, &image); }},
        {"vkCmdClearAttachments", [&] { ::vkCmdClearAttachments(cb, 1, &clear, 1, &rect); }},
        {"vkCmdBindDescriptorSets",
         [&] {
             ::vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                       handle<VkPipelineLayout>(2), 0, 1, &set, 0, nullptr);
         }},
        {"vkCmdBindVertexBuffers", [&] { ::vkCmdBindVertexBuffers(cb, 0, 1, &buffer, &offset); }},
        {"vkCmdPushConstants",
         [&] {
             ::vkCmdPushConstants(cb, handle<VkPipelineLayout>(2), VK_SHADER_STAGE_VERTEX_BIT, 0, 4,
                                  values);
         }},
        {"vkCmdSetDescriptorBufferOffsetsEXT",
         [&] {
             ::vkCmdSetDescriptorBufferOffsetsEXT(cb, VK_PIPELINE_BIND_POINT_GRAPHICS,
                                                  handle<VkPipelineLayout>(2), 0, 1, &index,
                                                  &offset);
         }},
        {"vkCmdBindDescriptorBuffersEXT",
         [&] { ::vkCmdBindDescriptorBuffersEXT(cb, 1, &binding); }},
        {"vkCmdBeginRendering", [&] { ::vkCmdBeginRendering(cb, &rendering); }},
    };
    for (const auto& [name, make] : bounded)
        measured[name] = read_at<RecordHeader>(record_of(make)).size;
    // Comparing whole maps reports a kind that only one side has. The fixed count after it covers
    // what this cannot see: a kind dropped from both maps at once.
    EXPECT_EQ(measured, listed);
    EXPECT_EQ(listed.size(), 130u);
}

// One expected stretch of a payload, counted from the end of the record header. `value` is written
// at full width and cut down to `width` by the check, so a single 8-byte hole pattern serves holes
// of 4 bytes too.
struct Field {
    uint32_t at;
    uint32_t width;
    uint64_t value; // kUnwritten bytes for a hole
};

// Pins down where each argument lands in the record, with padding included as part of the
// expectation. The handle below has eight different bytes, so a shortened or shifted field cannot
// pass by chance.
TEST_F(DeferredRecords, GoldenLayouts) {
    const VkCommandBuffer cb = command_buffer(0x1122334455667788);
    constexpr uint64_t hole = 0xABABABABABABABABull;
    // A stage above bit 31, which a 4-byte field would lose.
    constexpr VkPipelineStageFlags2 kHighStage = 0x0000010000000001ull;
    struct Case {
        const char* name;
        std::function<void()> make;
        uint32_t size;
        std::vector<Field> fields; // payload offsets
    };
    // Sizes are header plus payload, rounded up to 16. vkCmdBindPipeline has 8 bytes of command
    // buffer, 4 of bind point, a 4-byte hole and 8 of pipeline: 24, plus the 16-byte header is 40,
    // so 48. vkCmdCopyQueryPoolResults ends at 52, which gives 68 and then 80. Fields a case does
    // not list are not checked.
    const Case cases[] = {
        {"vkCmdBindPipeline",
         [&] { ::vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, handle<VkPipeline>(0x99)); },
         48,
         {{0, 8, 0x1122334455667788},
          {8, 4, VK_PIPELINE_BIND_POINT_COMPUTE},
          {12, 4, hole},
          {16, 8, 0x99}}},
        {"vkCmdWriteTimestamp",
         [&] {
             ::vkCmdWriteTimestamp(cb, VK_PIPELINE_STAGE_TRANSFER_BIT, handle<VkQueryPool>(0x77),
                                   5);
         },
         48,
         {{8, 4, VK_PIPELINE_STAGE_TRANSFER_BIT}, {12, 4, hole}, {16, 8, 0x77}, {24, 4, 5}}},
        {"vkCmdWriteTimestamp2",
         [&] { ::vkCmdWriteTimestamp2(cb, kHighStage, handle<VkQueryPool>(0x77), 5); },
         48,
         {{8, 8, kHighStage}, {16, 8, 0x77}, {24, 4, 5}}},
        {"vkCmdTraceRaysNV",
         [&] {
             ::vkCmdTraceRaysNV(cb, handle<VkBuffer>(1), 2, handle<VkBuffer>(3), 4, 5,
                                handle<VkBuffer>(6), 7, 8, handle<VkBuffer>(9), 10, 11, 12, 13, 14);
         },
         128,
         {{8, 8, 1}, {16, 8, 2}, {88, 8, 11}, {96, 4, 12}, {100, 4, 13}, {104, 4, 14}}},
        {"vkCmdSetLineStippleEXT",
         [&] { ::vkCmdSetLineStippleEXT(cb, 3, 0xBEEF); },
         32,
         {{8, 4, 3}, {12, 2, 0xBEEF}, {14, 2, 0xABAB}}},
        {"vkCmdCopyQueryPoolResults",
         [&] {
             ::vkCmdCopyQueryPoolResults(cb, handle<VkQueryPool>(1), 2, 3, handle<VkBuffer>(4), 5,
                                         6, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
         },
         80,
         {{8, 8, 1},
          {16, 4, 2},
          {20, 4, 3},
          {24, 8, 4},
          {32, 8, 5},
          {40, 8, 6},
          {48, 4, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT},
          {52, 4, hole}}},
        {"vkCmdEndRenderPass",
         [&] { ::vkCmdEndRenderPass(cb); },
         32,
         {{0, 8, 0x1122334455667788}, {8, 8, hole}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::byte* record = record_of(c.make);
        EXPECT_EQ(read_at<RecordHeader>(record).size, c.size);
        const std::byte* payload = record + sizeof(RecordHeader);
        for (const Field& f : c.fields) {
            // Starts at zero because only `width` bytes are copied in. On a little-endian machine
            // they are the low bytes, which matches the mask below.
            uint64_t value = 0;
            std::memcpy(&value, payload + f.at, f.width);
            // The full width is handled apart because shifting a 64-bit value by 64 is undefined.
            // For width 2 the mask is (1 << 16) - 1 = 0xFFFF, so 0xBEEF is compared as it stands
            // and a hole is cut to 0xABAB.
            const uint64_t expect =
                f.width == 8 ? f.value : f.value & ((uint64_t{1} << (8 * f.width)) - 1);
            EXPECT_EQ(value, expect) << "at " << f.at;
        }
        // The tail after the fields is never written either.
        EXPECT_EQ(read_at<uint8_t>(record + c.size - 1), kUnwritten);
    }
}

// GoldenLayouts shows that padding is not written; this shows that the replay does not depend on
// it. The hole is filled with different bytes between the call and its execution, and the driver
// must still see the original arguments.
TEST_F(DeferredRecords, HolesAreNeverRead) {
    const std::byte* record = record_of([] {
        ::vkCmdBindPipeline(command_buffer(1), VK_PIPELINE_BIND_POINT_GRAPHICS,
                            handle<VkPipeline>(0x42));
    });
    // 16 bytes of header, then payload offset 12: the 4-byte gap between the bind point and the
    // pipeline handle. The record is not yet published, so this thread may still write to it.
    std::memset(const_cast<std::byte*>(record) + 16 + 12, 0x5A, 4);
    drain();
    const std::vector<fake::FakeCall> log = fake::log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].arguments, (std::vector<uint64_t>{1, VK_PIPELINE_BIND_POINT_GRAPHICS, 0x42}));
}

TEST_F(DeferredRecords, BlendConstantsAreCopiedAtTheCall) {
    float constants[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const float expect[4] = {0.25f, 0.5f, 0.75f, 1.0f};
    const Counters before = counters();
    ::vkCmdSetBlendConstants(command_buffer(1), constants);
    // Changed after the call and before the drain. A record that had kept only the caller's
    // pointer would replay 9.0 in the first and last places.
    constants[0] = constants[3] = 9.0f;
    EXPECT_EQ(counters().deferred, before.deferred + 1);
    drain();
    const std::vector<fake::FakeCall> log = fake::log();
    ASSERT_EQ(log.size(), 1u);
    ASSERT_EQ(log[0].arrays.size(), 1u);
    ASSERT_EQ(log[0].arrays[0].size(), sizeof expect);
    EXPECT_EQ(std::memcmp(log[0].arrays[0].data(), expect, sizeof expect), 0);
    // Argument 1 is the constants pointer the driver received. It must differ from the caller's
    // array, since the replay has to read the copy.
    EXPECT_NE(log[0].arguments[1], reinterpret_cast<uintptr_t>(constants));
}

// Deferral belongs to the thread that has the flag set. A call from another thread must neither
// enter the ring, which has a single producer, nor wait for what is pending there.
TEST_F(DeferredRecords, AnotherThreadsDrawReachesTheDriverAtOnce) {
    ::vkCmdDraw(command_buffer(1), 3, 1, 0, 0); // pending on this thread
    const uint64_t write = deferral_ring()->write_pos;
    const Counters before = counters();
    uint32_t other = 0;
    std::thread([&] {
        other = GetCurrentThreadId();
        ::vkCmdDraw(command_buffer(2), 4, 2, 1, 0);
    }).join();
    const std::vector<fake::FakeCall> log = fake::log();
    // One entry, not two: this thread's draw is still unpublished, so the only call that reached
    // the driver is the other thread's. The unchanged write_pos confirms that the ring was not
    // touched.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].thread, other);
    EXPECT_EQ(log[0].arguments, (std::vector<uint64_t>{2, 4, 2, 1, 0}));
    EXPECT_EQ(deferral_ring()->write_pos, write);
    EXPECT_EQ(counters().deferred, before.deferred);
}

// --- the bounded kinds ----------------------------------------------------

TEST_F(DeferredRecords, BoundedKindsDeferOnlyWhatFits) {
    // Each bounded kind is tried at its limit and one past it. The arrays are therefore one
    // element longer than the limit, so that the call that is too large still has valid memory to
    // read when it falls back.
    const VkCommandBuffer cb = command_buffer(1);
    const VkViewport viewports[5] = {};
    const VkRect2D scissors[5] = {};
    uint8_t values[257] = {};
    // The pattern differs from one byte to the next, so the push constants are not a uniform
    // block. The cast keeps the low 8 bits: i = 37 gives 259, stored as 3.
    for (unsigned i = 0; i < sizeof values; ++i) values[i] = static_cast<uint8_t>(i * 7);
    const VkClearAttachment clears[9] = {};
    const VkClearRect rects[9] = {};
    VkImageMemoryBarrier images[17];
    for (VkImageMemoryBarrier& b : images)
        b = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    VkImageMemoryBarrier chained = images[0];
    // A pNext chain is a further structure of unknown kind and length, for which the record keeps
    // no room. One link is enough to make the whole call fall back, even though the count of 1 is
    // well within the limit.
    chained.pNext = &images[1];
    const VkMemoryBarrier memory[5] = {};
    const VkBufferCopy regions[17] = {};
    const VkDescriptorSet sets[9] = {};
    const uint32_t offsets[65] = {};
    const VkBuffer buffers[17] = {};
    const VkDeviceSize buffer_offsets[17] = {};
    VkDescriptorBufferBindingInfoEXT bindings[5];
    for (auto& b : bindings)
        b = vk_struct<VkDescriptorBufferBindingInfoEXT>(
            VK_STRUCTURE_TYPE_DESCRIPTOR_BUFFER_BINDING_INFO_EXT);
    VkDescriptorBufferBindingInfoEXT chained_binding = bindings[0];
    chained_binding.pNext = &bindings[1];
    const VkPipelineLayout layout = handle<VkPipelineLayout>(2);
    constexpr auto graphics = VK_PIPELINE_BIND_POINT_GRAPHICS;

    // `index` picks the kind in kWrappedNames and in drains_by, so it must name the same function
    // that `call` calls. `defers` is the expected choice between a record and a fallback.
    struct Case {
        const char* what;
        unsigned index;
        std::function<void()> call;
        bool defers;
    };
    const Case cases[] = {
        {"4 viewports", k_vkCmdSetViewport, [&] { ::vkCmdSetViewport(cb, 0, 4, viewports); }, true},
        {"5 viewports", k_vkCmdSetViewport, [&] { ::vkCmdSetViewport(cb, 0, 5, viewports); },
         false},
        {"2 viewports, no array", k_vkCmdSetViewport,
         [&] { ::vkCmdSetViewport(cb, 0, 2, nullptr); }, false},
        {"4 scissors", k_vkCmdSetScissor, [&] { ::vkCmdSetScissor(cb, 0, 4, scissors); }, true},
        {"5 scissors", k_vkCmdSetScissor, [&] { ::vkCmdSetScissor(cb, 0, 5, scissors); }, false},
        {"256 push bytes", k_vkCmdPushConstants,
         [&] { ::vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, 256, values); }, true},
        {"257 push bytes", k_vkCmdPushConstants,
         [&] { ::vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, 257, values); }, false},
        {"9 attachments, 8 rectangles", k_vkCmdClearAttachments,
         [&] { ::vkCmdClearAttachments(cb, 9, clears, 8, rects); }, true},
        {"9 rectangles", k_vkCmdClearAttachments,
         [&] { ::vkCmdClearAttachments(cb, 1, clears, 9, rects); }, false},
        {"4 memory, 16 image barriers", k_vkCmdPipelineBarrier,
         [&] { ::vkCmdPipelineBarrier(cb, 1, 1, 0, 4, memory, 0, nullptr, 16, images); }, true},
        {"17 image barriers", k_vkCmdPipelineBarrier,
         [&] { ::vkCmdPipelineBarrier(cb, 1, 1, 0, 0, nullptr, 0, nullptr, 17, images); }, false},
        {"5 memory barriers", k_vkCmdPipelineBarrier,
         [&] { ::vkCmdPipelineBarrier(cb, 1, 1, 0, 5, memory, 0, nullptr, 0, nullptr); }, false},
        {"image barrier with a chain", k_vkCmdPipelineBarrier,
         [&] { ::vkCmdPipelineBarrier(cb, 1, 1, 0, 0, nullptr, 0, nullptr, 1, &chained); }, false},
        {"16 regions", k_vkCmdCopyBuffer,
         [&] { ::vkCmdCopyBuffer(cb, buffers[0], buffers[1], 16, regions); }, true},
        {"17 regions", k_vkCmdCopyBuffer,
         [&] { ::vkCmdCopyBuffer(cb, buffers[0], buffers[1], 17, regions); }, false},
        {"8 sets, 64 offsets", k_vkCmdBindDescriptorSets,
         [&] { ::vkCmdBindDescriptorSets(cb, graphics, layout, 0, 8, sets, 64, offsets); }, true},
        {"9 sets", k_vkCmdBindDescriptorSets,
         [&] { ::vkCmdBindDescriptorSets(cb, graphics, layout, 0, 9, sets, 0, nullptr); }, false},
        {"65 offsets", k_vkCmdBindDescriptorSets,
         [&] { ::vkCmdBindDescriptorSets(cb, graphics, layout, 0, 1, sets, 65, offsets); }, false},
        {"16 vertex buffers", k_vkCmdBindVertexBuffers,
         [&] { ::vkCmdBindVertexBuffers(cb, 0, 16, buffers, buffer_offsets); }, true},
        {"17 vertex buffers", k_vkCmdBindVertexBuffers,
         [&] { ::vkCmdBindVertexBuffers(cb, 0, 17, buffers, buffer_offsets); }, false},
        {"8 buffer offsets", k_vkCmdSetDescriptorBufferOffsetsEXT,
         [&] {
             ::vkCmdSetDescriptorBufferOffsetsEXT(cb, graphics, layout, 0, 8, offsets,
                                                  buffer_offsets);
         },
         true},
        {"9 buffer offsets", k_vkCmdSetDescriptorBufferOffsetsEXT,
         [&] {
             ::vkCmdSetDescriptorBufferOffsetsEXT(cb, graphics, layout, 0, 9, offsets,
                                                  buffer_offsets);
         },
         false},
        {"4 descriptor buffers", k_vkCmdBindDescriptorBuffersEXT,
         [&] { ::vkCmdBindDescriptorBuffersEXT(cb, 4, bindings); }, true},
        {"5 descriptor buffers", k_vkCmdBindDescriptorBuffersEXT,
         [&] { ::vkCmdBindDescriptorBuffersEXT(cb, 5, bindings); }, false},
        {"descriptor buffer with a chain", k_vkCmdBindDescriptorBuffersEXT,
         [&] { ::vkCmdBindDescriptorBuffersEXT(cb, 1, &chained_binding); }, false},
    };
    const uint32_t self = GetCurrentThreadId();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = kWrappedNames[c.index];
        // Each case runs with the ring empty and again with a draw waiting in it. The second pass
        // shows that a call which falls back does not overtake the earlier record.
        for (bool pending : {false, true}) {
            drain();
            fake::clear_log();
            if (pending) ::vkCmdDraw(command_buffer(7), 1, 1, 0, 0);
            // Taken after the pending draw, so that the draw is not counted in the differences.
            // What is left is the case's own call: one more deferred, or one more fallback, and
            // never both.
            const Counters before = counters();
            const uint64_t by = drains_by[c.index];
            c.call();
            const Counters after = counters();
            EXPECT_EQ(after.fallbacks, before.fallbacks + (c.defers ? 0 : 1));
            EXPECT_EQ(drains_by[c.index], by + (c.defers ? 0 : 1));
            EXPECT_EQ(after.deferred, before.deferred + (c.defers ? 1 : 0));
            drain();
            // The expected order is the order of the calls, whether the case deferred or not. With
            // a draw pending, "5 viewports" must log vkCmdDraw first and then vkCmdSetViewport.
            std::vector<std::string> expect;
            if (pending) expect.push_back("vkCmdDraw");
            expect.push_back(name);
            const std::vector<fake::FakeCall> log = fake::log();
            ASSERT_EQ(fake::names(), expect);
            // A fallback runs after the pending records, on this thread,
            // with the caller's own pointers.
            if (!c.defers) {
                EXPECT_EQ(log.back().thread, self);
                // Makes the same call with deferral off to learn which arguments the driver gets
                // directly. Comparing raw pointer values is right here, as a fallback must pass on
                // the caller's addresses, not copies. The flag has to go back on before the next
                // turn.
                const std::vector<fake::FakeCall> direct = [&] {
                    set_flag(false);
                    fake::clear_log();
                    c.call();
                    set_flag(true);
                    return fake::log();
                }();
                EXPECT_EQ(log.back().arguments, direct.at(0).arguments);
            }
        }
    }
}

// The replay's pointer arguments, as addresses in the record.
struct Replayed {
    std::vector<uint64_t> arguments;
    const std::byte* payload;
};
// Records one call, runs it and pairs the driver's arguments with the address of the payload they
// came from. Draining does not wipe the record, and nothing else is recorded before the caller
// looks, so the payload can still be read afterwards.
Replayed replay_of(const std::function<void()>& make) {
    const std::byte* record = record_of(make);
    drain();
    const std::vector<fake::FakeCall> log = fake::log();
    EXPECT_EQ(log.size(), 1u);
    fake::clear_log();
    // If nothing was logged the argument list is empty, and the callers' at() then throws, which
    // googletest reports as a failure, instead of reading past the end.
    return {log.empty() ? std::vector<uint64_t>{} : log[0].arguments,
            record + sizeof(RecordHeader)};
}

uint64_t address(const std::byte* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// Argument numbers follow the Vulkan signatures, counting the command buffer as 0. Each block
// checks that an array pointer leads into the record itself, and what is passed when the array is
// empty, which is not the same for all of them.
TEST_F(DeferredRecords, ReplayPointersIntoTheRecord) {
    const VkCommandBuffer cb = command_buffer(1);
    const VkPipelineLayout layout = handle<VkPipelineLayout>(2);
    uint8_t values[256];
    for (unsigned i = 0; i < sizeof values; ++i) values[i] = static_cast<uint8_t>(255 - i);
    {
        SCOPED_TRACE("push constants");
        const Replayed r = replay_of(
            [&] { ::vkCmdPushConstants(cb, layout, VK_SHADER_STAGE_ALL, 0, 256, values); });
        // The values follow the fixed arguments directly: 8 bytes of command buffer, 8 of layout,
        // then 4 each for stages, offset and size, which makes 28.
        EXPECT_EQ(r.arguments.at(5), address(r.payload + 28));
        EXPECT_EQ(std::memcmp(r.payload + 28, values, sizeof values), 0);
    }
    {
        SCOPED_TRACE("barrier with one image barrier");
        const auto image = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
        const Replayed r = replay_of(
            [&] { ::vkCmdPipelineBarrier(cb, 1, 2, 0, 0, nullptr, 0, nullptr, 1, &image); });
        // Arguments 5 and 7 are the memory and buffer barrier arrays. With a count of zero they
        // must be replayed as null, not as an address in the record.
        EXPECT_EQ(r.arguments.at(5), 0u);
        EXPECT_EQ(r.arguments.at(7), 0u);
        // The image barriers have a fixed place, even with no memory or buffer barriers before
        // them. From it follows the room a full record needs: 576 + 16 barriers of 72 bytes is
        // 1,728, and the 16-byte header makes 1,744, the default that record_of() presets.
        EXPECT_EQ(r.arguments.at(9), address(r.payload + 576));
    }
    {
        SCOPED_TRACE("descriptor sets without dynamic offsets");
        const VkDescriptorSet set = handle<VkDescriptorSet>(9);
        const Replayed r = replay_of([&] {
            ::vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 1, &set, 0,
                                      nullptr);
        });
        EXPECT_EQ(r.arguments.at(5), address(r.payload + 40));
        EXPECT_EQ(r.arguments.at(7), 0u);
    }
    {
        SCOPED_TRACE("no descriptor sets");
        const Replayed r = replay_of([&] {
            ::vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, layout, 0, 0, nullptr, 0,
                                      nullptr);
        });
        // Unlike the empty barrier arrays, an empty set array is replayed as an address in the
        // record although the caller passed null. With a count of 0 the driver reads nothing
        // through it.
        EXPECT_EQ(r.arguments.at(5), address(r.payload + 40));
    }
    {
        SCOPED_TRACE("no scissors");
        const Replayed r = replay_of([&] { ::vkCmdSetScissor(cb, 0, 0, nullptr); });
        // The same holds for scissors: the caller's null becomes the place just after the command
        // buffer (8 bytes), the first index and the count (4 each), which is 16.
        EXPECT_EQ(r.arguments.at(3), address(r.payload + 16));
    }
}

// vkCmdBeginRendering's replay passes a copy of the rendering info that
// lives only for the call: a driver entry of the test's own reads it.
struct SeenRendering {
    VkRenderingInfo info;
    std::vector<VkRenderingAttachmentInfo> colour;
    bool depth, stencil;
    uint32_t thread;
    int calls = 0;
};
// A global, because a driver entry is a bare function pointer with no room for context. The entry
// may fill it on the recorder thread, so the test reads it only after a drain.
SeenRendering seen_rendering;
void VKAPI_CALL capture_begin_rendering(VkCommandBuffer, const VkRenderingInfo* info) {
    SeenRendering& s = seen_rendering;
    s.info = *info;
    // With a null array both ends of the range are null and the result is empty, whatever the
    // count says. One case passes a count of 8 with no array, and adding 8 to the null pointer
    // would be wrong.
    s.colour.assign(info->pColorAttachments,
                    info->pColorAttachments ? info->pColorAttachments + info->colorAttachmentCount
                                            : info->pColorAttachments);
    // True only for the test's own depth view, 0xDE, so a pointer to the wrong attachment counts
    // as no depth at all. The null check must come first.
    s.depth =
        info->pDepthAttachment && info->pDepthAttachment->imageView == handle<VkImageView>(0xDE);
    s.stencil = info->pStencilAttachment != nullptr;
    s.thread = GetCurrentThreadId();
    ++s.calls;
}

// Swaps the driver entry behind the wrapper, then runs the call with various rendering infos. It
// checks which are deferred and, for those, that the attachments reached the driver whole.
TEST_F(DeferredRecords, BeginRenderingDefersWhatFits) {
    auto* slot = reinterpret_cast<PFN_vkVoidFunction*>(&::vkCmdBeginRendering);
    // Kept so that the fake entry can be put back at the end. The swap lasts for the rest of the
    // process otherwise, and later tests expect this call in the fake's log.
    const PFN_vkVoidFunction fake_entry = real_entry[k_vkCmdBeginRendering];
    ASSERT_TRUE(refill_behind_wrapper(
        slot, reinterpret_cast<PFN_vkVoidFunction>(&capture_begin_rendering)));
    // Nine attachments, one more than the eight that fit. Each has its own view, 0x100 to 0x108,
    // so a swapped or repeated entry shows in the comparison below.
    VkRenderingAttachmentInfo colour[9];
    for (unsigned i = 0; i < 9; ++i) {
        colour[i] =
            vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
        colour[i].imageView = handle<VkImageView>(0x100 + i);
    }
    auto depth = vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
    depth.imageView = handle<VkImageView>(0xDE);
    auto info = vk_struct<VkRenderingInfo>(VK_STRUCTURE_TYPE_RENDERING_INFO);
    info.renderArea = {{1, 2}, {640, 360}};
    info.layerCount = 1;
    info.colorAttachmentCount = 8;
    info.pColorAttachments = colour;
    info.pDepthAttachment = &depth;
    const auto chain = vk_struct<VkMultisampledRenderToSingleSampledInfoEXT>(
        VK_STRUCTURE_TYPE_MULTISAMPLED_RENDER_TO_SINGLE_SAMPLED_INFO_EXT);

    // `change` gets a fresh copy of the base info, but the lambdas can also alter the shared
    // `colour` array, which the loop has to undo itself.
    struct Case {
        const char* what;
        std::function<void(VkRenderingInfo&)> change;
        bool defers;
    };
    const Case cases[] = {
        {"8 colour and depth", [](VkRenderingInfo&) {}, true},
        {"no attachments",
         [](VkRenderingInfo& i) {
             i.colorAttachmentCount = 0;
             i.pColorAttachments = nullptr;
             i.pDepthAttachment = nullptr;
         },
         true},
        {"9 colour", [](VkRenderingInfo& i) { i.colorAttachmentCount = 9; }, false},
        {"a chain on the info", [&](VkRenderingInfo& i) { i.pNext = &chain; }, false},
        {"a chain on a colour attachment", [&](VkRenderingInfo&) { colour[3].pNext = &chain; },
         false},
        {"a chain on the stencil attachment",
         [&](VkRenderingInfo& i) {
             // Static because its address goes into the info and is read by the wrapper after this
             // lambda has returned. An ordinary local would be gone by then.
             static auto stencil =
                 vk_struct<VkRenderingAttachmentInfo>(VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO);
             stencil.pNext = &chain;
             i.pStencilAttachment = &stencil;
         },
         false},
        {"colour count without an array", [](VkRenderingInfo& i) { i.pColorAttachments = nullptr; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VkRenderingInfo call = info;
        c.change(call);
        // Reset for each case, so that a count of exactly one means this case reached the driver
        // once, neither lost nor run both directly and from the ring.
        seen_rendering = {};
        const Counters before = counters();
        ::vkCmdBeginRendering(command_buffer(1), &call);
        // Undoes the one change that is made to shared data rather than to the copy of the info.
        // Left in place, the chain would make later cases fall back for the wrong reason.
        colour[3].pNext = nullptr;
        EXPECT_EQ(counters().fallbacks, before.fallbacks + (c.defers ? 0 : 1));
        drain();
        ASSERT_EQ(seen_rendering.calls, 1);
        const SeenRendering& s = seen_rendering;
        // A fallback gets the caller's own structure, so only its thread is checked. The contents
        // are worth comparing where they went through a record, which is what follows.
        if (!c.defers) {
            EXPECT_EQ(s.thread, GetCurrentThreadId());
            continue;
        }
        EXPECT_EQ(s.info.renderArea.extent.width, 640u);
        EXPECT_EQ(s.info.renderArea.offset.y, 2);
        EXPECT_EQ(s.info.colorAttachmentCount, call.colorAttachmentCount);
        ASSERT_EQ(s.colour.size(), call.colorAttachmentCount);
        for (size_t i = 0; i < s.colour.size(); ++i)
            EXPECT_EQ(s.colour[i].imageView, colour[i].imageView);
        EXPECT_EQ(s.depth, call.pDepthAttachment != nullptr);
        EXPECT_FALSE(s.stencil);
    }
    ASSERT_TRUE(refill_behind_wrapper(slot, fake_entry));
}

// --- one stream, deferred or not ------------------------------------------

// A scripted stream over every plain kind the table holds, bounded kinds
// that defer and that fall back, drained calls and queue calls.
void run_stream(uint64_t seed, unsigned length) {
    // The whole stream is drawn from this generator, so two runs with the same seed make the same
    // calls with the same arguments. That is what lets a direct run serve as the reference for a
    // deferred one.
    calls::Arguments a{seed};
    const VkViewport viewports[5] = {{1, 2, 3, 4, 0, 1}, {5, 6, 7, 8, 0, 1}};
    const VkImageMemoryBarrier image{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                     nullptr,
                                     1,
                                     2,
                                     VK_IMAGE_LAYOUT_GENERAL,
                                     VK_IMAGE_LAYOUT_GENERAL,
                                     0,
                                     0,
                                     handle<VkImage>(0x33),
                                     {1, 0, 1, 0, 1}};
    uint8_t values[64];
    for (unsigned i = 0; i < length; ++i) {
        // The values past the plain calls pick one of the six cases in the switch, so a plain kind
        // and a special case are about equally likely.
        const uint64_t pick = a.next_word() % (calls::kPlainCallCount + 6);
        const VkCommandBuffer cb = command_buffer(0x100 + pick);
        if (pick < calls::kPlainCallCount) {
            calls::kPlainCalls[pick].call(a);
            continue;
        }
        switch (pick - calls::kPlainCallCount) {
        // One to five viewports: up to four are deferred, while five fall back and so force the
        // pending records out in the middle of the stream.
        case 0:
            ::vkCmdSetViewport(cb, 0, 1 + static_cast<uint32_t>(a.next_word() % 5), viewports);
            break;
        case 1:
            ::vkCmdPipelineBarrier(cb, 1, 2, 0, 0, nullptr, 0, nullptr, 1, &image);
            break;
        case 2:
            // The same buffer is refilled for each push. If a record referred to it instead of
            // copying it, the replay would show the bytes of a later push.
            for (uint8_t& v : values) v = static_cast<uint8_t>(a.next_word());
            ::vkCmdPushConstants(cb, handle<VkPipelineLayout>(2), VK_SHADER_STAGE_ALL, 0,
                                 sizeof values, values);
            break;
        case 3:
            ::vkCmdCopyBufferToImage(cb, handle<VkBuffer>(a.next_word()), handle<VkImage>(4),
                                     VK_IMAGE_LAYOUT_GENERAL, 0, nullptr);
            break;
        case 4:
            (void)::vkQueueWaitIdle(handle<VkQueue>(5));
            break;
        default:
            (void)::vkEndCommandBuffer(cb);
            break;
        }
    }
}

// The log without what a replay changes: pointer arguments compare by the
// arrays they point to.
struct Call {
    std::string name;
    std::vector<uint64_t> values;
    std::vector<std::vector<uint8_t>> arrays;
    bool operator==(const Call&) const = default;
};
// Replaces each argument marked as a pointer by 0 and keeps the array contents. For
// vkCmdSetViewport the direct run logs the caller's address and the deferred run an address in the
// ring: the two values differ, but the viewports must not.
std::vector<Call> comparable(const std::vector<fake::FakeCall>& log) {
    std::vector<Call> out;
    for (const fake::FakeCall& c : log) {
        Call call{c.name, {}, c.arrays};
        for (size_t i = 0; i < c.arguments.size(); ++i)
            call.values.push_back(c.pointers[i] ? 0 : c.arguments[i]);
        out.push_back(std::move(call));
    }
    return out;
}

// Goes by name alone and also accepts listed kinds that are not marked `in_table`. It cannot know
// that a bounded call was too large, so the caller must rule that out itself.
bool is_deferred_kind(const std::string& name) {
    for (unsigned i = 0; i < calls::kListedSizeCount; ++i)
        if (name == calls::kListedSizes[i].name) return true;
    return false;
}

// Runs one stream twice, first directly and then through the layer, and compares the logs call by
// call. It also runs where the layer is off, and then both passes are direct.
TEST(DeferredStream, SameCallsSameOrderSameArguments) {
    first_submit();
    constexpr uint64_t seed = 78;
    constexpr unsigned length = 3000;
    set_flag(false);
    fake::clear_log();
    run_stream(seed, length);
    const std::vector<fake::FakeCall> direct = fake::log();

    const bool layer = installed();
    // The layer is on unless the variable is exactly "0". This catches a switch that is ignored,
    // which would otherwise make the rest of the test pass without testing deferral.
    EXPECT_EQ(layer, !env_is("VORELIN_PARALLEL86", "0"));
    set_flag(layer);
    fake::clear_log();
    const Counters before = counters();
    const bool drains_execute = !env_is("VORELIN_PARALLEL164", "0");
    run_stream(seed, length);
    // Without this the last records could still be waiting when the log is read, and the deferred
    // log would come out short.
    drain();
    const std::vector<fake::FakeCall> deferred = fake::log();
    set_flag(layer);

    EXPECT_TRUE(comparable(direct) == comparable(deferred));
    // Must stop the test on a mismatch, because the loop below uses one index for both logs.
    ASSERT_EQ(direct.size(), deferred.size());
    const uint32_t self = GetCurrentThreadId();
    // A deferred call runs on "vk record86" while it executes the ring, or on
    // this thread only inside a drain that found the recorder asleep and ran
    // the records itself, which drains that wait for the recorder never do.
    unsigned on_recorder = 0, in_drains = 0, deferred_calls = 0;
    for (size_t i = 0; i < deferred.size(); ++i) {
        const fake::FakeCall& c = deferred[i];
        EXPECT_EQ(direct[i].thread, self);
        // Argument 2 of vkCmdSetViewport is the count. Above 4 the call falls back and must run on
        // this thread. It is the only bounded kind in the stream that can be too large, so no
        // other exception is needed.
        const bool deferrable = layer && is_deferred_kind(c.name) &&
                                !(c.name == "vkCmdSetViewport" && c.arguments[2] > 4);
        if (!deferrable) {
            EXPECT_EQ(c.thread, self) << i << " " << c.name;
            continue;
        }
        ++deferred_calls;
        // Thread and executor mark must agree: 1 goes with the recorder thread, 2 with a drain
        // that runs records on this thread. A mixed pair is reported as a failure.
        if (c.thread == recorder_thread_id() && c.executor == 1) {
            ++on_recorder;
        } else if (drains_execute && c.thread == self && c.executor == 2) {
            ++in_drains;
        } else {
            ADD_FAILURE() << i << " " << c.name << " ran on thread " << c.thread
                          << " with executor " << c.executor << "; the recorder is "
                          << recorder_thread_id() << ", this thread " << self;
        }
    }
    if (!layer) return;
    // The layer's own count must match the number worked out from names and arguments, so a call
    // that should have been deferred but quietly went direct is found here.
    EXPECT_EQ(counters().deferred - before.deferred, deferred_calls);
    EXPECT_EQ(on_recorder + in_drains, deferred_calls);
    EXPECT_GT(counters().fallbacks, before.fallbacks);
    // Where drains run the records themselves, how many the recorder got to
    // first hangs on the machine's load (on a busy one, none): only the run
    // whose drains wait can say that it ran them all.
    if (!drains_execute) {
        EXPECT_EQ(on_recorder, deferred_calls);
    }
}

// Records far more than the ring can hold without draining in between, so space must be reused
// while the producer is still writing. A record overwritten before it ran would show a wrong image
// handle.
TEST(DeferredStream, BarriersWrapTheRingTwice) {
    first_submit();
    if (!installed()) GTEST_SKIP() << "the layer is off in this run";
    set_flag(true);
    drain();
    fake::clear_log();
    const uint64_t start = deferral_ring()->write_pos;
    auto image = vk_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
    constexpr uint32_t count = 40000;
    for (uint32_t i = 0; i < count; ++i) {
        // Each barrier gets its own number, starting at 1, in the one structure that is used
        // throughout. The log must then show 1 to 40,000 in order, which finds lost, repeated and
        // overwritten records alike.
        image.image = handle<VkImage>(i + 1);
        ::vkCmdPipelineBarrier(command_buffer(1), 1, 2, 0, 0, nullptr, 0, nullptr, 1, &image);
    }
    drain();
    // write_pos keeps counting past the end of the ring, so the difference is the distance
    // covered, not an offset. It makes sure that the count above is still enough to go round
    // twice.
    EXPECT_GE(deferral_ring()->write_pos - start, 2 * kRingBytes);
    const std::vector<fake::FakeCall> log = fake::log();
    ASSERT_EQ(log.size(), count);
    for (uint32_t i = 0; i < count; ++i) {
        // One array each for memory, buffer and image barriers, empty ones included, so the image
        // barrier is at index 2. Its size is checked before the copy so that memcpy cannot read
        // past the logged bytes.
        ASSERT_EQ(log[i].arrays.size(), 3u);
        VkImageMemoryBarrier seen;
        ASSERT_EQ(log[i].arrays[2].size(), sizeof seen);
        std::memcpy(&seen, log[i].arrays[2].data(), sizeof seen);
        ASSERT_EQ(seen.image, handle<VkImage>(i + 1)) << i;
    }
}

} // namespace
