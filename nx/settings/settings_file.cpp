/*
 * Writes the settings as INI text, finds their path next to the executable, and reads or replaces
 * the file through the Windows API. A save formats the whole text first and then passes it to
 * replace_file, which goes through a temporary file so the old settings survive a failure.
 * Failures of replace_file leave a message in a per-thread buffer that last_error returns; the
 * read and path functions report failure by an empty result alone.
 */
#include "nx/settings/settings_file.h"

#include "nx/settings/settings_bindings.h"

#include <windows.h>

#include "nx/core/thread_text.h"

#include <cstdio>
#include <type_traits>
#include <vector>

namespace nx::settings {
namespace {

// Every text is one of this file's fixed messages with a Windows error number.
thread_local nx::ThreadText<256> t_last_error;
// A trivially destructible buffer needs no destructor run when a thread ends.
static_assert(std::is_trivially_destructible_v<decltype(t_last_error)>);

// Takes the error as a parameter so the caller reads GetLastError before any later API call can
// change it. A typical text ends in "(Windows error 5)".
void fail(const char* what, DWORD error) {
    char text[160];
    std::snprintf(text, sizeof text, "%s (Windows error %lu)", what,
                  static_cast<unsigned long>(error));
    t_last_error.set(text);
}

const char* flag(bool value) {
    return value ? "true" : "false";
}

void line(std::string& out, std::string_view key, std::string_view value) {
    out.append(key);
    out += '=';
    out.append(value);
    out += '\n';
}

// A bare bool would land in this overload and be written as 1 or 0, so callers wanting true or
// false go through flag.
void line(std::string& out, std::string_view key, std::int64_t value) {
    line(out, key, std::to_string(value));
}

} // namespace

std::string format_settings(const Settings& s, bool devmenu, const GameOptions& options,
                            const IntroFlags& intro) {
    std::string out;
    out.reserve(2048);
    out += "[Vorelin]\n";
    // read_player compares this number with 6 to decide how to read an identity pad map.
    line(out, "Version", 7);
    line(out, "devmenu", flag(devmenu));
    line(out, "Fps", s.Fps);
    line(out, "Fullscreen", s.Fullscreen ? 1 : 0);
    line(out, "WindowHeight", s.WindowHeight);
    line(out, "AntiAliasing", s.AntiAliasing);
    line(out, "MovieInterpolation", s.MovieInterpolation);
    line(out, "ButtonPrompts", s.ButtonPrompts);
    line(out, "MovementPreset", s.player1.MovementPreset);
    line(out, "SwapSticks", s.player1.SwapSticks ? 1 : 0);
    line(out, "P1Device", s.P1Device);
    line(out, "P2MovementPreset", s.player2.MovementPreset);
    line(out, "P2SwapSticks", s.player2.SwapSticks ? 1 : 0);
    line(out, "P2Device", s.P2Device);

    out += "\n[Progress]\n";
    line(out, "ZikkarIntroSeen", flag(intro.ZikkarIntroSeen));
    line(out, "VasternumIntroSeen", flag(intro.VasternumIntroSeen));
    line(out, "ZenvarIntroSeen", flag(intro.ZenvarIntroSeen));

    out += "\n[Game]\n";
    for (int i = 0; i < kGameOptionCount; ++i) {
        // Options that were not present in the loaded file, or were refused there, stay out of the
        // new one.
        if (!options[i].present) continue;
        if (game_option_is_boolean(i))
            line(out, game_option_name(i), flag(options[i].value != 0));
        else
            line(out, game_option_name(i), options[i].value);
    }

    for (int p = 0; p < 2; ++p) {
        const PlayerBindings& player = s.player(p);
        const std::string number = std::to_string(p + 1);
        out += "\n[Player" + number + ".Keyboard]\n";
        for (int a = 0; a < kActionCount; ++a) {
            const std::string_view name = key_name(player.key_codes[a]);
            // A code without a name is written by number, for example 186 as "VK186", which
            // parse_key_value turns back into 186. Writing "Key" would lose the code.
            if (name == "Key")
                line(out, action_name(a), "VK" + std::to_string(player.key_codes[a]));
            else
                line(out, action_name(a), name);
        }
        out += "\n[Player" + number + ".Gamepad]\n";
        // Action a occupies bits 4a to 4a + 3, so action 8 is read with a shift of 32.
        for (int a = 0; a < kPadActionCount; ++a)
            line(out, action_name(a),
                 pad_button_name(static_cast<int>((player.pad_map >> (4 * a)) & 0xF)));
    }
    return out;
}

std::wstring settings_path_beside(const std::wstring& module_path) {
    const std::size_t slash = module_path.rfind(L'\\');
    if (slash == std::wstring::npos) return {};
    return module_path.substr(0, slash + 1) + kSettingsFileName;
}

std::wstring executable_settings_path() {
    // 32768 characters covers the longest path Windows supports. A result equal to the buffer size
    // means the path was cut, so it is refused below.
    std::vector<wchar_t> buffer(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0 || n >= buffer.size()) return {};
    return settings_path_beside(std::wstring(buffer.data(), n));
}

std::optional<std::string> read_file_bytes(const std::wstring& path) {
    if (path.empty()) return std::nullopt;
    // Sharing write access lets the read succeed while another program still has the file open for
    // writing.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::nullopt;
    std::string bytes;
    LARGE_INTEGER size{};
    // The 1 GiB limit keeps the size within the DWORD that ReadFile takes. An empty file passes
    // and yields an empty string, not nullopt.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (1ll << 30);
    if (ok) {
        bytes.resize(static_cast<std::size_t>(size.QuadPart));
        std::size_t done = 0;
        // ReadFile may deliver less than asked for, so reading goes on until the buffer is full.
        // Zero bytes before that point means the file shrank; treating it as failure avoids an
        // endless loop and a tail of zero bytes.
        while (ok && done < bytes.size()) {
            DWORD got = 0;
            ok = ReadFile(file, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got,
                          nullptr) &&
                 got > 0;
            done += got;
        }
    }
    CloseHandle(file);
    if (!ok) return std::nullopt;
    return bytes;
}

bool replace_file(const std::wstring& path, std::string_view text) {
    if (path.empty()) {
        t_last_error.set("no settings path");
        return false;
    }
    if (text.size() > 0x7fffffffu) {
        t_last_error.set("settings text too large");
        return false;
    }
    // A read-only settings file is the user's way of saying "leave it": Windows
    // refuses to move over it, and the same answer is given everywhere.
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without the first test a file that does not
    // exist yet would look read-only and could never be created.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        fail("could not replace the read-only settings file", ERROR_ACCESS_DENIED);
        return false;
    }
    // Staying in the same folder keeps the move on one volume, and the process id keeps two
    // running copies of the program from sharing a temporary file.
    const std::wstring temp = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        fail("could not create the temporary settings file", GetLastError());
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
              written == text.size();
    if (!ok) fail("could not write the temporary settings file", GetLastError());
    // Data that may still sit in a cache is not yet the user's settings.
    if (ok && !FlushFileBuffers(file)) {
        fail("could not flush the temporary settings file", GetLastError());
        ok = false;
    }
    // The handle was opened without sharing, so the move below would fail while it is still open.
    CloseHandle(file);
    if (ok && !MoveFileExW(temp.c_str(), path.c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        fail("could not replace the settings file", GetLastError());
        ok = false;
    }
    // The message was stored before this call, so an error from the deletion cannot replace the
    // real cause.
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
}

const char* last_error() {
    return t_last_error.c_str();
}

} // namespace nx::settings
