// paceprobe: drives frame pacing from the outside and prints what it answers.
#include "nx/pace/clock.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr char kHelp[] =
    "usage: paceprobe COMMAND [ARGS]\n"
    "\n"
    "  clock STEP...   feeds the game-tick clock one frame per step, from a fresh\n"
    "                  process, and prints a line per frame.\n"
    "      STEP is HEX[:FLAG][*COUNT][+s]: the frame time as the hexadecimal bits\n"
    "      of a float (3c088889 is 1/120 s), the presentation flag (1 when not\n"
    "      given), how many frames of it (1), and +s to mark a tick snapshot\n"
    "      after each of them, as the game's player step does.\n"
    "      Each line: frame=N dt=0xBITS flag=F due=D tick=T fraction=0xBITS\n"
    "      word=0xPACINGWORD renderer=0xRENDERERWORD [snapshot]\n"
    "      (due: the tick-due flag; the words in 16 hexadecimal digits).\n"
    "  --help          this text.\n";

int g_flag = 1;
int flag_now() {
    return g_flag;
}

struct Step {
    uint32_t bits;
    int flag;
    unsigned long count;
    bool snapshot;
};

bool parse_step(const char* text, Step& step) {
    char* end = nullptr;
    step = {static_cast<uint32_t>(std::strtoul(text, &end, 16)), 1, 1, false};
    if (end == text) return false;
    if (*end == ':') {
        const char* f = end + 1;
        step.flag = static_cast<int>(std::strtol(f, &end, 10));
        if (end == f) return false;
    }
    if (*end == '*') {
        const char* c = end + 1;
        step.count = std::strtoul(c, &end, 10);
        if (end == c || step.count == 0) return false;
    }
    if (std::strcmp(end, "+s") == 0) {
        step.snapshot = true;
        end += 2;
    }
    return *end == '\0';
}

int clock(int argc, char** argv) {
    nx::pace::set_presentation_flag_for_testing(&flag_now);
    unsigned long frame = 0;
    for (int i = 0; i < argc; ++i) {
        Step step;
        if (!parse_step(argv[i], step)) {
            std::fprintf(stderr, "paceprobe clock: not a step: %s\n", argv[i]);
            return 2;
        }
        g_flag = step.flag;
        for (unsigned long n = 0; n < step.count; ++n) {
            const float fraction = nx::pace::accumulate_frame_time(step.bits);
            uint32_t fraction_bits;
            std::memcpy(&fraction_bits, &fraction, sizeof fraction_bits);
            if (step.snapshot) nx::pace::mark_tick_snapshot();
            const nx::pace::PacingWord word = nx::pace::pacing_word();
            std::printf("frame=%lu dt=0x%08x flag=%d due=%u tick=%u fraction=0x%08x "
                        "word=0x%016llx renderer=0x%016llx%s\n",
                        ++frame, step.bits, step.flag, nx::pace::tick_due(),
                        nx::pace::pacing_tick(word), fraction_bits,
                        static_cast<unsigned long long>(word),
                        static_cast<unsigned long long>(nx::pace::pacing_word_for_renderer()),
                        step.snapshot ? " snapshot" : "");
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    if (std::strcmp(argv[1], "clock") == 0) return clock(argc - 2, argv + 2);
    std::fprintf(stderr, "paceprobe: unknown command %s\n%s", argv[1], kHelp);
    return 2;
}
