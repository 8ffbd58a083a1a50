// The plugin side of the interface the host offers its interpolation plugins,
// declared from the interface's public documentation: opaque handles, the
// records plugins read, and the 110-slot function table of which the host
// offers 24 operations. The test plugins are written against this alone.
#pragma once

#include <cstdint>

namespace svp {

// Describes the host's binary interface as a plugin sees it: handles that are only passed around
// as pointers, records with a fixed memory layout, callback types and a table of function
// pointers. A plugin receives the table in its callbacks and calls a wrapper, which casts the
// slot's untyped pointer to the right signature and forwards the arguments. Nothing checks that
// cast, so slot numbers, parameter types and record layouts must match the host exactly.
struct Frame;
struct Node;
struct Map;
struct Core;
struct FrameContext;
struct Plugin;

// Read directly from host memory, so field order and sizes are fixed. The name takes 32 bytes and
// the eight integers another 32, which gives the 64 asserted below. The two sub_sampling values
// are shift counts: with 1, a plane 64 samples wide has other planes of 32.
struct Format {
    char name[32];
    int32_t id;
    int32_t color_family;
    int32_t sample_type;
    int32_t bits_per_sample;
    int32_t bytes_per_sample;
    int32_t sub_sampling_w;
    int32_t sub_sampling_h;
    int32_t num_planes;
};
static_assert(sizeof(Format) == 64);

// One pointer, two 64-bit rate numbers and four 32-bit integers add up to 8 + 16 + 16 = 40 bytes
// on a 64-bit build. The format is referred to by pointer, so copying this record does not copy
// the format.
struct VideoInfo {
    const Format* format;
    int64_t fps_num;
    int64_t fps_den;
    int32_t width;
    int32_t height;
    int32_t num_frames;
    int32_t flags;
};
static_assert(sizeof(VideoInfo) == 40);

// The fields add up to 36 bytes. The compiler puts 4 bytes of padding after num_threads to align
// the 64-bit sizes, which makes the 40 asserted below.
struct CoreInfo {
    const char* version_string;
    int32_t core_version;
    int32_t api_version;
    int32_t num_threads;
    int64_t max_framebuffer_size;
    int64_t used_framebuffer_size;
};
static_assert(sizeof(CoreInfo) == 40);

inline constexpr int32_t kActivationError = -1;
// A frame callback runs first with this reason, to request its inputs, and again with
// kActivationAllFramesReady once they can be fetched.
inline constexpr int32_t kActivationInitial = 0;
inline constexpr int32_t kActivationAllFramesReady = 2;

using FilterInit = void (*)(Map* in, Map* out, void** instance_data, Node* node, Core* core,
                            const struct Api* api);
using FilterGetFrame = const Frame* (*)(int32_t n, int32_t activation_reason, void** instance_data,
                                        void** frame_data, FrameContext* context, Core* core,
                                        const struct Api* api);
using FilterFree = void (*)(void* instance_data, Core* core, const struct Api* api);
using PublicFunction = void (*)(const Map* in, Map* out, void* user_data, Core* core,
                                const struct Api* api);
using ConfigPlugin = void (*)(const char* identifier, const char* default_namespace,
                              const char* name, int32_t api_version, int32_t readonly,
                              Plugin* plugin);
using RegisterFunction = void (*)(const char* name, const char* signature, PublicFunction function,
                                  void* function_data, Plugin* plugin);

// The function table: a plugin reaches every operation through its slot.
struct Api {
    // The position is the whole contract: inserting or moving a slot would send calls to another
    // operation.
    void* slots[110];

    // Fn must be the exact function pointer type of the slot. A wrong type still compiles and goes
    // wrong only when called.
    template <class Fn> Fn at(int slot) const { return reinterpret_cast<Fn>(slots[slot]); }

    const CoreInfo* getCoreInfo(Core* core) const {
        return at<const CoreInfo* (*)(Core*)>(2)(core);
    }
    void freeFrame(const Frame* f) const { at<void (*)(const Frame*)>(6)(f); }
    void freeNode(Node* node) const { at<void (*)(Node*)>(7)(node); }
    // The new frame takes its properties from props_from; its pixels have to be written by the
    // caller.
    Frame* newVideoFrame(const Format* format, int32_t width, int32_t height,
                         const Frame* props_from, Core* core) const {
        return at<Frame* (*)(const Format*, int32_t, int32_t, const Frame*, Core*)>(9)(
            format, width, height, props_from, core);
    }
    Frame* copyFrame(const Frame* f, Core* core) const {
        return at<Frame* (*)(const Frame*, Core*)>(10)(f, core);
    }
    // instance_data comes back in the init, frame and free callbacks, so it must stay valid until
    // the free callback has run.
    void createFilter(const Map* in, Map* out, const char* name, FilterInit init,
                      FilterGetFrame get_frame, FilterFree free, int32_t filter_mode, int32_t flags,
                      void* instance_data, Core* core) const {
        at<void (*)(const Map*, Map*, const char*, FilterInit, FilterGetFrame, FilterFree, int32_t,
                    int32_t, void*, Core*)>(17)(in, out, name, init, get_frame, free, filter_mode,
                                                flags, instance_data, core);
    }
    void setError(Map* map, const char* message) const {
        at<void (*)(Map*, const char*)>(18)(map, message);
    }
    void setFilterError(const char* message, FrameContext* context) const {
        at<void (*)(const char*, FrameContext*)>(20)(message, context);
    }
    const Format* getFormatPreset(int32_t id, Core* core) const {
        return at<const Format* (*)(int32_t, Core*)>(22)(id, core);
    }
    // Usable only for frames requested in the initial activation. The caller receives a reference
    // and must release it with freeFrame or return it as its own result.
    const Frame* getFrameFilter(int32_t n, Node* node, FrameContext* context) const {
        return at<const Frame* (*)(int32_t, Node*, FrameContext*)>(26)(n, node, context);
    }
    void requestFrameFilter(int32_t n, Node* node, FrameContext* context) const {
        at<void (*)(int32_t, Node*, FrameContext*)>(27)(n, node, context);
    }
    // The distance between rows is in bytes and may exceed the width of the visible samples, so
    // rows have to be stepped by it.
    int32_t getStride(const Frame* f, int32_t plane) const {
        return at<int32_t (*)(const Frame*, int32_t)>(30)(f, plane);
    }
    const uint8_t* getReadPtr(const Frame* f, int32_t plane) const {
        return at<const uint8_t* (*)(const Frame*, int32_t)>(31)(f, plane);
    }
    uint8_t* getWritePtr(Frame* f, int32_t plane) const {
        return at<uint8_t* (*)(Frame*, int32_t)>(32)(f, plane);
    }
    const VideoInfo* getVideoInfo(Node* node) const {
        return at<const VideoInfo* (*)(Node*)>(38)(node);
    }
    void setVideoInfo(const VideoInfo* vi, int32_t count, Node* node) const {
        at<void (*)(const VideoInfo*, int32_t, Node*)>(39)(vi, count, node);
    }
    const Map* getFramePropsRO(const Frame* f) const {
        return at<const Map* (*)(const Frame*)>(43)(f);
    }
    // The getters report a missing key, a wrong kind or an index past the end through error, which
    // stays 0 on success. Check it before using the value, since a returned 0 can also be a stored
    // 0.
    int64_t propGetInt(const Map* map, const char* key, int32_t index, int32_t* error) const {
        return at<int64_t (*)(const Map*, const char*, int32_t, int32_t*)>(49)(map, key, index,
                                                                               error);
    }
    double propGetFloat(const Map* map, const char* key, int32_t index, int32_t* error) const {
        return at<double (*)(const Map*, const char*, int32_t, int32_t*)>(50)(map, key, index,
                                                                              error);
    }
    const char* propGetData(const Map* map, const char* key, int32_t index, int32_t* error) const {
        return at<const char* (*)(const Map*, const char*, int32_t, int32_t*)>(51)(map, key, index,
                                                                                   error);
    }
    // Returns a new reference that the caller has to release with freeNode, even if it only looks
    // at the node.
    Node* propGetNode(const Map* map, const char* key, int32_t index, int32_t* error) const {
        return at<Node* (*)(const Map*, const char*, int32_t, int32_t*)>(53)(map, key, index,
                                                                             error);
    }
    int32_t propSetInt(Map* map, const char* key, int64_t value, int32_t append) const {
        return at<int32_t (*)(Map*, const char*, int64_t, int32_t)>(57)(map, key, value, append);
    }
    // An operation the host does not offer (freeCore): reaching it must end
    // the process.
    void outsideTheTable() const { at<void (*)()>(1)(); }
};

} // namespace svp
