// What the 3D view projects and picks every frame: 15,000 road samples (30 offered roads of
// 500 samples, as screen polylines) and 200 control points into lists it keeps, then the
// control-point pick, the prop pick and the road pick. Nothing may allocate once the lists
// have grown.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "alloc_counter.hpp"
#include "picking.hpp"

namespace korvath {
namespace {

using bench::allocation_count;

// The first three lists are the input, built once. The other four are output that one_frame
// refills, so a single Frame must live through the whole run for their capacity to carry over.
// Each entry of roads is a set holding one polyline.
struct Frame {
    std::vector<RoadSample> samples;
    std::vector<CtrlPt> points;
    std::vector<Prop> props;
    std::vector<ProjectedSample> projected;
    std::vector<Vec2> marks;
    std::vector<Vec2> prop_marks;
    std::vector<std::vector<ScreenPolyline>> roads;
};

// Samples of all roads lie in one flat list, 500 per road in road order, and one_frame finds a
// road by that stride alone. Changing either count here means changing it there.
Frame make_frame() {
    Frame f;
    for (int r = 0; r < 30; ++r) {
        for (int i = 0; i < 500; ++i) {
            const float a = static_cast<float>(r) * 0.21f;
            RoadSample s;
            const float x = -400.0f + static_cast<float>(i) * 1.6f;
            s.pos = Vec3{x, 0.0f, -300.0f + static_cast<float>(r) * 20.0f + 5.0f * std::sin(a * static_cast<float>(i))};
            f.samples.push_back(s);
        }
    }
    // 200 steps of 0.0314 rad make 6.28, just short of a full turn, so the last point does not
    // land on the first.
    for (int i = 0; i < 200; ++i) {
        const float a = static_cast<float>(i) * 0.0314f;
        f.points.push_back(CtrlPt{Vec3{300.0f * std::cos(a), 0.0f, 300.0f * std::sin(a)}, 12.0f, 0.0f, std::nullopt});
        Prop p;
        p.pos = f.points.back().pos + Vec3{10.0f, 0.0f, 0.0f};
        f.props.push_back(p);
    }
    // one_frame writes to roads[r][0] without resizing, so the 30 sets need their one empty
    // polyline from the start.
    f.roads.resize(30, std::vector<ScreenPolyline>(1));
    return f;
}

void one_frame(Frame& f, const OrbitCamera& camera, const ScreenRect& rect, Vec2 pointer) {
    const float aspect = (rect.max.x - rect.min.x) / (rect.max.y - rect.min.y);
    project_road_samples_to_screen(f.samples, camera, aspect, rect, f.projected);
    project_control_points_to_screen(f.points, camera, aspect, rect, f.marks);
    project_props_to_screen(f.props, camera, aspect, rect, f.prop_marks);
    for (std::size_t r = 0; r < f.roads.size(); ++r) {
        ScreenPolyline& line = f.roads[r][0];
        // clear() keeps the capacity, so refilling allocates nothing once the line has grown.
        line.clear();
        // Road 7 reads entries 3500 to 3999. Samples that are not visible are left out, which
        // joins their visible neighbours directly.
        for (std::size_t i = r * 500; i < (r + 1) * 500; ++i) {
            if (f.projected[i].visible) line.push_back(f.projected[i].pos);
        }
    }
    benchmark::DoNotOptimize(pick_nearest_screen_point(f.marks, pointer, 10.0f));
    benchmark::DoNotOptimize(pick_nearest_screen_point(f.prop_marks, pointer, 12.0f));
    // The first hit is the base for a second search over the roads after it. A hit on the last
    // road, index 29, leaves an empty span, and with no hit the second search is skipped.
    if (const std::optional<PolylineHit> first = polyline_set_distances(f.roads, pointer)) {
        benchmark::DoNotOptimize(
            nearest_polyline_set_within(std::span(f.roads).subspan(first->index + 1), *first, pointer));
    }
}

void BM_ProjectAndPickFrame(benchmark::State& state) {
    Frame f = make_frame();
    const OrbitCamera camera;
    const ScreenRect rect{{250.0f, 20.0f}, {1600.0f, 770.0f}};
    const Vec2 pointer{900.0f, 400.0f};
    one_frame(f, camera, rect, pointer);  // the lists grow to their size
    // Counting starts after the warm-up frame, and the difference is taken before the counters are
    // filled, since adding a counter may allocate too.
    const long before = allocation_count();
    for (auto _ : state) one_frame(f, camera, rect, pointer);
    const long allocations = allocation_count() - before;
    state.counters["allocs_per_frame"] =
        benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProjectAndPickFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvath
