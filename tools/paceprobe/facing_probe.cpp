/*
 * Plays a list of command-line actions, one after the other, against two freshly built characters
 * and prints what the smoother state, the matrices or the hook counters hold afterwards. Both
 * commands build a Scene and offer each action to its common() first, then parse what is left
 * themselves, so the shared actions mean the same in both. State carries over from action to
 * action, which makes their order part of the script. An action that nobody recognises ends the
 * run with 2, after the earlier ones have already run and printed.
 */
#include "facing_probe.h"

#include "nx/pace/actor_smoother.h"
#include "nx/pace/pace.h"
#include "tests/nx/pace/actor_fixture.h"
#include "tests/nx/pace/render_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace paceprobe {

const char kFacingHelp[] =
    "  facing ACTION...  runs a turn script on player 1 (p1) and the companion\n"
    "                  (c), built at the game's addresses facing heading 0, with\n"
    "                  the clock fed at 120 Hz. ACTION is:\n"
    "        frame, tick    one 120 Hz frame, frames up to the next tick\n"
    "        WHO=X,Y,Z the game's position write for WHO, hooks around it\n"
    "        WHO@YAW   the game's rotation write turning WHO to heading YAW\n"
    "                  (radians), facing hooks around it; prints\n"
    "                  WHO facing previous=P current=C changed=B\n"
    "        WHO:draw@YAW   the game's frame for WHO with its node at heading YAW\n"
    "                  (an upright matrix at its position): three palettes and\n"
    "                  three rigid matrices, each followed by both characters'\n"
    "                  hook; prints per slot WHO slot=S palette=16 VALUES (the\n"
    "                  first matrix, row-major) rigid=16 VALUES (column-major)\n"
    "  uploads ACTION...  runs the game's road for a rigid draw: ACTION is frame,\n"
    "                  tick or WHO=X,Y,Z as for facing, or:\n"
    "        WHO:rigid the game's frame for WHO (its palettes and rigid matrices,\n"
    "                  corrected and recorded); prints WHO records=N\n"
    "        WHO:model=S    the game about to load WHO's rigid matrix of slot S\n"
    "        WHO:constants=S   its transpose written to the constant buffer and\n"
    "                  uploaded (block key 0x7100004000, offset 0x80)\n"
    "        WHO:plain=S    the matrix itself, untransposed, uploaded the same way\n"
    "        nothing   an upload of nothing (source 0)\n"
    "        poke      the constant buffer rewritten\n"
    "        draw[=OFFSET]  the block bound at the bind block's base (+ OFFSET)\n"
    "        query[=SIZE]   the graphics layer's question for the bound constant\n"
    "                  (64 bytes unless SIZE)\n"
    "        flush     the game's question whether to bind again\n"
    "      Each step prints one line: model loaded=N owned=N,\n"
    "      constants uploaded=N owned=N, draw resolved=N, query=A or flush=A\n"
    "      (the counters of WHO's instance, or of player 1's).\n";

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;

// The upload hook gets both values, the draw hook gets the key with the block's address, and the
// query asks at block + kOffset. They have to stay in step for these calls to be about the same
// constant.
constexpr uint64_t kKey = 0x7100004000;
constexpr uint64_t kOffset = 0x80;

// Reads exactly n floats separated by single commas and requires the text to end there. n must be
// at least 1, because the last line reads through the pointer that strtof sets. On failure v may
// already be partly filled.
bool parse_floats(const char* text, float* v, int n) {
    char* end = nullptr;
    for (int i = 0; i < n; ++i) {
        v[i] = std::strtof(text, &end);
        if (end == text) return false;
        if (i < n - 1 && *end != ',') return false;
        // The step over the comma is taken just when another number is due. With n = 3, "1,2,3,"
        // therefore leaves end at the last comma and is refused.
        text = end + (i < n - 1 ? 1 : 0);
    }
    return *end == '\0';
}

bool parse_number(const std::string& text, unsigned long long* out) {
    // strtoull would leave end at the terminator of an empty text, which the last test would then
    // accept as 0.
    if (text.empty()) return false;
    // Base 0 lets the prefix choose the base: "64" and "0x40" both give 64, while "010" gives 8.
    char* end = nullptr;
    *out = std::strtoull(text.c_str(), &end, 0);
    return *end == '\0';
}

// Addresses here are host pointers kept as integers, so the cast alone makes them readable.
// Nothing checks the address.
const float* floats_at(uint64_t address) {
    return reinterpret_cast<const float*>(static_cast<uintptr_t>(address));
}

// Prints the 16 values in storage order without transposing. Nine significant digits are enough to
// get the same float back when the text is read again.
void print_matrix(const char* name, const float* m) {
    std::printf(" %s=", name);
    for (int e = 0; e < 16; ++e) std::printf(e ? ",%.9g" : "%.9g", m[e]);
}

// The characters, their draws and the clock, as both scripts start them.
struct Scene {
    // Declared first, so it is constructed before the characters and draws built from it and
    // destroyed after them.
    ActorWorld world;
    Character player, companion;
    fixture::RenderSet player_draws, companion_draws;

    // The frame rate and pause state are set before anything is built, and each render set needs
    // its finished character. The last call runs the clock to a tick, so the first action of a
    // script starts from there.
    Scene() {
        fixture::set_high_frame_rate(true);
        ActorWorld::set_pause(false);
        player = world.build_player();
        companion = world.build_companion();
        player_draws = fixture::build_render(world, player);
        companion_draws = fixture::build_render(world, companion);
        fixture::feed_to_next_tick();
    }

    // Frames and position writes, the actions both scripts share.
    bool common(const std::string& action) {
        if (action == "frame") {
            fixture::feed_frame_120();
            return true;
        }
        if (action == "tick") {
            fixture::feed_to_next_tick();
            return true;
        }
        // Without '=' the whole action becomes who, and the npos test below comes first so that eq
        // + 1 is not used. Anything malformed returns false before a write, and the caller then
        // reports it.
        const size_t eq = action.find('=');
        const std::string who = action.substr(0, eq);
        float v[3];
        if (eq == std::string::npos || (who != "p1" && who != "c") ||
            !parse_floats(action.c_str() + eq + 1, v, 3))
            return false;
        ActorWorld::write_position(who == "c" ? companion : player, v[0], v[1], v[2], who == "c");
        return true;
    }
};

} // namespace

int facing(int argc, char** argv) {
    Scene scene;
    for (int i = 0; i < argc; ++i) {
        const std::string action = argv[i];
        if (scene.common(action)) continue;
        const size_t at = action.find('@');
        const std::string head = action.substr(0, at);
        // The length test must come first: for a head shorter than five characters, size() - 5
        // would wrap and compare would throw.
        const bool draw = head.size() > 5 && head.compare(head.size() - 5, 5, ":draw") == 0;
        const std::string who = draw ? head.substr(0, head.size() - 5) : head;
        float yaw = 0;
        if (at == std::string::npos || (who != "p1" && who != "c") ||
            !parse_floats(action.c_str() + at + 1, &yaw, 1)) {
            std::fprintf(stderr, "paceprobe facing: not an action: %s\n", argv[i]);
            return 2;
        }
        // This one flag picks the character, its smoother and its draws, which must belong
        // together.
        const bool is_c = who == "c";
        const Character& c = is_c ? scene.companion : scene.player;
        if (!draw) {
            ActorWorld::write_yaw(c, yaw, is_c);
            // The tracker is copied after the write, so the line shows what this turn left behind.
            const YawTracker t = (is_c ? c04_smoother() : c02_smoother()).state().yaw;
            std::printf("%s facing previous=%.9g current=%.9g changed=%u\n", who.c_str(),
                        t.previous_yaw, t.current_yaw, t.changed);
            continue;
        }
        const fixture::RenderSet& r = is_c ? scene.companion_draws : scene.player_draws;
        // The whole frame is run before the first print, so the three lines show matrices from the
        // same draw.
        fixture::draw(c, r, yaw);
        for (int slot = 0; slot < 3; ++slot) {
            std::printf("%s slot=%d", who.c_str(), slot);
            print_matrix("palette", floats_at(r.palettes[slot]));
            // The rigid matrices lie back to back at 64 bytes each, so slot 2 starts at byte 128.
            // The palettes have an address of their own per slot.
            print_matrix("rigid", floats_at(r.rigid + 64 * uint64_t(slot)));
            std::printf("\n");
        }
    }
    return 0;
}

int uploads(int argc, char** argv) {
    Scene scene;
    // 64 bytes hold one 4x4 float matrix. The block serves as an address to bind and ask about;
    // nothing in this function writes to it.
    const uint64_t constants = scene.world.allocate(64);
    const uint64_t block = scene.world.allocate(0x1000);
    // Whose counters are printed when an action names nobody: the character of the latest WHO:
    // action, or player 1 before the first. Position writes such as c=1,2,3 are handled by
    // common() and do not change it.
    ActorSmoother* last = &c02_smoother();
    for (int i = 0; i < argc; ++i) {
        const std::string action = argv[i];
        if (scene.common(action)) continue;
        // "c:model=2" has its colon at 1 and '=' at 7, giving who "c", verb "model" and value "2".
        // "draw=0x40" has no colon, so who is empty and the verb starts at 0.
        const size_t colon = action.find(':'), eq = action.find('=');
        const std::string who = colon == std::string::npos ? "" : action.substr(0, colon);
        const std::string verb = action.substr(
            colon == std::string::npos ? 0 : colon + 1,
            eq == std::string::npos ? std::string::npos
                                    : eq - (colon == std::string::npos ? 0 : colon + 1));
        const std::string value = eq == std::string::npos ? "" : action.substr(eq + 1);
        // Stays 0 when draw has no value, which binds the block at its base.
        unsigned long long n = 0;
        const bool is_c = who == "c";
        const Character& c = is_c ? scene.companion : scene.player;
        const fixture::RenderSet& r = is_c ? scene.companion_draws : scene.player_draws;
        const bool known = who == "p1" || is_c;
        if (known) last = is_c ? &c04_smoother() : &c02_smoother();
        if (known && verb == "rigid" && value.empty()) {
            fixture::draw(c, r);
            std::printf("%s records=%zu\n", who.c_str(), last->rigid_record_count());
        } else if (known && verb == "model" && parse_number(value, &n) && n < 3) {
            // The hook is given the address of the matrix inside the rigid array, whereas the
            // upload below hands over a copy at another address.
            motion_hooks_model(r.rigid + 64 * n);
            const ActorCounters s = last->state().counters;
            std::printf("model loaded=%llu owned=%llu\n", static_cast<unsigned long long>(s.loaded),
                        static_cast<unsigned long long>(s.loaded_owned));
        } else if (known && (verb == "constants" || verb == "plain") && parse_number(value, &n) &&
                   n < 3) {
            const float* m = floats_at(r.rigid + 64 * n);
            float out[16];
            for (int row = 0; row < 4; ++row)
                for (int col = 0; col < 4; ++col)
                    out[4 * row + col] = verb == "plain" ? m[4 * row + col] : m[4 * col + row];
            // The matrix has to be in the buffer before the hook is called, since the hook
            // receives just its address.
            std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(constants)), out, 64);
            motion_hooks_constants(constants, kKey, kOffset);
            const ActorCounters s = last->state().counters;
            std::printf("constants uploaded=%llu owned=%llu\n",
                        static_cast<unsigned long long>(s.uploaded),
                        static_cast<unsigned long long>(s.uploaded_owned));
        } else if (action == "nothing") {
            motion_hooks_constants(0, kKey, kOffset);
            const ActorCounters s = last->state().counters;
            std::printf("constants uploaded=%llu owned=%llu\n",
                        static_cast<unsigned long long>(s.uploaded),
                        static_cast<unsigned long long>(s.uploaded_owned));
        } else if (action == "poke") {
            float* f = reinterpret_cast<float*>(static_cast<uintptr_t>(constants));
            // Changes the first float in place without calling a hook, so a later query or flush
            // runs with a source that differs from what was uploaded. It prints nothing.
            f[0] += 1;
        } else if (verb == "draw" && who.empty() && (value.empty() || parse_number(value, &n))) {
            motion_hooks_draw(kKey, block + n);
            std::printf("draw resolved=%llu\n",
                        static_cast<unsigned long long>(last->state().counters.resolved));
        } else if (verb == "query" && who.empty() && (value.empty() || parse_number(value, &n))) {
            // The question is put at block + kOffset whatever offset the last draw used. The
            // default of 64 bytes is one matrix.
            std::printf("query=%d\n", motion_hooks_query(block + kOffset, value.empty() ? 64 : n));
        } else if (action == "flush") {
            std::printf("flush=%d\n", motion_hooks_flush());
        } else {
            std::fprintf(stderr, "paceprobe uploads: not an action: %s\n", argv[i]);
            return 2;
        }
    }
    return 0;
}

} // namespace paceprobe
