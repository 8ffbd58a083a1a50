// Native replacements of the guest driver's tiny getters (texture views,
// texture, sampler and window builders, packed state objects): the same
// answer computed from the guest object's bytes, without a context
// conversion and a guest call. Each takes the register file of the host entry
// being served, the kind, the getter's guest address and the object, and
// returns 1 when it served the call (result stored) or 0 when it declined
// (the caller then calls the guest function itself). A getter address other
// than the one this driver build has, a null, wrapping or register-file
// overlapping range, and a missing bridged call are declined.
//
// With verify set the guest getter also runs, on a private copy of the
// context and of the memory it reads and writes, and any difference from the
// native answer ends the process with the family's message (status 4): the
// native computation leaves every register as the guest getter does, scratch
// registers included. Callers read the family's mode
// (nx/nvn/entry/driver_switches.h): 0 call the guest getter, 1 call this
// without verify, 2 with it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx {
struct CPU;
}

namespace nx::nvn {

// Kinds 0 levels, 1 layers, 2 swizzle, 3 format; `output` 16 bytes. Result:
// whether the view sets the property.
int native_texture_view_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t view,
                               uint64_t output, bool verify, uint64_t* result);
// The same four getters for the compound view path: runs without the bridged
// context (only its PC is set) and compares X0 and memory alone.
int native_compound_view_prefix(CPU* cpu, uint32_t kind, uint64_t address, uint64_t view,
                                uint64_t output, bool verify, uint64_t* result);
// Kinds 0..17: texture-builder, memory-pool-builder and buffer-builder fields.
int native_texture_builder_scalar(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  bool verify, uint64_t* result);
// Kinds 0 swizzle, 1 packaged texture layout; `output` 16 bytes.
int native_texture_builder_output(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  uint64_t output, bool verify, uint64_t* result);
// Kinds 0..7; `output` (16 bytes) unused by kinds 3, 6 and 7. Kinds 3 and 6
// answer a float: the result holds its bits and V0 of `cpu` is set as well.
int native_sampler_builder_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                  uint64_t output, bool verify, uint64_t* result);
// Kinds 0 texture count, 1 texture `index`, 2 present interval, 3 active count.
int native_window_builder_getter(CPU* cpu, uint32_t kind, uint64_t address, uint64_t builder,
                                 int64_t index, bool verify, uint64_t* result);
// Kinds 0..21 of the state objects, with the guest call's arguments.
int native_packed_state_getter(CPU* cpu, uint32_t kind, uint64_t address, const uint64_t* arguments,
                               size_t count, bool verify, uint64_t* result);

// The getters' entry names and guest addresses by kind.
struct GuestGetter {
    const char* name;
    uint64_t address;
};
inline constexpr uint32_t kTextureViewKinds = 4;
inline constexpr uint32_t kTextureBuilderScalarKinds = 18;
inline constexpr uint32_t kTextureBuilderOutputKinds = 2;
inline constexpr uint32_t kSamplerBuilderKinds = 8;
inline constexpr uint32_t kWindowBuilderKinds = 4;
inline constexpr uint32_t kPackedStateKinds = 22;
extern const GuestGetter kTextureViewGetters[kTextureViewKinds];
extern const GuestGetter kTextureBuilderScalarGetters[kTextureBuilderScalarKinds];
extern const GuestGetter kTextureBuilderOutputGetters[kTextureBuilderOutputKinds];
extern const GuestGetter kSamplerBuilderGetters[kSamplerBuilderKinds];
extern const GuestGetter kWindowBuilderGetters[kWindowBuilderKinds];
extern const GuestGetter kPackedStateGetters[kPackedStateKinds];

// Diagnostics: the counters behind the report lines.
enum class GetterFamily {
    texture_view,
    compound_view,
    texture_builder_scalar,
    texture_builder_output,
    sampler_builder,
    window_builder,
    packed_state,
};
// Calls counted for the family (per kind where the family counts per kind).
uint64_t native_getter_count(GetterFamily family, uint32_t kind);
struct TextureViewCounts {
    uint64_t calls;
    uint64_t compared;
    uint64_t declines;
};
TextureViewCounts texture_view_getter_counts();

} // namespace nx::nvn
