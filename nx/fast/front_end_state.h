// The fast paths' per-thread block: the mode each engine front-end
// replacement read from the switch, the verify flag each family passes to the
// record operations, the thread's replay passes, its puzzle draw capture and its
// character-model draw capture, and its background-instance capture. Reached through
// nx::HostThreadState, made zero on first use and never freed; no thread-local, since an emulated
// one costs a call per read.
#pragma once

#include "nx/core/host_thread_state.h"
#include "nx/fast/fast_paths.h"
#include "nx/fast/instance_registry.h"
#include "nx/fast/model_mirror.h"
#include "nx/nvn/cmd/puzzle_draw_record.h"

#include <cstdint>
#include <type_traits>

namespace nx::nvn {
struct FastPathCaptures;
FastPathCaptures& fast_path_captures(); // the draw path's, replay_state.h
} // namespace nx::nvn

namespace nx::fast {

// Every front-end function with a host replacement, in guest address order.
enum class FrontEndFunction : uint32_t {
    MapBuffer,
    BufferAddress,
    Dispatch,
    DrawArrays,
    DrawIndexed,
    SetPolygonState,
    SetBlendState,
    SetDepthStencilState,
    BindVertexLayout,
    BindProgram,
    BindVertexBuffer,
    SetViewportScissor,
    ClearDepthStencil,
    BindPools,
    BindTexture,
    BindUniformRange,
    BindStorageRange,
    Count
};
inline constexpr uint32_t kFrontEndFunctionCount = static_cast<uint32_t>(FrontEndFunction::Count);

// Replacements that share a verify flag.
enum class FrontEndFamily : uint32_t { Buffers, Draws, Bindings, FixedState, Count };
inline constexpr uint32_t kFrontEndFamilyCount = static_cast<uint32_t>(FrontEndFamily::Count);

struct FrontEndThreadState {
    int32_t mode_plus_one[kFrontEndFunctionCount]; // 0: not read on this thread yet
    uint32_t verify[kFrontEndFamilyCount];
    uint64_t replay_pass;         // the pass current on the thread, 0: no replay
    uint64_t replay_pass_counter; // the passes the thread has begun
    // The puzzle draw capture, set between the capture and clear hooks of
    // the skinning packet this thread executes; zero otherwise.
    nvn::PuzzleDrawRecord puzzle_record;
    // Aligned for the capture's 16-byte stores: stores across 16-byte lines
    // copy the 1,152 bytes half as fast again.
    alignas(16) nvn::PuzzlePaletteBlock puzzle_block;
    MirrorCapture mirror_capture;
    InstanceCapture instance_capture;
    // The draw path's captures of this thread, found at the first read: they
    // live in an emulated thread-local, whose every lookup takes a lock.
    nvn::FastPathCaptures* draw_captures;
};
static_assert(std::is_trivially_destructible_v<FrontEndThreadState>);

FrontEndThreadState* make_front_end_thread_state();

inline FrontEndThreadState& front_end_thread_state() {
    HostThreadState& host = host_thread_state();
    if (host.front_end) [[likely]]
        return *host.front_end;
    return *make_front_end_thread_state();
}

// thread_replay_view (fast_paths.h) where the caller can take it inline: the
// vertex-c3 chain reads it on every draw.
inline ThreadReplayView inline_thread_replay_view() {
    HostThreadState* host = host_thread_state_if_made();
    FrontEndThreadState* state = host ? host->front_end : nullptr;
    // Without the block the thread is in no pass, as current_replay_pass
    // answers when it makes one.
    if (!state) [[unlikely]]
        return {&nvn::fast_path_captures(), 0};
    if (!state->draw_captures) [[unlikely]]
        state->draw_captures = &nvn::fast_path_captures();
    return {state->draw_captures, state->replay_pass};
}

// The switch's text as a mode: unset 1, "0" or text that is no number 0, "2"
// 2, any other number 1. Out-of-range numbers saturate rather than wrap, so a
// long run of digits is "some other number".
int parse_front_end_mode(const char* value);

// Reads the switch now (each thread reads it at its first call of each
// replacement).
int read_front_end_mode();

// The calling thread's mode for the replacement, read on its first call.
inline int front_end_mode(FrontEndThreadState& state, FrontEndFunction f) {
    int32_t& cell = state.mode_plus_one[static_cast<uint32_t>(f)];
    if (cell == 0) [[unlikely]]
        cell = read_front_end_mode() + 1;
    return cell - 1;
}

// Sets the family's verify flag for the life of a native run and puts the
// caller's value back on every way out.
class VerifyScope {
public:
    VerifyScope(FrontEndThreadState& state, FrontEndFamily family, int mode)
        : flag_(state.verify[static_cast<uint32_t>(family)]), saved_(flag_) {
        flag_ = mode == 2;
    }
    ~VerifyScope() { flag_ = saved_; }
    VerifyScope(const VerifyScope&) = delete;
    VerifyScope& operator=(const VerifyScope&) = delete;
    bool on() const { return flag_ != 0; }

private:
    uint32_t& flag_;
    uint32_t saved_;
};

} // namespace nx::fast
