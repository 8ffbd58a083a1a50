// The background-instance path's handlers in the motion fan-outs: the object
// reset, the rigid matrix write, the matrix load, the constant upload, the
// uniform bind and the question whether to bind again. For now each notes
// that it was called, so the fan-out's order and reach can be seen; the
// instance registry takes them over.
#pragma once

#include <cstdint>

namespace nx::fast {

void instance_object_reset(uint64_t model);
void instance_rigid_draw(uint64_t mesh, uint32_t slot, uint64_t address);
void instance_model_begin(uint64_t address);
void instance_constants(uint64_t source, uint64_t key, uint64_t offset);
void instance_draw(uint64_t key, uint64_t base);
// 1 when the path needs the game's binding of index 0 issued again.
int instance_flush();

// What the handlers were called with, the last call of each and how often.
struct InstancePathRecord {
    uint64_t object_reset, rigid_draw, model_begin, constants, draw, flush;
    uint64_t last_model, last_mesh, last_address, last_source, last_key, last_base;
    uint32_t last_slot;
};
InstancePathRecord instance_path_calls();
void set_instance_flush_answer_for_testing(int answer);

} // namespace nx::fast
