#include "nx/nvn/draw/draw_replay.h"

#include "nx/nvn/draw/bind_state.h"
#include "nx/nvn/draw/replay_state.h"
#include "nx/nvn/shader/shader_record.h"

namespace nx::nvn {

namespace {
DrawReplayHooks g_hooks{};
uint64_t g_done = 0;
uint64_t g_dump_mark = 0;
} // namespace

bool draw(VkCommandBuffer, const TargetSet&, uint32_t, bool, const Cmd&) {
    return false;
}

void replay_draw_command(VkCommandBuffer cb, const Cmd& cmd, const CmdList&, TargetSet& targets,
                         bool indexed) {
    draw(cb, targets, cmd.n, indexed, cmd);
}

void replay_typed_draw(VkCommandBuffer cb, TargetSet& targets, uint32_t mode, bool indexed,
                       const Cmd& cmd) {
    draw(cb, targets, mode, indexed, cmd);
}

void forget_pass_attachment_key() {}

uint64_t draws_done() {
    return g_done;
}

uint64_t take_dump_on_target_draw() {
    const uint64_t n = g_dump_mark;
    g_dump_mark = 0;
    return n;
}

void set_draw_replay_hooks(const DrawReplayHooks& hooks) {
    g_hooks = hooks;
}

const DrawReplayHooks& draw_replay_hooks() {
    return g_hooks;
}

bool shader_in_scope_by_reflection(const ShaderRecord&) {
    return false;
}

namespace testing {
void reset_draw_replay_state() {
    g_dump_mark = 0;
}
} // namespace testing

} // namespace nx::nvn
