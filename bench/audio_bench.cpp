// The test drive's sound: one second of engine at 48 kHz (it must run at least 200 times
// faster than real time), and one device callback of 1,024 stereo frames against its
// 21.3 ms budget.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "drive/audio.hpp"
#include "drive/audio_output.hpp"

namespace korvath {
namespace {

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

std::shared_ptr<DriveAudioParams> busy_params() {
    auto params = std::make_shared<DriveAudioParams>();
    params->rpm = 6500.0f;
    params->throttle = 0.9f;
    params->speed = 35.0f;
    params->slip = 3.0f;
    params->volume = kDriveVolume;
    return params;
}

void BM_SynthOneSecond(benchmark::State& state) {
    EngineSynth synth = new_engine_synth(busy_params(), 48000.0f);
    std::vector<float> out(48000);
    for (auto _ : state) {
        synth_engine_block(synth, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_real_time"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SynthOneSecond)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

// The same while the revs climb and fall every 10 ms block, so nothing that follows them
// holds still.
void BM_SynthOneSecondSweeping(benchmark::State& state) {
    auto params = busy_params();
    EngineSynth synth = new_engine_synth(params, 48000.0f);
    std::vector<float> out(480);
    for (auto _ : state) {
        for (int b = 0; b < 100; ++b) {
            params->rpm.store(b % 2 == 0 ? 8000.0f : 1500.0f, std::memory_order_relaxed);
            synth_engine_block(synth, out);
            benchmark::DoNotOptimize(out.data());
        }
    }
    state.counters["x_real_time"] = benchmark::Counter(1.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SynthOneSecondSweeping)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

void BM_CallbackF32Stereo1024(benchmark::State& state) {
    SynthFeed feed;
    feed.synth = new_engine_synth(busy_params(), 48000.0f);
    feed.channels = 2;
    std::vector<float> buffer(2 * 1024);
    for (auto _ : state) {
        audio_callback_f32(&feed, reinterpret_cast<std::uint8_t*>(buffer.data()),
                           static_cast<int>(buffer.size() * sizeof(float)));
        benchmark::DoNotOptimize(buffer.data());
    }
}
BENCHMARK(BM_CallbackF32Stereo1024)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", fastest);

}  // namespace
}  // namespace korvath
