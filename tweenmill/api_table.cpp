/*
 * Builds the table of function pointers through which plugins call this library. Small noexcept
 * functions adapt the plugin's arguments to the library's own frames, nodes and property maps.
 * build_api_table pairs them with byte offsets; make_api_table, on its first call, fills the slots
 * with a stub that ends the process and then writes the operations over it. create_filter hands
 * the same table on to a filter's init.
 */
#include "tweenmill/api_table.h"

#include <array>

#include "tweenmill/core_record.h"
#include "tweenmill/formats.h"
#include "tweenmill/frame.h"
#include "tweenmill/node.h"
#include "tweenmill/prop_map.h"
#include "tweenmill/scheduler.h"

namespace tweenmill {
namespace {

// Operations are noexcept: an exception must never unwind through plugin
// code, so one that escapes ends the process instead.

const CoreInfo* get_core_info(PluginCore* core) noexcept {
    return &core_from_plugin(core)->info;
}

void free_frame(const Frame* frame) noexcept {
    if (frame) ref_release(frame);
}

void free_node(Node* node) noexcept {
    if (node) ref_release(node);
}

Frame* new_video_frame(const Format* format, int32_t width, int32_t height, const Frame* props_from,
                       PluginCore*) noexcept {
    // detach gives the reference to the plugin, which returns it through free_frame. Without a
    // props_from frame the new one starts from no properties.
    return new_frame(format, width, height, props_from ? &props_from->props : nullptr).detach();
}

// The frame must not be null: it is dereferenced here, unlike in free_frame.
Frame* copy_video_frame(const Frame* frame, PluginCore*) noexcept {
    return copy_frame(*frame).detach();
}

void create_filter(const PropMap* in, PropMap* out, const char*, FilterInitFn init,
                   FilterGetFrameFn get_frame, FilterFreeFn free, int32_t, int32_t,
                   void* instance_data, PluginCore* core) noexcept {
    // The local Ref owns the node until the end, so each early return releases it.
    Ref<Node> node = make_filter_node(Ref<CoreRecord>::share(core_from_plugin(core)), instance_data,
                                      get_frame, free);
    // init gets the address of the node's own field, not of the argument, so a pointer it stores
    // there replaces the node's instance data.
    init(const_cast<PropMap*>(in), out, &node->instance_data, node.get(), core, make_api_table());
    // A refused init gets no clip; releasing the node hands the instance data
    // back to the plugin's free function.
    if (out->error()) return;
    // Moving the reference into the map keeps the node alive after this function returns.
    out->append_node("clip", std::move(node));
}

void set_error(PropMap* map, const char* message) noexcept {
    map->set_error(message);
}

// The _op functions wrap library functions of the same base name, so an exception from those stops
// at this noexcept boundary.
void set_filter_error_op(const char* message, Job* context) noexcept {
    set_filter_error(message, context);
}

const Format* get_format_preset(int32_t id, PluginCore*) noexcept {
    return preset_format(id);
}

const Frame* get_frame_filter_op(int32_t n, Node* node, Job* context) noexcept {
    return get_frame_filter(n, node, context);
}

void request_frame_filter_op(int32_t n, Node* node, Job* context) noexcept {
    request_frame_filter(n, node, context);
}

int32_t get_stride(const Frame* frame, int32_t plane) noexcept {
    return frame_stride32(*frame, plane);
}

const uint8_t* get_read_ptr(const Frame* frame, int32_t plane) noexcept {
    return frame_read_ptr(*frame, plane);
}

uint8_t* get_write_ptr(Frame* frame, int32_t plane) noexcept {
    return frame_write_ptr(*frame, plane);
}

const VideoInfo* get_video_info(Node* node) noexcept {
    // The pointer leads into the node itself: it is valid only while the node lives, and a later
    // set_video_info changes what it shows.
    return &node->info;
}

// Filters have one output; the count is not read.
void set_video_info(const VideoInfo* vi, int32_t, Node* node) noexcept {
    node->info = vi[0];
}

const PropMap* get_frame_props_ro(const Frame* frame) noexcept {
    return &frame->props;
}

PropMap* get_frame_props_rw(Frame* frame) noexcept {
    return &frame->props;
}

int64_t prop_get_int(const PropMap* map, const char* key, int32_t index, int32_t* error) noexcept {
    return map->get_int(key, index, error);
}

double prop_get_float(const PropMap* map, const char* key, int32_t index, int32_t* error) noexcept {
    return map->get_float(key, index, error);
}

const char* prop_get_data(const PropMap* map, const char* key, int32_t index,
                          int32_t* error) noexcept {
    return map->get_data(key, index, error);
}

int32_t prop_get_data_size(const PropMap* map, const char* key, int32_t index,
                           int32_t* error) noexcept {
    return map->get_data_size(key, index, error);
}

Node* prop_get_node(const PropMap* map, const char* key, int32_t index, int32_t* error) noexcept {
    return map->get_node(key, index, error);
}

int32_t prop_set_int(PropMap* map, const char* key, int64_t value, int32_t append) noexcept {
    return map->set_int(key, value, append);
}

// Naming the slot's signature checks the operation against it.
template <class Op> void* op(Op fn) {
    return reinterpret_cast<void*>(fn);
}

// Byte offset of a slot: with 8-byte pointers slot 3 gives 24, which make_api_table divides back
// to 3.
constexpr size_t at(int slot) {
    return size_t(slot) * sizeof(void*);
}

} // namespace

void fail_fast_stub() {
    // Nothing may run after a plugin reaches an operation this library does
    // not offer: no handlers, no unwinding.
    __asm__ volatile("int $0x29" ::"c"(kFailFastFatalAppExit) : "memory");
    // Tells the compiler that control does not come back from the interrupt, so it need not
    // provide a return path.
    __builtin_unreachable();
}

std::span<const ApiTableEntry> build_api_table() {
    // Static storage keeps the returned span valid. The 24 must match the rows: one row too many
    // fails to compile, but one too few compiles and leaves a default entry that make_api_table
    // would still write into the table.
    static const std::array<ApiTableEntry, 24> entries = {{
        {at(kSlotGetCoreInfo), op<GetCoreInfoOp>(&get_core_info)},
        {at(kSlotFreeFrame), op<FreeFrameOp>(&free_frame)},
        {at(kSlotFreeNode), op<FreeNodeOp>(&free_node)},
        {at(kSlotNewVideoFrame), op<NewVideoFrameOp>(&new_video_frame)},
        {at(kSlotCopyFrame), op<CopyFrameOp>(&copy_video_frame)},
        {at(kSlotCreateFilter), op<CreateFilterOp>(&create_filter)},
        {at(kSlotSetError), op<SetErrorOp>(&set_error)},
        {at(kSlotSetFilterError), op<SetFilterErrorOp>(&set_filter_error_op)},
        {at(kSlotGetFormatPreset), op<GetFormatPresetOp>(&get_format_preset)},
        {at(kSlotGetFrameFilter), op<GetFrameFilterOp>(&get_frame_filter_op)},
        {at(kSlotRequestFrameFilter), op<RequestFrameFilterOp>(&request_frame_filter_op)},
        {at(kSlotGetStride), op<GetStrideOp>(&get_stride)},
        {at(kSlotGetReadPtr), op<GetReadPtrOp>(&get_read_ptr)},
        {at(kSlotGetWritePtr), op<GetWritePtrOp>(&get_write_ptr)},
        {at(kSlotGetVideoInfo), op<GetVideoInfoOp>(&get_video_info)},
        {at(kSlotSetVideoInfo), op<SetVideoInfoOp>(&set_video_info)},
        {at(kSlotGetFramePropsRO), op<GetFramePropsROOp>(&get_frame_props_ro)},
        {at(kSlotGetFramePropsRW), op<GetFramePropsRWOp>(&get_frame_props_rw)},
        {at(kSlotPropGetInt), op<PropGetIntOp>(&prop_get_int)},
        {at(kSlotPropGetFloat), op<PropGetFloatOp>(&prop_get_float)},
        {at(kSlotPropGetData), op<PropGetDataOp>(&prop_get_data)},
        {at(kSlotPropGetDataSize), op<PropGetDataSizeOp>(&prop_get_data_size)},
        {at(kSlotPropGetNode), op<PropGetNodeOp>(&prop_get_node)},
        {at(kSlotPropSetInt), op<PropSetIntOp>(&prop_set_int)},
    }};
    return entries;
}

const PluginApi* make_api_table() {
    // The static initialiser runs once even when threads race here. The table is never deleted, so
    // pointers to it stay valid until the process ends.
    static const PluginApi* table = [] {
        auto* api = new PluginApi;
        // The stubs must go in first: filling afterwards would overwrite the operations.
        for (void*& slot : api->slots) slot = reinterpret_cast<void*>(&fail_fast_stub);
        for (const ApiTableEntry& entry : build_api_table())
            api->slots[entry.offset / sizeof(void*)] = entry.operation;
        // Runs inside the initialiser, before a caller gets the table, so it must not call
        // make_api_table itself: re-entering a static's initialisation is undefined.
        set_plugin_api(api);
        return api;
    }();
    return table;
}

} // namespace tweenmill
