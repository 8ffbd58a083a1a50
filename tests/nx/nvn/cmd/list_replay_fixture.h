// Helpers of the list-replay tests: command buffers with command memory of
// their own (so their lists never retire each other), lists built in a few
// lines, and a recording fake of the draw path behind the driver's hooks.
#pragma once

#include "cmd_fixture.h"

#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/draw/list_replay.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/resource_objects.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace nx::nvn::test {

// A command buffer recording into 16 MiB of command memory no other test
// uses.
inline uint64_t recording_buffer() {
    static std::atomic<uint64_t> next_gpu{0x7A00000000};
    const uint64_t gpu = next_gpu.fetch_add(1ull << 24);
    const uint64_t pool = fresh_address();
    initialize_object<MemoryPool>(pool)->gpu_address = gpu;
    const uint64_t cb = new_command_buffer();
    add_command_memory(cb, pool, 0, 1ull << 24);
    begin_recording(cb);
    return cb;
}

// A typed array draw whose first vertex names it.
inline Cmd typed_draw(int32_t id) {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.i[0] = id;
    c.i[1] = 3;
    c.i[3] = 1;
    c.a5 = kArrayDrawTag;
    c.a6 = 3ull | (1ull << 32);
    c.a7 = static_cast<uint32_t>(id);
    return c;
}

inline Cmd call(uint64_t handle) {
    return command(CmdOp::CallCommands, handle);
}

struct Recorded {
    Cmd cmd;
    std::vector<uint8_t> payload;
};

// Records the commands (each with its payload, possibly none) and ends the
// list; returns its handle.
inline uint64_t end_list(uint64_t cb) {
    return end_recording(cb, 0);
}

// The draw path as the driver sees it: every call it gets, in order.
struct FakeDrawPath {
    struct Call {
        char what; // 'd' draw, 'x' dispatch, 'c' clear request, 'C' plain clear, 't' transfer,
                   // 'p' pass close, 'l' lazy clear, 'L' lazy transfer
        uint32_t op;
        int32_t id;
        uint32_t value; // draw: indexed flag; close: reason
        uint8_t request[40];
        TargetSet targets;
    };
    static inline std::vector<Call> calls;
    static inline bool open = false;

    static void push(char what, const Cmd& c, uint32_t value, const TargetSet* t = nullptr) {
        Call call{what, c.op, c.i[0], value, {}, {}};
        if (t) call.targets = *t;
        calls.push_back(call);
    }

    static void install() {
        calls.clear();
        open = false;
        ListReplayHooks h{};
        h.lazy_pass_before_clear = [](VkCommandBuffer, const TargetSet& t, const Cmd& c) {
            push('l', c, 0, &t);
        };
        h.lazy_pass_before_transfer = [](VkCommandBuffer, const Cmd& c) { push('L', c, 0); };
        h.pass_is_open = [] { return open; };
        h.close_pass = [](VkCommandBuffer, uint32_t reason) {
            push('p', Cmd{}, reason);
            open = false;
        };
        h.execute_clear = [](VkCommandBuffer, const TargetSet& t, const void* request) {
            push('c', Cmd{}, 0, &t);
            std::memcpy(calls.back().request, request, 40);
        };
        h.replay_clear_command = [](VkCommandBuffer, const TargetSet& t, const Cmd& c) {
            push('C', c, 0, &t);
        };
        h.replay_transfer = [](VkCommandBuffer, const Cmd& c, const CmdList&) { push('t', c, 0); };
        h.draw = [](VkCommandBuffer, TargetSet& t, uint32_t, bool indexed, const Cmd& c) {
            push('d', c, indexed, &t);
            open = true;
        };
        h.dispatch_compute = [](VkCommandBuffer, const Cmd& c) { push('x', c, 0); };
        set_list_replay_hooks(h);
    }

    // The calls of one kind, by the id of their command.
    static std::vector<int32_t> ids(char what) {
        std::vector<int32_t> out;
        for (const Call& c : calls)
            if (c.what == what) out.push_back(c.id);
        return out;
    }
    static std::string kinds() {
        std::string out;
        for (const Call& c : calls) out += c.what;
        return out;
    }
};

// Not a real command buffer: the replay reaches no Vulkan in these tests.
inline VkCommandBuffer fake_command_buffer() {
    return reinterpret_cast<VkCommandBuffer>(uintptr_t{0x1000});
}

inline VkCommandBuffer replay(const CmdListRef& list, TargetSet& targets) {
    return replay_cmd_list(fake_command_buffer(), targets, *list, 0);
}

} // namespace nx::nvn::test
