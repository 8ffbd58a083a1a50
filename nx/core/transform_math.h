// The matrix operations every motion-smoothing path rests on: rigid and
// palette interpolation between two ticks' uploads, affine inverse and
// product, row interpolation, and the similarity score that recognises one
// rigid object from frame to frame. Pure functions: no state, no allocation,
// no lock, callable from any thread. Callers compare results bit for bit with
// earlier outputs, so the library is built with pinned arithmetic (no
// contraction, no fast-math) and uses single and double precision exactly
// where each operation says.
//
// It lives in the core folder, below every folder that smooths with it (CPU
// skinning, frame pacing and the fast paths), since each of them needs it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nx::fast {

// The 64-byte model transform as the game uploads it: four rows of four
// floats, the 3x3 linear part in the first three entries of rows 0 to 2 and
// the translation in their fourth (indices 3, 7, 11); row 3 is (0, 0, 0, 1)
// when affine. A point is a column vector: x' = row . (x, y, z, 1).
struct ModelTransform {
    float m[16];
};
static_assert(sizeof(ModelTransform) == 64);

// The chain model's bone palette: 103 transforms, matrix 15 its root.
inline constexpr size_t kPaletteMatrices = 103;
inline constexpr size_t kPaletteRoot = 15;
struct ModelPalette {
    ModelTransform matrices[kPaletteMatrices];
};
static_assert(sizeof(ModelPalette) == 6592);

// w, x, y, z; unit length once normalised.
struct Quaternion {
    float w, x, y, z;
};

struct RigidFrameFeatures {
    float rotation[9]; // the column-normalised 3x3 part, row-major
    double scales[3];
    uint8_t valid;    // 1 only when every test passed
    uint8_t mirrored; // 1 when the rotation's determinant is negative
};
static_assert(offsetof(RigidFrameFeatures, rotation) == 0);
static_assert(offsetof(RigidFrameFeatures, scales) == 40);
static_assert(offsetof(RigidFrameFeatures, valid) == 64);
static_assert(offsetof(RigidFrameFeatures, mirrored) == 65);
static_assert(sizeof(RigidFrameFeatures) == 72);

// From a at t = 0 to b at t = 1: rotation along the shorter arc, scales and
// translation linearly, row 3 always b's. Input that is not near-rigid falls
// back to the entry-wise interpolation of the 12 affine entries; out is always
// written and may alias neither input.
void interpolate_rigid_transform(const ModelTransform& a, const ModelTransform& b, float t,
                                 ModelTransform& out);

// The same for a mesh with order-fold symmetry about its local z axis: a is
// first turned by whole symmetry steps towards b, so only the remainder is
// interpolated. Order below 2 is the plain interpolation.
void interpolate_rigid_transform_snapped(const ModelTransform& a, const ModelTransform& b, float t,
                                         ModelTransform& out, unsigned order);

// Every bone follows the interpolated root rigidly and its pose relative to the
// root is interpolated linearly. False, with out untouched, only when an input
// entry is not finite.
bool interpolate_palette_about_root(const ModelPalette& a, const ModelPalette& b, float t,
                                    ModelPalette& out);

// The affine inverse in double precision. False, out untouched, on a non-finite
// input or |det| < 1e-8; out is written once the determinant passes and the
// answer then says whether it came out finite.
bool invert_affine_3x4(const ModelTransform& m, ModelTransform& out);

// The same inverse in single precision, without the check of the output.
bool invert_3x3(const ModelTransform& m, ModelTransform& out);

// out = a . b (b applied first), each sum accumulated in double precision; true
// when the 12 affine entries of out are finite. out may alias an input.
bool compose_affine_3x4(const ModelTransform& a, const ModelTransform& b, ModelTransform& out);

// out = b with its 12 affine entries (1 - t) a + t b, in double precision.
void lerp_affine_rows(const ModelTransform& a, const ModelTransform& b, float t,
                      ModelTransform& out);

// The three column lengths, when m is near-rigid: every column at least 1e-6
// long, a positive determinant and columns orthogonal to within a 0.025 cosine.
bool rigid_column_scales(const ModelTransform& m, float scales[3]);

// The rotation of m with its columns divided by the scales, as a unit
// quaternion (Shepperd's method).
Quaternion rotation_to_quaternion(const ModelTransform& m, const float scales[3]);

void rigid_frame_features(const ModelTransform& m, RigidFrameFeatures& out);

// Whether a and b may show the same object (scales within 10%, rotations
// within about 45 degrees, the same handedness); the score, smaller for a
// likelier match, adds the squared position distance d.
bool rigid_frame_distance(const RigidFrameFeatures& a, const RigidFrameFeatures& b, float d,
                          double& score);

// True when all 103 x 12 affine entries are finite; row 3 is not examined.
bool palette_is_finite(const ModelPalette& p);

} // namespace nx::fast
