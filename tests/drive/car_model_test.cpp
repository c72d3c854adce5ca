#include "drive/car_model.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <glm/gtc/quaternion.hpp>

#include "drive/physics.hpp"
#include "file_bytes.hpp"
#include "gltf_builder.hpp"
#include "image_codec.hpp"
#include "temp_dir.hpp"
#include "vec_near.hpp"

namespace korvath {
namespace {

using test::GltfBuilder;

// A box mesh of half sizes h around the origin.
std::vector<Vec3> box(Vec3 h) {
    std::vector<Vec3> out;
    for (const Vec3& c : test::cube_positions()) out.push_back(c * h);
    return out;
}

struct WheelSpec {
    std::string name;
    Vec3 at;
    float turn_deg = 0.0f;         // about +y
    bool mesh = true;              // the wheel has a mesh of its own
    bool caliper = false;          // a "Caliper" child
    Vec3 half{0.1f, 0.3f, 0.3f};   // the tyre's box: long horizontally along z
};

// A car facing `forward` (+1: +z, -1: -z): a body box and four wheel nodes, each with a
// tyre child (and a caliper when asked).
struct CarSpec {
    float forward = 1.0f;
    std::vector<WheelSpec> wheels;
    bool body = true;
    Vec3 body_half{0.9f, 0.5f, 2.2f};
    Vec3 body_at{0.0f, 0.7f, 0.0f};
    int body_parts = 1;                  // primitives of the body's mesh
    std::vector<std::uint8_t> picture;   // shown by every body part as colour and normal map
    bool steering_wheel = false;
    bool caliper_on_body = false;
    bool self_cycle = false;
};

CarSpec standard_car(float forward = 1.0f) {
    CarSpec c;
    c.forward = forward;
    const float f = 1.3f * forward;
    // The left of a car facing -z lies toward -x.
    const float l = 0.8f * forward;
    c.wheels = {{"WheelFrontL", {l, 0.3f, f}}, {"WheelFrontR", {-l, 0.3f, f}},
                {"WheelRearL", {l, 0.3f, -f}}, {"WheelRearR", {-l, 0.3f, -f}}};
    return c;
}

// The standard car with every length `scale` times as long: a car modelled in another unit.
CarSpec scaled_car(float scale) {
    CarSpec c = standard_car();
    for (WheelSpec& w : c.wheels) w.at *= scale, w.half *= scale;
    c.body_half *= scale;
    c.body_at *= scale;
    return c;
}

GltfBuilder car_document(const CarSpec& spec) {
    GltfBuilder b;
    const int mat = b.material("paint");
    const int painted = spec.picture.empty() ? mat : b.material("picture", {1, 1, 1, 1}, b.texture(spec.picture));
    if (!spec.picture.empty()) b.doc.materials.back().normalTexture.index = b.doc.materials.back().pbrMetallicRoughness.baseColorTexture.index;
    const auto cube = test::cube_indices();
    std::vector<int> root_children;
    auto named = [&](int node, const std::string& name, Vec3 at) {
        b.doc.nodes[std::size_t(node)].name = name;
        if (at != Vec3{0.0f}) b.doc.nodes[std::size_t(node)].translation = {at.x, at.y, at.z};
        return node;
    };
    if (spec.body) {
        std::vector<tinygltf::Primitive> parts;
        for (int k = 0; k < spec.body_parts; ++k) parts.push_back(b.triangles(box(spec.body_half), {}, cube, painted));
        const int body = b.node(b.mesh(std::move(parts)));
        root_children.push_back(named(body, "Body", spec.body_at));
    }
    if (spec.steering_wheel) {
        const int sw = b.node(b.mesh({b.triangles(box({0.2f, 0.2f, 0.05f}), {}, cube, mat)}));
        root_children.push_back(named(sw, "SteeringWheel_Rim", {0.4f, 1.0f, 0.3f * spec.forward}));
    }
    if (spec.caliper_on_body) {
        const int cal = b.node(b.mesh({b.triangles(box({0.05f, 0.05f, 0.05f}), {}, cube, mat)}));
        root_children.push_back(named(cal, "FrontCaliper", {0.5f, 0.3f, 1.0f}));
    }
    for (const WheelSpec& w : spec.wheels) {
        std::vector<int> children;
        if (w.mesh) {
            children.push_back(named(b.node(b.mesh({b.triangles(box(w.half), {}, cube, mat)})), w.name + "_Tyre", {}));
        }
        if (w.caliper) {
            const int cal = b.node(b.mesh({b.triangles(box({0.03f, 0.05f, 0.05f}), {}, cube, mat)}));
            children.push_back(named(cal, w.name + "_Caliper", {0.0f, 0.1f, -0.15f}));
        }
        const int node = named(b.node(-1, children), w.name, w.at);
        if (w.turn_deg != 0.0f) {
            const Quat q = glm::angleAxis(glm::radians(w.turn_deg), Vec3{0, 1, 0});
            b.doc.nodes[std::size_t(node)].rotation = {q.x, q.y, q.z, q.w};
        }
        root_children.push_back(node);
    }
    const int root = named(b.node(-1, root_children), "Car", {});
    if (spec.self_cycle) b.doc.nodes[std::size_t(root)].children.push_back(root);
    b.root(root);
    return b;
}

std::vector<std::uint8_t> car_glb(const CarSpec& spec) { return car_document(spec).glb(); }

class CarModelTest : public ::testing::Test {
protected:
    std::filesystem::path write(const CarSpec& spec, const std::string& name = "car.glb") {
        const std::filesystem::path p = dir_.path() / name;
        test::write_bytes(p, car_glb(spec));
        return p;
    }
    test::TempDir dir_;
};

using test::expect_near;

TEST(WheelAxleOfName, NamesThatAreWheels) {
    struct Row {
        std::string name;
        WheelAxle axle;
    };
    const std::vector<Row> rows = {{"WheelFrontL", WheelAxle::Front}, {"wheel_fr", WheelAxle::Front},
                                   {"Wheel.Rear-Left", WheelAxle::Rear}, {"wheelRR", WheelAxle::Rear},
                                   {"WHEEL back", WheelAxle::Rear},   {"WheelSpare", WheelAxle::None},
                                   {"wheel", WheelAxle::None},        {"wheelX", WheelAxle::None},
                                   {"FrontWheel", WheelAxle::None},   {"", WheelAxle::None}};
    for (const Row& row : rows) EXPECT_EQ(wheel_axle_of_name(row.name), row.axle) << row.name;
}

TEST_F(CarModelTest, FacingMinusZTakesAHalfTurn) {
    const auto path = write(standard_car(-1.0f));
    const Result<LoadedCar> car = load_car_model(path);
    ASSERT_TRUE(car) << car.error();
    EXPECT_NEAR(car->wheel_radius, 0.3f, 1e-5f);
    expect_near(car->slots[0].position, {0.8f, 0.3f, 1.3f});
    expect_near(car->slots[1].position, {-0.8f, 0.3f, 1.3f});
    expect_near(car->slots[2].position, {0.8f, 0.3f, -1.3f});
    expect_near(car->slots[3].position, {-0.8f, 0.3f, -1.3f});
    // The body turned with it and stands on the ground plane of the wheels.
    float lo = 1e9f;
    for (const Vertex& v : car->body[0].mesh.vertices) lo = std::min(lo, v.pos.y);
    EXPECT_NEAR(lo, 0.2f, 1e-5f);
    // Wheel meshes lie about their centre.
    for (const Vertex& v : car->slots[0].meshes[0].mesh.vertices) EXPECT_LE(glm::length(v.pos), 0.44f);
}

TEST_F(CarModelTest, SidesComeFromPositions) {
    CarSpec spec = standard_car();
    std::swap(spec.wheels[0].name, spec.wheels[1].name);  // "WheelFrontL" now on the right
    const Result<LoadedCar> car = load_car_model(write(spec));
    ASSERT_TRUE(car) << car.error();
    expect_near(car->slots[1].position, {-0.8f, 0.3f, 1.3f});
    EXPECT_EQ(car->slots[1].meshes.size(), 1u);
}

TEST_F(CarModelTest, FailuresWordForWord) {
    const std::string needs = ": it needs four wheel nodes named WheelFrontL, WheelFrontR, WheelRearL and WheelRearR";
    struct Row {
        std::string name;
        CarSpec spec;
        std::string message;  // after "Could not load car {path}"
    };
    CarSpec three = standard_car();
    three.wheels[3].mesh = false;  // a wheel node without a mesh is no wheel
    CarSpec same_corner = standard_car();
    same_corner.wheels[1].at.x = 0.8f;
    CarSpec same_place = standard_car();
    for (WheelSpec& w : same_place.wheels) w.at.z = 0.2f;
    CarSpec flat = standard_car();
    for (WheelSpec& w : flat.wheels) w.half.y = 0.0f;
    CarSpec five = standard_car();
    five.wheels.push_back({"wheel_rl", {0.0f, 0.3f, -2.0f}});
    CarSpec nan_body = standard_car();
    nan_body.body_half.y = NAN;
    const std::vector<Row> rows = {
        {"three wheels with meshes", three, needs},
        {"five wheels", five, needs},
        {"two on one corner", same_corner, ": two wheels sit on the same corner"},
        {"axles in one place", same_place, ": its front and rear wheels are in the same place"},
        {"wheels without height", flat, ": its wheels have no height"},
        // The props' refusal: NaN vertices loaded.
        {"a NaN body", nan_body, ": it has vertices that are not finite numbers"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = write(row.spec);
        const Result<LoadedCar> car = load_car_model(path);
        ASSERT_FALSE(car);
        EXPECT_EQ(car.error(), "Could not load car " + path.string() + row.message);
    }
    // No scene.
    GltfBuilder empty;
    empty.node(empty.mesh({empty.triangles(box(Vec3{1.0f}), {}, test::cube_indices())}));
    empty.doc.scenes.clear();
    empty.doc.defaultScene = -1;
    const auto path = dir_.path() / "empty.glb";
    test::write_bytes(path, empty.glb());
    const Result<LoadedCar> none = load_car_model(path);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Could not load car " + path.string() + ": no scene");
    // JSON that would take gigabytes to read: 32 M zeros in "extras" took 6.5 GB.
    std::string bomb = car_document(standard_car()).json();
    std::string zeros = R"("extras":[0)";
    for (int i = 1; i < 1000000; ++i) zeros += ",0";
    bomb.insert(bomb.find('{') + 1, zeros + "],");
    const auto bomb_path = dir_.path() / "bomb.gltf";
    test::write_bytes(bomb_path, std::vector<std::uint8_t>(bomb.begin(), bomb.end()));
    const Result<LoadedCar> refused = load_car_model(bomb_path);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Could not load car " + bomb_path.string() + ": its JSON would take more than 256 MiB to read");
    // A file that is not there: the reader's text after the name.
    const Result<LoadedCar> missing = load_car_model(dir_.path() / "missing.glb");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Could not load car " + (dir_.path() / "missing.glb").string() + ": No such file or directory");
}

TEST_F(CarModelTest, CarsOfNoCarsSizeAreRefusedTheOthersDriveLikeCars) {
    // The drive's mass, springs and gearing are a car's: a car modelled in centimetres reached
    // 138 m/s, 971 m up and 463,581 rpm in 30 s of full throttle, a 40 m track 312 m/s and
    // 2,074 m up. Such a car is refused with its size; any car taken drives like one.
    const std::string expected = ", which is no car's size; a car is expected in metres, with a wheelbase of 1.5 to 4.5 m, "
                                 "a track of 1 to 2.5 m and wheels of 0.2 to 0.6 m radius";
    CarSpec wide = standard_car();
    for (WheelSpec& w : wide.wheels) w.at.x *= 25.0f;
    CarSpec long_car = standard_car();
    for (WheelSpec& w : long_car.wheels) w.at.z *= 2.0f;
    CarSpec smallest = standard_car();
    smallest.body_half = {0.6f, 0.4f, 1.0f};
    smallest.body_at = {0.0f, 0.6f, 0.0f};
    for (WheelSpec& w : smallest.wheels) {
        w.at = {std::copysign(0.51f, w.at.x), 0.21f, std::copysign(0.76f, w.at.z)};
        w.half = {0.08f, 0.21f, 0.21f};
    }
    CarSpec largest = standard_car();
    largest.body_half = {1.4f, 0.8f, 3.0f};
    largest.body_at = {0.0f, 1.1f, 0.0f};
    for (WheelSpec& w : largest.wheels) {
        w.at = {std::copysign(1.24f, w.at.x), 0.59f, std::copysign(2.24f, w.at.z)};
        w.half = {0.2f, 0.59f, 0.59f};
    }
    // Wheels of a car's size under a body of another scale: the body is the drive's collision
    // box (a body of 1e38 made every step not finite).
    CarSpec plane_body = standard_car();
    plane_body.body_half = {50.0f, 0.5f, 50.0f};
    CarSpec huge_body = standard_car();
    huge_body.body_half = {900.0f, 500.0f, 2200.0f};
    struct Row {
        std::string name;
        CarSpec spec;
        std::string message;  // after "Could not load car {path}"; empty: the car is taken
    };
    const std::vector<Row> rows = {
        {"a hundredth of the size", scaled_car(0.01f),
         ": its wheelbase is 0.03 m, its track 0.02 m and its wheels' radius 0.003 m" + expected},
        {"a tenth of the size", scaled_car(0.1f),
         ": its wheelbase is 0.26 m, its track 0.16 m and its wheels' radius 0.030 m" + expected},
        {"in centimetres", scaled_car(100.0f),
         ": its wheelbase is 260.00 m, its track 160.00 m and its wheels' radius 30.000 m" + expected},
        {"a 40 m track", wide, ": its wheelbase is 2.60 m, its track 40.00 m and its wheels' radius 0.300 m" + expected},
        {"a 5.2 m wheelbase", long_car,
         ": its wheelbase is 5.20 m, its track 1.60 m and its wheels' radius 0.300 m" + expected},
        {"a body 100 m across", plane_body,
         ": its body is 100.00 m long, 100.00 m wide and 1.00 m high, which is no car's size; a car is expected in "
         "metres, with a body at most 8 m long, 3.5 m wide and 3.5 m high"},
        {"a body a thousand times a car's", huge_body,
         ": its body is 4400.00 m long, 1800.00 m wide and 1000.00 m high, which is no car's size; a car is expected "
         "in metres, with a body at most 8 m long, 3.5 m wide and 3.5 m high"},
        {"the standard car", standard_car(), ""},
        {"the smallest taken", smallest, ""},
        {"the largest taken", largest, ""},
    };
    // A scale of 1e38 on the body's node: a box past the range of floats is refused too.
    {
        GltfBuilder b = car_document(standard_car());
        for (tinygltf::Node& node : b.doc.nodes) {
            if (node.name == "Body") node.scale = {1e38, 1e38, 1e38};
        }
        const auto path = dir_.path() / "scaled_body.glb";
        test::write_bytes(path, b.glb());
        const Result<LoadedCar> car = load_car_model(path);
        ASSERT_FALSE(car);
        EXPECT_TRUE(car.error().starts_with("Could not load car " + path.string() + ": its body is ")) << car.error();
    }
    DriveWorldParts ground;
    ground.terrain.origin = {-5000.0f, -5000.0f};
    ground.terrain.spacing = 10000.0f;
    ground.terrain.nx = ground.terrain.nz = 2;
    ground.terrain.data.assign(4, 0.0f);
    ground.paint = {ground.terrain.origin, 10000.0f, 2, 2, std::vector<std::array<std::uint8_t, 4>>(4, {255, 0, 0, 0})};
    ground.layer_surface[0] = SurfaceClass::ROAD;
    const DriveWorld world = assemble_drive_world(std::move(ground));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto path = write(row.spec);
        const Result<std::shared_ptr<const CarModel>> model = prepare_car(path);
        if (!row.message.empty()) {
            ASSERT_FALSE(model);
            EXPECT_EQ(model.error(), "Could not load car " + path.string() + row.message);
            continue;
        }
        ASSERT_TRUE(model) << model.error();
        // 30 s of full throttle, the steering swung every 2 s.
        CarState car = new_car_state((*model)->wheel_positions, (*model)->wheel_radius, (*model)->half_extents);
        reset_car(car, {0.0f, 0.05f, 0.0f}, {0.0f, 0.0f, 1.0f});
        DriveInput in;
        in.throttle = 1.0f;
        in.steer = 0.5f;
        float fastest = 0.0f, highest = 0.0f, top_rpm = 0.0f;
        for (int i = 0; i < 240 * 30; ++i) {
            if (i % 480 == 0) in.steer = -in.steer;
            step_car(car, in, world, 1.0f / 240.0f);
            fastest = std::max(fastest, glm::length(car.vel));
            highest = std::max(highest, car.pos.y);
            top_rpm = std::max(top_rpm, car.rpm);
        }
        EXPECT_LT(fastest, 100.0f);
        EXPECT_LT(highest, 5.0f);
        EXPECT_LT(top_rpm, 20000.0f);
        EXPECT_GT(fastest, 20.0f) << "it drove";
    }
}

// The car's parts share their pictures, as a prop's do, within the model's texture budget:
// every part made copies of its own (64 parts showing one 2048 x 2048 picture as colour and
// normal map took 2.1 GB; 256 of them failed to allocate).
TEST_F(CarModelTest, BodyPartsShareTheirPictures) {
    CarSpec spec = standard_car();
    spec.body_parts = 8;
    spec.picture = *encode_png(filled_image(4, 4, 200, 100, 50, 255));
    const Result<LoadedCar> car = load_car_model(write(spec));
    ASSERT_TRUE(car) << car.error();
    ASSERT_EQ(car->body.size(), 8u);
    const SingleMaterial& first = std::get<SingleMaterial>(car->body[0].material);
    ASSERT_TRUE(first.colour.image && first.normal);
    for (const CarMesh& part : car->body) {
        const SingleMaterial& m = std::get<SingleMaterial>(part.material);
        EXPECT_EQ(m.colour.image, first.colour.image);
        ASSERT_TRUE(m.normal);
        EXPECT_EQ(m.normal->image, first.normal->image);
    }
    EXPECT_NE(first.colour.name, std::get<SingleMaterial>(car->body[1].material).colour.name) << "names of their own";
}

TEST_F(CarModelTest, TurnedWheelComesOutStraight) {
    CarSpec spec = standard_car();
    spec.wheels[0].turn_deg = 20.0f;
    const Result<LoadedCar> car = load_car_model(write(spec));
    ASSERT_TRUE(car) << car.error();
    float max_x = 0.0f, max_z = 0.0f;
    for (const Vertex& v : car->slots[0].meshes[0].mesh.vertices) {
        max_x = std::max(max_x, std::fabs(v.pos.x));
        max_z = std::max(max_z, std::fabs(v.pos.z));
    }
    EXPECT_NEAR(max_x, 0.1f, 1e-4f);
    EXPECT_NEAR(max_z, 0.3f, 1e-4f);
}

TEST_F(CarModelTest, CalipersCockpitAndRevisions) {
    CarSpec spec = standard_car();
    spec.wheels[2].caliper = true;
    spec.caliper_on_body = true;
    const auto plain = write(spec, "plain.glb");
    spec.steering_wheel = true;
    const auto with_wheel = write(spec, "steering.glb");

    const Result<std::shared_ptr<const CarModel>> a = prepare_car(plain);
    ASSERT_TRUE(a) << a.error();
    const CarModel& m = **a;
    // Body (body box, the outside caliper), then per slot its meshes and its hub parts.
    ASSERT_EQ(m.parts.size(), 2u + 4u + 1u);
    EXPECT_EQ(m.parts[0], CarPart{});
    EXPECT_EQ(m.parts[1], CarPart{});
    EXPECT_EQ(m.parts[4], (CarPart{CarPart::Kind::Wheel, 2, true}));
    EXPECT_EQ(m.parts[5], (CarPart{CarPart::Kind::Wheel, 2, false}));
    EXPECT_EQ(m.meshes->size(), m.parts.size());
    expect_near(m.cockpit, {0.36f, 0.95f, -0.2f});
    EXPECT_FALSE(m.credit);
    expect_near(m.half_extents, {0.9f, 0.5f, 2.2f});

    const Result<std::shared_ptr<const CarModel>> b = prepare_car(with_wheel);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ((*b)->mesh_rev, m.mesh_rev + 1);
    // Steering centre (0.4, 1.0, 0.3) in the car frame (the wheels' ground is y 0).
    expect_near((*b)->cockpit, Vec3{0.4f, 1.0f, 0.3f} + Vec3{0.0f, 0.33f, -0.6f});
}

TEST_F(CarModelTest, NoBodyAndCycles) {
    CarSpec spec = standard_car();
    spec.body = false;
    spec.self_cycle = true;
    const Result<std::shared_ptr<const CarModel>> car = prepare_car(write(spec));
    ASSERT_TRUE(car) << car.error();
    // The wheels' box: centres +- radius.
    expect_near((*car)->half_extents, {1.1f, 0.3f, 1.6f});
}

TEST(PrepareCar, CompiledInCar) {
    const Result<std::shared_ptr<const CarModel>> car = prepare_car(std::nullopt);
    ASSERT_TRUE(car) << car.error();
    const CarModel& m = **car;
    ASSERT_TRUE(m.credit);
    EXPECT_EQ(*m.credit, kCompiledInCarCredit);
    EXPECT_NEAR(m.wheel_radius, 0.33f, 1e-3f);
    expect_near(m.wheel_positions[0], {0.8f, 0.33f, 1.3f}, 1e-3f);
    expect_near(m.wheel_positions[3], {-0.8f, 0.33f, -1.3f}, 1e-3f);
    EXPECT_GT(m.half_extents.z, 2.0f);
    EXPECT_LT(m.cockpit.x, 0.5f);
    EXPECT_GT(m.cockpit.y, 1.0f);
    // Glass is see-through and glossy.
    bool glass = false;
    for (const SceneItem& item : *m.meshes) glass = glass || (item.opacity == 0.25f && item.gloss == 1.0f);
    EXPECT_TRUE(glass);
    // Every wheel has its spinning parts and a brake pad that only steers.
    for (std::uint8_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(std::count(m.parts.begin(), m.parts.end(), CarPart{CarPart::Kind::Wheel, slot, true}), 3);
        EXPECT_EQ(std::count(m.parts.begin(), m.parts.end(), CarPart{CarPart::Kind::Wheel, slot, false}), 1);
    }
}

}  // namespace
}  // namespace korvath
