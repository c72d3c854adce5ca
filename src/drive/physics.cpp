#include "drive/physics.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <limits>

#include <glm/gtc/matrix_transform.hpp>

#include "numeric.hpp"

namespace korvath {
namespace {

constexpr float kBodyRestingSpeed = 0.5f;  // m/s into the ground: slower body contacts do not bounce
constexpr int kTerrainPasses = 8;          // pushes out of the terrain per step, at most
constexpr float kRadPerSecToRpm = 60.0f / 6.2831855f;

int axle_of(std::size_t wheel) { return wheel < 2 ? 0 : 1; }

glm::mat3 inverse_inertia(const Quat& rot) {
    const glm::mat3 r = glm::mat3_cast(rot);
    glm::mat3 d(0.0f);
    d[0][0] = kCarInverseInertia.x;
    d[1][1] = kCarInverseInertia.y;
    d[2][2] = kCarInverseInertia.z;
    return r * d * glm::transpose(r);
}

float sign_of(float v) { return v > 0.0f ? 1.0f : v < 0.0f ? -1.0f : 0.0f; }

// The tyre's force for one spin rate: longitudinal and lateral parts and the slip.
struct TyreForce {
    float longitudinal = 0.0f;
    float lateral = 0.0f;
    float sigma = 0.0f;
    float k = 0.0f;
};

struct TyreInput {
    float load = 0.0f;
    float grip = 0.0f;
    float radius = 0.0f;
    float v_long = 0.0f;
    float v_ref = 3.0f;
    float a = 0.0f;  // normalised lateral slip
};

TyreForce tyre_force(const TyreInput& in, float omega) {
    TyreForce f;
    f.k = (in.radius * omega - in.v_long) / in.v_ref / kLongSlipNorm;
    f.sigma = std::sqrt(in.a * in.a + f.k * f.k);
    if (!(f.sigma >= 1e-6f)) return f;
    const float magnitude = in.load * in.grip * std::sin(1.6f * std::atan(1.5f * f.sigma));
    f.longitudinal = magnitude * f.k / f.sigma;
    f.lateral = -magnitude * in.a / f.sigma;
    return f;
}

// A touching wheel between the suspension pass and the tyre pass.
struct Contact {
    bool touches = false;
    GroundHit hit;
    Vec3 top{0.0f};
    float x = 0.0f;               // distance from the top to the ground, less the radius
    float compression_speed = 0.0f;
    float c = 0.0f;               // rest_len - len; 0 when not touching
};

struct Forces {
    Vec3 force{0.0f};
    Vec3 torque{0.0f};
    void add(const CarState& car, Vec3 f, Vec3 at) {
        force += f;
        torque += glm::cross(at - car.pos, f);
    }
};

// The deepest push out of the walls and trunks a hull point crossed in a step; of equal
// depths the first.
struct DeepestPush {
    bool hit = false;
    Vec2 push{0.0f};
    float depth = 0.0f;
    void take(Vec2 p, float d) {
        if (!hit || d > depth) hit = true, push = p, depth = d;
    }
};

// A hull point moving from a to b against one wall. Inlined: a step runs it for every wall
// of ten cells, and as a call it costs a third of the collisions' time.
[[gnu::always_inline]] inline void test_wall(const WallSeg& w, Vec3 a, Vec3 b, Vec2 middle, DeepestPush& best) {
    if (b.y > w.top || b.y < w.bottom - kBelowWallTolerance) return;
    const Vec2 n{w.nx, w.nz};
    const Vec2 wa{w.x0, w.z0}, wb{w.x1, w.z1};
    const float d_a = glm::dot(Vec2{a.x, a.z} - wa, n);
    const float d_b = glm::dot(Vec2{b.x, b.z} - wa, n);
    // Walls stop only what comes from the side they face.
    if (d_a < -kStartSideTolerance || !(d_b < 0.0f)) return;
    const float t = std::clamp(d_a / (d_a - d_b), 0.0f, 1.0f);
    const Vec2 q = Vec2{a.x, a.z} + t * (Vec2{b.x, b.z} - Vec2{a.x, a.z});
    const Vec2 ab = wb - wa;
    const float u = glm::dot(q - wa, ab) / glm::dot(ab, ab);
    if (!(u >= 0.0f && u <= 1.0f)) return;
    // Of a face modelled from both sides only the side facing the car's middle stops it: the
    // other would take a point pressed against the first, within the tolerance, or left a
    // little behind it by a deeper push elsewhere, as coming from its own side, and push the
    // car through.
    if (w.two_sided && glm::dot(middle - wa, n) < 0.0f) return;
    best.take(n * -d_b, -d_b);
}

[[gnu::always_inline]] inline void test_trunk(const ClearanceCircle& c, Vec3 a, Vec3 b, DeepestPush& best) {
    const Vec2 from{a.x - c.x, a.z - c.z};
    const Vec2 to{b.x - c.x, b.z - c.z};
    const float dist = glm::length(to);
    if (!(glm::length(from) >= c.radius - kStartSideTolerance && dist < c.radius)) return;
    const float depth = c.radius - dist;
    // A point on the centre has no direction of its own: it leaves the way it came.
    const Vec2 dir = dist > 0.0f && std::isfinite(dist) ? to / dist : from;
    best.take(dir * depth, depth);
}

// The impulse of a contact at `r` from the centre of mass, whose point moves at `v_p`, into
// the surface of normal `n` at `v_n` (< 0): `factor` times the normal impulse that stops it
// (1.25 for a wall's restitution of 0.25), with friction against the sliding of at most
// kWallFriction of it.
void apply_contact_impulse(CarState& car, const glm::mat3& inv_i, Vec3 r, Vec3 n, Vec3 v_p, float v_n, float factor) {
    const float k = 1.0f / kCarMass + glm::dot(n, glm::cross(inv_i * glm::cross(r, n), r));
    const float jn = -factor * v_n / k;
    const Vec3 v_t = v_p - v_n * n;
    const float vt_len = glm::length(v_t);
    Vec3 impulse = jn * n;
    if (vt_len > 0.001f) impulse += std::min(kWallFriction * jn, vt_len / k) * (-v_t / vt_len);
    car.vel += impulse / kCarMass;
    car.ang_vel += inv_i * glm::cross(r, impulse);
}

// Body points found in the ground, between their push and their impulses.
struct GroundContacts {
    static constexpr std::size_t kCapacity = 160;  // the corners, hull points and centre of every pass
    std::array<Vec3, kCapacity> r;                 // from the centre of mass, world axes; the first `count`
    std::array<Vec3, kCapacity> normal;
    std::size_t count = 0;
};

// Each point at offset r (world axes) from the centre of mass that `ground` finds below its
// ground (ground(p, hit) fills hit, or says there is nothing to test) pushes the car out
// along that ground's normal, exactly: the walls' 2 mm to spare would drop the car from that
// height every few steps, and it would never come to rest. The contact is kept for the
// impulses (past the capacity: the push alone). Whether any point pushed.
template <class Ground>
bool push_points_out_of_ground(CarState& car, std::span<const Vec3> offsets, const Ground& ground,
                               GroundContacts& contacts) {
    bool pushed = false;
    for (const Vec3& r : offsets) {
        const Vec3 p = car.pos + r;
        GroundHit hit;
        if (!ground(p, hit)) continue;
        const float depth = (hit.height - p.y) * hit.normal.y;  // along the normal
        if (!(depth > 0.0f)) continue;
        car.pos += hit.normal * depth;
        pushed = true;
        if (contacts.count == GroundContacts::kCapacity) continue;
        contacts.r[contacts.count] = r;
        contacts.normal[contacts.count] = hit.normal;
        ++contacts.count;
    }
    return pushed;
}

// The impulses of the contacts that move into the ground, in a few rounds: lying on several
// points, one point's impulse turns the body into the next.
void ground_contact_impulses(CarState& car, const glm::mat3& inv_i, const GroundContacts& contacts) {
    for (int round = 0; round < 4; ++round) {
        for (std::size_t k = 0; k < contacts.count; ++k) {
            const Vec3 n = contacts.normal[k];
            const Vec3 r = contacts.r[k];
            const Vec3 v_p = car.vel + glm::cross(car.ang_vel, r);
            const float v_n = glm::dot(v_p, n);
            if (!(v_n < 0.0f)) continue;
            // Only a hit bounces: a body settling (gravity gives 0.04 m/s a step) would
            // rock on its corners for ever.
            const bool hit = round == 0 && v_n < -kBodyRestingSpeed;
            apply_contact_impulse(car, inv_i, r, n, v_p, v_n, hit ? kHitImpulseFactor : 1.0f);
        }
    }
}

// Whether the terrain may rise above `y` anywhere over the plan box (x0, z0)-(x1, z1): its
// surface never stands above the highest node of the cells it spans, and beyond the grid it
// continues its border. True when that cannot be told cheaply (a damaged grid, a NaN, more
// than a few dozen nodes), so the caller tests its points one by one.
bool terrain_may_reach(const HeightGrid& g, float x0, float z0, float x1, float z1, float y) {
    std::uint64_t count = 0;
    if (g.nx == 0 || g.nz == 0 || !checked_mul(g.nx, g.nz, count) || g.data.size() < count) return true;
    // The nodes from the one at or before lo to the one at or after hi, held inside the grid.
    const auto node_range = [](float lo, float hi, float origin, float spacing, std::uint64_t n, std::uint64_t& first,
                               std::uint64_t& last) {
        const float a = std::floor((lo - origin) / spacing), b = std::ceil((hi - origin) / spacing);
        if (!(a <= b)) return false;  // NaN
        const float top = static_cast<float>(n - 1);
        first = std::min(static_cast<std::uint64_t>(std::clamp(a, 0.0f, top)), n - 1);
        last = std::min(static_cast<std::uint64_t>(std::clamp(b, 0.0f, top)), n - 1);
        return true;
    };
    std::uint64_t c0 = 0, c1 = 0, r0 = 0, r1 = 0;
    if (!node_range(x0, x1, g.origin.x, g.spacing, g.nx, c0, c1) || !node_range(z0, z1, g.origin.y, g.spacing, g.nz, r0, r1) ||
        c1 - c0 >= 64 || r1 - r0 >= 64 || (c1 - c0 + 1) * (r1 - r0 + 1) > 64) {
        return true;
    }
    float highest = -std::numeric_limits<float>::infinity();
    for (std::uint64_t r = r0; r <= r1; ++r) {
        const float* row = g.data.data() + r * g.nx;
        for (std::uint64_t c = c0; c <= c1; ++c) highest = std::max(highest, row[c]);
    }
    return !(y > highest);
}

}  // namespace

float steering_limit(float wheelbase, float v_fwd) {
    return std::min(std::atan(wheelbase * 1.2f * 9.81f / std::max(v_fwd * v_fwd, 0.001f)) + 0.08f, kMaxSteer);
}

float torque_at_rpm(float rpm) {
    static constexpr std::array<float, 8> at{0.0f, 1000.0f, 2500.0f, 4000.0f, 6000.0f, 7500.0f, 8400.0f, 9000.0f};
    static constexpr std::array<float, 8> nm{200.0f, 260.0f, 340.0f, 410.0f, 470.0f, 455.0f, 420.0f, 300.0f};
    std::size_t seg = 6;  // 8400 .. 9000, also for NaN
    for (std::size_t i = 1; i < 7; ++i) {
        if (rpm < at[i]) {
            seg = i - 1;
            break;
        }
    }
    const float t = std::clamp((rpm - at[seg]) / (at[seg + 1] - at[seg]), 0.0f, 1.0f);
    return nm[seg] + (nm[seg + 1] - nm[seg]) * (std::isnan(t) ? 0.0f : t);
}

float overall_ratio(std::int32_t gear) {
    if (gear < 1) return kReverseRatio;
    return kGearRatios[static_cast<std::size_t>(std::min(gear, 7) - 1)] * kFinalDrive;
}

float tyre_grip(int axle, SurfaceClass surface, float load) {
    const float load_factor = std::clamp(1.0f - 0.1f * (load / 4000.0f - 1.0f), 0.7f, 1.1f);
    return kAxleGrip[static_cast<std::size_t>(axle)] * kTyreGrip * kSurfaceGrip[static_cast<std::size_t>(surface) & 3u] *
           load_factor;
}

CarState new_car_state(const std::array<Vec3, 4>& wheel_centres, float radius, Vec3 half_extents) {
    CarState car;
    const float hx = half_extents.x, hz = half_extents.z;
    car.hull_points = {Vec3{hx, 0.0f, hz + 0.32f},         Vec3{-hx, 0.0f, hz + 0.32f},
                       Vec3{hx, 0.0f, 0.32f - hz},         Vec3{-hx, 0.0f, 0.32f - hz},
                       Vec3{hx, 0.0f, 0.32f},              Vec3{-hx, 0.0f, 0.32f},
                       Vec3{0.5f * hx, 0.0f, hz + 0.32f},  Vec3{-0.5f * hx, 0.0f, hz + 0.32f},
                       Vec3{0.5f * hx, 0.0f, 0.32f - hz},  Vec3{-0.5f * hx, 0.0f, 0.32f - hz}};
    // The body's box for the ground, from the height of the wheel centres (an upright car's
    // body never reaches the ground; a rolled one's roof and sides do) to the roof.
    const float bottom = (wheel_centres[0].y + wheel_centres[1].y + wheel_centres[2].y + wheel_centres[3].y) / 4.0f;
    const float roof = std::max(2.0f * half_extents.y, bottom);
    std::size_t k = 0;
    for (const float y : {bottom, roof}) {
        for (const float z : {hz, -hz}) {
            for (const float x : {hx, -hx}) car.body_corners[k++] = Vec3{x, y, z} - kCentreOfMass;
        }
    }
    car.point_box = {Vec3{0.0f}, Vec3{0.0f}};  // the centre of mass
    const auto grow = [&car](Vec3 p) { car.point_box = {glm::min(car.point_box[0], p), glm::max(car.point_box[1], p)}; };
    for (const Vec3& p : car.hull_points) grow(p);
    for (const Vec3& p : car.body_corners) grow(p);
    car.prev_hull_world.reserve(car.hull_points.size());
    car.hull_world.reserve(car.hull_points.size());
    const float zf = (wheel_centres[0].z + wheel_centres[1].z) / 2.0f;
    const float zr = (wheel_centres[2].z + wheel_centres[3].z) / 2.0f;
    const float front_share = (kCentreOfMass.z - zr) / (zf - zr);
    for (std::size_t i = 0; i < 4; ++i) {
        Wheel& w = car.wheels[i];
        w.mount = wheel_centres[i];
        w.radius = radius;
        const float share = i < 2 ? front_share : 1.0f - front_share;
        w.rest_len = 0.1f + share * kCarWeight * 0.5f / kSpringRate[static_cast<std::size_t>(axle_of(i))];
    }
    return car;
}

void reset_car(CarState& car, Vec3 spot, Vec3 heading) {
    const float theta = std::atan2(heading.x, heading.z);
    car.rot = Quat(std::cos(theta / 2.0f), 0.0f, std::sin(theta / 2.0f), 0.0f);
    car.pos = spot + glm::mat3_cast(car.rot) * kCentreOfMass;
    car.vel = Vec3{0.0f};
    car.ang_vel = Vec3{0.0f};
    car.steer = 0.0f;
    car.gear = 1;
    car.rpm = kIdleRpm;
    car.throttle = 0.0f;
    car.tc_factor = 1.0f;
    car.shift_timer = 0.0f;
    car.reverse_timer = 0.0f;
    car.prev_hull_world.clear();
    for (Wheel& w : car.wheels) {
        w.len = 0.1f;
        w.spin_rate = 0.0f;
        w.slip = 0.0f;
        w.slip_ratio = 0.0f;
        w.on_ground = false;
    }
}

Mat4 body_world_matrix(const CarState& car) {
    return glm::translate(Mat4(1.0f), car.pos) * glm::mat4_cast(car.rot) *
           glm::translate(Mat4(1.0f), Vec3{0.0f, -kCentreOfMass.y, -kCentreOfMass.z});
}

Mat4 wheel_world_matrix(const CarState& car, std::size_t wheel, bool spins) {
    assert(wheel < 4 && "wheel index 0..3");
    const Wheel& w = car.wheels[wheel];
    Mat4 m = body_world_matrix(car) * glm::translate(Mat4(1.0f), w.mount + Vec3{0.0f, kSuspensionTop - w.len, 0.0f});
    if (wheel < 2) m = m * glm::rotate(Mat4(1.0f), car.steer, Vec3{0.0f, 1.0f, 0.0f});
    if (spins) m = m * glm::rotate(Mat4(1.0f), w.spin, Vec3{1.0f, 0.0f, 0.0f});
    return m;
}

std::vector<Mat4> car_render_matrices(std::span<const CarPart> parts, const CarState& car) {
    std::vector<Mat4> out;
    out.reserve(parts.size());
    const Mat4 body = body_world_matrix(car);
    for (const CarPart& part : parts) {
        out.push_back(part.kind == CarPart::Kind::Wheel ? wheel_world_matrix(car, part.slot & 3u, part.spins) : body);
    }
    return out;
}

void car_points_to_world(std::span<const Vec3> points, const CarState& car, std::vector<Vec3>& out) {
    const glm::mat3 r = glm::mat3_cast(car.rot);
    out.clear();
    for (const Vec3& p : points) out.push_back(car.pos + r * p);
}

std::vector<Vec3> car_points_to_world(std::span<const Vec3> points, const CarState& car) {
    std::vector<Vec3> out;
    out.reserve(points.size());
    car_points_to_world(points, car, out);
    return out;
}

void collide_hull_with_walls(CarState& car, const DriveWorld& world) {
    car_points_to_world(car.hull_points, car, car.hull_world);
    if (car.prev_hull_world.size() != car.hull_world.size() || car.hull_world.empty()) return;
    // The middle of the footprint where the step began: the side of a two-sided face the car is on.
    Vec2 middle{0.0f};
    for (const Vec3& p : car.prev_hull_world) middle += Vec2{p.x, p.z};
    middle /= static_cast<float>(car.prev_hull_world.size());
    for (std::size_t j = 0; j < car.hull_world.size(); ++j) {
        const Vec3 a = car.prev_hull_world[j];
        const Vec3 b = car.hull_world[j];
        DeepestPush best;
        for (const std::uint32_t i : walls_near(world, b.x, b.z)) test_wall(world.walls[i], a, b, middle, best);
        for (const WideItem& wide : world.wide_walls) {
            if (wide_item_covers(wide, b.x, b.z)) test_wall(world.walls[wide.index], a, b, middle, best);
        }
        for (const std::uint32_t i : trunks_near(world, b.x, b.z)) test_trunk(world.trunks[i], a, b, best);
        for (const WideItem& wide : world.wide_trunks) {
            if (wide_item_covers(wide, b.x, b.z)) test_trunk(world.trunks[wide.index], a, b, best);
        }
        if (!best.hit) continue;
        const Vec2 push = best.push;
        const float len = glm::length(push);
        if (!(len > 0.0f)) continue;
        const Vec3 n{push.x / len, 0.0f, push.y / len};
        car.pos += n * (len + kPushMargin);
        const Vec3 contact = b + Vec3{push.x, 0.0f, push.y};
        const Vec3 r = contact - car.pos;
        const Vec3 v_p = car.vel + glm::cross(car.ang_vel, r);
        const float v_n = glm::dot(v_p, n);
        if (!(v_n < 0.0f)) continue;  // sliding along or moving away: pushed, no impulse
        apply_contact_impulse(car, inverse_inertia(car.rot), r, n, v_p, v_n, kHitImpulseFactor);
    }
}

void collide_body_with_ground(CarState& car, const DriveWorld& world) {
    const glm::mat3 rot = glm::mat3_cast(car.rot);
    std::array<Vec3, 8> offsets{};
    for (std::size_t k = 0; k < offsets.size(); ++k) offsets[k] = rot * car.body_corners[k];
    GroundContacts contacts;
    push_points_out_of_ground(car, offsets, [&](Vec3 p, GroundHit& hit) {
        hit = query_ground(world, p);
        return true;
    }, contacts);
    ground_contact_impulses(car, inverse_inertia(car.rot), contacts);
}

void collide_body_with_terrain(CarState& car, const DriveWorld& world, bool corners) {
    // Most of the time the car is well above the terrain's highest node under it: one look at
    // those nodes, under the box of its points (point_box) turned with the car, instead of
    // the terrain's height at every point. The box's middle turns with the car, its half
    // size by |R|.
    const glm::mat3 rot = glm::mat3_cast(car.rot);
    const Vec3 lo = car.point_box[0], hi = car.point_box[1];
    Vec3 mid = car.pos, half{0.0f};
    for (int col = 0; col < 3; ++col) {
        const float m = (lo[col] + hi[col]) * 0.5f, h = (hi[col] - lo[col]) * 0.5f;
        for (int row = 0; row < 3; ++row) {
            mid[row] += rot[col][row] * m;
            half[row] += std::fabs(rot[col][row]) * h;
        }
    }
    const HeightGrid& g = world.terrain_grid;
    if (!terrain_may_reach(g, mid.x - half.x, mid.z - half.z, mid.x + half.x, mid.z + half.z, mid.y - half.y)) return;

    std::array<Vec3, 32> offsets;  // the corners, the hull points and the centre
    std::size_t count = 0;
    const auto add = [&](Vec3 point) {
        if (count < offsets.size()) offsets[count++] = rot * point;
    };
    if (corners) {
        for (const Vec3& c : car.body_corners) add(c);
    }
    for (const Vec3& h : car.hull_points) add(h);
    add(Vec3{0.0f});
    // A point pushed out along its own slope can push another in (the far wall of a gully, a
    // saddle between nodes, a car wedged between two spikes climbs out along both): passes
    // until one finds no point inside, a few at most.
    GroundContacts contacts;
    const auto below_terrain = [&](Vec3 p, GroundHit& hit) {
        if (!(grid_height_at(g, p.x, p.z) > p.y)) return false;
        hit = query_terrain(world, p);
        return true;
    };
    for (int pass = 0; pass < kTerrainPasses; ++pass) {
        if (!push_points_out_of_ground(car, std::span(offsets.data(), count), below_terrain, contacts)) break;
    }
    if (contacts.count > 0) ground_contact_impulses(car, inverse_inertia(car.rot), contacts);
}

bool car_state_finite(const CarState& car) {
    const auto finite = [](Vec3 v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); };
    if (!finite(car.pos) || !finite(car.vel) || !finite(car.ang_vel)) return false;
    if (!std::isfinite(car.rot.w) || !std::isfinite(car.rot.x) || !std::isfinite(car.rot.y) ||
        !std::isfinite(car.rot.z)) {
        return false;
    }
    for (const float v : {car.steer, car.rpm, car.throttle, car.tc_factor, car.shift_timer, car.reverse_timer}) {
        if (!std::isfinite(v)) return false;
    }
    for (const Wheel& w : car.wheels) {
        if (!finite(w.contact)) return false;
        for (const float v : {w.len, w.spin_rate, w.spin, w.slip, w.slip_ratio}) {
            if (!std::isfinite(v)) return false;
        }
    }
    for (const Vec3& p : car.prev_hull_world) {
        if (!finite(p)) return false;
    }
    return true;
}

void step_car(CarState& car, const DriveInput& input, const DriveWorld& world, float dt) {
    const glm::mat3 rot = glm::mat3_cast(car.rot);
    const Vec3 fwd = rot * Vec3{0.0f, 0.0f, 1.0f};
    const Vec3 up = rot * Vec3{0.0f, 1.0f, 0.0f};
    const float v_fwd = glm::dot(car.vel, fwd);

    // 1. Steering.
    const float wheelbase = car.wheels[0].mount.z - car.wheels[2].mount.z;
    const float target_steer = std::clamp(input.steer, -1.0f, 1.0f) * steering_limit(wheelbase, v_fwd);
    car.steer += std::clamp(target_steer - car.steer, -kSteerSlew * dt, kSteerSlew * dt);

    // 2. Direction requests.
    if (car.gear > 0 && input.brake > 0.5f && v_fwd < 0.5f && input.throttle < 0.1f) {
        car.reverse_timer += dt;
        if (car.reverse_timer > 0.3f) car.gear = -1;
    } else if (car.gear < 0 && input.throttle > 0.5f && v_fwd > -0.5f && input.brake < 0.1f) {
        car.reverse_timer += dt;
        if (car.reverse_timer > 0.3f) car.gear = 1;
    } else {
        car.reverse_timer = 0.0f;
    }
    const bool reverse = car.gear < 0;
    const float drive_pedal = reverse ? input.brake : input.throttle;
    const float brake_pedal = reverse ? input.throttle : input.brake;

    // 3. Gearbox.
    const float wheel_rpm = std::fabs((car.wheels[2].spin_rate + car.wheels[3].spin_rate) / 2.0f *
                                      overall_ratio(car.gear) * kRadPerSecToRpm);
    if (car.gear > 0 && car.shift_timer <= kNextShiftAt) {
        if (car.gear <= 6 && wheel_rpm > kUpshiftRpm) {
            car.gear += 1;
            car.shift_timer = kUpshiftCut;
        } else if (car.gear >= 2) {
            const float w = v_fwd / car.wheels[2].radius;
            if (std::fabs(w * overall_ratio(car.gear) * kRadPerSecToRpm) < kDownshiftRpm &&
                std::fabs(w * overall_ratio(car.gear - 1) * kRadPerSecToRpm) < kDownshiftNextRpm) {
                car.gear -= 1;
                car.shift_timer = kDownshiftCut;
            }
        }
    }
    car.shift_timer -= dt;

    // 4-9. Engine.
    const float target_rpm = std::max(wheel_rpm, kIdleRpm + kFreeRevRpm * drive_pedal);
    const auto spinning = [](const Wheel& w) { return w.slip_ratio > 0.0f && w.slip > 1.05f; };
    if ((spinning(car.wheels[2]) || spinning(car.wheels[3])) && drive_pedal > 0.0f && car.tc_on) {
        car.tc_factor = std::max(car.tc_factor - 10.0f * dt, 0.15f);
    } else {
        car.tc_factor = std::min(car.tc_factor + 3.0f * dt, 1.0f);
    }
    car.throttle = target_rpm > kRevLimitRpm || car.shift_timer > 0.0f ? 0.0f : drive_pedal * car.tc_factor;
    const float torque = torque_at_rpm(target_rpm);
    car.rpm += std::min(30.0f * dt, 1.0f) * (target_rpm - car.rpm);
    const float engine_brake = wheel_rpm > kIdleRpm ? (0.006f * target_rpm + 25.0f) * (1.0f - car.throttle) : 0.0f;
    const float drive_torque =
        (car.throttle * torque - engine_brake) * overall_ratio(car.gear) * kDrivetrainEfficiency * 0.5f;

    // 10. Suspension. Each wheel reads the ground at most as high as its own centre: a
    // surface above that is the side of something the wheel runs into, and taken as ground
    // it would compress the spring past its bump stop in one step and throw the car. The
    // query takes surfaces up to 1 m above its point, so it is asked 1 m below the centre.
    const bool upright = up.y >= kSuspensionTilt;
    const Mat4 body = body_world_matrix(car);
    std::array<Contact, 4> contacts{};
    for (std::size_t i = 0; i < 4; ++i) {
        Wheel& w = car.wheels[i];
        Contact& c = contacts[i];
        c.top = Vec3(body * Vec4(w.mount + Vec3{0.0f, kSuspensionTop, 0.0f}, 1.0f));
        const float centre_y = c.top.y - w.len * up.y;
        c.hit = query_ground(world, Vec3{c.top.x, centre_y - 1.0f, c.top.z});
        c.x = (c.top.y - c.hit.height) / std::max(up.y, 0.3f) - w.radius;
        const float new_len = std::clamp(c.x, 0.0f, kSuspensionTravel);
        w.surface = c.hit.surface;
        if (c.x < kSuspensionTravel && upright) {
            c.touches = true;
            c.compression_speed = (w.len - new_len) / dt;
            c.c = w.rest_len - new_len;
        }
        w.len = new_len;
    }

    // 11-12. Forces: gravity, then the tyres.
    Forces f;
    f.force = Vec3{0.0f, -kCarWeight, 0.0f};
    for (std::size_t i = 0; i < 4; ++i) {
        Wheel& w = car.wheels[i];
        const Contact& c = contacts[i];
        if (!c.touches) {
            w.on_ground = false;
            w.slip = 0.0f;
            continue;
        }
        const auto axle = static_cast<std::size_t>(axle_of(i));
        const Vec3 n = c.hit.normal;
        const Vec3 cp = c.top - (w.len + w.radius) * up;
        const Vec3 v_p = car.vel + glm::cross(car.ang_vel, cp - car.pos);
        float load = 0.0f;
        if (c.x < 0.0f) {
            // Beyond full compression the damper and the bump stop give at most what stops
            // this corner's quarter of the mass moving into the ground in one step: a wheel
            // that meets the edge of a step jumps to full compression at once, and their
            // full force would throw the car off the step instead of lifting it on.
            const float spring = kSpringRate[axle] * c.c + kAntiRollRate[axle] * (c.c - contacts[i ^ 1u].c);
            const float beyond = kDamperRate[axle] * c.compression_speed + kBumpStopRate * -c.x;
            const float stop = kCarMass / 4.0f * std::max(-glm::dot(v_p, n), 0.0f) / dt;
            load = std::max(spring + std::min(beyond, stop), 0.0f);
        } else {
            load = std::max(kSpringRate[axle] * c.c + kDamperRate[axle] * c.compression_speed +
                                kAntiRollRate[axle] * (c.c - contacts[i ^ 1u].c),
                            0.0f);
        }
        const Vec3 heading = i < 2 ? glm::angleAxis(car.steer, up) * fwd : fwd;
        const Vec3 l = normalize_or(heading - glm::dot(heading, n) * n, fwd);
        const Vec3 s = glm::cross(n, l);
        const float v_long = glm::dot(l, v_p);
        const float v_lat = glm::dot(s, v_p);

        TyreInput tyre;
        tyre.load = load;
        tyre.grip = tyre_grip(static_cast<int>(axle), c.hit.surface, load);
        tyre.radius = w.radius;
        tyre.v_long = v_long;
        tyre.v_ref = std::max(std::fabs(v_long), 3.0f);
        tyre.a = v_lat / tyre.v_ref / kLateralSlipNorm;

        const bool rear = axle == 1;
        const float wheel_torque =
            rear ? drive_torque + kDiffCoupling * (car.wheels[i ^ 1u].spin_rate - w.spin_rate) : 0.0f;
        const bool handbrake_holds = rear && input.handbrake;
        float brake = kBrakeTorque[axle] * brake_pedal + (handbrake_holds ? kHandbrakeTorque : 0.0f);
        if (!handbrake_holds && w.slip_ratio < kAbsSlipRatio) brake *= kAbsFactor;

        // Spin, implicit in the tyre's slope so that stiff tyres stay stable at 240 Hz.
        const float omega = w.spin_rate;
        const TyreForce now = tyre_force(tyre, omega);
        const float slope = std::max((tyre_force(tyre, omega + 0.01f).longitudinal - now.longitudinal) / 0.01f, 0.0f);
        const float omega_free =
            (omega + dt * (wheel_torque - (now.longitudinal - slope * omega) * w.radius) / kWheelInertia) /
            (1.0f + slope * w.radius * dt / kWheelInertia);
        const float omega_new = sign_of(omega_free) * std::max(std::fabs(omega_free) - brake * dt / kWheelInertia, 0.0f);
        w.spin_rate = omega_new;

        TyreForce out = tyre_force(tyre, omega_new);
        const float lat_cap = std::fabs(v_lat) * 362.5f / dt;
        out.lateral = std::clamp(out.lateral, -lat_cap, lat_cap);
        const float drag = -sign_of(v_long) * std::min(std::fabs(v_long) / 10.0f, 1.0f) *
                           kSurfaceDrag[static_cast<std::size_t>(c.hit.surface) & 3u];
        f.add(car, load * up + (out.longitudinal + drag) * l + out.lateral * s, cp);

        w.spin = std::fmod(w.spin + omega_new * dt, kTwoPi);
        if (w.spin < 0.0f) w.spin += kTwoPi;
        if (!(w.spin < kTwoPi)) w.spin = 0.0f;  // fmod's result rounded up to 2 pi
        w.on_ground = true;
        w.contact = cp;
        w.slip = out.sigma >= 1e-6f ? out.sigma : 0.0f;
        w.slip_ratio = (w.radius * omega_new - v_long) / tyre.v_ref;
    }

    // 13. Rolling resistance and air drag.
    const float speed = glm::length(car.vel);
    if (speed > 0.01f) {
        f.force -= car.vel / speed * (std::min(speed / 2.0f, 1.0f) * kRollingResistance + kAirDrag * speed * speed);
    }

    // 14. Downforce, 40 % over the front axle and 60 % over the rear.
    const float down = kDownforce * v_fwd * v_fwd;
    f.add(car, -0.4f * down * up, Vec3(body * Vec4(0.0f, kCentreOfMass.y, car.wheels[0].mount.z, 1.0f)));
    f.add(car, -0.6f * down * up, Vec3(body * Vec4(0.0f, kCentreOfMass.y, car.wheels[2].mount.z, 1.0f)));

    // 15. Integration, semi-implicit.
    const glm::mat3 inv_i = inverse_inertia(car.rot);  // still the rotation at the start of the step
    car.vel += f.force / kCarMass * dt;
    car.ang_vel += inv_i * f.torque * dt;
    car.pos += car.vel * dt;
    const Quat spin_q(0.0f, car.ang_vel.x, car.ang_vel.y, car.ang_vel.z);
    car.rot = glm::normalize(car.rot + (0.5f * dt) * (spin_q * car.rot));

    // A rolled car lies on its body; no car is left inside the terrain.
    if (!upright) collide_body_with_ground(car, world);
    collide_body_with_terrain(car, world, upright);

    // 16. Walls and trunks, then the hull history for the next step.
    collide_hull_with_walls(car, world);
    car_points_to_world(car.hull_points, car, car.prev_hull_world);
}

}  // namespace korvath
