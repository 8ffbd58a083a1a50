// paceprobe: drives frame pacing from the outside and prints what it answers.
#include "facing_probe.h"
#include "nx/core/address_space.h"
#include "nx/core/console.h"
#include "nx/pace/clock.h"
#include "nx/pace/fused_multiply_add.h"
#include "nx/pace/gates.h"
#include "nx/pace/live_resolution.h"
#include "nx/pace/pace.h"
#include "nx/pace/retiming.h"
#include "smooth_probe.h"
#include "tests/nx/pace/live_resolution_fixture.h"
#include "tests/nx/pace/live_resolution_target.h"
#include "tower_probe.h"

#include <windows.h>

#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Covers the commands implemented here; print_help adds the texts of the other probes. Some usage
// errors of retime, liveres and liveres-target print this part alone.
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
    "  retime NAME T ARG...  calls one re-timing helper once, with the gate\n"
    "                  open (paced, not paused), the game's frame time T, no menu\n"
    "                  and no pointer on the camera, and prints its result.\n"
    "      T and every float ARG are the hexadecimal bits of a float (3c888889\n"
    "      is 1/60 s); INDEX and INPUT are decimal. NAME ARG...:\n"
    "        scale_by_frame_time X\n"
    "        frame_scaled_approach Z X K B\n"
    "        frame_scaled_approach_limited Z X K\n"
    "        frame_scaled_lerp Z A K\n"
    "        frame_scaled_decay_rate R D             (a camera object left unlocked)\n"
    "        frame_scaled_axis_step Z INPUT LO HI K   (the limits and rate as the\n"
    "                  game's values, lo negated as the game keeps it; fallback 0)\n"
    "        integrate_split_step A B C D V X\n"
    "        next_half_step_time A B\n"
    "        fused_multiply_add A B C\n"
    "      Prints result=0xBITS, or v=0xBITS x=0xBITS for integrate_split_step.\n"
    "  liveres STEP... runs live resolution on the test renderer (laid out at\n"
    "                  1080 lines, ample room, an idle GPU), one step after the\n"
    "                  other, with the trace on; the trace and a line per step\n"
    "                  go to standard output, in order.\n"
    "      STEP is one of:\n"
    "        renderer=H      the renderer laid out anew at H lines, ample room\n"
    "        capacity=BYTES  the render heap's room for live blocks, in bytes, or\n"
    "        capacity=H+H... the room the blocks of those heights take, or\n"
    "        capacity=all\n"
    "        request=H       the window side asks for H lines\n"
    "        pass            a main-loop pass without a message (it may claim)\n"
    "        pass=CODE       a pass that popped message CODE (30 and 16 resize)\n"
    "        passes=N        N passes without a message, one line for all\n"
    "        gpu=1|0         whether the wait for an idle GPU succeeds\n"
    "      Each step's line: STEP generation=G (requests only) rebuilds=N\n"
    "      status=S current=H completed=G renderer=WxH\n"
    "      (status: 0 none, 1 requested, 2 claimed, 3 applied, 4 rejected).\n"
    "  liveres-target H FILE.ppm  the same renderer on the real one (the Vulkan\n"
    "                  device, headless): the render heap's start is an NVN\n"
    "                  memory pool and main target 1 an RGBA8 NVN texture in its\n"
    "                  block. Laid out at the current height (the settings', 720\n"
    "                  lines by default; first changed to 1080, or to 720, when\n"
    "                  H is that height), each frame clears the target to blue\n"
    "                  (0,0,255) and draws its left half (x < width/2) yellow\n"
    "                  (255,255,0) through the queue; a change to H lines is\n"
    "                  asked for and claimed, one frame drawn, and the target's\n"
    "                  image read back into FILE.ppm (binary P6, RGB, rows top\n"
    "                  down).\n"
    "      Prints: before=WxH, then after=WxH status=S image=WxH and\n"
    "      picture=half-split or picture=wrong FIRST-WRONG-TEXEL; exits 0 only\n"
    "      when the change was applied and the picture is the half split.\n"
    "  --help          this text.\n";

// The presentation flag that flag_now reports to the pacing code. It is a global because the test
// hook takes a plain function pointer, which can carry no state. clock changes it per step, while
// retime leaves it at 1.
int g_flag = 1;
int flag_now() {
    return g_flag;
}

// One parsed clock argument. The frame time stays as raw float bits, so it reaches the clock
// without being rounded by a decimal conversion.
struct Step {
    uint32_t bits;
    int flag;
    unsigned long count;
    bool snapshot;
};

// The suffixes are optional but their order is fixed: flag, count, snapshot. "3c088889:0*4+s"
// gives flag 0, count 4 and a snapshot after each frame, while "3c088889+s*4" is refused because
// text follows the +s.
bool parse_step(const char* text, Step& step) {
    char* end = nullptr;
    // Fills in the defaults, flag 1, one frame and no snapshot, before the suffixes overwrite
    // them. step is therefore changed even when the text turns out to be invalid.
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
        // A count of 0 is refused as an error; it would otherwise be a step that feeds no frame
        // and prints no line.
        if (end == c || step.count == 0) return false;
    }
    // strcmp looks at all the remaining text, so +s matches just at the very end.
    if (std::strcmp(end, "+s") == 0) {
        step.snapshot = true;
        end += 2;
    }
    return *end == '\0';
}

// Feeds each step's frames to the clock and prints one line per frame. Steps are parsed as they
// are reached, so a bad one returns 2 after the lines of those before it. No arguments means no
// output and a result of 0.
int clock(int argc, char** argv) {
    nx::pace::set_presentation_flag_for_testing(&flag_now);
    // Counts on across steps: a step of two frames followed by a step of one prints frames 1, 2
    // and 3.
    unsigned long frame = 0;
    for (int i = 0; i < argc; ++i) {
        Step step;
        if (!parse_step(argv[i], step)) {
            nx::print(stderr, "paceprobe clock: not a step: %s\n", argv[i]);
            return 2;
        }
        // Has to be set before the frames are fed, so that flag_now answers with this step's flag
        // while they are processed.
        g_flag = step.flag;
        for (unsigned long n = 0; n < step.count; ++n) {
            // The order within a frame matters: the time is accumulated, then the snapshot is
            // marked, then the words are read. The printed words thus include the snapshot, while
            // the fraction is the value returned before it.
            const float fraction = nx::pace::accumulate_frame_time(step.bits);
            uint32_t fraction_bits;
            std::memcpy(&fraction_bits, &fraction, sizeof fraction_bits);
            if (step.snapshot) nx::pace::mark_tick_snapshot();
            // Read once, so that the tick and the word on the line come from the same value. The
            // renderer's word is fetched separately.
            const nx::pace::PacingWord word = nx::pace::pacing_word();
            nx::print(stdout,
                      "frame=%lu dt=0x%08x flag=%d due=%u tick=%u fraction=0x%08x "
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

// Accepts hexadecimal digits, with or without 0x, and nothing after them. bits is written on
// success alone.
bool parse_bits(const char* text, uint32_t& bits) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul) return false;
    bits = static_cast<uint32_t>(value);
    return true;
}

// Copies the bits instead of converting the number: 0x3c888889 becomes about 0.0166667, not
// 1015580809.0. memcpy does this without breaking the aliasing rules.
float as_float(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}
uint32_t as_bits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    return bits;
}

// Installed as the camera's host control, it answers 0 for whatever it is asked, which is the case
// of no pointer on the camera.
int64_t no_pointer(uint32_t, int32_t) {
    return 0;
}

// Parses all values first, then prepares the guest memory and the gate, then makes a single call.
// The name and the number of values are checked together at the call, so an unknown helper is
// reported after the set-up.
int retime(int argc, char** argv) {
    if (argc < 2) {
        nx::print(stderr, "paceprobe retime: NAME and T are needed\n%s", kHelp);
        return 2;
    }
    const std::string name = argv[0];
    // a[i - 1] holds argv[i], so a[0] is T and a[1] is the helper's first argument. argc is at
    // least 2 here, which guarantees that a[0] exists.
    std::vector<uint32_t> a(static_cast<size_t>(argc - 1));
    for (int i = 1; i < argc; ++i) {
        // The axis step's input is decimal.
        if (name == "frame_scaled_axis_step" && i == 3) {
            char* end = nullptr;
            // INPUT is the fourth word, after the name, T and Z. A negative value survives the
            // trip through the unsigned array: -1 is stored as 0xffffffff and cast back to -1 at
            // the call.
            a[2] = static_cast<uint32_t>(std::strtol(argv[i], &end, 10));
            if (end != argv[i] && *end == '\0') continue;
        } else if (parse_bits(argv[i], a[i - 1])) {
            continue;
        }
        nx::print(stderr, "paceprobe retime: not a value: %s\n", argv[i]);
        return 2;
    }
    // Commits the 64 KiB block around each address, because the helpers' values are read from
    // fixed guest addresses; the mask turns 0x12345 into 0x10000. The upper limit and the rate are
    // written later without being listed, so they must lie within one of these blocks.
    for (uint64_t address :
         {nx::pace::kGamePauseFlag, nx::pace::kGameFrameTime, nx::pace::kAxisLowerLimit})
        if (!nx::commit_guest_range(address & ~0xFFFFull, 0x10000)) {
            nx::print(stderr, "paceprobe retime: guest memory at %#llx refused\n",
                      static_cast<unsigned long long>(address));
            return 2;
        }
    // This flag, the cleared pause byte and T as the frame time set up the gate described in the
    // help. The two memory writes need the ranges committed above.
    nx::pace::set_presentation_flag_for_testing(&flag_now);
    nx::pace::set_camera_host_control(&no_pointer);
    *reinterpret_cast<uint8_t*>(nx::pace::kGamePauseFlag) = 0;
    *reinterpret_cast<uint32_t*>(nx::pace::kGameFrameTime) = a[0];
    // A block of zero bytes used as the camera object by the helpers that take one. Being static,
    // it starts zeroed and keeps its address until the process ends.
    alignas(16) static uint8_t camera[256] = {};
    const uint64_t cam = reinterpret_cast<uint64_t>(camera);
    // Gives argument i as a float. Helpers that take raw bits get a[i] directly, so the mix of
    // a[i] and f(i) below follows each helper's parameter types.
    const auto f = [&](size_t i) { return as_float(a[i]); };
    const size_t n = a.size() - 1; // values after T
    uint32_t result = 0;
    using namespace nx::pace;
    // Each branch tests the count along with the name before it indexes a, so no index goes past
    // the end. A known helper with the wrong count falls through to the same error as an unknown
    // one.
    if (name == "scale_by_frame_time" && n == 1) {
        result = scale_by_frame_time(a[1]);
    } else if (name == "frame_scaled_approach" && n == 4) {
        result = frame_scaled_approach(a[1], a[2], f(3), f(4));
    } else if (name == "frame_scaled_approach_limited" && n == 3) {
        result = frame_scaled_approach_limited(a[1], a[2], f(3));
    } else if (name == "frame_scaled_lerp" && n == 3) {
        result = frame_scaled_lerp(a[1], a[2], f(3));
    } else if (name == "frame_scaled_decay_rate" && n == 2) {
        result = frame_scaled_decay_rate(cam, a[1], f(2));
    } else if (name == "frame_scaled_axis_step" && n == 5) {
        // This helper's limits and rate are passed through guest memory, so they must be written
        // before the call. LO is stored exactly as given: the caller supplies the negated value.
        std::memcpy(reinterpret_cast<void*>(kAxisLowerLimit), &a[3], 4);
        std::memcpy(reinterpret_cast<void*>(kAxisUpperLimit), &a[4], 4);
        std::memcpy(reinterpret_cast<void*>(kAxisRate), &a[5], 4);
        result = frame_scaled_axis_step(cam, a[1], static_cast<int32_t>(a[2]), 0, 0, 0.0f);
    } else if (name == "integrate_split_step" && n == 6) {
        // Both are passed by address and printed after the call, starting from the last two
        // arguments. With two results to show, this branch prints its own line and returns.
        float v = f(5), x = f(6);
        integrate_split_step(f(1), f(2), f(3), f(4), &v, &x);
        nx::print(stdout, "v=0x%08x x=0x%08x\n", as_bits(v), as_bits(x));
        return 0;
    } else if (name == "next_half_step_time" && n == 2) {
        // This helper and the next return floats, hence as_bits; the results assigned directly
        // above are bit patterns already.
        result = as_bits(next_half_step_time(f(1), f(2)));
    } else if (name == "fused_multiply_add" && n == 3) {
        result = as_bits(fused_multiply_add(f(1), f(2), f(3)));
    } else {
        nx::print(stderr, "paceprobe retime: unknown helper or wrong count: %s\n%s", name.c_str(),
                  kHelp);
        return 2;
    }
    nx::print(stdout, "result=0x%08x\n", result);
    return 0;
}

// Decimal digits with nothing after them: "0x10" stops at the x and is refused. value is
// overwritten even when the result is false, so callers use it after a true result.
bool parse_number(const char* text, uint64_t& value) {
    char* end = nullptr;
    value = std::strtoull(text, &end, 10);
    return end != text && *end == '\0';
}

// Turns a capacity value into bytes. A single 720, 1080, 1440 or 2160 means the room for that
// height's blocks, so "1080" is not 1080 bytes; another plain number, such as 5000, is taken as
// bytes.
bool parse_capacity(const char* text, uint64_t& bytes) {
    if (std::strcmp(text, "all") == 0) {
        // The largest 64-bit value.
        bytes = ~uint64_t{0};
        return true;
    }
    if (!std::strchr(text, '+')) {
        char* end = nullptr;
        const uint32_t h = static_cast<uint32_t>(std::strtoul(text, &end, 10));
        if (end != text && *end == '\0' && (h == 720 || h == 1080 || h == 1440 || h == 2160)) {
            bytes = nx::test::blocks_bytes(h);
            return true;
        }
        return parse_number(text, bytes);
    }
    bytes = 0;
    // Adds up the heights between the plus signs, and a repeated height counts again: "1080+1080"
    // is twice the room of 1080. Each turn consumes a number or returns, so the loop ends. "720+"
    // fails because no number follows the plus.
    for (const char* p = text;;) {
        char* end = nullptr;
        const uint32_t h = static_cast<uint32_t>(std::strtoul(p, &end, 10));
        if (end == p || !(h == 720 || h == 1080 || h == 1440 || h == 2160)) return false;
        bytes += nx::test::blocks_bytes(h);
        if (*end == '\0') return true;
        if (*end != '+') return false;
        p = end + 1;
    }
}

// Runs the steps in order on one test renderer, whose state carries over between them. Returns 2
// for a step it cannot read and 1 as soon as the fixture counts a fault.
int liveres(int argc, char** argv) {
    // One stream, in the order things happen: the trace is written to
    // standard error.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    // From here on the standard error descriptor refers to the same output as standard output,
    // error messages included. Both streams are unbuffered, since two separate buffers on one
    // output would mix up the order.
    _dup2(_fileno(stdout), _fileno(stderr));
    // Sets the variable in the Win32 environment of this process, before the renderer is laid out
    // and the first step runs.
    SetEnvironmentVariableA("NX_RESOLUTION_TRACE", "1");
    using namespace nx::test;
    reset_renderer(1080);
    nx::GuestContext ctx{};
    for (int i = 0; i < argc; ++i) {
        const std::string step = argv[i];
        const size_t eq = step.find('=');
        const std::string key = step.substr(0, eq);
        // Points into argv rather than into the temporary string, and is an empty text when there
        // is no '='. The parsers refuse an empty text, so "request" on its own ends up as an
        // error.
        const char* value = eq == std::string::npos ? "" : argv[i] + eq + 1;
        uint64_t n = 0;
        uint64_t generation = 0;
        bool request = false;
        RenderFixture& f = render_fixture();
        // Remembered before the step, so that the line can print how many rebuilds this step
        // caused instead of the running total.
        const uint32_t rebuilds = f.rebuilds;
        if (key == "renderer" && parse_number(value, n) &&
            (n == 720 || n == 1080 || n == 1440 || n == 2160)) {
            reset_renderer(static_cast<uint32_t>(n));
        } else if (key == "capacity" && parse_capacity(value, n)) {
            f.capacity = n;
        } else if (key == "request" && parse_number(value, n) && n <= 0xFFFFFFFFull) {
            // The height is not limited to the four known ones here, so a script can ask for
            // another and read the resulting status. The change itself is left to a later pass.
            generation = nx::pace::request_live_resolution(static_cast<uint32_t>(n));
            request = true;
        } else if (step == "pass") {
            // A pass without a message has this spelling of its own; pass=0 is refused below.
            main_loop_pass(&ctx);
        } else if (key == "pass" && parse_number(value, n) && n != 0 && n <= 0xFFFFFFFFull) {
            main_loop_pass(&ctx, static_cast<uint32_t>(n));
        } else if (key == "passes" && parse_number(value, n)) {
            // The whole group gets one line, so its rebuilds figure is the sum over all N passes.
            for (uint64_t pass = 0; pass < n; ++pass) main_loop_pass(&ctx);
        } else if (key == "gpu" && (std::strcmp(value, "0") == 0 || std::strcmp(value, "1") == 0)) {
            f.gpu_idle = value[0] == '1';
        } else {
            nx::print(stderr, "paceprobe liveres: not a step: %s\n%s", argv[i], kHelp);
            return 2;
        }
        // Printed after the step has run, so trace output written during a step stands above that
        // step's line.
        nx::print(stdout, "%s", step.c_str());
        if (request)
            nx::print(stdout, " generation=%llu", static_cast<unsigned long long>(generation));
        nx::print(stdout, " rebuilds=%u status=%u current=%u completed=%llu renderer=%ux%u\n",
                  f.rebuilds - rebuilds, nx::pace::live_resolution_status(),
                  nx::pace::live_resolution_current_height(),
                  static_cast<unsigned long long>(nx::pace::live_resolution_completed_generation()),
                  renderer_width(), renderer_height());
        // Checked after printing, so the line of the step that caused the fault is still shown.
        if (f.faults) return 1;
    }
    return 0;
}

// Changes the resolution once on the real device and judges the result by the pixels read back.
// The sequence is: lay out, draw at the old height, request, one pass, draw again, read back,
// write the file. Returns 2 for bad arguments and 1 when a stage fails or the picture is wrong.
int liveres_target(int argc, char** argv) {
    using namespace nx::test;
    uint64_t height = 0;
    // The argument count is tested first, so argv[0] is not read when it is missing.
    if (argc != 2 || !parse_number(argv[0], height) ||
        (height != 720 && height != 1080 && height != 1440 && height != 2160)) {
        nx::print(stderr, "paceprobe liveres-target: H is 720, 1080, 1440 or 2160\n%s", kHelp);
        return 2;
    }
    if (!install_target_road()) return 1;
    // Laid out at the height live resolution takes for the current one (the
    // settings' until a change applies): a renderer laid out at another
    // height would make a request for that one look done without a rebuild.
    const uint32_t current = nx::pace::live_resolution_current_height();
    // A current height other than these three is laid out as 720.
    const uint32_t start = current == 1080 || current == 1440 || current == 2160 ? current : 720;
    reset_renderer(start);
    nx::pace::set_gpu_idle_wait_for_testing(nullptr);
    nx::GuestContext ctx{};
    // Asking for the height already in use would not show a change, so the renderer is first moved
    // away from it. With H = 720 and a start of 720 it goes to 1080 here and back to 720 below. If
    // this first change fails, there is no point in going on and the run ends with 1.
    if (height == start) {
        const uint32_t other = start == 720 ? 1080 : 720;
        nx::pace::request_live_resolution(other);
        main_loop_pass(&ctx);
        if (nx::pace::live_resolution_status() != nx::pace::kLiveResolutionApplied ||
            renderer_height() != other) {
            nx::print(stderr, "paceprobe liveres-target: the change to %u lines failed\n", other);
            return 1;
        }
    }
    // One frame at the old height has to go through before the change, so that the change meets a
    // target that has already been used.
    if (!draw_role1_target()) return 1;
    nx::print(stdout, "before=%ux%u\n", renderer_width(), renderer_height());
    nx::pace::request_live_resolution(static_cast<uint32_t>(height));
    main_loop_pass(&ctx);
    // Taken straight after the pass, so it describes the outcome of this request before the next
    // frame is drawn.
    const uint32_t status = nx::pace::live_resolution_status();
    // A failed draw does not end the run here: the image is still read back and written, and the
    // failure is reported as the picture's problem.
    const bool drawn = draw_role1_target();
    const TargetPicture picture = read_role1_target();
    nx::print(stdout, "after=%ux%u status=%u image=%ux%u\n", renderer_width(), renderer_height(),
              status, picture.width, picture.height);
    // An empty text means the picture is the expected half split; otherwise the text says what is
    // wrong.
    const std::string problem = drawn ? half_split_problem(picture) : "the frame was not drawn";
    if (problem.empty())
        nx::print(stdout, "picture=half-split\n");
    else
        nx::print(stdout, "picture=wrong %s\n", problem.c_str());
    // The file is written before the verdict is returned, so a wrong picture leaves an image to
    // look at as well.
    if (!write_ppm(picture, argv[1])) {
        nx::print(stderr, "paceprobe liveres-target: %s cannot be written\n", argv[1]);
        return 1;
    }
    // The status alone is not enough: the renderer must also have ended up at the height that was
    // asked for.
    const bool applied = status == nx::pace::kLiveResolutionApplied && renderer_height() == height;
    // The condition covers the whole && chain, so 0 needs all three: change applied, picture
    // correct and no faults counted.
    return applied && problem.empty() && render_fixture().faults == 0 ? 0 : 1;
}

// Takes the stream as a parameter because the text is the answer to --help but part of the error
// output otherwise.
void print_help(FILE* to) {
    nx::print(to, "%s", kHelp);
    nx::print(to, "%s", paceprobe::kSmoothHelp);
    nx::print(to, "%s", paceprobe::kFacingHelp);
    nx::print(to, "%s", paceprobe::kTowerHelp);
}

} // namespace

// Picks the command by exact name and returns its result as the exit code.
int main(int argc, char** argv) {
    // A missing command is a usage error, with the help on standard error and exit code 2. An
    // explicit --help prints the same text to standard output and returns 0. Testing argc first
    // keeps argv[1] from being read when it is absent.
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0) {
        print_help(argc < 2 ? stderr : stdout);
        return argc < 2 ? 2 : 0;
    }
    // Commands receive the arguments after their own name, so argv[0] inside them is their first
    // argument and argc may be 0.
    if (std::strcmp(argv[1], "clock") == 0) return clock(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "retime") == 0) return retime(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "smooth") == 0) return paceprobe::smooth(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "liveres") == 0) return liveres(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "facing") == 0) return paceprobe::facing(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "uploads") == 0) return paceprobe::uploads(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "tower") == 0) return paceprobe::tower(argc - 2, argv + 2);
    if (std::strcmp(argv[1], "liveres-target") == 0) return liveres_target(argc - 2, argv + 2);
    nx::print(stderr, "paceprobe: unknown command %s\n", argv[1]);
    print_help(stderr);
    return 2;
}
