#include "drive/car_model.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <glm/gtc/matrix_transform.hpp>
#include <tiny_gltf.h>

#include "dressing.hpp"
#include "export/track.hpp"
#include "gltf.hpp"
#include "numeric.hpp"
#include "resources.hpp"

namespace korvath {

const std::string_view kCompiledInCarCredit =
    "Car: \"Korvath Coupe\", a generated model by the korvath project, free to use (CC0 1.0)";

namespace {

constexpr std::string_view kCompiledInCarName = "CarConcept";
constexpr std::string_view kCompiledInCarResource = "models/car.glb";

std::atomic<std::uint64_t> g_next_mesh_rev{1};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

struct Box {
    Vec3 lo{std::numeric_limits<float>::max()};
    Vec3 hi{-std::numeric_limits<float>::max()};
    bool empty() const { return lo.x > hi.x; }
    void add(Vec3 p) {
        lo = glm::min(lo, p);
        hi = glm::max(hi, p);
    }
    Vec3 centre() const { return (lo + hi) * 0.5f; }
};

// A wheel found by the node walk.
struct FoundWheel {
    WheelAxle axle = WheelAxle::None;
    std::vector<CarMesh> meshes;
    std::vector<CarMesh> hub_parts;
    Vec3 centre{0.0f};
};

// The look of a glTF material: transmissive glass is glossy and mostly see-through.
void take_finish(CarMesh& out, const tinygltf::Material& m) {
    const auto& pbr = m.pbrMetallicRoughness;
    const float metallic = std::clamp(static_cast<float>(pbr.metallicFactor), 0.0f, 1.0f);
    const float roughness = std::clamp(static_cast<float>(pbr.roughnessFactor), 0.0f, 1.0f);
    float transmission = 0.0f;
    const auto ext = m.extensions.find("KHR_materials_transmission");
    if (ext != m.extensions.end() && ext->second.IsObject() && ext->second.Has("transmissionFactor")) {
        const tinygltf::Value& f = ext->second.Get("transmissionFactor");
        if (f.IsNumber()) transmission = static_cast<float>(f.GetNumberAsDouble());
    }
    out.metalness = metallic;
    if (transmission > 0.0f) {
        out.gloss = 1.0f;
        out.opacity = 0.25f;
        return;
    }
    out.gloss = (1.0f - roughness) * (1.0f - roughness);
    const float alpha = pbr.baseColorFactor.size() == 4 ? static_cast<float>(pbr.baseColorFactor[3]) : 1.0f;
    out.opacity = m.alphaMode == "BLEND" ? std::clamp(alpha, 0.0f, 1.0f) : 1.0f;
}

// Positions by m, normals and tangents by its rotation part r.
void transform_mesh(MeshData& mesh, const Mat4& m, const glm::mat3& r) {
    for (Vertex& v : mesh.vertices) {
        v.pos = Vec3(m * Vec4(v.pos, 1.0f));
        v.normal = r * v.normal;
        v.tangent = r * v.tangent;
    }
}

void transform_all(std::vector<CarMesh>& meshes, const Mat4& m, const glm::mat3& r) {
    for (CarMesh& cm : meshes) transform_mesh(cm.mesh, m, r);
}

}  // namespace

WheelAxle wheel_axle_of_name(std::string_view name) {
    const std::string n = lower(name);
    if (!n.starts_with("wheel")) return WheelAxle::None;
    std::string_view rest = std::string_view(n).substr(5);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '-' || rest.front() == '.' || rest.front() == '_')) {
        rest.remove_prefix(1);
    }
    for (std::string_view p : {"front", "fl", "fr"}) {
        if (rest.starts_with(p)) return WheelAxle::Front;
    }
    for (std::string_view p : {"rear", "back", "rl", "rr"}) {
        if (rest.starts_with(p)) return WheelAxle::Rear;
    }
    return WheelAxle::None;
}

Result<LoadedCar> load_car_model(const std::optional<std::filesystem::path>& path, std::uint64_t texture_key) {
    const std::string name = path ? lossy_utf8(path->string()) : std::string(kCompiledInCarName);
    auto fail_car = [&](std::string_view why) { return Error{fmt::format("Could not load car {}: {}", name, why)}; };

    Result<GltfDocument> read = path ? read_gltf_document(GltfSource{*path})
                                     : read_gltf_document(GltfSource{resource_bytes(kCompiledInCarResource)});
    if (!read) {
        if (!path) return Error{read.error()};
        return fail_car(read.error());
    }
    const tinygltf::Model& doc = **read;
    const tinygltf::Scene* scene = gltf_scene(doc);
    if (scene == nullptr) return fail_car("no scene");

    // Texture names come from this id: a new key gives a re-chosen file new names.
    const std::string id = texture_key == 0 ? name : fmt::format("{}#{}", name, texture_key);

    // The node walk: depth first with an explicit stack, each node once (a cycle ends).
    struct Entry {
        int node;
        Mat4 parent;
        int wheel;  // index into `wheels`, or -1
    };
    std::vector<Entry> stack;
    for (const GltfWalkEntry& root : gltf_root_nodes(*scene)) stack.push_back({root.node, root.parent, -1});
    std::vector<bool> seen(doc.nodes.size(), false);
    std::vector<FoundWheel> wheels;
    std::vector<CarMesh> body;
    Box steering;
    std::size_t converted = 0;
    // The props' guards: parts share their pictures within one texture budget, and a model
    // of too many vertices, or of one that is not a finite number, is refused. Without them
    // 64 body parts showing one 2048 x 2048 picture took 2.1 GB, and NaN vertices loaded.
    GltfPartImport parts(id, doc);
    while (!stack.empty()) {
        const Entry e = stack.back();
        stack.pop_back();
        if (e.node < 0 || static_cast<std::size_t>(e.node) >= doc.nodes.size() || seen[static_cast<std::size_t>(e.node)]) {
            continue;
        }
        seen[static_cast<std::size_t>(e.node)] = true;
        const tinygltf::Node& node = doc.nodes[static_cast<std::size_t>(e.node)];
        const Mat4 world = e.parent * gltf_local_transform(node);
        int wheel = e.wheel;
        if (wheel < 0) {
            const WheelAxle axle = wheel_axle_of_name(node.name);
            if (axle != WheelAxle::None) {
                wheels.push_back(FoundWheel{axle, {}, {}, Vec3{0.0f}});
                wheel = static_cast<int>(wheels.size()) - 1;
            }
        }
        const std::string lname = lower(node.name);
        if (node.mesh >= 0 && static_cast<std::size_t>(node.mesh) < doc.meshes.size()) {
            for (const tinygltf::Primitive& prim : doc.meshes[static_cast<std::size_t>(node.mesh)].primitives) {
                Result<std::optional<ModelMesh>> imported = parts.part(converted, prim, world);
                if (!imported) return fail_car(imported.error());
                std::optional<ModelMesh>& mm = *imported;
                if (!mm) continue;
                ++converted;
                CarMesh cm;
                cm.mesh = std::move(mm->mesh);
                cm.material = std::move(mm->material);
                static const tinygltf::Material default_material;
                const bool has = prim.material >= 0 && static_cast<std::size_t>(prim.material) < doc.materials.size();
                take_finish(cm, has ? doc.materials[static_cast<std::size_t>(prim.material)] : default_material);
                if (lname.find("steeringwheel") != std::string::npos) {
                    for (const Vertex& v : cm.mesh.vertices) steering.add(v.pos);
                }
                if (wheel >= 0) {
                    FoundWheel& w = wheels[static_cast<std::size_t>(wheel)];
                    const bool hub = lname.find("brakepad") != std::string::npos || lname.find("caliper") != std::string::npos;
                    (hub ? w.hub_parts : w.meshes).push_back(std::move(cm));
                } else {
                    body.push_back(std::move(cm));
                }
            }
        }
        for (const int child : node.children) stack.push_back({child, world, wheel});
    }

    // Four wheels with meshes of their own, two of them at the front.
    std::erase_if(wheels, [](const FoundWheel& w) { return w.meshes.empty(); });
    const auto fronts = std::count_if(wheels.begin(), wheels.end(), [](auto& w) { return w.axle == WheelAxle::Front; });
    if (wheels.size() != 4 || fronts != 2) {
        return fail_car("it needs four wheel nodes named WheelFrontL, WheelFrontR, WheelRearL and WheelRearR");
    }

    // Centres, the forward axis and the radius, in the model's frame.
    Vec3 front_mean{0.0f}, rear_mean{0.0f}, mean{0.0f};
    float radius_sum = 0.0f;
    std::vector<Vec3> front_centres, rear_centres;
    for (FoundWheel& w : wheels) {
        Box box;
        for (const CarMesh& cm : w.meshes) {
            for (const Vertex& v : cm.mesh.vertices) box.add(v.pos);
        }
        w.centre = box.empty() ? Vec3{0.0f} : box.centre();
        float up = 0.0f;
        for (const CarMesh& cm : w.meshes) {
            for (const Vertex& v : cm.mesh.vertices) up = std::max(up, v.pos.y - w.centre.y);
        }
        radius_sum += up;
        (w.axle == WheelAxle::Front ? front_mean : rear_mean) += w.centre * 0.5f;
        (w.axle == WheelAxle::Front ? front_centres : rear_centres).push_back(w.centre);
        mean += w.centre * 0.25f;
    }
    Vec3 d = front_mean - rear_mean;
    d.y = 0.0f;
    const float radius = radius_sum / 4.0f;
    const auto across = [](const std::vector<Vec3>& pair) { return std::hypot(pair[0].x - pair[1].x, pair[0].z - pair[1].z); };
    const float wheelbase = glm::length(d);
    const float track = (across(front_centres) + across(rear_centres)) / 2.0f;
    // The drive's mass, springs and gearing are a car's: wheels of another size (a car
    // modelled in centimetres, a 40 m track) would fly it. Wheels of another scale are told
    // so before the checks that scale would trip (such a car's axles may well lie less than
    // 0.5 m apart); the wheelbase and the track once the wheels have found their corners.
    const bool has_height = radius > 0.0f && std::isfinite(radius);
    const auto within = [](float v, CarSizeRange range) { return v >= range.lo && v <= range.hi; };
    const auto wrong_size = [&] {
        return fail_car(fmt::format(
            "its wheelbase is {:.2f} m, its track {:.2f} m and its wheels' radius {:.3f} m, which is no car's size; "
            "a car is expected in metres, with a wheelbase of {} to {} m, a track of {} to {} m and wheels of {} to {} m radius",
            wheelbase, track, radius, kCarWheelbase.lo, kCarWheelbase.hi, kCarTrack.lo, kCarTrack.hi,
            kCarWheelRadius.lo, kCarWheelRadius.hi));
    };
    if (has_height && !within(radius, kCarWheelRadius)) return wrong_size();
    if (!(wheelbase >= 0.5f)) return fail_car("its front and rear wheels are in the same place");
    // A wheel without height would divide by zero in the gearbox.
    if (!has_height) return fail_car("its wheels have no height");

    // The car frame: forward along +z, the origin on the ground under the wheels' middle.
    const Vec3 origin{mean.x, mean.y - radius, mean.z};
    const Quat rot = shortest_arc_rotation(d / glm::length(d), Vec3{0.0f, 0.0f, 1.0f});
    const glm::mat3 r = glm::mat3_cast(rot);
    const Mat4 m = glm::mat4_cast(rot) * glm::translate(Mat4(1.0f), -origin);
    transform_all(body, m, r);
    LoadedCar car;
    car.wheel_radius = radius;
    std::array<bool, 4> taken{false, false, false, false};
    for (FoundWheel& w : wheels) {
        transform_all(w.meshes, m, r);
        transform_all(w.hub_parts, m, r);
        const Vec3 c = Vec3(m * Vec4(w.centre, 1.0f));
        // Straighten: the wheel's long horizontal axis (its rolling direction) onto +z.
        double sxx = 0.0, sxz = 0.0, szz = 0.0;
        for (const CarMesh& cm : w.meshes) {
            for (const Vertex& v : cm.mesh.vertices) {
                const double dx = v.pos.x - c.x, dz = v.pos.z - c.z;
                sxx += dx * dx, sxz += dx * dz, szz += dz * dz;
            }
        }
        const float phi = static_cast<float>(std::atan2(2.0 * sxz, sxx - szz));
        float turn = std::fmod(kPi - phi / 2.0f, kPi);
        if (turn < 0.0f) turn += kPi;
        const float theta = turn - kPi / 2.0f;
        // Turns a direction at angle b (from +x toward +z) to b + theta.
        const float ct = std::cos(theta), st = std::sin(theta);
        glm::mat3 straighten(1.0f);
        straighten[0] = Vec3{ct, 0.0f, st};
        straighten[2] = Vec3{-st, 0.0f, ct};
        const Mat4 about = Mat4(straighten) * glm::translate(Mat4(1.0f), -c);
        transform_all(w.meshes, about, straighten);
        transform_all(w.hub_parts, about, straighten);

        const std::size_t slot = (w.axle == WheelAxle::Front ? 0u : 2u) + (c.x < 0.0f ? 1u : 0u);
        if (taken[slot]) return fail_car("two wheels sit on the same corner");
        taken[slot] = true;
        car.slots[slot] = WheelSlot{std::move(w.meshes), std::move(w.hub_parts), c};
    }
    if (!within(wheelbase, kCarWheelbase) || !within(track, kCarTrack)) return wrong_size();
    // Wheels of a car's size under a body of 1e38 (a scale on the body's node alone) gave
    // the drive a collision box of that size: every step was not finite.
    Box body_box;
    for (const CarMesh& cm : body) {
        for (const Vertex& v : cm.mesh.vertices) body_box.add(v.pos);
    }
    if (!body_box.empty()) {
        const Vec3 size = body_box.hi - body_box.lo;
        if (!(size.x <= kCarBodyMost.x && size.y <= kCarBodyMost.y && size.z <= kCarBodyMost.z)) {
            return fail_car(fmt::format("its body is {:.2f} m long, {:.2f} m wide and {:.2f} m high, which is no "
                                        "car's size; a car is expected in metres, with a body at most {} m long, {} m "
                                        "wide and {} m high",
                                        size.z, size.x, size.y, kCarBodyMost.z, kCarBodyMost.x, kCarBodyMost.y));
        }
    }
    car.body = std::move(body);
    if (!steering.empty()) car.steering_centre = Vec3(m * Vec4(steering.centre(), 1.0f));
    return car;
}

Result<std::shared_ptr<const CarModel>> prepare_car(const std::optional<std::filesystem::path>& path) {
    const std::uint64_t rev = g_next_mesh_rev.fetch_add(1);
    Result<LoadedCar> loaded = load_car_model(path, rev);
    if (!loaded) return std::move(loaded).take_error();
    LoadedCar& car = *loaded;

    auto model = std::make_shared<CarModel>();
    Box body;
    for (const CarMesh& cm : car.body) {
        for (const Vertex& v : cm.mesh.vertices) body.add(v.pos);
    }
    if (body.empty()) {
        // No body: the wheels' box stands in, never an infinite one.
        for (const WheelSlot& s : car.slots) {
            body.add(s.position - Vec3{car.wheel_radius});
            body.add(s.position + Vec3{car.wheel_radius});
        }
    }
    model->half_extents = (body.hi - body.lo) * 0.5f;

    std::vector<SceneItem> items;
    auto add = [&](std::vector<CarMesh>& list, CarPart part) {
        for (CarMesh& cm : list) {
            items.push_back(SceneItem{std::move(cm.mesh), std::move(cm.material), cm.gloss, cm.metalness, cm.opacity,
                                      false, std::nullopt});
            model->parts.push_back(part);
        }
    };
    add(car.body, CarPart{});
    for (std::uint8_t slot = 0; slot < 4; ++slot) {
        add(car.slots[slot].meshes, CarPart{CarPart::Kind::Wheel, slot, true});
        add(car.slots[slot].hub_parts, CarPart{CarPart::Kind::Wheel, slot, false});
        model->wheel_positions[slot] = car.slots[slot].position;
    }
    model->meshes = std::make_shared<const std::vector<SceneItem>>(std::move(items));
    model->mesh_rev = rev;
    model->wheel_radius = car.wheel_radius;
    model->cockpit = car.steering_centre ? *car.steering_centre + Vec3{0.0f, 0.33f, -0.6f} : Vec3{0.36f, 0.95f, -0.2f};
    if (!path) model->credit = std::string(kCompiledInCarCredit);
    return std::shared_ptr<const CarModel>(std::move(model));
}

}  // namespace korvath
