#pragma once
// The editor's orbit camera: a target on the ground circled by the eye at two angles and a
// distance, and the matrices and pick rays made from it. Pure and cheap: computed afresh
// wherever needed, nothing cached.

#include "vec.hpp"

namespace korvath {

struct OrbitCamera {
    Vec3 target{0.0f, 0.0f, 0.0f};  // local metres
    float yaw = 0.8f;               // radians about y; 0 puts the eye on the +z side
    float pitch = 0.6f;             // radians above the target's horizontal plane
    float distance = 300.0f;        // metres from target to eye
};

// A ray from the eye; `direction` has unit length.
struct PickRay {
    Vec3 origin{0.0f};
    Vec3 direction{0.0f, 0.0f, -1.0f};
};

inline constexpr float kCameraFarPlane = 20000.0f;  // metres

// target + distance * (sin(yaw) cos(pitch), sin(pitch), cos(yaw) cos(pitch)).
Vec3 camera_eye(const OrbitCamera& camera);

// Near plane in metres for a camera distance: 1 % of it, held to 0.1 .. 50.
float camera_near_plane(float distance);

// Right-handed look-at from the eye to the target with world up (0, 1, 0); the camera
// looks down -z in view space. Degenerates when the pitch is ±90° (the controls keep it
// within 0.05 .. 1.55 rad).
Mat4 camera_view_matrix(const OrbitCamera& camera);

// Projection x view, column-major, clip = M * (x, y, z, 1): 60° vertical field of view,
// near plane camera_near_plane(distance), far plane 20000 m, depth 0 at the near plane and
// 1 at the far plane, clip w = -view z. `aspect` is width / height (callers pass
// width / max(height, 1)). The same inputs always give the same matrix, bit for bit.
Mat4 camera_view_projection(const OrbitCamera& camera, float aspect);

// The ray from the eye through (x, y) in normalised device coordinates of the view
// (x -1 left .. +1 right, y -1 bottom .. +1 top): towards the far-plane point under it.
PickRay camera_pick_ray(const OrbitCamera& camera, float x, float y, float aspect);

}  // namespace korvath
