// The records and callback shapes the plugin interface (version 3) exchanges
// with the vendor's plugins. Plugins read these layouts directly, so sizes and
// offsets are fixed for 64-bit Windows and asserted below.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tweenmill {

struct Frame;
struct PropMap;
struct Node;
struct Job;
struct FunctionList;
struct PluginRecord;

// Colour families (family digit x 1,000,000) and sample types.
inline constexpr int32_t kColorGray = 1000000;
inline constexpr int32_t kColorRgb = 2000000;
inline constexpr int32_t kColorYuv = 3000000;
inline constexpr int32_t kSampleInteger = 0;
inline constexpr int32_t kSampleFloat = 1;

// A video format as plugins see it (the name stays all zero here).
struct Format {
    char name[32];
    int32_t id;
    int32_t color_family;
    int32_t sample_type;
    int32_t bits_per_sample;
    int32_t bytes_per_sample;
    int32_t sub_sampling_w; // log2, applied to planes 1 and 2
    int32_t sub_sampling_h;
    int32_t num_planes;
};
static_assert(sizeof(Format) == 64 && alignof(Format) == 4);
static_assert(offsetof(Format, id) == 32 && offsetof(Format, color_family) == 36);
static_assert(offsetof(Format, sample_type) == 40 && offsetof(Format, bits_per_sample) == 44);
static_assert(offsetof(Format, bytes_per_sample) == 48 && offsetof(Format, sub_sampling_w) == 52);
static_assert(offsetof(Format, sub_sampling_h) == 56 && offsetof(Format, num_planes) == 60);

// A node's description: format (null when it varies), rate, size, frame count.
struct VideoInfo {
    const Format* format;
    int64_t fps_num;
    int64_t fps_den;
    int32_t width;
    int32_t height;
    int32_t num_frames;
    int32_t flags;
};
static_assert(sizeof(VideoInfo) == 40 && alignof(VideoInfo) == 8);
static_assert(offsetof(VideoInfo, format) == 0 && offsetof(VideoInfo, fps_num) == 8);
static_assert(offsetof(VideoInfo, fps_den) == 16 && offsetof(VideoInfo, width) == 24);
static_assert(offsetof(VideoInfo, height) == 28 && offsetof(VideoInfo, num_frames) == 32);
static_assert(offsetof(VideoInfo, flags) == 36);

// What getCoreInfo hands a plugin.
struct CoreInfo {
    const char* version_string;
    int32_t core_version;
    int32_t api_version;
    int32_t num_threads;
    int32_t padding;
    int64_t max_framebuffer_size;
    int64_t used_framebuffer_size;
};
static_assert(sizeof(CoreInfo) == 40 && alignof(CoreInfo) == 8);
static_assert(offsetof(CoreInfo, version_string) == 0 && offsetof(CoreInfo, core_version) == 8);
static_assert(offsetof(CoreInfo, api_version) == 12 && offsetof(CoreInfo, num_threads) == 16);
static_assert(offsetof(CoreInfo, max_framebuffer_size) == 24);
static_assert(offsetof(CoreInfo, used_framebuffer_size) == 32);

inline constexpr int32_t kPluginApiVersion = 0x30000; // major 3, minor 0

// The core pointer plugins receive: it addresses the function-list field of a
// core record (see core_record.h).
struct PluginCore {
    const FunctionList* functions;
};

// The interface's function table: 110 pointer-sized slots. Slots this library
// does not offer hold a fail-fast stub.
inline constexpr int kPluginApiSlotCount = 110;
struct PluginApi {
    void* slots[kPluginApiSlotCount];
};
static_assert(sizeof(PluginApi) == 880);

// Slot numbers of the operations the library offers.
enum ApiSlot : int {
    kSlotGetCoreInfo = 2,
    kSlotFreeFrame = 6,
    kSlotFreeNode = 7,
    kSlotNewVideoFrame = 9,
    kSlotCopyFrame = 10,
    kSlotCreateFilter = 17,
    kSlotSetError = 18,
    kSlotSetFilterError = 20,
    kSlotGetFormatPreset = 22,
    kSlotGetFrameFilter = 26,
    kSlotRequestFrameFilter = 27,
    kSlotGetStride = 30,
    kSlotGetReadPtr = 31,
    kSlotGetWritePtr = 32,
    kSlotGetVideoInfo = 38,
    kSlotSetVideoInfo = 39,
    kSlotGetFramePropsRO = 43,
    kSlotGetFramePropsRW = 44,
    kSlotPropGetInt = 49,
    kSlotPropGetFloat = 50,
    kSlotPropGetData = 51,
    kSlotPropGetDataSize = 52,
    kSlotPropGetNode = 53,
    kSlotPropSetInt = 57,
};

// Activation reasons a filter's getFrame is called with.
inline constexpr int32_t kActivationError = -1;
inline constexpr int32_t kActivationInitial = 0;
inline constexpr int32_t kActivationFrameReady = 1;
inline constexpr int32_t kActivationAllFramesReady = 2;

// Callbacks a plugin hands the host. Handles are this library's own records:
// a frame reference is a Frame, a node reference a Node, a map a PropMap and a
// frame context the Job running the filter.
using FilterGetFrameFn = const Frame* (*)(int32_t n, int32_t activation_reason,
                                          void** instance_data, void** frame_data, Job* context,
                                          PluginCore* core, const PluginApi* api);
using FilterFreeFn = void (*)(void* instance_data, PluginCore* core, const PluginApi* api);
using FilterInitFn = void (*)(PropMap* in, PropMap* out, void** instance_data, Node* node,
                              PluginCore* core, const PluginApi* api);
using PublicFunctionFn = void (*)(const PropMap* in, PropMap* out, void* user_data,
                                  PluginCore* core, const PluginApi* api);
using ConfigPluginFn = void (*)(const char* identifier, const char* default_namespace,
                                const char* name, int32_t api_version, int32_t readonly,
                                PluginRecord* plugin);
using RegisterFunctionFn = void (*)(const char* name, const char* signature,
                                    PublicFunctionFn function, void* function_data,
                                    PluginRecord* plugin);
using PluginInitFn = void (*)(ConfigPluginFn config, RegisterFunctionFn register_function,
                              PluginRecord* plugin);

// Signatures of the offered operations, in slot order.
using GetCoreInfoOp = const CoreInfo* (*)(PluginCore* core);
using FreeFrameOp = void (*)(const Frame* frame);
using FreeNodeOp = void (*)(Node* node);
using NewVideoFrameOp = Frame* (*)(const Format* format, int32_t width, int32_t height,
                                   const Frame* props_from, PluginCore* core);
using CopyFrameOp = Frame* (*)(const Frame* frame, PluginCore* core);
using CreateFilterOp = void (*)(const PropMap* in, PropMap* out, const char* name,
                                FilterInitFn init, FilterGetFrameFn get_frame, FilterFreeFn free,
                                int32_t filter_mode, int32_t flags, void* instance_data,
                                PluginCore* core);
using SetErrorOp = void (*)(PropMap* map, const char* message);
using SetFilterErrorOp = void (*)(const char* message, Job* context);
using GetFormatPresetOp = const Format* (*)(int32_t id, PluginCore* core);
using GetFrameFilterOp = const Frame* (*)(int32_t n, Node* node, Job* context);
using RequestFrameFilterOp = void (*)(int32_t n, Node* node, Job* context);
using GetStrideOp = int32_t (*)(const Frame* frame, int32_t plane);
using GetReadPtrOp = const uint8_t* (*)(const Frame* frame, int32_t plane);
using GetWritePtrOp = uint8_t* (*)(Frame* frame, int32_t plane);
using GetVideoInfoOp = const VideoInfo* (*)(Node* node);
using SetVideoInfoOp = void (*)(const VideoInfo* vi, int32_t count, Node* node);
using GetFramePropsROOp = const PropMap* (*)(const Frame* frame);
using GetFramePropsRWOp = PropMap* (*)(Frame* frame);
using PropGetIntOp = int64_t (*)(const PropMap* map, const char* key, int32_t index,
                                 int32_t* error);
using PropGetFloatOp = double (*)(const PropMap* map, const char* key, int32_t index,
                                  int32_t* error);
using PropGetDataOp = const char* (*)(const PropMap* map, const char* key, int32_t index,
                                      int32_t* error);
using PropGetDataSizeOp = int32_t (*)(const PropMap* map, const char* key, int32_t index,
                                      int32_t* error);
using PropGetNodeOp = Node* (*)(const PropMap* map, const char* key, int32_t index, int32_t* error);
using PropSetIntOp = int32_t (*)(PropMap* map, const char* key, int64_t value, int32_t append);

} // namespace tweenmill
