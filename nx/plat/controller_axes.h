// Stick values shared by every controller family: one dead zone and one range,
// so a stick reads the same whichever interface delivered it.
#pragma once

#include <cstdint>

namespace nx::plat {

inline constexpr int32_t kStickDeadZone = 7848;

// |v| <= 7848 reads 0; anything below -32766 reads -32767, so the range is
// symmetric (a 16-bit thumb's -32768 included).
constexpr int32_t stick_axis(int32_t v) {
    if (v >= -kStickDeadZone && v <= kStickDeadZone) return 0;
    if (v < -32766) return -32767;
    if (v > 32767) return 32767;
    return v;
}

// A unit value (-1..1) scaled by 32767 and truncated. Drivers can hand back
// values outside the range or not-a-number; those would make the conversion
// undefined, so they are held to the range (NaN reads 0) first.
inline int32_t scaled_axis(double unit) {
    const double v = unit * 32767.0;
    if (!(v == v)) return 0;
    if (v >= 32767.0) return 32767;
    if (v <= -32767.0) return -32767;
    return static_cast<int32_t>(v);
}

} // namespace nx::plat
