// The native getters against the stand-in guest driver: every family and
// kind agrees with the guest getter on random objects (verification runs the
// guest code and ends the process on any difference), mode 1 leaves the guest
// code alone, the declines hold in both modes, and a guest getter that
// differs ends the process with its family's text.
#include "guest/guest_driver.h"
#include "nx/nvn/entry/driver_switches.h"
#include "nx/nvn/entry/native_getters.h"
#include "nx/nvn/entry/state_getters.h"
#include "tests/nx/nvn/entry/driver_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

using nx::CPU;
using nx::fixture::guest_driver_getter_runs;
using nx::nvn::GetterFamily;
using namespace nx::test::driver;

// Memory that a getter reads and writes, kept in one block so that a test can copy or compare it
// whole. The members add up to 208 bytes, a multiple of 16, so there is no padding to upset a
// memcmp.
struct alignas(16) Buffers {
    uint8_t object[128];
    uint8_t output[16];
    uint64_t textures[8]; // the window builder's texture array
};

// The getters take guest addresses as plain 64-bit numbers, and here these are simply the
// addresses of the test's own objects.
uint64_t at(const void* p) {
    return reinterpret_cast<uintptr_t>(p);
}

// The packed-state getters' arguments after the state object.
struct PackedShape {
    // Counts the state object too, so kind 10 with its 6 arguments is the object, a target index
    // and four outputs.
    uint32_t count;        // all arguments
    uint32_t first_output; // 0: none
    uint32_t outputs;
    uint32_t stride;
};
// Outputs are laid out from one base address, `stride` bytes apart, and must fit the 16 bytes of
// Buffers::output: kind 0 uses 2 x 8 and kind 5 uses 4 x 4. Kinds 7 and 15 take a second argument
// that is a value and have no output. The default is a getter that takes the state object alone.
PackedShape packed_shape(uint32_t kind) {
    switch (kind) {
    case 0:
        return {3, 1, 2, 8};
    case 5:
        return {5, 1, 4, 4};
    case 6:
        return {3, 1, 2, 4};
    case 7:
        return {2, 0, 0, 0};
    case 10:
        return {6, 2, 4, 4};
    case 15:
        return {2, 0, 0, 0};
    case 16:
        return {5, 2, 3, 4};
    default:
        return {1, 0, 0, 0};
    }
}

struct Family {
    GetterFamily family;
    const char* word;
    uint32_t kinds;
    const nx::nvn::GuestGetter* getters;
};
// The compound view goes through the same kinds and guest addresses as the plain texture view;
// only the native entry point differs.
const Family kFamilies[] = {
    {GetterFamily::texture_view, "view", nx::nvn::kTextureViewKinds, nx::nvn::kTextureViewGetters},
    {GetterFamily::compound_view, "compound", nx::nvn::kTextureViewKinds,
     nx::nvn::kTextureViewGetters},
    {GetterFamily::texture_builder_scalar, "scalar", nx::nvn::kTextureBuilderScalarKinds,
     nx::nvn::kTextureBuilderScalarGetters},
    {GetterFamily::texture_builder_output, "output", nx::nvn::kTextureBuilderOutputKinds,
     nx::nvn::kTextureBuilderOutputGetters},
    {GetterFamily::sampler_builder, "sampler", nx::nvn::kSamplerBuilderKinds,
     nx::nvn::kSamplerBuilderGetters},
    {GetterFamily::window_builder, "window", nx::nvn::kWindowBuilderKinds,
     nx::nvn::kWindowBuilderGetters},
    {GetterFamily::packed_state, "packed", nx::nvn::kPackedStateKinds,
     nx::nvn::kPackedStateGetters},
};

// One call of a family's native getter; `value` is the window index or the
// packed getters' target index or face.
int invoke(GetterFamily family, CPU* cpu, uint32_t kind, uint64_t address, uint64_t object,
           uint64_t output, int64_t value, bool verify, uint64_t* result) {
    // Gives the differing signatures one shape, so the tests can loop over families. Arguments
    // that a family does not take are dropped: `value` reaches only the window builder and the
    // packed state, and the scalar and window getters get no output. A return of 1 means the
    // native getter answered and 0 means it declined.
    switch (family) {
    case GetterFamily::texture_view:
        return nx::nvn::native_texture_view_getter(cpu, kind, address, object, output, verify,
                                                   result);
    case GetterFamily::compound_view:
        return nx::nvn::native_compound_view_prefix(cpu, kind, address, object, output, verify,
                                                    result);
    case GetterFamily::texture_builder_scalar:
        return nx::nvn::native_texture_builder_scalar(cpu, kind, address, object, verify, result);
    case GetterFamily::texture_builder_output:
        return nx::nvn::native_texture_builder_output(cpu, kind, address, object, output, verify,
                                                      result);
    case GetterFamily::sampler_builder:
        return nx::nvn::native_sampler_builder_getter(cpu, kind, address, object, output, verify,
                                                      result);
    case GetterFamily::window_builder:
        return nx::nvn::native_window_builder_getter(cpu, kind, address, object, value, verify,
                                                     result);
    case GetterFamily::packed_state: {
        const PackedShape shape = packed_shape(kind);
        uint64_t arguments[6] = {object};
        // Set before the outputs on purpose: for kinds 0, 5 and 6 the first output belongs in slot
        // 1 and replaces this value in the loop below.
        if (shape.count > 1) arguments[1] = static_cast<uint64_t>(value);
        for (uint32_t k = 0; k < shape.outputs; ++k)
            arguments[shape.first_output + k] = output + k * shape.stride;
        return nx::nvn::native_packed_state_getter(cpu, kind, address, arguments, shape.count,
                                                   verify, result);
    }
    }
    // Reached only for a value outside the enumerators handled above; it then looks like a
    // decline.
    return 0;
}

// `window_kind_count` is the exclusive upper bound of the window builder's texture count: 7 gives
// counts 0 to 6, and it must not exceed 9, as the array has 8 entries. The output is filled with
// 0xEE rather than random bytes, so bytes a getter leaves alone can be recognised.
void fill_random(Buffers& b, std::mt19937& random, uint32_t window_kind_count) {
    for (uint8_t& byte : b.object) byte = static_cast<uint8_t>(random());
    for (uint8_t& byte : b.output) byte = 0xEE;
    for (uint64_t& texture : b.textures) texture = random();
    // A window builder's count and texture array must make sense.
    const int32_t count = static_cast<int32_t>(random() % window_kind_count);
    // Written for every family, over random bytes that the other families may read as ordinary
    // data. The count is at byte 16 and the array pointer at byte 24.
    std::memcpy(b.object + 16, &count, 4);
    const uint64_t array = at(b.textures);
    std::memcpy(b.object + 24, &array, 8);
}

int64_t value_for(GetterFamily family, uint32_t kind, std::mt19937& random) {
    // With counts from 0 to 6, indices from 0 to 6 fall below, on and above the count. Negative
    // ones are left out because the getter declines them, and this test expects an answer each
    // time.
    if (family == GetterFamily::window_builder) return static_cast<int64_t>(random() % 7);
    if (family == GetterFamily::packed_state && (kind == 15 || kind == 16))
        return 1 + static_cast<int64_t>(random() % 2); // the face
    return static_cast<int64_t>(random() % 8);         // a colour target
}

TEST(NativeGetters, EveryKindAgreesWithTheGuestGetterInBothModes) {
    // The fixed seed gives the same objects in each run, so a failing round can be repeated.
    std::mt19937 random(21);
    for (const Family& f : kFamilies)
        for (uint32_t kind = 0; kind < f.kinds; ++kind)
            for (int round = 0; round < 8; ++round) {
                SCOPED_TRACE(std::string(f.word) + " kind " + std::to_string(kind) + " round " +
                             std::to_string(round));
                Buffers native{};
                fill_random(native, random, 7);
                const int64_t value = value_for(f.family, kind, random);
                // The copy's object still holds the address of `native.textures`, so both
                // window-builder calls read the same array and their results can be compared
                // directly. `native` must therefore outlive the calls on `verified`.
                Buffers verified = native;
                const uint64_t address = f.getters[kind].address;

                BridgedScope call;
                // The run counter carries on across calls and tests, so only its change from this
                // reading means anything.
                const uint64_t runs = guest_driver_getter_runs();
                uint64_t result1 = 0;
                ASSERT_EQ(invoke(f.family, &call.cpu, kind, address, at(native.object),
                                 at(native.output), value, false, &result1),
                          1);
                EXPECT_EQ(guest_driver_getter_runs(), runs); // mode 1: the guest code stays out

                uint64_t result2 = 0;
                // Read after the mode 1 call, so the increase of one checked below belongs to the
                // mode 2 call alone.
                const uint64_t before = nx::nvn::native_getter_count(f.family, kind);
                ASSERT_EQ(invoke(f.family, &call.cpu, kind, address, at(verified.object),
                                 at(verified.output), value, true, &result2),
                          1);
                EXPECT_EQ(guest_driver_getter_runs(), runs + 1); // mode 2: both ran, and agreed
                // Kinds that leave X0 alone answer their own object's address.
                if (result1 == at(native.object))
                    EXPECT_EQ(result2, at(verified.object));
                else
                    EXPECT_EQ(result2, result1);
                // Both copies began equal, so this covers the bytes a getter should leave at 0xEE
                // as well as those it writes.
                EXPECT_EQ(std::memcmp(native.output, verified.output, 16), 0);
                EXPECT_EQ(std::memcmp(native.object, verified.object, 128), 0);
                EXPECT_EQ(nx::nvn::native_getter_count(f.family, kind), before + 1);
            }
}

// Values worked out by hand from the driver's layouts, for one kind of each shape.
TEST(NativeGetters, AnswersAndSideRegisters) {
    BridgedScope call;
    for (bool verify : {false, true}) {
        SCOPED_TRACE(verify ? "mode 2" : "mode 1");
        Buffers b{};
        uint64_t result = 0;

        // Texture view: format only through X1; swizzle through all four.
        b.object[0] = 0b0100; // sets the format
        // In the view object the flags are at byte 0, the format at byte 8 and the four swizzle
        // words at bytes 12 to 27.
        const uint32_t format = 0x1234, swizzle[4] = {2, 3, 4, 5};
        std::memcpy(b.object + 8, &format, 4);
        std::memcpy(b.object + 12, swizzle, 16);
        std::memset(b.output, 0xEE, 16);
        ASSERT_EQ(nx::nvn::native_texture_view_getter(&call.cpu, 3, 0x7005427ce0, at(b.object),
                                                      at(b.output), verify, &result),
                  1);
        EXPECT_EQ(result, 1u);
        // Besides its result, a native getter must leave the scratch registers as the guest code
        // would; here X8 keeps the flags that were tested.
        EXPECT_EQ(call.ctx.x[8], 0b0100u);
        uint32_t words[4];
        std::memcpy(words, b.output, 16);
        EXPECT_EQ(words[0], format);
        // The format getter writes one word, so the other three keep their 0xEE fill.
        for (int i = 1; i < 4; ++i) EXPECT_EQ(words[i], 0xEEEEEEEEu);
        // Only the format is flagged as set, so this answers 0, yet the stored words 2, 3, 4 and 5
        // are written all the same.
        ASSERT_EQ(nx::nvn::native_texture_view_getter(&call.cpu, 2, 0x7005427d00, at(b.object),
                                                      at(b.output), verify, &result),
                  1);
        EXPECT_EQ(result, 0u);
        std::memcpy(words, b.output, 16);
        EXPECT_EQ(std::memcmp(words, swizzle, 16), 0);

        // Window builder: an index equal to the count gives 0 and leaves the count in X8.
        const int32_t count = 3;
        // The count and the array pointer overwrite part of the swizzle at bytes 12 to 27, so the
        // texture-view checks have to come before this.
        std::memcpy(b.object + 16, &count, 4);
        const uint64_t array = at(b.textures);
        std::memcpy(b.object + 24, &array, 8);
        b.textures[2] = 0xAB;
        ASSERT_EQ(nx::nvn::native_window_builder_getter(&call.cpu, 1, 0x7005429950, at(b.object), 3,
                                                        verify, &result),
                  1);
        EXPECT_EQ(result, 0u);
        EXPECT_EQ(call.ctx.x[8], 3u);
        // Index 2 is below the count of 3, so the third texture, 0xAB, is returned and X8 holds
        // the array's address instead of the count.
        ASSERT_EQ(nx::nvn::native_window_builder_getter(&call.cpu, 1, 0x7005429950, at(b.object), 2,
                                                        verify, &result),
                  1);
        EXPECT_EQ(result, 0xABu);
        EXPECT_EQ(call.ctx.x[8], array);
        // A negative index is declined, unlike an index at the count, which is answered with 0.
        EXPECT_EQ(nx::nvn::native_window_builder_getter(&call.cpu, 1, 0x7005429950, at(b.object),
                                                        -1, verify, &result),
                  0);

        // Packaged layout: a zero low nibble answers 0 and writes 0.
        const uint16_t layouts[] = {0x1230, 0x1235};
        for (uint16_t layout : layouts) {
            std::memcpy(b.object + 96, &layout, 2);
            std::memset(b.output, 0xEE, 16);
            ASSERT_EQ(nx::nvn::native_texture_builder_output(
                          &call.cpu, 1, 0x7005427830, at(b.object), at(b.output), verify, &result),
                      1);
            std::memcpy(words, b.output, 4);
            // 0x1235 splits into its low nibble 5, which is the result, and 0x1235 >> 4 = 0x123,
            // which is written out. X8 then holds the low byte 0x35 and X9 the low byte of 0x123.
            // For 0x1230 the nibble is 0 and X8 still holds the whole halfword.
            if (layout & 15) {
                EXPECT_EQ(result, 5u);
                EXPECT_EQ(words[0], 0x123u);
                EXPECT_EQ(call.ctx.x[8], 0x35u);
                EXPECT_EQ(call.ctx.x[9], 0x23u);
            } else {
                EXPECT_EQ(result, 0u);
                EXPECT_EQ(words[0], 0u);
                EXPECT_EQ(call.ctx.x[8], 0x1230u);
            }
        }

        // Sampler LOD bias: S0, also in the caller's register file.
        const float bias = -1.25f;
        std::memcpy(b.object + 36, &bias, 4);
        // Both halves are filled first because writing an S register on AArch64 clears the rest of
        // the vector register; without the fill, a missing clear of the upper half would go
        // unseen.
        call.cpu.v[0] = {0x1111111111111111, 0x2222222222222222};
        ASSERT_EQ(nx::nvn::native_sampler_builder_getter(&call.cpu, 3, 0x7005425850, at(b.object),
                                                         0, verify, &result),
                  1);
        // The result carries the float's bits, not a converted number: -1.25f is 0xBFA00000.
        EXPECT_EQ(result, __builtin_bit_cast(uint32_t, bias));
        EXPECT_EQ(nx::s_register(call.cpu, 0), bias);
        EXPECT_EQ(call.cpu.v[0].hi, 0u);

        // Channel mask of target 1: bits 4..11 of word 0; X9, X10, X8 as the guest leaves them.
        const uint32_t w = 0x00000D50; // target 1: n = 0xD5
        std::memcpy(b.object, &w, 4);
        const uint64_t arguments[6] = {
            at(b.object), 1, at(b.output), at(b.output) + 4, at(b.output) + 8, at(b.output) + 12};
        ASSERT_EQ(nx::nvn::native_packed_state_getter(&call.cpu, 10, 0x7005426220, arguments, 6,
                                                      verify, &result),
                  1);
        // 0xD50 >> 4 is 0xD5. Its low nibble 5 is binary 0101, so the outputs from bit 0 upwards
        // are 1, 0, 1, 0. The high nibble D stays in X9 but reaches no output.
        EXPECT_EQ(b.output[0], 1);
        EXPECT_EQ(b.output[4], 0);
        EXPECT_EQ(b.output[8], 1);
        EXPECT_EQ(b.output[12], 0);
        EXPECT_EQ(call.ctx.x[9], 0xD5u);
        EXPECT_EQ(call.ctx.x[10], 1u);
        EXPECT_EQ(call.ctx.x[8], 0u);
        EXPECT_EQ(result, at(b.object)); // X0 unchanged
    }
}

TEST(NativeGetters, DeclinesInEveryMode) {
    Buffers b{};
    std::mt19937 random(5);
    fill_random(b, random, 3);
    // Taken before the first call and compared at the end, so a write by any of the declined calls
    // would show.
    const Buffers before = b;
    const uint64_t wrapping = 0xFFFFFFFFFFFFFFF8; // 8 bytes before the top: every range wraps
    for (bool verify : {false, true}) {
        BridgedScope call;
        const uint64_t inside_cpu = at(&call.cpu.x[4]);
        const uint64_t inside_ctx = at(&call.ctx.v[2]);
        // Each row breaks one condition and keeps the others valid, so a decline can be put down
        // to that condition. The "another build" rows are 4 bytes past the address that the getter
        // has elsewhere in these tests.
        const struct {
            const char* what;
            GetterFamily family;
            uint32_t kind;
            uint64_t address;
            uint64_t object;
            uint64_t output;
        } cases[] = {
            {"another driver build", GetterFamily::texture_view, 0, 0x7005427ca4, at(b.object),
             at(b.output)},
            {"output inside the register file", GetterFamily::texture_view, 0, 0x7005427ca0,
             at(b.object), inside_cpu},
            {"object inside the bridged context", GetterFamily::texture_builder_scalar, 2,
             0x7005427780, inside_ctx, 0},
            {"wrapping object", GetterFamily::texture_builder_scalar, 2, 0x7005427780, wrapping, 0},
            {"wrapping output", GetterFamily::sampler_builder, 0, 0x70054257f0, at(b.object),
             wrapping},
            {"null object", GetterFamily::window_builder, 0, 0x7005429940, 0, 0},
            {"null output", GetterFamily::texture_builder_output, 0, 0x70054277e0, at(b.object), 0},
            {"kind out of range", GetterFamily::texture_view, 4, 0x7005427ca0, at(b.object),
             at(b.output)},
            {"compound, another build", GetterFamily::compound_view, 1, 0x7005427cc4, at(b.object),
             at(b.output)},
            {"packed state, output inside the register file", GetterFamily::packed_state, 6,
             0x7005426160, at(b.object), inside_cpu},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (verify ? ", mode 2" : ", mode 1"));
            const uint64_t runs = guest_driver_getter_runs();
            // A marker value: a decline must leave the caller's result alone as well as return 0,
            // and must not run the guest getter even in mode 2.
            uint64_t result = 0x5EED;
            EXPECT_EQ(invoke(c.family, &call.cpu, c.kind, c.address, c.object, c.output, 0, verify,
                             &result),
                      0);
            EXPECT_EQ(result, 0x5EEDu);
            EXPECT_EQ(guest_driver_getter_runs(), runs);
        }
        // Without a CPU or a place for the result there is nothing to answer on, so these decline
        // too.
        uint64_t result = 0;
        EXPECT_EQ(invoke(GetterFamily::texture_view, nullptr, 0, 0x7005427ca0, at(b.object),
                         at(b.output), 0, verify, &result),
                  0);
        EXPECT_EQ(invoke(GetterFamily::texture_view, &call.cpu, 0, 0x7005427ca0, at(b.object),
                         at(b.output), 0, verify, nullptr),
                  0);
        // Packed state: the argument count must be the kind's, the outputs consecutive.
        const uint64_t two[2] = {at(b.object), 0};
        EXPECT_EQ(nx::nvn::native_packed_state_getter(&call.cpu, 1, 0x7005426390, two, 2, verify,
                                                      &result),
                  0);
        // Kind 6 has two outputs 4 bytes apart; here the second is 12 bytes after the first.
        const uint64_t scattered[3] = {at(b.object), at(b.output), at(b.output) + 12};
        EXPECT_EQ(nx::nvn::native_packed_state_getter(&call.cpu, 6, 0x7005426160, scattered, 3,
                                                      verify, &result),
                  0);
        const uint64_t null_state[1] = {0};
        EXPECT_EQ(nx::nvn::native_packed_state_getter(&call.cpu, 1, 0x7005426390, null_state, 1,
                                                      verify, &result),
                  0);
    }
    // Outside a converted call there is no context to answer on.
    CPU cpu{};
    uint64_t result = 0;
    EXPECT_EQ(
        nx::nvn::native_texture_builder_scalar(&cpu, 0, 0x7005427760, at(b.object), false, &result),
        0);
    EXPECT_EQ(std::memcmp(&b, &before, sizeof b), 0); // nothing written by a decline
}

TEST(NativeGetters, TextureViewsCountCallsComparisonsAndDeclines) {
    Buffers b{};
    BridgedScope call;
    // The counters are never reset here, so the test works with differences. A declined call still
    // counts as a call, which gives 3 calls, 1 comparison from the accepted mode 2 call and 1
    // decline from the address 0x1.
    const nx::nvn::TextureViewCounts start = nx::nvn::texture_view_getter_counts();
    uint64_t result = 0;
    nx::nvn::native_texture_view_getter(&call.cpu, 0, 0x7005427ca0, at(b.object), at(b.output),
                                        false, &result);
    nx::nvn::native_texture_view_getter(&call.cpu, 0, 0x7005427ca0, at(b.object), at(b.output),
                                        true, &result);
    nx::nvn::native_texture_view_getter(&call.cpu, 0, 0x1, at(b.object), at(b.output), true,
                                        &result);
    const nx::nvn::TextureViewCounts end = nx::nvn::texture_view_getter_counts();
    EXPECT_EQ(end.calls - start.calls, 3u);
    EXPECT_EQ(end.compared - start.compared, 1u);
    EXPECT_EQ(end.declines - start.declines, 1u);
}

// ---- A guest getter that differs ends the process ------------------------------------------

struct FaultCase {
    // The row's own index as text. The child turns it back into an index, so ids must follow the
    // order of the table.
    const wchar_t* id;
    GetterFamily family;
    uint32_t kind;
    uint64_t getter;
    nx::fixture::GuestDriverFault fault;
    const char* text;
};
// Every family has at least one row, because each ends the process with wording of its own.
const FaultCase kFaultCases[] = {
    {L"0", GetterFamily::texture_view, 0, 0x7005427ca0,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native texture-view getter disagrees with original SDK: kind 0"},
    {L"1", GetterFamily::texture_view, 3, 0x7005427ce0, nx::fixture::GuestDriverFault::extra_output,
     "Native texture-view getter disagrees with original SDK: kind 3"},
    {L"2", GetterFamily::texture_builder_scalar, 0, 0x7005427760,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native texture builder getter differs from SDK kind 0"},
    {L"3", GetterFamily::window_builder, 1, 0x7005429950,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native window builder differs from SDK kind 1"},
    {L"4", GetterFamily::compound_view, 1, 0x7005427cc0,
     nx::fixture::GuestDriverFault::extra_output, "Compound texture view prefix differs: kind 1"},
    {L"5", GetterFamily::texture_builder_output, 0, 0x70054277e0,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native texture builder output differs from SDK kind 0"},
    {L"6", GetterFamily::sampler_builder, 0, 0x70054257f0,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native sampler getter differs from SDK kind 0"},
    {L"7", GetterFamily::packed_state, 13, 0x7005426540,
     nx::fixture::GuestDriverFault::scratch_register,
     "Native packed state differs from SDK kind 13"},
};

// The DISABLED_ prefix keeps this out of a normal run, where it would end the whole test program.
// The test below starts it by name in a child process and picks the row through NX_TEST_CASE.
TEST(NativeGetterChild, DISABLED_DiffersInModeTwo) {
    const FaultCase& c = kFaultCases[std::stoi(nx::test::environment_variable(L"NX_TEST_CASE"))];
    nx::fixture::set_guest_driver_fault(c.getter, c.fault);
    Buffers b{};
    std::mt19937 random(9);
    fill_random(b, random, 3);
    BridgedScope call;
    uint64_t result = 0;
    invoke(c.family, &call.cpu, c.kind, c.getter, at(b.object), at(b.output), 1, true, &result);
    // Reached only if the comparison let the difference pass; the parent checks that this text is
    // absent.
    std::printf("not ended\n");
}

TEST(NativeGetters, AGuestGetterThatDiffersEndsModeTwoWithItsFamilysText) {
    for (const FaultCase& c : kFaultCases) {
        SCOPED_TRACE(c.text);
        const nx::test::ChildResult r =
            run_scenario(L"NativeGetterChild.DISABLED_DiffersInModeTwo", {{L"NX_TEST_CASE", c.id}});
        EXPECT_EQ(r.exit_code, 4u) << r.output;
        // The newline is part of the search, so "kind 1" cannot be satisfied by a line that says
        // "kind 13".
        EXPECT_NE(r.output.find(std::string(c.text) + "\n"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("not ended"), std::string::npos);
    }
}

// ---- The scratch page ----------------------------------------------------------------------

TEST(GuestScratch, OnePagePerThread) {
    CPU cpu{};
    void* page = nx::nvn::guest_scratch(cpu, 4096);
    ASSERT_NE(page, nullptr);
    // A second request on the same thread returns the same page, so it reuses the memory of the
    // first and its contents must not be needed any longer.
    EXPECT_EQ(nx::nvn::guest_scratch(cpu, 1), page);
    std::memset(page, 0x5A, 4096); // all of it is usable
    void* other = nullptr;
    // The same CPU object is passed on purpose: the page depends on the calling thread, not on the
    // CPU. This thread's page is still in use, so the addresses cannot coincide by reuse.
    std::thread([&] { other = nx::nvn::guest_scratch(cpu, 16); }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, page);
}

TEST(GuestScratchChild, DISABLED_AsksTooMuch) {
    CPU cpu{};
    // One byte more than the page holds, the smallest request that must end the process.
    nx::nvn::guest_scratch(cpu, 4097);
}

TEST(GuestScratch, MoreThanAPageEnds) {
    const nx::test::ChildResult r = run_scenario(L"GuestScratchChild.DISABLED_AsksTooMuch");
    EXPECT_EQ(r.exit_code, 4u);
    EXPECT_NE(r.output.find("nvn scratch: 4097 bytes asked\n"), std::string::npos) << r.output;
}

// ---- Switch readings -------------------------------------------------------------------------

TEST(VerificationMode, ReadsTheLeadingNumber) {
    const struct {
        const char* value;
        int unset;
        int mode;
    } cases[] = {
        {nullptr, 1, 1}, {nullptr, 2, 2}, {"0", 1, 0},  {"1", 1, 1},   {"2", 1, 2},
        {"3", 1, 1},     {"-1", 1, 1},    {"2x", 1, 2}, {"abc", 1, 0}, {"", 1, 0},
    };
    // An unset variable gives the caller's default, while text with no leading number, such as
    // "abc", reads as 0 and not as the default. "2x" stops at the x and gives 2. Numbers outside 0
    // to 2 come out as 1, which is also the default in those rows.
    for (const auto& c : cases)
        EXPECT_EQ(nx::nvn::parse_verification_mode(c.value, c.unset), c.mode)
            << (c.value ? c.value : "(unset)");
}

} // namespace
