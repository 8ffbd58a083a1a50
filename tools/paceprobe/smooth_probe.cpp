/*
 * Plays a list of actions against a player and a companion and prints what the pacing code makes
 * of them. smooth() builds both characters, advances to a tick, then takes the arguments in order,
 * so each action sees the clock, pause bit and chain links that earlier ones left. A position
 * write is parsed, sent through the world and reported by print_state(); a draw is reported by
 * draw(), which compares matrices in memory with freshly built ones. The first unknown action ends
 * the run with 2.
 */
#include "smooth_probe.h"

#include "nx/pace/actor_smoother.h"
#include "tests/nx/pace/actor_fixture.h"
#include "tests/nx/pace/render_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace paceprobe {

// Describes the branches of smooth() and the output of print_state() and draw(), so it has to
// change with them. The extern declaration in the header gives this const array external linkage.
const char kSmoothHelp[] =
    "  smooth ACTION...  runs a script on player 1 (p1) and the companion (c),\n"
    "                  both built at the game's addresses, with the clock fed at\n"
    "                  120 Hz and a tick snapshot marked each tick. ACTION is:\n"
    "        frame     one 120 Hz frame      tick    frames up to the next tick\n"
    "        normal    one 30 Hz frame (presentation at 30 Hz until the next\n"
    "                  frame or tick)\n"
    "        pause, resume   the game's pause bit\n"
    "        WHO=X,Y,Z the game's position write for WHO (p1 or c), hooks around\n"
    "                  it; prints the publication\n"
    "        WHO:reset the game's object reset of WHO's model\n"
    "        WHO:unmapped, WHO:guard   points a link of WHO's chain (p1: the\n"
    "                  model's parent, c: the list's last link) into an unmapped\n"
    "                  or a guard page;  WHO:mend puts it back\n"
    "        WHO:draw  the game's frame for WHO: its node, three palettes and three\n"
    "                  rigid matrices written at its position, each followed by\n"
    "                  the palette or rigid hook of both characters; prints per\n"
    "                  slot WHO slot=S palette=X,Y,Z rigid=X,Y,Z, the position\n"
    "                  each now shows, or untouched\n"
    "        marker    creates c02-capture.marker and c04-capture.marker in the\n"
    "                  working folder: with VORELIN_C02_TRANSLATION_QA=1 (or\n"
    "                  C04) the capture files are written there from then on\n"
    "      Per write: WHO result=R (-1 none, 0 restarted, 1 invalid, 2 unchanged,\n"
    "      3 advanced, 4 revised) lifetime=ID tracker=PX,PY,PZ>CX,CY,CZ\n"
    "      valid=V moved=M head=X,Y,Z#SEQ published=N coalesced=N resets=N;\n"
    "      after a guard action, guard=1 while the page is still guarded.\n";

namespace {

using namespace nx::pace;
using fixture::ActorWorld;
using fixture::Character;

// Accepts exactly three numbers: 1,2,3 passes, 1,2 fails for want of a second comma and 1,2,3x
// fails on the trailing letter. After a failure v may be partly filled, so it is used only when
// the result is true.
bool parse_position(const char* text, float v[3]) {
    char* end = nullptr;
    for (int i = 0; i < 3; ++i) {
        v[i] = std::strtof(text, &end);
        // strtof leaves end at text when it finds no number, which catches the empty field in
        // 1,,3.
        if (end == text) return false;
        if (i < 2 && *end != ',') return false;
        text = end + (i < 2 ? 1 : 0);
    }
    return *end == '\0';
}

// An inactive lifetime and an invalid head entry print their number as 0. The head position is
// printed either way, so it has to be read together with its sequence.
void print_state(const char* who, int result, const ActorSmootherState& s) {
    const PositionTracker& t = s.tracker;
    const PublishedState& h = s.history[0];
    std::printf("%s result=%d lifetime=%llu tracker=%g,%g,%g>%g,%g,%g valid=%u moved=%u "
                "head=%g,%g,%g#%llu published=%llu coalesced=%llu resets=%llu\n",
                who, result, static_cast<unsigned long long>(s.lifetime.active ? s.lifetime.id : 0),
                t.previous[0], t.previous[1], t.previous[2], t.current[0], t.current[1],
                t.current[2], t.valid, t.moved, h.position[0], h.position[1], h.position[2],
                static_cast<unsigned long long>(h.valid ? h.sequence : 0),
                static_cast<unsigned long long>(s.counters.published),
                static_cast<unsigned long long>(s.counters.coalesced),
                static_cast<unsigned long long>(s.counters.resets));
}

// Each slot's palette (its first matrix) and rigid matrix as the hooks left
// them: the position they now show, or "untouched" when that is where the
// game put them.
void draw(const char* who, const Character& c, const fixture::RenderSet& r) {
    float at[3];
    fixture::model_position(c, at);
    fixture::draw(c, r);
    // Matrices built at the origin carry only their own offset. Subtracting it leaves the
    // character's position: an offset of 2 under a shown 12.5 prints 10.5.
    const float origin[3] = {0, 0, 0};
    for (int slot = 0; slot < 3; ++slot) {
        float palette[16], rigid[16], palette_offset[16], rigid_offset[16];
        fixture::palette_matrix(0, at, palette);
        fixture::rigid_matrix(slot, at, rigid);
        fixture::palette_matrix(0, origin, palette_offset);
        fixture::rigid_matrix(slot, origin, rigid_offset);
        const float* got_palette = reinterpret_cast<const float*>(r.palettes[slot]);
        const float* got_rigid = reinterpret_cast<const float*>(r.rigid + 64 * uint64_t(slot));
        std::printf("%s slot=%d", who, slot);
        // Compared bit for bit over all 16 floats, so a change outside the translation also counts
        // as touched.
        if (std::memcmp(got_palette, palette, 64) == 0) {
            std::printf(" palette=untouched");
        } else {
            // The palette matrix keeps its translation in elements 3, 7 and 11, the rigid one in
            // 12, 13 and 14. Nine significant digits tell any two floats apart.
            std::printf(" palette=%.9g,%.9g,%.9g", got_palette[3] - palette_offset[3],
                        got_palette[7] - palette_offset[7], got_palette[11] - palette_offset[11]);
        }
        if (std::memcmp(got_rigid, rigid, 64) == 0) {
            std::printf(" rigid=untouched");
        } else {
            std::printf(" rigid=%.9g,%.9g,%.9g", got_rigid[12] - rigid_offset[12],
                        got_rigid[13] - rigid_offset[13], got_rigid[14] - rigid_offset[14]);
        }
        std::printf("\n");
    }
}

// T decides how many bytes are written, so callers spell it out: a bare 0 would deduce int and
// cover only part of an eight-byte link.
template <typename T> void put(uint64_t address, T value) {
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value, sizeof value);
}

} // namespace

int smooth(int argc, char** argv) {
    ActorWorld world;
    fixture::set_high_frame_rate(true);
    ActorWorld::set_pause(false);
    const Character player = world.build_player();
    const Character companion = world.build_companion();
    const uint64_t last_link = world.companion_entry() + actor_layout::kEntryNext;
    const fixture::RenderSet player_draws = fixture::build_render(world, player);
    const fixture::RenderSet companion_draws = fixture::build_render(world, companion);
    fixture::feed_to_next_tick();

    for (int i = 0; i < argc; ++i) {
        const std::string action = argv[i];
        // The first = or : splits the action: p1=1,2,3 gives who p1 and rest 1,2,3. A word without
        // either, such as frame, becomes who whole and leaves rest empty.
        const size_t mark = action.find_first_of("=:");
        const std::string who = action.substr(0, mark);
        const bool is_c = who == "c";
        // Any name but c picks the player here. The pick has an effect only in branches that test
        // known_who first.
        const Character& c = is_c ? companion : player;
        ActorSmoother& smoother = is_c ? c04_smoother() : c02_smoother();
        const uint64_t link = is_c ? last_link : player.model + actor_layout::kModelParent;
        // What mend writes back: 0 ends the companion's list again, and the player's model gets
        // the parent it was built with.
        const uint64_t mended = is_c ? 0 : player.parent;
        const std::string rest = mark == std::string::npos ? "" : action.substr(mark + 1);
        const bool known_who = who == "p1" || is_c;
        float v[3];
        if (action == "frame") {
            fixture::set_high_frame_rate(true);
            fixture::feed_frame_120();
        } else if (action == "tick") {
            fixture::set_high_frame_rate(true);
            fixture::feed_to_next_tick();
        } else if (action == "normal") {
            fixture::feed_frame_30();
        } else if (action == "pause" || action == "resume") {
            ActorWorld::set_pause(action == "pause");
        } else if (known_who && mark != std::string::npos && action[mark] == '=' &&
                   parse_position(rest.c_str(), v)) {
            const int result = ActorWorld::write_position(c, v[0], v[1], v[2], is_c);
            print_state(who.c_str(), result, smoother.state());
        } else if (known_who && rest == "draw") {
            draw(who.c_str(), c, is_c ? companion_draws : player_draws);
        } else if (action == "marker") {
            for (const char* name : {"c02-capture.marker", "c04-capture.marker"})
                if (std::FILE* f = std::fopen(name, "wb")) std::fclose(f);
        } else if (known_who && rest == "reset") {
            smoother.on_object_reset(c.model);
        } else if (known_who && rest == "unmapped") {
            // Only the pointer changes here; the page itself is not read until something follows
            // the chain.
            put<uint64_t>(link, world.unmapped_page() + 0x40);
        } else if (known_who && rest == "guard") {
            put<uint64_t>(link, world.guard_page() + 0x40);
        } else if (known_who && rest == "mend") {
            put<uint64_t>(link, mended);
        } else {
            std::fprintf(stderr, "paceprobe smooth: not an action: %s\n", argv[i]);
            return 2;
        }
        // Checked straight after the link is set, before a later write or draw can follow it into
        // the page.
        if (known_who && rest == "guard")
            std::printf("guard=%d\n", ActorWorld::still_guarded(world.guard_page()) ? 1 : 0);
    }
    return 0;
}

} // namespace paceprobe
