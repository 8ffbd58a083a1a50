/*
 * Prepares argument maps for plugin functions, where needed by running other plugin functions
 * first and feeding each one's clip and data value into the next. The smoothing and layer builders
 * start from the same chain, while the peel, unpeel and still builders only pack what they are
 * given. A failure travels as a null map with its text, through each builder unchanged, until
 * invoke_to_clip stores it as the thread's last error. A builder's map is meant to be handed
 * straight to invoke_to_clip, which consumes it.
 */
#include "tweenmill/motion_chain.h"

#include <optional>
#include <string>

#include "tweenmill/last_error.h"
#include "tweenmill/plugin_call.h"

namespace tweenmill {
namespace {

// Lets a null option text reach append_data as an empty option object.
const char* or_empty_options(const char* options) {
    return options ? options : "{}";
}

// Results are read by key from the first entry of that key, which must be of
// the expected kind; anything else counts as missing.
Ref<Node> result_node(const PropMap& map, const char* key) {
    const PropEntry* entry = map.find(key);
    if (!entry || entry->kind != PropKind::Node) return nullptr;
    return entry->node;
}

// An empty optional keeps a missing or wrongly typed value apart from a stored 0.
std::optional<int64_t> result_int(const PropMap& map, const char* key) {
    const PropEntry* entry = map.find(key);
    if (!entry || entry->kind != PropKind::Int) return std::nullopt;
    return entry->int_value;
}

// One stage: its clip and, where the next stage needs it, its data value.
struct Stage {
    Ref<Node> clip;
    int64_t data = 0;
    std::string error;
};

// A null clip is the one failure signal callers test, so each failing path returns one together
// with its error text.
Stage run_stage(CoreRecord& core, const char* name, const PropMap& arguments, bool wants_data) {
    PluginCallResult call = call_plugin_function(core, name, arguments);
    if (!call.map) return {nullptr, 0, std::move(call.error)};
    Stage stage;
    stage.clip = result_node(*call.map, "clip");
    // When no data is wanted, a plain 0 fills the optional, so the check below fails only for a
    // missing clip.
    std::optional<int64_t> data = wants_data ? result_int(*call.map, "data") : int64_t{0};
    if (!stage.clip || !data) return {nullptr, 0, kPluginReturnedNoClip};
    stage.data = *data;
    return stage;
}

// Pairs the null map that callers test for with its error text.
ArgumentMap failed(std::string error) {
    return {nullptr, std::move(error)};
}

} // namespace

ArgumentMap build_motion_chain(CoreRecord& core, const Ref<Node>& input, const char* super_options,
                               const char* analyse_options, const char* final_options, bool halve) {
    const Ref<Node>& c = input;
    // From here on h is the clip to analyse, halved or not, while c stays the full-size input that
    // the final map needs.
    Ref<Node> h = c;
    if (halve) {
        PropMap args;
        args.append_node("clip", c);
        Stage halved = run_stage(core, "Halve", args, false);
        if (!halved.clip) return failed(std::move(halved.error));
        h = std::move(halved.clip);
    }

    PropMap super_args;
    super_args.append_node("clip", h);
    super_args.append_data("opt", or_empty_options(super_options));
    Stage super = run_stage(core, "Super", super_args, true);
    if (!super.clip) return failed(std::move(super.error));

    PropMap analyse_args;
    analyse_args.append_node("clip", super.clip);
    analyse_args.append_int("sdata", super.data);
    // The source is h, the same clip the super clip was made from, so both inputs of Analyse agree
    // in size.
    analyse_args.append_node("src", h);
    analyse_args.append_data("opt", or_empty_options(analyse_options));
    Stage vectors = run_stage(core, "Analyse", analyse_args, true);
    if (!vectors.clip) return failed(std::move(vectors.error));

    // Analyse worked on the halved clip, so its vectors go through DoubleVectors and the super
    // clip is made again from c before either is paired with the full-size input.
    if (halve) {
        PropMap double_args;
        double_args.append_node("clip", vectors.clip);
        double_args.append_int("vdata", vectors.data);
        Stage doubled = run_stage(core, "DoubleVectors", double_args, true);
        if (!doubled.clip) return failed(std::move(doubled.error));
        vectors = std::move(doubled);

        // The full-size super clip keeps the GPU choice the first one made.
        const int64_t gpu = (super.data >> 48) & 0xFF;
        // The value is bits 48 to 55 of the first super's data, written in decimal: data
        // 0x0002000000000000 gives {pel:1,gpu:2}.
        const std::string options = "{pel:1,gpu:" + std::to_string(gpu) + "}";
        PropMap full_args;
        full_args.append_node("clip", c);
        full_args.append_data("opt", options.c_str());
        Stage full = run_stage(core, "Super", full_args, true);
        if (!full.clip) return failed(std::move(full.error));
        // Replaced only after the bits above were read from the first super's data; clip and data
        // move together, so "super" and "sdata" below come from the same call.
        super = std::move(full);
    }

    auto map = std::make_unique<PropMap>();
    // This is c and not h: even a halved chain ends on the full-size input.
    map->append_node("clip", c);
    map->append_node("super", super.clip);
    map->append_int("sdata", super.data);
    map->append_node("vectors", vectors.clip);
    map->append_int("vdata", vectors.data);
    map->append_data("opt", or_empty_options(final_options));
    return {std::move(map), {}};
}

ArgumentMap smooth_fps_arguments(CoreRecord& core, const Ref<Node>& input,
                                 const char* super_options, const char* analyse_options,
                                 const char* smooth_options, bool halve) {
    return build_motion_chain(core, input, super_options, analyse_options, smooth_options, halve);
}

// A null weights pointer, or a count of zero or less, leaves the "weights" key out of the map
// altogether.
ArgumentMap smooth_fps_blend_arguments(CoreRecord& core, const Ref<Node>& input,
                                       const char* super_options, const char* analyse_options,
                                       const char* smooth_options, bool halve,
                                       const double* weights, int32_t weight_count, int64_t fps_num,
                                       int64_t fps_den, double gamma) {
    ArgumentMap args =
        build_motion_chain(core, input, super_options, analyse_options, smooth_options, halve);
    // Without a map there is nothing to append to, and args already carries the chain's error.
    if (!args.map) return args;
    // One entry per weight: the plugin reads them as one array.
    for (int32_t i = 0; weights && i < weight_count; ++i)
        args.map->append_float("weights", weights[i]);
    args.map->append_int("fpsnum", fps_num);
    args.map->append_int("fpsden", fps_den);
    args.map->append_float("gamma", gamma);
    return args;
}

// Runs the whole chain but keeps only "vectors" and "vdata"; the rest, including the "{}" given as
// final options, goes away with the chain's map.
ArgumentMap layer_arguments(CoreRecord& core, const Ref<Node>& input, const char* super_options,
                            const char* analyse_options, bool halve, double limit) {
    ArgumentMap chain =
        build_motion_chain(core, input, super_options, analyse_options, "{}", halve);
    if (!chain.map) return chain;
    Ref<Node> vectors = result_node(*chain.map, "vectors");
    std::optional<int64_t> vdata = result_int(*chain.map, "vdata");
    // Both keys are read back by kind, so an absent or wrongly typed one ends here with the same
    // error as a stage without a clip.
    if (!vectors || !vdata) return failed(kPluginReturnedNoClip);
    auto map = std::make_unique<PropMap>();
    map->append_node("clip", input);
    map->append_node("vectors", std::move(vectors));
    map->append_int("vdata", *vdata);
    if (limit >= 0) map->append_float("limit", limit); // false for NaN as well
    return {std::move(map), {}};
}

ArgumentMap peel_arguments(const Ref<Node>& input, const Ref<Node>& layer) {
    auto map = std::make_unique<PropMap>();
    map->append_node("clip", input);
    map->append_node("layer", layer);
    return {std::move(map), {}};
}

ArgumentMap unpeel_arguments(const Ref<Node>& input, const Ref<Node>& source,
                             const Ref<Node>& layer) {
    auto map = std::make_unique<PropMap>();
    map->append_node("clip", input);
    map->append_node("source", source);
    map->append_node("layer", layer);
    return {std::move(map), {}};
}

// A negative or NaN number leaves its key out, while 0 is passed on: limit 0, edge -1 and
// tolerance NaN yield "clip", "source" and "limit" only.
ArgumentMap still_arguments(const Ref<Node>& input, const Ref<Node>& source, double limit,
                            double edge, double tolerance) {
    auto map = std::make_unique<PropMap>();
    map->append_node("clip", input);
    map->append_node("source", source);
    if (limit >= 0) map->append_float("limit", limit);
    if (edge >= 0) map->append_float("edge", edge);
    if (tolerance >= 0) map->append_float("tolerance", tolerance);
    return {std::move(map), {}};
}

// The caller owns the returned clip. On success the thread's last error is left as it was.
Clip* invoke_to_clip(CoreRecord& core, const char* name, ArgumentMap arguments) {
    std::string error;
    if (!arguments.map) {
        error = std::move(arguments.error);
    } else {
        PluginCallResult call = call_plugin_function(core, name, *arguments.map);
        // The arguments are finished with once the call returns, so the references they hold are
        // dropped before the result is looked at.
        arguments.map.reset();
        if (call.map) {
            if (Ref<Node> node = result_node(*call.map, "clip")) return new Clip(std::move(node));
            error = kPluginReturnedNoClip;
        } else {
            error = std::move(call.error);
        }
    }
    // Reached only on failure, with error filled by whichever step ended the work.
    set_last_error(error);
    return nullptr;
}

} // namespace tweenmill
