// What the program's renderer wiring gives the replay, on the software
// driver: deferred binds replayed with the arrays as they were when the game
// submitted, the fast paths' replay pass in the captures of a replayed list,
// the bytes the replay writes itself shown to CPU skinning, and the puzzle
// record a storage bind captured let go at the next submission.
#include "nx/fast/fast_paths.h"
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/deferred_binds.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/queue/queue.h"
#include "nx/nvn/queue/submission.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/vulkan/queue_lock.h"
#include "nx/skin/destination_shadows.h"
#include "nx/skin/replay_ranges.h"
#include "tests/nx/nvn/resources/gpu_image_support.h"
#include "tests/support/validation_log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace nx::nvn {
namespace {

constexpr uint64_t kQueue = 0x7360000000;
constexpr uint64_t kPoolObject = 0x7360100000;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

CPU registers(std::initializer_list<uint64_t> x) {
    CPU cpu{};
    size_t i = 0;
    for (uint64_t v : x) cpu.x[i++] = v;
    return cpu;
}

uint64_t fresh_command_buffer() {
    static std::atomic<uint64_t> next{0x7361000000};
    const uint64_t cb = next.fetch_add(0x1000);
    initialize_command_buffer(cb);
    return cb;
}

Cmd command(CmdOp op) {
    Cmd c{};
    c.op = static_cast<uint8_t>(op);
    return c;
}

// A hand-made list of one command, with its payload.
CmdListRef list_of(Cmd c, const void* payload = nullptr, size_t size = 0) {
    auto list = std::make_shared<CmdList>();
    if (payload) {
        c.payload_index = 0;
        const auto* bytes = static_cast<const uint8_t*>(payload);
        list->payloads.emplace_back(bytes, bytes + size);
    } else {
        c.payload_index = ~0u;
    }
    list->commands.push_back(c);
    list->mark = current_mark();
    return list;
}

void replay_one(const CmdListRef& list) {
    Submission s;
    s.lists.push_back(list);
    replay_submission(std::move(s));
}

void store_u64(uint8_t* p, size_t at, uint64_t v) {
    std::memcpy(p + at, &v, 8);
}
void store_u32(uint8_t* p, size_t at, uint32_t v) {
    std::memcpy(p + at, &v, 4);
}

struct Observed {
    std::mutex mutex;
    std::vector<std::pair<const void*, uint64_t>> updates;
    // A range a CPU dispatch of the same submission would have shadowed,
    // made as the note arrives: the map lives for one submission.
    const void* shadow = nullptr;
    uint64_t shadow_bytes = 0;
};
Observed& observed() {
    static Observed o;
    return o;
}
void observe(const char* call, const void* source, uint64_t length) {
    if (std::strcmp(call, "note_buffer_update") != 0) return;
    std::lock_guard lock(observed().mutex);
    observed().updates.emplace_back(source, length);
    replay::ShadowRecord record = nullptr;
    if (observed().shadow &&
        replay::claim_destination_range(observed().shadow, observed().shadow_bytes, record))
        replay::open_destination_shadow(observed().shadow, observed().shadow_bytes, record);
}

alignas(4096) uint8_t g_pool_bytes[4096];
uint64_t g_pool_gpu = 0;

class ReplayWiring : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        created_ = nx::test::images::make_context();
        MemoryPool* pool = initialize_object<MemoryPool>(kPoolObject);
        pool->memory = reinterpret_cast<uintptr_t>(g_pool_bytes);
        pool->size = sizeof g_pool_bytes;
        pool->gpu_address = allocate_gpu_range(sizeof g_pool_bytes);
        register_pool_gpu_range(pool);
        g_pool_gpu = pool->gpu_address;
    }
    void SetUp() override {
        ASSERT_TRUE(nx::test::validation_log_configured()) << "run through nx_test(... VULKAN)";
        ASSERT_TRUE(created_);
    }
    void TearDown() override {
        for (const std::string& error : nx::test::take_validation_errors())
            ADD_FAILURE() << "validation: " << error;
    }
    static inline bool created_ = false;
};

// The replay thread cannot take the Vulkan mutex this test holds, so the
// submission waits in the queue while the game's arrays change.
TEST_F(ReplayWiring, DeferredBindsBindTheArraysAsTheyWereAtSubmit) {
    ASSERT_TRUE(deferred_binds_enabled()) << "runs with NX_DEFERRED_BINDS set";
    static uint64_t textures[2] = {0x1111, 0x2222};
    static uint64_t ranges[4] = {0xA000, 0x40, 0xB000, 0x80};
    const uint64_t cb = fresh_command_buffer();
    begin_recording(cb);
    CPU bind_textures = registers({cb, 1, 4, 2, addr(textures)});
    CommandBufferBindTexturesDeferred(bind_textures);
    CPU bind_uniforms = registers({cb, 2, 3, 2, addr(ranges)});
    CommandBufferBindUniformBuffersDeferred(bind_uniforms);
    uint64_t handle = end_recording(cb, 0);
    ASSERT_NE(handle, 0u);

    CPU submit = registers({kQueue, 1, addr(&handle)});
    {
        VulkanLock held;
        QueueSubmitCommands(submit);
        textures[0] = 0xDEAD;
        textures[1] = 0xBEEF;
        ranges[0] = 0xC000;
        ranges[3] = 0x100;
    }
    CPU finish = registers({kQueue});
    QueueFinish(finish);
    const ReplayState& s = replay_state();
    EXPECT_EQ(s.textures[1][4], 0x1111u);
    EXPECT_EQ(s.textures[1][5], 0x2222u);
    EXPECT_EQ(s.uniform[2][3].address, 0xA000u);
    EXPECT_EQ(s.uniform[2][3].size, 0x40u);
    EXPECT_EQ(s.uniform[2][4].address, 0xB000u);
    EXPECT_EQ(s.uniform[2][4].size, 0x80u);

    // The next submit of the same list takes the arrays as they are then.
    QueueSubmitCommands(submit);
    QueueFinish(finish);
    EXPECT_EQ(s.textures[1][4], 0xDEADu);
    EXPECT_EQ(s.textures[1][5], 0xBEEFu);
    EXPECT_EQ(s.uniform[2][3].address, 0xC000u);
    EXPECT_EQ(s.uniform[2][4].size, 0x100u);
}

// A mirror transform record ("R30C") bound at stage 0, slot 0 is captured
// only inside a replay pass: the list replay's, which the wiring hands on.
TEST_F(ReplayWiring, AReplayedTransformRecordIsCapturedWithItsPass) {
    const uint64_t bound = 0x7362000000;
    uint8_t record[160] = {};
    const uint64_t w = 0x7363000000;
    store_u64(record, 0, w);
    store_u64(record, 8, w + 16);
    for (size_t at = 16; at < 72; at += 8) store_u64(record, at, 0x100 + at);
    store_u64(record, 72, bound);
    store_u64(record, 80, 64);
    store_u32(record, 88, 2);
    store_u32(record, 92, 1);
    Cmd bind = command(CmdOp::BindUniformBuffers);
    bind.mask = 0x43303352; // "R30C"
    bind.a0 = bound;
    bind.a1 = 64;
    fast_path_captures().transform = {};
    replay_one(list_of(bind, record, sizeof record));
    const MirrorTransformCapture& c = fast_path_captures().transform;
    ASSERT_EQ(c.valid, 1u);
    EXPECT_NE(c.pass, 0u);
    EXPECT_EQ(c.address, bound);
    EXPECT_EQ(c.kind, 2u);
}

// An instance-described uniform bind ("3C9R") at stage 0, slot 0 is captured
// with the pass of the replay that bound it: each replay of the same list has
// a pass of its own, so what one replay captured is never current in the next.
TEST_F(ReplayWiring, EachReplayOfAnInstanceBindCapturesItsOwnPass) {
    const uint64_t bound = 0x7364000000;
    uint8_t description[344] = {};
    for (size_t at : {0, 16, 24, 32, 40, 48}) store_u64(description, at, 0x200 + at);
    store_u64(description, 8, 0x7365000000);
    store_u64(description, 248, 0x7365000000);
    store_u32(description, 64, 3);
    store_u64(description, 256, 0x7366000000);
    store_u64(description, 264, bound);
    store_u64(description, 272, 64);
    Cmd bind = command(CmdOp::BindUniformBuffers);
    bind.mask = 0x52394333; // "3C9R"
    bind.a0 = bound;
    bind.a1 = 64;
    const CmdListRef list = list_of(bind, description, sizeof description);
    uint64_t passes[2] = {};
    for (uint64_t& pass : passes) {
        fast_path_captures().instance = {};
        replay_one(list);
        const InstanceCapture& c = fast_path_captures().instance;
        ASSERT_EQ(c.valid, 1u);
        EXPECT_EQ(std::memcmp(c.description, description, sizeof description), 0);
        pass = c.pass;
    }
    EXPECT_NE(passes[0], 0u);
    EXPECT_EQ(passes[1], passes[0] + 1) << "the second replay is a pass of its own";
    EXPECT_EQ(nx::fast::current_replay_pass(), 0u) << "and no pass is current after it";
}

// An UpdateUniformBuffer writes guest memory from the replay: CPU skinning
// learns of the range, and says so when compute output also holds it.
TEST_F(ReplayWiring, TheReplaysOwnWritesReachCpuSkinning) {
    replay::set_range_call_observer(&observe);
    uint8_t* host = g_pool_bytes + 256;
    {
        std::lock_guard lock(observed().mutex);
        observed().shadow = host;
        observed().shadow_bytes = 64;
    }
    const uint8_t update[16] = {1, 2, 3, 4};
    Cmd c = command(CmdOp::UpdateUniformBuffer);
    c.a0 = g_pool_gpu + 256;
    c.a1 = 64;
    ::testing::internal::CaptureStderr();
    replay_one(list_of(c, update, sizeof update));
    const std::string log = ::testing::internal::GetCapturedStderr();
    replay::set_range_call_observer(nullptr);
    replay::reset_compute_ranges();
    EXPECT_EQ(std::memcmp(host, update, sizeof update), 0);
    std::lock_guard lock(observed().mutex);
    observed().shadow = nullptr;
    ASSERT_EQ(observed().updates.size(), 1u);
    EXPECT_EQ(observed().updates[0].first, host);
    EXPECT_EQ(observed().updates[0].second, 16u);
    EXPECT_NE(log.find("nvn: guest write into a compute-written range (16 bytes): kept at "
                       "write-back\n"),
              std::string::npos)
        << log;
}

// A puzzle draw record ("R02B") bound at stage 5, slot 0 stays captured for
// its submission and is gone when the next one starts.
TEST_F(ReplayWiring, APuzzleRecordIsLetGoAtTheNextSubmission) {
    const uint64_t bound = 0x7364000000;
    uint8_t payload[192] = {};
    store_u64(payload, 0, 1);
    store_u64(payload, 24, 1);
    store_u64(payload, 72, bound);
    store_u32(payload, 96, 12);
    store_u64(payload, 176, bound);
    store_u64(payload, 184, 960);
    Cmd bind = command(CmdOp::BindStorageBuffers);
    bind.mask = 0x42323052; // "R02B"
    bind.a0 = bound;
    bind.a1 = 960;
    bind.i[0] = 5;
    replay_one(list_of(bind, payload, sizeof payload));
    ASSERT_EQ(fast_path_captures().puzzle_record.valid, 1u);
    EXPECT_EQ(fast_path_captures().puzzle_record.address, bound);
    replay_submission({});
    EXPECT_EQ(fast_path_captures().puzzle_record.valid, 0u);
    EXPECT_EQ(fast_path_captures().puzzle_record.address, 0u);
}

} // namespace
} // namespace nx::nvn
