#include "nx/nvn/resources/texture_view.h"

#include "nx/nvn/entry/cpu.h"
#include "nx/nvn/entry/driver_proc.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/graphics_bridge.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/state_getters.h"

#include <algorithm>
#include <cstring>

namespace nx::nvn {
namespace {

constexpr const char* kViewGetters[4] = {"nvnTextureViewGetLevels", "nvnTextureViewGetLayers",
                                         "nvnTextureViewGetSwizzle", "nvnTextureViewGetFormat"};

} // namespace

uint64_t call_texture_view_getter(CPU& cpu, uint32_t kind, uint64_t view, uint64_t output) {
    if (kind >= 4) return 0;
    const uint64_t getter = resolve_driver_proc(cpu, kViewGetters[kind]);
    const int native = native_texture_view_mode();
    const int compound = compound_view_mode();
    uint64_t result = 0;
    if (native != 0 && compound != 0 &&
        native_compound_view_prefix(&cpu, kind, getter, view, output, compound == 2, &result)) {
        return result;
    }
    if (native != 0 &&
        native_texture_view_getter(&cpu, kind, getter, view, output, native == 2, &result)) {
        return result;
    }
    switch (kind) {
    case 0:
    case 1:
        return call_guest_u64(cpu, getter, {view, output, output + 4});
    case 2:
        return call_guest_u64(cpu, getter, {view, output, output + 4, output + 8, output + 12});
    default:
        return call_guest_u64(cpu, getter, {view, output});
    }
}

TextureViewRecord read_texture_view(CPU& cpu, uint64_t view) {
    TextureViewRecord r{};
    if (view == 0) return r;
    uint32_t* out = static_cast<uint32_t*>(guest_scratch(cpu, 16));
    const uint64_t output = reinterpret_cast<uintptr_t>(out);
    auto ask = [&](uint32_t kind) {
        return (call_texture_view_getter(cpu, kind, view, output) & 1) != 0;
    };
    std::memset(out, 0, 16);
    if (ask(0)) {
        r.base_level = out[0];
        r.level_count = out[1];
    }
    std::memset(out, 0, 16);
    if (ask(1)) {
        r.first_layer = out[0];
        r.layer_count = out[1];
    }
    const uint32_t preset[4] = {2, 3, 4, 5};
    std::memcpy(out, preset, 16);
    if (ask(2)) {
        for (int i = 0; i < 4; ++i) r.swizzle |= std::min(out[i], 5u) << (8 * i);
    }
    std::memset(out, 0, 16);
    if (ask(3)) r.format = out[0];
    return r;
}

} // namespace nx::nvn
