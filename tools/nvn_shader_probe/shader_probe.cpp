/*
 * Runs one shader inspection command per call and prints its result as text. run_shader_probe
 * picks a handler by the first argument, and the handler reads its input file whole, hands the
 * bytes or words to the nx::nvn functions and formats what they return. Handlers share no state,
 * so commands can run in any order. A handler returns 0 on success, 1 after reporting a failure
 * itself, and -1 when its arguments do not fit, which run_shader_probe turns into a usage error.
 */
#include "tools/nvn_shader_probe/shader_probe.h"

#include "nx/nvn/draw/uniform_extents.h"
#include "nx/nvn/shader/pipeline_key_hash.h"
#include "nx/nvn/shader/resources_record.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/spirv_rewrite.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace nx::probe {
namespace {

using namespace nx::nvn;

// Reads in binary mode so that no byte is translated; the hashes and word counts depend on the
// exact contents. An empty file gives an empty string, while nullopt means only that the file
// could not be opened.
std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Writes the words in the host's byte order, four bytes each, replacing an existing file. A path
// that cannot be opened shows up in the final test too, because the stream stays failed through
// the write.
bool write_file(const std::string& path, const std::vector<uint32_t>& words) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(words.data()), std::streamsize(words.size() * 4));
    return bool(out);
}

// Returns the text quoted as a JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8
// names keep their encoding.
std::string json_text(const std::string& text) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 up do not turn negative and land in
    // the control-character branch below.
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// Gives "[]" for an empty list and "[1, 15]" for the values 1 and 15; the separator goes before
// each value but the first, so no trailing comma can appear.
std::string json_list(const std::vector<uint32_t>& values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// Prints one member of reflect's JSON object. Pass last as true only when no member follows, since
// it drops the comma that JSON forbids before a closing brace.
void print_interface(std::FILE* out, const char* name, const std::vector<ShaderInterfaceVar>& vars,
                     bool last) {
    std::fprintf(out, "  \"%s\": [", name);
    for (size_t i = 0; i < vars.size(); ++i) {
        const ShaderInterfaceVar& v = vars[i];
        std::fprintf(out,
                     "%s\n    {\"location\": %d, \"component\": %d, \"component_kind\": %u, "
                     "\"components\": %u, \"array_length\": %u}",
                     i ? "," : "", v.location, v.component, unsigned(v.component_kind),
                     v.components, v.array_length);
    }
    // An empty list closes on the same line as "[]"; otherwise the bracket goes on a line of its
    // own.
    std::fprintf(out, "%s]%s\n", vars.empty() ? "" : "\n  ", last ? "" : ",");
}

// Loads a file as 32-bit words and reports its own errors, so callers only return 1 on false. It
// checks the size but not the contents: 20 bytes give 5 words, 10 bytes are refused, and an empty
// file passes with no words. Whether the words form a SPIR-V module is left to the functions that
// take them.
bool load_module(const std::string& path, std::vector<uint32_t>& words, std::FILE* err) {
    std::optional<std::string> bytes = read_file(path);
    if (!bytes) {
        std::fprintf(err, "error: cannot read %s\n", path.c_str());
        return false;
    }
    if (bytes->size() % 4 != 0) {
        std::fprintf(err, "error: %s: %zu bytes is not a whole number of words\n", path.c_str(),
                     bytes->size());
        return false;
    }
    words.resize(bytes->size() / 4);
    std::memcpy(words.data(), bytes->data(), bytes->size());
    return true;
}

// a[0] is the command's own name here and in the other handlers, so one FILE argument means a size
// of 2. The bytes are hashed as they are, with no check that they hold shader code.
int key_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2) return -1;
    std::optional<std::string> bytes = read_file(a[1]);
    if (!bytes) {
        std::fprintf(err, "error: cannot read %s\n", a[1].c_str());
        return 1;
    }
    std::fprintf(out, "key=%s sha1=%s bytes=%zu\n",
                 shader_key(bytes->data(), bytes->size()).c_str(),
                 sha1_hex(bytes->data(), bytes->size()).c_str(), bytes->size());
    return 0;
}

int hash712_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2) return -1;
    std::optional<std::string> bytes = read_file(a[1]);
    if (!bytes) {
        std::fprintf(err, "error: cannot read %s\n", a[1].c_str());
        return 1;
    }
    // This check has to come before the hash: hash_pipeline_state_key is given a pointer and no
    // length, so it cannot notice a short buffer itself.
    if (bytes->size() != pipeline_state_key_bytes) {
        std::fprintf(err, "error: %s holds %zu bytes, not a 712-byte state key\n", a[1].c_str(),
                     bytes->size());
        return 1;
    }
    // The width of 16 with zero padding keeps leading zeros, so the printed hash has the same
    // length for every key and can be compared as text.
    std::fprintf(out, "hash712=%016llx\n",
                 static_cast<unsigned long long>(hash_pipeline_state_key(bytes->data())));
    return 0;
}

int hashwords_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2) return -1;
    std::optional<std::string> bytes = read_file(a[1]);
    if (!bytes) {
        std::fprintf(err, "error: cannot read %s\n", a[1].c_str());
        return 1;
    }
    // Both conditions must hold for the file to be a key: whole words, and no more than
    // max_key_words of them. An 8-byte file is a key of 2 words, a 10-byte file is refused, and an
    // empty file is a valid key of 0 words.
    if (bytes->size() % 4 != 0 || bytes->size() / 4 > max_key_words) {
        std::fprintf(err, "error: %s holds %zu bytes, not a key of 0 to 384 words\n", a[1].c_str(),
                     bytes->size());
        return 1;
    }
    std::vector<uint32_t> words(bytes->size() / 4);
    // An empty vector may return a null data pointer, and memcpy must not be given one even for
    // zero bytes, so the copy is skipped for the empty key.
    if (!words.empty()) std::memcpy(words.data(), bytes->data(), bytes->size());
    std::fprintf(out, "hashwords=%016llx words=%zu\n",
                 static_cast<unsigned long long>(
                     hash_key_words(words.data(), static_cast<uint32_t>(words.size()))),
                 words.size());
    return 0;
}

// Loads and reflects the module before printing anything, so a failure leaves no partial JSON on
// out. The optional third argument is the resources record text itself, not a path.
int reflect_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2 && a.size() != 3) return -1;
    std::vector<uint32_t> words;
    if (!load_module(a[1], words, err)) return 1;
    ShaderReflection r;
    std::string error;
    if (!ReflectSpirv(words.data(), words.size(), r, error)) {
        std::fprintf(err, "error: %s: %s\n", a[1].c_str(), error.c_str());
        return 1;
    }
    // Already JSON text: the bare word null when no record was given, otherwise one of three
    // strings with their quotes included. An unreadable or mismatched record is reported as a
    // result and still exits with 0.
    std::string resources = "null";
    if (a.size() == 3) {
        std::vector<ResourceEntry> entries;
        if (!ParseResourcesRecord(a[2], entries))
            resources = "\"unreadable\"";
        else
            resources = check_resources_record(r, entries) ? "\"matched\"" : "\"mismatched\"";
    }
    std::fprintf(out, "{\n  \"stage\": %s,\n  \"entry\": %s,\n  \"local_size\": [%u, %u, %u],\n",
                 json_text(shader_stage_name(r.stage)).c_str(), json_text(r.entry_name).c_str(),
                 r.local_size[0], r.local_size[1], r.local_size[2]);
    std::fprintf(out, "  \"resources_record\": %s,\n  \"bindings\": [", resources.c_str());
    // Each entry starts with its own separator, so the first has none. Module names go through
    // json_text, as a quote or backslash in one would break the object.
    for (size_t i = 0; i < r.bindings.size(); ++i) {
        const ShaderBinding& b = r.bindings[i];
        std::fprintf(
            out,
            "%s\n    {\"set\": %u, \"binding\": %u, \"descriptor_type\": %u, \"count\": %u, "
            "\"name\": %s, \"role\": %u, \"role_name\": %s, \"slot\": %d, \"cbuf\": %d, "
            "\"handle_offset\": %d, \"storage_buffer_number\": %d, "
            "\"storage_buffer_offset\": %d, \"handle_buffer_unknown\": %s, \"image\": {\"dim\": "
            "%u, \"depth\": %u, \"arrayed\": %u, \"multisampled\": %u, \"sampled\": %u, "
            "\"format\": %u, \"component_kind\": %u}}",
            i ? "," : "", b.set, b.binding, b.descriptor_type, b.count, json_text(b.name).c_str(),
            unsigned(b.role),
            json_text(b.role == BindingKind::none ? "" : binding_kind_name(b.role)).c_str(), b.slot,
            b.cbuf, b.handle_offset, b.storage_buffer_number, b.storage_buffer_offset,
            b.handle_buffer_unknown ? "true" : "false", unsigned(b.image.dim),
            unsigned(b.image.depth), unsigned(b.image.arrayed), unsigned(b.image.multisampled),
            unsigned(b.image.sampled), b.image.image_format, unsigned(b.image.component_kind));
    }
    std::fprintf(out, "%s],\n", r.bindings.empty() ? "" : "\n  ");
    print_interface(out, "inputs", r.inputs, false);
    print_interface(out, "outputs", r.outputs, false);
    // The last members of the object, so no comma follows read_only_graphics. That answer needs
    // the raw words as well as the reflection, which is why words must live until here.
    std::fprintf(out,
                 "  \"input_builtins\": %s,\n  \"output_builtins\": %s,\n"
                 "  \"uses_support_buffer\": %s,\n  \"read_only_graphics\": %s\n}\n",
                 json_list(r.input_builtins).c_str(), json_list(r.output_builtins).c_str(),
                 r.uses_support_buffer ? "true" : "false",
                 spirv_is_read_only_graphics(r, words.data(), words.size()) ? "true" : "false");
    return 0;
}

// Accepts a number only when strtoull used the whole text: "0x10" gives 16, while "12x" stops at
// the x and is refused. Text too large for 64 bits comes back as the maximum value, which the
// 0xFFFFFFFF limit in patch_command then turns away.
bool parse_number(const std::string& text, uint64_t& value) {
    // Without this check an empty text would pass as 0, since strtoull would stop at once on the
    // terminator.
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoull(text.c_str(), &end, 0);
    return end && *end == '\0';
}

// Parses every option before it loads IN, so a usage error never touches OUT. The rewrites then
// work on one word vector in place, each seeing the result of the ones before it.
int patch_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() < 3) return -1;
    std::optional<std::vector<uint8_t>> classes;
    uint64_t mask = 0, shared = 0;
    bool clip_z = false;
    // Options start at index 3, after the command, IN and OUT. An option that lacks its value or
    // has one out of range fails its own branch and falls through to the final else, as an unknown
    // option does. A repeated option replaces the earlier value.
    for (size_t i = 3; i < a.size(); ++i) {
        const std::string& option = a[i];
        uint64_t value = 0;
        if (option == "--clip-z") {
            clip_z = true;
        } else if (option == "--classes" && i + 1 < a.size()) {
            const std::string& text = a[++i];
            if (text.size() != 16 || text.find_first_not_of("012") != std::string::npos) {
                // Returns 2 rather than -1 because the message is already printed; -1 would make
                // run_shader_probe add its general one.
                std::fprintf(err, "error: --classes takes 16 digits 0, 1 or 2\n");
                return 2;
            }
            // Starts a new vector, so a second --classes does not append to the first. Each digit
            // becomes its value: "0120..." begins with the bytes 0, 1, 2, 0, and the length check
            // above guarantees 16 of them.
            classes.emplace();
            for (char c : text) classes->push_back(uint8_t(c - '0'));
        } else if (option == "--mask" && i + 1 < a.size() && parse_number(a[i + 1], value) &&
                   value <= 0xFFFFFFFFu) {
            mask = value;
            ++i;
        } else if (option == "--shared" && i + 1 < a.size() && parse_number(a[i + 1], value) &&
                   value <= 0xFFFFFFFFu) {
            shared = value;
            ++i;
        } else {
            return -1;
        }
    }
    std::vector<uint32_t> words;
    if (!load_module(a[1], words, err)) return 1;
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    // The order of the pipeline rewrites, then the clip-depth rewrite.
    const bool vertex = classes && patch_vertex_input_types(words, classes->data());
    // Zero doubles as "not given" for shared and mask: the rewrite is skipped and its field prints
    // no, so --shared 0 acts like leaving the option out.
    const bool shrunk = shared && patch_shared_memory_size(words, uint32_t(shared));
    const bool unwritten = mask && patch_unwritten_inputs(words, uint32_t(mask));
    uint64_t clamp_mask = 0;
    // The one rewrite that needs no option. clamp_mask starts at zero so that the printed value is
    // defined whatever the call does with it.
    const bool clamped = clamp_uniform_indices(words, &clamp_mask);
    const bool depth = clip_z && patch_clip_z(words);
    // OUT is written even when every rewrite answered no, so it then holds the words as loaded.
    if (!write_file(a[2], words)) {
        std::fprintf(err, "error: cannot write %s\n", a[2].c_str());
        return 1;
    }
    std::fprintf(out,
                 "patch vertex_inputs=%s shared=%s unwritten=%s clamped=%s clip_z=%s "
                 "clamp_mask=%#llx words=%zu\n",
                 yes(vertex), yes(shrunk), yes(unwritten), yes(clamped), yes(depth),
                 static_cast<unsigned long long>(clamp_mask), words.size());
    return 0;
}

// Fills only the words of a ShaderRecord and asks both mask functions about it.
int masks_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2) return -1;
    ShaderRecord record;
    if (!load_module(a[1], record.words, err)) return 1;
    std::fprintf(out, "masks rewrite=%#llx written=%#llx\n",
                 static_cast<unsigned long long>(shader_rewrite_binding_mask(record)),
                 static_cast<unsigned long long>(shader_written_binding_mask(record)));
    // Done after both masks have been read and while record still exists, as it is a local that
    // ends with this function.
    forget_pending_masks(record);
    return 0;
}

// Needs the reflection as well as the words: the analysis takes both, and the bindings decide
// which extents are printed.
int extents_command(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.size() != 2) return -1;
    std::vector<uint32_t> words;
    if (!load_module(a[1], words, err)) return 1;
    ShaderReflection r;
    std::string error;
    if (!ReflectSpirv(words.data(), words.size(), r, error)) {
        std::fprintf(err, "error: %s: %s\n", a[1].c_str(), error.c_str());
        return 1;
    }
    const UniformExtents extents = analyze_uniform_static_extents(words.data(), words.size(), r);
    std::fprintf(out, "extents");
    // Only set-0 uniform blocks are listed, in reflection order. The comparison with
    // kExtentBindings must stay ahead of the indexing below, since it keeps b.binding inside
    // extents. A module without such blocks prints just "extents".
    for (const ShaderBinding& b : r.bindings)
        if (b.set == 0 && b.binding < kExtentBindings && b.role == BindingKind::uniform_block)
            std::fprintf(out, " %u=%u/%u", b.binding, extents[b.binding],
                         uniform_padded_size(false, extents[b.binding], 0, false));
    std::fprintf(out, "\n");
    return 0;
}

} // namespace

// The whole text is the fprintf format string, so a percent sign added to it has to be written
// twice.
void print_shader_probe_help(std::FILE* out) {
    std::fprintf(
        out, "usage: nvn_shader_probe COMMAND ARGUMENTS...\n"
             "Drives the shader records' real code from the outside; prints results, asserts\n"
             "nothing. Numbers are decimal or 0x-prefixed hexadecimal.\n\n"
             "  key FILE\n"
             "      The shader key of FILE's bytes as shader code. One line:\n"
             "      key=<16 hex digits> sha1=<40 hex digits> bytes=<size>\n"
             "  hash712 FILE\n"
             "      The graphics-pipeline map's hash of a 712-byte state key (FILE holds\n"
             "      exactly its bytes). One line: hash712=<16 hex digits>\n"
             "  hashwords FILE\n"
             "      The replay-pipeline memo's hash of a word key: FILE holds its words,\n"
             "      little-endian, 0 to 384 of them. One line:\n"
             "      hashwords=<16 hex digits> words=<count>\n"
             "  reflect FILE.spv [RESOURCES]\n"
             "      Reflects a SPIR-V module; RESOURCES is a resources record text (one\n"
             "      argument, e.g. \"cb3=s0b4 texTexture2D[c2:8]=s2b0\") applied after the naming\n"
             "      rules. JSON object: stage, entry, local_size, resources_record (null,\n"
             "      \"matched\", \"mismatched\" or \"unreadable\"), bindings (set, binding,\n"
             "      descriptor_type in VkDescriptorType numbers, count, name, role, role_name,\n"
             "      slot, cbuf, handle_offset, storage_buffer_number, storage_buffer_offset,\n"
             "      handle_buffer_unknown, image), inputs and outputs (location, component,\n"
             "      component_kind, components, array_length), input_builtins,\n"
             "      output_builtins, uses_support_buffer, read_only_graphics.\n"
             "  patch IN OUT [--classes DIGITS] [--mask N] [--shared BYTES] [--clip-z]\n"
             "      Applies the pipeline rewrites to IN in their order and writes OUT:\n"
             "      --classes, 16 digits 0 float, 1 unsigned, 2 signed, one per vertex\n"
             "      attribute location; --mask, fragment inputs the vertex stage does not\n"
             "      write; --shared, the compute shared-memory size; uniform indices are\n"
             "      always clamped; --clip-z maps clip depth to [0, w]. One line:\n"
             "      patch vertex_inputs=yes|no shared=yes|no unwritten=yes|no clamped=yes|no\n"
             "      clip_z=yes|no clamp_mask=<hex> words=<count>\n"
             "  masks FILE.spv\n"
             "      The binding masks of a module. One line:\n"
             "      masks rewrite=<hex> written=<hex>\n"
             "  extents FILE.spv\n"
             "      The static extents of the module's set-0 uniform blocks: the bytes each\n"
             "      can read (0: unbounded) and the size it is staged with. One line:\n"
             "      extents [BINDING=<extent>/<staged>]...\n");
}

// Dispatches on a[0] and settles the exit status for all commands. The test for an empty list
// comes first in the condition because a[0] does not exist then.
int run_shader_probe(const std::vector<std::string>& a, std::FILE* out, std::FILE* err) {
    if (a.empty() || a[0] == "--help" || a[0] == "-h") {
        print_shader_probe_help(out);
        // The same help answers both cases, but a missing command counts as a usage error and
        // gives 2, while asking for help succeeds with 0.
        return a.empty() ? 2 : 0;
    }
    int status = -1;
    if (a[0] == "key")
        status = key_command(a, out, err);
    else if (a[0] == "hash712")
        status = hash712_command(a, out, err);
    else if (a[0] == "hashwords")
        status = hashwords_command(a, out, err);
    else if (a[0] == "reflect")
        status = reflect_command(a, out, err);
    else if (a[0] == "patch")
        status = patch_command(a, out, err);
    else if (a[0] == "masks")
        status = masks_command(a, out, err);
    else if (a[0] == "extents")
        status = extents_command(a, out, err);
    else {
        std::fprintf(err, "error: unknown command %s (see --help)\n", a[0].c_str());
        return 2;
    }
    // -1 stays inside this unit: it is turned into a message and status 2 here, so callers see
    // only 0, 1 or 2.
    if (status == -1) {
        std::fprintf(err, "error: wrong arguments for %s (see --help)\n", a[0].c_str());
        return 2;
    }
    return status;
}

} // namespace nx::probe
