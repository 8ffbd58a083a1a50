#include "nx/fast/chain_memo.h"

#include <atomic>

namespace nx::fast {

namespace {
std::atomic<ChainUniformMemoAnswer> g_answer{nullptr};
}

void init_chain_uniform_memo(ChainUniformMemo* storage) {
    *storage = {};
}

void* make_chain_uniform_memo() {
    auto* memo = new ChainUniformMemo;
    init_chain_uniform_memo(memo);
    return memo;
}

const void* chain_uniform_memo_lookup(ChainUniformMemo* memo, const void* block, uint64_t size,
                                      uint64_t frame, nx::pace::PacingWord word,
                                      uint64_t chain_key) {
    if (size != kChainPaletteBytes || !nx::pace::pacing_short_frame(word)) {
        // Off pace the remembered chains would show stale poses later.
        if (memo->in_use) {
            memo->in_use = false;
            ++memo->drops;
        }
        return block;
    }
    memo->in_use = true;
    const ChainUniformMemoAnswer answer = g_answer.load(std::memory_order_acquire);
    return answer ? answer(block, frame, word, chain_key) : block;
}

const void* chain_uniform_memo_lookup_erased(void* memo, const void* block, uint64_t size,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t chain_key) {
    return chain_uniform_memo_lookup(static_cast<ChainUniformMemo*>(memo), block, size, frame, word,
                                     chain_key);
}

void set_chain_uniform_memo_answer_for_testing(ChainUniformMemoAnswer answer) {
    g_answer.store(answer, std::memory_order_release);
}

} // namespace nx::fast
