/*
 * Plays a text script of steps against one instance upload registry and joins the answers with
 * newlines. The entry point maps a fixed window of guest memory, empties the two global sets, then
 * offers each line to the game side first and to Run only when the game side does not know the
 * step. Steps write the window directly, while the registry reads it through script_read and asks
 * script_check about its records. A step that fails gives an error line and the script goes on
 * with the same registry and thread captures.
 */
#include "tools/fastprobe/instances_probe.h"

#include "nx/fast/instance_registry.h"
#include "tests/support/fixed_guest_pages.h"
#include "tools/fastprobe/instance_game_probe.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace nx::probe {

namespace {

constexpr uint64_t kMemory = 0x7108000000; // the script's guest memory
constexpr uint64_t kMemorySize = 0x10000;

// Source addresses at which script_read fails. Only the exact start of a read counts: refusing A
// does not stop a read that begins at A - 4 and runs across it.
std::set<uint64_t> refused;
// Objects whose records script_check reports as no longer good.
std::set<uint64_t> stale;

// Guest addresses are used directly as host addresses. The bound is tested by subtraction so that
// a huge source or length cannot wrap around: with length 64 the last accepted source is kMemory +
// 0xffc0.
bool script_read(uint64_t source, void* destination, uint64_t length) {
    if (refused.count(source) || source < kMemory || length > kMemorySize ||
        source - kMemory > kMemorySize - length)
        return false;
    std::memcpy(destination, reinterpret_cast<const void*>(source), length);
    return true;
}
bool script_check(const fast::InstanceDescription& record) {
    return !stale.count(record.object);
}

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

std::string bytes_hex(const void* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = static_cast<const uint8_t*>(data)[i];
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Base 0 lets the script write decimal, 0x hex or octal with a leading zero, so 010 is 8. The
// whole word must be consumed, and the exceptions stoull throws for no digits or for overflow
// become false.
bool number(const std::string& word, uint64_t& out) {
    try {
        size_t used = 0;
        out = std::stoull(word, &used, 0);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

// The same window test as script_read but without the refused set, so a step can still write at an
// address whose reads are refused.
bool inside(uint64_t address, uint64_t length) {
    return address >= kMemory && length <= kMemorySize && address - kMemory <= kMemorySize - length;
}

// The state one script builds up. The map key is the thread number the script chose, and the first
// step to name a thread creates its capture.
struct Run {
    fast::InstanceUploadRegistry registry;
    std::map<uint64_t, fast::InstanceCapture> threads;

    // Ends the answers of the steps that go through the registry, so a script sees side effects
    // such as a record dropped or an entry made spare.
    std::string state() const {
        return "records=" + std::to_string(registry.records().size()) +
               " pending=" + std::to_string(registry.pending().size()) +
               " bound=" + std::to_string(registry.bound().size()) +
               " spares=" + std::to_string(registry.spare_entries()) +
               " generation=" + std::to_string(registry.generation());
    }

    std::string step(const std::string& line) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        // Handled before the words are parsed as numbers, because HEX is a run of byte pairs
        // without 0x that may be far longer than 64 bits. A bad pair ends the step, but the pairs
        // before it are already written.
        if (op == "mem") { // ADDR HEX: raw bytes
            uint64_t address = 0;
            if (w.size() != 2 || !number(w[0], address) || w[1].size() % 2 ||
                !inside(address, w[1].size() / 2))
                return "error: instances mem: wrong arguments";
            for (size_t i = 0; i < w[1].size(); i += 2) {
                uint64_t byte = 0;
                if (!number("0x" + w[1].substr(i, 2), byte))
                    return "error: instances mem: wrong arguments";
                reinterpret_cast<uint8_t*>(address)[i / 2] = uint8_t(byte);
            }
            return "mem " + hex(address) + " " + std::to_string(w[1].size() / 2);
        }
        std::vector<uint64_t> n(w.size());
        bool numeric = true;
        // Each remaining step takes numbers only, so this check comes before the step's name is
        // looked at: an unknown step with a non-numeric word answers "wrong arguments", not
        // "unknown step".
        for (size_t i = 0; i < w.size(); ++i) numeric = numeric && number(w[i], n[i]);
        const auto bad = [&] { return "error: instances " + op + ": wrong arguments"; };
        if (!numeric) return bad();

        if (op == "matrix") { // ADDR BASE [1: transposed]
            if (w.size() < 2 || w.size() > 3 || !inside(n[0], 64)) return bad();
            float m[16];
            const bool transposed = w.size() == 3 && n[2] != 0;
            // Element values show their place: with BASE 100, row 1 column 2 holds 106, stored at
            // index 6, or at index 9 when transposed.
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c)
                    m[transposed ? c * 4 + r : r * 4 + c] = float(n[1]) + float(r * 4 + c);
            std::memcpy(reinterpret_cast<void*>(n[0]), m, sizeof m);
            return "matrix " + hex(n[0]) + " " + bytes_hex(m, sizeof m);
        }
        if (op == "refuse" || op == "allow") {
            if (w.size() != 1) return bad();
            // insert and erase return different types, so both are cast to void to let the
            // conditional compile.
            op == "refuse" ? void(refused.insert(n[0])) : void(refused.erase(n[0]));
            return op + " " + hex(n[0]);
        }
        if (op == "stale" || op == "fresh") {
            if (w.size() != 1) return bad();
            op == "stale" ? void(stale.insert(n[0])) : void(stale.erase(n[0]));
            return op + " " + hex(n[0]);
        }
        if (op == "background") { // MATRIX OBJECT [MEMBERS]
            if (w.size() < 2 || w.size() > 3) return bad();
            // The header's addresses are fixed offsets from OBJECT, so one number gives a
            // repeatable record: OBJECT 0x1000 gives id 0x105a, sub object 0x11c0 and member array
            // 0x1010. MEMBERS defaults to 2.
            fast::InstanceIdentityHeader h{};
            h.id = n[1] ^ 0x5a;
            h.guest_object = n[1];
            h.sub_object = n[1] + 448;
            h.owner_word = n[1] + 8;
            h.matrix_array = n[0];
            h.instance_group = n[1] + 56;
            h.member_array = n[1] + 16;
            h.member_count = w.size() == 3 ? uint32_t(n[2]) : 2;
            const bool stored = registry.record_background_instance(h, n[0], script_read);
            return "background " + hex(n[0]) + (stored ? " stored " : " refused ") + state();
        }
        if (op == "puzzle") { // MATRIX OBJECT KIND VARIANT MODEL
            if (w.size() != 5) return bad();
            fast::PuzzleDrawRecord p{};
            p.set = 1;
            p.object = n[1];
            // The sequence is the same for each puzzle step; only the script's five numbers make
            // records differ.
            p.sequence = 1;
            p.kind = uint32_t(n[2]);
            p.variant = uint32_t(n[3]);
            p.model = n[4];
            const bool stored = registry.record_puzzle_instance(&p, n[1], n[0], script_read);
            return "puzzle " + hex(n[0]) + (stored ? " stored " : " refused ") + state();
        }
        if (op == "arm") { // THREAD MATRIX: the record a draw loads
            if (w.size() != 2) return bad();
            const auto it = registry.records().find(n[1]);
            // The thread's capture is created even when the matrix has no record, and in that case
            // an earlier arming is left as it was.
            fast::InstanceCapture& c = threads[n[0]];
            if (it == registry.records().end()) return "arm " + w[0] + " none";
            // The capture gets its own copy of the record and the registry's generation at this
            // moment, so later registry changes do not reach what is armed here.
            c.armed_record = it->second;
            c.arming_generation = registry.generation();
            c.armed = 1;
            c.active = 1;
            return "arm " + w[0] + " sequence=" + std::to_string(it->second.body.sequence);
        }
        if (op == "upload") { // THREAD ADDRESS BUFFER OFFSET
            if (w.size() != 4) return bad();
            fast::InstanceCapture& c = threads[n[0]];
            registry.record_constant_upload(c, n[1], n[2], n[3], script_read, script_check);
            return "upload " + w[0] + " matched=" + std::to_string(c.last_upload_matched) + " " +
                   state();
        }
        if (op == "bind") { // THREAD BUFFER DRAW_OFFSET
            if (w.size() != 3) return bad();
            fast::InstanceCapture& c = threads[n[0]];
            registry.bind_uploads(c, n[1], n[2], script_read, script_check);
            return "bind " + w[0] + " valid=" + std::to_string(c.draw_valid) + " " + state();
        }
        if (op == "match") { // THREAD ADDRESS [SIZE]
            if (w.size() < 2 || w.size() > 3) return bad();
            // The description's raw bytes are printed only on a match. SIZE defaults to 64, one 4
            // by 4 float matrix.
            fast::InstanceDescription d;
            const bool matched = registry.match_bound_range(
                threads[n[0]], n[1], w.size() == 3 ? n[2] : 64, d, script_read, script_check);
            return "match " + w[0] + " " + hex(n[1]) +
                   (matched ? " true " + bytes_hex(&d, sizeof d) : " false");
        }
        // For this step and the two after it the argument count is part of the test, so a wrong
        // count ends at "unknown step".
        if (op == "forget" && w.size() == 1) {
            registry.forget_object(n[0]);
            return "forget " + hex(n[0]) + " " + state();
        }
        if (op == "clear" && w.empty()) {
            registry.clear_all();
            return "clear " + state();
        }
        if (op == "erase" && w.size() == 2) {
            registry.erase_records_overlapping(n[0], n[1]);
            return "erase " + hex(n[0]) + " " + std::to_string(n[1]) + " " + state();
        }
        return "error: instances: unknown step " + op;
    }
};

} // namespace

std::string instances(const std::vector<std::string>& words) {
    if (words.size() != 1) return "error: usage: instances SCRIPT";
    std::ifstream file(words[0]);
    if (!file) return "error: instances: cannot open " + words[0];
    // Declared before run and game, so it is destroyed after both of them.
    test::FixedGuestPages memory(kMemory, kMemorySize);
    if (!memory.ok()) return "error: instances: the guest pages could not be mapped";
    // These sets are globals and outlive a call; without clearing, one script's refusals would
    // carry over into the next.
    refused.clear();
    stale.clear();
    Run run;
    InstanceGame game;
    std::string out;
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        // Blank lines and lines whose first visible character is # give no answer, so a script of
        // nothing else returns an empty string.
        if (start == std::string::npos || line[start] == '#') continue;
        if (!out.empty()) out += '\n';
        std::istringstream in(line.substr(start));
        std::string op;
        in >> op;
        // Hides the parameter of the same name: from here on words are the step's arguments,
        // without its op.
        std::vector<std::string> words;
        for (std::string w; in >> w;) words.push_back(w);
        if (const auto answer = game.step(op, words))
            out += *answer;
        else
            out += run.step(line.substr(start));
    }
    return out;
}

} // namespace nx::probe
