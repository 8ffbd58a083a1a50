// Registered from a static object: linked whole, never from a static library.
// Also tells command recording how to read programs.
#include "nx/nvn/cmd/bind_entries.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/entry/entry_registry.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/shader/program.h"

#include <atomic>
#include <cstdio>

namespace nx::nvn {

namespace {

// Recording counts a bind as skinning when a vertex stage lists a resource of
// kind 6; a record's resources are its bindings, their kind the binding role.
constexpr BindingKind skinning_role = BindingKind::uniform_block_as_storage;

bool lists_skinning_role(const ShaderRecord& record) {
    for (const ShaderBinding& b : record.reflection.bindings)
        if (b.role == skinning_role) return true;
    return false;
}

// 1 when a vertex stage of the program is skinning (its key in `key`), 0
// when not, -1 for an unknown program.
int program_skinning(uint64_t program, char key[9]) {
    const ProgramShaders* stages = find_program_shaders(program);
    if (!stages) return -1;
    int skinning = 0;
    std::snprintf(key, 9, "-");
    for (const ShaderRecord* stage : *stages) {
        if (stage->stage != ShaderStage::vertex) continue;
        std::snprintf(key, 9, "%.8s", stage->key.c_str());
        if (lists_skinning_role(*stage)) skinning = 1;
    }
    return skinning;
}

// NX_TRACE_PROGRAMS: skinned programs as they are bound, 40 lines at most.
void trace_program_bind(uint64_t command_buffer, uint64_t program) {
    static std::atomic<uint32_t> lines{0};
    const ProgramShaders* stages = find_program_shaders(program);
    if (!stages) return;
    for (const ShaderRecord* stage : *stages) {
        if (stage->stage != ShaderStage::vertex) continue;
        for (const ShaderBinding& b : stage->reflection.bindings) {
            if (b.role != skinning_role) continue;
            if (lines.fetch_add(1, std::memory_order_relaxed) >= 40) return;
            render_log("nvn: skinned program %llx (vs %s) bound into cmd %llx",
                       static_cast<unsigned long long>(program), stage->key.c_str(),
                       static_cast<unsigned long long>(command_buffer));
        }
    }
}

const bool hooks_installed = [] {
    set_program_skinning_hook(&program_skinning);
    set_program_bind_trace_hook(&trace_program_bind);
    return true;
}();

const GraphicsEntryRegistration register_program_entries{
    {"nvnProgramInitialize", &ProgramInitialize},
    {"nvnProgramFinalize", &ProgramFinalize},
    {"nvnProgramSetShaders", &ProgramSetShaders},
    {"nvnProgramSetShadersExt", &ProgramSetShadersExt},
};

} // namespace

} // namespace nx::nvn
