// The frames the game's code of the engine front-end functions builds: their
// sizes, saves and kept arguments (the call sites are read from the bound
// row). The replacements build the frame a translation is bound with; when it
// is one of these, unrolled. Map buffer and dispatch have no frame.
#pragma once

#include "nx/fast/front_end_binding.h"

namespace nx::fast {

inline constexpr GuestFrame kBufferAddressFunctionFrame{
    32, 3, {{29, -16}, {30, -8}, {19, -32}}, 1, {{1, 19}}, 0, {}};
inline constexpr GuestFrame kArrayDrawFunctionFrame{
    48, 5, {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}}, 3, {{0, 19}, {2, 20}, {3, 21}},
    0,  {}};
inline constexpr GuestFrame kIndexedDrawFunctionFrame{
    64,
    8,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}, {23, -64}, {24, -56}},
    5,
    {{0, 19}, {2, 20}, {3, 21}, {4, 22}, {5, 23}},
    0,
    {}};
inline constexpr GuestFrame kProgramBindFunctionFrame{
    48, 5, {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}}, 3, {{0, 19}, {1, 20}, {2, 21}},
    0,  {}};
inline constexpr GuestFrame kVertexBufferFunctionFrame{
    48, 5, {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}}, 3, {{0, 19}, {1, 20}, {4, 21}},
    0,  {}};
inline constexpr GuestFrame kTextureBindFunctionFrame{
    64,
    6,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}},
    3,
    {{0, 19}, {1, 20}, {2, 21}},
    0,
    {}};
// The uniform and the storage range functions build the same frame.
inline constexpr GuestFrame kRangeBindFunctionFrame{
    64,
    7,
    {{29, -16}, {30, -8}, {19, -32}, {20, -24}, {21, -48}, {22, -40}, {23, -64}},
    4,
    {{0, 19}, {1, 20}, {3, 21}, {4, 22}},
    0,
    {}};

} // namespace nx::fast
