// Deferred array binds: one command at record time, the array's contents
// read at submit by walking the submitted lists and the lists they call.
#include "recording_fixture.h"

#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/target_entries.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/resource_objects.h"

#include <windows.h>

namespace nx::nvn {
namespace {

using test::registers;

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

class DeferredBindsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!deferred_binds_enabled()) GTEST_SKIP() << "runs with NX_DEFERRED_BINDS set";
    }
};

// Ends a list holding what `record` records and returns its handle.
// Each in command memory of its own, so no list retires another.
template <typename F> uint64_t list_of(F record) {
    const uint64_t cb = test::new_command_buffer();
    const uint64_t pool = test::fresh_address();
    initialize_object<MemoryPool>(pool)->gpu_address = test::fresh_address() + 0x600000000;
    add_command_memory(cb, pool, 0, 4096);
    begin_recording(cb);
    record(cb);
    return end_recording(cb, 0);
}

void call_list(uint64_t cb, uint64_t handle) {
    CPU cpu = registers({cb, 1, addr(&handle)});
    CommandBufferCallCommands(cpu);
}

TEST_F(DeferredBindsTest, OneCommandNowTheBytesAtSubmit) {
    uint64_t handles[3] = {1, 2, 3};
    const uint64_t h = list_of([&](uint64_t cb) {
        CPU cpu = registers({cb, 1, 4, 3, addr(handles)});
        CommandBufferBindTexturesDeferred(cpu);
    });
    const CmdListRef list = peek_cmd_list(h);
    ASSERT_EQ(list->commands.size(), 1u);
    const Cmd& c = list->commands[0];
    EXPECT_EQ(c.op, uint8_t(CmdOp::DeferredBinds));
    EXPECT_EQ(c.n, 3u);
    EXPECT_EQ(c.mask, 0u);
    EXPECT_EQ(c.a0, addr(handles));
    EXPECT_EQ(c.i[0], 1);
    EXPECT_EQ(c.i[1], 4);
    handles[1] = 0x77;
    const DeferredBindSnapshot s = collect_deferred_binds({list});
    ASSERT_EQ(s.count(addr(handles)), 1u);
    const std::vector<uint64_t>& words = s.at(addr(handles));
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[1], 0x77u);
}

TEST_F(DeferredBindsTest, KindsSizesAndLimits) {
    static uint64_t words[2 * 65] = {};
    struct Case {
        void (*entry)(CPU&);
        uint32_t kind;
        uint64_t count;
        size_t words; // 0: no snapshot
    };
    for (const Case& k : {Case{&CommandBufferBindImagesDeferred, 1, 2, 2},
                          Case{&CommandBufferBindUniformBuffersDeferred, 2, 2, 4},
                          Case{&CommandBufferBindStorageBuffersDeferred, 3, 64, 128},
                          Case{&CommandBufferBindTexturesDeferred, 0, 65, 0}}) {
        const CmdListRef list = peek_cmd_list(list_of([&](uint64_t cb) {
            CPU cpu = registers({cb, 0, 0, k.count, addr(words)});
            k.entry(cpu);
        }));
        ASSERT_EQ(list->commands.size(), 1u);
        EXPECT_EQ(list->commands[0].mask, k.kind);
        const DeferredBindSnapshot s = collect_deferred_binds({list});
        if (k.words)
            EXPECT_EQ(s.at(addr(words)).size(), k.words);
        else
            EXPECT_TRUE(s.empty()) << "65 elements get no snapshot";
    }
    for (const uint64_t count : {uint64_t{0}, uint64_t(-1)})
        EXPECT_TRUE(peek_cmd_list(list_of([&](uint64_t cb) {
                        CPU cpu = registers({cb, 0, 0, count, addr(words)});
                        CommandBufferBindTexturesDeferred(cpu);
                    }))->commands.empty());
}

TEST_F(DeferredBindsTest, AReleasedArrayGetsNoSnapshot) {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    const CmdListRef list = peek_cmd_list(list_of([&](uint64_t cb) {
        CPU cpu = registers({cb, 0, 0, 4, addr(page)});
        CommandBufferBindImagesDeferred(cpu);
    }));
    ASSERT_TRUE(VirtualFree(page, 4096, MEM_DECOMMIT));
    EXPECT_TRUE(collect_deferred_binds({list}).empty());
    VirtualFree(page, 0, MEM_RELEASE);
}

TEST_F(DeferredBindsTest, CalledListsAreWalkedToDepthEight) {
    // A chain of ten lists, each binding its own array and calling the next:
    // the lists at depths 0 to 8 are walked, the tenth is never reached.
    static uint64_t arrays[10][1];
    uint64_t next = 0;
    std::vector<uint64_t> handles(10);
    for (int d = 9; d >= 0; --d) {
        handles[d] = list_of([&](uint64_t cb) {
            CPU cpu = registers({cb, 0, 0, 1, addr(arrays[d])});
            CommandBufferBindTexturesDeferred(cpu);
            if (next) call_list(cb, next);
        });
        next = handles[d];
    }
    const DeferredBindSnapshot s = collect_deferred_binds({peek_cmd_list(handles[0])});
    for (int d = 0; d < 10; ++d) EXPECT_EQ(s.count(addr(arrays[d])), d <= 8 ? 1u : 0u) << d;
}

TEST_F(DeferredBindsTest, ASelfCallingListIsWalkedOnce) {
    static uint64_t array[1] = {5};
    const uint64_t cb = test::new_command_buffer();
    begin_recording(cb);
    CPU bind = registers({cb, 0, 0, 1, addr(array)});
    CommandBufferBindTexturesDeferred(bind);
    // The handle this list will get: calls name it before it ends.
    const uint64_t self = command_counters().next_handle.load();
    for (int k = 0; k < 4; ++k) call_list(cb, self);
    ASSERT_EQ(end_recording(cb, 0), self);
    const uint64_t uses = peek_handle_info(self).uses;
    const DeferredBindSnapshot s = collect_deferred_binds({peek_cmd_list(self)});
    EXPECT_EQ(s.size(), 1u);
    // Each call of the walked list is looked up once; a list walked again at
    // a greater depth is not walked (4 lookups, not 4 + 16 + ... + 4^8).
    EXPECT_EQ(peek_handle_info(self).uses - uses, 4u);
}

TEST_F(DeferredBindsTest, TheFirstCopyOfAnAddressWins) {
    static uint64_t array[2] = {1, 2};
    const CmdListRef a = peek_cmd_list(list_of([&](uint64_t cb) {
        CPU cpu = registers({cb, 0, 0, 1, addr(array)});
        CommandBufferBindTexturesDeferred(cpu);
    }));
    const CmdListRef b = peek_cmd_list(list_of([&](uint64_t cb) {
        CPU cpu = registers({cb, 0, 0, 2, addr(array)});
        CommandBufferBindTexturesDeferred(cpu);
    }));
    // The stack pops the last submitted list first.
    EXPECT_EQ(collect_deferred_binds({a, b}).at(addr(array)).size(), 2u);
}

TEST(DeferredBindsOffTest, TheDeferredEntriesBindAtOnce) {
    if (deferred_binds_enabled()) GTEST_SKIP() << "runs without NX_DEFERRED_BINDS";
    const uint64_t handles[2] = {7, 8};
    const CmdListRef list = peek_cmd_list(list_of([&](uint64_t cb) {
        CPU cpu = registers({cb, 0, 2, 2, addr(handles)});
        CommandBufferBindTexturesDeferred(cpu);
    }));
    ASSERT_EQ(list->commands.size(), 2u);
    EXPECT_EQ(list->commands[1].op, uint8_t(CmdOp::BindTextures));
    EXPECT_EQ(list->commands[1].a0, 8u);
}

} // namespace
} // namespace nx::nvn
