/*
 * Turns an orbit camera into an eye position, then a view matrix, then a clip matrix, and picks by
 * inverting that same matrix, so rays agree with the projection for equal aspect.
 */
#include "camera.hpp"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

namespace korvath {

Vec3 camera_eye(const OrbitCamera& camera) {
    const float cp = std::cos(camera.pitch);
    const Vec3 dir{std::sin(camera.yaw) * cp, std::sin(camera.pitch), std::cos(camera.yaw) * cp};
    return camera.target + camera.distance * dir;
}

float camera_near_plane(float distance) {
    // 300 m gives 3 m; the limits take over below 10 m and above 5000 m.
    return std::min(std::max(0.01f * distance, 0.1f), 50.0f);
}

Mat4 camera_view_matrix(const OrbitCamera& camera) {
    return glm::lookAtRH(camera_eye(camera), camera.target, Vec3{0.0f, 1.0f, 0.0f});
}

Mat4 camera_view_projection(const OrbitCamera& camera, float aspect) {
    // Written out rather than glm::perspectiveRH_ZO, whose scale 1 / (aspect tan 30°)
    // rounds differently from cot 30° / aspect.
    constexpr float kCot30 = 1.7320508f;
    const float n = camera_near_plane(camera.distance);
    const float f = kCameraFarPlane;
    Mat4 p{0.0f};
    p[0][0] = kCot30 / aspect;
    p[1][1] = kCot30;
    // With the -1 below making w = -z, z = -n gives depth 0 and z = -f gives f / f = 1.
    p[2][2] = f / (n - f);
    p[2][3] = -1.0f;
    p[3][2] = n * f / (n - f);
    return p * camera_view_matrix(camera);
}

PickRay camera_pick_ray(const OrbitCamera& camera, float x, float y, float aspect) {
    const Mat4 inv = glm::inverse(camera_view_projection(camera, aspect));
    const Vec4 far = inv * Vec4{x, y, 1.0f, 1.0f};
    // The inverse leaves a homogeneous point; dividing by w restores metres.
    const Vec3 p = Vec3{far} / far.w;
    const Vec3 eye = camera_eye(camera);
    return {eye, glm::normalize(p - eye)};
}

}  // namespace korvath
