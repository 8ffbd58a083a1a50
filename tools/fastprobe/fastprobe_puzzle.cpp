/*
 * Plays a line-based script against the puzzle object hooks and answers each step with one line.
 * puzzle() opens the script, puts the registry and pacing into a known start state, and hands each
 * line that is neither blank nor a # comment to Run::step, which splits it into words and calls
 * the scene or the hooks. An object step has to create a name before other steps can use it, and
 * current needs an earlier draw that left a record. A step that fails answers with an error line
 * and the script carries on.
 */
#include "tools/fastprobe/fastprobe_puzzle.h"

#include "nx/fast/puzzle_objects.h"
#include "tests/nx/fast/puzzle_scene.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace nx::probe {

namespace {

std::string hex(uint64_t v) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(v));
    return text;
}

// Base 0 lets stoull take decimal, 0x hex and octal with a leading 0, so "010" reads as 8.
// Comparing used with the length refuses trailing text such as "12x"; an empty or overflowing word
// throws and also gives false.
bool number(const std::string& word, uint64_t& out) {
    try {
        size_t used = 0;
        out = std::stoull(word, &used, 0);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

std::string registry_line() {
    const fast::PuzzleRegistryCheck c = fast::puzzle_object_registry().check();
    return "objects=" + std::to_string(c.objects) + " slots=" + std::to_string(c.slots) +
           " removed=" + std::to_string(c.removed) + " captures=" + std::to_string(c.captures) +
           " active=" + std::to_string(c.active) +
           " consistent=" + (c.consistent ? "true" : "false");
}

struct Run {
    test::PuzzleScene& scene;
    std::map<std::string, test::PuzzleObject> objects;
    // Holds copies of draw records by object name, so that current can ask about a draw after its
    // capture has been cleared. A draw that leaves no record keeps the earlier entry.
    std::map<std::string, fast::PuzzleDrawRecord> last_draw;

    const test::PuzzleObject* find(const std::string& name) const {
        const auto it = objects.find(name);
        return it == objects.end() ? nullptr : &it->second;
    }

    std::string step(const std::string& line) {
        std::istringstream in(line);
        std::string op;
        in >> op;
        std::vector<std::string> w;
        for (std::string s; in >> s;) w.push_back(s);
        uint64_t a = 0, b = 0, c = 0;
        const auto bad = [&] { return "error: puzzle " + op + ": wrong arguments"; };
        if (op == "object") {
            // The find() at the end refuses a name that is already in use, so a script can't
            // replace an object that later steps refer to.
            if (w.size() < 3 || !number(w[1], a) || !number(w[2], b) || find(w[0])) return bad();
            char end = 0;
            const test::PuzzleObject* share = nullptr;
            // Options come in pairs from the fourth word on, and a key without a value is refused.
            // In "object p 3 5 end nul", k = 3 reads the pair and the loop ends at k = 5. The word
            // "nul" gives a zero character, any other value its first character; share has to name
            // an object made earlier.
            for (size_t k = 3; k < w.size(); k += 2) {
                if (k + 1 >= w.size()) return bad();
                if (w[k] == "end")
                    end = w[k + 1] == "nul" ? 0 : w[k + 1][0];
                else if (w[k] == "share" && find(w[k + 1]))
                    share = find(w[k + 1]);
                else
                    return bad();
            }
            const test::PuzzleObject o = scene.make(uint32_t(a), uint32_t(b), end, share);
            objects[w[0]] = o;
            return "object " + w[0] + " " + hex(o.object) + " header " + hex(o.header);
        }
        if (op == "rate" && w.size() == 1 && number(w[0], a)) {
            test::set_high_rate(a != 0);
            return "rate " + std::to_string(a != 0);
        }
        if (op == "tick" && w.size() == 2 && number(w[0], a) &&
            (w[1] == "fast" || w[1] == "slow")) {
            test::set_pacing(uint32_t(a), w[1] == "fast");
            return "tick " + std::to_string(a) + " " + w[1];
        }
        if (op == "flag" && w.size() == 1 && number(w[0], a)) {
            scene.set_flag(a != 0);
            return "flag " + std::to_string(a != 0);
        }
        if (op == "state" && (w.size() == 2 || (w.size() == 3 && w[2] == "alternate")) &&
            number(w[0], a) && number(w[1], b)) {
            scene.set_kind_one_state(uint16_t(a), uint32_t(b), w.size() == 3);
            return "state " + std::to_string(a) + " " + std::to_string(b);
        }
        if (op == "registry" && w.empty()) return "registry " + registry_line();
        if (w.empty()) return op.empty() ? bad() : "error: puzzle: unknown step " + op;
        // The steps below all take an object name as their first word, so the lookup is done once
        // here. An unknown op with a valid object name runs on to the last return.
        const test::PuzzleObject* o = find(w[0]);
        if (!o) return "error: puzzle " + op + ": no object " + w[0];
        if (op == "register" || op == "reregister" || op == "unregister") {
            if (w.size() != 1) return bad();
            if (op == "register") fast::puzzle_object_register(o->object);
            if (op == "reregister") fast::puzzle_object_reregister(o->object);
            if (op == "unregister") fast::puzzle_object_unregister(o->object);
            return op + " " + w[0] + " " + registry_line();
        }
        if (op == "palette") {
            if (w.size() < 2 || w.size() > 3 || !number(w[1], a) || a > 2) return bad();
            // The third word is optional: 15 stands in when it is left out, and a given value has
            // to be from 1 to 20.
            b = 15;
            if (w.size() == 3 && (!number(w[2], b) || b == 0 || b > 20)) return bad();
            scene.write_palette(*o, uint32_t(a), uint32_t(b));
            return "palette " + w[0] + " " + std::to_string(a) + " " + registry_line();
        }
        if (op == "draw") {
            if (w.size() != 4 || !number(w[1], a) || a > 2 || !number(w[2], b) || !number(w[3], c))
                return bad();
            // The packet and the palette address are built from the same index a, so the hook is
            // given a matching pair.
            const uint64_t packet = scene.packet(*o, uint32_t(a), uint32_t(b), c);
            fast::capture_puzzle_object_draw(packet, scene.palette_address(*o, uint32_t(a)));
            fast::PuzzleDrawRecord r{};
            uint64_t capture_number = 0;
            const fast::PuzzleDrawRecord* record = fast::read_puzzle_draw_record();
            const fast::PuzzlePaletteBlock* matrices = fast::read_puzzle_draw_matrices();
            // What the answer needs is copied before clear_puzzle_draw_capture(). After that call
            // the two pointers are only tested for null, never read through.
            if (record) r = *record;
            if (matrices) capture_number = matrices->capture_number;
            fast::clear_puzzle_draw_capture();
            std::string line = "draw " + w[0] + " " + std::to_string(a);
            if (!record) return line + " none";
            last_draw[w[0]] = r;
            return line + " record kind=" + std::to_string(r.kind) +
                   " variant=" + std::to_string(r.variant) + " object=" + hex(r.object) +
                   " sequence=" + std::to_string(r.sequence) + " slot=" + hex(r.slot) +
                   " palette=" + hex(r.palette_address) +
                   (matrices ? " block capture=" + std::to_string(capture_number) : "");
        }
        if (op == "current" && w.size() == 1) {
            const auto it = last_draw.find(w[0]);
            if (it == last_draw.end()) return "error: puzzle current: no draw of " + w[0];
            return "current " + w[0] + " " +
                   (fast::puzzle_record_current(it->second) ? "true" : "false");
        }
        return "error: puzzle: unknown step " + op;
    }
};

} // namespace

std::string puzzle(const std::vector<std::string>& words) {
    if (words.size() != 1) return "error: puzzle: one SCRIPT";
    std::ifstream file(words[0]);
    if (!file) return "error: puzzle: cannot open " + words[0];
    // Made on the first call and never deleted, so later calls in the same process reuse these
    // pages instead of mapping them again. 16u << 20 is 16 MiB.
    static test::PuzzleScene* scene = new test::PuzzleScene(16u << 20);
    if (!scene->ok()) return "error: puzzle: the game's pages could not be mapped";
    // The registry and the pacing outlive a call, so both are set again here; otherwise a script's
    // answers would depend on the script that ran before it.
    fast::puzzle_object_registry().reset();
    test::set_high_rate(true);
    test::set_pacing(1, true);
    Run run{*scene, {}, {}};
    std::string out;
    for (std::string line; std::getline(file, line);) {
        // getline leaves the '\r' of a CRLF file in place. Without this a blank line would still
        // hold that one character, pass the test below and be answered as a step with an empty op.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (!out.empty()) out += '\n';
        out += run.step(line.substr(start));
    }
    // Each step answers with some text, so an empty result means that the script held nothing but
    // blank and comment lines.
    return out.empty() ? "error: puzzle: an empty script" : out;
}

} // namespace nx::probe
