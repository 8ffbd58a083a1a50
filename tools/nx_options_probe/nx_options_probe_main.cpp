// nx_options_probe: drives the option-list hooks from the outside, one frame
// per input line, over the fake game around them.
#include "guest/options_fake.h"
#include "nx/options/options_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

namespace fk = nx::options::fake;

constexpr const char* kHelp =
    "usage: nx_options_probe list [TOP SLOT [FRAME...]]\n"
    "\n"
    "list: the first option list, registered and primed, its first visible row\n"
    "  TOP (default 0) and focused slot SLOT (default 0). Reads one frame a line\n"
    "  from standard input (or one FRAME argument each), ten numbers:\n"
    "    MOVES CLICKS X Y INSIDE WHEEL PRESSED HELD CODE45 CODE36\n"
    "  (the pointer move and left-press counters, the pointer in the 1920x1080\n"
    "  picture, 1 when inside it, the raw wheel total, the pressed and held\n"
    "  words of player 1's pad, host controls 45 and 36; PRESSED and HELD may be\n"
    "  0x hexadecimal), and prints a line a frame:\n"
    "    frame=N word=0xWWWWWWWW slot=S first=T steps=K\n"
    "  the word handed on to the game, the focused slot, the first visible row\n"
    "  and the one-row step calls made in that frame.\n";

// One frame's line: false when it does not hold the ten numbers.
bool run_frame(const char* line, unsigned frame);

int run_list(int top, int slot, char** frames, int count) {
    fk::reset();
    fk::byte_at(fk::kList + 0x910) = static_cast<uint8_t>(top);
    fk::byte_at(fk::kList + 0x824) = static_cast<uint8_t>(slot);
    nx::options::options_menu_open(&fk::caller(), fk::kList);
    nx::options::options_menu_input(&fk::caller(), fk::kList, 0);
    unsigned frame = 0;
    char line[512];
    for (int i = 0; count > 0 ? i < count : std::fgets(line, sizeof line, stdin) != nullptr; ++i)
        if (!run_frame(count > 0 ? frames[i] : line, ++frame)) return 2;
    fk::uninstall();
    return 0;
}

bool run_frame(const char* line, unsigned frame) {
    {
        long long v[10] = {};
        char pressed[32] = {}, held[32] = {};
        const int n = std::sscanf(line, "%lld %lld %lld %lld %lld %lld %31s %31s %lld %lld", &v[0],
                                  &v[1], &v[2], &v[3], &v[4], &v[5], pressed, held, &v[8], &v[9]);
        if (n != 10) {
            std::fprintf(stderr, "frame %u: ten numbers expected\n", frame);
            return false;
        }
        fk::Script& s = fk::script();
        s.query[2] = static_cast<uint32_t>(v[0]);
        s.query[3] = static_cast<uint32_t>(v[1]);
        s.query[0] = static_cast<uint32_t>(v[2]);
        s.query[1] = static_cast<uint32_t>(v[3]);
        s.query[4] = static_cast<uint32_t>(v[4]);
        s.query[5] = static_cast<uint32_t>(v[5]);
        s.control[45] = v[8];
        s.control[36] = v[9];
        const auto p = static_cast<uint32_t>(std::strtoul(pressed, nullptr, 0));
        fk::pad_word(0) = static_cast<uint32_t>(std::strtoul(held, nullptr, 0));
        fk::pad_word(4) = p;
        fk::calls().clear();
        const uint32_t word = nx::options::options_menu_input(&fk::caller(), fk::kList, p);
        const size_t steps = fk::count_calls(0x7000025690) + fk::count_calls(0x70000258c0);
        std::printf("frame=%u word=0x%08x slot=%u first=%u steps=%zu\n", frame, word,
                    fk::byte_at(fk::kList + 0x824), fk::byte_at(fk::kList + 0x910), steps);
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "list") == 0) {
        const int top = argc > 2 ? std::atoi(argv[2]) : 0;
        const int slot = argc > 3 ? std::atoi(argv[3]) : 0;
        return run_list(top, slot, argv + 4, argc > 4 ? argc - 4 : 0);
    }
    std::fprintf(stderr, "nx_options_probe: unknown probe '%s' (see --help)\n", argv[1]);
    return 2;
}
