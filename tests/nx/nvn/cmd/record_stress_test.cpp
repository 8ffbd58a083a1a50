// Recording, retirement and replay at once. Six threads record lists that
// say who made them into their own command buffers; a replay thread takes the
// handles as they come, holds some lists and checks them; another thread
// re-initialises objects and finalises the command memory's pools; reclaims
// advance with every replay. Its run has Wine's heap checking on, which turns
// a use after free or a double free into a warning line that fails the run.
#include "cmd_fixture.h"

#include "nx/nvn/entry/lock_order.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"

#include <windows.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nx::nvn {
namespace {

// Six recorders fill lists whose contents follow from thread, list and command number, and queue
// each handle with that identity. The test's main thread acts as the replay side: it looks the
// handles up, verifies the lists and keeps some references, while a further thread re-initialises
// textures and pools and drops lists by memory range. A list may therefore vanish before it is
// looked up, which is accepted as long as the handle table can say why. Once all threads are
// joined, retired objects are reclaimed, the held lists are verified again and the counters must
// balance.
constexpr uint32_t kRecorders = 6;
constexpr uint32_t kListsPerRecorder = 250;
constexpr uint64_t kMemoryGpu = 0x8000000000;
constexpr uint64_t kMemorySize = 1 << 20;
constexpr uint64_t kTextures = 0x1300000000;

// Recorder and checker both derive the length from the list number, so it need not be passed
// along. Lengths run from 1 to 48: list 0 has 1 command, list 5 has 1 + 35 = 36.
uint32_t commands_in(uint32_t list) {
    return 1 + (list * 7) % 48;
}

// Three 64-bit words leave no padding, so the whole struct can be compared with memcmp.
struct PayloadWords {
    uint64_t thread, list, group;
};

struct Ended {
    uint64_t handle;
    uint32_t thread, list;
};

// Whether the list holds exactly what recorder `thread` recorded as `list`.
bool intact(const CmdList& l, uint32_t thread, uint32_t list) {
    if (l.commands.size() != commands_in(list)) return false;
    for (size_t k = 0; k < l.commands.size(); ++k) {
        const Cmd& c = l.commands[k];
        if (c.a0 != thread || c.a1 != list || c.a4 != k) return false;
        if (k % 4 != 0) continue;
        if (c.payload_index >= l.payloads.size()) return false;
        const CmdPayload& p = l.payloads[c.payload_index];
        // Payloads sit on every fourth command but the group changes every eighth, so commands 8
        // and 12 both carry group 1. Going through payload_index makes the check hold whether or
        // not equal payloads share an entry.
        const PayloadWords want{thread, list, k / 8};
        if (p.size() != sizeof want || std::memcmp(p.data(), &want, sizeof want) != 0) return false;
    }
    return true;
}

TEST(RecordStressTest, RecordsReplaysAndRetiresAtOnce) {
    std::vector<uint64_t> cbs, pools;
    for (uint32_t t = 0; t < kRecorders; ++t) {
        cbs.push_back(test::new_command_buffer());
        pools.push_back(test::fresh_address());
        // Each recorder's pool gets its own 1 MiB GPU range, adjacent to the next without overlap,
        // so dropping one range targets a single recorder.
        initialize_object<MemoryPool>(pools.back())->gpu_address = kMemoryGpu + t * kMemorySize;
    }
    const uint64_t unknown = test::fresh_address();
    // The counters may already hold counts from earlier work in the process, so the test compares
    // differences from these starting values.
    const uint64_t lists_before = command_counters().lists_ended.load();
    const uint64_t commands_before = command_counters().commands_ended.load();
    const uint64_t unknown_before = command_counters().unknown_records.load();
    const uint64_t first_handle = command_counters().next_handle.load();

    std::mutex queue_lock;
    std::deque<Ended> queue;
    std::vector<Ended> all;
    std::atomic<uint32_t> recording{kRecorders};
    std::atomic<uint64_t> unknown_sent{0};

    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kRecorders; ++t) {
        threads.emplace_back([&, t] {
            const uint64_t cb = cbs[t];
            add_command_memory(cb, pools[t], 0, kMemorySize);
            for (uint32_t list = 0; list < kListsPerRecorder; ++list) {
                // Every 20 lists the same range is handed over again, so new lists reuse memory
                // that earlier ones were recorded in.
                if (list % 20 == 0) add_command_memory(cb, pools[t], 0, kMemorySize);
                begin_recording(cb);
                for (uint32_t k = 0; k < commands_in(list); ++k) {
                    Cmd c{};
                    c.op = static_cast<uint8_t>(k % 4 ? CmdOp::DrawArrays
                                                      : CmdOp::UpdateUniformBuffer);
                    c.a0 = t;
                    c.a1 = list;
                    c.a4 = k;
                    const PayloadWords words{t, list, k / 8};
                    record_command(cb, c, k % 4 ? nullptr : &words, sizeof words);
                }
                if (list % 50 == 0) {
                    record_command(unknown, test::command(CmdOp::DrawArrays), nullptr, 0);
                    ++unknown_sent;
                }
                const uint64_t handle = end_recording(cb, 0);
                // Keep the replay close behind, so that it finds most lists.
                for (;;) {
                    {
                        std::lock_guard<std::mutex> lock(queue_lock);
                        // The lock is released before yielding, so the replay side can empty the
                        // queue. Checking and pushing are separate steps, so six recorders that
                        // all see 63 entries can bring it to 69.
                        if (queue.size() < 64) break;
                    }
                    SwitchToThread();
                }
                std::lock_guard<std::mutex> lock(queue_lock);
                queue.push_back({handle, t, list});
                all.push_back({handle, t, list});
            }
            // This comes after the last push, which the exit test of the replay loop depends on.
            --recording;
        });
    }

    std::atomic<bool> stop_objects{false};
    threads.emplace_back([&] {
        uint32_t round = 0;
        while (!stop_objects) {
            advance_mark();
            // These are the same eight addresses that the replay loop looks up, so lookups and
            // re-initialisation collide on purpose.
            initialize_object<Texture>(kTextures + (round % 8) * 0x100);
            if (round % 10 == 0) {
                // Every tenth round moves on to the next recorder's range: round 30 drops lists of
                // recorder 3, round 60 starts again at recorder 0.
                const uint32_t t = round / 10 % kRecorders;
                drop_lists_in_pool(kMemoryGpu + t * kMemorySize, kMemorySize);
            }
            if (round % 5 == 0) {
                advance_mark();
                destroy_object(kTextures + 0x10000 + (round % 4) * 0x100);
                initialize_object<MemoryPool>(kTextures + 0x10000 + (round % 4) * 0x100);
            }
            ++round;
            Sleep(1);
        }
    });

    uint64_t found = 0, described = 0, broken = 0;
    std::deque<std::pair<CmdListRef, Ended>> held;
    for (;;) {
        std::deque<Ended> batch;
        {
            std::lock_guard<std::mutex> lock(queue_lock);
            // Taking the whole queue at once keeps the lock short and lets waiting recorders
            // continue.
            batch.swap(queue);
        }
        if (batch.empty()) {
            if (recording == 0) {
                // A recorder may have pushed its last list between the swap and the read of the
                // count, so the queue is looked at once more before leaving.
                std::lock_guard<std::mutex> lock(queue_lock);
                if (queue.empty()) break;
                continue;
            }
            SwitchToThread();
            continue;
        }
        for (const Ended& e : batch) {
            const CmdListRef list = find_cmd_list(e.handle);
            if (!list) {
                const std::string why = describe_missing_handle(e.handle);
                // A missing list is fine if it was retired. No reason at all, or a claim that the
                // handle was never recorded, counts as broken.
                if (why.empty() || why == "never recorded") ++broken;
                ++described;
                continue;
            }
            ++found;
            begin_replay_marks(list->mark);
            for (uint32_t k = 0; k < 8; ++k) find_texture(kTextures + k * 0x100);
            if (!intact(*list, e.thread, e.list)) ++broken;
            end_replay_marks();
            // The latest 48 lists stay referenced, so some outlive their removal from the table
            // and can be verified after the final reclaim.
            held.emplace_back(list, e);
            if (held.size() > 48) held.pop_front();
        }
    }
    // On a loaded machine the object thread may not have reached a pool that
    // still held lists: it runs on until it has (live lists remain to drop).
    for (int i = 0; i < 5000 && handle_table_stats().pool_drops == 0; ++i) Sleep(1);
    stop_objects = true;
    // Joining first matters: the reclaim below treats every mark as replayed, which holds only
    // when nobody is working any more.
    for (std::thread& t : threads) t.join();
    set_replayed_mark(kAllMarks);
    reclaim_retired_objects();

    for (const auto& [list, e] : held)
        if (!intact(*list, e.thread, e.list)) ++broken;
    EXPECT_EQ(broken, 0u);
    const uint64_t total = uint64_t{kRecorders} * kListsPerRecorder;
    EXPECT_EQ(found + described, total);
    uint64_t commands = 0;
    for (uint32_t list = 0; list < kListsPerRecorder; ++list) commands += commands_in(list);
    EXPECT_EQ(command_counters().lists_ended.load() - lists_before, total);
    EXPECT_EQ(command_counters().commands_ended.load() - commands_before, commands * kRecorders);
    EXPECT_EQ(command_counters().unknown_records.load() - unknown_before, unknown_sent.load());
    // Exactly one handle is used per list, 1500 in all, so the records sent to the unknown address
    // must not consume any.
    EXPECT_EQ(command_counters().next_handle.load() - first_handle, total);
    for (const Ended& e : all) {
        if (peek_cmd_list(e.handle)) continue;
        EXPECT_NE(describe_missing_handle(e.handle), "never recorded") << e.handle;
    }
    const HandleTableStats stats = handle_table_stats();
    // Every handle issued so far is either live or counted under one kind of drop. This covers the
    // whole process, with numbering from 1, so no starting value is subtracted.
    EXPECT_EQ(stats.live + stats.overlap_drops + stats.pool_drops + stats.safety_drops,
              command_counters().next_handle.load() - 1);
    // Both kinds of retirement must really have happened, otherwise the run would not have tested
    // recording against it.
    EXPECT_GT(stats.overlap_drops, 0u);
    EXPECT_GT(stats.pool_drops, 0u);
    EXPECT_EQ(held_lock_classes(), 0u);
    std::fprintf(stderr, "stress: %llu found, %llu described, %zu live\n",
                 (unsigned long long)found, (unsigned long long)described, stats.live);
}

} // namespace
} // namespace nx::nvn
