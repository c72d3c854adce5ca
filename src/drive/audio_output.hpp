#pragma once
// Sound output of the test drive over the system's default audio device.

#include <memory>

#include "drive/audio.hpp"

namespace korvath {

// A playing sound output; dropping it stops the sound. (The output stream joins the shared
// parameters when the audio output is built.)
struct DriveAudio {
    std::shared_ptr<DriveAudioParams> params = std::make_shared<DriveAudioParams>();
};

}  // namespace korvath
