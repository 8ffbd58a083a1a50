// A stand-in for the vendor's interpolation plugins: registers the ten
// functions the host relies on (svpflow1_vs: Halve, Super, Analyse,
// DoubleVectors; svpflow2_vs: the six clip makers and a decoy Super), answers
// them with filter clips and "data" integers, and blends neighbouring frames
// for the in-between pictures. What it computes and records is described in
// svp_test_plugin.h. It reaches the host only through the function table.
//
// Built once per plugin (SVP_PLUGIN_INDEX 1 or 2), with or without the
// optional hook exports (SVP_WITH_HOOKS). SVP_BLEND_ONLY builds the variant the
// bridge benchmark runs: its smoothing reads no motion vectors (so no Halve or
// analysis frame is made) and blends a factor of 2 with the benchmark's own
// plain loop, so what is measured beyond that loop is the host's cost.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <windows.h>

#include "tests/tweenmill/plugins/plugin_abi.h"
#include "tests/tweenmill/plugins/svp_test_plugin.h"

// Registers functions that create filters, and serves the frames of those filters. Apart from the
// decoy Super, each function goes through run, which checks and describes its arguments before a
// body builds a Filter; make_filter hands that to the host, which then drives it through
// filter_init, filter_get_frame and filter_free. The second library looks up the first in
// VapourSynthPluginInit and sends its log lines there, so the first has to be loaded by then.
// Calls may come from several threads: the log and the thread handles are guarded by locks, and
// the refusal mask is atomic.
#define SVP_EXPORT extern "C" __declspec(dllexport)

#ifndef SVP_BLEND_ONLY
#define SVP_BLEND_ONLY 0
#endif

namespace {

using svp::Api;
using svp::Core;
using svp::Format;
using svp::Frame;
using svp::FrameContext;
using svp::Map;
using svp::Node;
using svp::VideoInfo;

// Selects which set of functions is registered and prefixes each logged event, so lines of both
// libraries can be told apart in the shared log.
constexpr int kPlugin = SVP_PLUGIN_INDEX;

// ---- the call log -----------------------------------------------------------
// svpflow1_vs keeps it; svpflow2_vs (loaded second) appends to the first one's
// log, so one log holds both plugins' calls in order.

using AppendFn = void (*)(const char* line);

struct Log {
    std::mutex lock;
    std::string text;
};

// The static inside the function is built on first use, and the language makes that safe across
// threads.
Log& local_log() {
    static Log log;
    return log;
}

// Filled in by the second library's init when the first one is loaded, and null otherwise, which
// means the local log is used. They point into the first library, so it must stay loaded while
// this one can still log.
AppendFn g_forward_append = nullptr;
svp_test::LogReadFn g_forward_read = nullptr;
svp_test::LogClearFn g_forward_clear = nullptr;

void local_append(const char* line) {
    Log& log = local_log();
    std::lock_guard guard(log.lock);
    // The newline goes before each later line instead of after each line, so the text has no empty
    // line at its end.
    if (!log.text.empty()) log.text += '\n';
    log.text += line;
}

// Adds the library's number, so "threads(0)" in the second one becomes "2:threads(0)". The
// forwarded append must not add another prefix.
void log_line(const std::string& event) {
    const std::string line = std::to_string(kPlugin) + ":" + event;
    if (g_forward_append)
        g_forward_append(line.c_str());
    else
        local_append(line.c_str());
}

// ---- option texts -------------------------------------------------------------

// The integer after "key:" where key starts the text, follows '{' or ','.
bool option_int(const char* text, const char* key, int64_t* value) {
    if (!text) return false;
    const size_t key_length = std::strlen(key);
    // Goes on to the next occurrence when one is rejected. In "{mygpu:1,gpu:2}" the first "gpu"
    // follows a 'y' and is skipped, and the second follows a comma and yields 2.
    for (const char* p = std::strstr(text, key); p; p = std::strstr(p + 1, key)) {
        if (p != text && p[-1] != '{' && p[-1] != ',') continue;
        if (p[key_length] != ':') continue;
        char* end = nullptr;
        const long long parsed = std::strtoll(p + key_length + 1, &end, 10);
        // strtoll leaves end at its start when there is no number, as in "gpu:x", so that
        // occurrence is skipped too.
        if (end == p + key_length + 1) continue;
        *value = parsed;
        return true;
    }
    return false;
}

// option_int writes to value only on success, so the fallback survives a missing key or null
// options.
int64_t option_or(const char* text, const char* key, int64_t fallback) {
    int64_t value = fallback;
    option_int(text, key, &value);
    return value;
}

int32_t smoothing_factor(const char* options) {
    // Searching from "rate:" onwards keeps a num or den placed earlier in the text from being
    // picked up.
    const char* rate = options ? std::strstr(options, "rate:") : nullptr;
    if (!rate) return 2;
    const int64_t num = option_or(rate, "num", 0);
    const int64_t den = option_or(rate, "den", 1);
    // Integer division drops the remainder: num 5 and den 2 give 2. A den of zero or less is
    // caught before the division, and a missing num counts as 0, so these cases and factors
    // outside 1 to 1000 use 2.
    if (den <= 0 || num / den < 1 || num / den > 1000) return 2;
    return int32_t(num / den);
}

// ---- arguments ----------------------------------------------------------------

enum class Kind { Node, Int, Float, Data };

struct ArgSpec {
    const char* key;
    Kind kind;
    bool required;
};

// Describes a clip by its shape, for instance "64x48x10" for ten frames of 64 by 48, so logs stay
// the same from run to run.
std::string node_text(const Api* api, Node* node) {
    const VideoInfo* vi = api->getVideoInfo(node);
    return std::to_string(vi->width) + "x" + std::to_string(vi->height) + "x" +
           std::to_string(vi->num_frames);
}

// The elements of the key that have the expected kind, written out.
std::vector<std::string> element_texts(const Api* api, const Map* in, const ArgSpec& spec) {
    std::vector<std::string> texts;
    // Has no upper bound of its own; it ends when the getter reports an error. An argument of the
    // wrong kind fails at index 0 and so looks absent.
    for (int32_t i = 0;; ++i) {
        int32_t error = 0;
        char buffer[64];
        switch (spec.kind) {
        case Kind::Node: {
            Node* node = api->propGetNode(in, spec.key, i, &error);
            if (error) return texts;
            texts.push_back(node_text(api, node));
            // propGetNode handed out a reference, and only the text is kept.
            api->freeNode(node);
            break;
        }
        case Kind::Int: {
            const int64_t v = api->propGetInt(in, spec.key, i, &error);
            if (error) return texts;
            texts.push_back(std::to_string(v));
            break;
        }
        case Kind::Float: {
            const double v = api->propGetFloat(in, spec.key, i, &error);
            if (error) return texts;
            std::snprintf(buffer, sizeof buffer, "%g", v);
            texts.push_back(buffer);
            break;
        }
        case Kind::Data: {
            const char* v = api->propGetData(in, spec.key, i, &error);
            if (error) return texts;
            texts.push_back(v);
            break;
        }
        }
    }
}

// "key=value,..." of the arguments present; `missing` names the first
// required argument that is absent.
std::string describe(const Api* api, const Map* in, const std::vector<ArgSpec>& specs,
                     std::string* missing) {
    std::string text;
    for (const ArgSpec& spec : specs) {
        std::vector<std::string> elements = element_texts(api, in, spec);
        if (elements.empty()) {
            // Keeps the first missing name but goes on, so the logged line still shows the other
            // arguments that were given.
            if (spec.required && missing->empty()) *missing = spec.key;
            continue;
        }
        if (!text.empty()) text += ',';
        text += spec.key;
        text += '=';
        if (elements.size() == 1) {
            text += elements[0];
        } else {
            text += '[';
            // Two weights of 0.5 and 1 come out as "weights=[0.5,1]", while a single element is
            // written without brackets.
            for (size_t i = 0; i < elements.size(); ++i) text += (i ? "," : "") + elements[i];
            text += ']';
        }
    }
    return text;
}

// The reference returned belongs to the caller. In this file it goes into a Filter, which releases
// it in filter_free.
Node* arg_node(const Api* api, const Map* in, const char* key) {
    int32_t error = 0;
    Node* node = api->propGetNode(in, key, 0, &error);
    return error ? nullptr : node;
}

// A missing integer reads as 0, the same as a stored 0. run has already refused calls that lack a
// required one.
int64_t arg_int(const Api* api, const Map* in, const char* key) {
    int32_t error = 0;
    const int64_t v = api->propGetInt(in, key, 0, &error);
    return error ? 0 : v;
}

const char* arg_data(const Api* api, const Map* in, const char* key) {
    int32_t error = 0;
    const char* v = api->propGetData(in, key, 0, &error);
    return error ? nullptr : v;
}

// ---- pool threads that ran plugin code -------------------------------------------

struct Workers {
    std::mutex lock;
    std::vector<HANDLE> handles;
};

Workers& workers() {
    static Workers w;
    return w;
}

// Called for each ready frame, but the thread_local flag lets a thread through once, so it adds at
// most one handle. The flag is set before the duplication, so a failed attempt is not repeated.
void note_worker_thread() {
    thread_local bool noted = false;
    // With a trivial destructor, no code of this library has to run for the flag when a thread
    // ends.
    static_assert(std::is_trivially_destructible_v<decltype(noted)>);
    if (noted) return;
    noted = true;
    HANDLE handle = nullptr;
    // GetCurrentThread returns a pseudo handle that means whichever thread uses it, so another
    // thread could not wait on it. The duplicate is a real handle, and SYNCHRONIZE is the right
    // that waiting needs.
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &handle,
                         SYNCHRONIZE, FALSE, 0))
        return;
    Workers& w = workers();
    std::lock_guard guard(w.lock);
    w.handles.push_back(handle);
}

// ---- filters ----------------------------------------------------------------------

enum class FilterKind { Pass, Halve, Smooth };

// Owns its three node references, which filter_free gives back; vectors and super are set only for
// smoothing. The frame fields use -1 for "off", because a frame number is not negative.
struct Filter {
    std::string name;
    FilterKind kind = FilterKind::Pass;
    Node* input = nullptr;
    Node* vectors = nullptr;
    Node* super = nullptr;
    VideoInfo vi{};
    int32_t factor = 1;
    bool init_refuses = false;
    int64_t fail_frame = -1;
    int64_t noframe_frame = -1;
    int64_t unrequested_frame = -1;
};

void filter_init(Map*, Map* out, void** instance_data, Node* node, Core*, const Api* api) {
    auto* filter = static_cast<Filter*>(*instance_data);
    // Refusing here puts the error into the result map, where the caller of createFilter finds it,
    // and leaves the node without video information.
    if (filter->init_refuses) {
        api->setError(out, svp_test::kInitRefused);
        return;
    }
    api->setVideoInfo(&filter->vi, 1, node);
}

// Ends the filter's life: the references go back to the host before the object that holds them is
// deleted. The name is logged first, while it still exists.
void filter_free(void* instance_data, Core*, const Api* api) {
    auto* filter = static_cast<Filter*>(instance_data);
    log_line("free(" + filter->name + ")");
    api->freeNode(filter->input);
    api->freeNode(filter->vectors);
    api->freeNode(filter->super);
    delete filter;
}

struct PlaneShape {
    int32_t width;
    int32_t height;
};

// The first plane has the full size and the others are shifted down: a 64 by 48 picture with both
// shifts at 1 has other planes of 32 by 24.
PlaneShape plane_shape(const Format* format, int32_t width, int32_t height, int32_t plane) {
    if (plane == 0) return {width, height};
    return {width >> format->sub_sampling_w, height >> format->sub_sampling_h};
}

Frame* halve_frame(const Filter& f, const Frame* src, Core* core, const Api* api) {
    const VideoInfo* in = api->getVideoInfo(f.input);
    const Format* format = f.vi.format;
    Frame* dst = api->newVideoFrame(format, f.vi.width, f.vi.height, src, core);
    const int32_t bytes = format->bytes_per_sample;
    for (int32_t p = 0; p < format->num_planes; ++p) {
        const PlaneShape out = plane_shape(format, f.vi.width, f.vi.height, p);
        const PlaneShape full = plane_shape(format, in->width, in->height, p);
        const uint8_t* s = api->getReadPtr(src, p);
        uint8_t* d = api->getWritePtr(dst, p);
        const int32_t ss = api->getStride(src, p);
        const int32_t ds = api->getStride(dst, p);
        for (int32_t y = 0; y < out.height; ++y) {
            // Row y of the result takes row 2*y of the source, so rows 0, 1, 2 read 0, 2, 4. The
            // bound keeps the index within the plane, and columns work the same way; no averaging
            // takes place.
            const int32_t sy = y * 2 < full.height ? y * 2 : full.height - 1;
            for (int32_t x = 0; x < out.width; ++x) {
                const int32_t sx = x * 2 < full.width ? x * 2 : full.width - 1;
                std::memcpy(d + y * ds + x * bytes, s + sy * ss + sx * bytes, size_t(bytes));
            }
        }
    }
    return dst;
}

// Mixes a and b at position j out of factor, with both frames having the output's size and format.
// The result inherits the properties of a, the earlier frame, and neither input is released here.
Frame* blend_frame(const Filter& f, const Frame* a, const Frame* b, uint32_t j, Core* core,
                   const Api* api) {
    const Format* format = f.vi.format;
    Frame* dst = api->newVideoFrame(format, f.vi.width, f.vi.height, a, core);
    const uint32_t factor = uint32_t(f.factor);
    for (int32_t p = 0; p < format->num_planes; ++p) {
        const PlaneShape shape = plane_shape(format, f.vi.width, f.vi.height, p);
        const uint8_t* pa = api->getReadPtr(a, p);
        const uint8_t* pb = api->getReadPtr(b, p);
        uint8_t* pd = api->getWritePtr(dst, p);
        const int32_t sa = api->getStride(a, p);
        const int32_t sb = api->getStride(b, p);
        const int32_t sd = api->getStride(dst, p);
        for (int32_t y = 0; y < shape.height; ++y) {
            // Widening before the multiplication keeps a large row number times the stride from
            // overflowing 32 bits.
            const uint8_t* ra = pa + ptrdiff_t(y) * sa;
            const uint8_t* rb = pb + ptrdiff_t(y) * sb;
            uint8_t* rd = pd + ptrdiff_t(y) * sd;
            // SVP_BLEND_ONLY is a constant, so an ordinary build never takes this branch. The
            // added 1 rounds halves up: samples 10 and 13 give (10 + 13 + 1) >> 1 = 12.
            if (SVP_BLEND_ONLY && format->bytes_per_sample == 1 && factor == 2) {
                // blend_sample(a, b, 1, 2), written as the benchmark's baseline.
                for (int32_t x = 0; x < shape.width; ++x) rd[x] = uint8_t((ra[x] + rb[x] + 1) >> 1);
            } else if (format->bytes_per_sample == 1) {
                for (int32_t x = 0; x < shape.width; ++x)
                    rd[x] = uint8_t(svp_test::blend_sample(ra[x], rb[x], j, factor));
            } else {
                for (int32_t x = 0; x < shape.width; ++x) {
                    // Samples of two bytes are copied through memcpy, since reading them through a
                    // cast byte pointer would break the aliasing rules.
                    uint16_t va, vb;
                    std::memcpy(&va, ra + 2 * x, 2);
                    std::memcpy(&vb, rb + 2 * x, 2);
                    const uint16_t v = uint16_t(svp_test::blend_sample(va, vb, j, factor));
                    std::memcpy(rd + 2 * x, &v, 2);
                }
            }
        }
    }
    return dst;
}

const Frame* smooth_get_frame(const Filter& f, int32_t n, int32_t reason, FrameContext* context,
                              Core* core, const Api* api) {
    // Output frame n lies between source frames i and i + 1, at j steps of factor. With factor 2,
    // frame 5 gives i = 2 and j = 1, halfway between 2 and 3; frame 4 gives j = 0 and is source
    // frame 2 itself.
    const int32_t i = n / f.factor;
    const uint32_t j = uint32_t(n % f.factor);
    if (reason == svp::kActivationInitial) {
        // Whatever the second activation fetches must be requested here. The next source frame is
        // requested only when j is not 0, which also keeps the last output frame from asking past
        // the end of the source.
        api->requestFrameFilter(i, f.input, context);
        if (j != 0) api->requestFrameFilter(i + 1, f.input, context);
        if (!SVP_BLEND_ONLY)
            api->requestFrameFilter(i, f.vectors, context); // the motion the blend would follow
        return nullptr;
    }
    if (reason != svp::kActivationAllFramesReady) return nullptr;
    // The scripted outcomes are handled before any frame is fetched, so these returns have nothing
    // to release.
    if (n == f.fail_frame) {
        api->setFilterError((svp_test::kFrameFailedPrefix + std::to_string(n)).c_str(), context);
        return nullptr;
    }
    // Returns no frame and sets no error, which is a different failure from the one above.
    if (n == f.noframe_frame) return nullptr;
    // super was not requested in the initial activation, so this asks the host for a frame it was
    // never told about.
    if (n == f.unrequested_frame) return api->getFrameFilter(i, f.super, context);

    if (!SVP_BLEND_ONLY) {
        // The vector frame does not influence the picture. It is fetched so that the analysis
        // frames really are made, and released at once.
        const Frame* v = api->getFrameFilter(i, f.vectors, context);
        if (!v) return nullptr;
        api->freeFrame(v);
    }
    const Frame* a = api->getFrameFilter(i, f.input, context);
    // With j = 0 the source frame is returned as it is, and the reference passes to the host, so
    // it must not be freed here. A null goes back the same way.
    if (!a || j == 0) return a;
    const Frame* b = api->getFrameFilter(i + 1, f.input, context);
    if (!b) {
        // The first frame is already held at this point and would leak without this call.
        api->freeFrame(a);
        return nullptr;
    }
    Frame* out = blend_frame(f, a, b, j, core, api);
    api->freeFrame(a);
    api->freeFrame(b);
    return out;
}

const Frame* filter_get_frame(int32_t n, int32_t reason, void** instance_data, void**,
                              FrameContext* context, Core* core, const Api* api) {
    const Filter& f = *static_cast<Filter*>(*instance_data);
    // Only ready activations are noted, since that is when the picture work is done on the host's
    // threads.
    if (reason == svp::kActivationAllFramesReady) note_worker_thread();
    switch (f.kind) {
    case FilterKind::Smooth:
        return smooth_get_frame(f, n, reason, context, core, api);
    case FilterKind::Halve:
    case FilterKind::Pass:
        break;
    }
    if (reason == svp::kActivationInitial) {
        api->requestFrameFilter(n, f.input, context);
        return nullptr;
    }
    if (reason != svp::kActivationAllFramesReady) return nullptr;
    const Frame* src = api->getFrameFilter(n, f.input, context);
    // A pass filter gives its reference to the source frame straight to the host; the halving path
    // below makes a new frame and has to release the source itself.
    if (!src || f.kind == FilterKind::Pass) return src;
    Frame* out = halve_frame(f, src, core, api);
    api->freeFrame(src);
    return out;
}

// Makes the filter (taking over its node references) and reports whether the
// result holds a clip.
bool make_filter(const Map* in, Map* out, Filter* filter, Core* core, const Api* api) {
    // From here on the filter belongs to the host, which releases it through filter_free, so it
    // must not be used after this call.
    api->createFilter(in, out, filter->name.c_str(), &filter_init, &filter_get_frame, &filter_free,
                      0, 0, filter, core);
    int32_t error = 0;
    // The result map is what tells whether creation worked. The lookup returns a reference that is
    // dropped again, as only its presence matters.
    Node* clip = api->propGetNode(out, "clip", 0, &error);
    if (error) return false;
    api->freeNode(clip);
    return true;
}

// ---- registered functions -------------------------------------------------------------

// The common frame of every function: describe and check the arguments, log
// the call with its outcome.
template <class Body>
void run(const char* name, const std::vector<ArgSpec>& specs, const Map* in, Map* out,
         const Api* api, Body body) {
    std::string missing;
    std::string line = std::string(name) + "(" + describe(api, in, specs, &missing) + ")";
    // The body does not run when a required argument is missing, so bodies may rely on their
    // required nodes being there. A missing optional argument is simply left out of the log line.
    if (!missing.empty()) {
        api->setError(out, (std::string(name) + ": argument " + missing + " is missing").c_str());
        log_line(line + " => error");
        return;
    }
    // The call is logged after its body, so events logged while the filter is being made come
    // before it.
    const bool has_clip = body();
    log_line(line + (has_clip ? " => clip" : " => no clip"));
}

// Takes over the input reference. The node must not be null, since its video information is copied
// at once; run's check of required arguments ensures that.
Filter* pass_of(const char* name, Node* input, const Api* api) {
    auto* filter = new Filter;
    filter->name = name;
    filter->kind = FilterKind::Pass;
    filter->input = input;
    filter->vi = *api->getVideoInfo(input);
    return filter;
}

void halve_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    run("Halve", {{"clip", Kind::Node, true}}, in, out, api, [&] {
        Filter* f = pass_of("Halve", arg_node(api, in, "clip"), api);
        f->kind = FilterKind::Halve;
        // Halves rounding down but never below 1, so a width of 5 becomes 2 and a width of 1 stays
        // 1.
        f->vi.width = f->vi.width / 2 > 0 ? f->vi.width / 2 : 1;
        f->vi.height = f->vi.height / 2 > 0 ? f->vi.height / 2 : 1;
        return make_filter(in, out, f, core, api);
    });
}

std::atomic<int32_t> g_refused_gpus{0}; // bit G: refuse gpu:G

void super_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    run("Super", {{"clip", Kind::Node, true}, {"opt", Kind::Data, true}}, in, out, api, [&] {
        const char* opt = arg_data(api, in, "opt");
        // Any nonzero "fail" refuses the call before a filter exists, so there is nothing to clean
        // up.
        if (option_or(opt, "fail", 0)) {
            api->setError(out, svp_test::kSuperRefused);
            return false;
        }
        const int64_t gpu = option_or(opt, "gpu", 0);
        // The range is tested before the shift, because shifting by a negative or too large count
        // is undefined. With a mask of 4 only gpu 2 is refused.
        if (gpu >= 0 && gpu < 31 && (g_refused_gpus.load() >> gpu) & 1) {
            api->setError(out, svp_test::kProcessorRefused);
            return false;
        }
        if (!make_filter(in, out, pass_of("Super", arg_node(api, in, "clip"), api), core, api))
            return false;
        // "nodata" leaves a result with a clip but no integer, so the host's handling of an
        // incomplete answer can be tried.
        if (!option_or(opt, "nodata", 0)) {
            // Stores the low byte of the gpu number from bit 48 upwards, above the fixed low bits,
            // so a test can read from the integer which gpu was asked for. Masking keeps a
            // negative number from filling the upper bits.
            const int64_t gpu = option_or(opt, "gpu", 0) & 0xFF;
            api->propSetInt(out, "data", (gpu << 48) | 0x101, 0);
        }
        return true;
    });
}

void analyse_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    run("Analyse",
        {{"clip", Kind::Node, true},
         {"sdata", Kind::Int, true},
         {"src", Kind::Node, true},
         {"opt", Kind::Data, true}},
        in, out, api, [&] {
            // The filter is built on "src", not on "clip", which is only checked and described.
            if (!make_filter(in, out, pass_of("Analyse", arg_node(api, in, "src"), api), core, api))
                return false;
            // Adding 1 makes the result depend on the input: 0x101 from Super comes out as 0x102,
            // so a value passed on wrongly shows up.
            api->propSetInt(out, "data", arg_int(api, in, "sdata") + 1, 0);
            return true;
        });
}

void double_vectors_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    run("DoubleVectors", {{"clip", Kind::Node, true}, {"vdata", Kind::Int, true}}, in, out, api,
        [&] {
            if (!make_filter(in, out, pass_of("DoubleVectors", arg_node(api, in, "clip"), api),
                             core, api))
                return false;
            // Doubling tells this stage apart from Analyse, which adds 1: an incoming 0x102
            // becomes 0x204.
            api->propSetInt(out, "data", arg_int(api, in, "vdata") * 2, 0);
            return true;
        });
}

const std::vector<ArgSpec> kSmoothArgs = {
    {"clip", Kind::Node, true},    {"super", Kind::Node, true}, {"sdata", Kind::Int, true},
    {"vectors", Kind::Node, true}, {"vdata", Kind::Int, true},  {"opt", Kind::Data, true},
};

// Shared by both smoothing functions. A positive fps_num and fps_den set the output rate;
// otherwise it follows from the source rate and the factor.
bool make_smooth(const char* name, const Map* in, Map* out, Core* core, const Api* api,
                 int64_t fps_num, int64_t fps_den) {
    const char* opt = arg_data(api, in, "opt");
    // Comes before the filter is allocated, since the process is expected to end inside this call.
    if (option_or(opt, "misuse", 0)) api->outsideTheTable();
    auto* f = new Filter;
    f->name = name;
    f->kind = FilterKind::Smooth;
    f->input = arg_node(api, in, "clip");
    f->vectors = arg_node(api, in, "vectors");
    f->super = arg_node(api, in, "super");
    f->factor = smoothing_factor(opt);
    f->init_refuses = option_or(opt, "initerror", 0) != 0;
    f->fail_frame = option_or(opt, "framefail", -1);
    f->noframe_frame = option_or(opt, "noframe", -1);
    f->unrequested_frame = option_or(opt, "unrequested", -1);
    const VideoInfo* src = api->getVideoInfo(f->input);
    f->vi = *src;
    // The last source frame has no successor to blend with, so it adds a single output frame. Ten
    // frames with factor 2 give 9 * 2 + 1 = 19, and the last of them, number 18, is exactly source
    // frame 9. An empty source stays empty.
    f->vi.num_frames = src->num_frames > 0 ? (src->num_frames - 1) * f->factor + 1 : 0;
    if (fps_num > 0 && fps_den > 0) {
        f->vi.fps_num = fps_num;
        f->vi.fps_den = fps_den;
    } else {
        // Only the numerator is multiplied, so 24000/1001 with factor 2 becomes 48000/1001 without
        // rounding.
        f->vi.fps_num = src->fps_num * f->factor;
    }
    return make_filter(in, out, f, core, api);
}

void smooth_fps_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    run("SmoothFps", kSmoothArgs, in, out, api,
        [&] { return make_smooth("SmoothFps", in, out, core, api, 0, 0); });
}

void smooth_fps_blend_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    // Works on a copy, because kSmoothArgs is shared with SmoothFps, which does not take these
    // arguments. Their order here is also their order in the log line.
    std::vector<ArgSpec> specs = kSmoothArgs;
    specs.push_back({"weights", Kind::Float, false});
    specs.push_back({"fpsnum", Kind::Int, true});
    specs.push_back({"fpsden", Kind::Int, true});
    specs.push_back({"gamma", Kind::Float, true});
    run("SmoothFpsBlend", specs, in, out, api, [&] {
        return make_smooth("SmoothFpsBlend", in, out, core, api, arg_int(api, in, "fpsnum"),
                           arg_int(api, in, "fpsden"));
    });
}

template <const char* Name>
void pass_fn_body(const std::vector<ArgSpec>& specs, const Map* in, Map* out, Core* core,
                  const Api* api) {
    // The result shows the first clip unchanged. Other node arguments are checked and logged but
    // not kept in the filter.
    run(Name, specs, in, out, api, [&] {
        return make_filter(in, out, pass_of(Name, arg_node(api, in, "clip"), api), core, api);
    });
}

// The names are arrays because a string literal cannot be a template argument, while an array with
// static storage can.
constexpr char kLayer[] = "Layer";
constexpr char kPeel[] = "Peel";
constexpr char kUnpeel[] = "Unpeel";
constexpr char kStill[] = "Still";

void layer_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    pass_fn_body<kLayer>({{"clip", Kind::Node, true},
                          {"vectors", Kind::Node, true},
                          {"vdata", Kind::Int, true},
                          {"limit", Kind::Float, false}},
                         in, out, core, api);
}

void peel_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    pass_fn_body<kPeel>({{"clip", Kind::Node, true}, {"layer", Kind::Node, true}}, in, out, core,
                        api);
}

void unpeel_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    pass_fn_body<kUnpeel>(
        {{"clip", Kind::Node, true}, {"source", Kind::Node, true}, {"layer", Kind::Node, true}}, in,
        out, core, api);
}

void still_fn(const Map* in, Map* out, void*, Core* core, const Api* api) {
    pass_fn_body<kStill>({{"clip", Kind::Node, true},
                          {"source", Kind::Node, true},
                          {"limit", Kind::Float, false},
                          {"edge", Kind::Float, false},
                          {"tolerance", Kind::Float, false}},
                         in, out, core, api);
}

// Uses the name that the first library also registers. Reaching it means the lookup did not stop
// at the first registration, and the error text makes that visible.
void decoy_super_fn(const Map* in, Map* out, void*, Core*, const Api* api) {
    log_line("Super(decoy)");
    (void)in;
    api->setError(out, svp_test::kSecondSuperReached);
}

} // namespace

// Called by the second library with lines that already carry its number, so they are stored as
// they are.
SVP_EXPORT void svp_test_log_append(const char* line) {
    if (g_forward_append)
        g_forward_append(line);
    else
        local_append(line);
}

// Returns the full length even when the copy is cut short, so a caller can pass null to learn the
// size and add 1 for the terminator. With capacity 4, "abcdef" is copied as "abc" and 6 is
// returned.
SVP_EXPORT int32_t svp_test_log(char* buffer, int32_t capacity) {
    if (g_forward_read) return g_forward_read(buffer, capacity);
    Log& log = local_log();
    std::lock_guard guard(log.lock);
    if (buffer && capacity > 0) {
        const size_t n =
            log.text.size() < size_t(capacity - 1) ? log.text.size() : size_t(capacity - 1);
        std::memcpy(buffer, log.text.data(), n);
        buffer[n] = '\0';
    }
    return int32_t(log.text.size());
}

SVP_EXPORT void svp_test_log_clear() {
    if (g_forward_clear) return g_forward_clear();
    Log& log = local_log();
    std::lock_guard guard(log.lock);
    log.text.clear();
}

// Replaces the whole mask: 5 refuses gpu 0 and 2, and 0 refuses none. It affects later Super calls
// in this library only.
SVP_EXPORT void svp_test_refuse_super(int32_t gpu_mask) {
    g_refused_gpus = gpu_mask;
}

#if SVP_WITH_HOOKS
SVP_EXPORT void tmx_plugin_threads(uintptr_t setting) {
    log_line("threads(" + std::to_string(setting) + ")");
}

// Reports how many noted threads are still alive, then closes and forgets their handles. The next
// stop therefore counts only threads noted since this one.
SVP_EXPORT void tmx_plugin_stop() {
    Workers& w = workers();
    std::lock_guard guard(w.lock);
    int running = 0;
    for (HANDLE h : w.handles) {
        // A timeout of 0 asks without waiting: a thread's handle is signalled once the thread has
        // ended, so any other answer counts as still running.
        if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) ++running;
        CloseHandle(h);
    }
    w.handles.clear();
    log_line("stop(running=" + std::to_string(running) + ")");
}
#endif

SVP_EXPORT void VapourSynthPluginInit(svp::ConfigPlugin config, svp::RegisterFunction reg,
                                      svp::Plugin* plugin) {
    // GetModuleHandleW finds only a module that is already loaded and does not load it or hold it.
    // If the first library is absent, the pointers stay null and this library keeps its own log.
    if (kPlugin == 2) {
        // Share the first plugin's log when it is loaded.
        if (HMODULE first = GetModuleHandleW(L"svpflow1_vs.dll")) {
            g_forward_append = reinterpret_cast<AppendFn>(
                reinterpret_cast<void*>(GetProcAddress(first, "svp_test_log_append")));
            g_forward_read = reinterpret_cast<svp_test::LogReadFn>(
                reinterpret_cast<void*>(GetProcAddress(first, svp_test::kLogReadExport)));
            g_forward_clear = reinterpret_cast<svp_test::LogClearFn>(
                reinterpret_cast<void*>(GetProcAddress(first, svp_test::kLogClearExport)));
        }
    }
    if (kPlugin == 1) {
        config("org.vorelin.svptest1", "svptest1", "Test motion analysis", 0x30000, 1, plugin);
        // Each signature text repeats the ArgSpec list of its function: keys, kinds, and ":opt"
        // for what may be left out. A change to one needs the same change in the other.
        reg("Halve", "clip:clip;", &halve_fn, nullptr, plugin);
        reg("Super", "clip:clip;opt:data:opt;", &super_fn, nullptr, plugin);
        reg("Analyse", "clip:clip;sdata:int;src:clip;opt:data:opt;", &analyse_fn, nullptr, plugin);
        reg("DoubleVectors", "clip:clip;vdata:int;", &double_vectors_fn, nullptr, plugin);
    } else {
        config("org.vorelin.svptest2", "svptest2", "Test interpolation", 0x30000, 1, plugin);
        reg("SmoothFps", "clip:clip;super:clip;sdata:int;vectors:clip;vdata:int;opt:data:opt;",
            &smooth_fps_fn, nullptr, plugin);
        reg("SmoothFpsBlend",
            "clip:clip;super:clip;sdata:int;vectors:clip;vdata:int;opt:data:opt;"
            "weights:float[]:opt;fpsnum:int;fpsden:int;gamma:float;",
            &smooth_fps_blend_fn, nullptr, plugin);
        reg("Layer", "clip:clip;vectors:clip;vdata:int;limit:float:opt;", &layer_fn, nullptr,
            plugin);
        reg("Peel", "clip:clip;layer:clip;", &peel_fn, nullptr, plugin);
        reg("Unpeel", "clip:clip;source:clip;layer:clip;", &unpeel_fn, nullptr, plugin);
        reg("Still", "clip:clip;source:clip;limit:float:opt;edge:float:opt;tolerance:float:opt;",
            &still_fn, nullptr, plugin);
        // Registered under the same name and signature as the first library's Super, so a lookup
        // by name alone finds two candidates.
        reg("Super", "clip:clip;opt:data:opt;", &decoy_super_fn, nullptr, plugin);
    }
}
