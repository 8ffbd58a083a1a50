// The facing of an upright character: the angle about the vertical (+y) axis,
// by the game's convention that a rotation by t about +y faces -t.
#pragma once

namespace nx::pace {

// False unless the quaternion (x, y, z, w) is finite, close to unit length
// (squared norm within [0.5, 1.5]) and turns about the vertical axis alone
// (|x| and |z| at most 1e-5).
bool ActorYawFromQuaternion(float x, float y, float z, float w, double* yaw);

// The same convention for a column-major world matrix; false unless it is
// upright (no tilt terms above 1e-4).
bool upright_matrix_yaw(const float matrix[16], double* yaw);

} // namespace nx::pace
