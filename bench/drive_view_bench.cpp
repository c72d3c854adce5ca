// One drive frame on the null host (no GL paint): a 0.1 s frame of 24 physics steps with
// their tyre marks, the sound parameters, the chase camera, the queued view with the posed
// compiled-in car and the display, on the 300,000-triangle ring of drive_fixtures.hpp.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include <imgui.h>

#include "drive/drive_view.hpp"
#include "drive_fixtures.hpp"
#include "host_null.hpp"

namespace korvath {
namespace {

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void put_on_ring(DriveSession& s) {
    s.start = DrivePose{{700.0f, 0.0f, 0.0f}, {0.0f, 0.0f, 1.0f}};
    put_car_down(s, s.start);
}

void BM_DriveFrame(benchmark::State& state) {
    NullHost host;
    DriveSession s;
    s.world = assemble_drive_world(bench::big_track_parts());
    s.car_model = prepare_car(std::nullopt).value();
    s.car = new_car_state(s.car_model->wheel_positions, s.car_model->wheel_radius, s.car_model->half_extents);
    s.tyre_marks = new_tyre_marks(kTyreMarkCapacity);
    put_on_ring(s);
    DriveAudioParams sound;
    const SharedScene scene = std::make_shared<const SceneSnapshot>();
    const ScreenRect rect{{0, 0}, {1600, 1000}};
    // Full throttle on full lock: the car slides round and marks the road.
    host.io().KeysDown[key_scancode(Key::W)] = true;
    host.io().KeysDown[key_scancode(Key::A)] = true;
    std::int64_t frames = 0;
    for (auto _ : state) {
        host.io().DeltaTime = 0.1f;
        host.begin_frame();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({1600, 1000});
        ImGui::Begin("drive", nullptr, ImGuiWindowFlags_NoDecoration);
        benchmark::DoNotOptimize(drive_frame(s, host, rect, scene, &sound));
        ImGui::End();
        host.end_frame();
        if (++frames % 50 == 0) put_on_ring(s);  // stay on the ring
    }
    state.counters["marks"] = static_cast<double>(s.tyre_marks.store->written);
}
BENCHMARK(BM_DriveFrame)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace korvath
