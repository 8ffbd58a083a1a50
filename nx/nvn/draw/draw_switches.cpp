#include "nx/nvn/draw/draw_switches.h"

#include "nx/core/env_switch.h"

#include <cstdlib>
#include <optional>

namespace nx::nvn {

namespace {

bool begins_with_one(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    return v && !v->empty() && (*v)[0] == '1';
}

ShaderKeyTrigger read_trigger(const char* name) {
    const std::optional<std::string> v = nx::env::value(name);
    return parse_shader_key_trigger(v ? v->c_str() : nullptr);
}

} // namespace

ShaderKeyTrigger parse_shader_key_trigger(const char* value) {
    ShaderKeyTrigger t;
    if (!value) return t;
    t.set = true;
    std::string text = value;
    const size_t at = text.find('@');
    if (at != std::string::npos) {
        t.first = std::strtoull(text.c_str() + at + 1, nullptr, 10);
        text.resize(at);
    }
    t.keys = std::move(text);
    return t;
}

// switch NX_KEEP_SAMPLED_DEPTH [off]: Present: a pass that samples its own depth image keeps it
// attached.
bool keep_sampled_depth() {
    static const bool on = nx::env::present("NX_KEEP_SAMPLED_DEPTH");
    return on;
}

// switch NX_PASS_PIPELINE_ATTACHMENTS [off]: 1...: pipelines are asked for with the attachment
// formats kept per pass.
bool pass_pipeline_attachments() {
    static const bool on = begins_with_one("NX_PASS_PIPELINE_ATTACHMENTS");
    return on;
}

// switch NX_PASS_PIPELINE_ATTACHMENTS_VERIFY [off]: 1...: the kept attachment formats are checked
// at every draw.
bool verify_pass_attachments() {
    static const bool on = begins_with_one("NX_PASS_PIPELINE_ATTACHMENTS_VERIFY");
    return on;
}

// switch NX_CHECK_VERTS [off]: Present: each draw's vertex fetches are checked against their
// buffers; also turns off block-draw batching.
bool check_vertex_fetches() {
    static const bool on = nx::env::present("NX_CHECK_VERTS");
    return on;
}

// switch NX_SNAP_FS_BEFORE [off]: "KEYS[@N]": snapshots the target before draws whose fragment
// shader key is listed, from draw N on; turns off block-draw batching.
const ShaderKeyTrigger& snap_before_trigger() {
    static const ShaderKeyTrigger t = read_trigger("NX_SNAP_FS_BEFORE");
    return t;
}

// switch NX_SNAP_FS [off]: "KEYS[@N]": snapshots the target after draws whose fragment shader key
// is listed, from draw N on; turns off block-draw batching.
const ShaderKeyTrigger& snap_trigger() {
    static const ShaderKeyTrigger t = read_trigger("NX_SNAP_FS");
    return t;
}

// switch NX_SNAP_FS_MAX [8]: The most snapshots NX_SNAP_FS and NX_SNAP_FS_BEFORE take.
uint64_t snap_maximum() {
    static const uint64_t n = [] {
        const std::optional<std::string> v = nx::env::value("NX_SNAP_FS_MAX");
        return v ? std::strtoull(v->c_str(), nullptr, 10) : uint64_t{8};
    }();
    return n;
}

// switch NX_DUMP_ON_TARGET [off]: A hexadecimal texture address: submissions that draw into it dump
// the listed textures (every NX_DUMP_TARGET_EVERY-th); turns off block-draw batching.
uint64_t dump_on_target() {
    static const uint64_t address = [] {
        const std::optional<std::string> v = nx::env::value("NX_DUMP_ON_TARGET");
        return v ? std::strtoull(v->c_str(), nullptr, 16) : uint64_t{0};
    }();
    return address;
}

// switch NX_DUMP_ON_FS [off]: Text holding fragment shader keys: draws with one of them dump the
// listed textures; turns off block-draw batching.
const std::string& dump_on_fs_keys() {
    static const std::string keys = nx::env::value("NX_DUMP_ON_FS").value_or("");
    return keys;
}

// switch NX_DUMP_FROM [0]: The first presented frame whose draws may dump under NX_DUMP_ON_TARGET
// and NX_DUMP_ON_FS.
uint64_t dump_from_frame() {
    static const uint64_t first = [] {
        const std::optional<std::string> v = nx::env::value("NX_DUMP_FROM");
        return v ? std::strtoull(v->c_str(), nullptr, 10) : uint64_t{0};
    }();
    return first;
}

// switch NX_DUMP_ANY [off]: Present: the dumps on target and fragment shader take any draw, not
// only the first.
bool dump_any() {
    static const bool on = nx::env::present("NX_DUMP_ANY");
    return on;
}

} // namespace nx::nvn
