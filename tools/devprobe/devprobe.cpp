// devprobe: the developer start's console probe. It drives the catalogue, the
// checkpoint package, the developer save and the start requests as the
// program links them, and prints what they answer; it checks nothing itself.
#include "nx/core/os.h"
#include "nx/dev/catalogue.h"
#include "nx/dev/checkpoint_package.h"
#include "nx/dev/destination_codes.h"
#include "nx/dev/dev_save.h"
#include "nx/dev/direct_start.h"
#include "nx/dev/direct_start_watches.h"
#include "nx/dev/script_pacing.h"
#include "nx/dev/story_script.h"

#include <windows.h>

#include <shellapi.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Also printed after a usage error, but then on standard error, so standard output carries only
// answers.
constexpr char kHelp[] =
    "usage: devprobe COMMAND ARGUMENTS\n"
    "\n"
    "  catalogue\n"
    "      The public part of every destination, in table order, as tab-separated\n"
    "      lines under a header line: id kind flags slot day stage floor title\n"
    "      description.\n"
    "  package ENTRY DIGEST\n"
    "      Extracts checkpoint entry ENTRY, whose SHA-256 must be DIGEST (64\n"
    "      upper-case hexadecimal digits), from dev-checkpoints.pak beside devprobe\n"
    "      to a temporary file. Prints \"package path=PATH\" (UTF-8), or\n"
    "      \"package error=TEXT\" and ends with status 1. The file is left in place.\n"
    "  import PATH SLOT\n"
    "      Makes the whole save at PATH (UTF-8) the developer save, checking the\n"
    "      checkpoint block of SLOT (0 to 19; \"-\" checks none). Prints\n"
    "      \"import code=N\" and, for code 1, \" save=PATH\" (the new developer save)\n"
    "      and \" block=SHA256\" (of the checked block). Ends with status 1 unless\n"
    "      the code is 1.\n"
    "  requests FILE\n"
    "      Runs the start-request script FILE, one command a line (blank lines and\n"
    "      lines beginning with # are skipped), and prints one line for each:\n"
    "        submit ID OVERRIDE STANDING DIFFICULTY [RESERVED]\n"
    "            submits {1, ID, OVERRIDE, STANDING, DIFFICULTY, RESERVED (-1\n"
    "            when left out), 0, 0, 0, 0}; prints \"submit N\", 1 accepted.\n"
    "        activate\n"
    "            activates the deferred request; prints \"activate N\".\n"
    "        begin-movie ID\n"
    "            begins movie destination ID on a copy of save.dat; prints\n"
    "            \"begin-movie N\" (1 begun, -1 wait, 0 refused or failed).\n"
    "        finish SERIAL RESULT TEXT\n"
    "            ends the request of SERIAL (0: whatever is there) with RESULT\n"
    "            and the rest of the line as its text; prints \"finish\".\n"
    "        status\n"
    "            prints \"status state=S active=A serial=N id=D result=R text=T\".\n"
    "      Ends with status 2 at the first line it cannot read, else 0.\n"
    "  script-hash FILE\n"
    "      Checks the story script FILE (a \"FLW0\" image) against the header rule\n"
    "      of the verified profiles, taking the size word (u32 at +4), the code\n"
    "      offset (+76) and the u32 at +72 from its own header and hashing the\n"
    "      whole file. Prints \"script-hash size=A code=B header72=C hashed=N\"\n"
    "      and then \" hash=0x...\" (64-bit FNV-1a, the trailer's 0/1 byte left\n"
    "      out) or \" refused=WHY\" and ends with status 1.\n"
    "  arcade ID\n"
    "      The one-byte arcade code of Kelderix floor ID and the floors it names:\n"
    "      \"arcade id=ID code=0xNN scene-floor=N script-floor=N extra=E remix=R\",\n"
    "      or \"arcade id=ID none\" and status 1 for another id. Then the jump\n"
    "      the floor's program makes past its name entry's start e:\n"
    "      \" target=+T trigger=+R\" (at e + R it continues at e + T), or\n"
    "      \" no-jump\" when it plays as written.\n"
    "  pace-wait FRAMES FPS\n"
    "      Runs a synthetic story script whose FRAMES-frame wait is a time-scaled\n"
    "      wait, presented at FPS frames per second with the 30 Hz ticks that\n"
    "      rate gives, through the story script pacing. Prints \"pace-wait\n"
    "      wait=FRAMES fps=FPS frames=N seconds=S\": the presented frames until\n"
    "      the script finished, and their time.\n"
    "  --help\n"
    "      This text.\n";

// Returns 2 so that a command can end with `return usage(...)`. Status 1 is kept for a command
// that ran and got a negative answer.
int usage(const char* text) {
    std::fprintf(stderr, "error: %s\n%s", text, kHelp);
    return 2;
}

// Writes the text without a line end; the caller adds the separators.
void print_field(const char* text) {
    // Tabs and line breaks would break the table; the catalogue has none.
    for (const char* c = text; *c; ++c) std::fputc(*c == '\t' || *c == '\n' ? ' ' : *c, stdout);
}

int catalogue() {
    std::printf("id\tkind\tflags\tslot\tday\tstage\tfloor\ttitle\tdescription\n");
    for (size_t i = 0; i < nx::dev::destination_count(); ++i) {
        nx::dev::DestinationRecord r{};
        // A record that cannot be copied ends the listing with status 1, after the rows before it
        // have been printed.
        if (!nx::dev::copy_destination(i, &r)) return 1;
        std::printf("%d\t%d\t%u\t%d\t%d\t%d\t%d\t", r.destination_id, r.kind, r.flags,
                    r.checkpoint_slot, r.day, r.stage, r.floor);
        print_field(r.title);
        std::fputc('\t', stdout);
        print_field(r.description);
        std::fputc('\n', stdout);
    }
    return 0;
}

int package(const char* entry, const char* digest) {
    // A UTF-16 unit takes at most 3 bytes in UTF-8, so this holds MAX_PATH units and the
    // terminator: 260 * 3 + 1 = 781 bytes.
    char path[MAX_PATH * 3 + 1];
    if (!nx::dev::prepare_isolated_checkpoint(entry, digest, nullptr, path, sizeof path)) {
        std::printf("package error=%s\n", nx::dev::checkpoint_error_text());
        return 1;
    }
    std::printf("package path=%s\n", path);
    return 0;
}

int import(const char* path, const char* slot_text) {
    // With "-" the import gets slot 0 and a null block pointer, and no block digest is printed.
    const bool with_block = std::strcmp(slot_text, "-") != 0;
    char* end = nullptr;
    const unsigned long slot = with_block ? std::strtoul(slot_text, &end, 10) : 0;
    // `end == slot_text` catches a word without digits, and `*end` catches a tail, as in "5x". For
    // "-" `end` is still null, so with_block has to be tested first.
    if (with_block && (end == slot_text || *end)) return usage("SLOT is a number or -");
    std::vector<uint8_t> block(nx::dev::kCheckpointBlockSize);
    const int code = nx::dev::import_dev_save(path, static_cast<uint32_t>(slot),
                                              with_block ? block.data() : nullptr);
    // The line is printed in pieces and closed below, so the code appears even when the import
    // failed.
    std::printf("import code=%d", code);
    if (code == 1) {
        std::printf(" save=%s", nx::os::utf8_from_wide(nx::dev::current_save_path()).c_str());
        // 64 hexadecimal digits and the terminator.
        char digest[65];
        if (with_block && nx::dev::sha256_text(block.data(), block.size(), digest))
            std::printf(" block=%s", digest);
    }
    std::printf("\n");
    return code == 1 ? 0 : 1;
}

void print_status() {
    nx::dev::DirectStartStatus s{};
    // The version is filled in before the call; everything else goes in as zero.
    s.version = 1;
    nx::dev::copy_start_status(&s);
    std::printf("status state=%d active=%u serial=%u id=%u result=%d text=%s\n", s.state, s.active,
                s.serial, s.destination_id, s.result, s.text);
}

// A whole decimal number that fits a 64-bit signed value.
bool number(const std::string& word, long long* out) {
    // Needed because strtoll leaves `end` at the terminator of an empty word, which would pass the
    // last test as 0.
    if (word.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno on overflow but never clears it, so an old value would refuse a good
    // number. With it cleared, 9223372036854775808 is refused as one past the largest value, and
    // "12x" because `end` stops at the x.
    errno = 0;
    *out = std::strtoll(word.c_str(), &end, 10);
    return errno == 0 && end && *end == 0;
}

// Runs the script line by line in this one process, so each command meets the state the earlier
// ones left.
int requests(const char* path) {
    // UTF-16 text never needs more units than its UTF-8 form has bytes, so the byte length plus a
    // terminator is enough room.
    std::wstring wide(std::strlen(path) + 1, L'\0');
    const int length =
        MultiByteToWideChar(CP_UTF8, 0, path, -1, wide.data(), static_cast<int>(wide.size()));
    // The returned length includes the terminator, because -1 was passed as the input length. A
    // failed conversion returns 0 and leaves an empty name, which then fails to open.
    wide.resize(length > 0 ? static_cast<size_t>(length - 1) : 0);
    std::ifstream script(wide.c_str());
    if (!script) return usage("cannot read the script");
    std::string line;
    // `at` counts skipped lines too, so the error names the line as an editor shows it.
    for (int at = 1; std::getline(script, line); ++at) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string command;
        // Reading a word skips leading blanks, so an indented # also starts a comment line.
        if (!(words >> command) || command[0] == '#') continue;
        std::vector<long long> n;
        std::string word;
        // Reads up to `most` numbers into n, then demands the end of the line. With (4, 5),
        // "submit 7 0 0 1" passes with four; "submit 7 0 0 1 -1 9" reads five and fails on the 9.
        auto numbers = [&](size_t least, size_t most) {
            while (n.size() < most && words >> word) {
                long long v = 0;
                if (!number(word, &v)) return false;
                n.push_back(v);
            }
            std::string extra;
            return n.size() >= least && !(words >> extra);
        };
        bool ok = true;
        // The numbers are parsed inside the condition. If that fails, no later branch matches the
        // command name either, so the line lands in the final else, just as an unknown command
        // does.
        if (command == "submit" && (ok = numbers(4, 5))) {
            nx::dev::DirectStartRequest r{};
            r.version = 1;
            // Values are read as 64-bit numbers and cut to the width of the field, so an ID of -1
            // is submitted as 4294967295.
            r.destination_id = static_cast<uint32_t>(n[0]);
            r.standing_override = static_cast<uint32_t>(n[1]);
            r.standing = static_cast<uint32_t>(n[2]);
            r.difficulty = static_cast<int32_t>(n[3]);
            r.reserved_minus_one = n.size() > 4 ? static_cast<int32_t>(n[4]) : -1;
            std::printf("submit %d\n", nx::dev::submit_start_request(&r));
        } else if (command == "activate" && (ok = numbers(0, 0))) {
            std::printf("activate %d\n", nx::dev::activate_queued_request());
        } else if (command == "begin-movie" && (ok = numbers(1, 1))) {
            std::printf("begin-movie %d\n",
                        nx::dev::begin_movie_destination(static_cast<uint32_t>(n[0])));
        } else if (command == "finish") {
            long long serial = 0, result = 0;
            std::string serial_word, result_word;
            // Parsed by hand rather than with numbers(), because free text follows the two numbers
            // and would be refused there as an extra word.
            ok = static_cast<bool>(words >> serial_word >> result_word) &&
                 number(serial_word, &serial) && number(result_word, &result);
            if (ok) {
                std::string text;
                // Skips the blanks after RESULT and takes the rest as it stands: "finish 0 3 not
                // found" ends the request with 3 and "not found". With nothing left on the line
                // the text stays empty.
                std::getline(words >> std::ws, text);
                nx::dev::finish_start_request(static_cast<uint32_t>(serial),
                                              static_cast<int32_t>(result), text.c_str());
                std::printf("finish\n");
            }
        } else if (command == "status" && (ok = numbers(0, 0))) {
            print_status();
        } else {
            ok = false;
        }
        if (!ok) {
            // Flushed first so that the answers already given come before the error when both
            // streams go to the same place.
            std::fflush(stdout);
            std::fprintf(stderr, "error: line %d cannot be read: %s\n", at, line.c_str());
            return 2;
        }
    }
    return 0;
}

int script_hash(const char* utf8_path) {
    // A path built from char8_t text is read as UTF-8; from plain char it would follow the code
    // page.
    std::ifstream file(
        std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8_path))),
        std::ios::binary);
    if (!file) {
        std::printf("script-hash error=cannot read the file\n");
        return 1;
    }
    const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), {}};
    const nx::dev::ScriptShape shape = nx::dev::shape_of_script(bytes.data(), bytes.size());
    // Printed before the hash is tried, so a refused script still shows the values taken from its
    // header.
    std::printf("script-hash size=%u code=%u header72=%u hashed=%u", shape.size_word,
                shape.code_offset, shape.header72, shape.hashed_bytes);
    uint64_t hash = 0;
    // The result is the reason for a refusal, or null when the hash was accepted and stored.
    if (const char* why = nx::dev::hash_story_script(bytes.data(), bytes.size(), shape, &hash)) {
        std::printf(" refused=%s\n", why);
        return 1;
    }
    std::printf(" hash=0x%016llx\n", static_cast<unsigned long long>(hash));
    return 0;
}

int arcade(const char* text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(text, &end, 10);
    // Parsed wider than needed so that too large an id is refused instead of cut: 4294967296 would
    // otherwise become 0. "-1" wraps to the largest 64-bit value and is refused as well.
    if (errno || end == text || *end || id > UINT32_MAX) return usage("arcade takes a decimal id");
    const int32_t code = nx::dev::arcade_code(static_cast<uint32_t>(id));
    if (code < 0) {
        std::printf("arcade id=%llu none\n", id);
        return 1;
    }
    // Bit 6 of the code is printed as extra and bit 7 as remix: 0x45 gives extra=1 remix=0, and
    // 0xC5 gives 1 for both.
    std::printf("arcade id=%llu code=0x%02X scene-floor=%u script-floor=%u extra=%d remix=%d", id,
                code, nx::dev::arcade_scene_floor(static_cast<uint32_t>(id)),
                nx::dev::arcade_script_floor(static_cast<uint32_t>(id)), (code >> 6) & 1,
                (code >> 7) & 1);
    uint32_t target = 0, trigger = 0;
    // The offsets are printed only when the call reports a jump. Either way the id was valid, so
    // the status is 0.
    if (nx::dev::arcade_entry_offsets(static_cast<uint32_t>(id), &target, &trigger))
        std::printf(" target=+%u trigger=+%u\n", target, trigger);
    else
        std::printf(" no-jump\n");
    return 0;
}

// The synthetic script's task, header and code, in this process's memory
// (the story task reads guest addresses, which are host addresses).
struct alignas(16) PaceScript {
    // Only the fields at the kTask offsets are filled in; position and wait counter start from the
    // zeroed bytes.
    uint8_t task[0x300];
    // Its size, 0x200, is also the size word written into the header and into the table row.
    uint8_t header[0x200];
    // The operand word, the frame wait and the closing zero, at positions 0, 1 and 2.
    uint32_t code[3];
};

// These three are globals because the input functions in pace_wait capture nothing. They are set
// anew for each presented frame, before the first instruction step.
uint32_t probe_tick = 1;
uint64_t probe_record = 0;
int probe_high = 0;

// memcpy lets a value of any plain type be stored at any byte offset without alignment or aliasing
// trouble.
template <typename T> void put(uint8_t* at, T value) {
    std::memcpy(at, &value, sizeof value);
}
template <typename T> T get(const uint8_t* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

int pace_wait(const char* frames_text, const char* fps_text) {
    char* end = nullptr;
    errno = 0;
    const unsigned long frames = std::strtoul(frames_text, &end, 10);
    // The upper limit also keeps the count within the 16 bits it gets in the operand word.
    if (errno || end == frames_text || *end || frames < 1 || frames > 10'000)
        return usage("FRAMES is 1 to 10000");
    end = nullptr;
    const double fps = std::strtod(fps_text, &end);
    // Written as a negated range so that "nan", which strtod accepts, is refused: every comparison
    // with it is false.
    if (end == fps_text || *end || !(fps >= 1 && fps <= 1000)) return usage("FPS is 1 to 1000");

    static PaceScript s;
    std::memset(&s, 0, sizeof s);
    const auto address = [](const void* p) { return reinterpret_cast<uint64_t>(p); };
    put<uint32_t>(s.header + 4, sizeof s.header);
    // Stored little-endian, these are the bytes "FLW0" that mark a story script.
    put<uint32_t>(s.header + 8, 0x30574c46);
    // Twenty distinct words at +32 to +108. The table row below repeats them with the same name
    // and size word, so that it describes this script.
    for (uint32_t i = 0; i < 20; ++i) put<uint32_t>(s.header + 32 + 4 * i, 0x100 + i);
    // The wait length sits in the upper half: 60 frames give 0x003C001D. The loop below reads it
    // back with a shift by 16.
    s.code[0] = (static_cast<uint32_t>(frames) << 16) + 29;
    s.code[1] = nx::dev::kFrameWait;
    s.code[2] = 0;
    std::strcpy(reinterpret_cast<char*>(s.task), "pzl_02_03_0000");
    put<uint64_t>(s.task + nx::dev::kTaskHeader, address(s.header));
    put<uint64_t>(s.task + nx::dev::kTaskCode, address(s.code));
    put<uint32_t>(s.task + nx::dev::kTaskPhase, 5);

    nx::dev::TimeScaledWaitRow row{};
    std::strcpy(row.name, "pzl_02_03_0000");
    row.size_word = sizeof s.header;
    for (uint32_t i = 0; i < 20; ++i) row.header_words[i] = 0x100 + i;
    // Both positions name the single frame wait, at index 1 of the code, and both lengths are its
    // frame count.
    row.positions[0] = 1;
    row.positions[1] = 1;
    row.lengths[0] = row.lengths[1] = static_cast<uint32_t>(frames);
    row.code = s.code;
    // One row in the first table; the other two are empty.
    const nx::dev::ScriptWaitTables tables{{&row, 1}, {}, {}};
    nx::dev::use_script_wait_tables(&tables);
    static const nx::dev::ScriptPacingInputs inputs{
        [] { return probe_tick; }, [] { return probe_record; }, [] { return probe_high; }};
    nx::dev::set_script_pacing_inputs(&inputs);

    // The game's interpreter: the operand word goes on, the frame wait is
    // done once the frames spent in it reach its length, the end finishes.
    const uint64_t task = address(s.task);
    nx::GuestContext ctx{};
    const float seconds = static_cast<float>(1.0 / fps);
    double clock = 0;
    // -1 means the script has not finished. It is still -1 if the loop runs out, and the status is
    // then 1.
    long presented = -1;
    // The cap ends a script that never finishes. It leaves ample room: 10000 frames at 30 Hz last
    // about 333 seconds, which is some 333333 presented frames at 1000 FPS.
    for (long frame = 0; frame < 1'000'000 && presented < 0; ++frame) {
        // The small addend makes up for rounding in the summed clock, which could otherwise fall
        // just short of a whole tick and report it one frame late.
        const double before = std::floor(clock * 30 + 1e-9);
        clock += 1.0 / fps;
        // Above 30 FPS a frame carries a tick only when the clock crosses a whole thirtieth: at 60
        // FPS the ticks run 0, 1, 0, 1. At 30 FPS or less every frame carries exactly one.
        probe_tick = fps <= 30 || std::floor(clock * 30 + 1e-9) > before ? 1 : 0;
        probe_high = fps > 30 ? 1 : 0;
        // The frame number, from 1, goes in the upper half and the bits of the float frame time in
        // the lower half.
        probe_record = (static_cast<uint64_t>(frame + 1) << 32) | std::bit_cast<uint32_t>(seconds);
        // Runs instructions until one yields or the script ends, all within one presented frame.
        // The operand word and the first pass of the wait therefore share frame 0.
        for (;;) {
            const nx::dev::ScriptStep step = nx::dev::script_instruction_step(task);
            ctx.x[0] = task;
            // For any other step the pacing holds the script for this frame: it yields with that
            // step, and this loop leaves position and counter as they are.
            if (step != nx::dev::ScriptStep::Execute &&
                step != nx::dev::ScriptStep::ExecuteUncounted) {
                nx::dev::yield_story_task(&ctx, step);
                break;
            }
            // Read after the step call, so that a change the call makes to the task is seen.
            const uint32_t position = get<uint32_t>(s.task + nx::dev::kTaskPosition);
            const uint32_t counter = get<uint32_t>(s.task + nx::dev::kTaskWaitCounter);
            const uint32_t word = s.code[position];
            if (word == 0) {
                // `frame` counts from 0, so the number of frames shown is one more.
                presented = frame + 1;
                break;
            }
            // If every step is Execute, a wait of 3 has counter + 1 equal to 1, 2 and 3 on frames
            // 0, 1 and 2. The third meets the length, the end word follows in the same frame, and
            // presented becomes 3.
            const bool next = word != nx::dev::kFrameWait || counter + 1 >= (s.code[0] >> 16);
            if (next) {
                put<uint32_t>(s.task + nx::dev::kTaskPosition, position + 1);
                // Cleared on every advance, so a wait starts counting from zero.
                put<uint32_t>(s.task + nx::dev::kTaskWaitCounter, 0);
                continue;
            }
            // An uncounted step still spends the presented frame but adds nothing to the wait.
            if (step != nx::dev::ScriptStep::ExecuteUncounted)
                put<uint32_t>(s.task + nx::dev::kTaskWaitCounter, counter + 1);
            nx::dev::yield_story_task(&ctx, nx::dev::ScriptStep::Yield);
            break;
        }
    }
    // Both are withdrawn before returning, because the tables and their row are locals of this
    // function.
    nx::dev::set_script_pacing_inputs(nullptr);
    nx::dev::use_script_wait_tables(nullptr);
    std::printf("pace-wait wait=%lu fps=%g frames=%ld seconds=%.3f\n", frames, fps, presented,
                presented / fps);
    return presented > 0 ? 0 : 1;
}

} // namespace

int main() {
    // The arguments in UTF-8 whatever the code page, as the paths are taken.
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) return usage("cannot read the arguments");
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i) texts.push_back(nx::os::utf8_from_wide(wide[i]));
    // CommandLineToArgvW returns one block for the array and its strings, freed with a single
    // LocalFree; the texts have been copied by then.
    LocalFree(wide);
    std::vector<const char*> argv;
    // These pointers lead into the strings of `texts`, so they are taken only once it is complete:
    // a later push_back could move the strings and leave them dangling.
    for (const std::string& t : texts) argv.push_back(t.c_str());
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    // Each command is matched together with its exact argument count, so a known command with too
    // few or too many arguments falls through to the usage error at the end.
    if (argc == 2 && std::strcmp(argv[1], "catalogue") == 0) return catalogue();
    if (argc == 4 && std::strcmp(argv[1], "package") == 0) return package(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "import") == 0) return import(argv[2], argv[3]);
    if (argc == 3 && std::strcmp(argv[1], "requests") == 0) return requests(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "script-hash") == 0) return script_hash(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "arcade") == 0) return arcade(argv[2]);
    if (argc == 4 && std::strcmp(argv[1], "pace-wait") == 0) return pace_wait(argv[2], argv[3]);
    return usage(argc < 2 ? "no command" : "unknown command or wrong arguments");
}
