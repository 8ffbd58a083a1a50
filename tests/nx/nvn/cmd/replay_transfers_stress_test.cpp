// Four guest threads re-initialise their textures and record copies, uploads
// and texture clears of them while the replay thread replays the ended lists:
// every command of a list must reach the texture as of the list's mark, never
// a later one. Under Wine's heap checking; bounded.
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/pass_hooks.h"
#include "nx/nvn/cmd/transfer_entries.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/object_marks.h"
#include "nx/nvn/resources/resource_objects.h"
#include "tests/nx/nvn/cmd/recording_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;

constexpr uint32_t kThreads = 4;
constexpr uint32_t kListsPerThread = 120;
constexpr uint64_t kTextures = 0x5100000000;

class TaggedTexture : public Texture {
public:
    explicit TaggedTexture(uint64_t t) : tag(t) {}
    uint64_t tag;
};

struct Ended {
    uint64_t handle;
    uint64_t tags[2]; // of the thread's two textures when the list ended
    uint32_t thread;
};

// What the replay's image lookups saw, per address, in the list at hand.
std::vector<std::pair<uint64_t, uint64_t>> seen;

std::shared_ptr<GpuImage> note_texture(uint64_t address) {
    const Texture* t = find_texture(address);
    const auto* tagged = dynamic_cast<const TaggedTexture*>(t);
    seen.emplace_back(address, tagged ? tagged->tag : 0);
    return nullptr; // no image: nothing reaches Vulkan
}
std::shared_ptr<GpuImage> note_prepared(VkCommandBuffer, uint64_t address) {
    return note_texture(address);
}

TEST(TransferReplayStress, EveryCommandSeesItsTextureAsOfItsListsMark) {
    set_replay_image_source({note_texture, note_prepared});
    std::mutex queue_lock;
    std::deque<Ended> queue;
    std::atomic<uint32_t> recording{kThreads};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            const uint64_t mine[2] = {kTextures + t * 0x2000, kTextures + t * 0x2000 + 0x1000};
            uint64_t tags[2] = {};
            const uint64_t pool = kTextures + 0x100000 + t * 0x1000;
            initialize_object<MemoryPool>(pool)->gpu_address = 0x8000000000 + t * 0x1000000;
            const float colour[4] = {1, 0, 0, 1};
            CopyRegion region{0, 0, 0, 4, 4, 1};
            // Both exist before the first list (an address without an object
            // at a list's mark resolves to whatever is there now).
            for (uint32_t which = 0; which < 2; ++which) {
                tags[which] = (uint64_t{t} << 32) | (0x1000 + which);
                initialize_object<TaggedTexture>(mine[which], tags[which]);
            }
            for (uint32_t n = 0; n < kListsPerThread; ++n) {
                const uint32_t which = n % 2;
                tags[which] = (uint64_t{t} << 32) | (n + 1);
                {
                    // A recorded re-initialise, as the texture entry makes it.
                    ExclusiveRegistryLock lock;
                    record_object_change(mine[which]);
                    std::unique_ptr<Object>& slot = object_registry_slot(mine[which]);
                    if (slot) retire_object(std::move(slot));
                    slot = std::make_unique<TaggedTexture>(tags[which]);
                }
                // A command buffer of its own per list: recording again into
                // the same memory would retire the list before its replay.
                const uint64_t cb = nx::nvn::test::new_command_buffer();
                add_command_memory(cb, pool, n * 0x1000, 0x1000);
                begin_recording(cb);
                nx::CPU copy =
                    nx::nvn::test::registers({cb, mine[0], 0, reinterpret_cast<uint64_t>(&region),
                                              mine[1], 0, reinterpret_cast<uint64_t>(&region), 0});
                CommandBufferCopyTextureToTexture(copy);
                nx::CPU upload = nx::nvn::test::registers(
                    {cb, 0x100000000, mine[which], 0, reinterpret_cast<uint64_t>(&region), 0});
                CommandBufferCopyBufferToTexture(upload);
                nx::CPU clear = nx::nvn::test::registers({cb, mine[which ^ 1], 0,
                                                          reinterpret_cast<uint64_t>(&region),
                                                          reinterpret_cast<uint64_t>(colour), 0xF});
                CommandBufferClearTexture(clear);
                const uint64_t handle = end_recording(cb, 0);
                std::lock_guard lock(queue_lock);
                queue.push_back({handle, {tags[0], tags[1]}, t});
            }
            --recording;
        });

    uint64_t lists = 0, commands = 0, wrong = 0;
    for (;;) {
        std::deque<Ended> batch;
        {
            std::lock_guard lock(queue_lock);
            batch.swap(queue);
        }
        if (batch.empty()) {
            if (recording == 0) {
                std::lock_guard lock(queue_lock);
                if (queue.empty()) break;
                continue;
            }
            std::this_thread::yield();
            continue;
        }
        for (const Ended& e : batch) {
            const CmdListRef list = find_cmd_list(e.handle);
            ASSERT_NE(list, nullptr) << describe_missing_handle(e.handle);
            begin_replay_marks(list->mark);
            seen.clear();
            for (const Cmd& c : list->commands) replay_transfer_entry(VK_NULL_HANDLE, c, *list);
            end_replay_marks();
            ++lists;
            for (const auto& [address, tag] : seen) {
                ++commands;
                const uint64_t base = kTextures + e.thread * 0x2000;
                const uint64_t expected = e.tags[address == base ? 0 : 1];
                if (tag != expected && ++wrong < 5)
                    ADD_FAILURE() << std::hex << address << " saw " << tag << " expected "
                                  << expected << " mark " << list->mark;
            }
        }
    }
    for (std::thread& t : threads) t.join();
    set_replay_image_source({});
    set_replayed_mark(kAllMarks);
    reclaim_retired_objects();
    EXPECT_EQ(lists, uint64_t{kThreads} * kListsPerThread);
    EXPECT_GE(commands, lists * 3);
    EXPECT_EQ(wrong, 0u);
}

} // namespace
