// The game's render packet code as the translator would emit it, written by
// hand: the walk's table entry (its entry trace, then the walk), the three
// functions that hand it a list, the seventeen known packet handlers, the
// engine's step before each draw, the skinning job's dispatch function and
// the exclusive add it reserves upload space with. The five handlers with
// host replacements keep these translations in the module table; the packet
// walk calls the replacements. Handlers call the engine's front-end
// functions directly, which the module table binds to their replacements.
#include "guest/engine_tables.h"
#include "guest/guest_functions.h"
#include "nx/core/exclusive_monitor.h"
#include "nx/fast/front_end.h"
#include "nx/fast/packet_handlers.h"
#include "nx/fast/puzzle_objects.h"
#include "nx/fast/render_packets.h"

#include <cstring>

namespace nx::fixture {

namespace {

using namespace nx::fast;

// Guest addresses are used as host addresses as they stand. Copying the bytes lets a field be read
// as any plain type without alignment or aliasing rules getting in the way.
template <typename T> T load(uint64_t address) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(address), sizeof v);
    return v;
}
template <typename T> void store(uint64_t address, T v) {
    std::memcpy(reinterpret_cast<void*>(address), &v, sizeof v);
}

// The pointer is loaded at each call and not kept, so a handler that needs the engine across calls
// holds it in a register.
uint64_t singleton() {
    return load<uint64_t>(kEngineSingletonPointer);
}

// The 16-byte record is cleared before the engine fills it. The handlers then read the address
// from its first word.
void zero_record(uint64_t address) {
    store<uint64_t>(address, 0);
    store<uint64_t>(address + 8, 0);
}

// The cursor past the packet; X8 keeps the stored value.
void advance(GuestContext* ctx, uint64_t state, uint64_t size) {
    // The cursor is loaded again from the state, and each handler must add exactly its own
    // packet's size, since the next packet begins there.
    ctx->x[8] = load<uint64_t>(state + kStateCursor) + size;
    store<uint64_t>(state + kStateCursor, ctx->x[8]);
}

// The engine's step before each draw: nothing the packets' tests look at.
void draw_step(GuestContext* ctx) {
    trace_entry(ctx, kDrawStep);
    // X0 is overwritten, so the draw handlers load their arguments after this step and keep the
    // packet in X20 across it.
    ctx->x[0] = 0;
}

void indexed_draw_handler(GuestContext* ctx) {
    trace_entry(ctx, kIndexedDrawHandler);
    // The code below reads X19 as the state, so the frame description has to put it there from X0.
    enter_guest_frame(ctx, kDrawPacketFrame);
    ctx->x[20] = load<uint64_t>(ctx->x[19] + kStateCursor);
    call_direct(ctx, &draw_step, kIndexedStepReturn);
    const uint64_t packet = ctx->x[20], engine = singleton();
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    // The two words go in crossed, +12 in X1 and +8 in X2, unlike the array draw, which takes its
    // words in order. X3 gets the address of packet + 16, not what is stored there.
    ctx->x[1] = load<uint32_t>(packet + 12);
    ctx->x[2] = load<uint32_t>(packet + 8);
    ctx->x[3] = packet + 16;
    ctx->x[4] = load<uint32_t>(packet + 32);
    ctx->x[5] = load<uint32_t>(packet + 36);
    ctx->x[8] = engine;
    call_direct(ctx, &engine_draw_indexed, kIndexedDrawReturn);
    // The cursor moves before the frame is left, while X19 still holds the state.
    advance(ctx, ctx->x[19], kIndexedDrawPacketSize);
    leave_guest_frame(ctx, kDrawPacketFrame);
}

void array_draw_handler(GuestContext* ctx) {
    trace_entry(ctx, kArrayDrawHandler);
    enter_guest_frame(ctx, kDrawPacketFrame);
    ctx->x[20] = load<uint64_t>(ctx->x[19] + kStateCursor);
    call_direct(ctx, &draw_step, kArrayStepReturn);
    const uint64_t packet = ctx->x[20], engine = singleton();
    ctx->x[0] = load<uint64_t>(engine + kSingletonContext);
    // The three words at +8, +12 and +16 go to X1, X2 and X3 in that order.
    ctx->x[1] = load<uint32_t>(packet + 8);
    ctx->x[2] = load<uint32_t>(packet + 12);
    ctx->x[3] = load<uint32_t>(packet + 16);
    ctx->x[8] = engine;
    call_direct(ctx, &engine_draw_arrays, kArrayDrawReturn);
    advance(ctx, ctx->x[19], kArrayDrawPacketSize);
    leave_guest_frame(ctx, kDrawPacketFrame);
}

// LDAXR/ADD/STLXR until the store holds; W0 the value before.
void atomic_add(GuestContext* ctx) {
    trace_entry(ctx, kAtomicAdd);
    uint32_t status;
    // A failed store means the reservation was lost, so the value is loaded and added again. The
    // sum wraps at 32 bits: 0xfffffff0 + 0x20 stores 0x10.
    do {
        ctx->x[8] = load_exclusive<uint32_t>(ctx, ctx->x[0]);
        ctx->x[9] = static_cast<uint32_t>(ctx->x[8] + ctx->x[1]);
        status = store_exclusive<uint32_t>(ctx, ctx->x[0], static_cast<uint32_t>(ctx->x[9]));
        ctx->x[10] = status;
    } while (status != 0);
    // The old value is the answer, and it marks the caller's own range: at position 0x100, adding
    // 0x40 returns 0x100 and leaves 0x140 for the next caller.
    ctx->x[0] = ctx->x[8];
}

// X0 the job, W1 the vertex count, X2 the palette's address record, X3 its
// size, X4/X5 and X6/X7 the two skin buffers' records and sizes.
void skinning_dispatch(GuestContext* ctx) {
    trace_entry(ctx, kSkinningDispatch);
    enter_guest_frame(ctx, kSkinningDispatchFrame);
    // The last pair goes to X25 and X26 so that it follows the pairs in X21 to X24, which the
    // storage loop below walks by index.
    ctx->x[25] = ctx->x[6];
    ctx->x[26] = ctx->x[7];
    // The record sits at the bottom of the frame just entered, so it is good only until
    // leave_guest_frame.
    const uint64_t record = ctx->sp;
    ctx->x[27] = singleton();
    ctx->x[28] = load<uint64_t>(ctx->x[27] + kSingletonContext);
    // The bind is left out when this job's program was the last one bound. What is compared and
    // kept is the address of the job's program field, so the word must be updated with each bind.
    if (load<uint64_t>(ctx->x[27] + kSingletonLastProgram) != ctx->x[19] + kJobProgram) {
        ctx->x[0] = ctx->x[28];
        ctx->x[1] = ctx->x[19] + kJobProgram;
        ctx->x[2] = kSkinningStageBits;
        call_direct(ctx, &engine_bind_program, kSkinningProgramReturn);
        store<uint64_t>(ctx->x[27] + kSingletonLastProgram, ctx->x[19] + kJobProgram);
    }
    const uint64_t allocator = ctx->x[27] + kSingletonAllocator;
    ctx->x[0] = allocator + kAllocatorPosition;
    // Space is reserved by moving the allocator's position atomically, so two jobs reserving at
    // once get different ranges. The size comes from the allocator's alignment.
    ctx->x[1] = reservation_size(load<uint32_t>(allocator + kAllocatorAlignment));
    call_direct(ctx, &atomic_add, kSkinningReserveReturn);
    // Base and old position are added as signed 32-bit values and only then widened to 64 bits.
    const int64_t offset = static_cast<int64_t>(load<int32_t>(allocator + kAllocatorBase) +
                                                static_cast<int32_t>(ctx->x[0]));
    // The vertex count is the whole uniform, 4 bytes, written through the mapped address. It has
    // to be there before the dispatch that reads it.
    store<uint32_t>(load<uint64_t>(allocator + kAllocatorMapped) + static_cast<uint64_t>(offset),
                    static_cast<uint32_t>(ctx->x[20]));
    zero_record(record);
    ctx->x[0] = allocator;
    ctx->x[1] = record;
    // X27 held the engine until now and holds the offset from here on; the allocator's address was
    // worked out earlier for that reason.
    ctx->x[27] = static_cast<uint64_t>(offset);
    call_direct(ctx, &engine_buffer_address, kSkinningAddressReturn);
    // The buffer's address plus the offset points at the count just written, which the bind below
    // covers with a size of 4.
    store<uint64_t>(record, load<uint64_t>(record) + ctx->x[27]);
    ctx->x[0] = ctx->x[28];
    ctx->x[1] = load<uint32_t>(ctx->x[19] + kJobUniformIndex);
    ctx->x[2] = kComputeStageEnum;
    ctx->x[3] = record;
    ctx->x[4] = 4;
    call_direct(ctx, &engine_bind_uniform_range, kSkinningUniformReturn);
    for (uint32_t k = 0; k < 3; ++k) {
        ctx->x[0] = ctx->x[28];
        ctx->x[1] = load<uint32_t>(ctx->x[19] + kJobStorageIndices + 4 * k);
        ctx->x[2] = kComputeStageEnum;
        // The record and size come in register pairs: X21 and X22 for the palette at k = 0, X23
        // and X24 for the first skin buffer, X25 and X26 for the second. The binding indices are
        // consecutive words in the job.
        ctx->x[3] = ctx->x[21 + 2 * k];
        ctx->x[4] = ctx->x[22 + 2 * k];
        call_direct(ctx, &engine_bind_storage_range, kSkinningStorageReturns[k]);
    }
    ctx->x[0] = ctx->x[28];
    // One row of groups is enough: X1 carries the number worked out from the vertex count and the
    // job's group size, and the other two dimensions are 1.
    ctx->x[1] = skinning_groups(static_cast<uint32_t>(ctx->x[20]),
                                load<uint32_t>(ctx->x[19] + kJobGroupSize));
    ctx->x[2] = 1;
    ctx->x[3] = 1;
    call_direct(ctx, &engine_dispatch, kSkinningComputeReturn);
    leave_guest_frame(ctx, kSkinningDispatchFrame);
}

// An engine buffer's address into a 16-byte record on the guest stack.
void address_into(GuestContext* ctx, uint64_t engine_buffer, uint64_t record,
                  uint64_t return_address) {
    // Clearing the record here lets a handler use the same one twice, as vertex_binding_handler
    // does, with nothing left from the first buffer.
    zero_record(record);
    ctx->x[0] = engine_buffer;
    ctx->x[1] = record;
    call_direct(ctx, &engine_buffer_address, return_address);
}

void skin_packet_handler(GuestContext* ctx) {
    trace_entry(ctx, kSkinPacketHandler);
    // The record offsets count from the stack pointer on entry, so it is read before the frame
    // moves it. The two vertex handlers take their record's address early for the same reason.
    const uint64_t entry_sp = ctx->sp;
    enter_guest_frame(ctx, kSkinPacketFrame);
    ctx->x[20] = load<uint64_t>(ctx->x[19] + kStateCursor);
    const uint64_t d = entry_sp + kSkinRecordD, m = entry_sp + kSkinRecordM,
                   p = entry_sp + kSkinRecordP;
    address_into(ctx, load<uint64_t>(ctx->x[20] + 24) + kSkinDeformBuffer, d,
                 kSkinAddressReturns[0]);
    // The engine gives the start of the whole buffer; the skin's own offset is added to reach its
    // part. The morph record below is built the same way.
    store<uint64_t>(d, load<uint64_t>(d) +
                           load<uint64_t>(load<uint64_t>(ctx->x[20] + 24) + kSkinDeformOffset));
    address_into(ctx, load<uint64_t>(ctx->x[20] + 24) + kSkinMorphBuffer, m,
                 kSkinAddressReturns[1]);
    store<uint64_t>(m, load<uint64_t>(m) +
                           load<uint64_t>(load<uint64_t>(ctx->x[20] + 24) + kSkinMorphOffset));
    address_into(ctx, singleton() + kSingletonPacketData, p, kSkinAddressReturns[2]);
    // The packet holds a pointer to the palette's offset, hence the extra load. The vertex packets
    // hold their offset directly at +16.
    store<uint64_t>(p, load<uint64_t>(p) + load<uint64_t>(load<uint64_t>(ctx->x[20] + 32)));
    // The capture needs the finished palette address and has to be in place while the dispatch
    // runs. It is cleared straight after, so it does not reach a later draw.
    capture_puzzle_object_draw(ctx->x[20], load<uint64_t>(p));
    const uint64_t packet = ctx->x[20], skin = load<uint64_t>(packet + 24);
    // These follow the order skinning_dispatch takes: job, vertex count, then a record and a size
    // for the palette, the deform buffer and the morph buffer.
    ctx->x[0] = load<uint64_t>(packet + 8);
    ctx->x[1] = load<uint32_t>(packet + 16);
    ctx->x[2] = p;
    ctx->x[3] = load<uint64_t>(packet + 40);
    ctx->x[4] = d;
    ctx->x[5] = load<uint64_t>(skin + kSkinDeformSize);
    ctx->x[6] = m;
    ctx->x[7] = load<uint64_t>(skin + kSkinMorphSize);
    call_direct(ctx, &skinning_dispatch, kSkinDispatchReturn);
    clear_puzzle_draw_capture();
    advance(ctx, ctx->x[19], kSkinPacketSize);
    leave_guest_frame(ctx, kSkinPacketFrame);
}

void vertex_buffer_handler(GuestContext* ctx) {
    trace_entry(ctx, kVertexBufferHandler);
    const uint64_t record = ctx->sp + kVertexRecord;
    enter_guest_frame(ctx, kVertexPacketFrame);
    ctx->x[20] = load<uint64_t>(ctx->x[19] + kStateCursor);
    ctx->x[21] = singleton();
    address_into(ctx, ctx->x[21] + kSingletonPacketData, record, kVertexBufferAddressReturn);
    store<uint64_t>(record, load<uint64_t>(record) + load<uint64_t>(ctx->x[20] + 16));
    ctx->x[0] = load<uint64_t>(ctx->x[21] + kSingletonContext);
    ctx->x[1] = load<uint32_t>(ctx->x[20] + 8);
    ctx->x[2] = record;
    ctx->x[3] = load<uint64_t>(ctx->x[20] + 24);
    ctx->x[4] = load<uint64_t>(ctx->x[20] + 32);
    call_direct(ctx, &engine_bind_vertex_buffer, kVertexBufferBindReturn);
    // A buffer bound directly replaces what the last vertex binding set up, so the remembered
    // binding is cleared and no longer names that one.
    store<uint64_t>(ctx->x[21] + kSingletonVertexBinding, 0);
    advance(ctx, ctx->x[19], kVertexBufferPacketSize);
    leave_guest_frame(ctx, kVertexPacketFrame);
}

void vertex_binding_handler(GuestContext* ctx) {
    trace_entry(ctx, kVertexBindingHandler);
    const uint64_t record = ctx->sp + kVertexRecord;
    enter_guest_frame(ctx, kVertexPacketFrame);
    ctx->x[20] = load<uint64_t>(ctx->x[19] + kStateCursor);
    // X21 holds the binding object here, not the engine as in vertex_buffer_handler, so the engine
    // is loaded anew where it is needed.
    ctx->x[21] = load<uint64_t>(ctx->x[20] + 8);
    address_into(ctx, singleton() + kSingletonPacketData, record, kVertexBindingReturns[0]);
    store<uint64_t>(record, load<uint64_t>(record) + load<uint64_t>(ctx->x[20] + 16));
    ctx->x[0] = load<uint64_t>(singleton() + kSingletonContext);
    ctx->x[1] = 0;
    ctx->x[2] = record;
    ctx->x[3] = load<uint32_t>(ctx->x[21] + kBinding0Word);
    ctx->x[4] = load<uint32_t>(ctx->x[21] + kBinding0Size);
    call_direct(ctx, &engine_bind_vertex_buffer, kVertexBindingReturns[1]);
    // A size of 0 means there is no second buffer, and slot 1 is then left as it was. When there
    // is one, its address is used as the engine gives it, with no packet offset added.
    if (load<uint32_t>(ctx->x[21] + kBinding1Size) != 0) {
        address_into(ctx, ctx->x[21] + kBinding1Buffer, record, kVertexBindingReturns[2]);
        ctx->x[0] = load<uint64_t>(singleton() + kSingletonContext);
        ctx->x[1] = 1;
        ctx->x[2] = record;
        ctx->x[3] = load<uint32_t>(ctx->x[21] + kBinding1Word);
        ctx->x[4] = load<uint32_t>(ctx->x[21] + kBinding1Size);
        call_direct(ctx, &engine_bind_vertex_buffer, kVertexBindingReturns[3]);
    }
    // The binding is remembered only after its buffers are bound; vertex_buffer_handler sets the
    // same word back to 0.
    store<uint64_t>(singleton() + kSingletonVertexBinding, ctx->x[21]);
    advance(ctx, ctx->x[19], kVertexBindingPacketSize);
    leave_guest_frame(ctx, kVertexPacketFrame);
}

// The other known handlers set state this stand-in has no use for: each
// traces and steps past its 16-byte packet (the handler and one word, a
// matrix pointer in 0x70002fb3a0's).
template <uint64_t Handler> void plain_handler(GuestContext* ctx) {
    trace_entry(ctx, Handler);
    // No frame is entered, so the state is still in X0, where the other handlers read X19.
    advance(ctx, ctx->x[0], 16);
}

// The walk's table entry: its entry trace, then the walk itself.
void walk_entry(GuestContext* ctx) {
    trace_entry(ctx, kRenderPacketWalk);
    execute_render_packets(ctx);
}

// The game's functions that walk a list they are given in X0.
constexpr GuestFrame kCallerFrame{16, 2, {{29, -16}, {30, -8}}, 0, {}, 0, {}};
template <uint64_t Caller> void walk_caller(GuestContext* ctx) {
    trace_entry(ctx, Caller);
    enter_guest_frame(ctx, kCallerFrame);
    // The return address is fixed for each caller: +0x14 is the sixth instruction, so the call is
    // the fifth, at +0x10. The walk is called directly, which passes by walk_entry and the trace
    // it makes.
    call_direct(ctx, &execute_render_packets, Caller + 0x14);
    leave_guest_frame(ctx, kCallerFrame);
}

// A plain handler is given its address twice, as the key and as the template argument. The two
// must agree, or its trace would name another handler.
const GuestFunctions table_entries{
    {kRenderPacketWalk, &walk_entry},
    {kRenderPacketCallers[0], &walk_caller<kRenderPacketCallers[0]>},
    {kRenderPacketCallers[1], &walk_caller<kRenderPacketCallers[1]>},
    {kRenderPacketCallers[2], &walk_caller<kRenderPacketCallers[2]>},
    {0x70002fb210, &plain_handler<0x70002fb210>},
    {0x70002fb2d0, &plain_handler<0x70002fb2d0>},
    {kMatrixPacketHandler, &plain_handler<kMatrixPacketHandler>},
    {kIndexedDrawHandler, &indexed_draw_handler},
    {0x70002fb3e0, &plain_handler<0x70002fb3e0>},
    {kSkinPacketHandler, &skin_packet_handler},
    {0x70002fb790, &plain_handler<0x70002fb790>},
    {0x70002fc050, &plain_handler<0x70002fc050>},
    {kVertexBufferHandler, &vertex_buffer_handler},
    {kArrayDrawHandler, &array_draw_handler},
    {0x70002fc220, &plain_handler<0x70002fc220>},
    {0x70002fc270, &plain_handler<0x70002fc270>},
    {0x70002fc2f0, &plain_handler<0x70002fc2f0>},
    {0x70002fc330, &plain_handler<0x70002fc330>},
    {0x70002fc3c0, &plain_handler<0x70002fc3c0>},
    {0x70002fc480, &plain_handler<0x70002fc480>},
    {kVertexBindingHandler, &vertex_binding_handler},
    {kDrawStep, &draw_step},
    {kSkinningDispatch, &skinning_dispatch},
    {kAtomicAdd, &atomic_add},
};

} // namespace

void write_engine_tables() {
    // Both tables go to fixed guest addresses, so that memory has to be writable before this is
    // called.
    std::memcpy(reinterpret_cast<void*>(kDrawModeTable), kDrawModes, sizeof kDrawModes);
    std::memcpy(reinterpret_cast<void*>(kIndexTypeTable), kIndexTypes, sizeof kIndexTypes);
}

} // namespace nx::fixture
