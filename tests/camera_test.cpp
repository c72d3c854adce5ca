#include "camera.hpp"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvath {
namespace {

Vec4 project(const OrbitCamera& c, float aspect, Vec3 p) { return camera_view_projection(c, aspect) * Vec4{p, 1.0f}; }

TEST(OrbitCamera, EyeAtStartValues) {
    const OrbitCamera c;
    const Vec3 eye = camera_eye(c);
    EXPECT_NEAR(glm::length(eye), 300.0f, 1e-3f);
    EXPECT_NEAR(eye.y, 169.39f, 0.01f);
    // Yaw 0.8 puts the eye towards +x and +z.
    EXPECT_GT(eye.x, 0.0f);
    EXPECT_GT(eye.z, 0.0f);
}

TEST(OrbitCamera, NearPlaneIsOnePercentHeldToRange) {
    struct Row {
        std::string name;
        float distance, near_m;
    };
    const std::vector<Row> rows = {{"close", 5, 0.1f}, {"start", 300, 3}, {"far, clamped", 10000, 50}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FLOAT_EQ(camera_near_plane(row.distance), row.near_m);
        // A point on the view axis at the near plane lies at depth 0, one at the far plane at 1.
        OrbitCamera c;
        c.distance = row.distance;
        const Vec3 eye = camera_eye(c);
        const Vec3 f = glm::normalize(c.target - eye);
        const Vec4 near_clip = project(c, 1.5f, eye + f * row.near_m);
        const Vec4 far_clip = project(c, 1.5f, eye + f * kCameraFarPlane);
        EXPECT_NEAR(near_clip.w, row.near_m, row.near_m * 1e-4f);
        EXPECT_NEAR(near_clip.z / near_clip.w, 0.0f, 1e-3f);
        EXPECT_NEAR(far_clip.z / far_clip.w, 1.0f, 1e-4f);
    }
}

TEST(OrbitCamera, TargetAtScreenCentreAndAspectHalvesHorizontalScale) {
    OrbitCamera c;
    c.target = {30.0f, 2.0f, -40.0f};
    const Vec4 t = project(c, 2.0f, c.target);
    EXPECT_NEAR(t.x / t.w, 0.0f, 1e-5f);
    EXPECT_NEAR(t.y / t.w, 0.0f, 1e-5f);
    // View-space (x, 0, -d) with x = d * 2 / cot 30° lands on the right edge at aspect 2.
    const float d = 100.0f;
    const Mat4 to_world = glm::inverse(camera_view_matrix(c));
    const Vec3 p{to_world * Vec4{d * 2.0f / 1.7320508f, 0.0f, -d, 1.0f}};
    const Vec4 clip = project(c, 2.0f, p);
    EXPECT_NEAR(clip.x / clip.w, 1.0f, 1e-4f);
    EXPECT_NEAR(clip.y / clip.w, 0.0f, 1e-4f);
}

TEST(OrbitCamera, PickRayThroughCentrePointsAtTarget) {
    OrbitCamera c;
    c.yaw = -2.0f;
    c.pitch = 1.2f;
    c.distance = 45.0f;
    c.target = {5.0f, 1.0f, 7.0f};
    const PickRay ray = camera_pick_ray(c, 0.0f, 0.0f, 1.6f);
    EXPECT_EQ(ray.origin, camera_eye(c));
    const Vec3 expected = glm::normalize(c.target - ray.origin);
    EXPECT_NEAR(glm::length(ray.direction), 1.0f, 1e-6f);
    EXPECT_NEAR(glm::dot(ray.direction, expected), 1.0f, 1e-6f);
    // A ray through the top edge climbs relative to the centre ray.
    EXPECT_GT(camera_pick_ray(c, 0.0f, 1.0f, 1.6f).direction.y, ray.direction.y);
}

}  // namespace
}  // namespace korvath
