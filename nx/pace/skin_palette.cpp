/*
 * Shows a palette to the observer, then passes it to the installed lookup and returns whichever
 * block that picks. The memo object is created lazily, by the first palette that finds a lookup
 * installed.
 */
#include "nx/pace/skin_palette.h"

#include "nx/core/hook_census.h"
#include "nx/nvn/queue/queue.h"
#include "nx/skin/uniform_substitution.h"

#include <atomic>
#include <mutex>

namespace nx::nvn {

namespace {

std::atomic<SkinPaletteObserver> observer{nullptr};

ChainUniformMemoHooks g_memo_hooks{};
const bool memo_hooks_counted =
    nx::census::members("nx/pace", "set_chain_uniform_memo_hooks", "ChainUniformMemoHooks",
                        g_memo_hooks, {"make", "lookup"});

// Made once and never destroyed.
void* chain_memo() {
    static std::once_flag once;
    static void* memo = nullptr;
    // This runs a single time even when `make` is empty or answers null; the memo then stays null,
    // so both hooks must be set before the first palette arrives.
    std::call_once(once, [] {
        if (g_memo_hooks.make) memo = g_memo_hooks.make();
    });
    return memo;
}

} // namespace

const void* smooth_skin_palette(const void* palette, uint64_t size, uint64_t, uint64_t second_key) {
    if (const SkinPaletteObserver o = observer.load(std::memory_order_acquire))
        o(palette, size, second_key);
    if (!g_memo_hooks.lookup) return palette;
    void* memo = chain_memo();
    if (!memo) return palette;
    const void* answer = g_memo_hooks.lookup(memo, palette, size, replay_frame_number(),
                                             replay_pacing_word(), second_key);
    // Pointers are compared, not bytes: a different block counts as a substitution even if its
    // content is equal.
    if (answer != palette) replay::note_uniform_substitution();
    return answer;
}

void set_skin_palette_observer(SkinPaletteObserver o) {
    observer.store(o, std::memory_order_release);
}

void set_chain_uniform_memo_hooks(const ChainUniformMemoHooks& hooks) {
    (void)memo_hooks_counted;
    g_memo_hooks = hooks;
}

} // namespace nx::nvn
