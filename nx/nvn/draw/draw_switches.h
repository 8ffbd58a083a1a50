// The draw replay's switches, each read once.
#pragma once

#include <cstdint>
#include <string>

namespace nx::nvn {

bool keep_sampled_depth();        // NX_KEEP_SAMPLED_DEPTH set
bool pass_pipeline_attachments(); // NX_PASS_PIPELINE_ATTACHMENTS begins with "1"
bool verify_pass_attachments();   // NX_PASS_PIPELINE_ATTACHMENTS_VERIFY begins with "1"
bool check_vertex_fetches();      // NX_CHECK_VERTS set

// A list of shader keys with an optional "@first draw".
struct ShaderKeyTrigger {
    bool set = false;
    std::string keys;
    uint64_t first = 0;
};
ShaderKeyTrigger parse_shader_key_trigger(const char* value);
const ShaderKeyTrigger& snap_before_trigger(); // NX_SNAP_FS_BEFORE
const ShaderKeyTrigger& snap_trigger();        // NX_SNAP_FS
uint64_t snap_maximum();                       // NX_SNAP_FS_MAX, 8 when unset
// NX_DUMP_ON_TARGET as a hexadecimal texture address (0: unset).
uint64_t dump_on_target();
// NX_DUMP_ON_FS: the text the fragment shader key is searched in (empty
// when unset); NX_DUMP_FROM: the first presented frame that dumps (0).
const std::string& dump_on_fs_keys();
uint64_t dump_from_frame();
bool dump_any(); // NX_DUMP_ANY set

} // namespace nx::nvn
