/*
 * Performs a set of guest engine functions natively: buffer mapping and addresses, program, buffer
 * and texture binds, draws and dispatches. An engine_* entry looks up its translation and mode,
 * reads the guest variable holding the NVN entry point, and runs the translated function unless
 * the mode is on and the target is recognised. Otherwise the body replays the guest function's
 * steps: it saves the arguments, enters the guest frame where there is one, converts enums and
 * addresses through helpers, loads the registers for the NVN call and hands call_at_site a native
 * version of it. Request counters are shared by all threads.
 */
#include "nx/fast/front_end.h"

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/fast/front_end_binding.h"
#include "nx/fast/front_end_bodies.h"
#include "nx/fast/front_end_call.h"
#include "nx/fast/front_end_frames.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/known_frame.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/cmd/periodic_line.h"
#include "nx/nvn/entry/entry_checks.h"
#include "nx/nvn/resources/memory_pool.h"

#include "nx/core/console.h"
#include <atomic>
#include <cstdio>
#include <cstring>

namespace nx::fast {

namespace {

// Count has to stay the last enumerator, as it sizes both arrays below.
constexpr uint32_t kRequestKinds = static_cast<uint32_t>(FrontEndRequest::Count);

// Static storage starts the counters at zero.
std::atomic<uint64_t> requests[kRequestKinds];

// Indexed by the request's value, so the order must follow the enumerators. A kind added without
// its line here would leave a null format string at the end of the array.
constexpr const char* kRequestLines[kRequestKinds] = {
    "Native shared buffer address requests: %llu\n", "Native shared buffer vertex requests: %llu\n",
    "Native shared uniform range requests: %llu\n",  "Native shared storage range requests: %llu\n",
    "Native shared texture handle requests: %llu\n", "Native shared program bind requests: %llu\n",
    "Native shared dispatch requests: %llu\n",       "Native shared array draw requests: %llu\n",
    "Native shared indexed draw requests: %llu\n",
};

void count_request(FrontEndRequest kind) {
    const uint32_t k = static_cast<uint32_t>(kind);
    // fetch_add returns the old value, so the first request gives n = 1. Relaxed order is enough:
    // the total guards no other data, and two threads still never get the same n.
    const uint64_t n = requests[k].fetch_add(1, std::memory_order_relaxed) + 1;
    if (nvn::first_or_every(n, 100000)) [[unlikely]]
        nx::print(stderr, kRequestLines[k], static_cast<unsigned long long>(n));
}

// These wrappers share one signature, int (*)(uint64_t), so that a recogniser can be passed as a
// plain function pointer to recognised, bind_range and call_at_site, with the entry number fixed
// inside.
int is_buffer_map(uint64_t t) {
    return nvn::target_is_buffer_map(t);
}
// The numbers 0 to 4 must agree with target_is_compute_entry. Swapping 2 and 3, for example, would
// make a uniform bind accept the storage entry.
int is_buffer_address(uint64_t t) {
    return nvn::target_is_compute_entry(0, t);
}
int is_bind_program(uint64_t t) {
    return nvn::target_is_compute_entry(1, t);
}
int is_bind_uniform(uint64_t t) {
    return nvn::target_is_compute_entry(2, t);
}
int is_bind_storage(uint64_t t) {
    return nvn::target_is_compute_entry(3, t);
}
int is_dispatch(uint64_t t) {
    return nvn::target_is_compute_entry(4, t);
}
int is_texture_handle(uint64_t t) {
    return nvn::target_is_texture_entry(0, t);
}
int is_bind_texture(uint64_t t) {
    return nvn::target_is_texture_entry(1, t);
}

} // namespace

// The native bodies, shared by the replacements and by the packet handlers
// that perform these functions inline once their targets are recognised.

void buffer_address_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                         bool verify, bool count) {
    // No mode or target is tested in the bodies: the caller must have read the variable and
    // recognised what it holds, as the engine_* functions do.
    const GuestFrame& frame = *bound.frame;
    trace_entry(ctx, FrontEndFunction::BufferAddress);
    // Taken before the call, since X1 is not preserved across calls in the AArch64 calling
    // convention and guest code may overwrite it.
    const uint64_t result_at = ctx->x[1];
    // The flag returned here has to reach the leave of the same frame type, so that both ends
    // treat the frame alike.
    const bool known = enter_bound_frame<kBufferAddressFunctionFrame>(ctx, bound);
    const uint64_t buffer = load<uint64_t>(ctx->x[0] + kEngineBufferNvnBuffer);
    ctx->x[0] = buffer;
    // The result travels in X0, where a guest function would leave it too, and the store below
    // reads it from there instead of from the lambda.
    call_at_site(ctx, frame.calls[0], variable, &is_buffer_address,
                 [&] { ctx->x[0] = nvn::buffer_gpu_address(buffer); });
    store<uint64_t>(result_at, ctx->x[0]);
    // The result is a pair of words, the address and a zero. The vertex, range and indexed draw
    // bodies load the same two-word shape from their address arguments.
    store<uint64_t>(result_at + 8, 0);
    leave_bound_frame<kBufferAddressFunctionFrame>(ctx, frame, known);
    if (verify && count) count_request(FrontEndRequest::BufferAddress);
}

void dispatch_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                   bool verify) {
    const GuestFrame& frame = *bound.frame;
    trace_entry(ctx, FrontEndFunction::Dispatch);
    const uint64_t cmdbuf = command_buffer_of(ctx->x[0]);
    // The group counts are taken from the low halves of the registers before X0 to X3 are
    // rewritten for the call.
    const nvn::EngineCompute d{{static_cast<int32_t>(ctx->x[1]), static_cast<int32_t>(ctx->x[2]),
                                static_cast<int32_t>(ctx->x[3])}};
    ctx->x[0] = cmdbuf;
    // Zero-extends as a write to a W register does: 0xFFFFFFFF00000004 becomes 4.
    ctx->x[1] = static_cast<uint32_t>(ctx->x[1]);
    ctx->x[2] = static_cast<uint32_t>(ctx->x[2]);
    ctx->x[3] = static_cast<uint32_t>(ctx->x[3]);
    // Counted ahead of the call, which is the last step here; no frame is entered, so nothing is
    // left to undo after it.
    if (verify) count_request(FrontEndRequest::Dispatch);
    call_at_site(ctx, frame.calls[0], variable, &is_dispatch,
                 [&] { nvn::engine_compute(cmdbuf, offered(&d), verify); });
}

void bind_program_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                       bool verify) {
    const GuestFrame& frame = *bound.frame;
    trace_entry(ctx, FrontEndFunction::BindProgram);
    const uint64_t context = ctx->x[0], object = ctx->x[1], engine_bits = ctx->x[2];
    const bool known = enter_bound_frame<kProgramBindFunctionFrame>(ctx, bound);
    uint32_t stage_bits;
    // The null test must come first, as it keeps the flag load off address 0. An object with flag
    // bit 0 clear supplies its own stage bits; a null object, or one with the bit set, has the
    // engine's bits from X2 converted by the helper.
    if (object != 0 && (load<uint8_t>(object + kProgramFlags) & 1) == 0) {
        stage_bits = load<uint32_t>(object + kProgramStageBits);
    } else {
        ctx->x[0] = engine_bits;
        stage_bits =
            static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::StageBits, frame.calls[0]));
    }
    // A null object binds program 0 to the converted stages.
    const uint64_t program = object ? load<uint64_t>(object + kProgramNvnProgram) : 0;
    const uint64_t cmdbuf = command_buffer_of(context);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = program;
    ctx->x[2] = stage_bits;
    // The NVN call is site 1 even when the helper at site 0 was skipped: the index names a place
    // in the guest function, not the number of calls made.
    call_at_site(ctx, frame.calls[1], variable, &is_bind_program,
                 [&] { nvn::engine_program_bind(cmdbuf, program, stage_bits, verify); });
    leave_bound_frame<kProgramBindFunctionFrame>(ctx, frame, known);
    if (verify) count_request(FrontEndRequest::ProgramBind);
}

// The guest passes the size in X4; X3 is not read.
void bind_vertex_buffer_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                             bool verify) {
    const GuestFrame& frame = *bound.frame;
    trace_entry(ctx, FrontEndFunction::BindVertexBuffer);
    const uint64_t context = ctx->x[0], index = ctx->x[1], address_at = ctx->x[2];
    const uint64_t size = ctx->x[4];
    const bool known = enter_bound_frame<kVertexBufferFunctionFrame>(ctx, bound);
    // Both words of the address pair go to the helper in X0 and X1, and what it returns is the
    // address to bind. The incoming X0 to X2 and X4 were saved above because these writes and the
    // call destroy them.
    ctx->x[0] = load<uint64_t>(address_at);
    ctx->x[1] = load<uint64_t>(address_at + 8);
    const uint64_t address = call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[0]);
    const uint64_t cmdbuf = command_buffer_of(context);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = static_cast<uint32_t>(index);
    ctx->x[2] = address;
    ctx->x[3] = size;
    call_at_site(ctx, frame.calls[1], variable, &nvn::target_is_bind_vertex_buffer, [&] {
        // The description lives on the lambda's stack, so the recorder must copy what it needs and
        // not keep the pointer.
        const nvn::EngineVertexBuffer d{address, size, static_cast<uint32_t>(index)};
        nvn::record_engine_vertex_buffer(cmdbuf, offered(&d), verify);
    });
    leave_bound_frame<kVertexBufferFunctionFrame>(ctx, frame, known);
    if (verify) count_request(FrontEndRequest::BufferVertex);
}

// The uniform and storage ranges share their code; only the entry differs.
void bind_range_body(GuestContext* ctx, const FrontEndTranslation& bound, uint64_t variable,
                     bool storage, bool verify) {
    const GuestFrame& frame = *bound.frame;
    const FrontEndFunction f =
        storage ? FrontEndFunction::BindStorageRange : FrontEndFunction::BindUniformRange;
    // Chosen by the same flag that is passed to engine_uniform_bind below, so the target
    // recognised and the kind of bind performed cannot differ.
    int (*const recognise)(uint64_t) = storage ? &is_bind_storage : &is_bind_uniform;
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], index = ctx->x[1], stage_enum = ctx->x[2];
    const uint64_t address_at = ctx->x[3], size = ctx->x[4];
    const bool known = enter_bound_frame<kRangeBindFunctionFrame>(ctx, bound);
    // The helpers run in the order of their call sites, stage first and then address, each with
    // its own entry of frame.calls. Both take arguments in X0, so the first result is held in a
    // local before the second is set up.
    ctx->x[0] = stage_enum;
    const uint32_t stage =
        static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::Stage, frame.calls[0]));
    ctx->x[0] = load<uint64_t>(address_at);
    ctx->x[1] = load<uint64_t>(address_at + 8);
    const uint64_t address = call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[1]);
    const uint64_t cmdbuf = command_buffer_of(context);
    // The NVN order is stage, index, address, size, while the engine passed index, stage, address
    // pointer, size; hence the locals above.
    ctx->x[0] = cmdbuf;
    ctx->x[1] = stage;
    ctx->x[2] = static_cast<uint32_t>(index);
    ctx->x[3] = address;
    ctx->x[4] = size;
    call_at_site(ctx, frame.calls[2], variable, recognise, [&] {
        const nvn::EngineBufferBind d{address, size, stage, static_cast<uint32_t>(index)};
        nvn::engine_uniform_bind(cmdbuf, storage, offered(&d), verify);
    });
    leave_bound_frame<kRangeBindFunctionFrame>(ctx, frame, known);
    if (verify)
        count_request(storage ? FrontEndRequest::StorageRange : FrontEndRequest::UniformRange);
}

void count_front_end_request(FrontEndRequest kind) {
    // There is no verify test here, so a caller decides for itself whether the request counts.
    count_request(kind);
}

namespace {

// The uniform and storage ranges share their code; only the entry differs.
void bind_range(GuestContext* ctx, FrontEndFunction f, uint64_t slot, int (*recognise)(uint64_t),
                bool storage) {
    const Start s = start(ctx, f);
    // With the mode at 0 the variable is not read, and the empty entry is never examined because
    // the test below stops at the mode.
    const EntryVariable e = s.mode != 0 ? read_entry(slot) : EntryVariable{};
    // This return has to come before any register is changed: the translated function takes its
    // arguments from the same context and must find them as the guest left them.
    if (s.mode == 0 || !recognised(e, recognise)) return s.translation.function(ctx);
    // Opened only after the fallback is ruled out, and held until the body has returned, so it
    // spans the whole native call.
    const VerifyScope verify(s.state, FrontEndFamily::Bindings, s.mode);
    bind_range_body(ctx, s.translation, e.variable, storage, verify.on());
}

} // namespace

// Null until a seam is installed, and null again if null is passed. The pointer is not atomic, so
// it must not be set while another thread may read it.
FrontEndDescriptorSeam front_end_seam = nullptr;

void set_front_end_descriptor_seam(FrontEndDescriptorSeam seam) {
    front_end_seam = seam;
}

uint64_t front_end_requests(FrontEndRequest kind) {
    // The bodies count only while verifying, so a zero here does not show that a function was
    // never called.
    return requests[static_cast<uint32_t>(kind)].load(std::memory_order_relaxed);
}

// No frame: the NVN call is the function's tail call.
void engine_map_buffer(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::MapBuffer;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotBufferMap) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &is_buffer_map)) return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Buffers, s.mode);
    trace_entry(ctx, f);
    const uint64_t buffer = load<uint64_t>(ctx->x[0] + kEngineBufferNvnBuffer);
    ctx->x[0] = buffer;
    // The mapped pointer is returned in X0. Mapping has no request kind, so nothing is counted.
    call_at_site(ctx, s.translation.frame->calls[0], e.variable, &is_buffer_map,
                 [&] { ctx->x[0] = nvn::buffer_map_pointer(buffer, verify.on()); });
}

void engine_buffer_address(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BufferAddress;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotBufferGetAddress) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &is_buffer_address)) return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Buffers, s.mode);
    buffer_address_body(ctx, s.translation, e.variable, verify.on(), true);
}

void engine_dispatch(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::Dispatch;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotDispatchCompute) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &is_dispatch)) return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Draws, s.mode);
    dispatch_body(ctx, s.translation, e.variable, verify.on());
}

void engine_draw_arrays(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::DrawArrays;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotDrawArrays) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &nvn::target_is_draw_arrays))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Draws, s.mode);
    trace_entry(ctx, f);
    // The engine passes count before first, NVN takes first before count. With X2 = 36 and X3 = 6
    // on entry, the call is made with X2 = 6 and X3 = 36, which is why both are copied before
    // either register is written.
    const uint64_t context = ctx->x[0], primitive = ctx->x[1];
    const uint32_t count = static_cast<uint32_t>(ctx->x[2]),
                   first = static_cast<uint32_t>(ctx->x[3]);
    const GuestFrame& frame = *s.translation.frame;
    const bool known = enter_bound_frame<kArrayDrawFunctionFrame>(ctx, s.translation);
    ctx->x[0] = primitive;
    const uint32_t mode =
        static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::DrawMode, frame.calls[0]));
    const uint64_t cmdbuf = command_buffer_of(context);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = mode;
    ctx->x[2] = first;
    ctx->x[3] = count;
    call_at_site(ctx, frame.calls[1], e.variable, &nvn::target_is_draw_arrays, [&] {
        const nvn::EngineArrayDraw d{mode, static_cast<int32_t>(first), count};
        nvn::engine_array_draw(cmdbuf, offered(&d), verify.on());
    });
    leave_bound_frame<kArrayDrawFunctionFrame>(ctx, frame, known);
    if (verify.on()) count_request(FrontEndRequest::ArrayDraw);
}

void engine_draw_indexed(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::DrawIndexed;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotDrawElementsBaseVertex) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &nvn::target_is_draw_elements_base_vertex))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Draws, s.mode);
    trace_entry(ctx, f);
    // Six arguments are saved up front, because three helper calls reuse X0, and the last of them
    // X1 as well, before the draw's registers are filled.
    const uint64_t context = ctx->x[0], primitive = ctx->x[1], type_enum = ctx->x[2];
    const uint64_t address_at = ctx->x[3];
    const uint32_t count = static_cast<uint32_t>(ctx->x[4]);
    const uint32_t base_vertex = static_cast<uint32_t>(ctx->x[5]);
    const GuestFrame& frame = *s.translation.frame;
    const bool known = enter_bound_frame<kIndexedDrawFunctionFrame>(ctx, s.translation);
    ctx->x[0] = primitive;
    const uint32_t mode =
        static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::DrawMode, frame.calls[0]));
    ctx->x[0] = type_enum;
    const uint32_t index_type =
        static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::IndexType, frame.calls[1]));
    ctx->x[0] = load<uint64_t>(address_at);
    ctx->x[1] = load<uint64_t>(address_at + 8);
    const uint64_t address = call_helper(ctx, FrontEndHelper::PassThrough, frame.calls[2]);
    const uint64_t cmdbuf = command_buffer_of(context);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = mode;
    ctx->x[2] = index_type;
    ctx->x[3] = count;
    ctx->x[4] = address;
    // Kept zero-extended in the register but signed in the description: 0xFFFFFFFC is passed on
    // below as a base vertex of -4.
    ctx->x[5] = base_vertex;
    call_at_site(ctx, frame.calls[3], e.variable, &nvn::target_is_draw_elements_base_vertex, [&] {
        const nvn::EngineIndexedDraw d{address, mode, index_type, count,
                                       static_cast<int32_t>(base_vertex)};
        nvn::engine_indexed_draw(cmdbuf, offered(&d), verify.on());
    });
    leave_bound_frame<kIndexedDrawFunctionFrame>(ctx, frame, known);
    if (verify.on()) count_request(FrontEndRequest::IndexedDraw);
}

void engine_bind_program(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BindProgram;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotBindProgram) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &is_bind_program)) return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Bindings, s.mode);
    bind_program_body(ctx, s.translation, e.variable, verify.on());
}

void engine_bind_vertex_buffer(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BindVertexBuffer;
    const Start s = start(ctx, f);
    const EntryVariable e = s.mode != 0 ? read_entry(kSlotBindVertexBuffer) : EntryVariable{};
    if (s.mode == 0 || !recognised(e, &nvn::target_is_bind_vertex_buffer))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Buffers, s.mode);
    bind_vertex_buffer_body(ctx, s.translation, e.variable, verify.on());
}

// The texture handle is computed in place; only the binding is recorded.
void engine_bind_texture(GuestContext* ctx) {
    constexpr FrontEndFunction f = FrontEndFunction::BindTexture;
    const Start s = start(ctx, f);
    EntryVariable handle_entry{}, bind_entry{};
    if (s.mode != 0) {
        handle_entry = read_entry(kSlotGetTextureHandle);
        bind_entry = read_entry(kSlotBindTexture);
    }
    // Both targets must be recognised before anything runs natively, since the function makes both
    // calls and the fallback can only replace it as a whole.
    if (s.mode == 0 || !recognised(handle_entry, &is_texture_handle) ||
        !recognised(bind_entry, &is_bind_texture))
        return s.translation.function(ctx);
    const VerifyScope verify(s.state, FrontEndFamily::Bindings, s.mode);
    trace_entry(ctx, f);
    const uint64_t context = ctx->x[0], index = ctx->x[1], stage_enum = ctx->x[2];
    const uint64_t texture_at = ctx->x[3], sampler_at = ctx->x[4];
    const GuestFrame& frame = *s.translation.frame;
    const bool known = enter_bound_frame<kTextureBindFunctionFrame>(ctx, s.translation);
    // Two loads: the context holds a pointer whose first word is the device. The device serves as
    // the call's X0; the native computation does not use it.
    const uint64_t device = load<uint64_t>(load<uint64_t>(context + kContextDeviceHolder));
    const uint32_t texture = load<uint32_t>(texture_at), sampler = load<uint32_t>(sampler_at);
    ctx->x[0] = device;
    ctx->x[1] = texture;
    ctx->x[2] = sampler;
    // The low 20 bits hold the texture index and the sampler index sits above them: texture 0x123
    // with sampler 5 gives 0x500123. The arithmetic is 32-bit, so the upper half of X0 ends up
    // zero.
    call_at_site(ctx, frame.calls[0], handle_entry.variable, &is_texture_handle,
                 [&] { ctx->x[0] = (sampler << 20) | (texture & 0xFFFFFu); });
    // Read back from X0 and saved at once, because the stage helper's argument overwrites it on
    // the next line.
    const uint64_t handle = ctx->x[0];
    ctx->x[0] = stage_enum;
    const uint32_t stage =
        static_cast<uint32_t>(call_helper(ctx, FrontEndHelper::Stage, frame.calls[1]));
    const uint64_t cmdbuf = command_buffer_of(context);
    ctx->x[0] = cmdbuf;
    ctx->x[1] = stage;
    ctx->x[2] = static_cast<uint32_t>(index);
    ctx->x[3] = handle;
    call_at_site(ctx, frame.calls[2], bind_entry.variable, &is_bind_texture, [&] {
        nvn::record_engine_texture_binding(cmdbuf, stage, static_cast<uint32_t>(index), handle,
                                           verify.on());
    });
    leave_bound_frame<kTextureBindFunctionFrame>(ctx, frame, known);
    if (verify.on()) count_request(FrontEndRequest::TextureHandle);
}

void engine_bind_uniform_range(GuestContext* ctx) {
    // Slot, recogniser and storage flag must name the same kind of range: bind_range tests the
    // recogniser given here, while bind_range_body picks its own from the flag.
    bind_range(ctx, FrontEndFunction::BindUniformRange, kSlotBindUniformBuffer, &is_bind_uniform,
               false);
}

void engine_bind_storage_range(GuestContext* ctx) {
    bind_range(ctx, FrontEndFunction::BindStorageRange, kSlotBindStorageBuffer, &is_bind_storage,
               true);
}

} // namespace nx::fast
