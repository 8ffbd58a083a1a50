// Probes of the entry registry and the call bridge.
#include "guest/guest_functions.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "tools/nvnprobe/probe.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace nx::probe {

namespace {

// Does nothing because probe_stubs only compares addresses and never branches to a stub.
void stub_fallback(CPU&) {}

std::string probe_stubs(const std::vector<std::string>& arguments) {
    uint64_t names = 0;
    uint64_t threads = 0;
    // The lower limits matter as well: answers[0], sorted.front() and sorted.back() need at least
    // one thread and one name.
    if (!parse_number(arguments[0], names) || names == 0 || names > 100000 ||
        !parse_number(arguments[1], threads) || threads == 0 || threads > 64)
        return "error: stubs takes N in 1..100000 and THREADS in 1..64";
    // A local registry starts numbering from the first stub, which the density check relies on.
    // The shared registry already holds entries such as the one registered below.
    nvn::EntryRegistry registry;
    // Each thread writes only its own row, and the rows get their full size before any thread
    // starts, so the answers need no lock. The registry is the only thing the threads contend for.
    std::vector<std::vector<uint64_t>> answers(threads, std::vector<uint64_t>(names));
    std::vector<std::thread> workers;
    for (uint64_t t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            std::vector<uint64_t> order(names);
            for (uint64_t i = 0; i < names; ++i) order[i] = i;
            // A different seed for each thread makes them meet the names in different orders, so
            // first requests and repeats mix across threads. The orders repeat from run to run,
            // but the interleaving does not.
            std::shuffle(order.begin(), order.end(), std::mt19937_64(t + 1));
            for (uint64_t i : order)
                answers[t][i] =
                    registry.stub_for("nvnProbeName" + std::to_string(i), &stub_fallback);
        });
    // All threads must finish before the rows are read; the joins also make their writes visible
    // here.
    for (std::thread& worker : workers) worker.join();

    bool agreed = true;
    // Rows are indexed by name, not by request order, so equal rows mean equal addresses for the
    // same name. With one thread the loop does not run and the answer is yes.
    for (uint64_t t = 1; t < threads; ++t) agreed &= answers[t] == answers[0];
    // Which name gets which address depends on the race, so only the sorted set can be predicted.
    std::vector<uint64_t> sorted = answers[0];
    std::sort(sorted.begin(), sorted.end());
    bool dense = true;
    // With three names the sorted addresses must be the base, base+16 and base+32. A duplicate
    // such as base, base, base+16 already fails at k=1, and a gap fails at the first address after
    // it.
    for (uint64_t k = 0; k < names; ++k)
        dense &= sorted[k] == nvn::kGraphicsStubBase + nvn::kGraphicsStubStride * k;
    char line[256];
    std::snprintf(line, sizeof line,
                  "stubs n=%llu threads=%llu count=%llu first=%#llx last=%#llx dense=%s agreed=%s",
                  static_cast<unsigned long long>(names), static_cast<unsigned long long>(threads),
                  static_cast<unsigned long long>(registry.stub_count()),
                  static_cast<unsigned long long>(sorted.front()),
                  static_cast<unsigned long long>(sorted.back()), dense ? "yes" : "no",
                  agreed ? "yes" : "no");
    return line;
}

// What the round-trip entry saw and what it leaves.
CPU round_trip_seen;
// A host entry receives nothing but the CPU, so the probe passes its data through these globals.
// This one must be filled before the stub is called.
CPU round_trip_write;

// The incoming registers are saved first, since the assignment replaces the whole register file.
void round_trip_entry(CPU& cpu) {
    round_trip_seen = cpu;
    cpu = round_trip_write;
}

// Ties the name to the entry, so that probe_roundtrip can look up its stub by that name.
const nvn::GraphicsEntryRegistration probe_entries{{"nvnProbeRoundTrip", &round_trip_entry}};

// Collects the names of differing fields, separated by commas, as in "x3,sp". The pointer from
// text() is good only while the object lives and its list is unchanged.
struct Mismatches {
    std::string list;
    void check(bool same, const std::string& field) {
        if (same) return;
        if (!list.empty()) list += ',';
        list += field;
    }
    const char* text() const { return list.empty() ? "ok" : list.c_str(); }
};

// The draws follow a fixed order, so a seed gives the same context each time; moving a line
// changes every later value. It leaves out pc, sp_copy, owner_thread and reserved, which the
// caller deals with.
void fill(GuestContext& ctx, std::mt19937_64& random) {
    for (uint64_t& x : ctx.x) x = random();
    // Clears the low four bits, because AArch64 expects a 16-byte aligned stack pointer.
    ctx.sp = random() & ~uint64_t{15};
    for (Vec128& v : ctx.v) v = {random(), random()};
    ctx.nzcv = random() & 0xFFFFFFFF;
    ctx.fpcr = random();
    ctx.fpsr = random();
    ctx.tpidr_el0 = random();
    ctx.tpidrro_el0 = random();
    ctx.exclusive_address = random();
    ctx.exclusive_value = random();
    ctx.system_word = random();
}

std::string probe_roundtrip(const std::vector<std::string>& arguments) {
    uint64_t seed = 0;
    if (!parse_number(arguments[0], seed)) return "error: roundtrip takes a number SEED";
    std::mt19937_64 random(seed);
    GuestContext ctx{};
    fill(ctx, random);
    GuestContext wanted{};
    // Continues the same random sequence, so the outgoing values differ from the incoming ones and
    // a register that was never written back shows up.
    fill(wanted, random);
    nvn::guest_context_to_cpu(&wanted, round_trip_write);
    uint8_t flags[4];
    // About half the flags become some value from 1 to 255 rather than just 1. This checks that
    // the bridge treats any nonzero byte as set and does not shift the raw byte into nearby bits.
    for (uint8_t& flag : flags)
        flag = (random() & 1) ? static_cast<uint8_t>(1 + random() % 255) : 0;
    round_trip_write.flag_n = flags[0];
    round_trip_write.flag_z = flags[1];
    round_trip_write.flag_c = flags[2];
    round_trip_write.flag_v = flags[3];
    // Fields the bridge must leave alone, poisoned.
    ctx.owner_thread = reinterpret_cast<GuestThreadSlot*>(random());
    std::memset(ctx.reserved, 0xA5, sizeof ctx.reserved);
    // The call writes its results into ctx, so the incoming values must be kept for the
    // comparisons.
    const GuestContext before = ctx;

    const uint64_t stub = nvn::graphics_proc_address("nvnProbeRoundTrip");
    constexpr uint64_t kReturn = 0x7000000404;
    fixture::call_indirect(&ctx, stub, kReturn);

    Mismatches in;
    const CPU& seen = round_trip_seen;
    // x30 is the link register, so the entry must see the return address of the call there instead
    // of the filled value.
    for (int i = 0; i < 31; ++i)
        in.check(seen.x[i] == (i == 30 ? kReturn : before.x[i]), "x" + std::to_string(i));
    in.check(seen.sp == before.sp, "sp");
    for (int i = 0; i < 32; ++i)
        in.check(seen.v[i].lo == before.v[i].lo && seen.v[i].hi == before.v[i].hi,
                 "v" + std::to_string(i));
    // N, Z, C and V sit in bits 31 to 28, and the entry must see each as exactly 0 or 1. An nzcv
    // of 0x60000000, for example, must arrive as Z and C set.
    in.check(seen.flag_n == ((before.nzcv >> 31) & 1) && seen.flag_z == ((before.nzcv >> 30) & 1) &&
                 seen.flag_c == ((before.nzcv >> 29) & 1) &&
                 seen.flag_v == ((before.nzcv >> 28) & 1),
             "flags");
    in.check(seen.fpcr == before.fpcr && seen.fpsr == before.fpsr, "fp");
    in.check(seen.tpidr_el0 == before.tpidr_el0 && seen.tpidrro_el0 == before.tpidrro_el0, "tpidr");
    in.check(seen.exclusive_address == before.exclusive_address &&
                 seen.exclusive_value == before.exclusive_value,
             "exclusive");
    in.check(seen.system_word == before.system_word, "system_word");

    Mismatches out;
    for (int i = 0; i < 31; ++i) out.check(ctx.x[i] == wanted.x[i], "x" + std::to_string(i));
    out.check(ctx.sp == wanted.sp, "sp");
    // The filled contexts never set sp_copy, so a match shows that the bridge wrote the new stack
    // pointer to both places.
    out.check(ctx.sp_copy == wanted.sp, "sp_copy");
    for (int i = 0; i < 32; ++i)
        out.check(ctx.v[i].lo == wanted.v[i].lo && ctx.v[i].hi == wanted.v[i].hi,
                  "v" + std::to_string(i));
    // Built from the flag bytes, since they replaced what came from wanted.nzcv. Bytes 7, 0, 200,
    // 0 must give 0xA0000000, with the low 28 bits clear.
    const uint64_t nzcv = (uint64_t{flags[0] != 0} << 31) | (uint64_t{flags[1] != 0} << 30) |
                          (uint64_t{flags[2] != 0} << 29) | (uint64_t{flags[3] != 0} << 28);
    out.check(ctx.nzcv == nzcv, "nzcv");
    out.check(ctx.fpcr == wanted.fpcr && ctx.fpsr == wanted.fpsr, "fp");
    out.check(ctx.tpidr_el0 == wanted.tpidr_el0 && ctx.tpidrro_el0 == wanted.tpidrro_el0, "tpidr");
    out.check(ctx.exclusive_address == wanted.exclusive_address &&
                  ctx.exclusive_value == wanted.exclusive_value,
              "exclusive");
    out.check(ctx.system_word == wanted.system_word, "system_word");

    Mismatches untouched;
    // Compared with the stub and not with the snapshot, whose pc is still zero from before the
    // branch.
    untouched.check(ctx.pc == stub, "pc");
    untouched.check(ctx.owner_thread == before.owner_thread, "owner_thread");
    untouched.check(std::memcmp(ctx.reserved, before.reserved, sizeof ctx.reserved) == 0, "spare");

    // A long list of mismatches is cut at 511 characters instead of running past the buffer.
    char line[512];
    std::snprintf(line, sizeof line,
                  "roundtrip seed=%llu stub=%#llx nzcv_in=%#llx nzcv_out=%#llx in=%s out=%s "
                  "untouched=%s",
                  static_cast<unsigned long long>(seed), static_cast<unsigned long long>(stub),
                  static_cast<unsigned long long>(before.nzcv),
                  static_cast<unsigned long long>(ctx.nzcv), in.text(), out.text(),
                  untouched.text());
    return line;
}

const ProbeCommands entry_commands{
    {"stubs", "N THREADS",
     "THREADS threads request the same N names, each in its own shuffled order, from a fresh "
     "registry. Prints \"stubs n=N threads=T count=C first=A last=B dense=yes|no "
     "agreed=yes|no\": dense when the stubs are exactly 0x7200000000 + 16*k for k < N, agreed "
     "when every thread got the same address for every name.",
     2, &probe_stubs},
    {"roundtrip", "SEED",
     "Fills a guest context from SEED, branches to a stub whose host entry records the register "
     "file and writes another one from SEED. Prints \"roundtrip seed=S stub=A nzcv_in=W "
     "nzcv_out=W in=ok|FIELDS out=ok|FIELDS untouched=ok|FIELDS\", FIELDS naming each "
     "mismatched field (x0..x30, sp, sp_copy, v0..v31, flags, nzcv, fp, tpidr, exclusive, "
     "system_word; pc, owner_thread and spare for the fields the bridge must not touch).",
     1, &probe_roundtrip},
};

} // namespace

} // namespace nx::probe
