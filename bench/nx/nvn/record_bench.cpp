// Cost of record_command, the path every recorded guest call ends in, against
// a memcpy of the same 128-byte records into reserved storage on the same
// threads (1 and 8 threads, a command buffer each), and the cost of a payload
// that de-duplication shares against the same payload with de-duplication off
// (measured in a child started with VORELIN_PARALLEL93=0).
#include "bench/bench_child.h"
#include "bench/bench_clock.h"
#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/record.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace nx::nvn;

constexpr uint32_t kCommands = 65536; // one list
constexpr int kRounds = 7;

using nx::bench::now_ns;

Cmd draw_command() {
    Cmd c{};
    c.op = static_cast<uint8_t>(CmdOp::DrawArrays);
    c.i[1] = 3;
    return c;
}

// Best time per record of one list recorded into the command buffer; the
// lists before it set the reservation, as in a running game.
double record_ns(uint64_t cb, const void* payload, uint64_t payload_size) {
    double best = 1e30;
    Cmd c = draw_command();
    if (payload) c.op = static_cast<uint8_t>(CmdOp::BindBlendState);
    for (int round = 0; round < kRounds; ++round) {
        begin_recording(cb);
        const double start = now_ns();
        for (uint32_t k = 0; k < kCommands; ++k) {
            c.a4 = k;
            record_command(cb, c, payload, payload_size);
        }
        best = std::min(best, (now_ns() - start) / kCommands);
        end_recording(cb, 0);
    }
    return best;
}

double memcpy_ns() {
    std::vector<Cmd> storage(kCommands);
    double best = 1e30;
    Cmd c = draw_command();
    for (int round = 0; round < kRounds; ++round) {
        Cmd* out = storage.data();
        const double start = now_ns();
        for (uint32_t k = 0; k < kCommands; ++k) {
            c.a4 = k;
            std::memcpy(out + k, &c, sizeof c);
            asm volatile("" : : "r"(out) : "memory");
        }
        best = std::min(best, (now_ns() - start) / kCommands);
    }
    return best;
}

struct Pair {
    double record, copy;
};

// Every thread records into its own command buffer and copies into its own
// storage, all threads at once; the means over the threads.
Pair on_threads(uint32_t threads) {
    std::vector<Pair> results(threads);
    std::atomic<uint32_t> ready{0};
    std::vector<std::thread> workers;
    for (uint32_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const uint64_t cb = 0x1400000000 + uint64_t{t} * 0x1000;
            initialize_command_buffer(cb);
            ++ready;
            while (ready.load() < threads) _mm_pause();
            results[t].copy = memcpy_ns();
            results[t].record = record_ns(cb, nullptr, 0);
            results[t].copy = std::min(results[t].copy, memcpy_ns());
        });
    }
    for (std::thread& w : workers) w.join();
    Pair mean{0, 0};
    for (const Pair& p : results) {
        mean.record += p.record / threads;
        mean.copy += p.copy / threads;
    }
    return mean;
}

double payload_ns() {
    const uint64_t cb = 0x1500000000;
    initialize_command_buffer(cb);
    const uint8_t payload[64] = {1, 2, 3, 4, 5, 6, 7, 8};
    record_ns(cb, payload, sizeof payload); // sets the reservations
    return record_ns(cb, payload, sizeof payload);
}

// The same payload measurement in a child whose de-duplication is off; its
// figure comes back on its standard output.
double payload_ns_without_dedup() {
    SetEnvironmentVariableW(L"VORELIN_PARALLEL93", L"0");
    const std::string out = nx::bench::run_self_child(L"--payload-child", 60000);
    return std::atof(out.c_str());
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--payload-child") == 0) {
        std::printf("%.3f\n", payload_ns());
        return payload_dedup_enabled() ? 1 : 0;
    }
    const Pair one = on_threads(1);
    const Pair eight = on_threads(8);
    const double one_ratio = one.record / one.copy;
    const double eight_ratio = eight.record / eight.copy;
    std::printf("record_command, 1 thread: %.2fx memcpy (%.2f ns against %.2f ns per 128-byte "
                "record)\n",
                one_ratio, one.record, one.copy);
    std::printf("record_command, 8 threads: %.2fx memcpy (%.2f ns against %.2f ns); %.2fx the "
                "1-thread ratio\n",
                eight_ratio, eight.record, eight.copy, eight_ratio / one_ratio);
    const double shared = payload_ns();
    const double stored = payload_ns_without_dedup();
    if (stored > 0)
        std::printf("64-byte payload shared by de-duplication: %.2fx de-duplication off (%.2f ns "
                    "against %.2f ns per command)\n",
                    shared / stored, shared, stored);
    else
        std::printf("64-byte payload shared by de-duplication: %.2f ns per command (the child "
                    "without de-duplication did not answer)\n",
                    shared);
    return 0;
}
