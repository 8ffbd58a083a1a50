// Guest programs: the host object behind an NVN program, holding the shader
// records its stages resolved to, and the lookup that command recording and
// replay use to find a program's records by its guest address.
#pragma once

#include "nx/nvn/entry/graphics_object.h"
#include "nx/nvn/shader/shader_record.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// The records of a program's resolved stages, in the order the game passed
// them. Never changed once published: SetShaders publishes a new list.
struct ProgramShaders : std::vector<const ShaderRecord*> {
    using std::vector<const ShaderRecord*>::vector;
    // Stages the game passed that resolved to no record (unreadable, not
    // found, or a shader whose record failed): a draw with such a program
    // would run without a stage the game gave it.
    uint32_t unresolved = 0;
};

// Lives in the object registry under the guest program's address.
class Program : public Object {
public:
    Program();
    ~Program() override;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // Swapped whole by SetShaders; a replaced list stays readable until
    // replay has passed the mark it was retired with and no thread's last
    // lookup still returned it.
    std::atomic<const ProgramShaders*> shaders;
};

// The shaders of the program at the address, or null when no program is
// registered there. During replay, the program as of the thread's replay
// mark. Any thread; the list stays valid at least until this thread's next
// call and, in replay, until replay passes the mark of its replacement.
const ProgramShaders* find_program_shaders(uint64_t program);

// The four entries: X0 the program; SetShaders X1 the stage count (signed
// 32 bits) and X2 the stage records (16 bytes each; 24 for the Ext form).
void ProgramInitialize(CPU& cpu);
void ProgramFinalize(CPU& cpu);
void ProgramSetShaders(CPU& cpu);
void ProgramSetShadersExt(CPU& cpu);
void set_program_shaders(CPU& cpu, uint32_t stride);

// Replaced lists still waiting for their readers (tests, diagnostics); the
// count after freeing those no reader can still hold.
size_t reclaim_program_lists();

} // namespace nx::nvn
