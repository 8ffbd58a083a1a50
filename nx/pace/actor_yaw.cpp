/*
 * Extracts a heading from a quaternion or a matrix, rejects tilted input, and writes yaw only on
 * success, so a false return leaves the caller's value untouched.
 */
#include "nx/pace/actor_yaw.h"

#include <cmath>
#include <initializer_list>

namespace nx::pace {

bool ActorYawFromQuaternion(float x, float y, float z, float w, double* yaw) {
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z) || !std::isfinite(w))
        return false;
    const double dx = x, dy = y, dz = z, dw = w;
    const double n = dx * dx + dy * dy + dz * dz + dw * dw;
    // For a quarter turn, y = w = 0.7071 gives n = 1 and atan2(-1, 0), a heading of -pi/2.
    if (n < 0.5 || n > 1.5 || std::fabs(dx) > 1e-5 || std::fabs(dz) > 1e-5) return false;
    // Dividing by the norm keeps a quaternion that drifted from unit length
    // from scaling the angle.
    const double angle = std::atan2(-2.0 * dw * dy / n, 1.0 - 2.0 * dy * dy / n);
    if (!std::isfinite(angle)) return false;
    *yaw = angle;
    return true;
}

bool upright_matrix_yaw(const float m[16], double* yaw) {
    constexpr double kTilt = 1e-4;
    // Written as a negated comparison so that a NaN term is rejected too.
    for (const int i : {1, 4, 6, 9})
        if (!(std::fabs(static_cast<double>(m[i])) < kTilt)) return false;
    const double angle = std::atan2(static_cast<double>(m[2]), static_cast<double>(m[0]));
    if (!std::isfinite(angle)) return false;
    *yaw = angle;
    return true;
}

} // namespace nx::pace
