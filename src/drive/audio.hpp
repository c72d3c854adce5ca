#pragma once
// The engine and tyre sound of the test drive: the parameters the drive view publishes
// for the sound thread. (The synthesiser joins them here.)

#include <atomic>

namespace korvath {

// Shared by the UI thread and the audio callback through a reference-counted handle. Each
// cell is written and read with relaxed ordering and no lock: a reader may see a mix of two
// frames' values, which the synthesiser's smoothing hides.
struct DriveAudioParams {
    std::atomic<float> rpm{0.0f};
    std::atomic<float> throttle{0.0f};  // 0 .. 1
    std::atomic<float> speed{0.0f};     // m/s
    std::atomic<float> slip{0.0f};
    std::atomic<float> volume{0.0f};    // set once to 0.7 when the sound starts
};

}  // namespace korvath
