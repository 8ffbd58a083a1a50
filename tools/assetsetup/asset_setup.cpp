/*
 * Builds a pack from the loose assets under a root folder, or hands out one prepared shader
 * translation. run() reads the arguments and picks between the two. The pack path gathers the
 * images, the romfs and the shader files in memory in one PackInput, checking each as it goes, and
 * calls the writer only after all have passed, so bad assets never lead to a write. A failed step
 * reports through say() and returns an exit status that run() passes on. run() must set the log
 * folder before setup() starts, or its messages would miss the log file.
 */
#include "tools/assetsetup/asset_setup.h"

#include "tools/packwriter/pack_writer.h"

#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace nx::assetsetup {
namespace {

namespace fs = std::filesystem;

// An image that must be present under assets with exactly `size` bytes; `entry` is its name inside
// the pack.
struct Image {
    const wchar_t* file;
    const char* entry;
    uint64_t size;
};

// Packed in this order, ahead of the shader files. The sizes are exact: subsdk0.image must have
// 0x944000 = 9715712 bytes, and one more or less ends the setup with kBadAssets.
constexpr Image kImages[] = {
    {L"main.image", "main.image", 0x3cce000},
    {L"subsdk0.image", "subsdk0.image", 0x944000},
    {L"subsdk1.image", "subsdk1.image", 0x715000},
    {L"sdk.image", "sdk.image", 0xcfb000},
};

// Eleven column names, compared as one string. add_shaders also demands eleven fields in each row,
// so a change of columns has to be made in both places.
constexpr const char* kResultsHeader = "hash\tgroup\tstage\tstages_using\tstatus\tms\tspv_bytes\t"
                                       "resources\ttranslator_messages\terror\tdraw_time_queries";

// Messages go to standard error and, when the tool knows the root, to the
// program's "assets-errors.log" there, which is what the player gets to see.
fs::path& log_root() {
    // Stays empty until run() has read a valid --root and --pack, so usage and translation
    // messages go to standard error alone.
    static fs::path root;
    return root;
}

void say(const std::string& text) {
    std::fprintf(stderr, "VorelinAssetSetup: %s\n", text.c_str());
    if (log_root().empty()) return;
    // Opened for appending and closed again for each message, so earlier text is kept. If it
    // cannot be opened the message is dropped here, as standard error already has it.
    FILE* log = _wfopen((log_root() / L"assets-errors.log").c_str(), L"ab");
    if (!log) return;
    std::fprintf(log, "VorelinAssetSetup: %s\n", text.c_str());
    std::fclose(log);
}

// Gives the path as UTF-8, copied element by element because u8string may return char8_t text.
std::string narrow(const fs::path& path) {
    auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

packwriter::ZipEntry entry(std::string name, std::vector<uint8_t> data) {
    packwriter::ZipEntry e;
    e.name = std::move(name);
    e.data = std::move(data);
    return e;
}

// nullopt means the file could not be opened or read. An empty file gives an empty vector instead,
// so callers that need content test for that themselves.
std::optional<std::vector<uint8_t>> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The error_code overload turns a failed query into false instead of an exception.
bool is_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

// Exactly sixteen lower-case hexadecimal digits: "0123456789abcdef" passes, the same text with "A"
// does not. A name built from a key therefore cannot hold a path separator.
bool shader_key(const std::string& text) {
    if (text.size() != 16) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, '\t')) fields.push_back(field);
    // getline yields no field after a final tab, so it is added here: "a\t" gives "a" from the
    // loop and "" from this line. Without it a record whose last column is empty would come out
    // one field short.
    if (!line.empty() && line.back() == '\t') fields.emplace_back();
    return fields;
}

// Adds the shader records and every file they name; false after saying why.
bool add_shaders(const fs::path& spirv, packwriter::PackInput& input) {
    fs::path table = spirv / L"results.tsv";
    auto text = read_file(table);
    if (!text || text->empty()) {
        say("Missing or empty " + narrow(table));
        return false;
    }
    std::string content(text->begin(), text->end());
    std::istringstream lines(content);
    std::string line;
    std::getline(lines, line);
    // Accepts CRLF line ends, here and for each row below.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line != kResultsHeader) {
        say(narrow(table) + " does not start with the shader record header");
        return false;
    }
    // The table is packed byte for byte; trimming touches only the parsed copy.
    input.files.push_back(entry("spirv/results.tsv", *text));
    // The header is row 1, so the first line after it is reported as row 2. Blank lines are
    // counted too, which keeps the numbers equal to those in an editor.
    size_t row = 1;
    while (std::getline(lines, line)) {
        ++row;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto fields = split_tabs(line);
        // The key is checked before it becomes part of a file name.
        if (fields.size() != 11 || !shader_key(fields[0])) {
            say(narrow(table) + " row " + std::to_string(row) + " is not a shader record");
            return false;
        }
        // Each row brings two files with it, and both are required whatever the row's status
        // column says.
        for (const char* extension : {".spv", ".resources"}) {
            fs::path file = spirv / (fields[0] + extension);
            auto bytes = read_file(file);
            if (!bytes || !is_file(file)) {
                say("Missing " + narrow(file) + " for the shader record of row " +
                    std::to_string(row));
                return false;
            }
            input.files.push_back(entry("spirv/" + fields[0] + extension, std::move(*bytes)));
        }
    }
    return true;
}

int setup(const fs::path& root, const fs::path& pack) {
    std::error_code error;
    if (fs::exists(pack, error)) return kDone; // an existing pack is never touched
    fs::path assets = root / L"assets";
    if (!fs::is_directory(assets, error)) return kDone; // nothing to pack: the program reports it

    packwriter::PackInput input;
    for (const Image& image : kImages) {
        fs::path file = assets / image.file;
        if (!is_file(file)) {
            say("Missing " + narrow(file));
            return kBadAssets;
        }
        // The size is compared first, so a wrong file is turned down without loading it.
        auto size = fs::file_size(file, error);
        if (error || size != image.size) {
            say(narrow(file) + " has " + std::to_string(size) + " bytes, expected " +
                std::to_string(image.size));
            return kBadAssets;
        }
        auto bytes = read_file(file);
        // Checked again on the bytes actually read, since the file can change or the read can stop
        // short after the size query.
        if (!bytes || bytes->size() != image.size) {
            say("Could not read " + narrow(file));
            return kBadAssets;
        }
        input.files.push_back(entry(image.entry, std::move(*bytes)));
    }
    fs::path romfs = assets / L"romfs" / L"romfs.bin";
    // The romfs has no fixed size; it only has to be there and not be empty.
    auto romfs_bytes = is_file(romfs) ? read_file(romfs) : std::nullopt;
    if (!romfs_bytes || romfs_bytes->empty()) {
        say("Missing or empty " + narrow(romfs));
        return kBadAssets;
    }
    input.romfs = std::move(*romfs_bytes);
    if (!add_shaders(assets / L"spirv", input)) return kBadAssets;

    std::string why;
    if (!packwriter::write_pack(pack.wstring(), input, packwriter::PackOptions{}, &why)) {
        say("Could not write " + narrow(pack) + ": " + why);
        return kWriteFailed;
    }
    return kDone;
}

// The folder of the running executable, not the working directory. GetModuleFileNameW returns the
// length without the terminator, so the resize cuts the buffer to the path itself.
fs::path tool_folder() {
    std::wstring path(32768, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return fs::path(path).parent_path();
}

// This build carries no shader translator; it serves only a pair prepared
// beside the tool under the shader key.
int translate(const fs::path& base) {
    // The last part of BASE is the key. For BASE "out\0123456789abcdef" the pair is read beside
    // the tool and written into "out" under the same names.
    std::string key = narrow(base.filename());
    fs::path prepared = tool_folder() / key;
    // concat appends to the file name itself, where operator/ would start a new path component.
    auto spv = read_file(fs::path(prepared).concat(L".spv"));
    auto resources = read_file(fs::path(prepared).concat(L".resources"));
    // Both halves must have been read before either is written.
    if (!shader_key(key) || !spv || !resources) {
        say("This build has no shader translator (shader " + key + ")");
        return kNoTranslator;
    }
    for (auto [extension, bytes] : {std::pair{L".spv", &*spv}, {L".resources", &*resources}}) {
        std::ofstream out(fs::path(base).concat(extension), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes->data()),
                  static_cast<std::streamsize>(bytes->size()));
        if (!out) {
            say("Could not write the translation of shader " + key);
            return kWriteFailed;
        }
    }
    return kDone;
}

int usage() {
    say("usage: VorelinAssetSetup --root DIR --pack PATH [--headless] | --translate CODE "
        "CONTROL BASE");
    return kBadArguments;
}

} // namespace

// Takes the arguments without the program name. --translate counts only in first place.
int run(const std::vector<std::wstring>& arguments) {
    if (!arguments.empty() && arguments[0] == L"--translate") {
        // Four are the option itself, CODE, CONTROL and BASE; only BASE is used.
        if (arguments.size() != 4) return usage();
        return translate(arguments[3]);
    }
    std::optional<fs::path> root, pack;
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::wstring& a = arguments[i];
        if (a == L"--headless") continue;
        // An option in last place, or one followed by an empty value, fails this test and ends in
        // usage(). The options may come in either order, and a repeated one keeps its last value.
        if ((a == L"--root" || a == L"--pack") && i + 1 < arguments.size() &&
            !arguments[i + 1].empty()) {
            (a == L"--root" ? root : pack) = fs::path(arguments[++i]);
            continue;
        }
        return usage();
    }
    if (!root || !pack) return usage();
    log_root() = *root;
    return setup(*root, *pack);
}

} // namespace nx::assetsetup
