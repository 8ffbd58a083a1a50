// Probes of name resolution, the native getters, the device queries and
// texture storage, on the stand-in guest driver.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/device_queries.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/graphics_thread_state.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/resources/texture_storage.h"
#include "tools/nvnprobe/probe.h"

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace nx::probe {

namespace {

// The probe runs host code as inside a converted call, so that it may call
// the guest driver.
struct BridgedCall {
    // The context starts zeroed, and its address is held in the graphics thread state for as long
    // as this object lives, so the object has to stay where it was built. Copying it would also
    // restore the outer context twice.
    alignas(16) GuestContext ctx{};
    CPU cpu{};
    GuestContext* outer;
    // The initialiser reads the previous context before the body replaces it; the other order
    // would save this object's own address. The CPU is then loaded from the zeroed context, so
    // both start out agreeing.
    BridgedCall() : outer(nvn::graphics_thread_state().bridged_context) {
        nvn::graphics_thread_state().bridged_context = &ctx;
        nvn::guest_context_to_cpu(&ctx, cpu);
    }
    // Restoring the saved pointer rather than clearing it lets one bridged call sit inside
    // another, as long as they end in reverse order. It also covers early returns.
    ~BridgedCall() { nvn::graphics_thread_state().bridged_context = outer; }
};

// Zero prints as plain "0", since the # flag adds 0x only to nonzero values. The longest text is
// 0x and 16 digits, which fits the buffer with its terminator.
std::string hex(uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "%#llx", static_cast<unsigned long long>(value));
    return text;
}

std::string probe_resolve(const std::vector<std::string>& arguments) {
    BridgedCall call;
    const std::string& name = arguments[0];
    const uint64_t address = nvn::resolve_nvn_proc(call.cpu, name);
    const char* kind = "none";
    // The stub lookup comes first because a host entry's address is nonzero too and would
    // otherwise count as the driver's. A record alone is not enough: the placeholder also has one
    // and is told apart by its host function.
    if (const nvn::StubRecord* record = nvn::find_stub_record(address))
        kind = record->host_function == &nvn::traced_proc_stub ? "placeholder" : "stub";
    else if (address)
        kind = "driver";
    return "resolve " + name + " address=" + hex(address) + " kind=" + kind;
}

std::string probe_devint(const std::vector<std::string>& arguments) {
    uint64_t query = 0;
    // The number is parsed as 64 bits and checked before the cast. Without the check, 4294967296
    // would wrap and silently ask for query 0.
    if (!parse_number(arguments[0], query) || query > 0xFFFFFFFF)
        return "error: devint takes a QUERY in 0..4294967295";
    // An unknown query gives an empty optional. It prints as 0 with the word "unknown", which
    // keeps it distinct from a known query whose value is 0.
    const std::optional<int32_t> value = nvn::device_integer(static_cast<uint32_t>(query));
    return "devint query=" + std::to_string(query) + (value ? "" : " unknown") +
           " value=" + std::to_string(value.value_or(0));
}

// The position of an entry in the table below is the family number that run_getter switches on.
// The kinds field is an exclusive upper limit for KIND.
struct FamilyWord {
    const char* word;
    uint32_t kinds;
};
// Keep this order in step with the cases of run_getter. The first two families share a limit
// because both index kTextureViewGetters.
constexpr FamilyWord kFamilies[] = {
    {"view", nvn::kTextureViewKinds},
    {"compound", nvn::kTextureViewKinds},
    {"scalar", nvn::kTextureBuilderScalarKinds},
    {"output", nvn::kTextureBuilderOutputKinds},
    {"sampler", nvn::kSamplerBuilderKinds},
    {"window", nvn::kWindowBuilderKinds},
    {"packed", nvn::kPackedStateKinds},
};

// The 16 output bytes are the most a packed getter is handed below: two outputs 8 bytes apart, or
// four outputs 4 bytes apart. A kind with more outputs would need a larger array, or it would run
// into textures.
struct alignas(16) ProbeObject {
    uint8_t object[128];
    uint8_t output[16];
    uint64_t textures[8];
};

// Calls the native getter of one family on the given object. The kind must already be below the
// family's limit, since it indexes the address tables unchecked. Scalar and window getters receive
// no output address, so their answer is in result alone and the output bytes stay as they were.
int run_getter(uint32_t family, uint32_t kind, CPU& cpu, ProbeObject& o, bool verify,
               uint64_t* result) {
    const uint64_t object = reinterpret_cast<uintptr_t>(o.object);
    const uint64_t output = reinterpret_cast<uintptr_t>(o.output);
    switch (family) {
    case 0:
        return nvn::native_texture_view_getter(&cpu, kind, nvn::kTextureViewGetters[kind].address,
                                               object, output, verify, result);
    case 1:
        return nvn::native_compound_view_prefix(&cpu, kind, nvn::kTextureViewGetters[kind].address,
                                                object, output, verify, result);
    case 2:
        return nvn::native_texture_builder_scalar(
            &cpu, kind, nvn::kTextureBuilderScalarGetters[kind].address, object, verify, result);
    case 3:
        return nvn::native_texture_builder_output(&cpu, kind,
                                                  nvn::kTextureBuilderOutputGetters[kind].address,
                                                  object, output, verify, result);
    case 4:
        return nvn::native_sampler_builder_getter(
            &cpu, kind, nvn::kSamplerBuilderGetters[kind].address, object, output, verify, result);
    case 5:
        return nvn::native_window_builder_getter(
            &cpu, kind, nvn::kWindowBuilderGetters[kind].address, object, 1, verify, result);
    default: {
        // The state object first, then a target or face of 1, then consecutive outputs.
        uint64_t arguments[6] = {object, 1};
        // Number of arguments for each packed kind, indexed by kind. The table has 22 entries, so
        // a new packed kind needs its count added here.
        static constexpr uint8_t kCounts[] = {3, 1, 1, 1, 1, 5, 3, 2, 1, 1, 6,
                                              1, 1, 1, 1, 2, 5, 1, 1, 1, 1, 1};
        const uint32_t count = kCounts[kind];
        // Kinds 10 and 16 keep the 1 in the second slot and take outputs from the third; the other
        // output kinds overwrite that 1. Kind 10, for example, has count 6 and first 2, so slots 2
        // to 5 become output+0, +4, +8 and +12.
        const uint32_t first = (kind == 10 || kind == 16) ? 2 : 1;
        const uint32_t stride = kind == 0 ? 8 : 4;
        if (kind == 0 || kind == 5 || kind == 6 || kind == 10 || kind == 16)
            for (uint32_t k = first; k < count; ++k) arguments[k] = output + (k - first) * stride;
        return nvn::native_packed_state_getter(&cpu, kind, nvn::kPackedStateGetters[kind].address,
                                               arguments, count, verify, result);
    }
    }
}

std::string probe_getter(const std::vector<std::string>& arguments) {
    uint32_t family = 0;
    while (family < std::size(kFamilies) && arguments[0] != kFamilies[family].word) ++family;
    uint64_t kind = 0, seed = 0;
    // The family test must come first: it stops the evaluation before kFamilies is indexed past
    // its end by an unknown word.
    if (family == std::size(kFamilies) || !parse_number(arguments[1], kind) ||
        kind >= kFamilies[family].kinds || !parse_number(arguments[2], seed))
        return "error: getter takes FAMILY (view compound scalar output sampler window packed), "
               "a KIND of the family and a SEED";
    std::mt19937_64 random(seed);
    ProbeObject native{};
    for (uint8_t& byte : native.object) byte = static_cast<uint8_t>(random());
    for (uint64_t& texture : native.textures) texture = random();
    // These two fields replace random bytes at offsets 16 and 24, so they must be written after
    // the fill. A getter that follows the pointer then reads real memory, and the count of 3 stays
    // within the eight textures.
    const int32_t count = 3;
    const uint64_t array = reinterpret_cast<uintptr_t>(native.textures);
    std::memcpy(native.object + 16, &count, 4);
    std::memcpy(native.object + 24, &array, 8);
    // Copied before the first run, so both runs start from the same object and zeroed outputs. The
    // copied pointer still leads to native.textures, which gives both runs the same array.
    ProbeObject verified = native;
    BridgedCall call;
    const uint64_t runs = fixture::guest_driver_getter_runs();
    uint64_t result = 0, checked = 0;
    const int served =
        run_getter(family, static_cast<uint32_t>(kind), call.cpu, native, false, &result);
    // Taken before the verifying run, which compares against the guest getter and would move the
    // counter as well. It therefore tells whether the plain run alone reached the guest.
    const bool guest_ran = fixture::guest_driver_getter_runs() != runs;
    // Verification ends the process with the family's text on any difference.
    const int compared =
        run_getter(family, static_cast<uint32_t>(kind), call.cpu, verified, true, &checked);
    const bool same_output = std::memcmp(native.output, verified.output, 16) == 0;
    return std::string("getter family=") + kFamilies[family].word +
           " kind=" + std::to_string(kind) + " served=" + (served ? "yes" : "no") +
           " result=" + hex(result) + " guest_ran=" + (guest_ran ? "yes" : "no") +
           " verified=" + (compared ? "yes" : "no") +
           " outputs=" + (same_output ? "same" : "differ");
}

std::string probe_storage(const std::vector<std::string>& arguments) {
    uint64_t v[6];
    for (int i = 0; i < 6; ++i)
        if (!parse_number(arguments[i], v[i]) || v[i] > 0xFFFFFFFF)
            return "error: storage takes FORMAT WIDTH HEIGHT LEVELS STRIDE FLAGS, each a u32";
    // The format table has to be in place before the storage and block queries below.
    fixture::install_guest_format_table();
    // The builder ends right after the last field set, four bytes at offset 100. Bytes that are
    // not set stay zero.
    alignas(8) uint8_t builder[104] = {};
    // Writes one 32-bit field at a byte offset. The narrowing loses nothing, because the loop
    // above rejected larger numbers.
    auto set = [&](uint32_t offset, uint64_t value) {
        const uint32_t word = static_cast<uint32_t>(value);
        std::memcpy(builder + offset, &word, 4);
    };
    set(56, v[0]);
    set(40, v[1]);
    set(44, v[2]);
    set(52, v[3]);
    set(100, v[4]);
    set(32, v[5]);
    set(48, 1);
    BridgedCall call;
    const nvn::TextureStorage storage =
        nvn::texture_builder_storage(call.cpu, reinterpret_cast<uintptr_t>(builder));
    const nvn::FormatBlock block = nvn::format_block_info(static_cast<uint32_t>(v[0]));
    char line[256];
    std::snprintf(line, sizeof line, "storage format=%llu block=%ux%u/%u size=%llu alignment=%llu",
                  static_cast<unsigned long long>(v[0]), block.width, block.height, block.bytes,
                  static_cast<unsigned long long>(storage.size),
                  static_cast<unsigned long long>(storage.alignment));
    return line;
}

// The number in each row is how many arguments its function reads without checking the vector's
// size, so change the two together.
const ProbeCommands driver_commands{
    {"resolve", "NAME",
     "Resolves NAME as nvnDeviceGetProcAddress does, on the stand-in guest driver. Prints "
     "\"resolve NAME address=A kind=stub|driver|placeholder|none\": a host entry's stub, the "
     "guest driver's own function, the traced placeholder, or 0 for an empty name.",
     1, &probe_resolve},
    {"devint", "QUERY",
     "Prints \"devint query=Q value=V\" from nvnDeviceGetInteger's table, or \"devint query=Q "
     "unknown value=0\" for a query it does not know.",
     1, &probe_devint},
    {"getter", "FAMILY KIND SEED",
     "Runs the native getter KIND of FAMILY (view, compound, scalar, output, sampler, window, "
     "packed) on an object filled from SEED, without and then with verification against the "
     "guest getter. Prints \"getter family=F kind=K served=yes|no result=R guest_ran=yes|no "
     "verified=yes|no outputs=same|differ\"; a difference found by verification ends the probe "
     "with the family's message (status 4).",
     3, &probe_getter},
    {"storage", "FORMAT WIDTH HEIGHT LEVELS STRIDE FLAGS",
     "Storage of a texture builder with those fields (depth 1, one sample) on the stand-in "
     "driver's format table. Prints \"storage format=F block=WxH/BYTES size=N alignment=A\".",
     6, &probe_storage},
};

} // namespace

} // namespace nx::probe
