// skinprobe memo: the skin-output memo's operations from a script, over a
// guest area and a shadow area of the same size that stands in for a
// submission's compute-written copies.
#include "tools/skinprobe/memo_probe.h"

#include "nx/core/console.h"
#include "nx/skin/skin_output_memo.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace nx::nvn::replay;
using ull = unsigned long long;

// Both areas have this size, so one offset is valid in either.
constexpr uint64_t kAreaBytes = 1 << 20;

// Prints addresses as offsets into the areas, so the listing does not depend on where the vectors
// were allocated.
void print_records(FILE* out, uintptr_t guest, uintptr_t shadow) {
    const SkinOutputMemo& m = skin_output_memo();
    for (const SkinOutputMemoRecord& r : m.records) {
        // Stays a dash when the location is not inside the shadow area, as with zero; a location
        // 256 bytes into it prints 256.
        std::string location = "-";
        if (r.shadow_location >= shadow && r.shadow_location < shadow + kAreaBytes) {
            char text[32];
            std::snprintf(text, sizeof text, "%llu", ull(r.shadow_location - shadow));
            location = text;
        }
        nx::print(out,
                  "  record %llu count %llu stride %llu %s epoch %llu version %llu keys %zu "
                  "location %s%s\n",
                  ull(r.start - guest), ull(r.count), ull(r.stride),
                  r.pending ? "pending" : "confirmed", ull(r.epoch), ull(r.version), r.keys.size(),
                  location.c_str(), r.invalid ? " invalid" : "");
    }
    nx::print(out,
              "  records=%zu events=%llu memo_hits=%llu checked=%llu wrong=%llu checks=%llu "
              "epoch=%llu\n",
              m.records.size(), ull(m.events), ull(m.memo_hits), ull(m.verify_checked),
              ull(m.verify_wrong), ull(m.checks), ull(m.epoch));
}

} // namespace

// Runs the script line by line against one memo, so each line sees the state the earlier ones
// left. The first wrong line ends the run, with the output of the lines before it already written.
int memo_probe(const char* script, FILE* out, FILE* err) {
    std::ifstream in(script);
    if (!in) {
        nx::print(err, "skinprobe: cannot read %s\n", script);
        return 2;
    }
    std::vector<uint8_t> guest(kAreaBytes), shadow(kAreaBytes);
    // Byte k holds k * 7 + 1 modulo 256: 1, 8, 15 and so on. As 7 is odd, 256 neighbouring bytes
    // all differ before the pattern repeats.
    for (uint64_t k = 0; k < kAreaBytes; ++k) guest[k] = static_cast<uint8_t>(k * 7 + 1);
    const uintptr_t base = reinterpret_cast<uintptr_t>(guest.data());
    const uintptr_t shadow_base = reinterpret_cast<uintptr_t>(shadow.data());
    // The memo outlives this call, so records from earlier use are dropped before addresses in the
    // new areas are added.
    reset_skin_output_memo();
    std::string line;
    for (uint64_t number = 1; std::getline(in, line); ++number) {
        // getline removes only the newline; a carriage return left from a CRLF script would
        // otherwise end up in the echoed line.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string op;
        words >> op;
        std::vector<uint64_t> a;
        bool no_keys = false;
        for (std::string w; words >> w;) {
            // Accepted anywhere after add and kept out of the numbers, so the count of three still
            // holds.
            if (op == "add" && w == "nokeys") {
                no_keys = true;
                continue;
            }
            // Base 0 lets the prefix choose: 0x10 is 16 and 010 is 8. A word with anything left
            // after the number ends the run.
            char* end = nullptr;
            const uint64_t v = std::strtoull(w.c_str(), &end, 0);
            if (*end) {
                nx::print(err, "skinprobe: line %llu: %s is no number\n", ull(number), w.c_str());
                return 2;
            }
            a.push_back(v);
        }
        const auto needs = [&](size_t n) {
            if (a.size() == n) return true;
            nx::print(err, "skinprobe: line %llu: %s takes %zu numbers\n", ull(number), op.c_str(),
                      n);
            return false;
        };
        // Subtracting instead of adding keeps a huge n from wrapping past the check. At offset
        // 1048570 six bytes remain, so n of 10 is refused.
        const auto inside = [&](uint64_t offset, uint64_t n) {
            if (offset <= kAreaBytes && n <= kAreaBytes - offset) return true;
            nx::print(err, "skinprobe: line %llu: [%llu, +%llu) lies outside the guest area\n",
                      ull(number), ull(offset), ull(n));
            return false;
        };
        // Echoed before the operands are checked, so a line with the wrong count still appears in
        // the output ahead of its error.
        nx::print(out, "%s\n", line.c_str());
        if (op == "add") {
            if (!needs(3) || a[2] == 0 || !inside(a[0], a[1] * a[2])) return 2;
            // The last argument is the output's own start, or null with nokeys.
            add_memo_output(guest.data() + a[0], a[1], a[2],
                            no_keys ? nullptr : guest.data() + a[0]);
            nx::print(out, "  ok\n");
        } else if (op == "note" || op == "poke") {
            if (!needs(2) || !inside(a[0], a[1])) return 2;
            // A write the memo is told of, or one it is not.
            if (op == "note") note_memo_range_written(guest.data() + a[0], a[1]);
            // Flipping all bits changes each byte for certain, and doing it twice restores the
            // range. For note, the memo has been told before the bytes change.
            for (uint64_t k = 0; k < a[1]; ++k) guest[a[0] + k] ^= 0xff;
            nx::print(out, "  ok\n");
        } else if (op == "collect") {
            if (!needs(2) || !inside(a[0], a[1])) return 2;
            // The shadow must hold the bytes before the memo is pointed at it. The copy sits at
            // the same offset as its guest range.
            std::copy(guest.begin() + a[0], guest.begin() + a[0] + a[1], shadow.begin() + a[0]);
            locate_memo_outputs(shadow.data() + a[0], base + a[0], a[1]);
            nx::print(out, "  ok\n");
        } else if (op == "refresh") {
            if (!needs(2) || !inside(a[0], a[1])) return 2;
            // Nothing is copied between the areas here, so a poke since the collect leaves guest
            // and shadow different when the memo refreshes.
            refresh_memo_after_write_back(shadow.data() + a[0], base + a[0], a[1]);
            nx::print(out, "  ok\n");
        } else if (op == "epoch" || op == "compact") {
            if (!needs(0)) return 2;
            if (op == "epoch")
                advance_skin_output_memo_epoch();
            else
                compact_skin_output_memo();
            nx::print(out, "  ok\n");
        } else if (op == "hit" || op == "bytes") {
            // Only the start is checked, and 1048576, one past the end, still passes. The second
            // number goes to the lookup as given, though hit cuts it to 32 bits.
            if (!needs(2) || !inside(a[0], 0)) return 2;
            const bool answer =
                op == "hit" ? skin_output_memo_hit(guest.data() + a[0], static_cast<uint32_t>(a[1]))
                            : find_memo_bytes(guest.data() + a[0], a[1]);
            nx::print(out, "  %s\n", answer ? "true" : "false");
        } else if (op == "output") {
            if (!needs(3) || !inside(a[0], 0)) return 2;
            nx::print(out, "  %s\n",
                      find_memo_output(guest.data() + a[0], a[1], a[2]) ? "true" : "false");
        } else {
            nx::print(err, "skinprobe: line %llu: unknown operation %s\n", ull(number), op.c_str());
            return 2;
        }
        // Reached only by lines that succeeded; the wrong ones have returned by now.
        print_records(out, base, shadow_base);
    }
    return 0;
}
