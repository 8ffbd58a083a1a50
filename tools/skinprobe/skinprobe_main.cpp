// skinprobe: drives CPU skinning's real code (nx/skin) from the outside and
// prints one result line per command; never asserts.
#include "nx/core/console.h"
#include "nx/nvn/vulkan/context.h"
#include "nx/skin/draw_ranges.h"
#include "nx/skin/known_uniforms.h"
#include "nx/skin/palette_192.h"
#include "nx/skin/palette_smoothing.h"
#include "nx/skin/parallel80_pool.h"
#include "nx/skin/range_snapshot.h"
#include "nx/skin/skin_kernels.h"
#include "nx/skin/skin_programs.h"
#include "nx/skin/skin_reference.h"
#include "nx/skin/skin_runners.h"
#include "nx/skin/trajectory_smoothing.h"
#include "nx/skin/write_back_workers.h"
#include "tools/skinprobe/job_probe.h"
#include "tools/skinprobe/memo_probe.h"
#include "tools/skinprobe/probe_files.h"
#include "tools/skinprobe/ranges_probe.h"
#include "tools/skinprobe/smooth_probe.h"

#include <windows.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace {

using nx::skinprobe::read_file;
using nx::skinprobe::write_file;

// Printed whole to stdout by --help and to stderr after the message of usage_error. It is passed
// as plain text or as a %s argument, not as a format string, so a percent sign added here would
// print as itself.
constexpr const char* kUsage =
    "usage: skinprobe COMMAND [ARGUMENTS]\n"
    "\n"
    "Commands:\n"
    "  pool-stress JOBS   posts JOBS jobs of 1 to 64 chunks (a random count each)\n"
    "                     to the process-wide parallel80 helper pool, with a\n"
    "                     background job posted before about one job in 16, each\n"
    "                     under the renderer's Vulkan mutex as every poster holds\n"
    "                     it. Every chunk counts its runs. Prints one line:\n"
    "                       pool-stress jobs=N helpers=K pool_jobs=J chunks=C\n"
    "                       helper_chunks=H serial_jobs=S posted_chunks=P\n"
    "                       background_jobs=B wrong_chunks=W\n"
    "                     N: jobs posted; K: the pool's helper count; J, C, H, S:\n"
    "                     the pool's counters (jobs, chunks, chunks run by\n"
    "                     helpers, jobs run wholly on the poster); P: chunks the\n"
    "                     probe posted, background jobs' included; B: background\n"
    "                     jobs posted; W: chunks that did not run exactly once.\n"
    "                     The pool follows the VORELIN_PARALLEL80* switches.\n"
    "  kernel LAYOUT PALETTE SOURCE PRIOR FORM ACCEPT MXCSR OUTPUT\n"
    "                     skins the vertices of SOURCE once and writes the\n"
    "                     destination to OUTPUT (replaced whole, or left alone\n"
    "                     when it cannot be written). LAYOUT: 80 (with tangent:\n"
    "                     80-byte sources, 48-byte outputs) or 64 (64 and 32).\n"
    "                     PALETTE: the game's 64-byte matrices (three rows of\n"
    "                     four floats, 16 bytes unread). SOURCE: the source\n"
    "                     records; PRIOR: as many output records, the\n"
    "                     destination's contents before the call. FORM: scalar\n"
    "                     (validation, then the reference arithmetic), standard,\n"
    "                     repeat (the repeat-joint kernel), or runner N C (the\n"
    "                     chunked runner on a pool of N helpers, 0 to 8, chunks\n"
    "                     of C vertices as VORELIN_SKIN_CHUNK reads them).\n"
    "                     ACCEPT: 1 accepts the canonical NaN, 0 does not.\n"
    "                     MXCSR: the caller's control word, hex. Prints:\n"
    "                       ok CANON mxcsr WORD\n"
    "                       fail CODE INDEX J0 J1 J2 J3 mxcsr WORD\n"
    "                     CANON: vertices accepted with the canonical NaN;\n"
    "                     CODE: 11 palette value (INDEX a matrix), 12 joint\n"
    "                     index (J0..J3 the vertex's joints), 13 vertex value;\n"
    "                     WORD: MXCSR as the call left it, hex.\n"
    "  job LAYOUT PALETTE SOURCE PRIOR OUTPUT [--workers N] [--snapshot 0|1]\n"
    "                     hands the skin of the kernel command's files to the\n"
    "                     asynchronous skin workers as one job (PRIOR: the\n"
    "                     destination's guest bytes), joins it as a submit does,\n"
    "                     writes it back and writes the guest bytes to OUTPUT.\n"
    "                     --workers: 0, 1 or 2 (default 2; 0 runs the job at\n"
    "                     once); --snapshot 1 takes a snapshot of the\n"
    "                     destination (default 0: its w words are kept). The\n"
    "                     canonical NaN is never accepted here. Prints:\n"
    "                       job accepted workers K snapshot S queue-repairs Q\n"
    "                       worker-repairs R joined J\n"
    "                     or \"job refused WORD\" (small-fallback below 128\n"
    "                     vertices, invalid-fallback for a bad value or joint),\n"
    "                     then the three \"Async CPU skin\" statistics lines.\n"
    "  memo SCRIPT        runs the skin-output memo's operations, one a line of\n"
    "                     SCRIPT, over a 1 MiB guest area and a shadow area of\n"
    "                     the same size; numbers are decimal or 0x hex, P an\n"
    "                     offset into the area:\n"
    "                       add P COUNT STRIDE [nokeys]   records an output whose\n"
    "                                      keys are the area's bytes (none: nokeys)\n"
    "                       note P N       a recorded write of [P, +N) (its bytes\n"
    "                                      change)\n"
    "                       poke P N       the same bytes change unrecorded\n"
    "                       collect P N    copies [P, +N) into the shadow area and\n"
    "                                      locates the outputs there\n"
    "                       refresh P N    the write-back of that region: confirms\n"
    "                                      or drops its outputs\n"
    "                       epoch          the next submit\n"
    "                       compact        compacts the memo\n"
    "                       hit P A        the uniform readers' question of A bytes\n"
    "                       bytes P A      the same search, uncounted\n"
    "                       output P E G   E elements of G bytes at P\n"
    "                     Blank lines and lines from # are skipped. Each line is\n"
    "                     echoed, then its answer (\"ok\", \"true\" or \"false\"),\n"
    "                     one line per record:\n"
    "                       record P count C stride G pending|confirmed epoch E\n"
    "                       version V keys K location L|- [invalid]\n"
    "                     (L an offset into the shadow area) and the counters:\n"
    "                       records events memo_hits checked wrong checks epoch\n"
    "                     VORELIN_PARALLEL105 and VORELIN_PARALLEL141 apply.\n"
    "  ranges SCRIPT      runs the compute-written range map's operations, one a\n"
    "                     line of SCRIPT, over a 1 MiB guest area and a 16 MiB\n"
    "                     host-memory upload ring; numbers are decimal or 0x\n"
    "                     hex, P and N a byte offset into the area and a count:\n"
    "                       insert P N     claims and opens a destination shadow\n"
    "                       overlap P N    the entries overlapping [P, P+N)\n"
    "                       cover P N NEED ALIGN   the one entry serving it\n"
    "                       bind P N NEED ALIGN    binds it for a GPU read\n"
    "                       resolve P N NEED       makes its one writable home\n"
    "                       note storage|update P N   a graphics storage write\n"
    "                                      or a replay write into guest memory\n"
    "                       alignment A    the device's storage offset alignment\n"
    "                       pass           opens a render pass\n"
    "                       reset          empties the map\n"
    "                     Blank lines and lines from # are skipped. Each line is\n"
    "                     echoed, then its result (\"upload OFFSET\", \"not\n"
    "                     bound\", entries as [P, +N), ...) and one line of\n"
    "                     counters: entries bindings merged composed indirect\n"
    "                     accesses storage_mark copy_bound, and what was\n"
    "                     recorded: copies copied (bytes) barriers closes.\n"
    "  tables             prints the recognised programs the build ships, one a\n"
    "                     line, in the order they are tried:\n"
    "                       skin KEY DIGEST tangent|plain NAN_SWITCH\n"
    "                       morph KEY DIGEST STRIDE MODE\n"
    "                       vertex KEY\n"
    "                       palette BYTES source VERTICES STRIDE DIGEST\n"
    "                     DIGEST: FNV-1a 64 of the SPIR-V words, hex; STRIDE:\n"
    "                     destination bytes per element; MODE: 0 in place, 1\n"
    "                     from a separate base. A vertex KEY names a vertex\n"
    "                     shader whose draws wait for the skin they read. A\n"
    "                     palette row names a recognised skin's palette size\n"
    "                     and the source it is smoothed over (DIGEST: FNV-1a 64\n"
    "                     of the source bytes).\n"
    "                     Then the recognised models' palettes' sources:\n"
    "                       palette 192 VERTICES STRIDE BYTES DIGEST SLOT_KEY\n"
    "                       captured 12 MODEL VERTICES STRIDE DIGEST\n"
    "                       captured 9 SLOT VERTICES STRIDE DIGEST\n"
    "                       trajectory MODEL VERTICES STRIDE BYTES DIGEST\n"
    "                     DIGEST here: FNV-1a 64 of the source bytes, hex.\n"
    "  writeback GUEST SHADOW SNAPSHOT OUTPUT [--host-ready] [--simd 0|1] [--whole]\n"
    "                     writes one region back as the submit does: SHADOW (the\n"
    "                     computed bytes) over a copy of GUEST (as many bytes),\n"
    "                     against SNAPSHOT (the guest bytes when the range was\n"
    "                     made; \"-\" for none, and one shorter than the region\n"
    "                     is copied whole), and writes the resulting guest bytes\n"
    "                     to OUTPUT. --host-ready: the region is final on the\n"
    "                     host; --simd 1 with it compares 32-byte blocks (default\n"
    "                     0: 8-byte words, then bytes); --whole: copied whole, as\n"
    "                     NX_WRITE_BACK_WHOLE does. Prints:\n"
    "                       writeback BYTES stored STORED\n"
    "                     BYTES: the region's size; STORED: bytes of OUTPUT that\n"
    "                     differ from GUEST.\n"
    "  smooth SCRIPT      feeds palettes, one a line of SCRIPT, to the motion slot\n"
    "                     table and the slot palette history that smooth the\n"
    "                     recognised small skins between 30 Hz ticks:\n"
    "                       KEY FRAME TICK FRACTION FAST X Y Z [X Y Z ...]\n"
    "                     a palette of one matrix per X Y Z (no rotation, that\n"
    "                     translation; the first is the root the slot table\n"
    "                     follows) drawn in FRAME under slot KEY, with the pacing\n"
    "                     word of TICK, FRACTION (a float) and FAST (1: a fast\n"
    "                     frame); \"clear\" empties the table, the history and\n"
    "                     the trajectories.\n"
    "                     Blank lines and lines from # are skipped. Each line is\n"
    "                     echoed, then:\n"
    "                       slot S input|smoothed X,Y,Z ...\n"
    "                     S: the slot id; input when the palette came back as\n"
    "                     given, smoothed for the history's blend; then every\n"
    "                     returned matrix's translation.\n"
    "                     A line\n"
    "                       trajectory KEY FRAME TICK FRACTION FAST X Y Z\n"
    "                     is one dispatch of a rigid captured object's 1,280-byte\n"
    "                     palette (20 matrices, matrix k at X, Y + k, Z) through\n"
    "                     the palette chain's trajectory step: object KEY (its\n"
    "                     motion key's first word; 0 leaves the key incomplete)\n"
    "                     captured at X Y Z for the bound palette, with FRAME and\n"
    "                     the pacing word as the replay stamps them. The model's\n"
    "                     source is a stand-in of the probe's own, recognised by\n"
    "                     its own digest. Each such line is echoed, then:\n"
    "                       trajectory restart|kept|none ENTRIES input|smoothed X,Y,Z ...\n"
    "                     restart: the object's trajectory (re)started here;\n"
    "                     kept: it went on; none: it has no entry (removed, or\n"
    "                     the table emptied by a slow frame); ENTRIES: the\n"
    "                     table's entries; then all 20 returned translations.\n"
    "  --help             this text\n"
    "\n"
    "Input: command-line arguments, and the files job, kernel, memo, ranges, smooth and\n"
    "writeback name.\n"
    "Exit status: 0 when the command ran, 1 when OUTPUT could not be written, 2 on a\nusage error "
    "(an unreadable or ill-sized input file included).\n";

// Returns 2 so that a caller can write "return usage_error(...)" and give the process its usage
// status in one step. The message goes through %s, so command-line text built into it is not read
// as a format.
int usage_error(const char* message) {
    std::fprintf(stderr, "skinprobe: %s\n\n%s", message, kUsage);
    return 2;
}

// Plain decimal digits only: an empty string, a sign, a space or a 0x prefix is refused. After a
// refusal part-way, value holds the digits read so far, so callers must not use it unless the
// result is true.
bool parse_count(const char* text, uint64_t& value) {
    if (!*text) return false;
    value = 0;
    for (const char* p = text; *p; ++p) {
        // The limit is tested before the multiplication, so value * 10 + 9 cannot wrap. The
        // largest prefix let through is 1844674407370955160, which makes 18446744073709551609 the
        // largest number accepted; the six values above it that would still fit in 64 bits are
        // refused too.
        if (*p < '0' || *p > '9' || value > (UINT64_MAX - 9) / 10) return false;
        value = value * 10 + static_cast<uint64_t>(*p - '0');
    }
    return true;
}

// The record of one posted job, with a run counter per chunk. The 64 counters match the upper
// bound of the chunk distribution in pool_stress, so raising that bound means enlarging this array
// as well. The counters are atomic because chunks may run on helper threads, while count is a
// plain field and must not change while a job is running.
struct ChunkRuns {
    std::atomic<uint32_t> runs[64];
    uint32_t count = 0;
};

// The callback handed to the pool for both kinds of job; arg is the ChunkRuns given when the job
// was posted.
void run_chunk(void* arg, uint32_t index) {
    ChunkRuns& job = *static_cast<ChunkRuns*>(arg);
    // The bound keeps a stray index from touching the counters beyond the job. Relaxed order is
    // enough for the increment itself, since wrong_chunks reads the counters after run_chunks or
    // finish_background_job has returned.
    if (index < job.count) job.runs[index].fetch_add(1, std::memory_order_relaxed);
}

// Prepares a ChunkRuns for its next job. It must not be called while chunks of the previous job
// can still run, because a late increment would land in the new job's counts.
void start(ChunkRuns& job, uint32_t count) {
    job.count = count;
    // Clears all 64 counters and not just the first count, so nothing is left over when a small
    // job is followed by a larger one.
    for (auto& r : job.runs) r.store(0, std::memory_order_relaxed);
}

// Counts chunks, not surplus runs: with three chunks run 1, 0 and 3 times the answer is 2, one for
// the chunk that was missed and one for the chunk that was repeated.
uint64_t wrong_chunks(const ChunkRuns& job) {
    uint64_t wrong = 0;
    for (uint32_t i = 0; i < job.count; ++i) wrong += job.runs[i].load() != 1;
    return wrong;
}

// Posts foreground jobs one after another while a background job may still be pending from an
// earlier iteration, and checks the counters of each once it has finished. Wrong chunks do not
// change the return value, so a caller has to read wrong_chunks from the printed line. With jobs
// at 0 nothing is posted and the line is still printed.
int pool_stress(uint64_t jobs) {
    using nx::nvn::replay::Parallel80Pool;
    Parallel80Pool& pool = nx::nvn::replay::parallel80_pool();
    // The fixed seed makes runs with the same JOBS post the same sequence of chunk counts and
    // background jobs under the same standard library; what varies between runs is the thread
    // timing.
    std::mt19937 random(80);
    std::uniform_int_distribution<uint32_t> chunks(1, 64);
    std::uniform_int_distribution<uint32_t> one_in(0, 15);
    ChunkRuns job;
    // Declared outside the loop because a background job stays in flight across iterations, and
    // its chunks write here until finish_background_job returns.
    ChunkRuns background;
    bool background_posted = false;
    uint64_t posted = 0, background_jobs = 0, wrong = 0;
    for (uint64_t i = 0; i < jobs; ++i) {
        // Held for the whole iteration, so posting, finishing and running all happen under it. It
        // is released between iterations, even while a background job is still pending.
        std::lock_guard<std::recursive_mutex> hold(nx::nvn::vulkan_mutex());
        if (one_in(random) == 0) {
            // Posting finishes the one before, so its runs are final here.
            if (background_posted) {
                // The finish has to come before the counters are read and before start clears them
                // for the next job. Otherwise chunks still running would be judged too early, or
                // counted into the wrong job.
                pool.finish_background_job();
                wrong += wrong_chunks(background);
            }
            start(background, chunks(random));
            pool.post_background_job(&run_chunk, &background, background.count);
            background_posted = true;
            posted += background.count;
            ++background_jobs;
        }
        start(job, chunks(random));
        // The counters are read straight after this call, so the check relies on run_chunks
        // returning only when the job's chunks are done.
        pool.run_chunks(&run_chunk, &job, job.count);
        posted += job.count;
        wrong += wrong_chunks(job);
    }
    // The last background job has no later one to finish it. Without this step its chunks would go
    // unchecked, and helpers could still be writing to background after this function's stack
    // frame is gone.
    if (background_posted) {
        std::lock_guard<std::recursive_mutex> hold(nx::nvn::vulkan_mutex());
        pool.finish_background_job();
        wrong += wrong_chunks(background);
    }
    // Read after the last job has finished, so the totals are settled. The pool's own chunk total
    // can then be compared with posted, which the probe counted independently.
    const auto& s = pool.stats();
    std::printf("pool-stress jobs=%llu helpers=%d pool_jobs=%llu chunks=%llu helper_chunks=%llu "
                "serial_jobs=%llu posted_chunks=%llu background_jobs=%llu wrong_chunks=%llu\n",
                static_cast<unsigned long long>(jobs), pool.helper_count(),
                static_cast<unsigned long long>(s.jobs.load()),
                static_cast<unsigned long long>(s.chunks.load()),
                static_cast<unsigned long long>(s.helper_chunks.load()),
                static_cast<unsigned long long>(s.serial_jobs.load()),
                static_cast<unsigned long long>(posted),
                static_cast<unsigned long long>(background_jobs),
                static_cast<unsigned long long>(wrong));
    return 0;
}

// Reads up to 32 bits of hex with or without a 0x prefix; "0x" alone is refused because no digit
// follows. Unlike parse_count, it leaves value untouched on failure.
bool parse_hex(const char* text, uint32_t& value) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    if (!*text) return false;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        const int digit = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                 : -1;
        // Before another digit is added, v may hold at most 28 bits, so the result fits in 32.
        // "ffffffff" passes, since v is 0xfffffff before its eighth digit, and a ninth digit is
        // refused. Leading zeros do not count towards the limit.
        if (digit < 0 || v > 0xfffffff) return false;
        v = v * 16 + static_cast<uint64_t>(digit);
    }
    value = static_cast<uint32_t>(v);
    return true;
}

// What one kernel call reported, whichever form ran. The defaults matter: a form that does not set
// a field leaves zero in the printed line, such as the joints after a palette failure or the
// canonical count of the scalar form.
struct KernelOutcome {
    bool ok = false;
    int32_t code = 0;
    uint32_t index = 0;
    uint32_t joints[4] = {};
    uint64_t canonical = 0;
};

// Builds a separate pool with a chosen helper count, instead of the process-wide one that
// pool_stress uses. The pool is never deleted, so the reference stays valid until the process
// exits.
nx::nvn::replay::Parallel80Pool& probe_pool(int helpers) {
    using namespace nx::nvn::replay;
    // Static, so the lambda below can read it without a capture and it is still alive whenever the
    // switch is read after this function returns. It is shared between calls: a second call would
    // also change what an earlier pool's switch answers.
    static int wanted = 0;
    wanted = helpers;
    Parallel80Platform platform = win32_parallel80_platform();
    // Reports at least 6 hardware threads on a smaller machine and keeps the real number on a
    // larger one.
    platform.hardware_threads = std::max(platform.hardware_threads, 6);
    // Answers the helper-count switch with the requested number and reports any other switch as
    // unset, so the user's environment does not reach this pool through it.
    platform.read_switch = [](const char* name) -> std::optional<std::string> {
        if (std::strcmp(name, "VORELIN_PARALLEL80_HELPERS") == 0) return std::to_string(wanted);
        return std::nullopt;
    };
    return *new Parallel80Pool(platform);
}

// Checks the arguments first, then the files, and only then sets up the pool and runs the skin, so
// a usage error leaves OUTPUT untouched. The scalar form validates and skins from the game's
// matrices directly; the other forms first convert the palette and work from the converted copy. A
// skin that fails is still a result: it prints a fail line and returns 0.
int kernel(int argc, char** argv) {
    using namespace nx::nvn::replay;
    // kernel LAYOUT PALETTE SOURCE PRIOR FORM [N C] ACCEPT MXCSR OUTPUT
    if (argc < 10)
        return usage_error("kernel takes LAYOUT PALETTE SOURCE PRIOR FORM ACCEPT MXCSR OUTPUT");
    const std::string layout = argv[2];
    if (layout != "80" && layout != "64") return usage_error("kernel LAYOUT is 80 or 64");
    const bool tangents = layout == "80";
    const std::string form = argv[6];
    // Index of ACCEPT, which is where the common tail ACCEPT MXCSR OUTPUT begins. It is 7 for the
    // plain forms and moves to 9 for runner, whose N and C come in between.
    int next = 7;
    uint64_t helpers = 0, chunk = 0;
    if (form == "runner") {
        // The exact count of 12 is the program, the command, LAYOUT, three input files, FORM, N, C
        // and the three tail arguments.
        if (argc != 12 || !parse_count(argv[7], helpers) || helpers > 8 ||
            !parse_count(argv[8], chunk))
            return usage_error("kernel runner takes N (0 to 8 helpers) and C (a chunk size)");
        next = 9;
    } else if (form != "scalar" && form != "standard" && form != "repeat") {
        return usage_error("kernel FORM is scalar, standard, repeat or runner N C");
    }
    // For forms other than runner this demands exactly 10 arguments, so surplus ones are refused
    // and not ignored.
    if (argc != next + 3) return usage_error("kernel takes ACCEPT MXCSR OUTPUT after FORM");
    const std::string accept_text = argv[next];
    if (accept_text != "0" && accept_text != "1") return usage_error("kernel ACCEPT is 0 or 1");
    const bool accept = accept_text == "1";
    uint32_t mxcsr = 0;
    // The upper 16 bits of MXCSR are reserved, and loading a word with any of them set raises a
    // processor fault, so such a word is refused before _mm_setcsr sees it.
    if (!parse_hex(argv[next + 1], mxcsr) || (mxcsr & 0xffff0000u) != 0)
        return usage_error("kernel MXCSR is a 16-bit hex word");
    const char* output = argv[next + 2];

    std::vector<uint8_t> palette_bytes, src, prior;
    if (!read_file(argv[3], palette_bytes)) return usage_error("cannot read the palette file");
    if (!read_file(argv[4], src)) return usage_error("cannot read the source file");
    if (!read_file(argv[5], prior)) return usage_error("cannot read the prior-contents file");
    const size_t in_stride = tangents ? sizeof(SkinInputVertex80) : sizeof(SkinInputVertex64);
    const size_t out_stride = tangents ? sizeof(SkinOutputVertex48) : sizeof(SkinOutputVertex32);
    // The matrix count is passed on as 32 bits, so the size is bounded here before the cast below.
    // An empty palette file passes and gives m = 0.
    if (palette_bytes.size() % sizeof(PaletteMatrix) != 0 ||
        palette_bytes.size() / 64 > 0xffffffffu)
        return usage_error("the palette file is not a whole number of 64-byte matrices");
    if (src.size() % in_stride != 0 || src.size() / in_stride > 0xffffffffu)
        return usage_error("the source file is not a whole number of source records");
    const uint32_t n = static_cast<uint32_t>(src.size() / in_stride);
    // The product is taken in size_t, so a large vertex count cannot wrap in 32 bits. For example,
    // 240 source bytes in layout 80 are 3 vertices, and PRIOR must then be 3 * 48 = 144 bytes.
    if (prior.size() != size_t{n} * out_stride)
        return usage_error("the prior-contents file does not hold one output record per source");
    const uint32_t m = static_cast<uint32_t>(palette_bytes.size() / sizeof(PaletteMatrix));
    std::vector<PaletteMatrix> palette(m);
    // Copied into a vector of PaletteMatrix so the kernels read properly typed and aligned
    // matrices. With m at 0 the vector's pointer may be null, which memcpy must not be given.
    if (m) std::memcpy(palette.data(), palette_bytes.data(), palette_bytes.size());

    if (form == "runner") {
        // Read once, on the runner's first call.
        SetEnvironmentVariableA("VORELIN_SKIN_CHUNK", std::to_string(chunk).c_str());
    }
    Parallel80Pool* pool = form == "runner" ? &probe_pool(static_cast<int>(helpers)) : nullptr;
    // Starts as a copy of PRIOR, so bytes that a form does not write show their earlier contents
    // in OUTPUT. prior itself is kept apart, because the kernels also take it as an input of its
    // own.
    std::vector<uint8_t> dst = prior;
    KernelOutcome r;
    std::vector<SkinMatrix> converted;
    std::vector<SkinJoints> joints;
    const uint32_t saved = _mm_getcsr();
    // From here until the word is restored, validation, palette conversion and skinning all run
    // under the caller's rounding, masking and flag bits. Keep unrelated floating-point work out
    // of this stretch, since it could alter the flags that are reported.
    _mm_setcsr(mxcsr);
    if (form == "scalar") {
        // Also fills joints, which skin_vertices_scalar then takes, so the two calls must stay in
        // this order. ACCEPT has no effect on this form.
        r.ok = validate_skin_inputs(src.data(), palette.data(), n, m, tangents, joints, &r.code,
                                    &r.index);
        if (r.ok)
            skin_vertices_scalar(src.data(), palette.data(), dst.data(), n, m, tangents, joints);
        // The index names a vertex for this code, while for a palette failure it names a matrix,
        // so joints may be looked up by it only here.
        if (!r.ok && r.code == kSkinJointIndex)
            std::memcpy(r.joints, joints[r.index].data(), sizeof r.joints);
    } else if (!convert_skin_palette(palette.data(), m, converted, &r.index)) {
        // The conversion reports just the matrix index, so the code is set here. ok stays false,
        // and dst goes out as the unchanged PRIOR bytes.
        r.code = kSkinPaletteValue;
    } else {
        // Points into converted, which must therefore stay alive and unresized until the kernel or
        // runner has returned.
        const SkinPalette view{converted.data(), m};
        if (form == "runner") {
            r.ok = run_skin_chunks_on(*pool, tangents, view, src.data(), dst.data(), prior.data(),
                                      n, accept, &r.code, &r.index, r.joints, &r.canonical);
        } else {
            // The kernels share one signature, so the form and the layout pick a function here and
            // the call below is the same for all of them.
            const SkinKernelFn fn =
                form == "repeat"
                    ? (tangents ? &skin_kernel_with_tangents_repeat : &skin_kernel_plain_repeat)
                    : (tangents ? &skin_kernel_with_tangents : &skin_kernel_plain);
            r.ok = fn(src.data(), view, dst.data(), prior.data(), n, accept, &r.code, &r.index,
                      r.joints, &r.canonical);
        }
    }
    // Read before the caller's word is put back, so it includes any exception flags that the
    // skinning raised.
    const uint32_t after = _mm_getcsr();
    // Restored before the file is written and the result printed, so the probe's own library calls
    // do not run under unusual rounding or unmasked exceptions.
    _mm_setcsr(saved);
    // OUTPUT is written for failed skins as well, which lets a caller see what a failing form left
    // in the destination. Writing comes before printing, so status 1 comes without a result line
    // on stdout.
    if (!write_file(output, dst)) {
        std::fprintf(stderr, "skinprobe: cannot write %s\n", output);
        return 1;
    }
    if (r.ok)
        std::printf("ok %llu mxcsr 0x%04x\n", static_cast<unsigned long long>(r.canonical), after);
    else
        std::printf("fail %d %u %u %u %u %u mxcsr 0x%04x\n", r.code, r.index, r.joints[0],
                    r.joints[1], r.joints[2], r.joints[3], after);
    return 0;
}

// Runs one write-back in place on the bytes read from GUEST, then compares them with a copy taken
// beforehand. Options are parsed before any file is read.
int writeback(int argc, char** argv) {
    using namespace nx::nvn::replay;
    if (argc < 6) return usage_error("writeback takes GUEST SHADOW SNAPSHOT OUTPUT");
    WriteBackMode mode;
    bool host_ready = false;
    for (int k = 6; k < argc; ++k) {
        const std::string option = argv[k];
        if (option == "--host-ready") {
            host_ready = true;
        } else if (option == "--whole") {
            mode.whole = true;
        } else if (option == "--simd" && k + 1 < argc &&
                   (std::strcmp(argv[k + 1], "0") == 0 || std::strcmp(argv[k + 1], "1") == 0)) {
            // The increment consumes the option's value, so the loop does not take it for an
            // option of its own.
            mode.simd = argv[++k][0] == '1';
        } else {
            // A --simd without a following 0 or 1 also ends up here, and is reported under its own
            // name.
            return usage_error(("writeback does not take " + option).c_str());
        }
    }
    std::vector<uint8_t> guest, shadow, snapshot_bytes;
    if (!read_file(argv[2], guest)) return usage_error("cannot read the guest file");
    if (!read_file(argv[3], shadow)) return usage_error("cannot read the shadow file");
    // "-" means no snapshot at all, which differs from an empty snapshot file: the empty file is
    // still attached to the region, as a snapshot of zero bytes.
    const bool has_snapshot = std::strcmp(argv[4], "-") != 0;
    if (has_snapshot && !read_file(argv[4], snapshot_bytes))
        return usage_error("cannot read the snapshot file");
    const auto snapshot =
        std::make_shared<RangeSnapshot>(snapshot_bytes.begin(), snapshot_bytes.end());
    // The region has a single size for both buffers, so a shorter shadow would be read past its
    // end.
    if (shadow.size() != guest.size())
        return usage_error("the shadow file is not as long as the guest file");
    // The write-back changes guest itself, so this copy is the only record of the earlier bytes
    // for the count at the end.
    const std::vector<uint8_t> before = guest;
    WriteBackRegion region;
    region.source = shadow.data();
    // The region takes the address as an integer, here that of the vector's own storage. guest
    // must not be resized between this line and the write-back.
    region.guest = reinterpret_cast<uint64_t>(guest.data());
    region.size = guest.size();
    if (has_snapshot) region.snapshot = snapshot;
    region.host_ready = host_ready ? 1 : 0;
    write_back_one_region(region, mode);
    if (!write_file(argv[5], guest)) {
        std::fprintf(stderr, "skinprobe: cannot write %s\n", argv[5]);
        return 1;
    }
    // Counts changed bytes, not bytes written: if 01 02 03 becomes 01 05 03 the count is 1, even
    // when the whole region was copied over.
    uint64_t stored = 0;
    for (size_t i = 0; i < guest.size(); ++i) stored += guest[i] != before[i];
    std::printf("writeback %llu stored %llu\n", static_cast<unsigned long long>(guest.size()),
                static_cast<unsigned long long>(stored));
    // A failed flush gives status 1, so a result line lost on its way to a file or pipe does not
    // pass as success.
    return std::fflush(stdout) == 0 ? 0 : 1;
}

// Prints from the tables that the skinning code itself exposes, going through each in its stored
// order. A few sizes and shapes are literals here and have to be kept in step with those tables by
// hand.
int tables() {
    using namespace nx::nvn::replay;
    for (const RecognisedSkinProgram& p : recognised_skin_programs())
        nx::print(stdout, "skin %s %016llx %s %s\n", p.key,
                  static_cast<unsigned long long>(p.digest), p.tangents ? "tangent" : "plain",
                  p.nan_switch);
    for (const RecognisedMorphProgram& p : recognised_morph_programs())
        nx::print(stdout, "morph %s %016llx %u %u\n", p.key,
                  static_cast<unsigned long long>(p.digest), p.destination_stride, p.mode);
    for (const char* key : recognised_vertex_keys()) nx::print(stdout, "vertex %s\n", key);
    // The palette size and the stride of 80 are fixed text in the format; just the vertex count
    // and the digest come from the table.
    for (const SkinSourceDigest& d : skin_b_source_digests())
        nx::print(stdout, "palette 1792 source %u 80 %016llx\n", d.vertices,
                  static_cast<unsigned long long>(d.digest));
    // The smooth command's trajectory lines overwrite trajectory_models[0] in this same table. One
    // process runs one command, so that change does not show in what is printed here.
    const KnownSourceDigests& d = known_source_digests();
    nx::print(stdout, "palette 192 %u 80 %llu %016llx %08llx\n", kPalette192Vertices,
              static_cast<unsigned long long>(kPalette192SourceBytes),
              static_cast<unsigned long long>(d.skin_192),
              static_cast<unsigned long long>(kPalette192MotionKey));
    // Vertex count and stride of each captured model, matched by position with d.captured_models.
    // Reordering either one alone would print a digest beside the wrong shape.
    const uint32_t shapes[4][2] = {{298, 80}, {273, 80}, {79, 80}, {64, 64}};
    for (uint32_t m = 0; m < 4; ++m)
        nx::print(stdout, "captured 12 %u %u %u %016llx\n", m, shapes[m][0], shapes[m][1],
                  static_cast<unsigned long long>(d.captured_models[m]));
    for (uint32_t s = 0; s < 3; ++s)
        nx::print(stdout, "captured 9 %u 25 64 %016llx\n", s,
                  static_cast<unsigned long long>(d.paced_sources[s]));
    // Shapes and digests are paired by index here too. The byte size is multiplied in 64 bits
    // because both factors are narrower fields.
    for (uint32_t m = 0; m < 2; ++m) {
        const TrajectoryModelShape& t = kTrajectoryModelShapes[m];
        nx::print(stdout, "trajectory %u %u %u %llu %016llx\n", m, t.vertices, t.stride,
                  static_cast<unsigned long long>(uint64_t{t.vertices} * t.stride),
                  static_cast<unsigned long long>(d.trajectory_models[m]));
    }
    return 0;
}

} // namespace

// Runs one command per process and returns its status as the exit status. kernel, job and
// writeback receive the whole argument list and check it themselves; the other commands have their
// argument count checked here.
int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "pool-stress") {
        uint64_t jobs = 0;
        // The count is tested first because parse_count reads through its pointer at once, and
        // argv[2] is null when JOBS is left out.
        if (argc != 3 || !parse_count(argv[2], jobs))
            return usage_error("pool-stress takes JOBS, a whole number");
        return pool_stress(jobs);
    }
    if (command == "kernel") return kernel(argc, argv);
    if (command == "job") return job_probe(argc, argv);
    if (command == "writeback") return writeback(argc, argv);
    if (command == "tables") {
        if (argc != 2) return usage_error("tables takes no arguments");
        return tables();
    }
    if (command == "memo") {
        if (argc != 3) return usage_error("memo takes SCRIPT");
        // The script probes receive their streams as parameters, so results and errors go where
        // this function directs them.
        return memo_probe(argv[2], stdout, stderr);
    }
    if (command == "smooth") {
        if (argc != 3) return usage_error("smooth takes SCRIPT");
        return smooth_probe(argv[2], stdout, stderr);
    }
    if (command == "ranges") {
        if (argc != 3) return usage_error("ranges takes SCRIPT");
        return ranges_probe(argv[2], stdout, stderr);
    }
    // The joined string is a temporary that lives until the end of this statement, so the pointer
    // stays valid while usage_error prints it.
    return usage_error(("unknown command " + command).c_str());
}
