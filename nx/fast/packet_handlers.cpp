#include "nx/fast/packet_handlers.h"

#include "nx/core/call_trace.h"
#include "nx/core/dispatch.h"
#include "nx/core/exclusive_monitor.h"
#include "nx/fast/front_end.h"
#include "nx/fast/front_end_bodies.h"
#include "nx/fast/front_end_call.h"
#include "nx/fast/front_end_state.h"
#include "nx/fast/known_frame.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/nvn/cmd/engine_packets.h"
#include "nx/nvn/entry/entry_checks.h"

namespace nx::fast {

namespace {

// The guest functions the replacements fall back to or call, found once in
// the module tables. One missing stays null and goes through the dispatcher,
// which names it.
struct PacketGuest {
    GuestFunction indexed, array, skin, vertex_buffer, vertex_binding, draw_step;
};

GuestFunction find(uint64_t address) {
    GuestFunction f = nullptr;
    return lookup_guest_function(address, &f) ? f : nullptr;
}

const PacketGuest& packet_guest() {
    static const PacketGuest g{find(kIndexedDrawHandler),   find(kArrayDrawHandler),
                               find(kSkinPacketHandler),    find(kVertexBufferHandler),
                               find(kVertexBindingHandler), find(kDrawStep)};
    return g;
}

void run_guest(GuestContext* ctx, GuestFunction f, uint64_t address) {
    if (f) [[likely]]
        return f(ctx);
    ctx->pc = address;
    dispatch(ctx);
}

// A direct guest call (BL).
void call_guest(GuestContext* ctx, GuestFunction f, uint64_t address, uint64_t return_address) {
    ctx->x[30] = return_address;
    run_guest(ctx, f, address);
}

void trace_at(const GuestContext* ctx, uint64_t entry) {
    if (entry_trace_enabled) [[unlikely]]
        trace_guest_call(entry, ctx->x[30], ctx->x[0]);
}

const FrontEndTranslation& translation_of(const GuestContext* ctx, FrontEndFunction f) {
    return front_end_translation(f, ctx);
}

void zero_record(uint64_t address) {
    store<uint64_t>(address, 0);
    store<uint64_t>(address + 8, 0);
}

uint64_t singleton() {
    return load<uint64_t>(kEngineSingletonPointer);
}

// The handler's own start: X19 the executor state, X20 the packet.
template <const GuestFrame& F> uint64_t enter_handler(GuestContext* ctx) {
    enter_own_frame<F>(ctx);
    const uint64_t packet = load<uint64_t>(ctx->x[19] + kStateCursor);
    ctx->x[20] = packet;
    return packet;
}

// The cursor past the packet, left in X8 as the guest's add and store leave it.
template <const GuestFrame& F> void leave_handler(GuestContext* ctx, uint64_t size) {
    const uint64_t cursor = load<uint64_t>(ctx->x[19] + kStateCursor) + size;
    store<uint64_t>(ctx->x[19] + kStateCursor, cursor);
    ctx->x[8] = cursor;
    leave_own_frame<F>(ctx);
}

// The call site's recognition when the handler recognised the slot's target
// up front: nothing between the two reads can rebind the variable on this
// thread, so a target equal to the one recognised needs no second lookup.
template <int (*Recognise)(uint64_t)> auto recognised_again(const EntryVariable& e) {
    return [target = e.target](uint64_t t) { return t == target ? 1 : Recognise(t); };
}

// The registers a frame saves, one bit each.
template <const GuestFrame& F>
constexpr uint64_t kSavedRegisters = [] {
    uint64_t bits = 0;
    for (uint32_t k = 0; k < F.saved_count; ++k) bits |= uint64_t{1} << F.saved[k].reg;
    return bits;
}();

// A known frame's prologue stores on the guest stack, and nothing else: what
// an inline draw leaves when its NVN call is recorded. Between that prologue
// and its epilogue no guest code runs, so the epilogue would only put back
// the registers the prologue moved (FP, SP, the saved registers and their
// kept arguments, and LR over the call site's), and the guest sees only the
// stores, the registers the draw sets, and SP lowered in the copy a direct
// graphics call leaves.
template <const GuestFrame& F> inline void store_frame_saves(const GuestContext* ctx) {
    const uint64_t sp = ctx->sp;
    [&]<uint32_t... K>(std::integer_sequence<uint32_t, K...>) {
        ((*reinterpret_cast<uint64_t*>(sp + static_cast<int64_t>(F.saved[K].slot)) =
              ctx->x[F.saved[K].reg]),
         ...);
    }
    (std::make_integer_sequence<uint32_t, F.saved_count>{});
}

// The NVN call of an inline draw whose bound frame builds as F (decided at
// binding), while the slot still holds the recognised target: recorded with
// the frame's stores alone.
// Otherwise the frame is built in full around the call site, so that the
// dispatched call, or a frame bound other than F, sees the registers the
// game's code would have. `set_arguments` leaves X0..X5 as the call site has
// them; `record` is the record operation.
template <const GuestFrame& F, typename Recognise, typename Arguments, typename Record>
inline void inline_draw_call(GuestContext* ctx, const FrontEndTranslation& bound,
                             const CallSite& site, uint64_t variable, Recognise recognise,
                             Arguments set_arguments, Record record) {
    constexpr uint64_t saved = kSavedRegisters<F>;
    if (bound.frame_known && site.branch_register < 64 &&
        ((saved >> site.branch_register) & 1) == 0) [[likely]] {
        const uint64_t target = load<uint64_t>(variable);
        if (target != 0 && recognise(target) != 0) [[likely]] {
            store_frame_saves<F>(ctx);
            set_arguments();
            ctx->x[8] = variable;
            ctx->x[site.branch_register] = target;
            ctx->pc = target;
            record();
            ctx->sp_copy = ctx->sp - F.size;
            ctx->nzcv &= kNzcvFlags;
            return;
        }
    }
    const bool known = enter_bound_frame<F>(ctx, bound);
    set_arguments();
    call_at_site(ctx, site, variable, recognise, record);
    leave_bound_frame<F>(ctx, *bound.frame, known);
}

// 0x700032b5c4 on its native path, with the tables read in place of the two
// conversion calls and no entry traces. X0..X5 as the handler sets them; `e`
// the slot as the handler recognised it.
void indexed_draw_inline(GuestContext* ctx, const EntryVariable& e, bool verify) {
    const FrontEndTranslation& bound = translation_of(ctx, FrontEndFunction::DrawIndexed);
    const GuestFrame& frame = *bound.frame;
    const uint64_t context = ctx->x[0];
    const uint32_t primitive = static_cast<uint32_t>(ctx->x[1]);
    const uint32_t type_enum = static_cast<uint32_t>(ctx->x[2]);
    const uint64_t address_at = ctx->x[3];
    const uint32_t count = static_cast<uint32_t>(ctx->x[4]);
    const uint32_t base_vertex = static_cast<uint32_t>(ctx->x[5]);
    uint32_t mode = 0, index_type = 0;
    uint64_t address = 0, cmdbuf = 0;
    const auto arguments = [&] {
        mode = load<uint32_t>(kDrawModeTable + 4 * uint64_t{primitive});
        index_type = load<uint32_t>(kIndexTypeTable + 4 * uint64_t{type_enum});
        address = load<uint64_t>(address_at);
        cmdbuf = command_buffer_of(context);
        ctx->x[0] = cmdbuf;
        ctx->x[1] = mode;
        ctx->x[2] = index_type;
        ctx->x[3] = count;
        ctx->x[4] = address;
        ctx->x[5] = base_vertex;
    };
    const auto again = recognised_again<&nvn::target_is_draw_elements_base_vertex>(e);
    inline_draw_call<kIndexedDrawFunctionFrame>(
        ctx, bound, frame.calls[3], e.variable, again, arguments, [&] {
            const nvn::EngineIndexedDraw d{address, mode, index_type, count,
                                           static_cast<int32_t>(base_vertex)};
            nvn::engine_indexed_draw(cmdbuf, offered(&d), verify);
        });
    if (verify) count_front_end_request(FrontEndRequest::IndexedDraw);
}

// 0x700032b574 likewise.
void array_draw_inline(GuestContext* ctx, const EntryVariable& e, bool verify) {
    const FrontEndTranslation& bound = translation_of(ctx, FrontEndFunction::DrawArrays);
    const GuestFrame& frame = *bound.frame;
    const uint64_t context = ctx->x[0];
    const uint32_t primitive = static_cast<uint32_t>(ctx->x[1]);
    const uint32_t count = static_cast<uint32_t>(ctx->x[2]);
    const uint32_t first = static_cast<uint32_t>(ctx->x[3]);
    uint32_t mode = 0;
    uint64_t cmdbuf = 0;
    const auto arguments = [&] {
        mode = load<uint32_t>(kDrawModeTable + 4 * uint64_t{primitive});
        cmdbuf = command_buffer_of(context);
        ctx->x[0] = cmdbuf;
        ctx->x[1] = mode;
        ctx->x[2] = first;
        ctx->x[3] = count;
    };
    const auto again = recognised_again<&nvn::target_is_draw_arrays>(e);
    inline_draw_call<kArrayDrawFunctionFrame>(
        ctx, bound, frame.calls[1], e.variable, again, arguments, [&] {
            const nvn::EngineArrayDraw d{mode, static_cast<int32_t>(first), count};
            nvn::engine_array_draw(cmdbuf, offered(&d), verify);
        });
    if (verify) count_front_end_request(FrontEndRequest::ArrayDraw);
}

// 0x700032ab10: the guest's exclusive add loop on the word at X0, W0 the old
// value, leaving the monitor and X8..X10 as its loop leaves them.
void atomic_add_inline(GuestContext* ctx) {
    trace_at(ctx, kAtomicAdd);
    const uint64_t address = ctx->x[0];
    const uint32_t addend = static_cast<uint32_t>(ctx->x[1]);
    uint32_t old, status;
    do {
        old = load_exclusive<uint32_t>(ctx, address);
        status = store_exclusive<uint32_t>(ctx, address, old + addend);
    } while (status != 0);
    ctx->x[8] = old;
    ctx->x[9] = old + addend;
    ctx->x[10] = status;
    ctx->x[0] = old;
}

struct ComputeVariables {
    uint64_t address, program, uniform, storage, dispatch;
};

// 0x7000310a70 with its arguments in X0..X7 as the skinning handler passes
// them: the program bind when the job's program is not the last bound, the
// job's vertex count in a 4-byte upload, its uniform binding, the palette and
// the two skin buffers as storage, and the dispatch.
void skinning_dispatch_inline(GuestContext* ctx, const ComputeVariables& v, bool verify) {
    trace_at(ctx, kSkinningDispatch);
    enter_own_frame<kSkinningDispatchFrame>(ctx);
    ctx->x[25] = ctx->x[6];
    ctx->x[26] = ctx->x[7];
    const uint64_t record = ctx->sp;
    const uint64_t engine = singleton();
    ctx->x[27] = engine;
    ctx->x[28] = load<uint64_t>(engine + kSingletonContext);
    const uint64_t job = ctx->x[19];
    if (load<uint64_t>(engine + kSingletonLastProgram) != job + kJobProgram) {
        ctx->x[0] = ctx->x[28];
        ctx->x[1] = job + kJobProgram;
        ctx->x[2] = kSkinningStageBits;
        ctx->x[30] = kSkinningProgramReturn;
        bind_program_body(ctx, translation_of(ctx, FrontEndFunction::BindProgram), v.program,
                          verify);
        store<uint64_t>(engine + kSingletonLastProgram, job + kJobProgram);
    }

    const uint64_t allocator = engine + kSingletonAllocator;
    ctx->x[0] = allocator + kAllocatorPosition;
    ctx->x[1] = reservation_size(load<uint32_t>(allocator + kAllocatorAlignment));
    ctx->x[30] = kSkinningReserveReturn;
    atomic_add_inline(ctx);
    const int64_t offset = static_cast<int64_t>(load<int32_t>(allocator + kAllocatorBase) +
                                                static_cast<int32_t>(ctx->x[0]));
    store<uint32_t>(load<uint64_t>(allocator + kAllocatorMapped) + static_cast<uint64_t>(offset),
                    static_cast<uint32_t>(ctx->x[20]));

    const FrontEndTranslation& address_translation =
        translation_of(ctx, FrontEndFunction::BufferAddress);
    zero_record(record);
    ctx->x[0] = allocator;
    ctx->x[1] = record;
    ctx->x[27] = static_cast<uint64_t>(offset);
    ctx->x[30] = kSkinningAddressReturn;
    buffer_address_body(ctx, address_translation, v.address, verify, false);
    store<uint64_t>(record, load<uint64_t>(record) + ctx->x[27]);

    ctx->x[0] = ctx->x[28];
    ctx->x[1] = load<uint32_t>(job + kJobUniformIndex);
    ctx->x[2] = kComputeStageEnum;
    ctx->x[3] = record;
    ctx->x[4] = 4;
    ctx->x[30] = kSkinningUniformReturn;
    bind_range_body(ctx, translation_of(ctx, FrontEndFunction::BindUniformRange), v.uniform, false,
                    verify);
    const FrontEndTranslation& storage_translation =
        translation_of(ctx, FrontEndFunction::BindStorageRange);
    for (uint32_t k = 0; k < 3; ++k) {
        ctx->x[0] = ctx->x[28];
        ctx->x[1] = load<uint32_t>(job + kJobStorageIndices + 4 * k);
        ctx->x[2] = kComputeStageEnum;
        ctx->x[3] = ctx->x[21 + 2 * k];
        ctx->x[4] = ctx->x[22 + 2 * k];
        ctx->x[30] = kSkinningStorageReturns[k];
        bind_range_body(ctx, storage_translation, v.storage, true, verify);
    }

    ctx->x[0] = ctx->x[28];
    ctx->x[1] =
        skinning_groups(static_cast<uint32_t>(ctx->x[20]), load<uint32_t>(job + kJobGroupSize));
    ctx->x[2] = 1;
    ctx->x[3] = 1;
    ctx->x[30] = kSkinningComputeReturn;
    dispatch_body(ctx, translation_of(ctx, FrontEndFunction::Dispatch), v.dispatch, verify);
    leave_own_frame<kSkinningDispatchFrame>(ctx);
}

// An engine buffer's address into a 16-byte record on the guest stack.
void address_into(GuestContext* ctx, uint64_t engine_buffer, uint64_t record,
                  uint64_t return_address, uint64_t variable, bool verify) {
    zero_record(record);
    ctx->x[0] = engine_buffer;
    ctx->x[1] = record;
    ctx->x[30] = return_address;
    buffer_address_body(ctx, translation_of(ctx, FrontEndFunction::BufferAddress), variable, verify,
                        false);
}

bool is_buffer_address(uint64_t t) {
    return nvn::target_is_compute_entry(0, t) != 0;
}

} // namespace

// Flattened, as the array draw below: the frame checks, stores and
// recognition the draw calls are small, and called out of line they cost
// about 4 ns of its 30 beside the record operation.
[[gnu::flatten]] void engine_indexed_draw_packet(GuestContext* ctx) {
    FrontEndThreadState& state = front_end_thread_state();
    const int mode = front_end_mode(state, FrontEndFunction::DrawIndexed);
    const PacketGuest& guest = packet_guest();
    if (mode == 0) return run_guest(ctx, guest.indexed, kIndexedDrawHandler);
    const VerifyScope verify(state, FrontEndFamily::Draws, mode);
    const uint64_t packet = enter_handler<kDrawPacketFrame>(ctx);
    call_guest(ctx, guest.draw_step, kDrawStep, kIndexedStepReturn);
    const uint64_t engine = singleton();
    const uint32_t type_enum = load<uint32_t>(packet + 8), primitive = load<uint32_t>(packet + 12);
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    ctx->x[1] = primitive;
    ctx->x[2] = type_enum;
    ctx->x[3] = packet + 16;
    ctx->x[4] = load<uint32_t>(packet + 32);
    ctx->x[5] = load<uint32_t>(packet + 36);
    ctx->x[8] = engine;
    ctx->x[30] = kIndexedDrawReturn;
    const EntryVariable e = read_entry(kSlotDrawElementsBaseVertex);
    if (primitive < kDrawModeEntries && type_enum < kIndexTypeEntries &&
        recognised(e, &nvn::target_is_draw_elements_base_vertex))
        indexed_draw_inline(ctx, e, verify.on());
    else
        engine_draw_indexed(ctx);
    leave_handler<kDrawPacketFrame>(ctx, kIndexedDrawPacketSize);
}

[[gnu::flatten]] void engine_array_draw_packet(GuestContext* ctx) {
    FrontEndThreadState& state = front_end_thread_state();
    const int mode = front_end_mode(state, FrontEndFunction::DrawArrays);
    const PacketGuest& guest = packet_guest();
    if (mode == 0) return run_guest(ctx, guest.array, kArrayDrawHandler);
    const VerifyScope verify(state, FrontEndFamily::Draws, mode);
    const uint64_t packet = enter_handler<kDrawPacketFrame>(ctx);
    call_guest(ctx, guest.draw_step, kDrawStep, kArrayStepReturn);
    const uint64_t engine = singleton();
    const uint32_t primitive = load<uint32_t>(packet + 8);
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    ctx->x[1] = primitive;
    ctx->x[2] = load<uint32_t>(packet + 12);
    ctx->x[3] = load<uint32_t>(packet + 16);
    ctx->x[8] = engine;
    ctx->x[30] = kArrayDrawReturn;
    const EntryVariable e = read_entry(kSlotDrawArrays);
    if (primitive < kDrawModeEntries && recognised(e, &nvn::target_is_draw_arrays))
        array_draw_inline(ctx, e, verify.on());
    else
        engine_draw_arrays(ctx);
    leave_handler<kDrawPacketFrame>(ctx, kArrayDrawPacketSize);
}

void engine_puzzle_skin_packet(GuestContext* ctx) {
    FrontEndThreadState& state = front_end_thread_state();
    const int mode = front_end_mode(state, FrontEndFunction::Dispatch);
    const PacketGuest& guest = packet_guest();
    if (mode == 0) return run_guest(ctx, guest.skin, kSkinPacketHandler);
    const EntryVariable entries[5] = {
        read_entry(kSlotBufferGetAddress), read_entry(kSlotBindProgram),
        read_entry(kSlotBindUniformBuffer), read_entry(kSlotBindStorageBuffer),
        read_entry(kSlotDispatchCompute)};
    const uint64_t targets[5] = {entries[0].target, entries[1].target, entries[2].target,
                                 entries[3].target, entries[4].target};
    for (const EntryVariable& e : entries)
        if (e.variable == 0) return run_guest(ctx, guest.skin, kSkinPacketHandler);
    if (!nvn::targets_are_compute_entries(targets))
        return run_guest(ctx, guest.skin, kSkinPacketHandler);
    const ComputeVariables v{entries[0].variable, entries[1].variable, entries[2].variable,
                             entries[3].variable, entries[4].variable};
    const VerifyScope verify(state, FrontEndFamily::Draws, mode);
    trace_at(ctx, kSkinPacketHandler);
    const uint64_t entry_sp = ctx->sp;
    const uint64_t packet = enter_handler<kSkinPacketFrame>(ctx);
    const uint64_t d = entry_sp + kSkinRecordD, m = entry_sp + kSkinRecordM,
                   p = entry_sp + kSkinRecordP;
    const uint64_t skin = load<uint64_t>(packet + 24);
    address_into(ctx, skin + kSkinDeformBuffer, d, kSkinAddressReturns[0], v.address, verify.on());
    store<uint64_t>(d, load<uint64_t>(d) + load<uint64_t>(skin + kSkinDeformOffset));
    address_into(ctx, skin + kSkinMorphBuffer, m, kSkinAddressReturns[1], v.address, verify.on());
    store<uint64_t>(m, load<uint64_t>(m) + load<uint64_t>(skin + kSkinMorphOffset));
    address_into(ctx, singleton() + kSingletonPacketData, p, kSkinAddressReturns[2], v.address,
                 verify.on());
    store<uint64_t>(p, load<uint64_t>(p) + load<uint64_t>(load<uint64_t>(packet + 32)));
    capture_puzzle_object_draw(packet, load<uint64_t>(p));

    ctx->x[0] = load<uint64_t>(packet + 8);
    ctx->x[1] = load<uint32_t>(packet + 16);
    ctx->x[2] = p;
    ctx->x[3] = load<uint64_t>(packet + 40);
    ctx->x[4] = d;
    ctx->x[5] = load<uint64_t>(skin + kSkinDeformSize);
    ctx->x[6] = m;
    ctx->x[7] = load<uint64_t>(skin + kSkinMorphSize);
    ctx->x[30] = kSkinDispatchReturn;
    skinning_dispatch_inline(ctx, v, verify.on());
    clear_puzzle_draw_capture();
    leave_handler<kSkinPacketFrame>(ctx, kSkinPacketSize);
}

void engine_vertex_buffer_packet(GuestContext* ctx) {
    FrontEndThreadState& state = front_end_thread_state();
    const int mode = front_end_mode(state, FrontEndFunction::BindVertexBuffer);
    const PacketGuest& guest = packet_guest();
    if (mode == 0) return run_guest(ctx, guest.vertex_buffer, kVertexBufferHandler);
    const EntryVariable address = read_entry(kSlotBufferGetAddress);
    const EntryVariable bind = read_entry(kSlotBindVertexBuffer);
    if (!recognised(address, [](uint64_t t) { return int(is_buffer_address(t)); }) ||
        !recognised(bind, &nvn::target_is_bind_vertex_buffer))
        return run_guest(ctx, guest.vertex_buffer, kVertexBufferHandler);
    const VerifyScope verify(state, FrontEndFamily::Buffers, mode);
    trace_at(ctx, kVertexBufferHandler);
    const uint64_t record = ctx->sp + kVertexRecord;
    const uint64_t packet = enter_handler<kVertexPacketFrame>(ctx);
    const uint64_t engine = singleton();
    ctx->x[21] = engine;
    address_into(ctx, engine + kSingletonPacketData, record, kVertexBufferAddressReturn,
                 address.variable, verify.on());
    store<uint64_t>(record, load<uint64_t>(record) + load<uint64_t>(packet + 16));
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    ctx->x[1] = load<uint32_t>(packet + 8);
    ctx->x[2] = record;
    ctx->x[3] = load<uint64_t>(packet + 24);
    ctx->x[4] = load<uint64_t>(packet + 32);
    ctx->x[30] = kVertexBufferBindReturn;
    bind_vertex_buffer_body(ctx, translation_of(ctx, FrontEndFunction::BindVertexBuffer),
                            bind.variable, verify.on());
    store<uint64_t>(engine + kSingletonVertexBinding, 0);
    leave_handler<kVertexPacketFrame>(ctx, kVertexBufferPacketSize);
}

void engine_vertex_binding_packet(GuestContext* ctx) {
    FrontEndThreadState& state = front_end_thread_state();
    const int mode = front_end_mode(state, FrontEndFunction::BindVertexBuffer);
    const PacketGuest& guest = packet_guest();
    if (mode == 0) return run_guest(ctx, guest.vertex_binding, kVertexBindingHandler);
    const EntryVariable address = read_entry(kSlotBufferGetAddress);
    const EntryVariable bind = read_entry(kSlotBindVertexBuffer);
    if (!recognised(address, [](uint64_t t) { return int(is_buffer_address(t)); }) ||
        !recognised(bind, &nvn::target_is_bind_vertex_buffer))
        return run_guest(ctx, guest.vertex_binding, kVertexBindingHandler);
    const VerifyScope verify(state, FrontEndFamily::Buffers, mode);
    trace_at(ctx, kVertexBindingHandler);
    const uint64_t record = ctx->sp + kVertexRecord;
    const uint64_t packet = enter_handler<kVertexPacketFrame>(ctx);
    const uint64_t engine = singleton();
    const uint64_t object = load<uint64_t>(packet + 8);
    ctx->x[21] = object;
    const FrontEndTranslation& bind_translation =
        translation_of(ctx, FrontEndFunction::BindVertexBuffer);
    address_into(ctx, engine + kSingletonPacketData, record, kVertexBindingReturns[0],
                 address.variable, verify.on());
    store<uint64_t>(record, load<uint64_t>(record) + load<uint64_t>(packet + 16));
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    ctx->x[1] = 0;
    ctx->x[2] = record;
    ctx->x[3] = load<uint32_t>(object + kBinding0Word);
    ctx->x[4] = load<uint32_t>(object + kBinding0Size);
    ctx->x[30] = kVertexBindingReturns[1];
    bind_vertex_buffer_body(ctx, bind_translation, bind.variable, verify.on());
    if (load<uint32_t>(object + kBinding1Size) != 0) {
        address_into(ctx, object + kBinding1Buffer, record, kVertexBindingReturns[2],
                     address.variable, verify.on());
        ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
        ctx->x[1] = 1;
        ctx->x[2] = record;
        ctx->x[3] = load<uint32_t>(object + kBinding1Word);
        ctx->x[4] = load<uint32_t>(object + kBinding1Size);
        ctx->x[30] = kVertexBindingReturns[3];
        bind_vertex_buffer_body(ctx, bind_translation, bind.variable, verify.on());
    }
    store<uint64_t>(engine + kSingletonVertexBinding, object);
    leave_handler<kVertexPacketFrame>(ctx, kVertexBindingPacketSize);
}

} // namespace nx::fast
