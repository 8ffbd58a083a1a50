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

bool keep_sampled_depth() {
    static const bool on = nx::env::present("NX_KEEP_SAMPLED_DEPTH");
    return on;
}

bool pass_pipeline_attachments() {
    static const bool on = begins_with_one("NX_PASS_PIPELINE_ATTACHMENTS");
    return on;
}

bool verify_pass_attachments() {
    static const bool on = begins_with_one("NX_PASS_PIPELINE_ATTACHMENTS_VERIFY");
    return on;
}

bool check_vertex_fetches() {
    static const bool on = nx::env::present("NX_CHECK_VERTS");
    return on;
}

const ShaderKeyTrigger& snap_before_trigger() {
    static const ShaderKeyTrigger t = read_trigger("NX_SNAP_FS_BEFORE");
    return t;
}

const ShaderKeyTrigger& snap_trigger() {
    static const ShaderKeyTrigger t = read_trigger("NX_SNAP_FS");
    return t;
}

uint64_t snap_maximum() {
    static const uint64_t n = [] {
        const std::optional<std::string> v = nx::env::value("NX_SNAP_FS_MAX");
        return v ? std::strtoull(v->c_str(), nullptr, 10) : uint64_t{8};
    }();
    return n;
}

uint64_t dump_on_target() {
    static const uint64_t address = [] {
        const std::optional<std::string> v = nx::env::value("NX_DUMP_ON_TARGET");
        return v ? std::strtoull(v->c_str(), nullptr, 16) : uint64_t{0};
    }();
    return address;
}

const std::string& dump_on_fs_keys() {
    static const std::string keys = nx::env::value("NX_DUMP_ON_FS").value_or("");
    return keys;
}

uint64_t dump_from_frame() {
    static const uint64_t first = [] {
        const std::optional<std::string> v = nx::env::value("NX_DUMP_FROM");
        return v ? std::strtoull(v->c_str(), nullptr, 10) : uint64_t{0};
    }();
    return first;
}

bool dump_any() {
    static const bool on = nx::env::present("NX_DUMP_ANY");
    return on;
}

} // namespace nx::nvn
