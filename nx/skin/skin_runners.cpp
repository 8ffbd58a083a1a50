/*
 * Runs a skin over n vertices, either directly on the calling thread or split into chunks on a
 * helper pool. The two layout-specific entries take the shared host palette, which must be filled
 * beforehand, and pass it to the common runner. That runner keeps separate state per layout, gives
 * each chunk its own result, and merges the results in vertex order after the pool returns.
 */
#include "nx/skin/skin_runners.h"

#include "nx/core/env_switch.h"
#include "nx/skin/repeat_joints.h"
#include "nx/skin/skin_switches.h"

#include <algorithm>

namespace nx::nvn::replay {

namespace {

std::optional<std::string> process_switch(const char* name) {
    return nx::env::value(name);
}

// A layout's runner state: its call count, its chunk size and its reused
// chunk results. The replay thread's alone.
struct RunnerState {
    uint64_t calls = 0;
    // Read when the layout's state is first built, so a later change of the switch has no effect
    // on it.
    uint32_t chunk = read_skin_chunk_size(&process_switch);
    std::vector<SkinChunkResult> results;
};

RunnerState& runner_state(bool tangents) {
    static RunnerState* with_tangents = new RunnerState();
    static RunnerState* plain = new RunnerState();
    return tangents ? *with_tangents : *plain;
}

void run_chunk(void* raw, uint32_t k, bool tangents) {
    const SkinChunkArgs& a = *static_cast<const SkinChunkArgs*>(raw);
    const size_t in = tangents ? sizeof(SkinInputVertex80) : sizeof(SkinInputVertex64);
    const size_t out = tangents ? sizeof(SkinOutputVertex48) : sizeof(SkinOutputVertex32);
    // With 1000 vertices and chunks of 256, chunk 3 starts at 768 and takes min(232, 256) = 232
    // vertices.
    const uint32_t first = k * a.chunk;
    const uint32_t count = std::min(a.count - first, a.chunk);
    // Each chunk writes only its own element, so the chunks share no result.
    SkinChunkResult& r = a.results[k];
    int32_t code = 0;
    const auto entry = tangents ? &skin_vertices_with_tangents : &skin_vertices_plain;
    // The prior data advances by the output stride, as it is laid out like the destination.
    r.done = entry(a.src + first * in, a.palette, a.dst + first * out, a.prior + first * out, count,
                   a.accept_canonical_nan, &code, &r.index, r.joints, &r.canonical_count)
                 ? 1
                 : 0;
    r.code = static_cast<uint32_t>(code);
}

} // namespace

std::vector<SkinMatrix>& host_skin_palette() {
    static std::vector<SkinMatrix>* palette = new std::vector<SkinMatrix>();
    return *palette;
}

void skin_chunk_item_with_tangents(void* args, uint32_t k) {
    run_chunk(args, k, true);
}
void skin_chunk_item_plain(void* args, uint32_t k) {
    run_chunk(args, k, false);
}

uint32_t skin_chunk_size() {
    return runner_state(true).chunk;
}

bool run_skin_chunks_on(Parallel80Pool& pool, bool tangents, const SkinPalette& palette,
                        const void* src, void* dst, const void* prior, uint32_t n, bool accept,
                        int32_t* code, uint32_t* index, uint32_t joints[4],
                        uint64_t* canonical_count) {
    RunnerState& state = runner_state(tangents);
    // Counted before the path is chosen, so direct runs count towards the printed line too.
    if (++state.calls % 16384 == 0) print_parallel80_line(pool, state.calls);
    const uint32_t chunk = state.chunk;
    // Below two full chunks the work stays on this thread: with chunks of 256, 511 vertices run
    // directly and 512 are split in two. The entry's index already counts from vertex 0 here.
    if (pool.helper_count() == 0 || n < 2 * chunk) {
        return (tangents ? &skin_vertices_with_tangents : &skin_vertices_plain)(
            src, palette, dst, prior, n, accept, code, index, joints, canonical_count);
    }
    // Rounds up so that a partial tail gets its own chunk: 1000 vertices in chunks of 256 make 4.
    const uint32_t chunks = (n + chunk - 1) / chunk;
    state.results.assign(chunks, SkinChunkResult{});
    SkinChunkArgs args;
    args.src = static_cast<const uint8_t*>(src);
    args.palette = palette;
    args.dst = static_cast<uint8_t*>(dst);
    args.prior = static_cast<const uint8_t*>(prior);
    args.count = n;
    args.chunk = chunk;
    args.accept_canonical_nan = accept;
    args.results = state.results.data();
    // The loop below reads the results without waiting, so it relies on every chunk having
    // finished when this returns.
    pool.run_chunks(tangents ? &skin_chunk_item_with_tangents : &skin_chunk_item_plain, &args,
                    chunks);
    uint64_t accepted = 0;
    for (uint32_t k = 0; k < chunks; ++k) {
        const SkinChunkResult& r = state.results[k];
        // Scanning in order reports the lowest failing chunk, whichever finished first. Its index
        // is relative to the chunk: index 5 in chunk 2 of size 256 becomes 517. A failure leaves
        // canonical_count untouched on this path, though other chunks may already have written to
        // dst.
        if (!r.done) {
            *code = static_cast<int32_t>(r.code);
            *index = k * chunk + r.index;
            for (int i = 0; i < 4; ++i) joints[i] = r.joints[i];
            return false;
        }
        accepted += r.canonical_count;
    }
    *canonical_count += accepted;
    return true;
}

bool run_skin_chunks_with_tangents(const void* src, void* dst, const void* prior, uint32_t n,
                                   bool accept, int32_t* code, uint32_t* index, uint32_t joints[4],
                                   uint64_t* canonical_count) {
    // The view borrows the vector's storage, so the palette must not be resized until the run
    // returns.
    const std::vector<SkinMatrix>& palette = host_skin_palette();
    return run_skin_chunks_on(parallel80_pool(), true,
                              SkinPalette{palette.data(), static_cast<uint32_t>(palette.size())},
                              src, dst, prior, n, accept, code, index, joints, canonical_count);
}

bool run_skin_chunks_plain(const void* src, void* dst, const void* prior, uint32_t n, bool accept,
                           int32_t* code, uint32_t* index, uint32_t joints[4],
                           uint64_t* canonical_count) {
    const std::vector<SkinMatrix>& palette = host_skin_palette();
    return run_skin_chunks_on(parallel80_pool(), false,
                              SkinPalette{palette.data(), static_cast<uint32_t>(palette.size())},
                              src, dst, prior, n, accept, code, index, joints, canonical_count);
}

} // namespace nx::nvn::replay
