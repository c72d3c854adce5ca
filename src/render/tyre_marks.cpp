/*
 * Grows a strip of quads behind each sliding wheel and keeps the strips in a shared ring. The car
 * overload repacks the wheels and passes them on; the contact overload holds the store's lock for
 * the whole step, moves the four trails on and sends finished quads through write_quad. The trails
 * sit outside the store and its lock, so updates and clears of one TyreMarks must not overlap.
 */
#include "render/tyre_marks.hpp"

#include <algorithm>
#include <cassert>

#include "drive/physics.hpp"

namespace korvath {

namespace {

constexpr std::uint64_t kMostQuads = std::uint64_t{1} << 20;  // 4 x quads stays within 32-bit indices

Vertex mark_vertex(Vec3 pos, float u, float strength) {
    return Vertex{pos, Vec3{0.0f, 1.0f, 0.0f}, Vec2{u, strength}, Vec3{1.0f, 0.0f, 0.0f}};
}

void write_quad(TyreMarkStore& store, const TyreQuad& quad) {
    // Until the ring is full the slot equals quads.size(), so the quad is appended; after that it
    // replaces the oldest. With capacity 3, quad number 3 goes to slot 0. The caller must hold the
    // store's lock.
    const std::uint64_t slot = store.written % store.capacity;
    if (slot < store.quads.size()) {
        store.quads[slot] = quad;
    } else {
        store.quads.push_back(quad);
    }
    ++store.written;
}

}  // namespace

TyreMarks new_tyre_marks(std::uint64_t capacity) {
    TyreMarks marks;
    marks.store = std::make_shared<TyreMarkStore>();
    // A capacity of 0 would make write_quad divide by zero in its modulo.
    marks.store->capacity = std::clamp<std::uint64_t>(capacity, 1, kMostQuads);
    marks.store->quads.reserve(marks.store->capacity);
    return marks;
}

void update_tyre_marks(TyreMarks& marks, Quat rot, std::span<const WheelContact, 4> wheels) {
    assert(marks.store && "tyre marks made by new_tyre_marks");
    TyreMarkStore& store = *marks.store;
    const std::lock_guard lock(store.mutex);
    const Vec3 side = rot * Vec3{1.0f, 0.0f, 0.0f};
    const Vec3 half = side * kTyreMarkHalfWidth;
    for (std::size_t i = 0; i < 4; ++i) {
        TyreTrail& trail = marks.trails[i];
        const WheelContact& w = wheels[i];
        // Written so that a NaN slip fails the test and leaves no mark.
        if (static_cast<std::uint8_t>(w.surface) >= static_cast<std::uint8_t>(SurfaceClass::GRASS) ||
            !(w.slip > kTyreSlipThreshold) || !w.on_ground) {
            trail.active = false;
            continue;
        }
        const Vec3 p = w.contact + Vec3{0.0f, kTyreMarkLift, 0.0f};
        // A slip of 1.5 gives 0.04, raised to 0.2; 2.7 gives 0.5; 4 and above give 1.
        const float s = std::min(std::max((w.slip - kTyreSlipThreshold) / 2.6f, 0.2f), 1.0f);
        const float d = glm::length(p - trail.last_point);
        // A non-finite distance (a NaN contact) restarts the trail rather than draw from it.
        if (!trail.active || !(d <= kTyreMarkMaxStep)) {
            trail = TyreTrail{true, p, side, s};
            continue;
        }
        // last_point stays put here, so short moves add up until one quad spans them.
        if (d < kTyreMarkMinStep) continue;
        const Vec3 last_half = trail.last_side * kTyreMarkHalfWidth;
        // The near edge reuses the side and strength stored with the last point, so neighbouring
        // quads meet without a gap even while the car turns.
        write_quad(store, TyreQuad{mark_vertex(trail.last_point - last_half, 0.0f, trail.last_strength),
                                   mark_vertex(trail.last_point + last_half, 1.0f, trail.last_strength),
                                   mark_vertex(p + half, 1.0f, s), mark_vertex(p - half, 0.0f, s)});
        trail = TyreTrail{true, p, side, s};
    }
}

void update_tyre_marks(TyreMarks& marks, const CarState& car) {
    std::array<WheelContact, 4> wheels;
    for (std::size_t i = 0; i < 4; ++i) {
        const Wheel& w = car.wheels[i];
        wheels[i] = WheelContact{w.on_ground, w.contact, w.slip, w.surface};
    }
    update_tyre_marks(marks, car.rot, wheels);
}

void clear_tyre_marks(TyreMarks& marks) {
    if (marks.store) {
        TyreMarkStore& store = *marks.store;
        const std::lock_guard lock(store.mutex);
        store.quads.clear();  // keeps the reserved memory
        store.written = 0;
        ++store.generation;
    }
    // Clearing active is enough: the next marking contact overwrites the whole trail.
    for (TyreTrail& t : marks.trails) t.active = false;
}

std::vector<std::uint32_t> tyre_mark_quad_indices(std::uint64_t capacity) {
    capacity = std::min(capacity, kMostQuads);
    std::vector<std::uint32_t> out;
    out.reserve(capacity * 6);
    for (std::uint32_t q = 0; q < capacity; ++q) {
        const std::uint32_t b = 4 * q;
        out.insert(out.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
    }
    return out;
}

}  // namespace korvath
