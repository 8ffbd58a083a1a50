// The chunked skin runners: a vertex range of the host palette cut into
// chunks that run on the parallel80 pool, reported as one call.
#pragma once

#include "nx/skin/parallel80_pool.h"
#include "nx/skin/skin_layouts.h"

#include <cstdint>
#include <vector>

namespace nx::nvn::replay {

// The palette the synchronous skins read, filled by the dispatch before each
// call. Replay thread.
std::vector<SkinMatrix>& host_skin_palette();

struct SkinChunkResult {
    uint8_t done = 0;
    uint32_t code = 0;
    uint32_t index = 0;      // within the chunk
    uint32_t joints[4] = {}; // code 12 only
    uint64_t canonical_count = 0;
};

// The shared arguments of one runner call, for its chunk items.
struct SkinChunkArgs {
    const uint8_t* src = nullptr;
    SkinPalette palette;
    uint8_t* dst = nullptr;
    const uint8_t* prior = nullptr;
    uint32_t count = 0;
    uint32_t chunk = 0;
    bool accept_canonical_nan = false;
    SkinChunkResult* results = nullptr;
};

// Pool items: skin chunk k of the call into result k.
void skin_chunk_item_with_tangents(void* args, uint32_t k);
void skin_chunk_item_plain(void* args, uint32_t k);

// The kernels' arguments without the palette (always host_skin_palette).
// The failing index is relative to the whole call; canonical-NaN counts are
// added only when every chunk succeeded. Only on the thread that replays
// submissions.
bool run_skin_chunks_with_tangents(const void* src, void* dst, const void* prior, uint32_t n,
                                   bool accept_canonical_nan, int32_t* code, uint32_t* index,
                                   uint32_t joints[4], uint64_t* canonical_count);
bool run_skin_chunks_plain(const void* src, void* dst, const void* prior, uint32_t n,
                           bool accept_canonical_nan, int32_t* code, uint32_t* index,
                           uint32_t joints[4], uint64_t* canonical_count);

// The same on a pool and palette of the caller's (tests, benchmarks, probe).
bool run_skin_chunks_on(Parallel80Pool& pool, bool tangents, const SkinPalette& palette,
                        const void* src, void* dst, const void* prior, uint32_t n,
                        bool accept_canonical_nan, int32_t* code, uint32_t* index,
                        uint32_t joints[4], uint64_t* canonical_count);

// VORELIN_SKIN_CHUNK as the runners use it, read once.
uint32_t skin_chunk_size();

} // namespace nx::nvn::replay
