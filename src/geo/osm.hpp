#pragma once
// OpenStreetMap road data: the polyline simplification shared by the road import and the
// sketched roads.
//
// Sections: Polyline simplification

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vec.hpp"

namespace korvath {

// ---------------------------------------------------------------------------------------
// Polyline simplification

// A point of a polyline and its distance from a chord.
struct ChordPoint {
    std::size_t index = 0;
    float distance = 0.0f;  // m
};

// Distance from p to the segment a-b in 32-bit floats: t = dot(p - a, b - a) / |b - a|^2
// clamped to [0, 1] (0 when a and b coincide), distance |p - (a + (b - a) t)|.
float distance_to_segment_3d(Vec3 p, Vec3 a, Vec3 b);

// The point of points[i + 1 .. j - 1] farthest from the chord points[i]-points[j]: starts
// from `first` (index i + 1 with its distance) and scans i + 2 .. j - 1 in ascending order;
// a point at an equal or greater distance (total order of floats) takes over, so of equally
// far points the last wins. Indices past the list are not scanned. Needs i < j.
ChordPoint farthest_point_from_chord(std::span<const Vec3> points, std::size_t i, std::size_t j, ChordPoint first);

// The points whose flag is non-zero, in order; points and flags pair up to the shorter list.
std::vector<Vec3> keep_marked_points(std::span<const Vec3> points, std::vector<std::uint8_t> flags);

// Douglas-Peucker in 3D: keeps the first and the last point and, within every range whose
// farthest inner point lies more than `tolerance` m (strictly) from the range's chord, that
// point, recursively. Ranges wait on an explicit stack, so any length of polyline is safe.
// Fewer than 3 points come back unchanged. A NaN tolerance or NaN distances keep no inner
// point. Scale an axis first to weigh it more (the road import triples the heights).
std::vector<Vec3> simplify_douglas_peucker_3d(std::span<const Vec3> points, float tolerance);

}  // namespace korvath
