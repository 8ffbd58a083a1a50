// devprobe: the developer start's console probe. It drives the catalogue, the
// checkpoint package and the developer save as the program links them, and
// prints what they answer; it checks nothing itself.
#include "nx/core/os.h"
#include "nx/dev/catalogue.h"
#include "nx/dev/checkpoint_package.h"
#include "nx/dev/dev_save.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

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
    "  --help\n"
    "      This text.\n";

int usage(const char* text) {
    std::fprintf(stderr, "error: %s\n%s", text, kHelp);
    return 2;
}

void print_field(const char* text) {
    // Tabs and line breaks would break the table; the catalogue has none.
    for (const char* c = text; *c; ++c) std::fputc(*c == '\t' || *c == '\n' ? ' ' : *c, stdout);
}

int catalogue() {
    std::printf("id\tkind\tflags\tslot\tday\tstage\tfloor\ttitle\tdescription\n");
    for (size_t i = 0; i < nx::dev::destination_count(); ++i) {
        nx::dev::DestinationRecord r{};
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
    char path[MAX_PATH * 3 + 1];
    if (!nx::dev::prepare_isolated_checkpoint(entry, digest, nullptr, path, sizeof path)) {
        std::printf("package error=%s\n", nx::dev::checkpoint_error_text());
        return 1;
    }
    std::printf("package path=%s\n", path);
    return 0;
}

int import(const char* path, const char* slot_text) {
    const bool with_block = std::strcmp(slot_text, "-") != 0;
    char* end = nullptr;
    const unsigned long slot = with_block ? std::strtoul(slot_text, &end, 10) : 0;
    if (with_block && (end == slot_text || *end)) return usage("SLOT is a number or -");
    std::vector<uint8_t> block(nx::dev::kCheckpointBlockSize);
    const int code = nx::dev::import_dev_save(path, static_cast<uint32_t>(slot),
                                              with_block ? block.data() : nullptr);
    std::printf("import code=%d", code);
    if (code == 1) {
        std::printf(" save=%s", nx::os::utf8_from_wide(nx::dev::current_save_path()).c_str());
        char digest[65];
        if (with_block && nx::dev::sha256_text(block.data(), block.size(), digest))
            std::printf(" block=%s", digest);
    }
    std::printf("\n");
    return code == 1 ? 0 : 1;
}

} // namespace

int main() {
    // The arguments in UTF-8 whatever the code page, as the paths are taken.
    int argc = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!wide) return usage("cannot read the arguments");
    std::vector<std::string> texts;
    for (int i = 0; i < argc; ++i) texts.push_back(nx::os::utf8_from_wide(wide[i]));
    LocalFree(wide);
    std::vector<const char*> argv;
    for (const std::string& t : texts) argv.push_back(t.c_str());
    if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "catalogue") == 0) return catalogue();
    if (argc == 4 && std::strcmp(argv[1], "package") == 0) return package(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "import") == 0) return import(argv[2], argv[3]);
    return usage(argc < 2 ? "no command" : "unknown command or wrong arguments");
}
