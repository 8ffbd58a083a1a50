// The chain-uniform memo: under pacing it answers, for a skinning palette of a
// remembered chain, the palette to show on an in-between frame. Only 6,592-byte
// palettes (103 matrices) on short frames are considered; every other block
// comes back unchanged, and the first such call after paced use forgets every
// chain. The chains themselves are not built yet: on a considered palette the
// memo asks an answer a test installs, and without one keeps the block.
#pragma once

#include "nx/core/pacing_word.h"

#include <cstdint>

namespace nx::fast {

inline constexpr uint64_t kChainPaletteBytes = 6592;

struct ChainUniformMemo {
    bool in_use;    // a paced palette was considered since the last drop
    uint64_t drops; // times every chain was forgotten
};

// Constructs the memo in `storage`.
void init_chain_uniform_memo(ChainUniformMemo* storage);
// Built on the heap and never freed (what the palette entry keeps).
void* make_chain_uniform_memo();

// The block to use for `block` of `size` bytes; a replacement stays valid
// until the memo is next called.
const void* chain_uniform_memo_lookup(ChainUniformMemo* memo, const void* block, uint64_t size,
                                      uint64_t frame, nx::pace::PacingWord word,
                                      uint64_t chain_key);
// The same, for the palette entry's hook.
const void* chain_uniform_memo_lookup_erased(void* memo, const void* block, uint64_t size,
                                             uint64_t frame, nx::pace::PacingWord word,
                                             uint64_t chain_key);

// The answer a considered palette gets (null: the block itself). Tests only.
using ChainUniformMemoAnswer = const void* (*)(const void* block, uint64_t frame,
                                               nx::pace::PacingWord word, uint64_t chain_key);
void set_chain_uniform_memo_answer_for_testing(ChainUniformMemoAnswer answer);

} // namespace nx::fast
