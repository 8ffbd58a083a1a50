// Cost of replay_command over a mix of binds against a plain switch copying
// the same fields; of pool lookups by GPU address on 8 threads against an
// unlocked std::map lookup; and of a 4 KiB upload served by the reuse cache
// against copying it, on whatever Vulkan device the machine has.
#include "bench/bench_clock.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/entry/object_registry.h"
#include "nx/nvn/resources/memory_pool.h"
#include "nx/nvn/resources/upload_reuse.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/nvn/vulkan/context_testing.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;

// Rounds in each best_ns_per call; callers repeat that over three turns, so a printed figure is
// the best of 21 rounds.
constexpr int kRounds = 7;

using nx::bench::now_ns;

// Builds 4,096 records that cycle through six operations, so neighbouring records never take the
// same case. Since 4,096 is 6 × 682 + 4, the first four operations occur 683 times and the last
// two 682 times.
CmdList bind_mix() {
    CmdList list;
    for (uint32_t k = 0; k < 4096; ++k) {
        Cmd c{};
        c.payload_index = ~0u;
        switch (k % 6) {
        case 0:
            c.op = uint8_t(CmdOp::BindUniformBuffers);
            break;
        case 1:
            c.op = uint8_t(CmdOp::BindStorageBuffers);
            break;
        case 2:
            c.op = uint8_t(CmdOp::BindTextures);
            break;
        case 3:
            c.op = uint8_t(CmdOp::BindVertexBuffers);
            break;
        case 4:
            c.op = uint8_t(CmdOp::SetScissors);
            break;
        case 5:
            c.op = uint8_t(CmdOp::SetTexturePool);
            break;
        }
        // The indices run from 1 to 4 and from 1 to 13. Record 14, for example, is a BindTextures
        // with i[0] = 3, i[1] = 2 and a0 = 0x100000E00.
        c.i[0] = static_cast<int32_t>(1 + k % 4); // past stage 0, slot 0: no captures
        c.i[1] = static_cast<int32_t>(1 + k % 13);
        c.a0 = 0x100000000ull + k * 0x100;
        c.a1 = 0x100;
        list.commands.push_back(c);
    }
    return list;
}

// The baseline: the same fields into the same state, with no capture hooks,
// range checks or counters; called per record as replay_command is, so that
// inlining into the loop does not hide the call both pay.
__attribute__((noinline)) void plain_switch(ReplayState& s, const Cmd& c) {
    // These index the state arrays with no range check, so the values bind_mix generates must stay
    // within the arrays of ReplayState. Widening its ranges means checking those sizes first.
    const uint32_t i0 = static_cast<uint32_t>(c.i[0]), i1 = static_cast<uint32_t>(c.i[1]);
    switch (static_cast<CmdOp>(c.op)) {
    case CmdOp::BindUniformBuffers:
        s.uniform[i0][i1] = {c.a0, c.a1};
        break;
    case CmdOp::BindStorageBuffers:
        s.storage[i0][i1] = {c.a0, c.a1};
        break;
    case CmdOp::BindTextures:
        s.textures[i0][i1] = c.a0;
        break;
    case CmdOp::BindVertexBuffers:
        s.vertex_buffers[i0] = {c.a0, c.a1};
        break;
    case CmdOp::SetScissors:
        std::memcpy(s.scissor, c.i, 16);
        break;
    case CmdOp::SetTexturePool:
        s.texture_pool = c.a0;
        break;
    default:
        break;
    }
}

// Returns the shortest round divided by items, so items must equal the number of operations one
// run of the body performs; a wrong count skews the figure without any error. The body is a
// template parameter, so it can be inlined into the timing loop.
template <typename F> double best_ns_per(F&& body, double items) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = now_ns();
        body();
        best = std::min(best, (now_ns() - start) / items);
    }
    return best;
}

void replay_figures() {
    CmdList list = bind_mix();
    TargetSet targets{};
    ReplayState& state = replay_state();
    ReplayState plain;
    // One round makes 100 passes over the list, or 409,600 records, which makes the two clock
    // reads negligible.
    const double items = 100.0 * list.commands.size();
    double replay = 1e30, baseline = 1e30;
    // Alternate the two so that both see the same machine.
    for (int turn = 0; turn < 3; ++turn) {
        replay = std::min(replay, best_ns_per(
                                      [&] {
                                          for (int r = 0; r < 100; ++r)
                                              for (const Cmd& c : list.commands)
                                                  replay_command(VK_NULL_HANDLE, c, list, targets);
                                      },
                                      items));
        baseline = std::min(baseline, best_ns_per(
                                          [&] {
                                              for (int r = 0; r < 100; ++r)
                                                  for (const Cmd& c : list.commands)
                                                      plain_switch(plain, c);
                                          },
                                          items));
    }
    std::printf("replay_command over binds: %.2fx a plain switch (%.2f ns against %.2f ns per "
                "record; aim 2x or less)\n",
                replay / baseline, replay, baseline);
    // Printing a field from each state makes the writes observable, so the compiler can't discard
    // the baseline's work. The last SetTexturePool in the list is record 4,091, which leaves
    // plain.texture_pool at 4296014592.
    std::printf("(state check %llu %llu)\n", (unsigned long long)state.texture_pool,
                (unsigned long long)plain.texture_pool);
}

// Registers 64 pools of 64 KiB and mirrors their ranges in a std::map, then times both lookups
// over the same addresses. The map is complete before any thread starts and is only read
// afterwards, which is why it needs no lock.
void lookup_figures() {
    constexpr int kPools = 64;
    std::vector<uint64_t> objects;
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> plain; // base -> {size, offset}
    for (int k = 0; k < kPools; ++k) {
        const uint64_t object = 0x7700000000ull + k * 0x100;
        MemoryPool* pool = initialize_object<MemoryPool>(object);
        pool->memory = 0x10000;
        // The size must be set before the GPU range is allocated from it, and the address before
        // the pool is registered under it.
        pool->size = 0x10000;
        pool->gpu_address = allocate_gpu_range(pool->size);
        register_pool_gpu_range(pool);
        plain[pool->gpu_address] = {pool->size, 0};
        // Despite its name, this vector holds the pools' GPU addresses, the bases that the threads
        // look up, not the object addresses.
        objects.push_back(pool->gpu_address);
    }
    constexpr int kThreads = 8;
    constexpr uint32_t kLookups = 1 << 20;
    // Runs one variant on all threads and returns the time of the slowest, so a lookup that makes
    // some threads wait can't hide behind the quick ones.
    auto run = [&](bool ours) {
        std::atomic<uint64_t> sink{0};
        std::vector<double> per(kThreads, 1e30);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                // A thread's draws bind a few pools over and over.
                const uint64_t base = objects[(t * 5) % kPools];
                uint64_t sum = 0;
                per[t] = best_ns_per(
                    [&] {
                        for (uint32_t k = 0; k < kLookups; ++k) {
                            // Steps through the pool 64 bytes at a time and wraps at 64 KiB, so
                            // every address lies inside a registered pool: k = 1025 gives 0x10040,
                            // masked to 0x40.
                            const uint64_t a = base + ((k * 0x40) & 0xFFFF);
                            if (ours) {
                                uint64_t offset = 0;
                                if (find_pool_by_gpu_address(a, &offset)) sum += offset;
                            } else {
                                // upper_bound finds the first base above the address, so the entry
                                // before it is the only pool that can contain it. Stepping back is
                                // valid because the address is never below its own pool's base,
                                // which is in the map.
                                auto it = plain.upper_bound(a);
                                --it;
                                if (a - it->first < it->second.first) sum += a - it->first;
                            }
                        }
                    },
                    kLookups);
                // Added once per thread, after its timing, so the threads don't contend for the
                // shared atomic in the measured loop. The sum also keeps the lookups from being
                // optimised away.
                sink += sum;
            });
        }
        for (std::thread& t : threads) t.join();
        return *std::max_element(per.begin(), per.end());
    };
    double ours = 1e30, map = 1e30;
    for (int turn = 0; turn < 3; ++turn) {
        ours = std::min(ours, run(true));
        map = std::min(map, run(false));
    }
    std::printf("pool lookup hits on %d threads: %.2fx an unlocked std::map lookup (%.2f ns "
                "against %.2f ns; aim 0.5x or less)\n",
                kThreads, ours / map, ours, map);
}

void upload_figures() {
    bool created;
    {
        // The lock covers only the creation of the device and is released before any upload.
        std::lock_guard lock(vulkan_mutex());
        created = create_vulkan_device();
    }
    if (!created) {
        std::printf("flat-cache hit of 4 KiB: no Vulkan device\n");
        return;
    }
    std::vector<uint8_t> guest(4096, 0x5A);
    // The host address of the vector stands in for a guest address, so the vector must stay alive
    // and must not be resized while the uploads run.
    const uint64_t address = reinterpret_cast<uintptr_t>(guest.data());
    constexpr uint32_t kRequests = 1 << 15; // 128 MiB of copies: no wrap
    double hit = 1e30, copy = 1e30;
    for (int turn = 0; turn < 3; ++turn) {
        // Each turn starts from a clean position and no remembered uploads. The single untimed
        // upload then stores the range, so the timed requests, which repeat its arguments exactly,
        // measure hits rather than the first copy.
        reset_upload_bump();
        forget_upload_reuse();
        upload_guest_range(address, 4096, 4096, 256);
        hit = std::min(hit, best_ns_per(
                                [&] {
                                    for (uint32_t k = 0; k < kRequests; ++k)
                                        upload_guest_range(address, 4096, 4096, 256);
                                },
                                kRequests));
        copy = std::min(copy, best_ns_per(
                                  [&] {
                                      // The reset belongs inside the body because each round
                                      // copies 128 MiB; without it, seven rounds would ask for 896
                                      // MiB. Its cost is spread over 32,768 requests.
                                      reset_upload_bump();
                                      for (uint32_t k = 0; k < kRequests; ++k)
                                          upload_data(guest.data(), 4096, 256);
                                  },
                                  kRequests));
    }
    std::printf("flat-cache hit of 4 KiB: %.2fx copying it (%.2f ns against %.2f ns; aim 0.25x "
                "or less)\n",
                hit / copy, hit, copy);
    // Reached only when the device was created, since the early return above skips it.
    nx::nvn::testing::destroy_vulkan_context();
}

} // namespace

// The first two measurements run before any device is created: replay_figures passes a null
// command buffer. Only the uploads need Vulkan, so a machine without a device still prints the
// other figures.
int main() {
    replay_figures();
    lookup_figures();
    upload_figures();
    return 0;
}
