// The plugins' motion-analysis stages behind the six clip makers: which
// plugin functions are called, in which order, with which argument maps, and
// how the last result becomes a clip.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tweenmill/clip.h"
#include "tweenmill/core_record.h"
#include "tweenmill/node.h"
#include "tweenmill/prop_map.h"

namespace tweenmill {

inline constexpr const char* kPluginReturnedNoClip = "the plugin returned no clip";

// An argument map for the final plugin call, or the error that ended its
// building (map null).
struct ArgumentMap {
    std::unique_ptr<PropMap> map;
    std::string error;
};

// Halve (when asked), Super, Analyse, and for a halved chain DoubleVectors and
// a full-size Super; the result is the final map "clip", "super", "sdata",
// "vectors", "vdata", "opt". Null option texts stand for "{}".
ArgumentMap build_motion_chain(CoreRecord& core, const Ref<Node>& input, const char* super_options,
                               const char* analyse_options, const char* final_options, bool halve);

// The argument maps of the six clip makers.
ArgumentMap smooth_fps_arguments(CoreRecord& core, const Ref<Node>& input,
                                 const char* super_options, const char* analyse_options,
                                 const char* smooth_options, bool halve);
ArgumentMap smooth_fps_blend_arguments(CoreRecord& core, const Ref<Node>& input,
                                       const char* super_options, const char* analyse_options,
                                       const char* smooth_options, bool halve,
                                       const double* weights, int32_t weight_count, int64_t fps_num,
                                       int64_t fps_den, double gamma);
ArgumentMap layer_arguments(CoreRecord& core, const Ref<Node>& input, const char* super_options,
                            const char* analyse_options, bool halve, double limit);
ArgumentMap peel_arguments(const Ref<Node>& input, const Ref<Node>& layer);
ArgumentMap unpeel_arguments(const Ref<Node>& input, const Ref<Node>& source,
                             const Ref<Node>& layer);
ArgumentMap still_arguments(const Ref<Node>& input, const Ref<Node>& source, double limit,
                            double edge, double tolerance);

// Calls the plugin function with the arguments and wraps the node of its
// result's "clip" in a new clip. Null, with the thread's last error set, when
// the arguments carry an error, the call fails or the result has no clip.
Clip* invoke_to_clip(CoreRecord& core, const char* name, ArgumentMap arguments);

} // namespace tweenmill
