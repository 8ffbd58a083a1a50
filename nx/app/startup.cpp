/*
 * Takes the program from its command line to the guest's return. The arguments become options, the
 * working directory moves to the executable's folder, missing standard streams go to log files,
 * and the assets are set up and opened before audio, controllers and input are connected and the
 * guest boots. The order matters, because log and asset names are relative and so depend on the
 * directory change. A failure on the way is written to standard error, and also shown in a message
 * box if that stream was unusable at launch.
 */
#include "nx/app/startup.h"

#include "nx/app/default_switches.h"
#include "nx/app/hook_census_report.h"
#include "nx/app/startup_options.h"
#include "nx/assets/pack.h"
#include "nx/assets/setup_tool.h"
#include "nx/core/boot.h"
#include "nx/core/os.h"
#include "nx/dev/dev_save.h"
#include "nx/dev/direct_start.h"
#include "nx/nvn/queue/replay_queue.h"
#include "nx/plat/audio_link.h"
#include "nx/plat/controller_sources.h"
#include "nx/plat/input_link.h"

#include <windows.h>

#include <shellapi.h>

#include "nx/core/console.h"
#include <cstdio>
#include <cwchar>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace nx {
namespace {

constexpr DWORD kPathCapacity = 32768;
// Returned for each failure before the guest boots; after that the status is whatever boot_guest
// gave.
constexpr int kStartupFailed = 2;

// GetStdHandle gives null when the process has no such stream and INVALID_HANDLE_VALUE on error.
// The file type test also turns down a handle value that no longer refers to anything open.
bool usable(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void write_line(const std::wstring& text) {
    nx::print(stderr, "%s\n", os::utf8_from_wide(text).c_str());
    std::fflush(stderr);
}

// Points a standard stream at a log file opened with mode "w". A GUI process
// started without standard handles has streams without a descriptor, which
// the C runtime's freopen refuses; the stream is first given a descriptor
// that names the file, then reopened as usual.
void redirect_stream(FILE* stream, int descriptor, DWORD which, const char* name) {
    if (_fileno(stream) < 0) {
        int fd = _open(name, _O_WRONLY | _O_CREAT | _O_TRUNC, _S_IREAD | _S_IWRITE);
        if (fd < 0) return;
        bool placed = _dup2(fd, descriptor) == 0;
        _close(fd);
        if (!placed) return;
#if !defined(_UCRT)
        // Only the older C runtime's FILE exposes this field; the UCRT's is opaque, so the step is
        // compiled out there.
        stream->_file = descriptor;
#endif
    }
    if (!std::freopen(name, "w", stream)) return;
    int opened = _fileno(stream);
    // freopen may pick another descriptor, so the standard number is pointed at the log too, for
    // code that writes to 1 or 2 directly.
    if (opened != descriptor) _dup2(opened, descriptor);
    intptr_t handle = _get_osfhandle(opened);
    // -1 is an invalid descriptor and -2 a standard stream with no file behind it. Any other value
    // becomes the process's standard handle, so Win32 callers of GetStdHandle reach the log as
    // well.
    if (handle != -1 && handle != -2) SetStdHandle(which, reinterpret_cast<HANDLE>(handle));
}

// One test covers both cases: for a missing path the call returns INVALID_FILE_ATTRIBUTES,
// 0xFFFFFFFF, which has the directory bit 0x10 set like any other.
bool missing_or_folder(const wchar_t* path) {
    return (GetFileAttributesW(path) & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

} // namespace

bool standard_error_usable() {
    return usable(STD_ERROR_HANDLE);
}

// The line is written first because the box blocks until it is dismissed.
void report_startup_error(const wchar_t* text, bool show_box) {
    write_line(text);
    if (show_box) MessageBoxW(nullptr, text, L"Vorelin: Solvane", MB_OK | MB_ICONERROR);
}

// Used when no pack was opened. Stops at the first missing file and names it in the message, which
// is left untouched on success.
bool check_loose_assets(std::wstring* message) {
    DWORD folder = GetFileAttributesW(L"assets");
    if (folder == INVALID_FILE_ATTRIBUTES || !(folder & FILE_ATTRIBUTE_DIRECTORY)) {
        *message = L"Missing assets.pak. Place it beside Vorelin.exe or pass its path with "
                   L"--assets-pak.";
        return false;
    }
    for (const wchar_t* path :
         {L"assets\\main.image", L"assets\\subsdk0.image", L"assets\\subsdk1.image",
          L"assets\\sdk.image", L"assets\\romfs\\romfs.bin", L"assets\\spirv\\results.tsv"}) {
        if (!missing_or_folder(path)) continue;
        wchar_t text[256];
        std::swprintf(text, 256,
                      L"Missing %ls. Run the Vorelin asset extractor to prepare assets.pak.", path);
        *message = text;
        return false;
    }
    return true;
}

int run_startup(const std::vector<std::wstring>& arguments, bool stderr_usable) {
    // Taken from the state at launch: once stderr is redirected below it would test as usable, and
    // a user without a console would see no box.
    const bool show_box = !stderr_usable;
    auto fail = [&](const std::wstring& text) {
        report_startup_error(text.c_str(), show_box);
        return kStartupFailed;
    };

    StartupOptions options;
    if (const wchar_t* text = parse_startup_options(arguments, &options)) return fail(text);

    // A destination ID of zero means none was asked for.
    if (options.destination_id) {
        dev::DirectStartRequest request{};
        request.version = 1;
        request.destination_id = options.destination_id;
        request.difficulty = -1;
        request.reserved_minus_one = -1;
        if (!dev::submit_start_request(request))
            return fail(L"Unknown or unavailable destination ID. Run --dev-menu to see the "
                        L"available destinations and IDs.");
    }
    if (options.dev_menu) dev::set_dev_menu_mode(true);

    std::wstring exe(kPathCapacity, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, exe.data(), kPathCapacity);
    // A result equal to the capacity means the path was cut short, so it is emptied and refused
    // below, as is a failed call's zero.
    exe.resize(n < kPathCapacity ? n : 0);
    size_t cut = exe.find_last_of(L'\\');
    if (n == 0 || n >= kPathCapacity || cut == std::wstring::npos)
        return fail(L"Could not locate the Vorelin executable.");
    // Keeps the trailing backslash: in C:\Games\Vorelin.exe the last one is at index 8, so nine
    // characters stay. Without it, a program in a drive's root would leave "C:", which means that
    // drive's current directory, not its root.
    exe.resize(cut + 1);
    if (!SetCurrentDirectoryW(exe.c_str()))
        return fail(L"Could not open the folder containing Vorelin.exe.");

    // Must follow the start request and the menu mode set above, since the condition reads both.
    // Only a result of 1 counts as success.
    if ((dev::start_pending() || dev::dev_menu_mode()) && dev::prepare_dev_save_copy() != 1)
        return fail(L"Could not prepare a temporary save for the requested DEV launch.");

    // Comes after the directory change so that the logs land beside the executable, and before
    // asset setup so that its output is caught.
    if (!stderr_usable) redirect_stream(stderr, 2, STD_ERROR_HANDLE, "vorelin-runtime.log");
    if (!usable(STD_OUTPUT_HANDLE))
        redirect_stream(stdout, 1, STD_OUTPUT_HANDLE, "vorelin-startup.log");

    if (assets::run_asset_setup(options.pack_path) != 0) {
        // NX_HEADLESS suppresses this one box by its mere presence, whatever its value.
        report_startup_error(
            L"Asset setup did not complete. See assets-errors.log beside Vorelin.exe.",
            show_box && !environment_switch_present("NX_HEADLESS"));
        return kStartupFailed;
    }

    bool given = !options.pack_path.empty();
    int pack =
        given ? assets::open_pack_at(options.pack_path.c_str()) : assets::open_default_pack();
    // Negative means a pack could not be read, and zero sends the start-up to the loose files
    // under assets instead.
    if (pack < 0) {
        if (given) {
            nx::print(stderr, "Could not read %s: %s\n",
                      os::utf8_from_wide(options.pack_path).c_str(), assets::last_error());
            return fail(L"Could not read the shared asset pack. Check the file passed to "
                        L"--assets-pak.");
        }
        nx::print(stderr, "assets.pak: %s\n", assets::last_error());
        return fail(L"assets.pak could not be opened after the launch attempt. See "
                    L"assets-errors.log for details.");
    }
    if (pack == 0) {
        std::wstring message;
        if (!check_loose_assets(&message)) return fail(message);
    }

    apply_default_switches();
    plat::connect_audio_output();
    plat::install_controller_sources();
    plat::connect_input_feeder();
    // Registered after the three connections above, so that the hooks they set are in place, and
    // before boot_guest, which may not return if the guest exits elsewhere.
    report_hook_census_at_exit();
    const int status = boot_guest();
    // When the guest's main returns, its last frames may still wait for the
    // replay thread: they are the game's as much as the others (presents,
    // dumps, write-backs), so the end waits for them. An exit from anywhere
    // else drops what is queued instead.
    nvn::wait_replay_idle();
    return status;
}

int run_program() {
    const bool stderr_ok = standard_error_usable();
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list) {
        report_startup_error(L"Could not read the launch arguments.", !stderr_ok);
        return kStartupFailed;
    }
    std::vector<std::wstring> arguments(list, list + count);
    // The list and its strings are one allocation, freed in one call once the strings have been
    // copied. The first argument is the program's own name, and it is passed on with the rest.
    LocalFree(list);
    return run_startup(arguments, stderr_ok);
}

} // namespace nx
