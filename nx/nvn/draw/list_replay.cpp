/*
 * Walks recorded command lists and turns each command into a call on the draw path or on one of
 * the function pointers other units install. replay_submitted_list enters at depth 0 with the
 * target set kept in one process-wide DriverState; replay_cmd_list then recurses into called
 * lists, sharing that target set and handing back the command buffer, which a split may have
 * replaced. Typed and producer packets can be compared with the plain arguments beside them, and a
 * mismatch goes to fatal_graphics_error. begin_list_replay_submission has to run before a
 * submission's first list, or the previous call table, draw count and targets carry over.
 */
#include "nx/nvn/draw/list_replay.h"

#include "nx/core/env_switch.h"
#include "nx/core/hook_census.h"
#include "nx/nvn/cmd/clears.h"
#include "nx/nvn/cmd/cmd_switches.h"
#include "nx/nvn/cmd/command_buffer.h"
#include "nx/nvn/cmd/command_handles.h"
#include "nx/nvn/cmd/draw_entries.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/cmd/producer_packets.h"
#include "nx/nvn/cmd/producer_state.h"
#include "nx/nvn/cmd/transfers.h"
#include "nx/nvn/draw/dispatch_replay.h"
#include "nx/nvn/draw/fast_path_hooks.h"
#include "nx/nvn/draw/render_pass.h"
#include "nx/nvn/entry/graphics_error.h"
#include "nx/nvn/entry/render_log.h"
#include "nx/nvn/resources/vk_conversions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

namespace nx::nvn {

namespace {

using ull = unsigned long long;

// Bounds the recursion when lists call each other in a circle. A call met at depth 8 is dropped,
// so lists run at depths 0 to 8.
constexpr int kMaxCallDepth = 8;
constexpr uint64_t kTraceLineLimit = 20000;
constexpr uint64_t kUnknownCallLines = 20;

// Pass end reasons the driver gives.
constexpr uint32_t kCloseForTransfer = 5;
constexpr uint32_t kCloseForTargetsBreak = 7;

// FNV-1a over the eight bytes of the key, lowest byte first, so that handles differing in just a
// few bits still spread over the buckets.
struct HandleHash {
    size_t operator()(uint64_t key) const noexcept {
        uint64_t h = 0xcbf29ce484222325ull;
        for (int k = 0; k < 8; ++k) h = (h ^ ((key >> (8 * k)) & 0xFF)) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

// What the driver keeps between lists. Only the replaying thread touches
// it. Never destroyed: the replay thread may still be replaying a list with
// calls while the process ends after the guest returned, and a destroyed map
// would then be read.
struct DriverState {
    // An entry answers for its handle until the table is cleared, even if the handle table has
    // changed in the meantime, and its reference keeps the list alive.
    std::unordered_map<uint64_t, CmdListRef, HandleHash> call_table;
    ListReplayHooks hooks{};
    // Given to maybe_split_submit, and set back to zero at each submission start; `draws` below
    // goes on counting and decides when tracing begins.
    uint64_t submission_draws = 0;
    uint64_t draws = 0; // in the process
    // Carries the targets from one submitted list to the next within a submission.
    TargetSet installed_targets{};
};

// A function-local static is built at its first use, so initialisers of other units may call
// set_list_replay_hooks before this unit's own have run.
DriverState& driver() {
    static DriverState* const state = new DriverState;
    return *state;
}
// Builds the state during static initialisation instead of at the first replayed list.
[[maybe_unused]] const DriverState& made_at_start = driver();
// The names follow the order in which ListReplayHooks declares its members; keep the two in step
// when a member is added.
const bool hooks_counted = nx::census::members(
    "nx/nvn/draw", "set_list_replay_hooks", "ListReplayHooks", driver().hooks,
    {"lazy_pass_before_clear", "lazy_pass_before_transfer", "pass_is_open", "close_pass",
     "execute_clear", "replay_clear_command", "?legacy_clear_request", "replay_transfer",
     "?same_clear_targets", "draw", "dispatch_compute", "gpu_profile_enabled", "gpu_profile_mark",
     "count_audit_call", "count_audit_buffer_copy", "maybe_split_submit",
     "split_submit_after_commands"});

bool is_op(const Cmd& cmd, CmdOp op) {
    return cmd.op == static_cast<uint8_t>(op);
}

// Typed packets keep two 32-bit values in one 64-bit word; low() and high() take them apart.
uint32_t low(uint64_t w) {
    return static_cast<uint32_t>(w);
}
uint32_t high(uint64_t w) {
    return static_cast<uint32_t>(w >> 32);
}

// Restores the thread's fast-path replay pass however the walk ends.
class ReplayPassScope {
public:
    // Each nested replay_cmd_list begins a pass of its own and gives the caller's back on return.
    // Scopes must end in reverse order, and a copy would restore the same pass twice, hence no
    // copying.
    ReplayPassScope() : previous_(fast_paths().begin_replay_pass()) {}
    ~ReplayPassScope() { fast_paths().restore_replay_pass(previous_); }
    ReplayPassScope(const ReplayPassScope&) = delete;
    ReplayPassScope& operator=(const ReplayPassScope&) = delete;

private:
    uint64_t previous_;
};

// Without the hook the pass counts as closed.
bool pass_open() {
    const auto f = driver().hooks.pass_is_open;
    return f && f();
}

void close_open_pass(VkCommandBuffer cb, uint32_t reason) {
    if (const auto f = driver().hooks.close_pass) f(cb, reason);
}

// The submission's splits: before every command, and after a dispatch.
VkCommandBuffer split_before_command(VkCommandBuffer cb, uint64_t draws, bool pass_is_open) {
    // The buffer is passed by value, so the caller must go on with the returned one; commands
    // recorded into the old handle after a split would land in the wrong buffer.
    const auto f = driver().hooks.maybe_split_submit;
    return f ? f(cb, draws, pass_is_open) : cb;
}

VkCommandBuffer split_after_dispatch(VkCommandBuffer cb) {
    const auto f = driver().hooks.split_submit_after_commands;
    return f ? f(cb) : cb;
}

// Runs once per draw, from typed_draw or from the default case of the walk, never from both for
// one command.
void count_draw() {
    DriverState& d = driver();
    ++d.draws;
    ++d.submission_draws;
}

// Through the draw path's seam, or replay_command until there is one.
void typed_draw(VkCommandBuffer cb, TargetSet& targets, const Cmd& cmd, const CmdList& list,
                bool indexed) {
    // cmd.n goes to the hook as the primitive mode. replay_command gets the whole command and list
    // instead, because it decodes the arguments itself.
    if (const auto f = driver().hooks.draw)
        f(cb, targets, cmd.n, indexed, cmd);
    else
        replay_command(cb, cmd, list, targets);
    // Counted after the draw, so the split check and the trace line of a draw see the number of
    // draws before it.
    count_draw();
}

// ---- Verification of typed packets -------------------------------------------

void verify_indexed(const Cmd& c) {
    // The plain arguments may give 0 or 1 for a draw without instancing, while the packet must
    // then hold 1.
    const uint32_t instances = c.i[3] < 2 ? 1u : static_cast<uint32_t>(c.i[3]);
    // Expected packet: a6 holds index count and instances, a7 zero and i[1], a8 i[2] and the
    // Vulkan index type, a4 the index bytes. For 36 indices of 2 bytes and i[3] = 0, a6 is 36 and
    // 1, and a4 is 72. The count is cast to 32 bits before it is widened, so a negative one is not
    // sign-extended in the product.
    const bool same =
        low(c.a6) == static_cast<uint32_t>(c.i[0]) && high(c.a6) == instances && low(c.a7) == 0 &&
        high(c.a7) == static_cast<uint32_t>(c.i[1]) && low(c.a8) == static_cast<uint32_t>(c.i[2]) &&
        high(c.a8) == to_vk_index_type(c.mask) &&
        c.a4 == static_cast<uint64_t>(static_cast<uint32_t>(c.i[0])) * index_type_size(c.mask);
    if (!same)
        fatal_graphics_error("Engine Vulkan indexed draw payload does not match legacy arguments");
    const uint64_t n = ++producer_replay_counters().indexed_verified;
    if (first_or_every(n, 100000)) render_log("Engine Vulkan indexed draws verified: %llu", ull(n));
}

void verify_array(const Cmd& c) {
    // The packet's order differs from the arguments': a6 holds i[1] and i[3], a7 holds i[0] and
    // i[2]. Here i[3] is compared as it stands, without the rule of verify_indexed that values
    // below 2 count as one.
    const bool same =
        low(c.a6) == static_cast<uint32_t>(c.i[1]) && high(c.a6) == static_cast<uint32_t>(c.i[3]) &&
        low(c.a7) == static_cast<uint32_t>(c.i[0]) && high(c.a7) == static_cast<uint32_t>(c.i[2]);
    if (!same)
        fatal_graphics_error("Engine Vulkan array draw payload does not match legacy arguments");
    const uint64_t n = ++producer_replay_counters().arrays_verified;
    if (first_or_every(n, 10000)) render_log("Engine Vulkan array draws verified: %llu", ull(n));
}

void verify_dispatch(const Cmd& c) {
    // The three group counts fill a6 and the low half of a7; the high half of a7 is not compared.
    const bool same = low(c.a6) == static_cast<uint32_t>(c.i[0]) &&
                      high(c.a6) == static_cast<uint32_t>(c.i[1]) &&
                      low(c.a7) == static_cast<uint32_t>(c.i[2]);
    if (!same)
        fatal_graphics_error("Engine Vulkan dispatch payload does not match legacy arguments");
    const uint64_t n = ++producer_replay_counters().dispatches_verified;
    if (first_or_every(n, 10000))
        render_log("Engine Vulkan compute dispatches verified: %llu", ull(n));
}

// ---- Producer clears and targets ------------------------------------------------

// The clear packet of op 1 or 2 when clear packets are on; checked against
// the plain arguments in clear mode 2.
const uint8_t* producer_clear(const Cmd& cmd, const CmdList& list) {
    // A null result sends the caller on to the plain clear command, both when packets are off and
    // when this command has none.
    if (producer_clears_mode() == 0) return nullptr;
    const uint8_t* packet = find_clear_packet(cmd, list);
    if (!packet) return nullptr;
    ProducerReplayCounters& c = producer_replay_counters();
    ++c.clears_used;
    if (producer_clears_mode() == 2) {
        // Whichever builder runs must write all kClearPacketSize bytes: the array starts
        // uninitialised and the comparison below covers every byte, unused fields included.
        uint8_t legacy[kClearPacketSize];
        if (const auto f = driver().hooks.legacy_clear_request)
            f(cmd, legacy);
        else
            build_clear_packet(cmd, legacy);
        if (std::memcmp(legacy, packet, kClearPacketSize) != 0)
            fatal_graphics_error(
                "Producer Vulkan clear intent disagrees with compatibility arguments");
        const uint64_t n = ++c.clears_verified;
        if (first_or_every(n, 10000))
            render_log("Producer Vulkan clears verified: %llu packets", ull(n));
    }
    return packet;
}

bool same_targets(const TargetSet& a, const TargetSet& b) {
    if (const auto f = driver().hooks.same_clear_targets) return f(a, b);
    // Compares padding and unused colour slots too, so both sides have to be cleared before they
    // are filled, as producer_targets and legacy_target_set do.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The target set of op 0 from its "TGT1" record; false when it has none.
bool producer_targets(TargetSet& targets, const Cmd& cmd, const CmdList& list) {
    // `targets` is written at the very end, so a false return leaves the caller's set as it was
    // and legacy_target_set can fill it.
    if (producer_targets_mode() == 0) return false;
    TargetRecord r;
    if (!read_target_record(cmd, list, r)) return false;
    TargetSet set{};
    std::memcpy(set.color, r.colour, sizeof set.color);
    set.color_count = r.colour_count;
    set.depth = r.depth;
    std::memcpy(set.levels, &r.view_again, sizeof r.view_again);
    if (producer_targets_mode() == 2) {
        TargetSet legacy;
        legacy_target_set(legacy, cmd, list);
        if (!same_targets(set, legacy))
            fatal_graphics_error("Producer native render targets differ");
        const uint64_t n = ++producer_replay_counters().targets_compared;
        if (first_or_every(n, 10000))
            render_log("Producer native render targets: %llu compared", ull(n));
    }
    targets = set;
    return true;
}

// ---- Tracing -------------------------------------------------------------------------

void trace_command(const Cmd& c, int depth) {
    const uint64_t from = trace_commands_from();
    DriverState& d = driver();
    // With a start of 100, lines begin once 100 draws have been replayed, with the command that
    // follows the hundredth draw.
    if (d.draws < from) return;
    ProducerReplayCounters& counters = producer_replay_counters();
    if (counters.trace_lines >= kTraceLineLimit) return;
    ++counters.trace_lines;
    render_log("cmd after draw %llu: op %u n %u mask %x a0 %llx a1 %llx i %d %d %d %d f %g %g %g "
               "%g depth %d",
               ull(d.draws), c.op, c.n, c.mask, ull(c.a0), ull(c.a1), c.i[0], c.i[1], c.i[2],
               c.i[3], c.f[0], c.f[1], c.f[2], c.f[3], depth);
}

// The skinned-list trace: which lists with skinning binds replay, at what
// depth, and for the first three their commands in one token each.
void trace_skinned_replay(const CmdList& list, int depth) {
    if (list.skinned_binds == 0) return;
    // The count starts at 1: the first 40 replays get the short line, and the first three go on to
    // the full dump below. Relaxed order is enough, as nothing but the number itself is used.
    const uint64_t n =
        command_counters().skinned_replays.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n <= 40) render_log("skinlists: handle %llx replayed at depth %d", ull(list.handle), depth);
    if (n > 3) return;
    std::string text;
    const auto flush = [&] {
        render_log("skinlists: %llx:%s", ull(list.handle), text.c_str());
        text.clear();
    };
    char token[96];
    // Tokens: D and the vertex or index count for a draw, C for a call, P for a program bind with
    // a star if it skins, and the bare op number otherwise. " C1f(12c3d1p)" is a call of list 0x1f
    // holding 12 commands, 3 draws and 1 program bind. The contents of called lists are counted,
    // not expanded.
    for (const Cmd& c : list.commands) {
        if (is_op(c, CmdOp::DrawArrays) || is_op(c, CmdOp::DrawElements)) {
            std::snprintf(token, sizeof token, " D%u",
                          static_cast<uint32_t>(is_op(c, CmdOp::DrawArrays) ? c.i[1] : c.i[0]));
        } else if (is_op(c, CmdOp::CallCommands)) {
            if (const CmdListRef called = peek_cmd_list(c.a0)) {
                size_t draws = 0, programs = 0;
                for (const Cmd& k : called->commands) {
                    if (is_op(k, CmdOp::DrawArrays) || is_op(k, CmdOp::DrawElements)) ++draws;
                    if (is_op(k, CmdOp::BindProgram)) ++programs;
                }
                std::snprintf(token, sizeof token, " C%llx(%zuc%zud%zup)", ull(c.a0),
                              called->commands.size(), draws, programs);
            } else {
                std::snprintf(token, sizeof token, " C%llx(GONE)", ull(c.a0));
            }
        } else if (is_op(c, CmdOp::BindProgram)) {
            char key[9];
            const bool skinning = program_skinning(c.a0, key) == 1;
            std::snprintf(token, sizeof token, " P%s%.8s/%x", skinning ? "*" : "", key, c.mask);
        } else {
            std::snprintf(token, sizeof token, " %u", c.op);
        }
        text += token;
        // Long lists are split over several log lines, each beginning with the handle again.
        if (text.size() > 3000) flush();
    }
    // Prints the rest, and gives a list without commands its line as well.
    flush();
}

// ---- Calls -------------------------------------------------------------------------

void note_unknown_call(uint64_t handle) {
    // Logs calls 1 to 20, then 1000, 2000 and so on, so that a list calling a dead handle every
    // frame does not flood the log.
    const uint64_t n = ++producer_replay_counters().unknown_calls;
    if (n <= kUnknownCallLines || n % 1000 == 0)
        render_log("nvn: called handle %llx is unknown (%llu calls of unknown handles): %s",
                   ull(handle), ull(n), describe_missing_handle(handle).c_str());
}

// Vulkan does not allow these copies and image clears inside a render pass, so the open pass is
// closed before the hook records anything.
void transfer(VkCommandBuffer cb, const Cmd& cmd, const CmdList& list) {
    const ListReplayHooks& h = driver().hooks;
    close_open_pass(cb, kCloseForTransfer);
    // Asked once, so that the two zone marks come as a pair even if profiling is switched during
    // the transfer.
    const bool profiling = h.gpu_profile_enabled && h.gpu_profile_mark && h.gpu_profile_enabled();
    if (profiling) h.gpu_profile_mark(cb, "texture copies");
    if (is_op(cmd, CmdOp::CopyBufferToTexture) && h.count_audit_buffer_copy)
        h.count_audit_buffer_copy();
    if (h.replay_transfer) h.replay_transfer(cb, cmd, list);
    // Returns the profile to the general zone, or later work outside passes would count as texture
    // copies.
    if (profiling) h.gpu_profile_mark(cb, "outside passes (clears, uploads, copies)");
}

} // namespace

// ---- Switches ----------------------------------------------------------------------

// switch NX_CALL_TABLE [on]: 0...: CallCommands asks the handle table every time instead of the
// per-submission call table.
bool call_table_enabled() {
    static const bool on = nx::env::on_unless_leading_zero("NX_CALL_TABLE");
    return on;
}

// switch NX_TRACE_CMDS [off]: N: logs every replayed command from the N-th replayed draw on, 20,000
// lines at most; also turns off block-draw batching.
bool trace_commands_enabled() {
    static const bool on = nx::env::present("NX_TRACE_CMDS");
    return on;
}

// A value without leading digits parses as 0, so tracing then starts at the first command.
uint64_t trace_commands_from() {
    static const uint64_t from = [] {
        const auto v = nx::env::value("NX_TRACE_CMDS");
        if (!v) return uint64_t{0};
        return static_cast<uint64_t>(std::strtoull(v->c_str(), nullptr, 10));
    }();
    return from;
}

// switch NX_TARGETS_BREAK [off]: Present: every render-target change ends the open pass.
bool targets_break_enabled() {
    static const bool on = nx::env::present("NX_TARGETS_BREAK");
    return on;
}

// ---- Calls -------------------------------------------------------------------------

CmdListRef lookup_called_list(uint64_t handle) {
    if (!call_table_enabled()) return find_cmd_list(handle);
    auto& table = driver().call_table;
    const auto it = table.find(handle);
    if (it != table.end()) return it->second;
    CmdListRef list = find_cmd_list(handle);
    // Unknown handles are not stored, so a list registered later in the same submission is still
    // found.
    if (list) table.emplace(handle, list);
    return list;
}

void clear_call_table() {
    driver().call_table.clear();
}

size_t call_table_size() {
    return driver().call_table.size();
}

void legacy_target_set(TargetSet& out, const Cmd& cmd, const CmdList& list) {
    // Clears padding and unused colour slots as well, which the byte comparison in same_targets
    // relies on.
    std::memset(&out, 0, sizeof out);
    const uint64_t colour[8] = {cmd.a0, cmd.a1, cmd.a2, cmd.a3, cmd.a4, cmd.a5, cmd.a6, cmd.a7};
    out.color_count = cmd.n;
    for (uint32_t k = 0; k < cmd.n && k < 8; ++k) out.color[k] = colour[k];
    out.depth = cmd.a8;
    // An index past the payloads means the command has none; the view record then stays zero.
    if (cmd.payload_index >= list.payloads.size()) return;
    const CmdPayload& p = list.payloads[cmd.payload_index];
    // The larger record is accepted only with its tag in `mask`, since size alone does not prove
    // the layout. In both cases the first kTargetDescriptionSize bytes are the view record.
    if (p.size() == kTargetDescriptionSize ||
        (p.size() == sizeof(TargetRecord) && cmd.mask == kTargetRecordTag))
        std::memcpy(out.levels, p.data(), kTargetDescriptionSize);
}

// Replaces the whole table. To change some members, start from a copy of list_replay_hooks(), as
// install_list_replay does, or the others are lost.
void set_list_replay_hooks(const ListReplayHooks& hooks) {
    driver().hooks = hooks;
}

const ListReplayHooks& list_replay_hooks() {
    return driver().hooks;
}

uint64_t replayed_draws() {
    return driver().draws;
}

// ---- The walk ----------------------------------------------------------------------

VkCommandBuffer replay_cmd_list(VkCommandBuffer cb, TargetSet& targets, const CmdList& list,
                                int depth) {
    ReplayPassScope pass;
    DriverState& d = driver();
    const ListReplayHooks& h = d.hooks;
    if (trace_skinning_lists()) trace_skinned_replay(list, depth);
    // Gathers the modes that are on into one mask before the loop, so each command costs a single
    // test. Raster and fixed-pipeline packets on together leave just those two bits, and
    // vertex-input packets are passed over.
    const uint8_t shadowed = (producer_raster_mode() != 0 ? kShadowsRaster : 0) |
                             (producer_pipeline_mode() != 0 ? kShadowsVertexInput : 0) |
                             (producer_fixed_pipeline_mode() != 0 ? kShadowsFixedPipeline : 0);
    const bool verify_typed = engine_draw_mode() == 2;
    const bool tracing = trace_commands_enabled();

    for (const Cmd& cmd : list.commands) {
        // A command can carry more than one kind. Applying a packet does not replace the command,
        // which still runs its normal way below.
        if (const uint8_t kinds = producer_packet_kinds(cmd.op) & shadowed) {
            if (kinds & kShadowsRaster) apply_raster_packet(cmd, list);
            if (kinds & kShadowsVertexInput) apply_vertex_input_packet(cmd, list);
            if (kinds & kShadowsFixedPipeline) apply_fixed_pipeline_packet(cmd, list);
        }

        const auto op = static_cast<CmdOp>(cmd.op);
        const bool is_transfer = op == CmdOp::CopyTextureToTexture ||
                                 op == CmdOp::CopyBufferToTexture || op == CmdOp::ClearTexture;
        const bool is_clear = op == CmdOp::ClearColor || op == CmdOp::ClearDepthStencil;
        // These hooks may open or close a pass, so they run before the split check, which asks
        // whether one is open.
        if (is_transfer && h.lazy_pass_before_transfer) h.lazy_pass_before_transfer(cb, cmd);
        if (is_clear && h.lazy_pass_before_clear) h.lazy_pass_before_clear(cb, targets, cmd);

        // From here on `cb` may be another buffer. Everything recorded for this command has to
        // come after this line.
        cb = split_before_command(cb, d.submission_draws, pass_open());
        if (tracing) trace_command(cmd, depth);

        if (is_clear) {
            if (const uint8_t* request = producer_clear(cmd, list)) {
                // A packet stands in for the plain clear: even without an execute_clear hook the
                // walk goes on to the next command and does not fall back to replay_clear_command.
                if (h.execute_clear) h.execute_clear(cb, targets, request);
                continue;
            }
        }
        // The tag in a5 marks a typed draw. Commands without it reach the default case below and
        // are replayed from their plain arguments.
        if (op == CmdOp::DrawElements && cmd.a5 == kIndexedDrawTag) {
            if (verify_typed) verify_indexed(cmd);
            typed_draw(cb, targets, cmd, list, true);
            continue;
        }
        if (op == CmdOp::DrawArrays && cmd.a5 == kArrayDrawTag) {
            if (verify_typed) verify_array(cmd);
            typed_draw(cb, targets, cmd, list, false);
            continue;
        }
        // A tagged dispatch with a nonzero n is not taken here; it goes to replay_command through
        // the default case.
        if (op == CmdOp::DispatchCompute && cmd.n == 0 && cmd.a5 == kDispatchTag) {
            if (verify_typed) verify_dispatch(cmd);
            if (h.dispatch_compute)
                h.dispatch_compute(cb, cmd);
            else
                replay_command(cb, cmd, list, targets);
            cb = split_after_dispatch(cb);
            continue;
        }
        switch (op) {
        case CmdOp::SetRenderTargets:
            if (targets_break_enabled()) close_open_pass(cb, kCloseForTargetsBreak);
            if (!producer_targets(targets, cmd, list)) legacy_target_set(targets, cmd, list);
            break;
        case CmdOp::ClearColor:
        case CmdOp::ClearDepthStencil:
            if (h.replay_clear_command) h.replay_clear_command(cb, targets, cmd);
            break;
        case CmdOp::CallCommands:
            // Counted before the depth check, so a call dropped for its depth is in the audit too.
            if (h.count_audit_call) h.count_audit_call();
            if (depth >= kMaxCallDepth) break;
            // The local reference keeps the called list alive during the recursion, whatever
            // happens to the tables. Targets are passed by reference, so a target change inside
            // the called list stays in force for the caller's next commands.
            if (const CmdListRef called = lookup_called_list(cmd.a0))
                cb = replay_cmd_list(cb, targets, *called, depth + 1);
            else
                note_unknown_call(cmd.a0);
            break;
        case CmdOp::CopyTextureToTexture:
        case CmdOp::CopyBufferToTexture:
        case CmdOp::ClearTexture:
            transfer(cb, cmd, list);
            break;
        default:
            replay_command(cb, cmd, list, targets);
            // Untyped draws are counted here, after the replay, just as typed_draw does for typed
            // ones.
            if (op == CmdOp::DrawArrays || op == CmdOp::DrawElements) count_draw();
            if (op == CmdOp::DispatchCompute) cb = split_after_dispatch(cb);
            break;
        }
    }
    return cb;
}

void begin_list_replay_submission() {
    DriverState& d = driver();
    // Releases the lists of the previous submission and makes calls look their handles up again,
    // so a handle recorded anew since then gives its new list.
    d.call_table.clear();
    d.submission_draws = 0;
    d.installed_targets = TargetSet{};
}

void install_list_replay() {
    // The render passes are the draw path's, the clears and transfers this
    // folder's replay side; the members others set stay.
    ListReplayHooks h = list_replay_hooks();
    h.execute_clear = &execute_clear_bytes;
    h.replay_clear_command = &replay_clear_command;
    h.legacy_clear_request = &clear_request_bytes;
    h.replay_transfer = &replay_transfer_entry;
    h.same_clear_targets = &same_clear_targets;
    // The hook and the function take targets and command in different orders, so a plain function
    // pointer would not fit.
    h.lazy_pass_before_clear = [](VkCommandBuffer cb, const TargetSet& targets, const Cmd& cmd) {
        lazy_pass_before_clear(cb, cmd, targets);
    };
    h.lazy_pass_before_transfer = &lazy_pass_before_transfer;
    h.pass_is_open = &pass_is_open;
    h.close_pass = &close_pass;
    h.dispatch_compute = &dispatch_compute;
    // `draw` is not set here; until another unit sets it, typed draws go through replay_command.
    set_list_replay_hooks(h);
}

void replay_submitted_list(const CmdList& list, VkCommandBuffer cb) {
    replay_cmd_list(cb, driver().installed_targets, list, 0);
}

} // namespace nx::nvn
