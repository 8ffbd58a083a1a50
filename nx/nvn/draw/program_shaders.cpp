/*
 * Answers two recording hooks, one that tells whether a program is skinned and one that traces
 * skinned programs as they are bound. Both are registered by a static initialiser and scan the
 * records from find_program_shaders. That lookup returns null for every program, so the first hook
 * answers -1 and the second returns without logging.
 */
#include "nx/nvn/draw/program_shaders.h"

#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/entry/render_log.h"

#include <atomic>

#include <cstdio>
#include <cstring>

namespace nx::nvn {

namespace {

// A program counts as skinning when one of its vertex-stage records lists a
// resource of kind 6.
int program_skinning(uint64_t program, char key[9]) {
    // -1 means unknown program and leaves `key` unwritten; 0 and 1 always come with a key, "-"
    // when there is no vertex stage.
    const std::vector<StageShaderRecord>* stages = find_program_shaders(program);
    if (!stages) return -1;
    int skinning = 0;
    std::strcpy(key, "-");
    for (const StageShaderRecord& stage : *stages) {
        if (stage.stage != 1) continue;
        // Eight characters and the terminator fill key[9] exactly; a longer stage key is cut.
        std::snprintf(key, 9, "%.8s", stage.key.c_str());
        for (const ShaderResourceEntry& r : stage.resources) {
            uint32_t kind;
            std::memcpy(&kind, r.bytes, 4);
            if (kind == 6) skinning = 1;
        }
    }
    return skinning;
}

// NX_TRACE_PROGRAMS: skinned programs as they are bound, 40 lines at most.
void trace_program_bind(uint64_t command_buffer, uint64_t program) {
    static std::atomic<uint32_t> lines{0};
    const std::vector<StageShaderRecord>* stages = find_program_shaders(program);
    if (!stages) return;
    for (const StageShaderRecord& stage : *stages) {
        if (stage.stage != 1) continue;
        for (const ShaderResourceEntry& r : stage.resources) {
            uint32_t kind;
            std::memcpy(&kind, r.bytes, 4);
            if (kind != 6) continue;
            // The limit is shared by all calls and counts resources, so a program with two
            // matching entries uses two lines.
            if (lines.fetch_add(1, std::memory_order_relaxed) >= 40) return;
            render_log("nvn: skinned program %llx (vs %s) bound into cmd %llx",
                       static_cast<unsigned long long>(program), stage.key.c_str(),
                       static_cast<unsigned long long>(command_buffer));
        }
    }
}

const bool hook_installed = [] {
    set_program_skinning_hook(&program_skinning);
    set_program_bind_trace_hook(&trace_program_bind);
    return true;
}();

} // namespace

const std::vector<StageShaderRecord>* find_program_shaders(uint64_t) {
    (void)hook_installed;
    return nullptr;
}

} // namespace nx::nvn
