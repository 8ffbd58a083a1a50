/*
 * Turns guest shader code and its control section into a cached record holding checked SPIR-V,
 * reflection and binding roles. LookupShaderRecord hashes the code into a key, finds the module
 * among the assets or has it translated, and hands the words to BuildShaderObject. It then adds
 * the binding masks and publishes the record. The cache mutex is held from the map search to
 * publication, so two threads asking for the same key build it once, while lookups of other keys
 * wait.
 */
#include "nx/nvn/shader/shader_cache.h"

#include "nx/assets/pack.h"
#include "nx/assets/setup_tool.h"
#include "nx/core/os.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/sha1.h"
#include "nx/nvn/shader/shader_masks.h"
#include "nx/nvn/shader/shader_switches.h"
#include "nx/nvn/shader/spirv_check.h"

#include <cstring>

namespace nx::nvn {
namespace {

namespace cs = control_section;

// Copied with memcpy, so the control section needs no particular alignment; the word is taken in
// host byte order.
uint32_t control_word(const void* control, size_t offset) {
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t*>(control) + offset, 4);
    return v;
}

unsigned long long address_of(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p));
}

void write_dump(const std::string& path, const void* bytes, size_t size) {
    std::FILE* file = nx::os::open_file_utf8(path, "wb");
    if (!file) return;
    std::fwrite(bytes, 1, size, file);
    std::fclose(file);
}

// SPIR-V is a stream of 32-bit words, so a size that is no multiple of 4 cannot be a module.
bool usable_module(const std::string& bytes) {
    return !bytes.empty() && bytes.size() % 4 == 0;
}

} // namespace

ShaderCache& shader_cache() {
    static ShaderCache cache;
    return cache;
}

bool read_shader_asset(const std::string& path, std::string& out) {
    const int pack = nx::assets::open_default_pack();
    // A negative result ends the read here, without trying the loose file.
    if (pack < 0) return false;
    if (pack == 1) {
        // Pack entries are named relative to the assets directory: "<data
        // root>/assets/spirv/x.spv" becomes "spirv/x.spv". Paths outside it are refused.
        const std::string root = nx::os::data_root() + "/assets/";
        if (path.compare(0, root.size(), root) != 0) return false;
        const std::string entry = path.substr(root.size());
        if (!nx::assets::has_entry(entry.c_str())) return false;
        uint8_t* buffer = nullptr;
        uint64_t size = 0;
        if (!nx::assets::read_entry_alloc(entry.c_str(), &buffer, &size)) {
            render_log("nvn: package shader read failed: %s", nx::assets::last_error());
            return false;
        }
        out.assign(reinterpret_cast<const char*>(buffer), size_t(size));
        nx::assets::free_buffer(buffer);
        return true;
    }
    std::FILE* file = nx::os::open_file_utf8(path, "rb");
    if (!file) return false;
    bool ok = false;
    if (nx::os::seek64(file, 0, SEEK_END) == 0) {
        const int64_t length = nx::os::tell64(file);
        if (length >= 0 && uint64_t(length) <= SIZE_MAX) {
            out.assign(size_t(length), '\0');
            // An empty file counts as read, which lets the caller tell it from a missing one.
            // After a short read `out` already has its full size, so its content means nothing
            // unless the result is true.
            ok = length == 0 ||
                 nx::os::read_at(file, 0, out.data(), uint64_t(length)) == uint64_t(length);
        }
    }
    std::fclose(file);
    return ok;
}

// The control words are copied before the magic is judged, so a record that fails on the magic
// still shows what was read. On any failure the record may be half filled and must not be
// published. `complete` is left for the caller, who has the masks still to add.
bool BuildShaderObject(const void* code, const void* control, std::vector<uint32_t>&& words,
                       const std::string* resources, ShaderRecord& record, std::string& error) {
    // Has to come before the reset, while the record is still the one those masks were computed
    // for.
    forget_pending_masks(record);
    record = ShaderRecord{};
    auto fail = [&](const char* text) {
        error = text;
        return false;
    };
    if (!control) return fail("control section without magic 0x98761234");
    record.control_valid = control_word(control, cs::magic) == cs::magic_value;
    for (int i = 0; i < 4; ++i)
        record.control_words[i] = control_word(control, cs::word_6f8 + 4 * i);
    record.control_word_708 = control_word(control, cs::word_708);
    record.control_local_xy[0] = control_word(control, cs::local_size_x);
    record.control_local_xy[1] = control_word(control, cs::local_size_y);
    record.control_local_z = control_word(control, cs::local_size_z);
    record.shared_memory_bytes = control_word(control, cs::shared_memory_size);
    if (!record.control_valid) return fail("control section without magic 0x98761234");
    const uint32_t code_size = record.control_words[3];
    // Subtracting 1 makes a size of 0 wrap to 0xFFFFFFFF, so one comparison refuses both 0 and
    // sizes above the maximum.
    if (code_size - 1 >= cs::max_code_size) return fail("implausible code block size");
    if (!code) return fail("implausible code block size");
    record.key = shader_key(code, code_size);
    // Reflection and the check both read `words`, so they must run before the move below empties
    // it.
    if (!ReflectSpirv(words.data(), words.size(), record.reflection, error)) return false;
    // Reflection reads what it needs; the driver reads everything.
    if (!check_spirv_module(words.data(), words.size(), error)) return false;
    record.stage = record.reflection.stage;
    record.words = std::move(words);
    const uint32_t data_size = record.control_words[1];
    const uint32_t data_offset = record.control_words[2];
    if (data_size != 0) {
        // In 64 bits: an offset near 4 GiB must not wrap into range.
        if (uint64_t(data_size) + data_offset > code_size)
            return fail("constant data outside the code block");
        const auto* bytes = static_cast<const uint8_t*>(code) + data_offset;
        record.constant_data.assign(bytes, bytes + data_size);
    }
    if (record.stage == ShaderStage::compute) {
        const uint32_t raw[3] = {record.control_local_xy[0], record.control_local_xy[1],
                                 record.control_local_z};
        // A zero dimension counts as 1, so a raw size of 8, 0, 0 becomes 8, 1, 1.
        for (int i = 0; i < 3; ++i) record.local_size[i] = raw[i] ? raw[i] : 1;
    }
    // With no resources text the bindings keep what reflection gave them. An empty text is valid
    // too and changes nothing.
    if (resources) {
        std::vector<ResourceEntry> entries;
        if (!ParseResourcesRecord(*resources, entries)) return fail("unreadable resources record");
        if (!check_resources_record(record.reflection, entries))
            return fail("resources record does not match the SPIR-V");
    }
    return true;
}

const ShaderRecord* LookupShaderRecord(const void* code, size_t code_readable,
                                       const void* control) {
    if (!code || !control) return nullptr;
    const uint32_t magic = control_word(control, cs::magic);
    const uint32_t code_size = control_word(control, cs::code_size);
    if (magic != cs::magic_value || code_size < 1 || code_size > cs::max_code_size) {
        render_log("nvn: shader control %llx: bad section (magic %08x, code size %#x)",
                   address_of(control), magic, code_size);
        return nullptr;
    }
    // Tested before hashing, because shader_key reads all code_size bytes.
    if (code_size > code_readable) {
        render_log("nvn: shader control %llx: code size %#x runs past its memory pool",
                   address_of(control), code_size);
        return nullptr;
    }
    const std::string key = shader_key(code, code_size);
    ShaderCache& cache = shader_cache();
    std::lock_guard hold(cache.mutex);
    // A null record is returned as it is, so a key that failed once is not built again.
    if (auto it = cache.records.find(key); it != cache.records.end()) return it->second.get();
    const std::string dir = nx::os::data_root() + "/assets/spirv/";
    if (!cache.results_loaded) {
        // Set before the read, so a missing table is looked for and logged only once.
        cache.results_loaded = true;
        std::string table;
        if (read_shader_asset(dir + "results.tsv", table)) {
            const size_t rows = ParseShaderResults(table, cache.resources);
            render_log("nvn: %zu shader records from %sresults.tsv", rows, dir.c_str());
        } else {
            render_log("nvn: no %sresults.tsv: storage buffers of translated shaders cannot be "
                       "bound",
                       dir.c_str());
        }
    }
    // Inserts a null record at once, so each early return below leaves the key marked as failed.
    // The reference stays valid because unordered_map does not move its elements.
    std::unique_ptr<ShaderRecord>& slot = cache.records[key];
    std::string module;
    // A file that is there but cannot be a module is told apart from none.
    const bool present = read_shader_asset(dir + key + ".spv", module);
    // Taken before the module is cleared, since the messages below report the size of the file and
    // not of a translation.
    const size_t present_bytes = module.size();
    if (!present || !usable_module(module)) {
        module.clear();
        void* spirv = nullptr;
        size_t spirv_size = 0;
        char* text = nullptr;
        if (nx::assets::translate_shader_at_runtime(key.c_str(), code, code_size, control, &spirv,
                                                    &spirv_size, &text)) {
            // Replaces any row the table had for this key, so that the resources match the
            // translated module. It must happen before the search of cache.resources below.
            cache.resources[key] = text ? std::string(text) : std::string();
            module.assign(static_cast<const char*>(spirv), spirv_size);
            // The tool's buffers come from the process heap, as the pack's do.
            nx::assets::free_buffer(spirv);
            nx::assets::free_buffer(text);
        }
    }
    // Covers both sources: an unusable translation ends here just like a missing file.
    if (!usable_module(module)) {
        if (!present)
            render_log("nvn: shader %s (code %#x bytes, control %llx): no %s%s.spv", key.c_str(),
                       code_size, address_of(control), dir.c_str(), key.c_str());
        else if (present_bytes == 0)
            render_log("nvn: shader %s (code %#x bytes, control %llx): %s%s.spv is empty",
                       key.c_str(), code_size, address_of(control), dir.c_str(), key.c_str());
        else
            render_log("nvn: shader %s (code %#x bytes, control %llx): %s%s.spv has %zu bytes, "
                       "not a whole number of 32-bit words",
                       key.c_str(), code_size, address_of(control), dir.c_str(), key.c_str(),
                       present_bytes);
        if (dump_shader_misses()) {
            const std::string misses = nx::os::data_root() + "/shader_misses/";
            nx::os::create_directories(misses);
            write_dump(misses + "code_" + key + ".bin", code, code_size);
            write_dump(misses + "ctrl_" + key + ".bin", control, cs::size);
        }
        return nullptr;
    }
    std::vector<uint32_t> words(module.size() / 4);
    std::memcpy(words.data(), module.data(), module.size());
    auto found = cache.resources.find(key);
    const std::string* resources = found != cache.resources.end() ? &found->second : nullptr;
    auto record = std::make_unique<ShaderRecord>();
    std::string error;
    if (!BuildShaderObject(code, control, std::move(words), resources, *record, error)) {
        render_log("nvn: shader %s: %s", key.c_str(), error.c_str());
        // The record is freed on return, so masks held for it have to go first.
        forget_pending_masks(*record);
        return nullptr;
    }
    // The masks are computed from the finished record and stored in it before `complete` is set;
    // the pending ones can then be dropped.
    record->rewrite_mask = shader_rewrite_binding_mask(*record);
    record->written_mask = shader_written_binding_mask(*record);
    record->complete = true;
    forget_pending_masks(*record);
    // Only ownership moves. The record stays at its heap address, so the returned pointer survives
    // later insertions.
    slot = std::move(record);
    return slot.get();
}

// Searches only what earlier lookups left in the cache and loads nothing. Null means either an
// unknown key or one whose build failed.
const ShaderRecord* find_shader_by_key(const std::string& key) {
    ShaderCache& cache = shader_cache();
    std::lock_guard hold(cache.mutex);
    auto it = cache.records.find(key);
    return it == cache.records.end() ? nullptr : it->second.get();
}

} // namespace nx::nvn
