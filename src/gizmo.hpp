#pragma once
// The 3D transform gizmo of the selected prop: handles drawn over the 3D view with the ImGui
// draw list, hit-tested in screen space and dragged in 64-bit floats.
//
// Handles, in the order a press tests them (the first hit wins): the scale squares on each
// local axis, the scale squares between two local axes, the translate squares between two
// world axes, the centre disc (translate in the view plane), the translate arrows along the
// world axes, the uniform-scale ring, the view-axis ring, the rotate rings about the world
// axes, and inside the rings the free-rotation ball. Sizes are in points; the gizmo's
// reach on screen is `look.size` whatever the distance.
//
// Drags: an arrow by the closest point of the pointer's ray to its axis line, a plane or
// the centre by the ray's hit with the plane through the start position, a ring by the
// angle the pointer turns about the axis in its plane (screen angle when the plane is seen
// edge on), the ball as an arcball, a scale by the ratio of the pointer's distances from
// the centre (along the axis for one axis). Everything is relative to the press, so a
// drag back to the press point gives back the start transform.
//
// Input is a plain struct, so tests run without ImGui; drawing is skipped without a list.

#include <cstdint>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

struct ImDrawList;

namespace korvath {

enum class GizmoHandle : std::uint8_t {
    TranslateX,
    TranslateY,
    TranslateZ,
    TranslateYZ,
    TranslateZX,
    TranslateXY,
    TranslateView,
    RotateX,
    RotateY,
    RotateZ,
    RotateView,
    RotateFree,
    ScaleX,
    ScaleY,
    ScaleZ,
    ScaleYZ,
    ScaleZX,
    ScaleXY,
    ScaleUniform,
};
inline constexpr int kGizmoHandleCount = 19;

// One bit per handle (1 << handle); kAllGizmoModes enables every one.
using GizmoModes = std::uint32_t;
inline constexpr GizmoModes kAllGizmoModes = (1u << kGizmoHandleCount) - 1;
inline constexpr GizmoModes gizmo_mode(GizmoHandle h) { return 1u << static_cast<unsigned>(h); }

// Colours are 0xAABBGGRR as ImGui packs them (the alpha byte is replaced by the opacities).
struct GizmoLook {
    std::uint32_t x_colour = 0xFF7D00FF;        // (255, 0, 125)
    std::uint32_t y_colour = 0xFF7DFF00;        // (0, 255, 125)
    std::uint32_t z_colour = 0xFFFF7D00;        // (0, 125, 255)
    std::uint32_t uniform_colour = 0xFFFFFFFF;  // white
    float inactive_alpha = 0.7f;
    float highlight_alpha = 1.0f;
    float stroke_width = 4.0f;  // points
    float size = 75.0f;         // points from the centre to an arrow's tip
};

struct GizmoConfig {
    glm::dmat4 view{1.0};
    glm::dmat4 projection{1.0};  // depth 0 .. 1, clip w = -view z
    glm::dvec2 viewport_min{0.0};  // the view rectangle in points
    glm::dvec2 viewport_max{1.0};
    GizmoModes modes = kAllGizmoModes;
    GizmoLook look;
};

struct GizmoTransform {
    glm::dvec3 scale{1.0};
    glm::dquat rotation{1.0, 0.0, 0.0, 0.0};
    glm::dvec3 translation{0.0};
    bool operator==(const GizmoTransform&) const = default;
};

// The primary button and the pointer of one frame.
struct GizmoInput {
    std::optional<glm::dvec2> pointer;  // points; none when the pointer is not over the view
    bool pressed = false;               // went down this frame
    bool down = false;                  // held this frame
};

// What a drag keeps between frames.
struct GizmoState {
    std::optional<GizmoHandle> active;  // the handle being dragged
    GizmoTransform start;               // the transform at the press
    glm::dvec2 press{0.0};              // the pointer at the press
    glm::dvec3 grab{0.0};               // the world point grabbed (axis, plane, ring)
    double grab_angle = 0.0;            // screen angle of the press about the centre
};

struct GizmoResult {
    bool hovered = false;  // the pointer is on a handle
    bool in_use = false;   // a handle is being dragged
    std::optional<GizmoTransform> changed;  // on frames where the drag changed the transform
};

// The handle under `pointer` for the target, or none (also when the target is behind the
// eye or any matrix is not finite).
std::optional<GizmoHandle> gizmo_hit_test(const GizmoConfig& config, const GizmoTransform& target,
                                          glm::dvec2 pointer);

// One frame of the gizmo over `target`: a press on a handle starts a drag, a held button
// continues it (reporting the new transform when it differs from the last frame's
// `target`), a release ends it. Draws into `draw` when one is given.
GizmoResult manipulate(GizmoState& state, const GizmoConfig& config, const GizmoInput& input,
                       const GizmoTransform& target, ImDrawList* draw);

}  // namespace korvath
