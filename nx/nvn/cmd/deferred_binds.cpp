#include "nx/nvn/cmd/deferred_binds.h"

#include "nx/core/env_switch.h"
#include "nx/core/quiet_read.h"
#include "nx/nvn/cmd/command_handles.h"

namespace nx::nvn {

namespace {
// Kinds 2 and 3 (uniform and storage buffers) bind {address, size} ranges.
constexpr uint32_t kFirstRangeKind = 2;
} // namespace

// switch NX_DEFERRED_BINDS [off]: Present: the four deferred bind entries record one command with
// the array's address, and the replay binds the array as it was when the game submitted; unset,
// they bind at once like their plain twins.
bool deferred_binds_enabled() {
    static const bool on = nx::env::present("NX_DEFERRED_BINDS");
    return on;
}

DeferredBindSnapshot collect_deferred_binds(const std::vector<CmdListRef>& lists) {
    DeferredBindSnapshot snapshot;
    struct Work {
        CmdListRef list;
        uint32_t depth;
    };
    std::vector<Work> stack;
    for (const CmdListRef& l : lists)
        if (l) stack.push_back({l, 0});
    // A list walked again at the same or a greater depth adds nothing (its
    // arrays are in already, first copy wins) and would follow the same
    // calls, so a self-calling list costs its depth, not 2^depth.
    std::unordered_map<const CmdList*, uint32_t> walked;
    std::vector<uint64_t> words;
    while (!stack.empty()) {
        Work w = std::move(stack.back());
        stack.pop_back();
        const auto [it, fresh] = walked.try_emplace(w.list.get(), w.depth);
        if (!fresh) {
            if (it->second <= w.depth) continue;
            it->second = w.depth;
        }
        for (const Cmd& c : w.list->commands) {
            if (c.op == static_cast<uint8_t>(CmdOp::DeferredBinds)) {
                if (c.n > kDeferredBindMaxElements || snapshot.count(c.a0)) continue;
                words.resize(size_t{c.n} * (c.mask >= kFirstRangeKind ? 2 : 1));
                // The guest may have released the array by now: an unreadable
                // one gets no snapshot rather than a fault on this thread.
                if (read_guest_quietly(c.a0, words.data(), words.size() * sizeof(uint64_t)))
                    snapshot.emplace(c.a0, words);
            } else if (c.op == static_cast<uint8_t>(CmdOp::CallCommands) &&
                       w.depth < kDeferredCallDepth) {
                if (CmdListRef called = find_cmd_list(c.a0))
                    stack.push_back({std::move(called), w.depth + 1});
            }
        }
    }
    return snapshot;
}

} // namespace nx::nvn
