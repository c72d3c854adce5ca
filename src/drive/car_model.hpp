#pragma once
// The test drive's car: a glTF 2.0 model (the compiled-in one or the user's) turned into
// render meshes in the car frame, tagged as body or wheel parts, with the four wheel
// positions, the wheel radius, the body's size and a cockpit camera point. Wheels are
// found by node name, the forward direction and ground level come from the wheels, and
// wheels modelled at a steering angle are straightened.
//
// Car frame: metres, +y up, +z forward (rear axle toward front axle), +x to the car's left;
// the origin on the ground under the mean of the four wheel centres. Slots: 0 front left,
// 1 front right, 2 rear left, 3 rear right.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh.hpp"
#include "scene.hpp"
#include "vec.hpp"

namespace korvath {

// How one render mesh of the car moves.
struct CarPart {
    enum class Kind : std::uint8_t { Body, Wheel };
    Kind kind = Kind::Body;
    std::uint8_t slot = 0;  // wheel slot 0..3 (Wheel only)
    bool spins = false;     // the wheel's own meshes spin; its brake parts only steer

    bool operator==(const CarPart&) const = default;
};

// The car as the drive uses it; shared, never changed once prepared.
struct CarModel {
    std::vector<CarPart> parts;                                // one per mesh, in the order of `meshes`
    std::shared_ptr<const std::vector<SceneItem>> meshes;      // car frame; wheel parts about their centre
    std::uint64_t mesh_rev = 0;                                // from a process-wide counter starting at 1
    std::array<Vec3, 4> wheel_positions{};                     // FL, FR, RL, RR
    std::optional<std::string> credit;                         // the compiled-in car's credit line only
    float wheel_radius = 0.0f;                                 // m
    Vec3 half_extents{0.0f};                                   // half the body's bounding box
    Vec3 cockpit{0.0f};                                        // cockpit camera point
};

}  // namespace korvath
