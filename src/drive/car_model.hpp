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
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assets.hpp"
#include "mesh.hpp"
#include "result.hpp"
#include "scene.hpp"
#include "vec.hpp"

namespace korvath {

// One imported primitive and how it looks.
struct CarMesh {
    MeshData mesh;
    MaterialRef material;
    float gloss = 0.0f;
    float metalness = 0.0f;
    float opacity = 1.0f;
};

// One wheel of a loaded car: its own meshes and its brake parts, about the wheel centre and
// turned to point straight ahead, and the centre in the car frame.
struct WheelSlot {
    std::vector<CarMesh> meshes;     // spin with the wheel
    std::vector<CarMesh> hub_parts;  // brake pads and calipers: steer, do not spin
    Vec3 position{0.0f};
};

struct LoadedCar {
    std::vector<CarMesh> body;  // car frame
    std::array<WheelSlot, 4> slots;
    std::optional<Vec3> steering_centre;  // centre of the steering wheel's box, car frame
    float wheel_radius = 0.0f;
};

// The compiled-in car's credit line.
extern const std::string_view kCompiledInCarCredit;

// The sizes of wheels the test drive takes: its mass, springs, gearing and centre of mass
// are a car's, so a model outside these (in another unit, or no car at all) is refused.
struct CarSizeRange {
    float lo = 0.0f, hi = 0.0f;  // m, both included
};
inline constexpr CarSizeRange kCarWheelbase{1.5f, 4.5f};    // between the middles of the axles, on the ground plane
inline constexpr CarSizeRange kCarTrack{1.0f, 2.5f};        // between an axle's wheels, the two axles' mean
inline constexpr CarSizeRange kCarWheelRadius{0.2f, 0.6f};
// The largest body box (car frame: width x, height y, length z, m): the drive's collision
// outline is the body's box, so a body of another scale would stand miles wide.
inline constexpr Vec3 kCarBodyMost{3.5f, 3.5f, 8.0f};

// Whether a node name names a wheel, and which axle: lower-cased, "wheel" then, past any
// spaces, hyphens, full stops and underscores, "front"/"fl"/"fr" (front) or
// "rear"/"back"/"rl"/"rr" (rear). "WheelFrontL", "wheel_fr", "Wheel.Rear-Left", "wheelRR"
// are wheels; "WheelSpare", "wheel", "wheelX" are not.
enum class WheelAxle : std::uint8_t { None, Front, Rear };
WheelAxle wheel_axle_of_name(std::string_view name);

// The car of a glTF file (none: the compiled-in car) in the car frame: wheels found by node
// name (a wheel node tags its whole subtree), sides from their positions, the frame from the
// wheels (forward from the rear axle to the front one, the origin on the ground under the
// wheels' middle), each wheel straightened about its centre. `texture_key` goes into the
// names of the car's textures, so that a changed file at the same path gets new names.
// Its parts are imported as a prop's are (GltfPartImport): a model of too many vertices,
// or of one that is not a finite number, fails with that import's text after the name.
// Errors (word for word): "Could not load car {name}: {reader's text}" (the compiled-in
// car: the reader's text alone), "...: no scene", "...: it needs four wheel nodes named
// WheelFrontL, WheelFrontR, WheelRearL and WheelRearR", "...: its front and rear wheels
// are in the same place", "...: two wheels sit on the same corner", "...: its wheels have
// no height", and for wheels outside the kCar* ranges "...: its wheelbase is {:.2f} m, its
// track {:.2f} m and its wheels' radius {:.3f} m, which is no car's size; a car is expected
// in metres, with a wheelbase of 1.5 to 4.5 m, a track of 1 to 2.5 m and wheels of 0.2 to
// 0.6 m radius" (before "in the same place" when the radius is off, as for a car modelled
// in centimetres or millimetres), and for a body beyond kCarBodyMost (or not finite) "...:
// its body is {:.2f} m long, {:.2f} m wide and {:.2f} m high, which is no car's size; a car
// is expected in metres, with a body at most 8 m long, 3.5 m wide and 3.5 m high". Each node
// is visited once, so a cyclic graph ends.
Result<LoadedCar> load_car_model(const std::optional<std::filesystem::path>& path, std::uint64_t texture_key = 0);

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

// load_car_model, then the render list (body, then per slot its meshes and its hub parts),
// the half extents of the body (of the wheels' box when the body has no vertex), the
// cockpit point (steering centre + (0, 0.33, -0.6), else (0.36, 0.95, -0.2)), the credit
// (compiled-in car only) and the next mesh_rev of a process-wide counter starting at 1.
Result<std::shared_ptr<const CarModel>> prepare_car(const std::optional<std::filesystem::path>& path);

}  // namespace korvath
